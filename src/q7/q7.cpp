/*
 * Drives one client object of the bridge's flat C interface and turns what it returns into C++
 * values. Commands go in as C strings; results, messages and spec fields are copied out before the
 * bridge's objects are released. Callbacks run the other way: an adapter carries the listener as
 * its context, the bridge calls one of the extern "C" functions at the end, and that function gets
 * the listener back and calls it. The two sinks instead give the bridge the address of a member.
 * The client object must exist before any other call, and everything attached is detached before
 * it is freed.
 */
#include "q7/q7.h"

#include <cstdlib>
#include <cstring>

namespace q7 {

namespace {

// A text the bridge allocated: copied, then released.
std::string Take(char* text, size_t n) {
  // The length is passed in rather than measured, so NUL bytes inside binary output survive. Null
  // gives an empty string whatever n is. The text is released with free, so it must come from
  // malloc or its kin.
  if (!text) return std::string();
  std::string copy(text, n);
  std::free(text);
  return copy;
}

// The context is a bare void pointer, so the cast is right only if exactly this base pointer was
// stored. The Set methods ensure that by taking the base type; storing a derived pointer could
// give a wrong address under multiple inheritance.
Q7Progress* Listener(Q7FlatProgress* p) { return p ? static_cast<Q7Progress*>(ProgressContext(p)) : nullptr; }
Q7OutputHandler* Listener(Q7FlatHandler* h) { return h ? static_cast<Q7OutputHandler*>(HandlerContext(h)) : nullptr; }
Q7SSOHandler* Listener(Q7FlatSSOHandler* h) { return h ? static_cast<Q7SSOHandler*>(SSOHandlerContext(h)) : nullptr; }
Q7ResolveHandler* Listener(Q7FlatResolveHandler* h) {
  return h ? static_cast<Q7ResolveHandler*>(ResolveHandlerContext(h)) : nullptr;
}

// Pairs from index 0 until the reader has none; a later equal key wins.
template <class Handle>
Dictionary ReadPairs(Handle* h, int (*read)(Handle*, int, const char**, const char**)) {
  Dictionary d;
  const char* key = nullptr;
  const char* value = nullptr;
  // The first index the reader refuses ends the loop, so the pairs must be numbered without gaps.
  // Keys and values are copied into the dictionary, which lets callers free the source afterwards.
  for (int i = 0; read(h, i, &key, &value); ++i) d[key] = value;
  return d;
}

// The library's lines of e, or what when it holds none.
builtins::Error MessageError(Q7FlatError* e, const std::string& what) {
  // The added line has code 0 and failed severity, while the message's overall severity stays as
  // read. A failed call is thus an error with a text even when the library reported nothing. The
  // result holds copies, so e can be freed right after.
  Q7Message m = ReadMessage(e);
  if (m.lines.empty()) m.lines.push_back({Q7MESSAGE_FAILED, 0, what});
  return builtins::Error(std::make_shared<Q7MessageError>(std::move(m)));
}

// A result item of the bridge as a value; none for a kind it does not know.
std::optional<Q7Result> ReadResult(int kind, Q7FlatResult* item) {
  switch (kind) {
    case Q7RESULTTYPE_STRING:
    case Q7RESULTTYPE_TRACK: {
      // Strings and track lines are read the same way and differ only in the type that wraps them.
      // The length is fetched separately because the bytes may contain NUL.
      int len = ResultGetStringLength(item);
      std::string bytes = Take(ResultGetString(item), static_cast<size_t>(len));
      if (kind == Q7RESULTTYPE_STRING) return Q7Data{std::move(bytes)};
      return Q7Track{std::move(bytes)};
    }
    // A spec form and a dictionary become the same type here, so the difference is gone from the
    // value afterwards.
    case Q7RESULTTYPE_DICT:
    case Q7RESULTTYPE_SPEC: return ReadPairs(item, ResultGetKeyPair);
    case Q7RESULTTYPE_MESSAGE: return ReadMessage(ResultGetError(item));
    default: return std::nullopt;
  }
}

}  // namespace

std::string SeverityString(int severity) {
  switch (severity) {
    case Q7MESSAGE_EMPTY: return "empty";
    case Q7MESSAGE_INFO: return "info";
    case Q7MESSAGE_WARN: return "warn";
    case Q7MESSAGE_FAILED: return "failed";
    case Q7MESSAGE_FATAL: return "fatal";
    default: return "unknown";
  }
}

std::string Q7Message::String() const {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i].fmt;
  return text;
}

