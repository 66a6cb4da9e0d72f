#include "clientlib/sys/secretfiles.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <forward_list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "clientlib/support/vararray.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/heldways.h"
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

// What name in the folder open as dirFd is (the entry open as dirFd when
// name is empty), never through a link, with its mount and its type; false
// with errno set.
bool SeenAt(int dirFd, const char* name, Id& id, mode_t* mode = nullptr) {
  SecretFiles::Held::Place at;
  if (!SecretFiles::Held::Look(dirFd, name, at, mode)) return false;
  id = {at.dev, at.ino, at.mnt};
  return true;
}

bool Seen(int fd, Id& id, mode_t* mode = nullptr) { return SeenAt(fd, "", id, mode); }

SecretFiles::Held::Place PlaceOf(const Id& id) { return {id.dev, id.ino, id.mnt}; }
Id IdOf(const SecretFiles::Held::Place& at) { return {at.dev, at.ino, at.mnt}; }
// The same folder on the same mount: what the walks share.
bool SameFolder(const Id& a, const Id& b) { return a == b && a.mnt == b.mnt; }

// A name of a walk, ended by a NUL for the system calls (a name longer
// than a file system's is refused before it is looked up).
class CName {
 public:
  explicit CName(std::string_view name) {
    size_t n = std::min(name.size(), sizeof text - 1);
    std::memcpy(text, name.data(), n);
    text[n] = '\0';
  }
  const char* c_str() const { return text; }

 private:
  char text[NAME_MAX + 1];
};

// One lookup of a walk: the folder it was made in and the name (a view of
// the configured path or of a link's text the walk read).
struct Step {
  Id folder;
  std::string_view name;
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
  // The texts of the links followed, which steps name parts of; a list,
  // so that a text stays where it is while the walk goes on.
  std::forward_list<std::string> links;
  // The last name of what was being resolved when the walk stopped short
  // of it; empty when none was left.
  std::string_view unreached;

  // Where the file is looked up, or where the walk stopped.
  const Step* Place() const { return steps.empty() ? nullptr : &steps.back(); }
};

// The last names of what a walk resolved: the path's own and those of the
// links followed in its place, looked up or not.
std::vector<std::string_view> LastNames(const PathWalk& w) {
  std::vector<std::string_view> names;
  for (const Step& step : w.steps)
    if (step.last) names.push_back(step.name);
  if (!w.unreached.empty()) names.push_back(w.unreached);
  return names;
}

// Puts the components of text before those still to be walked (rest is a
// stack: its back is walked next); empty names and "." stand for the
// folder they are in.
void PushFront(std::vector<std::string_view>& rest, std::string_view text) {
  size_t end = text.size();
  while (true) {
    size_t slash = end == 0 ? std::string_view::npos : text.rfind('/', end - 1);
    size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view part = text.substr(from, end - from);
    if (!part.empty() && part != ".") rest.push_back(part);
    if (slash == std::string_view::npos) return;
    end = slash;
  }
}

