#include "clientlib/sys/secretfiles.h"

#include <fcntl.h>
#include <unistd.h>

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

struct Id {
  dev_t dev = 0;
  ino_t ino = 0;
};

Id IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
bool operator==(const Id& a, const Id& b) { return a.dev == b.dev && a.ino == b.ino; }

// One lookup of a walk: the folder it was made in and the name.
struct Step {
  Id folder;
  std::string name;
  // The last name of what was being resolved then (the path's own, or
  // that of a link followed in its place).
  bool last = false;
};

struct Walk {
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

bool Stand(Walk& w, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  w.folders.push_back(IdOf(st));
  return true;
}

// The folders that the walks of one question opened, each by the folder
// it was looked up in and its name, with its identity: walks asked at the
// same moment share the way they have in common (the home folder of the
// tickets, trust and enviro files) and open each folder on it once.
class Ways {
 public:
  // A shared descriptor of "/", and its identity; null when it cannot be
  // opened.
  std::shared_ptr<OwnedFd> Root(Id& id) {
    if (!root) {
      auto fd = std::make_shared<OwnedFd>(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (fd->Get() < 0 || fstat(fd->Get(), &st) != 0) return nullptr;
      root = fd;
      rootId = IdOf(st);
    }
    id = rootId;
    return root;
  }
  // The folder name in the folder at (of identity in), opened beforehand
  // by this question's walks; null when none was.
  std::shared_ptr<OwnedFd> Find(const Id& in, const std::string& name, Id& id) const {
    auto found = opened.find(Key{in.dev, in.ino, name});
    if (found == opened.end()) return nullptr;
    id = found->second.second;
    return found->second.first;
  }
  void Keep(const Id& in, const std::string& name, const std::shared_ptr<OwnedFd>& fd, const Id& id) {
    opened.emplace(Key{in.dev, in.ino, name}, std::make_pair(fd, id));
  }

 private:
  using Key = std::tuple<dev_t, ino_t, std::string>;
  std::shared_ptr<OwnedFd> root;
  Id rootId;
  std::map<Key, std::pair<std::shared_ptr<OwnedFd>, Id>> opened;
};

// The folders above the one the walk ended in (open as from), up to the
// root.
void Climb(Walk& w, int from) {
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

// Walks path as the kernel resolves it, from start for a relative path;
// rest keeps the names not reached when the walk stops short. A folder on
// the way is opened as the entry it is (O_PATH, never through a link) and
// asked of that descriptor, so the folder a step records is the one the
// next lookup is made in; the last name is looked up once, where it
// stands.
void Follow(Walk& w, Ways& ways, std::deque<std::string>& rest, int start, std::string_view path) {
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
    at = std::make_shared<OwnedFd>(next.Release());
    ways.Keep(in, name, at, IdOf(st));
    w.folders.push_back(IdOf(st));
  }
  // The path ends in a folder ("/", "a/..").
  w.arrived = w.reached = fstat(at->Get(), &w.end) == 0;
  if (w.climb) Climb(w, at->Get());
}

Walk WalkPath(int start, std::string_view path, bool climb = false, Ways* shared = nullptr) {
  Walk w;
  w.climb = climb;
  std::deque<std::string> rest;
  Ways own;
  Follow(w, shared ? *shared : own, rest, start, path);
  for (const Step& step : w.steps)
    if (step.last) w.lastNames.push_back(step.name);
  if (!rest.empty()) w.lastNames.push_back(rest.back());
  return w;
}

std::vector<Walk> WalkAll(const std::vector<std::string>& paths, bool climb = false) {
  std::vector<Walk> walks;
  walks.reserve(paths.size());
  Ways ways;
  for (const std::string& path : paths) walks.push_back(WalkPath(AT_FDCWD, path, climb, &ways));
  return walks;
}

bool SameStep(const Id& folder, std::string_view name, const Step& step) {
  return folder == step.folder && dirbeneath::SameNameFolded(name, step.name);
}

bool Reaches(const std::vector<Walk>& walks, const struct stat& st) {
  for (const Walk& w : walks)
    if (w.reached && IdOf(w.end) == IdOf(st)) return true;
  return false;
}

bool OnTheWay(const std::vector<Walk>& walks, const Id& folder, std::string_view name) {
  for (const Walk& w : walks)
    for (const Step& step : w.steps)
      if (SameStep(folder, name, step)) return true;
  return false;
}

bool AtPlace(const std::vector<Walk>& walks, const Step& step) {
  for (const Walk& w : walks)
    if (const Step* place = w.Place(); place && SameStep(step.folder, step.name, *place)) return true;
  return false;
}

}  // namespace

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

bool SecretFiles::Names(int dirFd, std::string_view name, const struct stat* entry) const {
  // Not one name (a slash, "." or ".." the system would walk): never judged
  // as one, so never made.
  if (dirbeneath::BadComponent(name)) return true;
  std::vector<Walk> walks = WalkAll(paths);
  if (entry && Reaches(walks, *entry)) return true;
  struct stat here {};
  return fstat(dirFd, &here) == 0 && OnTheWay(walks, IdOf(here), name);
}

bool SecretFiles::Holds(int dirFd) const {
  struct stat target {};
  if (fstat(dirFd, &target) != 0) return false;
  // A way that stops short of the file's folder leads nowhere yet: what
  // would be made on it is refused where it is made.
  for (const Walk& w : WalkAll(paths, true))
    if (w.arrived || !w.fault.empty())
      for (const Id& folder : w.folders)
        if (folder == IdOf(target)) return true;
  return false;
}

bool SecretFiles::NamesPath(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return true;  // never a name to open
  if (path.empty()) return false;
  std::vector<Walk> walks = WalkAll(paths);
  Walk named = WalkPath(AT_FDCWD, path);
  if (named.reached && Reaches(walks, named.end)) return true;
  // What the kernel reaches where the text does not say (a descriptor's
  // name in /proc of a file since renamed).
  struct stat st {};
  if (stat(std::string(path).c_str(), &st) == 0 && Reaches(walks, st)) return true;
  const Step* place = named.Place();
  for (const Step& step : named.steps)
    if ((step.last || &step == place) && OnTheWay(walks, step.folder, step.name)) return true;
  return false;
}

bool SecretFiles::LinkReaches(int dirFd, std::string_view target) const {
  if (target.find('\0') != std::string_view::npos) return true;
  std::vector<Walk> walks = WalkAll(paths);
  Walk led = WalkPath(dirFd, target);
  if (led.reached && Reaches(walks, led.end)) return true;
  const Step* place = led.Place();
  for (const Step& step : led.steps)
    if ((step.last || &step == place) && AtPlace(walks, step)) return true;
  return false;
}

bool SecretFiles::IsLastName(std::string_view name) const {
  for (const Walk& w : WalkAll(paths))
    for (const std::string& last : w.lastNames)
      if (dirbeneath::SameNameFolded(name, last)) return true;
  return false;
}

void SecretFiles::Report(const std::function<void(const std::string& path, const std::string& why)>& warn) const {
  static std::mutex lock;
  static std::set<std::string> reported;
  for (const std::string& path : paths) {
    Walk w = WalkPath(AT_FDCWD, path);
    if (w.fault.empty()) continue;
    {
      std::lock_guard<std::mutex> held(lock);
      if (!reported.insert(path).second) continue;
    }
    warn(path, w.fault);
  }
}
