/*
 * Starts child processes and carries text between them and the caller. Both argument holders end
 * in DoRunChild, which wires the standard streams and calls SpawnChild; a successful start sets
 * pid, and waiting for the child clears it again. RunCommandIo writes the input, closes its
 * writing end so that the child sees the end of it, reads until the output ends and only then asks
 * for the exit code. Both line readers share TakeLine, which leaves text read too far in a buffer
 * that the caller must pass again.
 */
#include "clientlib/sys/runcommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/filesys.h"

extern char** environ;

namespace {

// Internal wiring: the child keeps the parent's standard streams, or gets
// /dev/null for all three.
constexpr int kInherit = 0x100;
// Both values lie above the RCO_ bits, so they can share one opts word with them; DoRunChild tests
// them first.
constexpr int kNullStdio = 0x200;
constexpr int kMaxArgs = 1024;

bool HasBlank(const StrPtr& s) { return std::memchr(s.Text(), ' ', s.Length()) != nullptr; }

void Quoted(StrBuf& out, const StrPtr& arg) {
  if (HasBlank(arg))
    out << "'" << arg << "'";
  else
    out << arg;
}

// Calls add for every blank-separated piece (two blanks give an empty one).
template <typename Add>
void EachPiece(const char* cmd, Add add) {
  const char* start = cmd;
  for (const char* p = cmd;; ++p) {
    if (*p == ' ' || *p == '\0') {
      // The piece is a view into cmd without a terminator of its own, so add must go by the
      // length. The end of the string closes a piece too: an empty cmd still gives one empty
      // piece.
      add(StrRef(start, static_cast<int>(p - start)));
      if (*p == '\0') return;
      start = p + 1;
    }
  }
}

// Setting fd to -1 makes a second call harmless; otherwise it could close an unrelated file that
// has since been given the same number.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void SetCloexec(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void SleepMs(unsigned long ms) {
  // nanosleep writes the time left back into ts when a signal interrupts it, so the loop sleeps
  // only the rest. 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool IsWebAddress(const StrPtr& url) {
  const char* t = url.Text();
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control characters.
  for (int i = 0; i < url.Length(); ++i)
    if (static_cast<unsigned char>(t[i]) < 0x20 || t[i] == 0x7f) return false;
  return !strncasecmp(t, "http://", 7) || !strncasecmp(t, "https://", 8);
}

}  // namespace

// RunArgs

void RunArgs::AddArg(const StrPtr& arg) {
  if (buf.Length()) buf << " ";
  Quoted(buf, arg);
}

void RunArgs::AddCmd(const char* cmd) {
  EachPiece(cmd, [this](const StrPtr& piece) { AddArg(piece); });
}

void RunArgs::SetArgs(int argc, const char* const* argv) {
  // Replaces the old text, whereas RunArgv::SetArgs appends to its list.
  buf.Clear();
  for (int i = 0; i < argc; ++i) AddArg(argv[i]);
}

int RunArgs::Argc(char** argv, int nargs) { return StrOps::Words(argbuf, buf.Text(), argv, nargs); }

// RunArgv

RunArgv::RunArgv() : args(new StrArray) {}
RunArgv::~RunArgv() { delete args; }

void RunArgv::AddArg(const StrPtr& arg) { args->Put()->Set(arg); }

void RunArgv::AddCmd(const char* cmd) {
  EachPiece(cmd, [this](const StrPtr& piece) { AddArg(piece); });
}

void RunArgv::SetArgs(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) AddArg(argv[i]);
}