// The cases follow the order of the alternatives in Q7Result, so reordering that variant means
// changing this switch. A spec form reports as a dictionary, and the spec type is never returned.
int ResultType(const Q7Result& r) {
  switch (r.index()) {
    case 0: return Q7RESULTTYPE_STRING;
    case 1: return Q7RESULTTYPE_TRACK;
    case 2: return Q7RESULTTYPE_DICT;
    default: return Q7RESULTTYPE_MESSAGE;
  }
}

std::string ProgramName(const std::string& version) {
  return "tavix/" + (version.empty() ? std::string("development build") : version);
}

Q7Message ReadMessage(Q7FlatError* e) {
  Q7Message m;
  if (!e) return m;
  // The overall severity is read on its own and not worked out from the lines, each of which has
  // its own.
  m.severity = GetErrorSeverity(e);
  int n = GetErrorCount(e);
  for (int i = 0; i < n; ++i) {
    Q7MessageLine line;
    line.severity = GetErrorSeverityI(e, i);
    // The formatted text is a separate allocation that Take releases. A null text still adds a
    // line, an empty one, so line indexes keep matching the library's.
    char* text = FmtError(e, i);
    line.fmt = Take(text, text ? std::strlen(text) : 0);
    // Unsigned, so that the shifts in Q7Message bring in zeros: a code of 0x80000000 shifted right
    // by 28 gives 8, where a signed value could give -8.
    line.code = static_cast<uint32_t>(GetErrorCode(e, i));
    m.lines.push_back(std::move(line));
  }
  return m;
}

std::unique_ptr<Q7> Q7::New() {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Q7> q(new Q7);
  q->handle = NewClientApi();
  return q;
}

// Each detach goes through the client object, so all of them must come before it is freed. They
// also release the adapters and make the bridge drop its pointers to the sink members.
Q7::~Q7() {
  SetProgress(nullptr);
  SetOutputHandler(nullptr);
  SetSSOHandler(nullptr);
  SetResolveHandler(nullptr);
  SetResultSink(nullptr);
  SetWrittenSink(nullptr);
  FreeClientApi(handle);
}

builtins::Error Q7::Connect() {
  Q7FlatError* e = MakeError();
  // The return value alone decides: lines the library left in e during a successful connect are
  // not passed on. On failure they are copied before e is freed.
  builtins::Error err = Q7Connect(handle, e) ? builtins::Error() : MessageError(e, "the connection to the server failed");
  FreeError(e);
  return err;
}

builtins::Error Q7::Disconnect() {
  Q7FlatError* e = MakeError();
  Q7Disconnect(handle, e);
  // The conversation is over either way; what the library reports at its
  // end (a failed flush, say) must still reach the caller.
  Q7Message m = GetErrorSeverity(e) >= Q7MESSAGE_WARN ? ReadMessage(e) : Q7Message();
  FreeError(e);
  // Severity alone is not enough: a report without lines counts as success. Information (1) is
  // below the threshold and dropped, while a warning (2) with a line is returned as an error.
  if (m.lines.empty()) return {};
  return builtins::Error(std::make_shared<Q7MessageError>(std::move(m)));
}

builtins::Result<std::vector<Q7Result>> Q7::Run(const std::string& cmd, const std::vector<std::string>& args) {
  // The pointers refer to the strings in args and are not copies, so args must stay unchanged
  // during the run. The closing null is not part of the count: two arguments make an array of
  // three with a count of 2.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (!::Run(handle, cmd.c_str(), static_cast<int>(args.size()), argv.data())) {
    // The call fails only when nothing could start, and the connection state tells which of the
    // two reasons it was.
    return builtins::Error::New(Q7Connected(handle) ? "a server command is already running on this connection"
                                                    : "not connected to the server");
  }
  std::vector<Q7Result> results;
  int n = ResultCount(handle);
  for (int j = 0; j < n; ++j) {
    int kind = -1;
    Q7FlatResult* item = nullptr;
    // Places without an item and kinds ReadResult does not know are skipped and the rest close up,
    // so a position in the returned vector can be lower than the index a result sink was given.
    if (!ResultGet(handle, j, &kind, &item) || !item) continue;
    if (std::optional<Q7Result> result = ReadResult(kind, item)) results.push_back(std::move(*result));
  }
  return results;
}

builtins::Result<std::string> Q7::FormatSpec(const std::string& spec, const Dictionary& fields) {
  Q7FlatStrDict* dict = NewStrDict();
  for (const auto& [key, value] : fields) StrDictSetKeyPair(dict, key.c_str(), value.c_str());
  Q7FlatError* e = MakeError();
  char* form = FormatSpecWithError(handle, spec.c_str(), dict, e);
  // The dictionary is needed only during the call and is released before the outcome is looked at,
  // so both paths below are rid of it.
  FreeStrDict(dict);
  // A null form is the sign of failure, and e only supplies the text. On success its contents are
  // discarded.
  if (!form) {
    builtins::Error err = MessageError(e, "cannot write the " + spec + " form");
    FreeError(e);
    return err;
  }
  FreeError(e);
  return Take(form, std::strlen(form));
}

