// Each flat function is a thin forwarder to the client object; the casts
// between the opaque handles and the classes live here only.
#include "q7/bridgeflat.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "clientlib/support/strdict.h"
#include "clientlib/sys/enviro.h"
#include "q7/bridgeclient.h"

namespace {

using q7::Q7BridgeClientApi;

Q7BridgeClientApi* A(Q7FlatApi* api) { return reinterpret_cast<Q7BridgeClientApi*>(api); }
Error* E(Q7FlatError* e) { return reinterpret_cast<Error*>(e); }
const q7::Q7BridgeResult* R(Q7FlatResult* r) { return reinterpret_cast<const q7::Q7BridgeResult*>(r); }
StrBufDict* D(Q7FlatStrDict* d) { return reinterpret_cast<StrBufDict*>(d); }
q7::Q7BridgeSpecData* S(Q7FlatSpecData* s) { return reinterpret_cast<q7::Q7BridgeSpecData*>(s); }

// The i-th pair of dict; both texts point into its own zero-terminated
// storage.
int KeyPair(StrDict* dict, int i, const char** key, const char** value) {
  StrRef var, val;
  if (!dict || i < 0 || !dict->GetVar(i, var, val)) return 0;
  *key = var.Text();
  *value = val.Text();
  return 1;
}

char* Copy(const char* p, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  if (n) std::memcpy(out, p, n);
  out[n] = '\0';
  return out;
}
char* Copy(const StrPtr& s) { return Copy(s.Text(), static_cast<size_t>(s.Length())); }
char* Copy(const std::string& s) { return Copy(s.data(), s.size()); }

// A progress adapter whose callbacks are the caller's C functions.
struct FlatProgress : q7::Q7BridgeProgress {
  Q7ProgressInitFn init;
  Q7ProgressDescFn desc;
  Q7ProgressTotalFn total;
  Q7ProgressUpdateFn update;
  Q7ProgressDoneFn done;
  void* userContext;
};

FlatProgress* F(q7::Q7BridgeProgress* p) { return static_cast<FlatProgress*>(p); }
Q7FlatProgress* H(FlatProgress* p) { return reinterpret_cast<Q7FlatProgress*>(p); }

// A library error to report into the caller's, or into a local one.
template <class Fn>
int WithError(Q7FlatError* e, Fn fn) {
  Error local;
  Error* into = e ? E(e) : &local;
  return fn(into);
}

}  // namespace