namespace {

// The program a setting starts with, when it can be told without a shell:
// a plain first word (optionally in quotes) that is no shell keyword or
// built-in. Empty when only the shell can tell.
std::string FirstProgram(const char* setting) {
  const char* p = setting;
  while (*p == ' ' || *p == '\t') ++p;
  std::string word;
  if (*p == '\'' || *p == '"') {
    const char* close = std::strchr(p + 1, *p);
    if (!close) return "";
    word.assign(p + 1, close);
  } else {
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') word += *p++;
  }
  // A word with shell characters can turn into something else, so its spelling proves nothing:
  // $EDITOR is one case, and an assignment such as A=1 is caught by its equals sign.
  if (word.empty() || word.find_first_of("$`\\;&|<>()*?[]{}~=!#\"'") != std::string::npos) return "";
  static const char* const kShellWords[] = {
      ".", ":", "alias", "break", "case", "cd", "command", "continue", "eval", "exec", "exit", "export", "for",
      "if", "read", "readonly", "return", "set", "shift", "test", "times", "trap", "ulimit", "umask", "unset",
      "until", "wait", "while", nullptr};
  // The shell handles these words itself, so looking for them on the PATH could refuse a setting
  // that would run.
  for (const char* const* w = kShellWords; *w; ++w)
    if (word == *w) return "";
  return word;
}

bool OnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // The fallback is for an unset PATH. One that is set but empty gives a single empty entry, which
  // means the current directory.
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    // A directory can pass the X_OK test as well, so the entry must also be a regular file.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

// Checks the setting before building anything. After either error the list is still empty, so
// DoRunChild would refuse it instead of starting a bare shell.
void RunArgv::SetUserCommand(const StrPtr& setting, Error* e) {
  args->Clear();
  bool blank = true;
  for (int i = 0; i < setting.Length(); ++i) blank = blank && (setting.Text()[i] == ' ' || setting.Text()[i] == '\t');
  if (blank) {
    e->Set(MsgSupp::MissingCmd);
    return;
  }
  std::string program = FirstProgram(setting.Text());
  // An empty program means that only the shell can judge the setting, so the check is skipped and
  // a wrong name shows up when the shell runs.
  if (!program.empty() && !OnPath(program)) {
    errno = ENOENT;
    e->Sys("Execution Failed", setting.Text());
    return;
  }
  StrBuf script(setting);
  // The quoted "$@" expands to one word for each argument, which the shell does not read again:
  // the setting "vi -R" with the argument "a b" runs vi with -R and "a b".
  script << " \"$@\"";
  AddArg("sh");
  AddArg("-c");
  AddArg(script);
  // sh takes the first word after the script as $0. Without this filler the first real argument
  // would land there and be missing from "$@".
  AddArg("sh");
}

int RunArgv::Argc(char** argv, int nargs) {
  int n = 0;
  // One place is kept for the null, so nargs must be at least 1. The pointers lead into the list's
  // own strings and hold only while the list is left unchanged.
  for (; n < args->Count() && n < nargs - 1; ++n) argv[n] = args->Edit(n)->Text();
  argv[n] = nullptr;
  return n;
}

char* RunArgv::Text(StrBuf& out) {
  out.Clear();
  for (int i = 0; i < args->Count(); ++i) {
    if (i) out << " ";
    Quoted(out, *args->Get(i));
  }
  return out.Text();
}

// RunCommand

bool IsSecretVariable(std::string_view name) {
  // The explicit length of 2 keeps the NUL in the set; as a plain C string it would end after the
  // equals sign.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return true;
  return dirbeneath::SameNameFolded(name, "Q7PASSWD");
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without an equals sign makes find return npos, so the whole entry is taken as the
    // name.
    if (IsSecretVariable(entry.substr(0, entry.find('=')))) continue;
    entries.emplace_back(entry);
  }
  return entries;
}

int SpawnChild(pid_t* pid, const char* file, char* const argv[], const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attr) {
  std::vector<std::string> entries = ChildEnvironment();
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  // The loop must go by reference: envp points into the strings of entries, which have to stay
  // untouched until posix_spawnp returns.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return posix_spawnp(pid, file, actions, attr, argv, envp.data());
}

RunCommand::~RunCommand() {
  // This can block for as long as the child runs, since WaitChild has no time limit.
  if (!abandon) WaitChild();
}