builtins::Result<Dictionary> Q7::ParseSpec(const std::string& spec, const std::string& form) {
  Q7FlatError* e = MakeError();
  Q7FlatSpecData* data = ParseSpecWithError(handle, spec.c_str(), form.c_str(), e);
  if (!data) {
    builtins::Error err = MessageError(e, "cannot read the " + spec + " form");
    FreeError(e);
    return err;
  }
  FreeError(e);
  // The fields must be copied out before the spec data they are read from is released.
  Dictionary fields = ReadPairs(data, SpecDataGetKeyPair);
  FreeSpecData(data);
  return fields;
}

void Q7::SetInput(const std::vector<std::string>& lines, const std::vector<std::string>& secrets) {
  // Clearing first makes each call replace the saved answers rather than add to them, so two empty
  // lists leave none. Answers and secrets are handed over through separate calls.
  ResetInput(handle);
  for (const std::string& l : lines) AppendInput(handle, l.c_str());
  for (const std::string& l : secrets) AppendSecretInput(handle, l.c_str());
}

namespace {

// Detaches and releases the adapter in slot, then attaches a new one made
// for listener (none for null). Installing none also hands a single sign-on
// adapter back from the client object before it is released.
template <class Adapter, class Make>
void Attach(Q7FlatApi* api, Adapter*& slot, void* listener, void (*set)(Q7FlatApi*, Adapter*),
            void (*release)(Adapter*), Make make) {
  set(api, nullptr);
  // The bridge has let go of the adapter by now, so it cannot call into released memory. When
  // nothing was attached, release is called with null. Clearing the slot keeps a later call, the
  // destructor's included, from releasing the same adapter twice.
  release(slot);
  slot = nullptr;
  if (!listener) return;
  slot = make(listener);
  set(api, slot);
}

}  // namespace

// The leading colons pick the bridge's function, which the method of the same name would otherwise
// hide. The same holds for the setters below.
void Q7::SetProgress(Q7Progress* listener) {
  Attach(handle, progresshandle, listener, ::SetProgress, FreeProgress, [](void* l) {
    return NewProgress(bridgeCallProgressInitFunction, bridgeCallProgressDescFunction, bridgeCallProgressTotalFunction,
                       bridgeCallProgressUpdateFunction, bridgeCallProgressDoneFunction, l);
  });
}

void Q7::SetOutputHandler(Q7OutputHandler* listener) {
  Attach(handle, outputhandle, listener, ::SetHandler, FreeHandler, [](void* l) {
    // The order is the bridge's and differs from that of the methods in Q7OutputHandler. The text
    // and track functions have the same signature, so swapping them would still compile.
    return NewHandler(bridgeCallHandleBinaryFunction, bridgeCallHandleMessageFunction, bridgeCallHandleStatFunction,
                      bridgeCallHandleTextFunction, bridgeCallHandleTrackFunction, bridgeCallHandleSpecFunction, l);
  });
}

void Q7::SetResultSink(ResultSink listener) {
  // The function is kept in a member because the bridge gets only its address. That address holds
  // as long as this object, which cannot be copied.
  sink = std::move(listener);
  if (!sink) {
    ::SetResultSink(handle, nullptr, nullptr);
    return;
  }
  ::SetResultSink(
      handle,
      [](void* context, int index, int kind, Q7FlatResult* item) {
        // An item the sink declines is read again by Run, so reading it here must leave it intact.
        // An unknown kind answers 0 without asking the sink.
        std::optional<Q7Result> result = ReadResult(kind, item);
        if (!result) return 0;
        return (*static_cast<ResultSink*>(context))(static_cast<size_t>(index), *result) ? 1 : 0;
      },
      &sink);
}

void Q7::SetWrittenSink(WrittenSink listener) {
  // Held in a member for the same reason as the result sink. The path and checksum are copied into
  // a WrittenFile for each call, so a listener may keep that value.
  written = std::move(listener);
  if (!written) {
    ::SetWrittenSink(handle, nullptr, nullptr);
    return;
  }
  ::SetWrittenSink(
      handle,
      [](void* context, const char* path, uint64_t dev, uint64_t ino, const char* md5) {
        (*static_cast<WrittenSink*>(context))(WrittenFile{path, dev, ino, md5});
      },
      &written);
}

