// The operations written once on the FileSys interface: digests, whole-file
// reads and writes, comparison, copies, directory trees, temporary names and
// lock files; and the descriptor helpers.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/datetime.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/fileio.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/pathsys.h"

namespace {

int Tunable(const char* name) { return q7tunable.GetLevel(name); }

// A random value from the kernel; names made from it cannot be guessed.
unsigned RandomValue() {
  unsigned v = 0;
  ssize_t n;
  do {
    n = getrandom(&v, sizeof(v), 0);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof(v)) v = static_cast<unsigned>(random()) ^ static_cast<unsigned>(getpid());
  return v;
}

// One pass over the content into a digester; false after a reported error.
bool DigestPass(FileSys* f, EvpDigester& d, Error* e, StrBuf* keep = nullptr, offL_t* count = nullptr) {
  f->Open(FOM_READ, e);
  if (e->Test()) return false;
  int size = FileSys::BufferSize();
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    int n = f->Read(buf.get(), size, e);
    if (e->Test()) break;
    if (n <= 0) break;
    d.Update(reinterpret_cast<unsigned char*>(buf.get()), static_cast<size_t>(n));
    if (keep) keep->Append(buf.get(), n);
    if (count) *count += n;
  }
  Error closing;
  f->Close(e->Test() ? &closing : e);
  return !e->Test();
}

}  // namespace

namespace {

// Whether f hands its bytes through untouched: an operating-system file of
// the plain binary kinds, with no digester and no buffer delegate.
bool PlainBytes(FileSys* f) {
  const std::type_info& kind = typeid(*f);
  return (kind == typeid(FileIOBinary) || kind == typeid(FileIOResource)) && !(f->GetType() & FST_C_MASK) &&
         !f->GetDigest() && f->DoIndirectWrites() && f->GetFd() > 2;
}

// Copies between two open plain files inside the kernel: a clone where the
// file system shares blocks, else copy_file_range. False when neither
// applies and nothing was copied (the caller copies through buffers).
bool KernelCopy(FileSys* from, FileSys* to, Error* e) {
  if (!PlainBytes(from) || !PlainBytes(to)) return false;
  int in = from->GetFd();
  int out = to->GetFd();
  if (ioctl(out, FICLONE, in) == 0) return true;
  bool copied = false;
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (!copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return false;
    e->Sys("write", to->Name());
    return true;
  }
}

}  // namespace

// Digests

void FileSys::Digest(StrBuf* digest, Error* e) {
  MD5 md5;
  // A digest of part of the content would pass for the digest of the file:
  // nothing is stored after a read error.
  if (DigestPass(this, md5, e)) md5.Final(*digest);
}

void FileSys::ComputeDigest(FileDigestType kind, StrBuf* digest, Error* e) {
  switch (kind) {
    case FS_DIGEST_MD5:
      Digest(digest, e);
      return;
    case FS_DIGEST_GIT_TEXT_SHA1: {
      // The content as this object delivers it: count it first, then hash
      // "blob <count>\0" and the content.
      Sha1Digester counter;
      offL_t count = 0;
      bool link = type == FST_SYMLINK;
      StrBuf kept;
      if (!DigestPass(this, counter, e, link ? &kept : nullptr, &count)) return;
      if (link && kept.Length() > 0 && kept.Text()[kept.Length() - 1] == '\n') {
        kept.SetLength(kept.Length() - 1);
        count = kept.Length();
      }
      Sha1Digester sha;
      char head[40];
      int n = std::snprintf(head, sizeof(head), "blob %lld", static_cast<long long>(count));
      sha.Update(reinterpret_cast<unsigned char*>(head), static_cast<size_t>(n) + 1);
      if (link) {
        sha.Update(kept);
      } else if (!DigestPass(this, sha, e)) {
        return;
      }
      sha.Final(*digest);
      return;
    }
    case FS_DIGEST_GIT_BINARY_SHA1: {
      Sha1Digester sha;
      char head[40];
      int n = std::snprintf(head, sizeof(head), "blob %lld", static_cast<long long>(GetSize()));
      sha.Update(reinterpret_cast<unsigned char*>(head), static_cast<size_t>(n) + 1);
      if (DigestPass(this, sha, e)) sha.Final(*digest);
      return;
    }
    case FS_DIGEST_SHA256: {
      Sha256Digester sha;
      if (DigestPass(this, sha, e)) sha.Final(*digest);
      return;
    }
    default:
      return;
  }
}

// Lines and whole files

