/*
 * Serves a command at the console: results go to standard output, errors to standard error, and
 * forms, diffs and merges to programs named in the user's settings. Message splits what arrives
 * between OutputInfo and HandleError, which ends in OutputError. Edit leaves the form's name in
 * editFile, and the next Message or ErrorPause decides whether that file stays. Edit, Merge,
 * external diffs and the pager meet in RunCmd, which flushes standard output and blocks signals
 * around the child. The text progress displays share one process-wide flag, taken on construction
 * and given back by Done or the destructor.
 */
#include "clientlib/client/clientuser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "clientlib/client/clienthelpers.h"
#include "clientlib/client/files/clientmerge.h"
#include "clientlib/diff/diff.h"
#include "clientlib/diff/diffflags.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/runcommand.h"
#include "clientlib/sys/signaler.h"

namespace {

// Answers longer than this stay in the input for the next read.
constexpr int kPromptMax = 2047;

// An empty piece is skipped before data is touched, so callers may pass a null pointer with a
// length of 0, as Diff does when a conversion yields nothing.
void WriteOut(FILE* f, const char* data, size_t n) {
  if (n) fwrite(data, 1, n, f);
}

// Runs argv with its standard output into outFd and waits; the exit status,
// or -1 with the reason in e.
int SpawnInto(RunArgv& argv, int outFd, Error* e) {
  char* args[1024];
  if (argv.Argc(args, 1024) == 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptor is opened close-on-exec, but the duplicate made here is not, so the child keeps
  // the file only as its standard output.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  pid_t pid = 0;
  int rc = SpawnChild(&pid, args[0], args, &actions, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The spawn reports its error number as a result, so it is placed in errno before Sys builds
    // the message.
    errno = rc;
    e->Sys("Execution Failed", args[0]);
    return -1;
  }
  int status = 0;
  // A signal can cut the wait short. Without the retry the pager could open the file while the
  // program is still writing it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the packed status from waitpid, so an exit code of 1 arrives as 256. RunCmd only tests
  // that it is not negative.
  return status;
}

// A temporary file of ours, created exclusively, removed with the object.
struct TempOutput {
  TempOutput() : file(FileSys::CreateGlobalTempUPtr(FST_BINARY)) {
    // With O_EXCL an existing name makes the open fail instead of being reused. Users of the
    // object must check fd, which is then -1.
    fd = open(file->Name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) file->RecordEntry();
  }
  ~TempOutput() {
    if (fd >= 0) close(fd);
  }
  std::unique_ptr<FileSys> file;
  int fd = -1;
};

// A temporary copy of a Unicode file in UTF-8 with LF line ends, read
// through a converter from its character set (files of the UTF kinds read
// as UTF-8 on their own). Deleted when dropped.
std::unique_ptr<FileSys> Utf8Copy(FileSys* src, int charset, Error* e) {
  std::unique_ptr<FileSys> copy = FileSys::CreateGlobalTempUPtr(FST_BINARY);
  std::unique_ptr<CharSetCvt> cvt(
      CharSetCvt::FindCvt(static_cast<CharSetApi::CharSet>(charset), CharSetApi::UTF_8));
  src->Translator(cvt.get());
  src->Open(FOM_READ, e);
  if (!e->Test()) copy->Open(FOM_WRITE, e);
  char buf[65536];
  while (!e->Test()) {
    int n = src->Read(buf, sizeof buf, e);
    if (n <= 0 || e->Test()) break;
    copy->Write(buf, n, e);
  }
  Error closing;
  src->Close(&closing);
  // The converter dies with this function while src lives on, so it has to be detached here.
  src->Translator(nullptr);
  // A failed close can mean lost data, so it counts as a failure of the copy, unless e already
  // holds an earlier error that must not be overwritten.
  copy->Close(e->Test() ? &closing : e);
  if (e->Test()) return nullptr;
  return copy;
}

}  // namespace

// ClientUser

ClientUser::ClientUser(int autoLoginPrompt, int apiVersion)
    : autoLogin(autoLoginPrompt), apiVer(apiVersion == -1 ? 97 : apiVersion) {}

// The transfer and sign-on objects are owned and go with the user. varList and enviro are borrowed
// pointers and stay with whoever set them.
ClientUser::~ClientUser() {
  delete transfer;
  delete ssoHandler;
}

void ClientUser::SetVarList(StrDict* l) {
  std::lock_guard<std::mutex> lock(setterGuard);
  varList = l;
}

void ClientUser::SetEnviro(Enviro* env) {
  std::lock_guard<std::mutex> lock(setterGuard);
  enviro = env;
}

void ClientUser::InputData(StrBuf* buf, Error*) {
  buf->Clear();
  const int block = FileSys::BufferSize();
  for (;;) {
    char* room = buf->Alloc(block);
    size_t n = fread(room, 1, static_cast<size_t>(block), stdin);
    // Alloc has already counted the whole block, so the unused part is taken off again. With a
    // block of 4096 and 100 bytes read, the length goes from 4096 to 100; the next read of 0 bytes
    // brings it back to 100 and ends the loop.
    buf->SetLength(buf->Length() - block + static_cast<int>(n));
    if (n == 0) break;
  }
  buf->Terminate();
}

void ClientUser::HandleError(Error* err) {
  StrBuf text;
  err->Fmt(text, EF_NEWLINE);
  OutputError(text.Text());
}

// For an informational message the generic code becomes the level digit, so 1 turns into '1' and
// is printed behind one "... ". If a form is pending, the first message settles it: among
// informational ones only SpecNotCorrect keeps the file, among the others only ErrorInSpec deletes
// it.
void ClientUser::Message(Error* err) {
  if (err->IsInfo()) {
    StrBuf text;
    err->Fmt(text, EF_PLAIN);
    OutputInfo(static_cast<char>('0' + err->GetGeneric()), text.Text());
    if (editFile.Length()) ForgetEditFile(SameMessage(*err, MsgServer::SpecNotCorrect));
    return;
  }
  HandleError(err);
  if (editFile.Length()) ForgetEditFile(!SameMessage(*err, MsgServer::ErrorInSpec));
}

void ClientUser::ForgetEditFile(bool keep) {
  if (keep) {
    Error kept;
    kept.Set(MsgClient::FileKept) << editFile;
    // HandleError is called directly because Message would find editFile still set and come back
    // here.
    HandleError(&kept);
  } else {
    std::unique_ptr<FileSys> f(File(FST_UNICODE));
    f->Set(editFile);
    f->Unlink();
  }
  editFile.Clear();
}

void ClientUser::OutputError(const char* errBuf) {
  // Standard output is buffered, so it is flushed first to keep the error behind the output that
  // preceded it when both share a terminal.
  fflush(stdout);
  WriteOut(stderr, errBuf, std::strlen(errBuf));
  fflush(stderr);
}

void ClientUser::OutputInfo(char level, const char* data) {
  // Quiet silences only this path; errors, text and binary data are still written.
  if (quiet) return;
  if (level == '1')
    fputs("... ", stdout);
  else if (level == '2')
    fputs("... ... ", stdout);
  fputs(data, stdout);
  fputc('\n', stdout);
}

void ClientUser::OutputBinary(const char* data, int length) { WriteOut(stdout, data, static_cast<size_t>(length)); }

void ClientUser::OutputText(const char* data, int length) { WriteOut(stdout, data, static_cast<size_t>(length)); }

// Prints one record, a line for each variable, and closes it with a blank line. Names that begin
// with "other" are nested one step deeper, so otherOpen with value 2 becomes "... ... otherOpen
// 2".
void ClientUser::OutputStat(StrDict* dict) {
  StrRef var, val;
  for (int i = 0; dict->GetVar(i, var, val); ++i) {
    if (var == "func" || var == "specFormatted") continue;
    StrBuf line(var);
    line.Append(" ");
    line.Append(val);
    OutputInfo(var.StartsWith("other", 5) ? '2' : '1', line.Text());
  }
  StrBuf empty;
  OutputInfo('0', empty.Text());
}

int ClientUser::OutputStatPartial(StrDict*) { return 0; }

void ClientUser::Prompt(Error* msg, StrBuf& rsp, int noEcho, Error* e) {
  StrBuf text;
  msg->Fmt(text, EF_PLAIN);
  Prompt(text, rsp, noEcho, 0, e);
}

void ClientUser::Prompt(Error* msg, StrBuf& rsp, int noEcho, int noOutput, Error* e) {
  StrBuf text;
  msg->Fmt(text, EF_PLAIN);
  Prompt(text, rsp, noEcho, noOutput, e);
}

void ClientUser::Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, Error* e) { Prompt(msg, rsp, noEcho, 0, e); }