int RunCommand::Run(RunArgs& args, Error* e) {
  int fds[2];
  // With kInherit no channel is opened, so there is nothing in fds to close afterwards.
  RunChild(args, kInherit, fds, e);
  return WaitStatus(e);
}

int RunCommand::Run(RunArgv& argv, Error* e) {
  int fds[2];
  RunChild(argv, kInherit, fds, e);
  return WaitStatus(e);
}

int RunCommand::WaitStatus(Error* e) {
  if (e->Test()) {
    WaitChild();
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = 0;
  return status;
}

void RunCommand::RunChild(RunArgs& args, int opts, int* fds, Error* e) {
  char* argv[kMaxArgs + 1];
  int n = args.Argc(argv, kMaxArgs);
  // A full array cannot be told from a list that was cut off, so it counts as too many: 1023 words
  // pass, 1024 do not.
  if (n >= kMaxArgs) {
    e->Set(MsgSupp::TooMany);
    return;
  }
  argv[n] = nullptr;
  DoRunChild(args.Text(), argv, opts, fds, e);
}

void RunCommand::RunChild(RunArgv& argv, int opts, int* fds, Error* e) {
  char* vec[kMaxArgs];
  argv.Argc(vec, kMaxArgs);
  StrBuf text;
  argv.Text(text);
  DoRunChild(text.Text(), vec, opts, fds, e);
}

// fds[0] becomes the parent's end for reading and fds[1] the one for writing; an end that the
// options leave out stays -1. The caller closes them. If e holds an error on return, both are -1
// and pid is unchanged.
void RunCommand::DoRunChild(char* cmdText, char** argv, int opts, int* fds, Error* e) {
  fds[0] = fds[1] = -1;
  if (!cmdText || !*cmdText || !argv[0]) {
    e->Set(MsgSupp::MissingCmd);
    return;
  }
  int childIn = -1, childOut = -1;
  if (opts & (kInherit | kNullStdio)) {
    if (opts & kNullStdio) {
      childIn = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (childIn < 0) e->Sys("open", "/dev/null");
      // One descriptor serves all three streams, which is why the closing steps below compare
      // childOut with childIn.
      childOut = childIn;
    }
  } else if (opts & RCO_USE_STDOUT) {
    int in[2];
    if (pipe(in) < 0) {
      e->Sys("pipe", "");
    } else {
      childIn = in[0];
      fds[1] = in[1];
    }
  } else if (opts & RCO_SOLO_FD) {
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) < 0) {
      e->Sys("socketpair", "");
    } else {
      fds[0] = s[0];
      // The duplicate lets the two ends be closed one by one; the socket itself stays open until
      // both are closed.
      fds[1] = dup(s[0]);
      childIn = s[1];
      childOut = dup(s[1]);
      if (fds[1] < 0 || childOut < 0) {
        StrBuf why;
        e->Sys("dup", Error::StrError(why).Text());
      }
    }
  } else {
    int out[2], in[2];
    if (pipe(out) < 0) {
      e->Sys("pipe", "");
    } else if (pipe(in) < 0) {
      e->Sys("pipe", "");
      // Neither end has been stored in fds or childOut yet, so the clean-up at the end would miss
      // them.
      close(out[0]);
      close(out[1]);
    } else {
      fds[0] = out[0];
      childOut = out[1];
      childIn = in[0];
      fds[1] = in[1];
    }
  }
  // If the child inherited the parent's writing end, it would hold its own input open and never
  // see the end of it.
  SetCloexec(fds[0]);
  SetCloexec(fds[1]);

  // An error that was in e before the call also keeps the child from starting, so callers must
  // pass a clear one.
  if (!e->Test()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool nullStdio = opts & kNullStdio;
    // The copy that dup2 makes does not carry close-on-exec, so /dev/null stays open in the child
    // although it was opened with that flag.
    if (childIn >= 0 && childIn != 0) posix_spawn_file_actions_adddup2(&actions, childIn, 0);
    if (childOut >= 0 && (nullStdio || !(opts & RCO_USE_STDOUT))) {
      if (childOut != 1) posix_spawn_file_actions_adddup2(&actions, childOut, 1);
      if (nullStdio || !(opts & RCO_P_STDERR)) posix_spawn_file_actions_adddup2(&actions, childOut, 2);
    }
    // File actions run in the order they were added, so these closes must follow the dup2 calls.
    // Numbers up to 2 are spared because they are the standard streams.
    if (childIn > 2) posix_spawn_file_actions_addclose(&actions, childIn);
    if (childOut > 2 && childOut != childIn) posix_spawn_file_actions_addclose(&actions, childOut);
    pid_t child = 0;
    int rc = SpawnChild(&child, argv[0], argv, &actions, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // posix_spawnp returns its error number and does not promise to set errno, so it is copied
      // there for the report.
      errno = rc;
      e->Sys("Execution Failed", cmdText);
    } else {
      pid = child;
      reaped = false;
    }
  }

  // The comparison needs childIn before it is reset. If the parent kept the child's writing end,
  // reads on fds[0] would not end after the child is gone.
  if (childOut != childIn) CloseFd(childOut);
  CloseFd(childIn);
  if (e->Test()) {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
  }
}

