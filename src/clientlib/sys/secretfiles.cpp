#include "clientlib/sys/secretfiles.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "clientlib/support/vararray.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"
#include "clientlib/sys/ownedfd.h"

namespace {

// As the kernel: links followed at most on one walk.
constexpr int kMaxLinks = 40;
// Folders climbed at most above where a walk ended; deeper than any path
// the kernel resolves.
constexpr int kMaxClimb = PATH_MAX / 2;

// A folder or file by device and inode: one entry, whichever mount shows
// it. mnt, the mount it was seen on, tells only the walks' shared folders
// apart (a folder and its bind mount are one entry with other mounts
// below them); it is 0 where it was not asked.
struct Id {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mnt = 0;
};

Id IdOf(const struct stat& st) { return {st.st_dev, st.st_ino, 0}; }
bool operator==(const Id& a, const Id& b) { return a.dev == b.dev && a.ino == b.ino; }

// The entry open as fd, with its mount, and its type; false with errno set.
bool Seen(int fd, Id& id, mode_t* mode = nullptr) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0)
    return false;
  id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0};
  if (mode) *mode = sx.stx_mode;
  return true;
}

// One lookup of a walk: the folder it was made in and the name.
struct Step {
  Id folder;
  std::string name;
  // The last name of what was being resolved then (the path's own, or
  // that of a link followed in its place).
  bool last = false;
};

struct PathWalk {
  std::vector<Step> steps;
  // Every folder the walk stood in, and (a walk that climbs) those above
  // the one it ended in.
  std::vector<Id> folders;
  // Whether the folders above the end are wanted (only a question about
  // a folder that would go along asks them).
  bool climb = false;
  // The last name was looked up in the folder that holds (or will hold)
  // the file: the folders stood in are the way to it.
  bool arrived = false;
  bool reached = false;
  struct stat end {};
  // Why the path could not be walked; empty when it could.
  std::string fault;
  // The last names of what was resolved: the path's own and those of the
  // links followed in its place, looked up or not.
  std::vector<std::string> lastNames;

  // Where the file is looked up, or where the walk stopped.
  const Step* Place() const { return steps.empty() ? nullptr : &steps.back(); }
};