// The other Prompt forms end here, so this is the one place that reads an answer. With noOutput
// the question is left out, but earlier output is still flushed before waiting.
void ClientUser::Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, int noOutput, Error* e) {
  if (!noOutput) WriteOut(stdout, msg.Text(), static_cast<size_t>(msg.Length()));
  fflush(stdout);

  NoEcho* quietTerminal = noEcho ? new NoEcho : nullptr;
  char* room = rsp.Alloc(kPromptMax + 1);
  rsp.SetLength(0);
  bool got = fgets(room, kPromptMax + 1, stdin) != nullptr;
  // Echo comes back as soon as the read returns, before the end-of-input branch can leave the
  // function.
  delete quietTerminal;

  if (!got) {
    rsp.Clear();
    e->Set(MsgClient::Eof);
    return;
  }
  rsp.SetLength(static_cast<int>(std::strlen(room)));
  // The newline may be absent, when the line was cut at the limit or the input ended without one,
  // so it is removed only if found.
  if (rsp.Length() && rsp[rsp.Length() - 1] == '\n') rsp.SetLength(rsp.Length() - 1);
  rsp.Terminate();
}

// The pending form is deleted even if the prompt met the end of input, and without the FileKept
// notice.
void ClientUser::ErrorPause(char* errBuf, Error* e) {
  OutputError(errBuf);
  StrBuf answer;
  Prompt(StrRef("Hit return to continue..."), answer, 0, e);
  if (editFile.Length()) {
    std::unique_ptr<FileSys> f(File(FST_UNICODE));
    f->Set(editFile);
    f->Unlink();
    editFile.Clear();
  }
}

