#include "q7/q7.h"

#include <cstdlib>
#include <cstring>

namespace q7 {

namespace {

// A text the bridge allocated: copied, then released.
std::string Take(char* text, size_t n) {
  if (!text) return std::string();
  std::string copy(text, n);
  std::free(text);
  return copy;
}

Q7Progress* Listener(Q7FlatProgress* p) { return static_cast<Q7Progress*>(ProgressContext(p)); }

// Pairs from index 0 until the reader has none; a later equal key wins.
template <class Handle>
Dictionary ReadPairs(Handle* h, int (*read)(Handle*, int, const char**, const char**)) {
  Dictionary d;
  const char* key = nullptr;
  const char* value = nullptr;
  for (int i = 0; read(h, i, &key, &value); ++i) d[key] = value;
  return d;
}

// The library's lines of e, or what when it holds none.
builtins::Error MessageError(Q7FlatError* e, const std::string& what) {
  Q7Message m = ReadMessage(e);
  if (m.lines.empty()) m.lines.push_back({Q7MESSAGE_FAILED, 0, what});
  return builtins::Error(std::make_shared<Q7MessageError>(std::move(m)));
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
  m.severity = GetErrorSeverity(e);
  int n = GetErrorCount(e);
  for (int i = 0; i < n; ++i) {
    Q7MessageLine line;
    line.severity = GetErrorSeverityI(e, i);
    char* text = FmtError(e, i);
    line.fmt = Take(text, text ? std::strlen(text) : 0);
    line.code = static_cast<uint32_t>(GetErrorCode(e, i));
    m.lines.push_back(std::move(line));
  }
  return m;
}

std::unique_ptr<Q7> Q7::New() {
  std::unique_ptr<Q7> q(new Q7);
  q->handle = NewClientApi();
  return q;
}

Q7::~Q7() {
  if (progresshandle) {
    ::SetProgress(handle, nullptr);
    FreeProgress(progresshandle);
  }
  FreeClientApi(handle);
}

builtins::Error Q7::Connect() {
  Q7FlatError* e = MakeError();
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
  if (m.lines.empty()) return {};
  return builtins::Error(std::make_shared<Q7MessageError>(std::move(m)));
}

builtins::Result<std::vector<Q7Result>> Q7::Run(const std::string& cmd, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (!::Run(handle, cmd.c_str(), static_cast<int>(args.size()), argv.data())) {
    return builtins::Error::New(Q7Connected(handle) ? "a server command is already running on this connection"
                                                    : "not connected to the server");
  }
  std::vector<Q7Result> results;
  int n = ResultCount(handle);
  for (int j = 0; j < n; ++j) {
    int kind = -1;
    Q7FlatResult* item = nullptr;
    if (!ResultGet(handle, j, &kind, &item) || !item) continue;
    switch (kind) {
      case Q7RESULTTYPE_STRING:
      case Q7RESULTTYPE_TRACK: {
        int len = ResultGetStringLength(item);
        std::string bytes = Take(ResultGetString(item), static_cast<size_t>(len));
        if (kind == Q7RESULTTYPE_STRING)
          results.emplace_back(Q7Data{std::move(bytes)});
        else
          results.emplace_back(Q7Track{std::move(bytes)});
        break;
      }
      case Q7RESULTTYPE_DICT:
      case Q7RESULTTYPE_SPEC: results.emplace_back(ReadPairs(item, ResultGetKeyPair)); break;
      case Q7RESULTTYPE_MESSAGE: results.emplace_back(ReadMessage(ResultGetError(item))); break;
      default: break;
    }
  }
  return results;
}

builtins::Result<std::string> Q7::FormatSpec(const std::string& spec, const Dictionary& fields) {
  Q7FlatStrDict* dict = NewStrDict();
  for (const auto& [key, value] : fields) StrDictSetKeyPair(dict, key.c_str(), value.c_str());
  Q7FlatError* e = MakeError();
  char* form = FormatSpecWithError(handle, spec.c_str(), dict, e);
  FreeStrDict(dict);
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
  Dictionary fields = ReadPairs(data, SpecDataGetKeyPair);
  FreeSpecData(data);
  return fields;
}

void Q7::SetInput(const std::vector<std::string>& lines) {
  ResetInput(handle);
  for (const std::string& l : lines) AppendInput(handle, l.c_str());
}

void Q7::SetProgress(Q7Progress* listener) {
  ::SetProgress(handle, nullptr);
  FreeProgress(progresshandle);
  progresshandle = nullptr;
  if (!listener) return;
  progresshandle = NewProgress([](Q7FlatProgress* p, int type) { Listener(p)->Init(type); },
                               [](Q7FlatProgress* p, const char* text, int units) {
                                 Listener(p)->Description(text ? text : "", units);
                               },
                               [](Q7FlatProgress* p, int64_t total) { Listener(p)->Total(total); },
                               [](Q7FlatProgress* p, int64_t pos) { Listener(p)->Update(pos); },
                               // 1 ends a display that succeeded, 2 one that failed.
                               [](Q7FlatProgress* p, int fail) { Listener(p)->Done(fail == 2); }, listener);
  ::SetProgress(handle, progresshandle);
}

}  // namespace q7