// Puts the components of text before those still to be walked; empty
// names and "." stand for the folder they are in.
void PushFront(std::deque<std::string>& rest, std::string_view text) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= text.size()) {
    size_t slash = text.find('/', from);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(from, slash - from);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    from = slash + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

bool Stand(PathWalk& w, int fd) {
  Id id;
  if (!Seen(fd, id)) return false;
  w.folders.push_back(id);
  return true;
}

// The folders that the walks of one question opened, each by the folder
// it was looked up in (on its mount) and its name, with its identity:
// walks asked at the same moment share the way they have in common (the
// home folder of the tickets, trust and enviro files) and open each folder
// on it once. A folder seen on another mount is another folder here.
class Ways {
 public:
  // A shared descriptor of "/", and its identity; null when it cannot be
  // opened.
  std::shared_ptr<OwnedFd> Root(Id& id) {
    if (!root) {
      auto fd = std::make_shared<OwnedFd>(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (fd->Get() < 0 || !Seen(fd->Get(), rootId)) return nullptr;
      root = fd;
    }
    id = rootId;
    return root;
  }
  // The folder name in the folder at (of identity in), opened beforehand
  // by this question's walks; null when none was.
  std::shared_ptr<OwnedFd> Find(const Id& in, const std::string& name, Id& id) const {
    auto found = opened.find(Key{in.dev, in.ino, in.mnt, name});
    if (found == opened.end()) return nullptr;
    id = found->second.second;
    return found->second.first;
  }
  void Keep(const Id& in, const std::string& name, const std::shared_ptr<OwnedFd>& fd, const Id& id) {
    opened.emplace(Key{in.dev, in.ino, in.mnt, name}, std::make_pair(fd, id));
  }

 private:
  using Key = std::tuple<dev_t, ino_t, uint64_t, std::string>;
  std::shared_ptr<OwnedFd> root;
  Id rootId;
  std::map<Key, std::pair<std::shared_ptr<OwnedFd>, Id>> opened;
};

// The folders above the one the walk ended in (open as from), up to the
// root.
void Climb(PathWalk& w, int from) {
  struct stat prev {};
  OwnedFd up;
  int at = from;
  for (int climbed = 0; at >= 0 && climbed < kMaxClimb; ++climbed) {
    struct stat st {};
    if (fstat(at, &st) != 0) return;
    if (climbed && IdOf(st) == IdOf(prev)) return;  // the root is its own parent
    w.folders.push_back(IdOf(st));
    prev = st;
    up.Reset(openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    at = up.Get();
  }
}

std::string Why(int err) { return std::strerror(err); }

// Whether the link name in the folder at is one the kernel follows as an
// object rather than by its text (a procfs link: a process's root or
// working folder, an open file): one the kernel refuses to follow when
// told not to follow those.
bool IsMagicLink(int at, const std::string& name) {
  struct statfs fs {};
  if (fstatfs(at, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, at, name.c_str(), &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return false;
  }
  return errno == ELOOP;
}

// Walks path as the kernel resolves it, from start for a relative path;
// rest keeps the names not reached when the walk stops short. A folder on
// the way is opened as the entry it is (O_PATH, never through a link) and
// asked of that descriptor, so the folder a step records is the one the
// next lookup is made in; the last name is looked up once, where it
// stands.
void Follow(PathWalk& w, Ways& ways, std::deque<std::string>& rest, int start, std::string_view path) {
  PushFront(rest, path);
  if (path.size() >= PATH_MAX) {
    w.fault = Why(ENAMETOOLONG);
    return;
  }
  // The folder the walk stands in.
  std::shared_ptr<OwnedFd> at;
  auto toRoot = [&w, &ways, &at] {
    Id id;
    at = ways.Root(id);
    if (at) w.folders.push_back(id);
    return at != nullptr;
  };
  if (!path.empty() && path[0] == '/') {
    if (!toRoot()) {
      w.fault = Why(errno);
      return;
    }
  } else {
    at = std::make_shared<OwnedFd>(start == AT_FDCWD ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                                     : fcntl(start, F_DUPFD_CLOEXEC, 3));
    if (at->Get() < 0 || !Stand(w, at->Get())) {
      w.fault = Why(errno);
      return;
    }
  }
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      at = std::make_shared<OwnedFd>(openat(at->Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at->Get() < 0 || !Stand(w, at->Get())) {
        w.fault = Why(errno);
        return;
      }
      continue;
    }
    bool last = rest.empty();
    const Id in = w.folders.back();
    w.steps.push_back({in, name, last});
    if (name.size() > NAME_MAX) {
      w.fault = Why(ENAMETOOLONG);
      return;
    }
    Id shared;
    if (!last) {
      if (std::shared_ptr<OwnedFd> known = ways.Find(in, name, shared)) {
        at = std::move(known);
        w.folders.push_back(shared);
        continue;
      }
    }
    struct stat st {};
    OwnedFd next;
    bool found;
    if (last) {
      // Nothing is walked beyond the last name: it is looked up alone.
      found = fstatat(at->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
      next.Reset(openat(at->Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      found = next.Get() >= 0 && fstat(next.Get(), &st) == 0;
    }
    if (!found) {
      int err = errno;
      if (err != ENOENT && err != ENOTDIR) w.fault = Why(err);
      if (err == ENOENT && last) {
        w.arrived = true;
        if (w.climb) Climb(w, at->Get());
      }
      return;
    }
    if (S_ISLNK(st.st_mode) && IsMagicLink(at->Get(), name)) {
      // Entered as the kernel enters it: the object it stands for, on the
      // mounts it was found on (another process's namespace among them).
      OwnedFd object(openat(at->Get(), name.c_str(), O_PATH | O_CLOEXEC));
      if (++links > kMaxLinks || object.Get() < 0) {
        w.fault = Why(links > kMaxLinks ? ELOOP : errno);
        return;
      }
      if (last) {
        w.arrived = w.reached = fstat(object.Get(), &w.end) == 0;
        if (w.climb) Climb(w, at->Get());
        return;
      }
      mode_t mode = 0;
      Id id;
      if (!Seen(object.Get(), id, &mode) || !S_ISDIR(mode)) return;  // the kernel would stop here
      at = std::make_shared<OwnedFd>(object.Release());
      w.folders.push_back(id);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = last ? readlinkat(at->Get(), name.c_str(), target, sizeof target)
                       : readlinkat(next.Get(), "", target, sizeof target);
      if (++links > kMaxLinks || n < 0 || n == static_cast<ssize_t>(sizeof target)) {
        w.fault = links > kMaxLinks ? Why(ELOOP) : Why(n < 0 ? errno : ENAMETOOLONG);
        return;
      }
      if (n == 0) return;  // an empty target leads nowhere
      if (target[0] == '/' && !toRoot()) {
        w.fault = Why(errno);
        return;
      }
      PushFront(rest, std::string_view(target, static_cast<size_t>(n)));
      continue;
    }
    if (last) {
      w.arrived = w.reached = true;
      w.end = st;
      if (w.climb) Climb(w, at->Get());
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;  // the kernel would stop here
    Id id;
    if (!Seen(next.Get(), id)) {
      w.fault = Why(errno);
      return;
    }
    at = std::make_shared<OwnedFd>(next.Release());
    ways.Keep(in, name, at, id);
    w.folders.push_back(id);
  }
  // The path ends in a folder ("/", "a/..").
  w.arrived = w.reached = fstat(at->Get(), &w.end) == 0;
  if (w.climb) Climb(w, at->Get());
}

PathWalk WalkPath(int start, std::string_view path, bool climb = false, Ways* shared = nullptr) {
  PathWalk w;
  w.climb = climb;
  std::deque<std::string> rest;
  Ways own;
  Follow(w, shared ? *shared : own, rest, start, path);
  for (const Step& step : w.steps)
    if (step.last) w.lastNames.push_back(step.name);
  if (!rest.empty()) w.lastNames.push_back(rest.back());
  return w;
}

std::vector<PathWalk> WalkAll(const std::vector<std::string>& paths, bool climb = false) {
  std::vector<PathWalk> walks;
  walks.reserve(paths.size());
  Ways ways;
  for (const std::string& path : paths) walks.push_back(WalkPath(AT_FDCWD, path, climb, &ways));
  return walks;
}

bool SameStep(const Id& folder, std::string_view name, const Step& step) {
  return folder == step.folder && dirbeneath::SameNameFolded(name, step.name);
}

bool Reaches(const std::vector<PathWalk>& walks, const struct stat& st) {
  for (const PathWalk& w : walks)
    if (w.reached && IdOf(w.end) == IdOf(st)) return true;
  return false;
}

bool OnTheWay(const std::vector<PathWalk>& walks, const Id& folder, std::string_view name) {
  for (const PathWalk& w : walks)
    for (const Step& step : w.steps)
      if (SameStep(folder, name, step)) return true;
  return false;
}

bool AtPlace(const std::vector<PathWalk>& walks, const Step& step) {
  for (const PathWalk& w : walks)
    if (const Step* place = w.Place(); place && SameStep(step.folder, step.name, *place)) return true;
  return false;
}

bool StoodIn(const std::vector<PathWalk>& walks, const Id& folder) {
  for (const PathWalk& w : walks)
    for (const Id& stood : w.folders)
      if (stood == folder) return true;
  return false;
}

// Whether ask holds for a step where the walked path ends: its last name
// (the path's own, or a link's followed in its place) or where it stopped.
template <typename Ask>
bool AnyEnd(const PathWalk& walked, Ask ask) {
  const Step* place = walked.Place();
  for (const Step& step : walked.steps)
    if ((step.last || &step == place) && ask(step)) return true;
  return false;
}

bool FolderId(int fd, Id& id) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  id = IdOf(st);
  return true;
}

}  // namespace

struct SecretFiles::Walks::All {
  std::vector<PathWalk> walks;
};

SecretFiles::Walks::Walks() : all(std::make_unique<All>()) {}
SecretFiles::Walks::~Walks() = default;
SecretFiles::Walks::Walks(Walks&&) noexcept = default;
SecretFiles::Walks& SecretFiles::Walks::operator=(Walks&&) noexcept = default;

SecretFiles::Walks SecretFiles::Walk() const {
  Walks walks;
  walks.all->walks = WalkAll(paths);
  return walks;
}

bool SecretFiles::Walks::Names(int dirFd, std::string_view name, const struct stat* entry) const {
  if (entry && Reaches(all->walks, *entry)) return true;
  Id here;
  return FolderId(dirFd, here) && OnTheWay(all->walks, here, name);
}

std::vector<std::string> SecretFiles::Walks::NamesIn(int dirFd) const {
  std::vector<std::string> names;
  Id here;
  if (!FolderId(dirFd, here)) return names;
  for (const PathWalk& w : all->walks)
    for (const Step& step : w.steps)
      if (step.folder == here && std::find(names.begin(), names.end(), step.name) == names.end())
        names.push_back(step.name);
  return names;
}

bool SecretFiles::Walks::StandsIn(int dirFd) const {
  Id folder;
  return FolderId(dirFd, folder) && StoodIn(all->walks, folder);
}

void SecretFiles::Add(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return;
  paths.push_back(std::move(p));
}

SecretFiles SecretFiles::FromSettings(Enviro* enviro) {
  SecretFiles files;
  StrBuf path;
  HostEnv host;
  if (host.GetTicketFile(path, enviro)) files.Add(path.Text());
  path.Clear();
  if (host.GetTrustFile(path, enviro)) files.Add(path.Text());
  if (const StrPtr* file = enviro ? enviro->GetEnviroFile() : nullptr) files.Add(file->Text());
  if (const StrArray* configs = enviro ? enviro->GetConfigs() : nullptr)
    for (int i = 0; i < configs->Count(); ++i) files.Add(configs->Get(i)->Text());
  return files;
}

// The kernel's own resolution of each path gives the file: asked of every
// file a reconcile digests, this costs one lookup per configured path.
bool SecretFiles::Is(const struct stat& st) const {
  for (const std::string& path : paths) {
    struct stat known {};
    if (stat(path.c_str(), &known) == 0 && IdOf(known) == IdOf(st)) return true;
  }
  return false;
}

// Each predicate below is one flow: the configured paths are walked now,
// the path asked about is walked the same way, and one question is asked
// of the walks: does it end at their file, on their way, or at their
// place.
bool SecretFiles::Names(int dirFd, std::string_view name, const struct stat* entry) const {
  // Not one name (a slash, "." or ".." the system would walk): never judged
  // as one, so never made.
  if (dirbeneath::BadComponent(name)) return true;
  return Walk().Names(dirFd, name, entry);
}

bool SecretFiles::Holds(int dirFd) const {
  Id target;
  if (!FolderId(dirFd, target)) return false;
  // A way that stops short of the file's folder leads nowhere yet: what
  // would be made on it is refused where it is made.
  std::vector<PathWalk> walks = WalkAll(paths, true);
  std::erase_if(walks, [](const PathWalk& w) { return !w.arrived && w.fault.empty(); });
  return StoodIn(walks, target);
}

bool SecretFiles::NamesPath(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return true;  // never a name to open
  if (path.empty()) return false;
  std::vector<PathWalk> walks = WalkAll(paths);
  PathWalk named = WalkPath(AT_FDCWD, path);
  if (named.reached && Reaches(walks, named.end)) return true;
  // What the kernel reaches where the text does not say (a descriptor's
  // name in /proc of a file since renamed).
  struct stat st {};
  if (stat(std::string(path).c_str(), &st) == 0 && Reaches(walks, st)) return true;
  return AnyEnd(named, [&walks](const Step& step) { return OnTheWay(walks, step.folder, step.name); });
}

bool SecretFiles::LinkReaches(int dirFd, std::string_view target) const {
  if (target.find('\0') != std::string_view::npos) return true;
  std::vector<PathWalk> walks = WalkAll(paths);
  PathWalk led = WalkPath(dirFd, target);
  if (led.reached && (Reaches(walks, led.end) || (S_ISDIR(led.end.st_mode) && StoodIn(walks, IdOf(led.end)))))
    return true;
  return AnyEnd(led, [&walks](const Step& step) { return AtPlace(walks, step); });
}

bool SecretFiles::IsLastName(std::string_view name) const {
  for (const PathWalk& w : WalkAll(paths))
    for (const std::string& last : w.lastNames)
      if (dirbeneath::SameNameFolded(name, last)) return true;
  return false;
}

void SecretFiles::Report(const std::function<void(const std::string& path, const std::string& why)>& warn) const {
  static std::mutex lock;
  static std::set<std::string> reported;
  for (const std::string& path : paths) {
    PathWalk w = WalkPath(AT_FDCWD, path);
    if (w.fault.empty()) continue;
    {
      std::lock_guard<std::mutex> held(lock);
      if (!reported.insert(path).second) continue;
    }
    warn(path, w.fault);
  }
}