void ClientUser::HandleUrl(const StrPtr* url) {
  Error shown;
  shown.Set(MsgClient::GotoUrl) << *url;
  // The address is shown before the setting is looked at, so the user can still open it by hand
  // when no browser is started.
  HandleError(&shown);
  std::unique_ptr<Enviro> own;
  Enviro* env = enviro;
  if (!env) {
    own = std::make_unique<Enviro>();
    env = own.get();
  }
  if (const char* browser = env->Get("Q7USEBROWSER"))
    if (!StrPtr::CCompare(browser, "false") || !StrPtr::CCompare(browser, "no")) return;
  Error e;
  int canLaunch = 0;
  RunCommand::RunShell(url, canLaunch, &e);
  if (e.Test()) HandleError(&e);
}

const char* ClientUser::ProgramSetting(Enviro* env, const char* name) { return env->Get(name); }

// On success the file must outlive f1, so deletion on close is switched off and its name is kept
// for Message or ErrorPause. After a failed edit neither happens.
void ClientUser::Edit(FileSys* f1, Error* e) {
  Edit(f1, enviro, e);
  if (e->Test()) return;
  editFile.Set(f1->Name());
  f1->ClearDeleteOnClose();
}

void ClientUser::Edit(FileSys* f1, Enviro* env, Error* e) {
  if (!f1->IsTextual()) {
    e->Set(MsgClient::CantEdit) << f1->Name();
    return;
  }
  std::unique_ptr<Enviro> own;
  if (!env) {
    own = std::make_unique<Enviro>();
    env = own.get();
  }
  // Never the desktop opener: an editor chosen by the user, else vi.
  const char* editor = nullptr;
  // The first setting found wins: once editor is set, the later names are not looked up.
  for (const char* name : {"Q7EDITOR", "VISUAL", "EDITOR"})
    if (!editor) editor = ProgramSetting(env, name);
  RunCmd(editor ? editor : "vi", f1->Name(), nullptr, nullptr, nullptr, nullptr, nullptr, e);
}

