#include "clientlib/sys/secretfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "clientlib/support/vararray.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"

namespace {

// Folders climbed at most looking for a configured file's folder; deeper
// than any path the kernel resolves.
constexpr int kMaxClimb = PATH_MAX / 2;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder part and the last name of a path ("/" for "/name").
void Cut(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
    return;
  }
  folder = slash ? path.substr(0, slash) : "/";
  name = path.substr(slash + 1);
}

class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd; }
  void Reset(int next) {
    if (fd >= 0) close(fd);
    fd = next;
  }

 private:
  int fd;
};

}  // namespace

void SecretFiles::Add(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    p = std::string(cwd) + "/" + p;
  }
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

bool SecretFiles::Is(const struct stat& st) const {
  for (const std::string& path : paths) {
    struct stat known {};
    if (stat(path.c_str(), &known) == 0 && SameFile(known, st)) return true;
  }
  return false;
}

bool SecretFiles::Names(int dirFd, std::string_view name, const struct stat* entry) const {
  if (entry && Is(*entry)) return true;
  struct stat here {};
  if (fstat(dirFd, &here) != 0) return false;
  std::string folder, last;
  for (const std::string& path : paths) {
    Cut(path, folder, last);
    struct stat known {};
    if (dirbeneath::SameNameFolded(name, last) && stat(folder.c_str(), &known) == 0 && SameFile(known, here))
      return true;
  }
  return false;
}

bool SecretFiles::Holds(int dirFd) const {
  struct stat target {};
  if (fstat(dirFd, &target) != 0) return false;
  std::string folder, last;
  for (const std::string& path : paths) {
    Cut(path, folder, last);
    Fd at(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat prev {};
    for (int climbed = 0; at.Get() >= 0 && climbed < kMaxClimb; ++climbed) {
      struct stat st {};
      if (fstat(at.Get(), &st) != 0) break;
      if (SameFile(st, target)) return true;
      if (climbed && SameFile(st, prev)) break;  // the root is its own parent
      prev = st;
      at.Reset(openat(at.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
  }
  return false;
}

bool SecretFiles::NamesPath(std::string_view path) const {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return true;  // never a name to open
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  std::string folder, name;
  Cut(p, folder, name);
  Fd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return false;
  struct stat st {};
  bool exists = fstatat(dir.Get(), name.c_str(), &st, 0) == 0;
  return Names(dir.Get(), name, exists ? &st : nullptr);
}