int FileSys::ReadLine(StrBuf* line, Error* e) {
  line->Clear();
  int limit = BufferSize();
  char c;
  bool any = false;
  while (line->Length() < limit) {
    int n = Read(&c, 1, e);
    if (n <= 0 || e->Test()) break;
    any = true;
    if (c == '\n') {
      line->Terminate();
      return 1;
    }
    line->Extend(c);
  }
  line->Terminate();
  return any ? -1 : 0;
}

void FileSys::ReadWhole(StrBuf* buf, Error* e) {
  buf->Clear();
  int size = BufferSize();
  for (;;) {
    int old = buf->Length();
    char* p = buf->Alloc(size);
    int n = Read(p, size, e);
    buf->SetLength(old + (n > 0 ? n : 0));
    if (n <= 0 || e->Test()) break;
  }
  buf->Terminate();
}

void FileSys::ReadFile(StrBuf* buf, Error* e) {
  Open(FOM_READ, e);
  if (e->Test()) return;
  ReadWhole(buf, e);
  if (!e->Test()) Close(e);
}

void FileSys::WriteFile(const StrPtr* buf, Error* e) {
  Open(FOM_WRITE, e);
  if (e->Test()) return;
  Write(buf->Text(), buf->Length(), e);
  if (!e->Test()) Close(e);
}

int FileSys::Compare(FileSys* other, Error* e) {
  // Contents that could not be read are never reported as the same.
  Open(FOM_READ, e);
  if (e->Test()) return 1;
  other->Open(FOM_READ, e);
  if (e->Test()) {
    Error own;
    Close(&own);
    return 1;
  }
  int size = BufferSize();
  std::unique_ptr<char[]> a(new char[size]);
  std::unique_ptr<char[]> b(new char[size]);
  int differ = 0;
  for (;;) {
    int n = Read(a.get(), size, e);
    if (e->Test()) {
      differ = 1;
      break;
    }
    // Fill the other side to the same count where it can, so two objects
    // that deliver the same bytes in different pieces compare equal.
    int m = 0;
    while (m < n) {
      int got = other->Read(b.get() + m, n - m, e);
      if (e->Test() || got <= 0) break;
      m += got;
    }
    if (e->Test()) {
      differ = 1;
      break;
    }
    if (n != m || std::memcmp(a.get(), b.get(), static_cast<size_t>(n)) != 0) {
      differ = 1;
      break;
    }
    if (n <= 0) {
      // This one ended: the other must end here too.
      char extra;
      int more = other->Read(&extra, 1, e);
      differ = more != 0 || e->Test();
      break;
    }
  }
  Error own;
  Close(&own);
  other->Close(&own);
  return differ;
}

void FileSys::Copy(FileSys* target, FilePerm perm, Error* e) {
  Open(FOM_READ, e);
  if (e->Test()) return;
  target->Perms(perm);
  target->Open(FOM_WRITE, e);
  if (e->Test()) {
    Error own;
    Close(&own);
    return;
  }
  if (!KernelCopy(this, target, e)) {
    int size = BufferSize();
    std::unique_ptr<char[]> buf(new char[size]);
    for (;;) {
      int n = Read(buf.get(), size, e);
      if (e->Test() || n <= 0) break;
      target->Write(buf.get(), n, e);
      if (e->Test()) break;
    }
  }
  Error own;
  Close(e->Test() ? &own : e);
  target->Close(e->Test() ? &own : e);
  target->Chmod(perm, e);
}

void FileSys::CopyRange(offL_t offIn, size_t len, FileSys* target, offL_t offOut, Error* e) {
  if (len == 0 || e->Test()) return;
  Seek(offIn, e);
  if (e->Test()) return;
  target->Seek(offOut, e);
  if (e->Test()) return;
  int size = BufferSize();
  std::unique_ptr<char[]> buf(new char[size]);
  while (len > 0) {
    int want = len < static_cast<size_t>(size) ? static_cast<int>(len) : size;
    int n = Read(buf.get(), want, e);
    if (e->Test() || n <= 0) return;
    target->Write(buf.get(), n, e);
    if (e->Test()) return;
    len -= static_cast<size_t>(n);
  }
}

void FileSys::Chmod2(FilePerm perm, Error* e) {
  Chmod(perm, e);
  if (!e->Test()) return;
  Error own;
  std::unique_ptr<FileSys> tmp(Create(type));
  if (tmp) {
    tmp->SetDeleteOnClose();
    tmp->MakeLocalTempBeside(*this);
    Copy(tmp.get(), perm, &own);
    if (!own.Test()) tmp->Rename(this, &own);
  } else {
    own.Set(MsgSupp::FileTypeUnavailable) << static_cast<int>(type) << path;
  }
  if (own.GetSeverity() <= E_INFO) e->Clear();
}