int RunCommand::WaitChild() {
  if (!pid) return 0;
  // PollChild has already collected this child, so another waitpid could only fail. The kept code
  // is handed out once; after that there is no child.
  if (reaped) {
    pid = 0;
    reaped = false;
    return reapedCode;
  }
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  pid = 0;
  if (r < 0) return -1;
  // Exit code 3 arrives as status 0x300 and gives 3. Death by a signal leaves these bits zero.
  return (status >> 8) & 0xff;
}

bool RunCommand::PollChild(unsigned long ms) {
  if (!pid || reaped) return true;
  // A child that has already ended is seen at once; one that still runs costs a single sleep of ms
  // before the second look.
  for (int round = 0; round < 2; ++round) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) {
      reaped = true;
      reapedCode = r < 0 ? -1 : (status >> 8) & 0xff;
      return true;
    }
    if (round == 0) SleepMs(ms);
  }
  return false;
}

void RunCommand::StopChild() {
  // Once the child is reaped, its number may belong to another process. A stopped child still has
  // to be collected with WaitChild.
  if (pid && !reaped) kill(pid, SIGTERM);
}

int RunCommand::RunInWindow(RunArgs& args, Error* e) {
  if (!WindowServicesAvailable()) return 0;
  int fds[2];
  RunChild(args, kInherit, fds, e);
  abandon = true;
  return 0;
}

int RunCommand::RunInWindow(RunArgv& argv, Error* e) {
  if (!WindowServicesAvailable()) return 0;
  int fds[2];
  RunChild(argv, kInherit, fds, e);
  abandon = true;
  return 0;
}

int RunCommand::RunShell(const StrPtr* cmd, int& canLaunch, Error* e) {
  canLaunch = 1;
  // Only web addresses: anything else (a file, a script, a scheme handler)
  // could make the opener run what the address names.
  if (!IsWebAddress(*cmd)) {
    e->Set(MsgSupp::OpenerRefused) << *cmd;
    return -1;
  }
  RunArgv argv;
  argv << "xdg-open" << *cmd;
  RunCommand opener;
  // The opener may outlive this call, and the destructor must not wait for it.
  opener.SetAbandon();
  int fds[2];
  opener.RunChild(argv, kNullStdio, fds, e);
  if (e->Test()) {
    opener.WaitChild();
    return -1;
  }
  return opener.PollChild(500) ? opener.WaitChild() : 0;
}

// RunCommandIo

RunCommandIo::~RunCommandIo() {
  // This runs before the base destructor waits for the child. A child still reading its input gets
  // the end of it here, so that wait can finish.
  CloseIn();
  CloseOut();
}

