#include "core/telemetry/telemetry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/builtins/fd.h"
#include "core/builtins/throw.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace telemetry {

using builtins::Throwf;
using builtins::ThrowErr;
using builtins::ThrowMsgf;

std::unique_ptr<Hub> SentryHub;
std::unique_ptr<Hub> FileHub;
std::shared_ptr<Transaction> FileHubTransaction;
std::atomic<bool> FileHub_SaveEvents{true};

namespace {

// The endpoint the remote hub was built for, also when it could not be.
std::string remoteEndpoint;

std::string endpointSetting() {
  const char* endpoint = std::getenv(std::string(kEndpointSetting).c_str());
  return endpoint ? endpoint : "";
}

std::unique_ptr<Hub> newHub(const std::string& endpoint, EventFilter filter) {
  ClientOptions options;
  options.Endpoint = endpoint;
  options.BeforeSend = filter;
  options.BeforeSendTransaction = std::move(filter);
  auto client = Client::New(std::move(options));
  return std::make_unique<Hub>(client.ok() ? std::move(*client) : nullptr);
}

std::string filePath(std::string_view commondir, std::string_view name) {
  std::string path(commondir);
  path += '/';
  path += name;
  return path;
}

// Deeper nesting is no report event; refusing it keeps the recursive JSON
// helpers away from input that would exhaust the stack.
constexpr int kMaxEventDepth = 64;

Result<Event> decodeEvent(std::string_view line, size_t lineNumber) {
  auto fail = [&](std::string_view why) {
    return Throwf("cannot read line {} of {}: {}", lineNumber, kEventFile, why);
  };
  if (!utils::JsonNestingWithin(line, kMaxEventDepth)) return fail("nested too deeply");
  try {
    utils::Json json = utils::Json::parse(line, nullptr, false);
    if (json.is_discarded()) return fail("not JSON");
    Event event;
    if (Error err = utils::FromJson(json, event)) return fail(err.Message());
    return event;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool isBlank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Hands one line's event to the remote hub.
Error replayLine(std::string_view line, size_t lineNumber) {
  if (isBlank(line)) return {};
  auto event = decodeEvent(line, lineNumber);
  if (!event.ok()) return ThrowErr(event.error());
  if (!SentryHub || SentryHub->CaptureEvent(std::move(*event)).empty()) return builtins::Throw("Failed to capture event");
  return {};
}

// Sends every event of the file in order; stops at the first failure.
Error replayFile(int fd) {
  std::string pending;
  size_t lineNumber = 0;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ThrowErr(Error::FromErrno(errno, "read", kEventFile));
    }
    if (n == 0) break;
    pending.append(buffer, size_t(n));
    size_t start = 0;
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      if (Error err = replayLine(std::string_view(pending).substr(start, end - start), ++lineNumber)) return err;
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // A last line without its line end that starts an event but holds no whole
  // one is what a write stopped part-way left behind (a full disk, a killed
  // command, an older build): there is no event in it to send.
  if (!pending.empty() && pending.front() == '{' && !decodeEvent(pending, lineNumber + 1).ok()) return {};
  return replayLine(pending, ++lineNumber);
}

// The text form of a JSON value: texts as they are, others as JSON.
std::string textForm(const utils::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump(-1, ' ', false, utils::Json::error_handler_t::replace);
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

void Configure() {
  std::string value = endpointSetting();
  FileHubTransaction.reset();
  remoteEndpoint = value;
  SentryHub = newHub(value, sentryEvent);
  FileHub = newHub(value, redirectEvent);
}

void RefreshEndpoint() {
  std::string value = endpointSetting();
  if (SentryHub && value == remoteEndpoint) return;
  remoteEndpoint = value;
  SentryHub = newHub(value, sentryEvent);
}

std::shared_ptr<Transaction> StartTransaction() {
  FileHubTransaction = std::make_shared<Transaction>(FileHub.get(), "main", "main");
  return FileHubTransaction;
}

void UpdateTransaction(std::string_view commandPath) {
  if (!FileHubTransaction) return;
  std::string name = "unknown";
  if (commandPath.size() > 6) {
    name = std::string(commandPath.substr(6));
    std::replace(name.begin(), name.end(), ' ', '_');
  }
  FileHubTransaction->Name = name;
  FileHubTransaction->Op = name;
  FileHubTransaction->Description = name;
}

void FinishTransaction() {
  if (FileHubTransaction) FileHubTransaction->Finish();
}

[[gnu::noinline]] void ReportCrash(std::exception_ptr failure) {
  std::vector<Frame> frames = captureStack();
  EventHint hint;
  Event event = crashEvent(failure, std::move(frames), &hint);
  if (FileHub) FileHub->CaptureEvent(event, &hint);
  if (!SentryHub) return;
  SentryHub->CaptureEvent(std::move(event), &hint);
  (void)SentryHub->Flush(kDeliveryWait);
}

// ---- Filters ----------------------------------------------------------------

std::string removeUserSubstring(std::string_view separator, std::string_view value) {
  if (value.empty() || separator.empty()) return std::string(value);
  const std::array<std::string, 2> patterns = {std::string(separator) + "Users" + std::string(separator),
                                               std::string(separator) + "home" + std::string(separator)};
  std::string out;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t found = std::string_view::npos;
    size_t patternSize = 0;
    for (const std::string& pattern : patterns) {
      size_t at = value.find(pattern, pos);
      if (at < found) {
        found = at;
        patternSize = pattern.size();
      }
    }
    if (found == std::string_view::npos) break;
    out.append(value.substr(pos, found - pos));
    out.append(separator);
    out.append("...");
    size_t next = value.find(separator, found + patternSize);
    pos = next == std::string_view::npos ? value.size() : next;
  }
  out.append(value.substr(std::min(pos, value.size())));
  return out;
}

Event filterEvent(Event event) {
  if (auto tag = event.Tags.find("transaction"); tag != event.Tags.end() && !tag->second.empty()) {
    tag->second = removeUserSubstring("/", tag->second);
  }
  if (!event.Transaction.empty()) event.Transaction = removeUserSubstring("/", event.Transaction);
  for (Exception& exception : event.Exception) {
    if (!exception.Value.empty()) exception.Value = removeUserSubstring("/", exception.Value);
  }
  if (event.User) event.User->Email.clear();
  return event;
}

std::optional<Event> sentryEvent(Event event, const EventHint*) {
  if (event.Level != kLevelFatal) return event;
  for (Exception& exception : event.Exception) {
    if (!exception.Stacktrace) continue;
    std::erase_if(exception.Stacktrace->Frames, [](const Frame& frame) {
      return frame.Module == EntryModule() && endsWith(frame.ContextLine, kHandOverCall);
    });
  }
  return event;
}

std::optional<Event> redirectEvent(Event event, const EventHint*) {
  if (event.Level == kLevelFatal) return std::nullopt;
  if (!event.Trace) return std::nullopt;
  auto entry = event.Trace->Data.find(std::string(kCommondirKey));
  if (entry == event.Trace->Data.end()) return std::nullopt;
  std::string commondir = textForm(entry->second);
  if (commondir.empty()) return std::nullopt;
  event.Trace->Data.erase(entry);
  event = filterEvent(std::move(event));
  if (FileHub_SaveEvents) saveSentryEvent(std::move(commondir), event);
  return std::nullopt;
}

// ---- The event file -----------------------------------------------------------

namespace {
bool isRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

void saveSentryEvent(std::string commondir, const Event& event) {
  std::replace(commondir.begin(), commondir.end(), '\\', '/');
  auto json = EventJson(event);
  if (!json.ok()) return;
  std::string path = filePath(commondir, kEventFile);
  // Read access only serves the look at the last byte below.
  // O_NONBLOCK: a FIFO in the file's place must not hold the command.
  builtins::Fd file(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!file.valid()) file.reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!file.valid() || !isRegularFile(file.get())) return;
  int fd = file.get();
  std::string line = std::move(*json);
  line += '\n';
  // Runs that finish at the same moment append one after the other; the
  // lock also keeps the cut below from reaching another run's line.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // A line left unfinished by an earlier run must not swallow this one.
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  // A whole line or nothing: a write that stops part-way (a full disk) is
  // cut back off, as half a line would stop every later submission. An event
  // that cannot be kept is dropped; the command's own result matters more.
  if (builtins::WriteAll(fd, line, path)) (void)ftruncate(fd, st.st_size);
}

Error truncateFile(int fd) {
  if (ftruncate(fd, 0) != 0) return ThrowErr(Error::FromErrno(errno, "truncate", kEventFile));
  if (lseek(fd, 0, SEEK_SET) != 0) return ThrowErr(Error::FromErrno(errno, "seek", kEventFile));
  if (fsync(fd) != 0) return ThrowErr(Error::FromErrno(errno, "sync", kEventFile));
  return {};
}

Error moveFile(std::string_view commondir, std::string_view source, std::string_view destination) {
  std::string from = filePath(commondir, source);
  std::string to = filePath(commondir, destination);
  if (rename(from.c_str(), to.c_str()) != 0) return ThrowErr(Error::FromErrno(errno, "rename", from + " " + to));
  return {};
}

Error processEvents(int fd) {
  Error err = replayFile(fd);
  // Events handed over before a failure are delivered all the same.
  Error delivery = SentryHub ? SentryHub->Flush(kDeliveryWait) : Error();
  if (err) return err;
  // Only delivered events may leave the file.
  if (delivery) return ThrowErr(delivery);
  return truncateFile(fd);
}

// Whether the file holds any event; the position is back at the start after.
Result<bool> holdsEvents(int fd) {
  Result<std::string> read = utils::ReadFd(fd, kEventFile);
  if (!read.ok()) return ThrowErr(read.error());
  const std::string& content = *read;
  if (lseek(fd, 0, SEEK_SET) != 0) return ThrowErr(Error::FromErrno(errno, "seek", kEventFile));
  for (size_t start = 0; start < content.size();) {
    size_t end = std::min(content.find('\n', start), content.size());
    if (!isBlank(std::string_view(content).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Saved events leave the file only once they were delivered: without a
// usable endpoint nothing can be, and the file stays as it is.
Error checkEndpoint(int fd) {
  Client* client = SentryHub ? SentryHub->GetClient() : nullptr;
  if (client && !client->Options().Endpoint.empty()) return {};
  Result<bool> events = holdsEvents(fd);
  if (!events.ok()) return events.error();
  if (!*events) return {};
  if (remoteEndpoint.empty()) {
    return Throwf("cannot submit reports: no report endpoint is set ({}); the saved events stay in {}",
                  kEndpointSetting, kEventFile);
  }
  return Throwf("cannot submit reports: the report endpoint {} is not an http or https address; the saved events "
                "stay in {}",
                EndpointForDisplay(remoteEndpoint), kEventFile);
}

Error ProcessEvents(std::string_view commondir) {
  // The endpoint may have been set after the hubs were built (by the .env
  // file beside the program).
  RefreshEndpoint();
  std::string path = filePath(commondir, kEventFile);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  if (!isRegularFile(fd)) {
    close(fd);
    return Throwf("cannot submit reports: {} is not a regular file; move it away", path);
  }
  if (Error err = checkEndpoint(fd)) {
    close(fd);
    return err;
  }
  Error err = processEvents(fd);
  close(fd);
  if (!err) return {};

  if (!moveFile(commondir, kEventFile, kErrEventFile)) {
    return ThrowMsgf(err, "Error submitting reports, report file moved to {}", kErrEventFile);
  }
  if (unlink(path.c_str()) == 0) {
    return ThrowMsgf(err, "Error submitting reports, couldn't move report file {}, but was able to remove file",
                     kEventFile);
  }
  return ThrowMsgf(err, "Error submitting reports, couldn't move or remove report file {}", kEventFile);
}

}  // namespace telemetry