// The folders that the walks of one question opened, each by the folder
// it was looked up in (on its mount) and its name, with its identity:
// walks asked at the same moment share the way they have in common (the
// home folder of the tickets, trust and enviro files) and open each folder
// on it once. A folder seen on another mount is another folder here. With
// folders held from earlier questions (Held), a folder found there is
// taken, after the lookup that confirms it, instead of opened. Every
// descriptor a walk stands in is owned here until the question ends.
class Ways {
 public:
  explicit Ways(SecretFiles::Held* held = nullptr) : held(held) {}
  // "/" and its identity; -1 when it cannot be opened. next, when given,
  // is the folder the walk looks up first in it.
  int Root(Id& id, std::string_view next = {}) {
    if (!root && held) TakeRoot(next);
    if (!root) {
      OwnedFd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (fd.Get() < 0 || !Seen(fd.Get(), rootId)) return -1;
      root = std::make_shared<OwnedFd>(std::move(fd));
      if (held) held->KeepRoot({root, PlaceOf(rootId)});
    }
    id = rootId;
    return root->Get();
  }
  // The folder name (cname) in the folder in, open as atFd, opened
  // beforehand by this question's walks, or held and found there now;
  // -1 when neither.
  int Find(int atFd, const Id& in, std::string_view name, const char* cname, Id& id) {
    for (const Entry& o : opened)
      if (SameFolder(o.in, in) && o.name == name) {
        id = o.id;
        return o.fd->Get();
      }
    if (!held) return -1;
    SecretFiles::Held::Folder taken = held->Take(atFd, PlaceOf(in), name, cname);
    if (!taken.fd) return -1;
    id = IdOf(taken.at);
    Opened(in, name, taken.fd, id);
    return taken.fd->Get();
  }
  // Keeps fd, the folder name in the folder in, for the walks to share.
  int Keep(const Id& in, std::string_view name, OwnedFd fd, const Id& id) {
    auto shared = std::make_shared<OwnedFd>(std::move(fd));
    Opened(in, name, shared, id);
    if (held) held->Keep(PlaceOf(in), name, {shared, PlaceOf(id)});
    return shared->Get();
  }
  // "/" as an earlier question held it. One lookup of "/next" from the
  // process's root as it is now confirms both: a folder has one parent on
  // its mount, and a mount stands in one place, so finding there the very
  // folder held under "/" finds "/" where it was held. Otherwise "/" is
  // looked up itself.
  void TakeRoot(std::string_view next) {
    SecretFiles::Held::Folder kept = held->Root();
    if (!kept.fd) return;
    if (!next.empty() && next.size() <= NAME_MAX) {
      char absolute[NAME_MAX + 2] = "/";
      std::memcpy(absolute + 1, next.data(), next.size());
      absolute[next.size() + 1] = '\0';
      SecretFiles::Held::Folder first = held->Take(AT_FDCWD, kept.at, next, absolute);
      if (first.fd) {
        root = kept.fd;
        rootId = IdOf(kept.at);
        Opened(rootId, next, first.fd, IdOf(first.at));
        return;
      }
    }
    kept = held->TakeRoot();
    root = kept.fd;
    rootId = IdOf(kept.at);
  }
  // Keeps fd (a folder reached by "..", a procfs link's object) for this
  // question only.
  int Own(OwnedFd fd) {
    own.push_back(std::move(fd));
    return own.back().Get();
  }