void ClientUser::RunCmd(const char* command, const char* arg1, const char* arg2, const char* arg3, const char* arg4,
                        const char* arg5, const char* pager, Error* e) {
  // Buffered output has to leave before the child writes to the same terminal, or it would appear
  // after the child's.
  fflush(stdout);
  RunArgv argv;
  argv.SetUserCommand(StrRef(command), e);
  if (e->Test()) return;
  // A null is skipped, not taken as the end, so the arguments after it move up one position.
  for (const char* arg : {arg1, arg2, arg3, arg4, arg5})
    if (arg) argv.AddArg(arg);

  // Blocking starts after the early return above, so each Block is matched by the Catch at the
  // end.
  signaler.Block();
  if (!pager) {
    RunCommand().Run(argv, e);
  } else {
    // The program's output goes through a file of ours to the pager:
    // nothing here passes through a shell pipeline.
    TempOutput out;
    if (out.fd < 0) {
      e->Sys("open", out.file->Name());
    } else if (SpawnInto(argv, out.fd, e) >= 0) {
      RunArgv pagerArgv;
      pagerArgv.SetUserCommand(StrRef(pager), e);
      pagerArgv.AddArg(out.file->Name());
      if (!e->Test()) RunCommand().Run(pagerArgv, e);
    }
  }
  signaler.Catch();
}

void ClientUser::Diff(FileSys* f1, FileSys* f2, int doPage, char* diffFlags, Error* e) {
  Diff(f1, f2, nullptr, doPage, diffFlags, e);
}

