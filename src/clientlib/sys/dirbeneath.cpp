#include "clientlib/sys/dirbeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

// Deeper paths are refused before anything is made for them.
constexpr size_t kMaxDepth = 256;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether openat2 answered ENOSYS once: older kernels then go the long way.
std::atomic<bool> noOpenat2{false};

// A descriptor that is surely a folder (O_DIRECTORY already says so; the
// check costs one fstat and guards against a kernel that reads it loosely).
// Its status goes into st.
int CheckedDir(int fd, struct stat& st) {
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
    close(fd);
    errno = ENOTDIR;
    return -1;
  }
  return fd;
}

int CheckedDir(int fd) {
  struct stat st {};
  return CheckedDir(fd, st);
}

// One component beneath dir, never a link; its status goes into st.
int OpenStep(int dir, const char* name, struct stat& st) {
  int fd;
  do {
    fd = openat(dir, name, kDirFlags);
  } while (fd < 0 && errno == EINTR);
  return CheckedDir(fd, st);
}

int Openat2(int root, const std::string& rel) {
  int fd = dirbeneath::OpenBeneath(root, rel, static_cast<unsigned long long>(kDirFlags),
                                   RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  // Still racing: this once, the caller goes the long way.
  if (fd < 0 && errno == EAGAIN) errno = ENOSYS;
  return fd < 0 ? -1 : CheckedDir(fd);
}

}  // namespace

namespace {

// The shown names of live handles, by descriptor.
std::mutex shownLock;
std::map<int, std::string>& Shown() {
  static std::map<int, std::string> names;
  return names;
}

}  // namespace

DirHandle::DirHandle(int fd) : fd(fd) { dirbeneath::NameDescriptor(fd, ""); }

DirHandle::DirHandle(int fd, std::string shown) : fd(fd) { dirbeneath::NameDescriptor(fd, std::move(shown)); }

DirHandle::~DirHandle() {
  if (fd >= 0) close(fd);
}