 private:
  struct Entry {
    Id in;
    std::string_view name;
    std::shared_ptr<OwnedFd> fd;
    Id id;
  };
  void Opened(const Id& in, std::string_view name, const std::shared_ptr<OwnedFd>& fd, const Id& id) {
    if (opened.empty()) opened.reserve(8);  // more than the ways of a question share
    opened.push_back({in, name, fd, id});
  }
  SecretFiles::Held* held;
  std::shared_ptr<OwnedFd> root;
  Id rootId;
  // A few entries: looked through in order.
  std::vector<Entry> opened;
  std::vector<OwnedFd> own;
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
// told not to follow those. A kernel that cannot be told (no openat2)
// has every link in procfs entered by opening it: the kernel's own follow
// of any of them, magic or not, is what the walk must take.
bool IsMagicLink(int at, const char* name) {
  struct statfs fs {};
  if (fstatfs(at, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, at, name, &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return false;
  }
  return errno == ELOOP || errno == ENOSYS;
}

// Walks path as the kernel resolves it, from start for a relative path;
// rest keeps the names not reached when the walk stops short. A folder on
// the way is opened as the entry it is (O_PATH, never through a link) and
// asked of that descriptor, so the folder a step records is the one the
// next lookup is made in; the last name is looked up once, where it
// stands.
void Follow(PathWalk& w, Ways& ways, std::vector<std::string_view>& rest, int start, std::string_view path) {
  PushFront(rest, path);
  if (path.size() >= PATH_MAX) {
    w.fault = Why(ENAMETOOLONG);
    return;
  }
  // The folder the walk stands in; Ways (or the caller, for start) owns it.
  int at = -1;
  // The folder looked up first in "/", when one is (the last name is
  // looked up alone, and ".." is not looked up by name).
  auto toRoot = [&w, &ways, &at, &rest] {
    Id id;
    std::string_view next = rest.size() >= 2 && rest.back() != ".." ? rest.back() : std::string_view();
    at = ways.Root(id, next);
    if (at >= 0) w.folders.push_back(id);
    return at >= 0;
  };
  auto stand = [&w, &at](int fd) {
    Id id;
    if (fd < 0 || !Seen(fd, id)) return false;
    w.folders.push_back(id);
    at = fd;
    return true;
  };
  bool started = !path.empty() && path[0] == '/'
                     ? toRoot()
                     : stand(start == AT_FDCWD ? ways.Own(OwnedFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)))
                                               : start);
  if (!started) {
    w.fault = Why(errno);
    return;
  }
  int links = 0;
  while (!rest.empty()) {
    std::string_view name = rest.back();
    rest.pop_back();
    if (name == "..") {
      if (!stand(ways.Own(OwnedFd(openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC))))) {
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
    CName cname(name);
    Id id;
    if (!last) {
      if (int known = ways.Find(at, in, name, cname.c_str(), id); known >= 0) {
        at = known;
        w.folders.push_back(id);
        continue;
      }
    }
    struct stat st {};
    mode_t mode = 0;
    OwnedFd next;
    bool found;
    if (last) {
      // Nothing is walked beyond the last name: it is looked up alone.
      found = fstatat(at, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      mode = st.st_mode;
    } else {
      next.Reset(openat(at, cname.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      found = next.Get() >= 0 && Seen(next.Get(), id, &mode);
    }
    if (!found) {
      int err = errno;
      if (err != ENOENT && err != ENOTDIR) w.fault = Why(err);
      if (err == ENOENT && last) {
        w.arrived = true;
        if (w.climb) Climb(w, at);
      }
      return;
    }
    if (S_ISLNK(mode) && IsMagicLink(at, cname.c_str())) {
      // Entered as the kernel enters it: the object it stands for, on the
      // mounts it was found on (another process's namespace among them).
      OwnedFd object(openat(at, cname.c_str(), O_PATH | O_CLOEXEC));
      if (++links > kMaxLinks || object.Get() < 0) {
        w.fault = Why(links > kMaxLinks ? ELOOP : errno);
        return;
      }
      if (last) {
        w.reached = fstat(object.Get(), &w.end) == 0;
        w.arrived = w.reached;
        if (w.climb) Climb(w, at);
        return;
      }
      if (!Seen(object.Get(), id, &mode) || !S_ISDIR(mode)) return;  // the kernel would stop here
      at = ways.Own(std::move(object));
      w.folders.push_back(id);
      continue;
    }
    if (S_ISLNK(mode)) {
      char target[PATH_MAX];
      ssize_t n = last ? readlinkat(at, cname.c_str(), target, sizeof target)
                       : readlinkat(next.Get(), "", target, sizeof target);
      if (++links > kMaxLinks || n < 0 || n == static_cast<ssize_t>(sizeof target)) {
        w.fault = links > kMaxLinks ? Why(ELOOP) : Why(n < 0 ? errno : ENAMETOOLONG);
        return;
      }
      if (n == 0) return;  // an empty target leads nowhere
      w.links.emplace_front(target, static_cast<size_t>(n));
      PushFront(rest, w.links.front());
      if (target[0] == '/' && !toRoot()) {
        w.fault = Why(errno);
        return;
      }
      continue;
    }
    if (last) {
      w.arrived = w.reached = true;
      w.end = st;
      if (w.climb) Climb(w, at);
      return;
    }
    if (!S_ISDIR(mode)) return;  // the kernel would stop here
    at = ways.Keep(in, name, std::move(next), id);
    w.folders.push_back(id);
  }
  // The path ends in a folder ("/", "a/..").
  w.arrived = w.reached = fstat(at, &w.end) == 0;
  if (w.climb) Climb(w, at);
}

PathWalk WalkPath(int start, std::string_view path, bool climb = false, Ways* shared = nullptr) {
  PathWalk w;
  w.climb = climb;
  w.steps.reserve(8);
  w.folders.reserve(8);
  std::vector<std::string_view> rest;
  rest.reserve(16);
  Ways own;
  Follow(w, shared ? *shared : own, rest, start, path);
  if (!rest.empty()) w.unreached = rest.front();
  return w;
}

// Every configured path, walked as one question; with folders held, what
// each walk could not follow is noted for Report.
std::vector<PathWalk> WalkAll(const std::vector<std::string>& paths, SecretFiles::Held* held,
                              bool climb = false) {
  std::vector<PathWalk> walks;
  walks.reserve(paths.size());
  Ways ways(held);
  for (const std::string& path : paths) {
    walks.push_back(WalkPath(AT_FDCWD, path, climb, &ways));
    if (held) held->Walked(path, walks.back().fault);
  }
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
  // The configured paths as they were when walked: the steps name parts
  // of them.
  std::shared_ptr<const std::vector<std::string>> paths;
  std::vector<PathWalk> walks;
};

SecretFiles::Walks::Walks() : all(std::make_unique<All>()) {}
SecretFiles::Walks::~Walks() = default;
SecretFiles::Walks::Walks(Walks&&) noexcept = default;
SecretFiles::Walks& SecretFiles::Walks::operator=(Walks&&) noexcept = default;

SecretFiles::Walks SecretFiles::Walk() const {
  Walks walks;
  walks.all->paths = paths;
  walks.all->walks = WalkAll(Paths(), held.get());
  return walks;
}

bool SecretFiles::Walks::Names(const struct stat& folder, std::string_view name, const struct stat* entry) const {
  return (entry && Reaches(all->walks, *entry)) || OnTheWay(all->walks, IdOf(folder), name);
}

std::vector<std::string> SecretFiles::Walks::NamesIn(const struct stat& folder) const {
  std::vector<std::string> names;
  const Id here = IdOf(folder);
  for (const PathWalk& w : all->walks)
    for (const Step& step : w.steps)
      if (step.folder == here && std::find(names.begin(), names.end(), step.name) == names.end())
        names.emplace_back(step.name);
  return names;
}

bool SecretFiles::Walks::Is(const struct stat& st) const { return Reaches(all->walks, st); }

bool SecretFiles::Walks::StandsIn(int dirFd) const {
  Id folder;
  return FolderId(dirFd, folder) && StoodIn(all->walks, folder);
}

void SecretFiles::Add(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return;
  auto more = paths ? std::make_shared<std::vector<std::string>>(*paths) : std::make_shared<std::vector<std::string>>();
  more->emplace_back(path);
  paths = std::move(more);
}

const std::vector<std::string>& SecretFiles::Paths() const {
  static const std::vector<std::string> none;
  return paths ? *paths : none;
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
  for (const std::string& path : Paths()) {
    struct stat known {};
    if (stat(path.c_str(), &known) == 0 && IdOf(known) == IdOf(st)) return true;
  }
  return false;
}

// Each predicate below is one flow: the configured Paths() are walked now,
// the path asked about is walked the same way, and one question is asked
// of the walks: does it end at their file, on their way, or at their
// place.
bool SecretFiles::Names(int dirFd, std::string_view name, const struct stat* entry) const {
  // Not one name (a slash, "." or ".." the system would walk): never judged
  // as one, so never made.
  if (dirbeneath::BadComponent(name)) return true;
  struct stat folder {};
  return fstat(dirFd, &folder) == 0 && Walk().Names(folder, name, entry);
}

bool SecretFiles::Holds(int dirFd) const {
  Id target;
  if (!FolderId(dirFd, target)) return false;
  // A way that stops short of the file's folder leads nowhere yet: what
  // would be made on it is refused where it is made.
  std::vector<PathWalk> walks = WalkAll(Paths(), held.get(), true);
  std::erase_if(walks, [](const PathWalk& w) { return !w.arrived && w.fault.empty(); });
  return StoodIn(walks, target);
}

bool SecretFiles::NamesPath(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return true;  // never a name to open
  if (path.empty()) return false;
  std::vector<PathWalk> walks = WalkAll(Paths(), held.get());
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
  std::vector<PathWalk> walks = WalkAll(Paths(), held.get());
  PathWalk led = WalkPath(dirFd, target);
  if (led.reached && (Reaches(walks, led.end) || (S_ISDIR(led.end.st_mode) && StoodIn(walks, IdOf(led.end)))))
    return true;
  return AnyEnd(led, [&walks](const Step& step) { return AtPlace(walks, step); });
}

bool SecretFiles::IsLastName(std::string_view name) const {
  for (const PathWalk& w : WalkAll(Paths(), held.get()))
    for (std::string_view last : LastNames(w))
      if (dirbeneath::SameNameFolded(name, last)) return true;
  return false;
}

void SecretFiles::Report(const std::function<void(const std::string& path, const std::string& why)>& warn) const {
  static std::mutex lock;
  static std::set<std::string> reported;
  // Walked by an earlier question of the same held folders, each path is
  // said as that walk found it; otherwise all are walked now.
  const std::vector<std::string>& paths = Paths();
  std::vector<std::string> faults(paths.size());
  bool known = held != nullptr;
  for (size_t i = 0; known && i < paths.size(); ++i) known = held->Fault(paths[i], faults[i]);
  if (!known) {
    std::vector<PathWalk> walks = WalkAll(paths, held.get());
    for (size_t i = 0; i < paths.size(); ++i) faults[i] = std::move(walks[i].fault);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (faults[i].empty()) continue;
    {
      std::lock_guard<std::mutex> once(lock);
      if (!reported.insert(paths[i]).second) continue;
    }
    warn(paths[i], faults[i]);
  }
}