void Q7::SetSSOHandler(Q7SSOHandler* listener) {
  Attach(handle, ssohandle, listener, ::SetSSOHandler, FreeSSOHandler,
         [](void* l) { return NewSSOHandler(bridgeCallSSOAuthorizeFunction, l); });
}

void Q7::SetResolveHandler(Q7ResolveHandler* listener) {
  Attach(handle, resolvehandle, listener, ::SetResolveHandler, FreeResolveHandler,
         [](void* l) { return NewResolveHandler(bridgeCallResolveFunction, l); });
}

}  // namespace q7

using q7::Listener;

extern "C" {

void bridgeCallProgressInitFunction(Q7FlatProgress* ctx, int type) {
  if (q7::Q7Progress* l = Listener(ctx)) l->Init(type);
}
void bridgeCallProgressDescFunction(Q7FlatProgress* ctx, const char* text, int units) {
  // A null text reaches the listener as an empty one, as it does for text and track output.
  if (q7::Q7Progress* l = Listener(ctx)) l->Description(text ? text : "", units);
}
void bridgeCallProgressTotalFunction(Q7FlatProgress* ctx, int64_t total) {
  if (q7::Q7Progress* l = Listener(ctx)) l->Total(total);
}
void bridgeCallProgressUpdateFunction(Q7FlatProgress* ctx, int64_t position) {
  if (q7::Q7Progress* l = Listener(ctx)) l->Update(position);
}
// The value is not a plain flag: success arrives as 1, so testing for nonzero would turn finished
// files into failed ones.
void bridgeCallProgressDoneFunction(Q7FlatProgress* ctx, int failed) {
  // 1 ends a display that succeeded, 2 one that failed.
  if (q7::Q7Progress* l = Listener(ctx)) l->Done(failed == 2);
}

int bridgeCallHandleBinaryFunction(Q7FlatHandler* ctx, const char* bytes, int length) {
  q7::Q7OutputHandler* l = Listener(ctx);
  // The bytes are taken by length, so NUL bytes are kept, and a length of zero or less gives an
  // empty string. The 0 answered without a listener is the report result, here and in the other
  // output functions.
  return l ? l->HandleBinary(std::string(bytes, length > 0 ? static_cast<size_t>(length) : 0)) : 0;
}
int bridgeCallHandleMessageFunction(Q7FlatHandler* ctx, Q7FlatError* e) {
  q7::Q7OutputHandler* l = Listener(ctx);
  return l ? l->HandleMessage(q7::ReadMessage(e)) : 0;
}
int bridgeCallHandleStatFunction(Q7FlatHandler* ctx, Q7FlatStrDict* dict) {
  q7::Q7OutputHandler* l = Listener(ctx);
  return l ? l->HandleStat(q7::ReadPairs(dict, StrDictGetKeyPair)) : 0;
}
int bridgeCallHandleSpecFunction(Q7FlatHandler* ctx, Q7FlatSpecData* spec) {
  q7::Q7OutputHandler* l = Listener(ctx);
  return l ? l->HandleSpec(q7::ReadPairs(spec, SpecDataGetKeyPair)) : 0;
}
int bridgeCallHandleTextFunction(Q7FlatHandler* ctx, const char* text) {
  q7::Q7OutputHandler* l = Listener(ctx);
  return l ? l->HandleText(text ? text : "") : 0;
}
int bridgeCallHandleTrackFunction(Q7FlatHandler* ctx, const char* text) {
  q7::Q7OutputHandler* l = Listener(ctx);
  return l ? l->HandleTrack(text ? text : "") : 0;
}
int bridgeCallSSOAuthorizeFunction(Q7FlatSSOHandler* ctx, Q7FlatStrDict* vars, int maxLength, char** reply) {
  q7::Q7SSOHandler* l = Listener(ctx);
  // Returns before reply is written, so the caller's pointer stays as it was when there is no
  // listener.
  if (!l) return q7::Q7SSO_SKIP;
  std::string text;
  // The reply starts out empty, so a listener that writes nothing still yields an allocated empty
  // string. It is made with strdup, passes to the caller, and ends at the first NUL.
  q7::Q7SSOResult result = l->Authorize(q7::ReadPairs(vars, StrDictGetKeyPair), maxLength, &text);
  *reply = strdup(text.c_str());
  return result;
}
int bridgeCallResolveFunction(Q7FlatResolveHandler* ctx, Q7FlatMergeData* data) {
  q7::Q7ResolveHandler* l = Listener(ctx);
  if (!l) return q7::Q7MD_QUIT;
  // Only the handle is filled in; the four optional actions stay unset. The struct lives on this
  // stack frame, so a listener must not keep a reference to it.
  q7::Q7MergeData merge;
  merge.handle = data;
  return l->Resolve(merge);
}

}  // extern "C"