void RunCommandIo::CloseIn() { CloseFd(fds[1]); }
void RunCommandIo::CloseOut() { CloseFd(fds[0]); }

int RunCommandIo::Run(RunArgs& cmd, const StrPtr& in, StrBuf& out, Error* e) {
  RunChild(cmd, RCO_AS_SHELL, fds, e);
  return ProcessRunResults(in, out, e);
}

int RunCommandIo::Run(RunArgv& cmd, const StrPtr& in, StrBuf& out, Error* e) {
  RunChild(cmd, RCO_AS_SHELL, fds, e);
  return ProcessRunResults(in, out, e);
}

int RunCommandIo::ProcessRunResults(const StrPtr& in, StrBuf& out, Error* e) {
  if (e->Test()) return -1;
  out.Clear();
  if (in.Length()) {
    // A write error is kept apart from e: its text goes to the head of out, and the child's exit
    // code still decides the result.
    Error we;
    Write(in, &we);
    // A child that ends or closes its input before reading all of it has
    // not failed by that: its output and exit code are its answer. Mixing
    // the broken pipe into that answer would make it depend on which side
    // ran first.
    if (we.Test() && writeErrno != EPIPE) we.Fmt(out, EF_NEWLINE);
  }
  char chunk[1024];
  for (;;) {
    int n = Read(StrRef(chunk, sizeof(chunk)), e);
    if (n < 0) return -1;
    if (n == 0) break;
    out.Append(chunk, n);
  }
  if (!pid) {
    StrOps::StripNewline(out);
    return 0;
  }
  int code = WaitChild();
  if (code == 0) {
    StrOps::StripNewline(out);
    return 0;
  }
  if (!out.Length()) out.Set("no error message");
  StrOps::StripNewline(out);
  return code;
}

