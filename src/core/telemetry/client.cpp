/*
 * Takes events from their creation to the transport. A hub passes events to its client, which
 * fills in missing fields, redacts, applies the filter for the event's type, encodes the result as
 * JSON and sends it. Finished transactions and recovered exceptions become events that take the
 * same path, the latter with a symbolized call stack. Capturing returns the event's id, or an
 * empty string when the event was dropped.
 */
#include "core/telemetry/client.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "core/builtins/throw.h"
#include "core/utils/record_json.h"

namespace telemetry {

Result<std::string> EventJson(const Event& event) {
  try {
    // An exception thrown while encoding is turned into an error result, so capturing an event
    // does not throw because of it.
    return utils::JsonMarshal(utils::ToJson(event), false);
  } catch (const std::exception& e) {
    return builtins::Throwf("cannot encode a report event: {}", e.what());
  }
}

std::string NowTimestamp() {
  // The clock is read once, so the seconds and the milliseconds belong to the same instant: 1234
  // ms after the epoch prints as second 01 and ".234".
  auto now = std::chrono::system_clock::now();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03d}Z", stamp, int(millis));
}

// The result has two digits per byte, so 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    // Any other error leaves the rest to the fallback below.
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += size_t(n);
  }
  if (got < bytes) {
    // Without entropy an id only needs to differ between events of this run.
    static std::atomic<uint64_t> counter{0};
    // The count lands in the top 16 bits, which become bytes 6 and 7 of each group of eight, so
    // calls within one clock tick still differ.
    uint64_t mix = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (++counter << 48);
    for (size_t i = got; i < bytes; ++i) raw[i] = char((mix >> ((i % 8) * 8)) & 0xff);
  }
  return utils::HexEncode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string EndpointForDisplay(std::string_view endpoint) {
  size_t scheme = endpoint.find("://");
  if (scheme == std::string_view::npos) return std::string(endpoint);
  size_t hostStart = scheme + 3;
  // The search for "@" must stop where the host ends, or one in the path or query would be taken
  // for the end of the user part.
  size_t hostEnd = endpoint.find_first_of("/?#", hostStart);
  std::string_view authority = endpoint.substr(hostStart, hostEnd == std::string_view::npos ? hostEnd : hostEnd - hostStart);
  // The last "@" counts, since the user part may contain one itself.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  std::string shown(endpoint.substr(0, hostStart));
  shown += endpoint.substr(hostStart + at + 1);
  return shown;
}

// ---- Client -----------------------------------------------------------------

