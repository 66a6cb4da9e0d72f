// Each flat function is a thin forwarder to the client object; the casts
// between the opaque handles and the classes live here only.
#include "q7/bridgeflat.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "clientlib/map/mapapi.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/ignore.h"
#include "clientlib/sys/enviro.h"
#include "q7/bridgeclient.h"

namespace {

using q7::Q7BridgeClientApi;

// The handle is the object's own address under another type, so nothing is checked here. Functions
// that call through A need a live handle from NewClientApi; a null one would be dereferenced.
Q7BridgeClientApi* A(Q7FlatApi* api) { return reinterpret_cast<Q7BridgeClientApi*>(api); }
Error* E(Q7FlatError* e) { return reinterpret_cast<Error*>(e); }
const q7::Q7BridgeResult* R(Q7FlatResult* r) { return reinterpret_cast<const q7::Q7BridgeResult*>(r); }
// Every dictionary handle is a StrDict pointer, whatever the dictionary.
StrDict* D(Q7FlatStrDict* d) { return reinterpret_cast<StrDict*>(d); }
// The argument is converted to StrDict* before the cast, so a handle made from a derived
// dictionary such as StrBufDict still holds the address of its StrDict base. D relies on exactly
// that when it turns the handle back.
Q7FlatStrDict* DH(StrDict* d) { return reinterpret_cast<Q7FlatStrDict*>(d); }
MapApi* M(Q7FlatMapApi* m) { return reinterpret_cast<MapApi*>(m); }
Q7FlatMapApi* MH(MapApi* m) { return reinterpret_cast<Q7FlatMapApi*>(m); }
q7::Q7BridgeMergeData* MD(Q7FlatMergeData* m) { return reinterpret_cast<q7::Q7BridgeMergeData*>(m); }
// Drops const because the flat error handle has no const form. Errors that reach the caller this
// way, such as those from the merge getters, are to be read and not changed.
Q7FlatError* EH(const Error* e) { return reinterpret_cast<Q7FlatError*>(const_cast<Error*>(e)); }

// Adapters whose callbacks are the caller's C functions, each given the
// flat handle as its context.
struct FlatHandler : q7::Q7BridgeHandler {
  // Each of the six functions may be null; the matching callback tests for that before it calls.
  Q7HandleBinaryFn bin;
  Q7HandleMessageFn msg;
  Q7HandleStatFn stat;
  Q7HandleTextFn text;
  Q7HandleTrackFn track;
  Q7HandleSpecFn spec;
  // Never read by the adapter itself. A C callback gets it back by passing the handle it was given
  // to HandlerContext.
  void* userContext;
};
// A static_cast is valid only if the object really is a FlatHandler, so every handler that passes
// through here must come from NewHandler.
FlatHandler* FH(q7::Q7BridgeHandler* h) { return static_cast<FlatHandler*>(h); }
// Goes through FH first so that the handle carries the address of the FlatHandler, not of its
// base. FreeHandler and HandlerContext cast the handle straight back to FlatHandler and depend on
// this.
Q7FlatHandler* HH(q7::Q7BridgeHandler* h) { return reinterpret_cast<Q7FlatHandler*>(FH(h)); }

// Same arrangement as FlatHandler, with a single function. The client sees the base, and
// cbSSOAuthorize casts back to reach authorize.
struct FlatSSOHandler : q7::Q7BridgeSSOHandler {
  Q7SSOAuthorizeFn authorize;
  void* userContext;
};
FlatSSOHandler* FS(Q7FlatSSOHandler* h) { return reinterpret_cast<FlatSSOHandler*>(h); }
Q7FlatSSOHandler* SH(FlatSSOHandler* h) { return reinterpret_cast<Q7FlatSSOHandler*>(h); }

// Pairs the resolve callback of the base with the caller's function and context; NewResolveHandler
// sets all of them.
struct FlatResolveHandler : q7::Q7BridgeResolveHandler {
  Q7ResolveFn resolve;
  void* userContext;
};
FlatResolveHandler* FR(Q7FlatResolveHandler* h) { return reinterpret_cast<FlatResolveHandler*>(h); }
Q7FlatResolveHandler* RH(FlatResolveHandler* h) { return reinterpret_cast<Q7FlatResolveHandler*>(h); }
q7::Q7BridgeSpecData* S(Q7FlatSpecData* s) { return reinterpret_cast<q7::Q7BridgeSpecData*>(s); }

// The i-th pair of dict; both texts point into its own zero-terminated
// storage.
int KeyPair(StrDict* dict, int i, const char** key, const char** value) {
  StrRef var, val;
  // The order matters: the null and negative tests have to come before GetVar is called on dict.
  if (!dict || i < 0 || !dict->GetVar(i, var, val)) return 0;
  *key = var.Text();
  *value = val.Text();
  return 1;
}

// Allocates with malloc so that a C caller can release the result with free. The length is given
// rather than searched for, so zero bytes inside the text survive: three bytes "a", zero, "b"
// become a four-byte block ending in an added zero. Returns null when memory runs out.
char* Copy(const char* p, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  // Skipped for an empty text, since memcpy requires valid pointers even for a length of zero and
  // p might be null.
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

// Needs an object built by NewProgress, since the cast to the derived type is not checked at run
// time.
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

// The caller owns the client object and ends its life with FreeClientApi, which also accepts null
// because delete does.
Q7FlatApi* NewClientApi(void) { return reinterpret_cast<Q7FlatApi*>(new Q7BridgeClientApi); }
void FreeClientApi(Q7FlatApi* api) { delete A(api); }
// The text is put together in a local string that dies on return, so the caller gets a malloc copy
// and has to free it.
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

// The returned handle is not needed to read results: ResultCount and ResultGet take the api handle
// and ask the client for its current results.
Q7FlatResults* Run(Q7FlatApi* api, const char* command, int argc, char* const* argv) {
  return reinterpret_cast<Q7FlatResults*>(A(api)->Run(command, argc, argv));
}
int ResultCount(Q7FlatApi* api) { return A(api)->Results().Count(); }
// On a bad index, item is set to null, kind is left unwritten and 0 is returned. The item is a
// pointer to the client's own result and not a copy, so the caller must not free it.
int ResultGet(Q7FlatApi* api, int index, int* kind, Q7FlatResult** item) {
  const q7::Q7BridgeResult* r = A(api)->Results().Get(index);
  *item = reinterpret_cast<Q7FlatResult*>(const_cast<q7::Q7BridgeResult*>(r));
  if (!r) return 0;
  *kind = static_cast<int>(r->type);
  return 1;
}
// Text is taken from str first, and only without it from the formatted error. A result holding
// neither, such as one with just a dictionary, gives null. A non-null return is a malloc copy for
// the caller to free.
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
// Follows the same order of cases as ResultGetString, so the length fits the text returned there;
// the two must be changed together. It is needed for content with zero bytes inside, where strlen
// would stop early. An error is formatted again just to be measured.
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
// The error still belongs to the result, as get() gives up no ownership. Passing this handle to
// FreeError would delete it twice.
Q7FlatError* ResultGetError(Q7FlatResult* item) {
  const q7::Q7BridgeResult* r = R(item);
  return r && r->err ? reinterpret_cast<Q7FlatError*>(r->err.get()) : nullptr;
}
// A dictionary result is read directly and a spec result through the dictionary of its spec data,
// so callers walk both in the same way. Other kinds give 0, which looks like the end of the pairs.
int ResultGetKeyPair(Q7FlatResult* item, int i, const char** key, const char** value) {
  const q7::Q7BridgeResult* r = R(item);
  if (!r) return 0;
  if (r->dict) return KeyPair(r->dict.get(), i, key, value);
  if (r->spec) return KeyPair(r->spec->Dict(), i, key, value);
  return 0;
}

Q7FlatError* MakeError(void) { return reinterpret_cast<Q7FlatError*>(new Error); }
void FreeError(Q7FlatError* e) { delete E(e); }
// An error of severity E_EMPTY counts as zero entries whatever its own counter says. FmtError
// takes its upper bound from here.
int GetErrorCount(Q7FlatError* e) { return E(e)->GetSeverity() == E_EMPTY ? 0 : E(e)->GetErrorCount(); }
int GetErrorSeverity(Q7FlatError* e) { return E(e)->GetSeverity(); }
// Gives the severity of the single entry i, while GetErrorSeverity asks the error as a whole. An
// index for which GetId finds no entry gives 0.
int GetErrorSeverityI(Q7FlatError* e, int i) {
  const ErrorId* id = E(e)->GetId(i);
  // The severity sits in the top four bits of the code: 0x30000000 shifted right by 28 gives 3.
  // The cast to unsigned comes first because shifting a negative int could carry the sign bit down
  // and yield a negative number.
  return id ? static_cast<int>(static_cast<uint32_t>(id->code) >> 28) : 0;
}
int GetErrorCode(Q7FlatError* e, int i) {
  const ErrorId* id = E(e)->GetId(i);
  return id ? id->code : 0;
}
// An index out of range yields a copy of the untouched, empty buffer and not null, so null here
// means that memory ran out. The caller frees the result.
char* FmtError(Q7FlatError* e, int i) {
  StrBuf text;
  // Callers count entries from 0, but Fmt is given i + 1: with two entries, indexes 0 and 1 become
  // 1 and 2, and index 2 is rejected.
  if (i >= 0 && i < GetErrorCount(e)) E(e)->Fmt(i + 1, text, EF_PLAIN);
  return Copy(text);
}

// This getter and those after it hand out the library's own text pointer, unlike Q7Identify, which
// returns a malloc copy. The caller must not free it, and should copy it if it has to outlast
// later changes to the client.
const char* GetCharset(Q7FlatApi* api) { return A(api)->Connection().GetCharset().Text(); }
const char* GetClient(Q7FlatApi* api) { return A(api)->Connection().GetClient().Text(); }
const char* GetCwd(Q7FlatApi* api) { return A(api)->Connection().GetCwd().Text(); }
const char* GetHost(Q7FlatApi* api) { return A(api)->Connection().GetHost().Text(); }
const char* GetIgnoreFile(Q7FlatApi* api) { return A(api)->Connection().GetIgnoreFile().Text(); }
const char* GetLanguage(Q7FlatApi* api) { return A(api)->Connection().GetLanguage().Text(); }
const char* GetPassword(Q7FlatApi* api) { return A(api)->Connection().GetPassword().Text(); }
const char* GetPort(Q7FlatApi* api) { return A(api)->Connection().GetPort().Text(); }
const char* GetUser(Q7FlatApi* api) { return A(api)->Connection().GetUser().Text(); }
const char* GetQ7ConfigFile(Q7FlatApi* api) {
  // The library names the absence of a file "noconfig"; callers get empty.
  const StrPtr& config = A(api)->Connection().GetConfig();
  return config == "noconfig" ? "" : config.Text();
}
void SetClient(Q7FlatApi* api, const char* v) { A(api)->Connection().SetClient(v); }
void SetHost(Q7FlatApi* api, const char* v) { A(api)->Connection().SetHost(v); }
void SetIgnoreFile(Q7FlatApi* api, const char* v) { A(api)->Connection().SetIgnoreFile(v); }
void SetLanguage(Q7FlatApi* api, const char* v) { A(api)->Connection().SetLanguage(v); }
void SetPassword(Q7FlatApi* api, const char* v) { A(api)->Connection().SetPassword(v); }
void SetPort(Q7FlatApi* api, const char* v) { A(api)->Connection().SetPort(v); }
void SetUser(Q7FlatApi* api, const char* v) { A(api)->Connection().SetUser(v); }
void SetCwd(Q7FlatApi* api, const char* v) { A(api)->SetCwd(v); }
int SetCharset(Q7FlatApi* api, const char* name) { return A(api)->SetCharset(name); }
const char* GetProg(Q7FlatApi* api) { return A(api)->GetProg().c_str(); }
void SetProg(Q7FlatApi* api, const char* v) { A(api)->SetProg(v); }
const char* GetQ7Version(Q7FlatApi* api) { return A(api)->GetVersion().c_str(); }
void SetQ7Version(Q7FlatApi* api, const char* v) { A(api)->SetVersion(v); }
void SetTicketFile(Q7FlatApi* api, const char* path) { A(api)->SetTicketFile(path); }
void SetTrustFile(Q7FlatApi* api, const char* path) { A(api)->SetTrustFile(path); }
const char* GetTicketFile(Q7FlatApi* api) { return A(api)->GetTicketFile().c_str(); }
const char* GetTrustFile(Q7FlatApi* api) { return A(api)->GetTrustFile().c_str(); }
void SetEnviroFile(Q7FlatApi* api, const char* path) { A(api)->SetEnviroFile(path); }
// Null tells the caller that there is no such path. The test is needed because the client returns
// a pointer here, not a reference.
const char* GetEnviroFile(Q7FlatApi* api) {
  const StrPtr* path = A(api)->GetEnviroFile();
  return path ? path->Text() : nullptr;
}
const char* GetEnv(Q7FlatApi* api, const char* name) { return A(api)->GetEnv(name); }
int SetEnv(Q7FlatApi* api, const char* name, const char* value) { return A(api)->SetEnv(name, value); }
int GetDebug(Q7FlatApi* api) { return A(api)->GetDebug(); }
void SetDebug(Q7FlatApi* api, int level) { A(api)->SetDebug(level); }
// Without ignore rules, or with a null path, nothing counts as ignored and the answer is 0. The
// null path has to be caught before a StrRef is built from it.
int IsIgnored(Q7FlatApi* api, const char* path) {
  ClientApi& c = A(api)->Connection();
  Ignore* rules = c.GetIgnore();
  if (!rules || !path) return 0;
  return rules->Reject(StrRef(path), c.GetIgnoreFile(), c.GetConfig().Text()) ? 1 : 0;
}
void SetClientPath(Q7FlatApi* api, const char* path) {
  // Goes to the connection's Enviro object directly, and a null path is replaced so that Update
  // always gets a valid string.
  A(api)->Connection().GetEnviro()->Update("Q7CLIENTPATH", path ? path : "");
}
void RefuseFileServices(Q7FlatApi* api, int refuse) {
  A(api)->Connection().GetConnection()->SetFileServicesRefused(refuse != 0);
}
// An unset variable gives null, which keeps it apart from a variable that is set but empty.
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
// Unlike the neighbouring switches this one does not go through SetFlag: the client has its own
// SetTrack, whose int result is passed on. GetTrack still reads the ordinary S_TRACK flag.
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
// Secret answers go to the client's user object by a separate call, AppendSecret, so that they
// stay distinct from the plain text given to AppendInput.
void AppendSecretInput(Q7FlatApi* api, const char* text) { A(api)->User().AppendSecret(text); }
void SetPromptTerminal(Q7FlatApi* api, int askTerminal) { A(api)->User().SetAskTerminal(askTerminal != 0); }

// release() hands the parsed data to the caller, who must pass it to FreeSpecData. A null return
// means there is no data; the reason is in e, or lost with the local error if e was null.
Q7FlatSpecData* ParseSpecWithError(Q7FlatApi* api, const char* type, const char* form, Q7FlatError* e) {
  Error local;
  Error* into = e ? E(e) : &local;
  return reinterpret_cast<Q7FlatSpecData*>(A(api)->ParseSpec(type, form, into).release());
}
Q7FlatSpecData* ParseSpec(Q7FlatApi* api, const char* type, const char* form) {
  return ParseSpecWithError(api, type, form, nullptr);
}
// Returns null for a null dictionary or a failed format, otherwise a malloc copy the caller frees.
// With a null dictionary nothing is written to the error, so a null result with an empty error is
// possible.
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

// Creates a StrBufDict, which keeps its own copies of the strings set in it, so the caller's
// buffers may go away after StrDictSetKeyPair. Release it with FreeStrDict.
Q7FlatStrDict* NewStrDict(void) { return DH(new StrBufDict); }
void FreeStrDict(Q7FlatStrDict* dict) { delete D(dict); }
void StrDictSetKeyPair(Q7FlatStrDict* dict, const char* key, const char* value) {
  D(dict)->SetVar(key ? key : "", value ? value : "");
}
int StrDictGetKeyPair(Q7FlatStrDict* dict, int i, const char** key, const char** value) {
  return KeyPair(D(dict), i, key, value);
}

// Stores the caller's functions, then sets the base callbacks to lambdas that capture nothing.
// Each lambda finds its function through self, so one set of lambdas serves every progress object.
// A null function makes its event a no-op.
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
// The cast assumes that whatever progress object the client holds was made by NewProgress. Null
// passes through both casts unchanged.
Q7FlatProgress* GetProgress(Q7FlatApi* api) { return H(static_cast<FlatProgress*>(A(api)->GetProgress())); }
void* ProgressContext(Q7FlatProgress* p) { return reinterpret_cast<FlatProgress*>(p)->userContext; }
// Deletes the adapter only and detaches it from no client, so it must not be freed while a client
// may still call it.
void FreeProgress(Q7FlatProgress* p) { delete reinterpret_cast<FlatProgress*>(p); }
void SetProgress(Q7FlatApi* api, Q7FlatProgress* p) {
  A(api)->SetProgress(reinterpret_cast<FlatProgress*>(p));
}

// Builds the adapter as NewProgress does, except that these callbacks return a value. Where the
// caller gave no function, the callback answers 0; otherwise the function's own result goes back
// to the client unchanged.
Q7FlatHandler* NewHandler(Q7HandleBinaryFn bin, Q7HandleMessageFn msg, Q7HandleStatFn stat, Q7HandleTextFn text,
                          Q7HandleTrackFn track, Q7HandleSpecFn spec, void* context) {
  auto* h = new FlatHandler;
  h->bin = bin;
  h->msg = msg;
  h->stat = stat;
  h->text = text;
  h->track = track;
  h->spec = spec;
  h->userContext = context;
  h->cbHandleBin = [](q7::Q7BridgeHandler* self, const char* bytes, int length) {
    return FH(self)->bin ? FH(self)->bin(HH(self), bytes, length) : 0;
  };
  // The library object is wrapped as a handle for the length of the call and not copied. The same
  // holds for the dictionary and the spec data in the callbacks below.
  h->cbHandleMsg = [](q7::Q7BridgeHandler* self, Error* err) {
    return FH(self)->msg ? FH(self)->msg(HH(self), EH(err)) : 0;
  };
  h->cbHandleStat = [](q7::Q7BridgeHandler* self, StrDict* dict) {
    return FH(self)->stat ? FH(self)->stat(HH(self), DH(dict)) : 0;
  };
  h->cbHandleText = [](q7::Q7BridgeHandler* self, const char* t) {
    return FH(self)->text ? FH(self)->text(HH(self), t) : 0;
  };
  h->cbHandleTrack = [](q7::Q7BridgeHandler* self, const char* t) {
    return FH(self)->track ? FH(self)->track(HH(self), t) : 0;
  };
  h->cbHandleSpec = [](q7::Q7BridgeHandler* self, q7::Q7BridgeSpecData* data) {
    return FH(self)->spec ? FH(self)->spec(HH(self), reinterpret_cast<Q7FlatSpecData*>(data)) : 0;
  };
  return HH(h);
}
void* HandlerContext(Q7FlatHandler* h) { return reinterpret_cast<FlatHandler*>(h)->userContext; }
void FreeHandler(Q7FlatHandler* h) { delete reinterpret_cast<FlatHandler*>(h); }
void SetHandler(Q7FlatApi* api, Q7FlatHandler* h) { A(api)->SetHandler(reinterpret_cast<FlatHandler*>(h)); }
// Each call replaces the sink, and a null function clears it. Otherwise the function and its
// context are packed into a shared block, since the bridge sink has just one context pointer and
// the adapter needs both values.
void SetResultSink(Q7FlatApi* api, Q7ResultSinkFn sink, void* context) {
  if (!sink) {
    A(api)->SetResultSink({}, nullptr);
    return;
  }
  struct Flat {
    Q7ResultSinkFn sink;
    void* context;
  };
  auto flat = std::make_shared<Flat>(Flat{sink, context});
  q7::Q7BridgeResultSink bridged;
  // The raw pointer is taken before flat is moved away below; afterwards flat would be empty.
  // Moving a shared_ptr does not move the block, so this address stays good.
  bridged.context = flat.get();
  bridged.take = [](void* ctx, int index, const q7::Q7BridgeResult& item) {
    const Flat* f = static_cast<const Flat*>(ctx);
    auto* flatItem = reinterpret_cast<Q7FlatResult*>(const_cast<q7::Q7BridgeResult*>(&item));
    // Any nonzero answer from the C function becomes true, so 1 and -1 mean the same to the
    // client.
    return f->sink(f->context, index, static_cast<int>(item.type), flatItem) != 0;
  };
  // Hands over ownership of the block together with the sink, because bridged.context alone would
  // not keep it alive once this function returns.
  A(api)->SetResultSink(bridged, std::move(flat));
}
// The C function fits the bridge's field directly, so no adapter block is needed as in
// SetResultSink. The context is dropped when there is no function to use it.
void SetWrittenSink(Q7FlatApi* api, Q7WrittenSinkFn sink, void* context) {
  q7::Q7BridgeWrittenSink bridged;
  bridged.written = sink;
  bridged.context = sink ? context : nullptr;
  A(api)->SetWrittenSink(bridged);
}
Q7FlatHandler* GetHandler(Q7FlatApi* api) {
  q7::Q7BridgeHandler* h = A(api)->GetHandler();
  return h ? HH(h) : nullptr;
}

// With a null function the callback answers CSS_SKIP instead of calling. Otherwise authorize gets
// maxLength and the reply pointer as they came and is responsible for respecting that limit.
Q7FlatSSOHandler* NewSSOHandler(Q7SSOAuthorizeFn authorize, void* context) {
  auto* h = new FlatSSOHandler;
  h->authorize = authorize;
  h->userContext = context;
  h->cbSSOAuthorize = [](q7::Q7BridgeSSOHandler* self, StrDict* vars, int maxLength, char** reply) {
    auto* flat = static_cast<FlatSSOHandler*>(self);
    return flat->authorize ? flat->authorize(SH(flat), DH(vars), maxLength, reply) : static_cast<int>(q7::CSS_SKIP);
  };
  return SH(h);
}
void* SSOHandlerContext(Q7FlatSSOHandler* h) { return FS(h)->userContext; }
void FreeSSOHandler(Q7FlatSSOHandler* h) { delete FS(h); }
void SetSSOHandler(Q7FlatApi* api, Q7FlatSSOHandler* h) { A(api)->SetSSOHandler(h ? FS(h) : nullptr); }
Q7FlatSSOHandler* GetSSOHandler(Q7FlatApi* api) {
  q7::Q7BridgeSSOHandler* h = A(api)->GetSSOHandler();
  return h ? SH(static_cast<FlatSSOHandler*>(h)) : nullptr;
}

// A missing function answers CMS_QUIT, so an adapter without a resolver ends the resolve instead
// of choosing a side.
Q7FlatResolveHandler* NewResolveHandler(Q7ResolveFn resolve, void* context) {
  auto* h = new FlatResolveHandler;
  h->resolve = resolve;
  h->userContext = context;
  h->cbResolve = [](q7::Q7BridgeResolveHandler* self, q7::Q7BridgeMergeData* data) {
    auto* flat = static_cast<FlatResolveHandler*>(self);
    return flat->resolve ? flat->resolve(RH(flat), reinterpret_cast<Q7FlatMergeData*>(data))
                         : static_cast<int>(CMS_QUIT);
  };
  return RH(h);
}
void* ResolveHandlerContext(Q7FlatResolveHandler* h) { return FR(h)->userContext; }
void FreeResolveHandler(Q7FlatResolveHandler* h) { delete FR(h); }
void SetResolveHandler(Q7FlatApi* api, Q7FlatResolveHandler* h) { A(api)->SetResolveHandler(h ? FR(h) : nullptr); }
Q7FlatResolveHandler* GetResolveHandler(Q7FlatApi* api) {
  q7::Q7BridgeResolveHandler* h = A(api)->GetResolveHandler();
  return h ? RH(static_cast<FlatResolveHandler*>(h)) : nullptr;
}

Q7FlatMapApi* NewMapApi(void) { return MH(new MapApi); }
void FreeMapApi(Q7FlatMapApi* m) { delete M(m); }
Q7FlatMapApi* JoinMapApi(Q7FlatMapApi* m1, Q7FlatMapApi* m2) {
  return MH(MapApi::Join(M(m1), MapLeftRight, M(m2), MapLeftRight));
}
void MapApiInsert(Q7FlatMapApi* m, const char* left, const char* right, int type) {
  // An unknown type would become a line no translation understands.
  if (type < MapInclude || type > MapOneToMany || !left) return;
  // A null or empty right side selects the one-sided Insert, for maps that are plain lists of
  // paths.
  if (right && *right)
    M(m)->Insert(StrRef(left), StrRef(right), static_cast<MapType>(type));
  else
    M(m)->Insert(StrRef(left), static_cast<MapType>(type));
}
void MapApiClear(Q7FlatMapApi* m) { M(m)->Clear(); }
int MapApiCount(Q7FlatMapApi* m) { return M(m)->Count(); }
// Builds a new map with the sides of each line swapped: a line "//a/..." to "//b/..." becomes
// "//b/..." to "//a/...". Line order and types are kept. The map passed in is deleted, so the
// caller must drop the old handle and use the returned one.
Q7FlatMapApi* MapApiReverse(Q7FlatMapApi* m) {
  auto* reversed = new MapApi;
  for (int i = 0; i < M(m)->Count(); ++i) {
    const StrPtr* l = M(m)->GetLeft(i);
    const StrPtr* r = M(m)->GetRight(i);
    reversed->Insert(r ? *r : StrRef(""), l ? *l : StrRef(""), M(m)->GetType(i));
  }
  delete M(m);
  return MH(reversed);
}
const char* MapApiLhs(Q7FlatMapApi* m, int i) {
  // The range is tested here, so an index outside 0 to Count - 1 gives null and never reaches
  // GetLeft.
  const StrPtr* l = i >= 0 && i < M(m)->Count() ? M(m)->GetLeft(i) : nullptr;
  return l ? l->Text() : nullptr;
}
const char* MapApiRhs(Q7FlatMapApi* m, int i) {
  const StrPtr* r = i >= 0 && i < M(m)->Count() ? M(m)->GetRight(i) : nullptr;
  return r ? r->Text() : nullptr;
}
int MapApiType(Q7FlatMapApi* m, int i) { return i >= 0 && i < M(m)->Count() ? M(m)->GetType(i) : MapNone; }
// Direction 0 translates left to right and any other value right to left. Null stands for a null
// path or one the map does not translate; otherwise the caller frees the returned copy.
char* MapApiTranslate(Q7FlatMapApi* m, const char* path, int direction) {
  StrBuf to;
  if (!path || !M(m)->Translate(StrRef(path), to, direction ? MapRightLeft : MapLeftRight)) return nullptr;
  return Copy(to);
}
// Used when one path may translate to several. Both the array and each string in it come from
// malloc-family calls, so the caller frees every string and then the array. count is written on
// success only.
char** MapApiTranslateArray(Q7FlatMapApi* m, const char* path, int direction, int* count) {
  StrArray to;
  if (!path || !M(m)->Translate(StrRef(path), to, direction ? MapRightLeft : MapLeftRight)) return nullptr;
  const int n = to.Count();
  // One slot more than needed, zeroed by calloc, closes the array with a null pointer: two
  // translations take three slots. It also keeps the requested size above zero when n is 0.
  char** out = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!out) return nullptr;
  for (int i = 0; i < n; ++i) out[i] = Copy(*to.Get(i));
  *count = n;
  return out;
}

// The merge getters read straight from the merge data given to the resolve callback. The strings
// are not malloc copies and must not be freed.
const char* MergeDataGetYourName(Q7FlatMergeData* m) { return MD(m)->GetYourName(); }
const char* MergeDataGetTheirName(Q7FlatMergeData* m) { return MD(m)->GetTheirName(); }
const char* MergeDataGetBaseName(Q7FlatMergeData* m) { return MD(m)->GetBaseName(); }
const char* MergeDataGetYourPath(Q7FlatMergeData* m) { return MD(m)->GetYourPath(); }
const char* MergeDataGetTheirPath(Q7FlatMergeData* m) { return MD(m)->GetTheirPath(); }
const char* MergeDataGetBasePath(Q7FlatMergeData* m) { return MD(m)->GetBasePath(); }
const char* MergeDataGetResultPath(Q7FlatMergeData* m) { return MD(m)->GetResultPath(); }
int MergeDataGetMergeHint(Q7FlatMergeData* m) { return MD(m)->GetMergeHint(); }
int MergeDataRunMergeTool(Q7FlatMergeData* m) { return MD(m)->RunMergeTool(); }
int MergeDataGetActionResolveStatus(Q7FlatMergeData* m) { return MD(m)->GetActionResolveStatus(); }
int MergeDataGetContentResolveStatus(Q7FlatMergeData* m) { return MD(m)->GetContentResolveStatus(); }
void* MergeDataGetMergeInfo(Q7FlatMergeData* m) { return MD(m)->GetMergeInfo(); }
// The error handles from this getter and the next three point to objects the caller does not own.
// They can be read with FmtError and the like but must not go to FreeError.
Q7FlatError* MergeDataGetMergeAction(Q7FlatMergeData* m) { return EH(MD(m)->GetMergeAction()); }
Q7FlatError* MergeDataGetYoursAction(Q7FlatMergeData* m) { return EH(MD(m)->GetYoursAction()); }
Q7FlatError* MergeDataGetTheirAction(Q7FlatMergeData* m) { return EH(MD(m)->GetTheirAction()); }
Q7FlatError* MergeDataGetType(Q7FlatMergeData* m) { return EH(MD(m)->GetType()); }
const char* MergeDataGetString(Q7FlatMergeData* m) { return MD(m)->GetString(); }

}  // extern "C"