extern "C" {

Q7FlatApi* NewClientApi(void) { return reinterpret_cast<Q7FlatApi*>(new Q7BridgeClientApi); }
void FreeClientApi(Q7FlatApi* api) { delete A(api); }
char* Q7Identify(Q7FlatApi* api) {
  std::string id = "Q7BridgeClientApi 2024.2 Q7API ";
  const StrPtr& build = A(api)->Connection().GetBuild();
  id.append(build.Text(), static_cast<size_t>(build.Length()));
  return Copy(id);
}

int Q7Connect(Q7FlatApi* api, Q7FlatError* e) {
  return WithError(e, [&](Error* into) { return A(api)->Connect(into); });
}
int Q7Connected(Q7FlatApi* api) { return A(api)->Connected(); }
int Q7Disconnect(Q7FlatApi* api, Q7FlatError* e) {
  return WithError(e, [&](Error* into) { return A(api)->Disconnect(into); });
}

Q7FlatResults* Run(Q7FlatApi* api, const char* command, int argc, char* const* argv) {
  return reinterpret_cast<Q7FlatResults*>(A(api)->Run(command, argc, argv));
}
int ResultCount(Q7FlatApi* api) { return A(api)->Results().Count(); }
int ResultGet(Q7FlatApi* api, int index, int* kind, Q7FlatResult** item) {
  const q7::Q7BridgeResult* r = A(api)->Results().Get(index);
  *item = reinterpret_cast<Q7FlatResult*>(const_cast<q7::Q7BridgeResult*>(r));
  if (!r) return 0;
  *kind = static_cast<int>(r->type);
  return 1;
}
char* ResultGetString(Q7FlatResult* item) {
  const q7::Q7BridgeResult* r = R(item);
  if (!r) return nullptr;
  if (r->str) return Copy(*r->str);
  if (r->err) {
    StrBuf text;
    r->err->Fmt(text, EF_PLAIN);
    return Copy(text);
  }
  return nullptr;
}
int ResultGetStringLength(Q7FlatResult* item) {
  const q7::Q7BridgeResult* r = R(item);
  if (!r) return 0;
  if (r->str) return r->str->Length();
  if (r->err) {
    StrBuf text;
    r->err->Fmt(text, EF_PLAIN);
    return text.Length();
  }
  return 0;
}
Q7FlatError* ResultGetError(Q7FlatResult* item) {
  const q7::Q7BridgeResult* r = R(item);
  return r && r->err ? reinterpret_cast<Q7FlatError*>(r->err.get()) : nullptr;
}
int ResultGetKeyPair(Q7FlatResult* item, int i, const char** key, const char** value) {
  const q7::Q7BridgeResult* r = R(item);
  if (!r) return 0;
  if (r->dict) return KeyPair(r->dict.get(), i, key, value);
  if (r->spec) return KeyPair(r->spec->Dict(), i, key, value);
  return 0;
}

Q7FlatError* MakeError(void) { return reinterpret_cast<Q7FlatError*>(new Error); }
void FreeError(Q7FlatError* e) { delete E(e); }
int GetErrorCount(Q7FlatError* e) { return E(e)->GetSeverity() == E_EMPTY ? 0 : E(e)->GetErrorCount(); }
int GetErrorSeverity(Q7FlatError* e) { return E(e)->GetSeverity(); }
int GetErrorSeverityI(Q7FlatError* e, int i) {
  const ErrorId* id = E(e)->GetId(i);
  return id ? static_cast<int>(static_cast<uint32_t>(id->code) >> 28) : 0;
}
int GetErrorCode(Q7FlatError* e, int i) {
  const ErrorId* id = E(e)->GetId(i);
  return id ? id->code : 0;
}
char* FmtError(Q7FlatError* e, int i) {
  StrBuf text;
  if (i >= 0 && i < GetErrorCount(e)) E(e)->Fmt(i + 1, text, EF_PLAIN);
  return Copy(text);
}

const char* GetCharset(Q7FlatApi* api) { return A(api)->Connection().GetCharset().Text(); }
const char* GetClient(Q7FlatApi* api) { return A(api)->Connection().GetClient().Text(); }
const char* GetCwd(Q7FlatApi* api) { return A(api)->Connection().GetCwd().Text(); }
const char* GetHost(Q7FlatApi* api) { return A(api)->Connection().GetHost().Text(); }
const char* GetIgnoreFile(Q7FlatApi* api) { return A(api)->Connection().GetIgnoreFile().Text(); }
const char* GetLanguage(Q7FlatApi* api) { return A(api)->Connection().GetLanguage().Text(); }
const char* GetPassword(Q7FlatApi* api) { return A(api)->Connection().GetPassword().Text(); }
const char* GetPort(Q7FlatApi* api) { return A(api)->Connection().GetPort().Text(); }
const char* GetUser(Q7FlatApi* api) { return A(api)->Connection().GetUser().Text(); }
const char* GetQ7ConfigFile(Q7FlatApi* api) { return A(api)->Connection().GetConfig().Text(); }
void SetClient(Q7FlatApi* api, const char* v) { A(api)->Connection().SetClient(v); }
void SetHost(Q7FlatApi* api, const char* v) { A(api)->Connection().SetHost(v); }
void SetIgnoreFile(Q7FlatApi* api, const char* v) { A(api)->Connection().SetIgnoreFile(v); }
void SetLanguage(Q7FlatApi* api, const char* v) { A(api)->Connection().SetLanguage(v); }
void SetPassword(Q7FlatApi* api, const char* v) { A(api)->Connection().SetPassword(v); }
void SetPort(Q7FlatApi* api, const char* v) { A(api)->Connection().SetPort(v); }
void SetUser(Q7FlatApi* api, const char* v) { A(api)->Connection().SetUser(v); }
void SetCwd(Q7FlatApi* api, const char* v) { A(api)->Connection().SetCwd(v); }
int SetCharset(Q7FlatApi* api, const char* name) {
  if (!name || !*name || std::strcmp(name, "none") == 0) {
    A(api)->Connection().SetTrans(0, -2, -2, -2);
    A(api)->Connection().SetCharset("none");
    return 1;
  }
  A(api)->Connection().SetCharset(name);
  return 1;
}
const char* GetProg(Q7FlatApi* api) { return A(api)->GetProg().c_str(); }
void SetProg(Q7FlatApi* api, const char* v) { A(api)->SetProg(v); }
const char* GetQ7Version(Q7FlatApi* api) { return A(api)->GetVersion().c_str(); }
void SetQ7Version(Q7FlatApi* api, const char* v) { A(api)->SetVersion(v); }
void SetTicketFile(Q7FlatApi* api, const char* path) { A(api)->Connection().SetTicketFile(path); }
void SetTrustFile(Q7FlatApi* api, const char* path) { A(api)->Connection().SetTrustFile(path); }
void SetEnviroFile(Q7FlatApi* api, const char* path) { A(api)->Connection().SetEnviroFile(path); }
void SetClientPath(Q7FlatApi* api, const char* path) {
  A(api)->Connection().GetEnviro()->Update("Q7CLIENTPATH", path ? path : "");
}
const char* GetEVar(Q7FlatApi* api, const char* name) {
  const StrPtr* v = A(api)->Connection().GetEVar(name);
  return v ? v->Text() : nullptr;
}
void SetEVar(Q7FlatApi* api, const char* name, const char* value) { A(api)->Connection().SetEVar(name, value); }
void SetProtocol(Q7FlatApi* api, const char* name, const char* value) {
  A(api)->Connection().SetProtocol(name, value);
}
void SetVar(Q7FlatApi* api, const char* name, const char* value) { A(api)->Connection().SetVar(name, value); }
int GetApiLevel(Q7FlatApi* api) { return A(api)->GetApiLevel(); }
void SetApiLevel(Q7FlatApi* api, int level) { A(api)->SetApiLevel(level); }
int GetTagged(Q7FlatApi* api) { return A(api)->GetFlag(Q7BridgeClientApi::S_TAGGED); }
void SetTagged(Q7FlatApi* api, int on) { A(api)->SetFlag(Q7BridgeClientApi::S_TAGGED, on); }
int GetStreams(Q7FlatApi* api) { return A(api)->GetFlag(Q7BridgeClientApi::S_STREAMS); }
void SetStreams(Q7FlatApi* api, int on) { A(api)->SetFlag(Q7BridgeClientApi::S_STREAMS, on); }
int GetGraph(Q7FlatApi* api) { return A(api)->GetFlag(Q7BridgeClientApi::S_GRAPH); }
void SetGraph(Q7FlatApi* api, int on) { A(api)->SetFlag(Q7BridgeClientApi::S_GRAPH, on); }
int GetTrack(Q7FlatApi* api) { return A(api)->GetFlag(Q7BridgeClientApi::S_TRACK); }
int SetTrack(Q7FlatApi* api, int on) { return A(api)->SetTrack(on); }
int GetMaxResults(Q7FlatApi* api) { return A(api)->GetMaxResults(); }
void SetMaxResults(Q7FlatApi* api, int n) { A(api)->SetMaxResults(n); }
int GetMaxScanRows(Q7FlatApi* api) { return A(api)->GetMaxScanRows(); }
void SetMaxScanRows(Q7FlatApi* api, int n) { A(api)->SetMaxScanRows(n); }
int GetMaxLockTime(Q7FlatApi* api) { return A(api)->GetMaxLockTime(); }
void SetMaxLockTime(Q7FlatApi* api, int n) { A(api)->SetMaxLockTime(n); }

int Q7ServerLevel(Q7FlatApi* api) { return A(api)->GetServerLevel(); }
int Q7ServerCaseSensitive(Q7FlatApi* api) { return A(api)->ServerCaseSensitive(); }
int Q7ServerUnicode(Q7FlatApi* api) { return A(api)->ServerUnicode(); }

void ResetInput(Q7FlatApi* api) { A(api)->ResetInput(); }
void AppendInput(Q7FlatApi* api, const char* text) { A(api)->AppendInput(text); }

Q7FlatSpecData* ParseSpecWithError(Q7FlatApi* api, const char* type, const char* form, Q7FlatError* e) {
  Error local;
  Error* into = e ? E(e) : &local;
  return reinterpret_cast<Q7FlatSpecData*>(A(api)->ParseSpec(type, form, into).release());
}
Q7FlatSpecData* ParseSpec(Q7FlatApi* api, const char* type, const char* form) {
  return ParseSpecWithError(api, type, form, nullptr);
}
char* FormatSpecWithError(Q7FlatApi* api, const char* type, Q7FlatStrDict* dict, Q7FlatError* e) {
  Error local;
  Error* into = e ? E(e) : &local;
  StrBuf form;
  if (!dict || !A(api)->FormatSpec(type, D(dict), &form, into)) return nullptr;
  return Copy(form);
}
char* FormatSpec(Q7FlatApi* api, const char* type, Q7FlatStrDict* dict) {
  return FormatSpecWithError(api, type, dict, nullptr);
}
int SpecDataGetKeyPair(Q7FlatSpecData* spec, int i, const char** key, const char** value) {
  return spec ? KeyPair(S(spec)->Dict(), i, key, value) : 0;
}
void FreeSpecData(Q7FlatSpecData* spec) { delete S(spec); }

Q7FlatStrDict* NewStrDict(void) { return reinterpret_cast<Q7FlatStrDict*>(new StrBufDict); }
void FreeStrDict(Q7FlatStrDict* dict) { delete D(dict); }
void StrDictSetKeyPair(Q7FlatStrDict* dict, const char* key, const char* value) {
  D(dict)->SetVar(key ? key : "", value ? value : "");
}
int StrDictGetKeyPair(Q7FlatStrDict* dict, int i, const char** key, const char** value) {
  return KeyPair(D(dict), i, key, value);
}

Q7FlatProgress* NewProgress(Q7ProgressInitFn init, Q7ProgressDescFn desc, Q7ProgressTotalFn total,
                            Q7ProgressUpdateFn update, Q7ProgressDoneFn done, void* context) {
  auto* p = new FlatProgress;
  p->init = init;
  p->desc = desc;
  p->total = total;
  p->update = update;
  p->done = done;
  p->userContext = context;
  p->cbInit = [](q7::Q7BridgeProgress* self, int type) {
    if (F(self)->init) F(self)->init(H(F(self)), type);
  };
  p->cbDesc = [](q7::Q7BridgeProgress* self, const char* text, int units) {
    if (F(self)->desc) F(self)->desc(H(F(self)), text, units);
  };
  p->cbTotal = [](q7::Q7BridgeProgress* self, int64_t n) {
    if (F(self)->total) F(self)->total(H(F(self)), n);
  };
  p->cbUpdate = [](q7::Q7BridgeProgress* self, int64_t n) {
    if (F(self)->update) F(self)->update(H(F(self)), n);
  };
  p->cbDone = [](q7::Q7BridgeProgress* self, int failed) {
    if (F(self)->done) F(self)->done(H(F(self)), failed);
  };
  return H(p);
}
void* ProgressContext(Q7FlatProgress* p) { return reinterpret_cast<FlatProgress*>(p)->userContext; }
void FreeProgress(Q7FlatProgress* p) { delete reinterpret_cast<FlatProgress*>(p); }
void SetProgress(Q7FlatApi* api, Q7FlatProgress* p) {
  A(api)->SetProgress(reinterpret_cast<FlatProgress*>(p));
}

}  // extern "C"
