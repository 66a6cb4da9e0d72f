// Child processes and pipes.
//
// `RunArgs` holds a command line as one text, `RunArgv` as a list of
// arguments. `RunCommand` starts one child from an argument vector (never
// through a shell, so no argument can change what runs), waits for it and
// stops it; `RunCommandIo` exchanges text with a child over its standard
// input and output; `PipeIo` is a channel over a named pipe.
//
// Invariants:
// - A runner has a child (pid != 0) from a successful start until it is
//   waited for; destruction waits for it unless the runner was abandoned.
// - The parent's ends of the channels are close-on-exec, and the child's
//   ends are closed in the parent once the child runs.
// - A program that cannot be started is an error in the caller's Error
//   ("Execution Failed" and the command), never a silent status.
// - Every child the client starts (these runners, command-pipe ports, a
//   script's `os.execute`, the programs whose output is captured) starts
//   through `SpawnChild`, with the process's environment less the secret
//   variables: no child gets the password.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "clientlib/support/strbuf.h"

class Error;
class FileSys;
class StrArray;

// Whether the variable holds a secret no child process and no script may
// read (the password; ASCII case-insensitive, as the settings are). A name
// the environment cannot hold (one with a NUL or a '=') counts as one: a
// lookup of it would stop at the NUL and find the name before it.
bool IsSecretVariable(std::string_view name);

// The process's environment without the secret variables, as "NAME=value"
// entries: what every child gets.
std::vector<std::string> ChildEnvironment();

// Starts file (looked for on the PATH) with argv as posix_spawnp does, with
// ChildEnvironment() as its environment; actions and attr may be null.
// Returns 0 with *pid set, or the error number of the failed start (a
// program that cannot be executed among them). The one way the client
// starts a child.
int SpawnChild(pid_t* pid, const char* file, char* const argv[], const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attr);

// Wiring options of RunChild.
enum RunCommandOpts {
  RCO_SOLO_FD = 1,     // one socket for the child's input and output
  RCO_AS_SHELL = 2,    // accepted; changes nothing
  RCO_USE_STDOUT = 4,  // only the child's input is connected
  RCO_P_STDERR = 8,    // the child's standard error is left alone
};

class RunArgs {
 public:
  void AddArg(const StrPtr& arg);
  void AddArg(const char* arg) { AddArg(StrRef(arg)); }
  // Each blank-separated piece of cmd is one argument.
  void AddCmd(const char* cmd);
  void SetArgs(int argc, const char* const* argv);
  StrBuf& SetBuf() { return buf; }
  char* Text() { return buf.Text(); }
  RunArgs& operator<<(const char* arg) {
    AddArg(arg);
    return *this;
  }
  RunArgs& operator<<(const StrPtr& arg) {
    AddArg(arg);
    return *this;
  }
  // Splits the text into at most nargs words; returns the count.
  int Argc(char** argv, int nargs);

 private:
  StrBuf buf;
  StrBuf argbuf;
};

class RunArgv {
 public:
  RunArgv();
  RunArgv(const RunArgv&) = delete;
  RunArgv& operator=(const RunArgv&) = delete;
  ~RunArgv();

  void AddArg(const StrPtr& arg);
  void AddArg(const char* arg) { AddArg(StrRef(arg)); }
  void AddCmd(const char* cmd);
  // Appends each of argv.
  void SetArgs(int argc, const char* const* argv);
  RunArgv& operator<<(const char* arg) {
    AddArg(arg);
    return *this;
  }
  RunArgv& operator<<(const StrPtr& arg) {
    AddArg(arg);
    return *this;
  }
  // Starts the list as the command of a user's setting (an editor, a
  // pager, a merge tool: a program, perhaps with options of its own):
  // sh -c '<setting> "$@"' sh. Only the setting, the user's own text, is
  // read by the shell; the arguments added after it reach the program as
  // they are. An empty setting is MsgSupp::MissingCmd; a program the setting
  // names that is not on the PATH is "Execution Failed" with the setting,
  // before anything runs.
  void SetUserCommand(const StrPtr& setting, Error* e);
  // At most nargs - 1 argument pointers and a null; returns the count.
  int Argc(char** argv, int nargs);
  // The arguments joined by blanks, those holding a blank single-quoted.
  char* Text(StrBuf& out);

