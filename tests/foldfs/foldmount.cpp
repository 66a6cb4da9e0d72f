/*
 * Forks children into mount namespaces of their own, so that a test can mount what the rest of the
 * system does not see, and carries their findings back as text through a pipe, an empty string
 * meaning success. InPrivateMounts runs one body and waits for its end, while Elsewhere keeps its
 * child alive until the object goes. Inside such a child, MountFolding starts a server program and
 * notes its process in Served, where Unmount finds it to wait for its end. CannotMount tries the
 * same path once with a tmpfs and keeps the answer.
 */
#include "foldfs/foldmount.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "buildroot/buildroot.h"

namespace foldmount {
namespace {

constexpr long kFuseMagic = 0x65735546;

// The folding file systems mounted by this process, by mount point: the
// program serving each.
std::map<std::string, pid_t>& Served() {
  static std::map<std::string, pid_t> served;
  return served;
}

// Reads errno, so it must come right after the call that failed.
std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads all the child wrote to fd.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  // Ends only when every copy of the write end is closed, so the caller must close its own first.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool IsFuse(const std::string& path) {
  struct statfs fs {};
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
}

// Moves this process into a mount namespace of its own, whose mounts reach
// no other, and runs body there: what it found, or why it could not run.
std::string InOwnMounts(const std::function<std::string()>& body) {
  if (unshare(CLONE_NEWNS) != 0) return Failed("unshare");
  // A new namespace starts with copies of the mounts, still sharing events with the originals;
  // without this step the body's mounts could spread outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("mount --make-rprivate /");
  return body();
}

}  // namespace

std::string CannotMount() {
  static const std::string why = [] {
    if (geteuid() != 0) return std::string("the tests that mount run as root only (CI runs as root)");
    std::string probe = InPrivateMounts([] {
      char dir[] = "/tmp/foldmount.XXXXXX";
      if (!mkdtemp(dir)) return Failed("mkdtemp");
      std::string made = MountTmpfs(dir);
      // Comes before rmdir, which fails on a mount point; if the mount failed, it changes nothing.
      Unmount(dir);
      rmdir(dir);
      return made;
    });
    return probe.empty() ? std::string() : "this system does not let a test mount in a namespace of its own (" +
                                               probe + ")";
  }();
  return why;
}

std::string CannotFold() {
  if (std::string why = CannotMount(); !why.empty()) return why;
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse: FUSE file systems cannot be mounted here";
  return "";
}

std::string InPrivateMounts(const std::function<std::string()>& body) {
  int out[2];
  // Close-on-exec keeps the write end out of a server program the body starts, which would
  // otherwise hold the pipe open and keep ReadAll waiting.
  if (pipe2(out, O_CLOEXEC) != 0) return Failed("pipe");
  pid_t child = fork();
  if (child < 0) return Failed("fork");
  if (child == 0) {
    close(out[0]);
    std::string found = InOwnMounts(body);
    // Unmount erases the entry, so the iterator is taken anew each time. Reverse order puts "/a/b"
    // before "/a", inner mounts first.
    for (auto it = Served().rbegin(); it != Served().rend(); it = Served().rbegin()) Unmount(it->first);
    WriteAll(out[1], found);
    // Leaves without running the exit handlers or flushing the buffers inherited from the test
    // process.
    _exit(0);
  }
  close(out[1]);
  // Read before waiting: a child with more to say than the pipe holds would block, and waitpid
  // with it.
  std::string found = ReadAll(out[0]);
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Adds text even when nothing was read, so a crash does not pass for success.
  if (WIFSIGNALED(status)) return found + "the child ended by signal " + std::to_string(WTERMSIG(status));
  return found;
}

std::string MountFolding(const std::string& backing, const std::string& mountpoint) {
  mkdir(backing.c_str(), 0755);
  std::string program = buildroot::Built(FOLDFS_PROGRAM);
  pid_t parent = getpid();
  pid_t served = fork();
  if (served < 0) return Failed("fork");
  if (served == 0) {
    // The file system goes with the process that mounted it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come.
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, 1);
    execl(program.c_str(), program.c_str(), backing.c_str(), mountpoint.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Mounting takes the program a moment: waited for until it shows, or
  // the program ends.
  for (int tries = 0; tries < 2000; ++tries) {
    if (IsFuse(mountpoint)) {
      Served()[mountpoint] = served;
      return "";
    }
    int status = 0;
    // This status is the raw one from waitpid: a failed execl, exit code 127, shows as 32512 (127
    // * 256).
    if (waitpid(served, &status, WNOHANG) == served)
      return program + " ended before it mounted " + mountpoint + " (status " + std::to_string(status) + ")";
    // 2000 tries of 5 ms give the program about ten seconds.
    usleep(5000);
  }
  kill(served, SIGKILL);
  waitpid(served, nullptr, 0);
  return program + " did not mount " + mountpoint;
}

std::string BindMount(const std::string& from, const std::string& to) {
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0 ? "" : Failed("mount --bind " + from);
}

std::string MountTmpfs(const std::string& at) {
  return mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0 ? "" : Failed("mount tmpfs on " + at);
}

void Unmount(const std::string& mountpoint) {
  umount2(mountpoint.c_str(), MNT_DETACH);
  auto served = Served().find(mountpoint);
  if (served == Served().end()) return;
  // Unmounted, the program ends by itself; it is ended if it does not.
  for (int tries = 0; tries < 400; ++tries) {
    if (waitpid(served->second, nullptr, WNOHANG) == served->second) {
      Served().erase(served);
      return;
    }
    usleep(5000);
  }
  kill(served->second, SIGKILL);
  waitpid(served->second, nullptr, 0);
  // mountpoint may refer to this entry's own key, as in InPrivateMounts, so it must not be used
  // after the erase.
  Served().erase(served);
}

Elsewhere::Elsewhere(const std::function<std::string()>& setup) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    why = Failed("pipe");
    return;
  }
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    why = Failed("fork");
    close(ready[0]);
    close(ready[1]);
    return;
  }
  if (child == 0) {
    close(ready[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    std::string found = InOwnMounts(setup);
    // Success is sent as a word, so that reading nothing can only mean the child died early.
    WriteAll(ready[1], found.empty() ? std::string("ready") : found);
    // Lets the parent's ReadAll end although this process lives on.
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  std::string said = ReadAll(ready[0]);
  close(ready[0]);
  // Set even when setup failed, so that the destructor still ends the child; a caller learns of
  // that failure from Why, not Pid.
  pid = child;
  if (said != "ready") why = said.empty() ? std::string("the process ended before it was ready") : said;
}

Elsewhere::~Elsewhere() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace foldmount