void ClientUser::Diff(FileSys* f1, FileSys* f2, FileSys* fout, int doPage, char* diffFlags, Error* e) {
  if (!f1->IsTextual() || !f2->IsTextual()) {
    // Files that are not both textual get no line listing: equal ones print nothing, different
    // ones a single notice.
    if (!f1->Compare(f2, e)) return;
    static const char kDiffer[] = "(... files differ ...)\n";
    if (fout) {
      fout->Open(FOM_WRITE, e);
      if (!e->Test()) fout->Write(kDiffer, static_cast<int>(sizeof kDiffer - 1), e);
      if (!e->Test()) fout->Close(e);
    } else {
      WriteOut(stdout, kDiffer, sizeof kDiffer - 1);
    }
    return;
  }

  std::unique_ptr<Enviro> own;
  Enviro* env = enviro;
  if (!env) {
    own = std::make_unique<Enviro>();
    env = own.get();
  }
  const char* diffProgram = ProgramSetting(env, "Q7DIFF");
  if (!diffProgram) diffProgram = ProgramSetting(env, "DIFF");
  // Looked up only when f1 is Unicode, and then preferred over the plain diff program; it also
  // receives the name of the character set.
  const char* unicodeDiff = f1->IsUnicode() ? ProgramSetting(env, "Q7DIFFUNICODE") : nullptr;
  const char* pager = nullptr;
  if (doPage) {
    pager = ProgramSetting(env, "Q7PAGER");
    if (!pager) pager = ProgramSetting(env, "PAGER");
  }

  if (unicodeDiff || diffProgram) {
    StrBuf flags;
    if (diffFlags && *diffFlags) {
      flags.Set("-");
      flags.Append(diffFlags);
    }
    const char* charsetName =
        unicodeDiff ? CharSetApi::Name(static_cast<CharSetApi::CharSet>(f1->GetContentCharSetPriv())) : nullptr;
    // Optional arguments come first and the used slots stay packed. With neither flags nor charset
    // n is 2, so slots 2 and 3 are never filled and the tests on n pass nulls in their place.
    const char* args[4];
    int n = 0;
    if (flags.Length()) args[n++] = flags.Text();
    if (charsetName) args[n++] = charsetName;
    args[n++] = f1->Name();
    args[n++] = f2->Name();
    RunCmd(unicodeDiff ? unicodeDiff : diffProgram, args[0], n > 1 ? args[1] : nullptr, n > 2 ? args[2] : nullptr,
           n > 3 ? args[3] : nullptr, nullptr, pager, e);
    return;
  }

  // The built-in diff reads UTF-8. Files in another Unicode set are
  // compared through UTF-8 copies of both, and the listing is turned into
  // the console's set on its way to the screen or the pager.
  const bool unicode = f1->IsUnicode();
  const int content = unicode ? f1->GetContentCharSetPriv() : 0;
  int console = outputCharset;
  // With no console set chosen, two files in the same set count as already matching the console:
  // console becomes content, so no copies are made and the listing is not converted.
  if (unicode && console == 0) console = f2->GetContentCharSetPriv() == content ? content : 0;
  FileSys* in1 = f1;
  FileSys* in2 = f2;
  std::unique_ptr<FileSys> copy1, copy2;
  bool convertOut = unicode && console != content;
  if (unicode && content != console && content != CharSetApi::UTF_8) {
    copy1 = Utf8Copy(f1, content, e);
    if (!e->Test()) copy2 = Utf8Copy(f2, content, e);
    if (e->Test()) return;
    in1 = copy1.get();
    in2 = copy2.get();
    convertOut = console >= 2;
  }
  std::unique_ptr<CharSetCvt> outCvt;
  // A listing meant for fout is written without conversion.
  if (convertOut && !fout)
    outCvt.reset(CharSetCvt::FindCvt(CharSetApi::UTF_8, static_cast<CharSetApi::CharSet>(console)));

  DiffFlags flags(diffFlags);
  ::Diff diff;
  diff.SetInput(in1, in2, flags, e);
  // Only the unified type goes on after a failure to read the inputs, by listing f1 alone further
  // down. The error stays in e for the caller.
  bool inputsFailed = e->Test();
  if (inputsFailed && flags.type != DiffFlags::Unified) return;

  // Paged output goes through a temporary file of ours, created
  // exclusively (never through a name someone else prepared).
  std::unique_ptr<TempOutput> temp;
  FILE* tempStream = nullptr;
  // The UTF-8 listing to convert, gathered in memory.
  char* listing = nullptr;
  size_t listingSize = 0;
  FILE* listingStream = nullptr;
  if (fout) {
    diff.SetOutput(fout->Name(), e);
  } else if (outCvt && (listingStream = open_memstream(&listing, &listingSize)) != nullptr) {
    diff.SetOutput(listingStream);
  } else if (pager) {
    temp = std::make_unique<TempOutput>();
    // The stream gets its own duplicate of the descriptor, because fclose closes one and the
    // TempOutput destructor closes the other. A failed dup gives -1, which fdopen refuses, so one
    // test covers both.
    tempStream = temp->fd >= 0 ? fdopen(dup(temp->fd), "wb") : nullptr;
    if (!tempStream) {
      e->Sys("open", temp->file->Name());
      return;
    }
    diff.SetOutput(tempStream);
  } else {
    diff.SetOutput(stdout);
  }
  if (inputsFailed) {
    // This Error hides the text buffer of the same name within the block, and keeps trouble with
    // reopening f1 apart from the error already in e.
    Error listing;
    std::unique_ptr<FileSys> original(File(FST_BINARY));
    original->SetSame(*f1);
    original->Open(FOM_READ, &listing);
    if (!listing.Test()) diff.DiffUnifiedDeleteFile(original.get(), &listing);
    original->Close(&listing);
  } else if (!e->Test()) {
    diff.DiffWithFlags(flags);
  }
  Error closing;
  diff.CloseOutput(fout ? e : &closing);
  if (listingStream) {
    // The buffer and size of a memory stream are only dependable after a flush or close, so this
    // must come before listing is read.
    fclose(listingStream);
    int n = 0;
    const char* text = outCvt->FastCvtQues(listing, static_cast<int>(listingSize), &n);
    // With no converted text the length is forced to 0, so nothing is written from the null
    // pointer.
    if (!text) n = 0;
    if (pager) {
      temp = std::make_unique<TempOutput>();
      if (temp->fd < 0 || write(temp->fd, text, static_cast<size_t>(n)) != n) e->Sys("write", temp->file->Name());
    } else {
      WriteOut(stdout, text, static_cast<size_t>(n));
    }
    free(listing);
  }
  // Closing pushes out the last buffered bytes, so a full disk may show up only here. It must also
  // happen before the pager opens the file.
  if (tempStream && fclose(tempStream) != 0 && !e->Test()) e->Sys("write", temp->file->Name());
  if (!fout) fflush(stdout);
  if (temp && !e->Test()) RunCmd(pager, temp->file->Name(), nullptr, nullptr, nullptr, nullptr, nullptr, e);
}