namespace dirbeneath {

int OpenBeneath(int dir, const std::string& rel, unsigned long long flags, unsigned long long resolve) {
  if (noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = flags;
  how.resolve = resolve | RESOLVE_BENEATH;
  // EAGAIN: a rename raced the lookup. A few more tries (a server renaming
  // without pause cannot keep a caller here).
  long fd = -1;
  for (int tries = 0; tries < 16; ++tries) {
    fd = syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  if (fd < 0 && errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

bool SameNameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x < 128 && y < 128 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

void NameDescriptor(int fd, std::string shown) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(shownLock);
  if (shown.empty())
    Shown().erase(fd);
  else
    Shown()[fd] = std::move(shown);
}

std::string ShownName(int fd) {
  std::lock_guard<std::mutex> hold(shownLock);
  auto it = Shown().find(fd);
  return it == Shown().end() ? std::string() : it->second;
}

bool LinkStaysBeneath(size_t depth, std::string_view target, std::vector<std::string>* named) {
  if (named) named->clear();
  if (target.empty() || target[0] == '/' || target.size() > kMaxPath) return false;
  if (target.find('\0') != std::string_view::npos) return false;
  size_t ups = 0;
  bool climbing = true;
  for (size_t start = 0; start <= target.size();) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." after a name climbs from wherever that name leads, which a
      // later change of the tree decides: never allowed.
      if (!climbing || ++ups > depth) return false;
      continue;
    }
    climbing = false;
    if (named) named->emplace_back(part);
  }
  return true;
}

const char* WhyBad(std::string_view part) {
  if (part.empty()) return "it holds an empty part (a doubled, leading or trailing slash)";
  if (part == ".") return "it holds a '.' part";
  if (part == "..") return "it holds a '..' part";
  if (part.find('\0') != std::string_view::npos) return "a part holds a NUL byte";
  if (part.find('/') != std::string_view::npos) return "a part holds a slash";
  if (part.size() > kMaxName) return "a part is longer than 255 bytes";
  return nullptr;
}

bool BadComponent(std::string_view part) { return WhyBad(part) != nullptr; }

bool Split(std::string_view rel, std::vector<std::string>& parts, std::string* why) {
  parts.clear();
  if (rel.size() > kMaxPath) return false;
  if (rel.empty()) return true;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    const char* bad = WhyBad(part);
    if (bad || parts.size() >= kMaxDepth) {
      if (why && bad && part != "..") *why = bad;
      parts.clear();
      return false;
    }
    parts.emplace_back(part);
    start = end + 1;
  }
  return true;
}

int OpenDir(int root, const std::vector<std::string>& parts, size_t count, bool make, const Walker& walker,
            std::vector<int>* madeDirs) {
  if (madeDirs) madeDirs->clear();
  if (count > parts.size()) count = parts.size();
  if (count == 0) return CheckedDir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  // One call when the kernel can do it and nothing is to be made.
  std::string rel;
  for (size_t i = 0; i < count; ++i) rel += (i ? "/" : "") + parts[i];
  if (!walker.enter) {
    int fd = Openat2(root, rel);
    if (fd >= 0 || (errno != ENOSYS && !(make && errno == ENOENT))) return fd;
  }

  // One component at a time; cur is owned once a step has opened it.
  int cur = root;
  bool owned = false;
  // The folders made here, each held from the moment it was opened: the
  // folder that held it when it was made, its name there, and itself.
  // Removed again, newest first, when a later step fails, each only while
  // its name there still leads to it.
  struct Made {
    int holder;
    const std::string* name;
    int self;
  };
  std::vector<Made> made;
  auto closeMade = [&] {
    for (const Made& m : made) {
      if (m.holder >= 0) close(m.holder);
      if (m.self >= 0 && !madeDirs) close(m.self);
    }
  };
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    struct stat st {};
    int next = OpenStep(cur, name, st);
    bool madeNow = false;
    if (next < 0 && errno == ENOENT && make) {
      if ((walker.make ? walker.make(cur, parts[i]) : mkdirat(cur, name, 0777)) == 0) {
        next = OpenStep(cur, name, st);
        madeNow = true;
      } else if (errno == EEXIST) {
        next = OpenStep(cur, name, st);
      }
    }
    if (madeNow)
      made.push_back({fcntl(cur, F_DUPFD_CLOEXEC, 0), &parts[i], next >= 0 ? fcntl(next, F_DUPFD_CLOEXEC, 0) : -1});
    if (next >= 0 && walker.enter && !walker.enter(cur, parts[i], next, st)) {
      close(next);
      next = -1;
      errno = EACCES;
    }
    if (next < 0) {
      int saved = errno;
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        struct stat self {}, named {};
        if (it->holder >= 0 && it->self >= 0 && fstat(it->self, &self) == 0 &&
            fstatat(it->holder, it->name->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            self.st_dev == named.st_dev && self.st_ino == named.st_ino)
          unlinkat(it->holder, it->name->c_str(), AT_REMOVEDIR);
      }
      for (const Made& m : made) {
        if (m.holder >= 0) close(m.holder);
        if (m.self >= 0) close(m.self);
      }
      if (owned) close(cur);
      errno = saved;
      return -1;
    }
    if (owned) close(cur);
    cur = next;
    owned = true;
  }
  // Innermost first, as each was opened when it was made.
  if (madeDirs)
    for (auto it = made.rbegin(); it != made.rend(); ++it) madeDirs->push_back(it->self);
  closeMade();
  return cur;
}

std::shared_ptr<DirHandle> AbsentDir() {
  static std::mutex lock;
  static std::shared_ptr<DirHandle> absent;
  std::lock_guard<std::mutex> hold(lock);
  if (absent) return absent;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavix-absent.XXXXXX";
  if (!mkdtemp(templ.data())) return nullptr;
  int fd = open(templ.c_str(), kDirFlags);
  rmdir(templ.c_str());
  if (fd < 0) return nullptr;
  absent = std::make_shared<DirHandle>(fd);
  return absent;
}

}  // namespace dirbeneath