// Directories

StrArray* FileSys::ScanDir(Error* e) {
  // A held folder's entry is listed only when it is a folder itself, never
  // through a link put in its place.
  DIR* d = nullptr;
  if (heldDir) {
    int fd = openat(AtDir(), AtName(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (fd >= 0 && !d) close(fd);
  } else {
    d = opendir(Name());
  }
  if (!d) {
    e->Sys("opendir", Name());
    return nullptr;
  }
  StrArray* names = new StrArray;
  while (struct dirent* ent = readdir(d)) {
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names->Put()->Set(n);
  }
  closedir(d);
  return names;
}

void FileSys::MkDir(const StrPtr& p, Error* e) {
  if (e->Test()) return;
  if (heldDir && &p == &path) {
    // The folder of a held entry is the held folder: there while it is not
    // removed, and never made again by a name.
    struct stat held {};
    if (fstat(heldDir->Fd(), &held) != 0 || held.st_nlink == 0) {
      errno = ENOENT;
      e->Sys("mkdir", Name());
    }
    return;
  }
  PathUNIX parent;
  parent.Set(p);
  if (!parent.ToParent(nullptr) || parent.Length() == 0) return;
  struct stat st {};
  if (stat(parent.Text(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink != 0) return;
  MkDir(parent, e);
  if (e->Test()) return;
  if (mkdir(parent.Text(), 0777) != 0 && errno != EEXIST) e->Sys("mkdir", parent.Text());
}

void FileSys::RmDir(const StrPtr& p, Error* e) {
  if (e && e->Test()) return;
  // The folders above a held entry are the services' to remove, through
  // what they hold; a path text shown for it names nothing to act on.
  if (heldDir && &p == &path) return;
  PathUNIX parent;
  parent.Set(p);
  if (!parent.ToParent(nullptr) || parent.Length() == 0) return;
  if (preserveCWD) {
    char cwd[2048];
    if (!getcwd(cwd, sizeof(cwd))) {
      if (e) e->Sys("getcwd", std::strerror(errno));
      return;
    }
    if (StrPtr::SCompare(parent.Text(), cwd) == 0) return;
  }
  if (preserveRoot.Length() > 0 && StrPtr::SCompare(parent.Text(), preserveRoot.Text()) == 0) return;
  if (rmdir(parent.Text()) != 0) {
    // A directory that holds only the desktop's folder settings may go.
    StrBuf store(parent);
    store.Append("/.DS_Store");
    DIR* d = opendir(parent.Text());
    if (!d) return;
    int others = 0;
    bool hasStore = false;
    while (struct dirent* ent = readdir(d)) {
      const char* n = ent->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      if (std::strcmp(n, ".DS_Store") == 0) {
        hasStore = true;
      } else {
        ++others;
      }
    }
    closedir(d);
    if (!hasStore || others || unlink(store.Text()) != 0 || rmdir(parent.Text()) != 0) return;
  }
  RmDir(parent, e);
}

namespace {

// Removes the directory `name` under dirfd and everything in it. Every step
// works on descriptors opened without following links, so a link inside the
// tree (or one swapped in while it is removed) is removed, never entered.
bool PurgeAt(int dirfd, const char* name, const StrBuf& shown, Error* e, int depth) {
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    e->Sys("opendir", shown.Text());
    return false;
  }
  struct stat st {};
  // Entries of a read-only directory cannot be removed: make it the owner's.
  if (fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(fd, (st.st_mode & 07777) | 0700);
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    e->Sys("opendir", shown.Text());
    return false;
  }
  bool ok = true;
  while (struct dirent* ent = readdir(d)) {
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    StrBuf child(shown);
    child.Append("/");
    child.Append(n);
    struct stat cst {};
    if (fstatat(fd, n, &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(cst.st_mode) && depth < 4096) {
      ok = PurgeAt(fd, n, child, e, depth + 1);
    } else if (unlinkat(fd, n, 0) != 0) {
      e->Sys("unlink", child.Text());
      ok = false;
    }
    if (!ok) break;
  }
  closedir(d);
  if (!ok) return false;
  if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
    e->Sys("rmdir", shown.Text());
    return false;
  }
  return true;
}

}  // namespace

void FileSys::PurgeDir(const char* dir, Error* e) {
  struct stat st {};
  if (!dir || lstat(dir, &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    // The link goes, what it points at stays.
    if (unlink(dir) != 0) e->Sys("unlink", dir);
    return;
  }
  StrBuf shown(dir);
  PurgeAt(AT_FDCWD, dir, shown, e, 0);
}

void FileSys::PurgeDirIn(int dirFd, const char* name, Error* e) {
  StrBuf shown(name);
  PurgeAt(dirFd, name, shown, e, 0);
}

// Temporary names

namespace {

// The process id for temporary names, asked of the kernel once per process
// (a forked child asks again), and a count of forks that tells each
// thread's generator to reseed in a child.
std::atomic<int> tempPid{0};
std::atomic<unsigned> tempForks{0};

void ForgetTempPidInChild() {
  tempPid.store(0);
  tempForks.fetch_add(1);
}

int TempPid() {
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, ForgetTempPidInChild) == 0;
  (void)forkHandled;
  int pid = tempPid.load();
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    tempPid.store(pid);
  }
  return pid;
}

// splitmix64: each thread's steps come from a state seeded by the kernel's
// random source, so one random read serves every name the thread makes.
uint64_t NextStep(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void FileSys::TempName(char* buf) {
  // Starting from a random value makes the names of a process unguessable;
  // the random steps keep two names of one thread apart until the counter
  // wraps at filesys.maxtmp. The generator is seeded once per thread (and
  // again in a forked child), not once per name.
  thread_local bool started = false;
  thread_local unsigned seenForks = 0;
  thread_local uint64_t state = 0;
  thread_local unsigned counter = 0;
  // Tells the threads of a process apart: random, never an address of the
  // process (which would tell a reader of the folder where its memory lies).
  thread_local uint64_t threadTag = 0;
  unsigned maxtmp = static_cast<unsigned>(Tunable("filesys.maxtmp"));
  if (maxtmp == 0) maxtmp = 1;
  int pid = TempPid();
  unsigned forks = tempForks.load();
  if (!started || seenForks != forks) {
    state = (static_cast<uint64_t>(RandomValue()) << 32) | RandomValue();
    counter = static_cast<unsigned>(NextStep(state) % maxtmp);
    threadTag = (static_cast<uint64_t>(RandomValue()) << 32) | RandomValue();
    started = true;
    seenForks = forks;
  }
  counter = static_cast<unsigned>((counter + 1 + NextStep(state) % 100) % maxtmp);
  std::snprintf(buf, 64, "tmp.%d.%016llx.%u", pid, static_cast<unsigned long long>(threadTag), counter);
}

void FileSys::NameLocalTemp(const char* file) {
  char name[64];
  TempName(name);
  PathUNIX p;
  p.Set(file);
  p.ToParent(nullptr);
  StrBuf dir(p);
  p.SetLocal(dir, StrRef(name));
  Set(p);
  tempUnclaimed = 1;
}

void FileSys::NameLocalTempBeside(FileSys& other) {
  if (!other.heldDir) {
    NameLocalTemp(other.Name());
    return;
  }
  char name[64];
  TempName(name);
  std::shared_ptr<DirHandle> dir = other.heldDir;
  SetIn(dir, name);
  tempUnclaimed = 1;
}

namespace {

// Names f with name until nothing stands at the name (filesys.maketmp tries).
template <typename Name>
void NameUntilFree(FileSys& f, Name name) {
  int tries = Tunable("filesys.maketmp");
  for (int i = 0; i < tries; ++i) {
    name();
    if (!(f.Stat() & (FSS_EXISTS | FSS_SYMLINK))) break;
  }
  f.tempUnclaimed = 1;
}

}  // namespace

void FileSys::MakeLocalTempBeside(FileSys& other) {
  NameUntilFree(*this, [&] { NameLocalTempBeside(other); });
}

void FileSys::MakeLocalTemp(char* file) {
  NameUntilFree(*this, [&] { NameLocalTemp(file); });
}

void FileSys::MakeGlobalTemp() {
  const char* dir = std::getenv("TEMP");
  if (!dir || !*dir) dir = std::getenv("TMP");
  if (!dir || !*dir) dir = "/tmp";
  for (int i = 0; i < 10; ++i) {
    char name[64];
    TempName(name);
    PathUNIX p;
    p.SetLocal(StrRef(dir), StrRef(name));
    Set(p);
    if (!(Stat() & (FSS_EXISTS | FSS_SYMLINK))) break;
  }
  tempUnclaimed = 1;
}

// Lock files

namespace {

void HolderId(StrBuf& out) {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  out.Clear();
  out << static_cast<int>(getpid());
  out.Append(" ");
  out.Append(host);
  out.Append("\n");
}

// Whether the process named in a lock file still runs on this host. A file
// that names no process, or one on another host, cannot be checked: its
// age alone decides.
bool HolderAlive(const char* lockPath) {
  int fd = open(lockPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[300];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  if (pid <= 0 || end == buf || *end != ' ') return false;
  char* host = end + 1;
  char* nl = std::strchr(host, '\n');
  if (nl) *nl = 0;
  char ours[256] = {};
  gethostname(ours, sizeof(ours) - 1);
  if (std::strcmp(host, ours) != 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

FileSys* FileSys::CreateLock(FileSys* f, Error* e) {
  FileSys* lock = Create(static_cast<FileSysType>(FST_BINARY | FST_M_EXCL));
  StrBuf lockPath(*f->Path());
  lockPath.Append(".lck");
  lock->Set(lockPath);
  int tries = Tunable("filesys.locktry");
  int delay = Tunable("filesys.lockdelay");
  for (int round = 1; round < tries; ++round) {
    struct stat st {};
    if (lstat(lockPath.Text(), &st) == 0) {
      int64_t age = DateTime::Now() - DateTime::Centralize(st.st_mtime);
      if (age <= delay || HolderAlive(lockPath.Text())) {
        sleep(1);
        continue;
      }
      // Abandoned. Remove it only if it is still the file just judged, so
      // a lock another process took meanwhile is never removed.
      struct stat again {};
      if (lstat(lockPath.Text(), &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev &&
          again.st_mtime == st.st_mtime) {
        Error own;
        lock->Unlink(&own);
        if (own.Test()) {
          e->Merge(own);
          delete lock;
          return nullptr;
        }
      }
      continue;
    }
    Error own;
    lock->Open(FOM_WRITE, &own);
    if (!own.Test()) {
      StrBuf id;
      HolderId(id);
      lock->Write(id, &own);
      lock->SetDeleteOnClose();
      return lock;
    }
    if (lock->RetryCreate()) {
      sleep(1);
      continue;
    }
    StrBuf text;
    own.Fmt(text);
    e->Set(MsgSupp::FatalLockError) << lockPath << text;
    delete lock;
    return nullptr;
  }
  e->Set(MsgSupp::TooManyLockTrys) << lockPath;
  delete lock;
  return nullptr;
}

// Descriptors

namespace {

volatile sig_atomic_t alarmed = 0;
struct sigaction savedAlarm;

void onAlarm(int) {
  alarmed = 1;
  sigaction(SIGALRM, &savedAlarm, nullptr);
}

int LockOnce(int fd, int op) {
  int r;
  do {
    r = flock(fd, op);
  } while (r != 0 && errno == EINTR && !alarmed);
  return r;
}

}  // namespace

int lockFile(int fd, int flag, int (*callback)(void*), void* argument) {
  int op;
  switch (flag) {
    case 0:
      op = LOCK_UN;
      break;
    case 1:
      op = LOCK_SH;
      break;
    case 2:
      op = LOCK_EX;
      break;
    case 3:
      op = LOCK_SH | LOCK_NB;
      break;
    case 4:
      op = LOCK_EX | LOCK_NB;
      break;
    default:
      return -1;
  }
  int timeout = q7tunable.GetLevel("filesys.locktimeout");
  if (!callback || timeout == 0) {
    alarmed = 0;
    return LockOnce(fd, op) == 0 ? 0 : -1;
  }
  for (;;) {
    struct sigaction act {};
    act.sa_handler = onAlarm;
    sigemptyset(&act.sa_mask);
    sigaction(SIGALRM, &act, &savedAlarm);
    alarmed = 0;
    struct itimerval timer {};
    timer.it_value.tv_sec = timeout / 1000;
    timer.it_value.tv_usec = (timeout % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    int r = flock(fd, op);
    int err = errno;
    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (!alarmed) sigaction(SIGALRM, &savedAlarm, nullptr);
    if (r == 0) return 0;
    if (err != EINTR || !alarmed) return -1;
    if (!callback(argument)) return -1;
  }
}

int checkFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fd;
  // The low number must not stay free: the next file opened would land on
  // a standard stream. Point it at /dev/null.
  int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    close(fd);
  } else if (null != fd) {
    dup2(null, fd);
    if (null > 2) close(null);
  }
  return copy;
}

void checkStdio(int fd) {
  auto ensure = [](int std) {
    if (fcntl(std, F_GETFD) != -1) return;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != std) {
      dup2(null, std);
      if (null > 2) close(null);
    }
  };
  if (fd >= 0 && fd <= 2) {
    ensure(fd);
    return;
  }
  ensure(0);
  ensure(1);
  ensure(2);
}
