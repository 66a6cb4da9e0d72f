/*
 * Turns an Error into text, with secret arguments masked, and writes it to a log file, the console
 * or both. Report formats the text and passes it to LogWrite, which appends to the file if one is
 * set and goes on to the console when asked to or when there is no file; the hook runs last.
 * Trouble with the log file itself is reported through a log without that file, so it cannot lead
 * back to the same failing write.
 */
#include "clientlib/sys/errorlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/support/strdict.h"

ErrorLog AssertLog;
Error AssertError;

namespace {

const char kDefaultTag[] = "Error";

// The file object names the log file, makes its folders and moves it; the
// appending is done here with O_APPEND, so that reports of several
// processes sharing one log land whole at its end.
FileSys* NewLogFile(const StrPtr& path) {
  // Nothing is opened or created here; the caller owns the object.
  FileSys* f = FileSys::Create(FST_BINARY);
  f->Set(path);
  f->Perms(FPM_RW);
  return f;
}

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. An empty s
// still creates the file, which SetLog uses as its trial write.
void AppendToFile(const StrPtr& path, const StrPtr& s, Error* e) {
  int fd = open(path.Text(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    e->Sys("open for append", path.Text());
    return;
  }
  const char* p = s.Text();
  size_t left = s.Length();
  // A write may take only part of the text: of 100 bytes it may take 60, and the next round sends
  // the other 40. A result of 0 counts as a failure, so the loop cannot spin.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e->Sys("write", path.Text());
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A failed close is reported only when the write went well, so the first cause is kept.
  if (close(fd) < 0 && !e->Test()) e->Sys("close", path.Text());
}

// The error as it may be written: secret arguments replaced by "***".
const Error& Printable(const Error& e, Error& copy) {
  // The result refers to e itself, or to copy when something was masked, so both must outlive its
  // use.
  StrDict* args = e.GetDict();
  if (!args) return e;
  std::vector<std::string> secret;
  StrRef var, val;
  for (int i = 0; args->GetVar(i, var, val); ++i)
    if (Q7Debug::IsSecret(var)) secret.emplace_back(var.Text(), var.Length());
  if (secret.empty()) return e;
  copy = e;
  for (const std::string& name : secret) copy.GetDict()->ReplaceVar(name.c_str(), "***");
  return copy;
}

}  // namespace

ErrorLog::ErrorLog(const ErrorLog* from) {
  init();
  errorTag = from->errorTag;
  logType = from->logType;
  // The tag pointer is shared, so its text must outlive both logs. The file is taken over only
  // while it is the chosen sink, not after a later switch to a console.
  if (from->errorFsys && from->logType == LT_FILE) errorFsys = NewLogFile(*from->errorFsys->Path());
}

ErrorLog::~ErrorLog() { delete errorFsys; }

void ErrorLog::init() {
  errorTag = kDefaultTag;
  logType = LT_STDERR;
  delete errorFsys;
  errorFsys = nullptr;
  vp_critsec = nullptr;
}

void ErrorLog::Report(const Error* e, int flags) {
  if (e->GetSeverity() == E_EMPTY) return;
  if (!errorTag) init();

  Error copy;
  const Error& shown = Printable(*e, copy);
  StrBuf messages;
  shown.Fmt(messages, EF_NEWLINE | ((flags & EL_TAGGED) ? EF_INDENT : 0));

  StrBuf text;
  if (flags & EL_TAGGED) text << errorTag << " " << Error::severityText[e->GetSeverity()] << ":\n";
  text << messages;
  LogWrite(text, flags & EL_STDIO);

  if ((flags & EL_HOOK) && hook) hook(context, e);
}

void ErrorLog::ReportAbort(const Error* e) { Report(e, EL_TAGGED | EL_HOOK | EL_STDIO); }

void ErrorLog::Abort(const Error* e) {
  if (!e->Test()) return;
  ReportAbort(e);
  std::exit(-1);
}

void ErrorLog::LogWrite(const StrPtr& s, int stdio) {
  if (errorFsys) {
    Error e;
    AppendToFile(*errorFsys->Path(), s, &e);
    if (e.Test()) {
      // This log has no file, so its report goes to standard error and cannot come back here.
      ErrorLog console;
      console.SetTag(errorTag);
      console.Report(&e, EL_TAGGED | EL_HOOK);
    }
    if (!stdio) return;
  }
  if (logType == LT_STDOUT || logType == LT_STDERR || stdio) {
    StdioWrite(s, logType != LT_STDOUT);
    // With either stream redirected, a second copy goes to standard error; when both are
    // terminals, one is enough.
    if (logType == LT_STDOUT && stdio && !(isatty(1) && isatty(2))) StdioWrite(s, 1);
  }
}

void ErrorLog::StdioWrite(const StrPtr& s, int err) {
  FILE* stream = err ? stderr : stdout;
  int fd = fileno(stream);
  bool locked = lockFile(fd, 2) == 0;
  std::fwrite(s.Text(), 1, s.Length(), stream);
  // Flushed before the unlock, or buffered text could go out after the lock is gone.
  std::fflush(stream);
  if (locked) lockFile(fd, 0);
}

// The three words change only the console sink and leave a file in place. A file with such a name
// needs a path like "./stdout".
void ErrorLog::SetLog(const char* name) {
  if (!std::strcmp(name, "syslog")) {
    logType = LT_SYSLOG;
    return;
  }
  if (!std::strcmp(name, "stdout")) {
    logType = LT_STDOUT;
    return;
  }
  if (!std::strcmp(name, "stderr")) {
    logType = LT_STDERR;
    return;
  }
  FileSys* f = NewLogFile(StrRef(name));
  Error e;
  f->MkDir(&e);
  if (e.Test()) {
    AssertLog.Report(&e, EL_TAGGED | EL_HOOK);
  } else {
    AppendToFile(*f->Path(), StrRef(""), &e);
    if (e.Test())
      AssertLog.Report(&e, EL_TAGGED | EL_HOOK);
    else
      logType = LT_FILE;
  }
  // The new path is kept even when the trial failed, so later reports try it again.
  delete errorFsys;
  errorFsys = f;
}

const char* ErrorLog::GetTag() const {
  if (!errorTag || !std::strcmp(errorTag, kDefaultTag)) return nullptr;
  return errorTag;
}

offL_t ErrorLog::Size() {
  if (!errorFsys) return 0;
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->Set(*errorFsys->Path());
  Error e;
  f->Open(FOM_READ, &e);
  if (e.Test()) return 0;
  offL_t size = f->GetSize();
  f->Close(&e);
  return size;
}

const char* ErrorLog::Name() const { return errorFsys ? errorFsys->Path()->Text() : nullptr; }

void ErrorLog::Rename(const char* path, Error* e) {
  if (!errorFsys) return;
  std::unique_ptr<FileSys> target(NewLogFile(StrRef(path)));
  errorFsys->Rename(target.get(), e);
  // Only a successful move changes the path. The caller's e must come in empty, since an earlier
  // error would keep the old path.
  if (!e->Test()) errorFsys->Set(StrRef(path));
}
