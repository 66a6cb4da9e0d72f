#include "q7/bridgeuser.h"

#include <cstring>
#include <memory>

#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/spec.h"
#include "clientlib/support/strdict.h"

namespace q7 {

namespace {

// Client-side text that reaches the user object as a failure: kept as a
// failed message whose single argument is the text.
constexpr ErrorId kClientFailure = {(E_FAILED << 28) | (1 << 24) | (1 << 16) | (45 << 10) | 1, "%text%"};

constexpr ErrorId kClientInfo = {(E_INFO << 28) | (1 << 24) | (45 << 10) | 2, "%text%"};

// A message that is at least a failure: what the client side reports through
// HandleError must fail the command, whatever severity it was raised with.
class FailedError : public Error {
 public:
  explicit FailedError(const Error& e) : Error(e) {
    if (severity < E_FAILED) severity = E_FAILED;
  }
};

constexpr ErrorId kNoEditor = {(E_FAILED << 28) | (1 << 24) | (1 << 16) | (45 << 10) | 3,
                               "The server asked to edit %file%, but a server run has no editor."};

}  // namespace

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
  buf->Clear();
  if (input.empty()) return;
  buf->Set(input.front().c_str());
  input.pop_front();
}

void Q7BridgeClientUser::HandleError(Error* err) {
  if (err->GetSeverity() == E_EMPTY) return;
  results.AddOutput(FailedError(*err));
}

void Q7BridgeClientUser::Message(Error* err) { results.AddOutput(*err); }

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

void Q7BridgeClientUser::OutputBinary(const char* data, int length) { results.AddOutput(data, length); }

void Q7BridgeClientUser::OutputText(const char* data, int length) {
  if (track && length > 4 && std::strncmp(data, "--- ", 4) == 0) {
    int p = 4;
    for (int i = 4; i < length; ++i) {
      if (data[i] != '\n') continue;
      if (i <= p) {
        // Not a block of tracking lines after all: the whole text is text.
        results.DeleteTrack();
        results.AddOutput(data, length);
        return;
      }
      results.AddTrack(data + p, i - p);
      p = i + 5;
    }
    return;
  }
  results.AddOutput(data, length);
}

void Q7BridgeClientUser::OutputStat(StrDict* varList) {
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

void Q7BridgeClientUser::Prompt(const StrPtr&, StrBuf& rsp, int, int, Error* e) {
  rsp.Clear();
  if (input.empty()) {
    // Asking again could never get another answer: the run has no terminal.
    e->Set(MsgClient::Eof);
    return;
  }
  rsp.Set(input.front().c_str());
  input.pop_front();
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

ClientProgress* Q7BridgeClientUser::CreateProgress(int type) {
  if (!progress) return nullptr;
  if (progress->cbInit) progress->cbInit(progress, type);
  return new Q7BridgeClientProgress(progress);
}

ClientProgress* Q7BridgeClientUser::CreateProgress(int type, int64_t) { return CreateProgress(type); }

void Q7BridgeClientUser::Finished() { input.clear(); }

}  // namespace q7
