#include "q7/bridgeuser.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "clientlib/msgs/msgclient.h"
#include "clientlib/diff/diff.h"
#include "clientlib/diff/diffflags.h"
#include "clientlib/support/spec.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/support/strdict.h"
#include "core/builtins/quote.h"

namespace q7 {

namespace {

// Client-side text that reaches the user object as a failure: kept as a
// failed message whose single argument is the text.
constexpr ErrorId kClientFailure = {(E_FAILED << 28) | (1 << 24) | (1 << 16) | (45 << 10) | 1, "%text%"};

constexpr ErrorId kClientInfo = {(E_INFO << 28) | (1 << 24) | (45 << 10) | 2, "%text%"};

constexpr ErrorId kNoEditor = {(E_FAILED << 28) | (1 << 24) | (1 << 16) | (45 << 10) | 3,
                               "The server asked to edit %file%, but a server run has no editor."};

// A prompt that a password given before the run could answer, but that is
// not the server's login challenge: its answer would reach the server whole.
constexpr ErrorId kSecretKept = {
    (E_FAILED << 28) | (2 << 24) | (1 << 16) | (45 << 10) | 4,
    "Server %server% asks: %prompt%\nThe password given for this command answers only the server's login "
    "challenge, and there is no terminal to ask."};

constexpr ErrorId kNoTerminal = {(E_FAILED << 28) | (2 << 24) | (1 << 16) | (45 << 10) | 5,
                                 "Server %server% asks: %prompt%\nThere is no terminal to answer it."};

// The longest answer read from the terminal; the rest of the line is read
// and dropped.
constexpr size_t kMaxTypedAnswer = 4096;

// Removes the first line, overwriting its bytes first: it may be a password.
void WipeFront(std::deque<std::string>& lines) {
  std::fill(lines.front().begin(), lines.front().end(), '\0');
  lines.pop_front();
}

// A callback's answer as a merge status; anything else quits rather than
// letting an unknown value choose a side.
int MergeAnswer(int answer) { return answer >= CMS_QUIT && answer <= CMS_YOURS ? answer : CMS_QUIT; }

}  // namespace

ClientSSOStatus Q7BridgeSSOHandler::Authorize(StrDict& vars, int maxLength, StrBuf& result) {
  result.Clear();
  if (!cbSSOAuthorize) return CSS_SKIP;
  char* reply = nullptr;
  int status = cbSSOAuthorize(this, &vars, maxLength, &reply);
  if (reply) {
    result.Set(reply);
    std::free(reply);
  }
  // An answer the library does not know is a failure.
  return status >= CSS_PASS && status <= CSS_SKIP ? static_cast<ClientSSOStatus>(status) : CSS_FAIL;
}

void Q7BridgeClientProgress::Description(const StrPtr* desc, int units) {
  if (progress->cbDesc) progress->cbDesc(progress, desc ? desc->Text() : "", units);
}

void Q7BridgeClientProgress::Total(int64_t total) {
  if (progress->cbTotal) progress->cbTotal(progress, total);
}

int Q7BridgeClientProgress::Update(int64_t position) {
  if (progress->cbUpdate) progress->cbUpdate(progress, position);
  return 0;
}

void Q7BridgeClientProgress::Done(int fail) {
  if (progress->cbDone) progress->cbDone(progress, fail);
}

Q7BridgeClientUser::Q7BridgeClientUser(Q7BridgeSpecMgr* specs) : ClientUser(0, -1), specMgr(specs) {}

void Q7BridgeClientUser::InputData(StrBuf* buf, Error*) {
  Trace(2, "[Q7] %s()\n", "InputData");
  buf->Clear();
  // Never a secret line: input data reaches the server as it is.
  if (input.empty()) return;
  buf->Set(input.front().c_str());
  WipeFront(input);
}

// Kept at the severity it was raised with: a server's notices arrive here in
// the packed form (an up-to-date sync, a login), and a client-side refusal
// the command repairs (a noclobber file) must not be promoted past what it
// is. Failures stay failures.
void Q7BridgeClientUser::HandleError(Error* err) {
  if (err->GetSeverity() == E_EMPTY) return;
  results.AddOutput(*err);
}

bool Q7BridgeClientUser::Handled(int answer) {
  Trace(1, "[Q7] CallOutputMethod returned %d\n", answer);
  if (answer == Q7OUTPUT_CANCEL) {
    Trace(1, "[Q7] CallOutputMethod cancelled\n");
    alive = 0;
  }
  return answer != Q7OUTPUT_REPORT;
}

bool Q7BridgeClientUser::Calling(const char* kind) {
  Trace(1, "[Q7] CallOutputMethod(%s)\n", kind);
  return true;
}

void Q7BridgeClientUser::Message(Error* err) {
  Trace(2, "[Q7] %s()\n", "Message");
  if (handler && handler->cbHandleMsg && Calling("error") && Handled(handler->cbHandleMsg(handler, err))) return;
  results.AddOutput(*err);
}

void Q7BridgeClientUser::OutputError(const char* errBuf) {
  Error e;
  e.Set(kClientFailure) << errBuf;
  results.AddOutput(e);
}

void Q7BridgeClientUser::OutputInfo(char, const char* data) {
  Error e;
  e.Set(kClientInfo) << data;
  results.AddOutput(e);
}

void Q7BridgeClientUser::OutputBinary(const char* data, int length) {
  Trace(2, "[Q7] %s()\n", "OutputBinary");
  if (handler && handler->cbHandleBin && Calling("binary") && Handled(handler->cbHandleBin(handler, data, length))) return;
  results.AddOutput(data, length);
}

void Q7BridgeClientUser::OutputText(const char* data, int length) {
  Trace(2, "[Q7] %s()\n", "OutputText");
  if (track && length > 4 && std::strncmp(data, "--- ", 4) == 0) {
    int p = 4;
    for (int i = 4; i < length; ++i) {
      if (data[i] != '\n') continue;
      if (i <= p) {
        // Not a block of tracking lines after all: the whole text is text.
        results.DeleteTrack();
        OutputPlainText(data, length);
        return;
      }
      results.AddTrack(data + p, i - p);
      p = i + 5;
    }
    return;
  }
  OutputPlainText(data, length);
}

void Q7BridgeClientUser::OutputPlainText(const char* data, int length) {
  if (handler && handler->cbHandleText) {
    // The callback gets a terminated text, which data need not be.
    std::string text(data, static_cast<size_t>(length));
    if (Calling("text") && Handled(handler->cbHandleText(handler, text.c_str()))) return;
  }
  results.AddOutput(data, length);
}

void Q7BridgeClientUser::OutputStat(StrDict* varList) {
  Trace(2, "[Q7] %s()\n", "OutputStat");
  if (StrPtr* specdef = varList->GetVar("specdef")) {
    // The definition serves later forms of this command's spec type.
    specMgr->AddSpecDef(cmd.c_str(), specdef->Text());
    if (OutputSpec(varList, specdef->Text())) return;
  }
  auto copy = std::make_unique<StrBufDict>();
  StrRef var, val;
  for (int i = 0; varList->GetVar(i, var, val); ++i) {
    if (var == "specdef" || var == "func" || var == "specFormatted") continue;
    copy->SetVar(var, val);
  }
  if (handler && handler->cbHandleStat && Calling("dict") && Handled(handler->cbHandleStat(handler, copy.get()))) return;
  results.AddOutput(std::move(copy));
}

bool Q7BridgeClientUser::OutputSpec(StrDict* varList, const char* definition) {
  StrPtr* data = varList->GetVar("data");
  if (!data && !varList->GetVar("specFormatted")) return false;
  StrDict* form = varList;
  SpecDataTable parsed;
  if (data) {
    Error e;
    Spec spec(definition, "", &e);
    if (!e.Test()) spec.Parse(data->Text(), &parsed, &e);
    if (e.Test()) {
      HandleError(&e);
      return true;
    }
    form = parsed.Dict();
  }
  std::unique_ptr<Q7BridgeSpecData> converted = specMgr->StrDictToSpec(form, definition);
  // A form its own definition cannot hold is kept as a dictionary rather
  // than lost.
  if (!converted) return false;
  results.AddOutput(std::move(converted));
  return true;
}

void Q7BridgeClientUser::Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, int, Error* e) {
  Trace(2, "[Q7] Prompt(): %s\n", builtins::Printable(msg.Text()).c_str());
  rsp.Clear();
  std::deque<std::string>* from = nullptr;
  if (GetPromptUse() == PROMPT_CHALLENGE && !secrets.empty())
    from = &secrets;
  else if (!input.empty())
    from = &input;
  if (from) {
    rsp.Set(from->front().c_str());
    WipeFront(*from);
    return;
  }
  if (askTerminal) {
    AskTerminal(msg, rsp, noEcho, e);
    return;
  }
  if (hadSecret) {
    e->Set(kSecretKept) << GetPromptServer() << builtins::Printable(msg.Text()).c_str();
    return;
  }
  // Asking again could never get another answer: the run has no terminal.
  e->Set(MsgClient::Eof);
}