 private:
  StrArray* args;
};

class RunCommand {
 public:
  RunCommand() = default;
  RunCommand(const RunCommand&) = delete;
  RunCommand& operator=(const RunCommand&) = delete;
  virtual ~RunCommand();

  // Runs the command with the parent's standard streams and returns its
  // wait status; -1 with the reason in e when it cannot start.
  int Run(RunArgs& args, Error* e);
  int Run(RunArgv& argv, Error* e);

  void RunChild(RunArgs& args, int opts, int* fds, Error* e);
  void RunChild(RunArgv& argv, int opts, int* fds, Error* e);
  void DoRunChild(char* cmdText, char** argv, int opts, int* fds, Error* e);

  // The child's exit code (0 for one ended by a signal), or the negative
  // result of a failed wait; 0 without a child.
  int WaitChild();
  // True when there is no child or it has ended (after waiting ms).
  bool PollChild(unsigned long ms);
  void StopChild();
  void SetAbandon() { abandon = true; }
  pid_t GetPid() const { return pid; }

  // Starts the command on the user's display without waiting for it; 0.
  int RunInWindow(RunArgs& args, Error* e);
  int RunInWindow(RunArgv& argv, Error* e);
  // Opens an http or https address in the user's browser (xdg-open); the
  // opener's exit code when it ended within half a second, else 0.
  static int RunShell(const StrPtr* cmd, int& canLaunch, Error* e);

 protected:
  // The raw wait status of the child just started; -1 when e says it
  // did not start.
  int WaitStatus(Error* e);
  pid_t pid = 0;
  bool abandon = false;
  // Set when PollChild saw the child end: its exit code is kept here.
  bool reaped = false;
  int reapedCode = 0;
};

class RunCommandIo : public RunCommand {
 public:
  RunCommandIo() = default;
  ~RunCommandIo() override;

  int Run(RunArgs& cmd, const StrPtr& in, StrBuf& out, Error* e);
  int Run(RunArgv& cmd, const StrPtr& in, StrBuf& out, Error* e);
  int ProcessRunResults(const StrPtr& in, StrBuf& out, Error* e);
  // Starts the child on this runner's own descriptors, for a caller that
  // then talks to it with Write, Read, ReadLine and ReadError.
  using RunCommand::RunChild;
  void RunChild(RunArgs& cmd, int opts, Error* e) { RunChild(cmd, opts, fds, e); }
  void RunChild(RunArgv& cmd, int opts, Error* e) { RunChild(cmd, opts, fds, e); }

  void Write(const StrPtr& in, Error* e);
  // Into out's room (its address and size); text read ahead by ReadError
  // comes first. 0 at the end of output, -1 on failure.
  int Read(const StrPtr& out, Error* e);
  int Read(char* buf, int len, Error* e, int closeIn);
  // One line with its newline; buf keeps what was read beyond it.
  int ReadLine(StrBuf& out, StrBuf& buf, Error* e);
  // The child's output when it failed, else null (see the source).
  StrPtr* ReadError(Error* e);

 private:
  void CloseIn();
  void CloseOut();
  int fds[2] = {-1, -1};
  StrBuf errBuf;
  int errServed = 0;
  // errno of the last failed Write, 0 after one that wrote everything.
  int writeErrno = 0;
};

class PipeIo {
 public:
  explicit PipeIo(const StrPtr& path);
  PipeIo(const PipeIo&) = delete;
  PipeIo& operator=(const PipeIo&) = delete;
  ~PipeIo();

  void Open(Error* e);
  void Write(const StrPtr& in, Error* e);
  int Read(StrBuf& out, Error* e);
  int Peek(Error*) { return 0; }
  void Close(Error* e);
  // One line without its newline; 0 for an empty line and at the end.
  int ReadLine(StrBuf& out, StrBuf& buf, Error* e);

 private:
  FileSys* pipe;
  bool open = false;
};

class Pid {
 public:
  int GetID();
  int GetProcID() { return GetID(); }
  // 1 when a signal could be sent to process id.
  int CheckID(int id);
};

// Desktop functions. This platform has no Terminal application and no
// application bundles: a display counts as the window server.
bool WindowServicesAvailable();
bool RunCommandInNewTerminal(const char* command);
char* CreateFullPathToApplicationBundle(const char* bundlePath);