void RunCommandIo::Write(const StrPtr& in, Error* e) {
  // A child that stops reading must not end this process with SIGPIPE.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it there is enough; the broken
  // pipe then comes back as EPIPE.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const char* p = in.Text();
  size_t left = in.Length();
  bool failed = fds[1] < 0;
  while (!failed && left > 0) {
    ssize_t n = write(fds[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    // write can take less than it was offered: if 4096 of 10000 bytes go through, 5904 remain for
    // the next turn.
    p += n;
    left -= static_cast<size_t>(n);
  }
  int saved = errno;
  struct timespec zero = {0, 0};
  // A pending SIGPIPE must be taken off before the old mask returns, or it would be delivered at
  // that moment. The zero timeout keeps this from waiting when there is none.
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  writeErrno = failed ? saved : 0;
  if (failed) e->Sys("write", "command");
}

int RunCommandIo::Read(const StrPtr& out, Error* e) {
  int size = static_cast<int>(out.Length());
  int ahead = static_cast<int>(errBuf.Length()) - errServed;
  if (ahead > 0 && size > 1) {
    // One byte of the room stays unused: with 10 bytes waiting and a size of 8, this call gives 7
    // and the next one 3.
    int n = ahead < size - 1 ? ahead : size - 1;
    std::memcpy(out.Text(), errBuf.Text() + errServed, static_cast<size_t>(n));
    errServed += n;
    return n;
  }
  return Read(out.Text(), size, e, 1);
}

int RunCommandIo::Read(char* buf, int len, Error* e, int closeIn) {
  if (closeIn) CloseIn();
  // After the end of output the channel is closed, and further calls give 0 again instead of an
  // error.
  if (fds[0] < 0) return 0;
  ssize_t n;
  while ((n = read(fds[0], buf, static_cast<size_t>(len))) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    e->Sys("read", "command");
    return -1;
  }
  if (n == 0) CloseOut();
  return static_cast<int>(n);
}

namespace {

// Moves the first line of buf (with its newline) into out; refills buf
// through read until it holds a newline, adding one at the end of input.
template <typename ReadMore>
void TakeLine(StrBuf& out, StrBuf& buf, ReadMore readMore) {
  while (!std::memchr(buf.Text(), '\n', buf.Length())) {
    int before = static_cast<int>(buf.Length());
    char* room = buf.Alloc(4096);
    int n = readMore(room, 4096);
    // Only n bytes of the new room are filled: 5 held and 100 read give a length of 105, and a
    // failed read goes back to 5.
    buf.SetLength(before + (n > 0 ? n : 0));
    buf.Terminate();
    // The added newline ends the loop, so a last line without one still comes out, and later calls
    // give a lone newline.
    if (n <= 0) buf << "\n";
  }
  const char* nl = static_cast<const char*>(std::memchr(buf.Text(), '\n', buf.Length()));
  int len = static_cast<int>(nl - buf.Text()) + 1;
  out.Set(buf.Text(), len);
  // The remainder lies inside buf, so it is copied out before buf is overwritten.
  StrBuf rest(StrRef(buf.Text() + len, static_cast<int>(buf.Length()) - len));
  buf.Set(rest);
}

}  // namespace

int RunCommandIo::ReadLine(StrBuf& out, StrBuf& buf, Error* e) {
  TakeLine(out, buf, [&](char* room, int len) { return Read(room, len, e, 0); });
  return static_cast<int>(out.Length());
}

StrPtr* RunCommandIo::ReadError(Error* e) {
  CloseIn();
  int got = 0;
  char chunk[4096];
  while (got < 4096) {
    int n = Read(chunk, 4096 - got, e, 0);
    if (n < 0) return nullptr;
    if (n == 0) break;
    errBuf.Append(chunk, n);
    got += n;
  }
  // With 4096 bytes read, the result is null while the child is not yet waited for and the output
  // channel stays open. The text remains in errBuf, where Read finds it first.
  if (got >= 4096) return nullptr;
  CloseOut();
  if (WaitChild() == 0) return nullptr;
  StrOps::StripNewline(errBuf);
  return &errBuf;
}

// PipeIo

PipeIo::PipeIo(const StrPtr& path) : pipe(FileSys::Create(FST_BINARY)) { pipe->Set(path); }

PipeIo::~PipeIo() { delete pipe; }

void PipeIo::Open(Error* e) {
  pipe->Open(FOM_RW, e);
  open = !e->Test();
}

void PipeIo::Write(const StrPtr& in, Error* e) {
  if (open) pipe->Write(in.Text(), static_cast<int>(in.Length()), e);
}

int PipeIo::Read(StrBuf& out, Error* e) {
  if (!open) return 0;
  int size = FileSys::BufferSize();
  out.Clear();
  char* p = out.Alloc(size);
  int n = pipe->Read(p, size, e);
  out.SetLength(n > 0 ? n : 0);
  out.Terminate();
  return n;
}

void PipeIo::Close(Error* e) {
  if (open) pipe->Close(e);
  open = false;
}

int PipeIo::ReadLine(StrBuf& out, StrBuf& buf, Error* e) {
  if (!open) return 0;
  TakeLine(out, buf, [&](char* room, int len) { return pipe->Read(room, len, e); });
  // What TakeLine delivers ends in a newline, so the length is at least 1 here.
  out.SetLength(static_cast<int>(out.Length()) - 1);
  out.Terminate();
  return static_cast<int>(out.Length());
}

// Pid

int Pid::GetID() { return static_cast<int>(getpid()); }

// Signal 0 delivers nothing and only tests whether the process could be signalled. Numbers of 0
// and below are refused because kill takes them for groups of processes.
int Pid::CheckID(int id) { return id > 0 && kill(id, 0) == 0; }

// Desktop functions

bool WindowServicesAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

bool RunCommandInNewTerminal(const char*) { return false; }

char* CreateFullPathToApplicationBundle(const char*) { return nullptr; }