void Q7BridgeClientUser::AskTerminal(const StrPtr& msg, StrBuf& rsp, int noEcho, Error* e) {
  // The terminal itself, not the standard streams: standard error is
  // silenced during a run and standard output may carry machine output.
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    e->Set(kNoTerminal) << GetPromptServer() << builtins::Printable(msg.Text()).c_str();
    return;
  }
  // The question is the server's text: shown, never obeyed.
  std::string question = "Server " + builtins::Printable(GetPromptServer().Text()) + " asks: " +
                         builtins::Printable(msg.Text());
  // A question about a password is answered unseen, as the connection
  // treats its answer as one.
  std::string lowered(msg.Text());
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool hidden = noEcho || lowered.find("pass") != std::string::npos;
  termios saved{};
  bool quiet = hidden && tcgetattr(tty, &saved) == 0;
  if (quiet) {
    termios off = saved;
    off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    off.c_lflag |= ICANON;
    quiet = tcsetattr(tty, TCSANOW, &off) == 0;
  }
  bool written = write(tty, question.data(), question.size()) == static_cast<ssize_t>(question.size());
  std::string line;
  bool ended = false;
  while (written) {
    char c = 0;
    ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    if (line.size() < kMaxTypedAnswer) line.push_back(c);
  }
  if (quiet) {
    tcsetattr(tty, TCSANOW, &saved);
    (void)!write(tty, "\n", 1);
  }
  close(tty);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!ended) {
    std::fill(line.begin(), line.end(), '\0');
    e->Set(MsgClient::Eof);
    return;
  }
  rsp.Set(line.c_str());
  std::fill(line.begin(), line.end(), '\0');
}