namespace {
bool isHttpAddress(std::string_view endpoint) {
  auto startsWith = [&](std::string_view prefix) {
    if (endpoint.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(endpoint[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (!startsWith("http://") && !startsWith("https://")) return false;
  for (char c : endpoint) {
    // Refuses blanks and control characters. The cast matters where char is signed: bytes above
    // 0x7f would otherwise be negative and count as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}
}  // namespace

// An empty endpoint is no error: the client then has no transport, but it still prepares and
// filters events.
Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  std::unique_ptr<Transport> transport;
  if (!options.Endpoint.empty()) {
    if (!isHttpAddress(options.Endpoint)) {
      return builtins::Throwf("invalid report endpoint {}", EndpointForDisplay(options.Endpoint));
    }
    // The endpoint has to be read before the options are moved into the client below.
    transport = NewHttpTransport(options.Endpoint);
  }
  return std::make_unique<Client>(std::move(options), std::move(transport));
}

Client::Client(ClientOptions options, std::unique_ptr<Transport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {}

// Fills only the fields that are still empty, so values set by the caller win. Redaction comes
// last in order to cover the filled-in values too.
void Client::prepare(Event& event) const {
  if (event.EventID.empty()) event.EventID = RandomHex(16);
  if (event.Timestamp.empty()) event.Timestamp = NowTimestamp();
  if (event.Platform.empty()) event.Platform = "native";
  if (event.ServerName.empty()) event.ServerName = options_.ServerName;
  if (event.Release.empty()) event.Release = options_.Release;
  if (event.Environment.empty()) event.Environment = options_.Environment;
  RedactSecrets(event);
}

// An empty result means that the filter dropped the event, that it could not be encoded, or that
// the transport did not take it.
std::string Client::CaptureEvent(Event event, const EventHint* hint) {
  prepare(event);
  const EventFilter& filter = event.Type == kTransactionType ? options_.BeforeSendTransaction : options_.BeforeSend;
  if (filter) {
    // The filter receives the event by move, so event must not be used again until it is assigned
    // from the result.
    std::optional<Event> kept = filter(std::move(event), hint);
    if (!kept) return {};
    event = std::move(*kept);
  }
  // Without a transport the id is still returned, although nothing is sent.
  if (!transport_) return event.EventID;
  auto body = EventJson(event);
  if (!body.ok()) return {};
  if (!transport_->Send(std::move(*body))) return {};
  return event.EventID;
}

Error Client::Flush(std::chrono::milliseconds timeout) {
  if (!transport_) return {};
  return transport_->Flush(timeout);
}

// ---- Hub --------------------------------------------------------------------

std::string Hub::CaptureEvent(Event event, const EventHint* hint) {
  if (!client_) return {};
  return client_->CaptureEvent(std::move(event), hint);
}

Error Hub::Flush(std::chrono::milliseconds timeout) {
  if (!client_) return {};
  return client_->Flush(timeout);
}

// Must stay a real stack frame of its own: captureStack drops a fixed number of frames, and this
// function is one of them.
[[gnu::noinline]] std::string Hub::Recover(std::exception_ptr failure) {
  std::vector<Frame> frames = captureStack();
  EventHint hint;
  Event event = crashEvent(failure, std::move(frames), &hint);
  return CaptureEvent(std::move(event), &hint);
}

// ---- Transaction ------------------------------------------------------------

Transaction::Transaction(Hub* hub, std::string name, std::string op)
    : Name(std::move(name)),
      Op(std::move(op)),
      hub_(hub),
      traceId_(RandomHex(16)),
      spanId_(RandomHex(8)),
      start_(NowTimestamp()) {}

// Sends at most one event per transaction, as later calls return at once. Without a hub the
// transaction is still marked finished, but nothing is reported.
void Transaction::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!hub_) return;
  Event event;
  event.Type = kTransactionType;
  event.Transaction = Name;
  event.StartTimestamp = start_;
  // The end time is set here; prepare fills a timestamp only when it is empty.
  event.Timestamp = NowTimestamp();
  event.Trace = TraceContext{traceId_, spanId_, Op, Description, "ok", Data};
  hub_->CaptureEvent(std::move(event));
}

// ---- Crashes ----------------------------------------------------------------

namespace {

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Gives back the name as it is when it cannot be demangled, and an empty string for null, which
// dladdr reports when no symbol matches.
std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !readable) return name;
  std::string out(readable);
  // __cxa_demangle allocates the text with malloc, so it has to go back through free.
  std::free(readable);
  return out;
}

// Where the executable itself is loaded: its program headers lie inside it.
const void* entryModuleBase() {
  static const void* base = [] {
    Dl_info info{};
    auto* headers = reinterpret_cast<const void*>(getauxval(AT_PHDR));
    return headers && dladdr(headers, &info) ? info.dli_fbase : nullptr;
  }();
  return base;
}

// A frame whose address belongs to no loaded object carries the address alone. The address
// reported is the unshifted one; only the lookup uses the byte before it.
Frame symbolize(void* address) {
  Frame frame;
  frame.InstructionAddr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(address));
  Dl_info info{};
  // A return address points after the call; look up the call itself.
  void* call = static_cast<char*>(address) - 1;
  if (!dladdr(call, &info)) return frame;
  frame.Function = demangle(info.dli_sname);
  if (info.dli_fbase) frame.ImageAddr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(info.dli_fbase));
  // The main program is recognised by its load address and named by EntryModule, because dli_fname
  // may be just the name it was started under.
  frame.Module = info.dli_fbase && info.dli_fbase == entryModuleBase() ? EntryModule()
                 : info.dli_fname                                      ? baseName(info.dli_fname)
                                                                       : std::string();
  return frame;
}

}  // namespace

const std::string& EntryModule() {
  static const std::string name = [] {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the text is built from the returned length. If the
    // link cannot be read, the C library's short program name is used.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) return baseName(std::string_view(path, size_t(n)));
    return std::string(program_invocation_short_name);
  }();
  return name;
}

// Not inlined, because the frames to skip are counted by position and an inlined function would
// have no frame of its own.
[[gnu::noinline]] std::vector<Frame> captureStack() {
  constexpr int kMaxFrames = 64;
  void* addresses[kMaxFrames];
  int count = backtrace(addresses, kMaxFrames);
  // addresses[0] is this function, [1] the function that asked for the stack,
  // [2] the code that handed the failure over.
  constexpr int kOwnFrames = 2;
  std::vector<Frame> frames;
  // Runs backwards, so the outermost call comes first and the point of hand-over last: with count
  // 5 the order is 4, 3, 2. A stack of two frames or fewer gives an empty list.
  for (int i = count - 1; i >= kOwnFrames; --i) frames.push_back(symbolize(addresses[i]));
  if (!frames.empty()) frames.back().ContextLine = std::string(kHandOverCall);
  return frames;
}

// Rethrows the exception to learn its type and text, as an exception_ptr offers no direct access
// to either.
Event crashEvent(std::exception_ptr failure, std::vector<Frame> frames, EventHint* hint) {
  Exception exception;
  try {
    // A null pointer throws nothing, so the "unknown" values below are kept.
    if (failure) std::rethrow_exception(failure);
    exception.Type = "unknown";
    exception.Value = "unknown failure";
  } catch (const std::exception& e) {
    // typeid on the reference gives the dynamic type, so a thrown std::runtime_error is not
    // reported as std::exception.
    exception.Type = demangle(typeid(e).name());
    exception.Value = e.what();
  } catch (...) {
    // Values not derived from std::exception have no text to ask for, but the runtime still knows
    // their type: a thrown 42 is reported as "int".
    const std::type_info* type = abi::__cxa_current_exception_type();
    exception.Type = type ? demangle(type->name()) : "unknown";
    exception.Value = "unknown failure";
  }
  // Lets the filter see the failure's text through the hint that Recover passes on.
  if (hint) hint->Recovered = exception.Value;
  exception.Stacktrace = Stacktrace{std::move(frames)};
  Event event;
  event.Level = kLevelFatal;
  event.Exception.push_back(std::move(exception));
  return event;
}

}  // namespace telemetry