void ClientUser::Merge(FileSys* base, FileSys* leg1, FileSys* leg2, FileSys* result, Error* e) {
  std::unique_ptr<Enviro> own;
  Enviro* env = enviro;
  if (!env) {
    own = std::make_unique<Enviro>();
    env = own.get();
  }
  if (result->IsUnicode() && result->GetContentCharSetPriv() != 0) {
    if (const char* unicodeMerge = ProgramSetting(env, "Q7MERGEUNICODE")) {
      const char* name = CharSetApi::Name(static_cast<CharSetApi::CharSet>(result->GetContentCharSetPriv()));
      // An unknown charset name is passed as an empty string because RunCmd would skip a null, and
      // the four file names would each move up one position.
      RunCmd(unicodeMerge, name ? name : "", base->Name(), leg1->Name(), leg2->Name(), result->Name(), nullptr, e);
      return;
    }
  }
  const char* merger = ProgramSetting(env, "Q7MERGE");
  if (!merger) merger = ProgramSetting(env, "MERGE");
  // Unlike Diff, there is no built-in fallback here, so a missing setting is an error.
  if (!merger) {
    e->Set(MsgClient::NoMerger);
    return;
  }
  RunCmd(merger, base->Name(), leg1->Name(), leg2->Name(), result->Name(), nullptr, nullptr, e);
}

int ClientUser::Resolve(ClientMerge* m, Error* e) { return m->Resolve(e); }

int ClientUser::Resolve(ClientResolveA* r, int preview, Error* e) { return r->Resolve(preview, e); }

void ClientUser::Help(const char* const* help) {
  for (; *help; ++help) {
    fputs(*help, stdout);
    fputc('\n', stdout);
  }
}

FileSys* ClientUser::File(FileSysType type) { return FileSys::Create(type); }

// Goes through the virtual form without a size, so a derived class need only override that one. A
// size of 1023 gives null, 1024 asks for a display.
ClientProgress* ClientUser::CreateProgress(int type, int64_t size) {
  return size < 1024 ? nullptr : CreateProgress(type);
}

ClientProgress* ClientUser::CreateProgress(int) { return nullptr; }

void ClientUser::DisableTmpCleanup() { signaler.Disable(); }

int ClientUser::CanAutoLoginPrompt() {
  // All three standard streams must be terminals; redirecting any one of them rules the prompt
  // out.
  return autoLogin && !quiet && isatty(0) && isatty(1) && isatty(2) ? 1 : 0;
}