void Q7BridgeClientUser::ResetInput() {
  while (!input.empty()) WipeFront(input);
  while (!secrets.empty()) WipeFront(secrets);
  hadSecret = false;
}

void Q7BridgeClientUser::Diff(FileSys* f1, FileSys* f2, int, char* diffFlags, Error* e) {
  Trace(2, "[Q7] %s()\n", "Diff");
  auto textual = [](FileSys* f) {
    const int base = f->GetType() & 15;
    return base == 1 || base == 12 || base == 14 || base == 15;
  };
  if (textual(f1) && textual(f2)) {
    DiffText(f1, f2, diffFlags, e);
    return;
  }
  Error compare;
  if (f1->Compare(f2, &compare)) results.AddOutput("(... files differ ...)", 22);
  if (compare.Test()) HandleError(&compare);
}

void Q7BridgeClientUser::DiffText(FileSys* f1, FileSys* f2, char* diffFlags, Error* e) {
  // Byte for byte: no line-end or character-set translation.
  std::unique_ptr<FileSys> x(FileSys::Create(FST_BINARY));
  std::unique_ptr<FileSys> y(FileSys::Create(FST_BINARY));
  x->Set(f1->Name());
  y->Set(f2->Name());
  // An anonymous temporary file: no name another process could prepare.
  FILE* out = std::tmpfile();
  if (!out) {
    e->Sys("tmpfile", "diff output");
    HandleError(e);
    return;
  }
  DiffFlags flags(diffFlags);
  ::Diff diff;
  diff.SetInput(x.get(), y.get(), flags, e);
  if (!e->Test()) {
    diff.SetOutput(out);
    diff.DiffWithFlags(flags);
  }
  Error closing;
  diff.CloseOutput(&closing);
  if (!e->Test()) {
    std::rewind(out);
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      results.AddOutput(line.data(), static_cast<int>(line.size()));
      line.clear();
    }
    if (!line.empty()) results.AddOutput(line.data(), static_cast<int>(line.size()));
  }
  std::fclose(out);
  if (e->Test()) HandleError(e);
}

int Q7BridgeClientUser::Resolve(ClientMerge* m, Error* e) {
  Trace(2, "[Q7] %s()\n", "Resolve");
  if (!resolveHandler || !resolveHandler->cbResolve) return ClientUser::Resolve(m, e);
  Q7BridgeMergeData data(this, m);
  return MergeAnswer(resolveHandler->cbResolve(resolveHandler, &data));
}

int Q7BridgeClientUser::Resolve(ClientResolveA* r, int preview, Error* e) {
  Trace(2, "[Q7] %s()\n", "Resolve");
  // A preview stays a preview: resolving for real would change the
  // workspace the user only asked to look at.
  if (!resolveHandler || !resolveHandler->cbResolve) return r->Resolve(preview, e);
  Q7BridgeMergeData data(this, r);
  return MergeAnswer(resolveHandler->cbResolve(resolveHandler, &data));
}

void Q7BridgeClientUser::ErrorPause(char* errBuf, Error* e) {
  OutputError(errBuf);
  e->Set(MsgClient::Eof);
}

void Q7BridgeClientUser::HandleUrl(const StrPtr* url) {
  Error shown;
  shown.Set(MsgClient::GotoUrl) << *url;
  results.AddOutput(shown);
}

void Q7BridgeClientUser::Edit(FileSys* f1, Error* e) {
  // Nothing is started on the server's behalf: a run has no editor.
  e->Set(kNoEditor) << f1->Name();
}

void Q7BridgeClientUser::FileWritten(const StrPtr& path, uint64_t dev, uint64_t ino, const StrPtr& md5) {
  if (writtenSink.written) writtenSink.written(writtenSink.context, path.Text(), dev, ino, md5.Text());
}

ClientProgress* Q7BridgeClientUser::CreateProgress(int type) {
  Trace(2, "[Q7] %s()\n", "CreateProgress");
  if (!progress) return nullptr;
  if (progress->cbInit) progress->cbInit(progress, type);
  return new Q7BridgeClientProgress(progress);
}

ClientProgress* Q7BridgeClientUser::CreateProgress(int type, int64_t) { return CreateProgress(type); }

void Q7BridgeClientUser::Finished() {
  Trace(2, "[Q7] %s()\n", "Finished");
  if (InputLeft()) Trace(2, "[Q7] Cleaning up saved input\n");
  ResetInput();
}

void Q7BridgeClientUser::Trace(int level, const char* format, ...) const {
  if (debug < level) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace q7