void ClientUser::SetTransfer(ClientTransfer* t) {
  // Setting the same object again must not delete it. A null removes and deletes the current one.
  if (t != transfer) delete transfer;
  transfer = t;
}

void ClientUser::SetSSOHandler(ClientSSO* h) {
  if (h != ssoHandler) delete ssoHandler;
  ssoHandler = h;
}

int ClientUser::OutputError(char* errBuf) {
  // The cast selects the const overload; without it this function would call itself without end.
  OutputError(static_cast<const char*>(errBuf));
  return 0;
}

int ClientUser::OutputInfo(char level, char* data) {
  OutputInfo(level, static_cast<const char*>(data));
  return 0;
}

int ClientUser::OutputBinary(char* data, int length) {
  OutputBinary(static_cast<const char*>(data), length);
  return 0;
}

int ClientUser::OutputText(char* data, int length) {
  OutputText(static_cast<const char*>(data), length);
  return 0;
}

int ClientUser::Help(char* const* help) {
  Help(const_cast<const char* const*>(help));
  return 0;
}

// ClientUserNULL

void ClientUserNULL::HandleError(Error* err) {
  if (!return_error) return;
  *return_error = *err;
  return_error->Snap();
}

// ClientUserProgress and ClientProgressText

namespace {
std::atomic<bool> textProgressInUse{false};
}  // namespace

bool ClientProgressText::InUse() { return textProgressInUse.load(); }

ClientProgress* ClientUserProgress::CreateProgress(int type) {
  // A display already running keeps the line to itself, and the caller gets null, meaning no
  // display.
  if (ClientProgressText::InUse()) return nullptr;
  return new ClientProgressText(type);
}

ClientProgressText::ClientProgressText(int type) : typeOfProgress(type) { textProgressInUse = true; }

ClientProgressText::~ClientProgressText() {
  // After Done the flag may already belong to a newer display, so only an unfinished one releases
  // it here.
  if (!done) textProgressInUse = false;
}

void ClientProgressText::Description(const StrPtr* d, int u) {
  desc.Set(*d);
  fputs(desc.Text(), stdout);
  fputc(' ', stdout);
  cnt = 0;
  backup = 0;
  total = 0;
  units = u;
}

void ClientProgressText::Total(int64_t t) { total = t; }

int ClientProgressText::Update(int64_t position) {
  if (done) return 0;
  // Every 40 updates the line is redrawn from its start, which repairs it if other output got in
  // between. As 40 is a multiple of 4, resetting cnt leaves the spinner in step.
  if (cnt == 40) {
    fputc('\r', stdout);
    fputs(desc.Text(), stdout);
    fputc(' ', stdout);
    backup = 0;
    cnt = 0;
  }
  StrBuf text;
  if (total) {
    // Computing in floating point keeps a large position from overflowing when multiplied by 100.
    // The cast truncates, so position 1 of 3 shows 33%.
    text << static_cast<long long>(static_cast<double>(position) * 100.0 / static_cast<double>(total));
    text << "%";
  } else if (units) {
    text << static_cast<long long>(position);
  }
  static const char kSpinner[] = "|/-\\";
  text << " ";
  text.Extend(kSpinner[cnt % 4]);
  text.Terminate();
  ++cnt;
  // Steps back over exactly what the last update wrote: after "33% |" that is 5 characters.
  for (int i = 0; i < backup; ++i) fputc('\b', stdout);
  fputs(text.Text(), stdout);
  backup = text.Length();
  fflush(stdout);
  return 0;
}

void ClientProgressText::Done(int fail) {
  // One step back puts the closing word over the spinner and leaves the percentage standing, as in
  // "100% finishing".
  if (backup) fputc('\b', stdout);
  fputs(fail == 2 ? "failed!\n" : "finishing\n", stdout);
  done = true;
  textProgressInUse = false;
}
