// The report client: a client prepares events, runs its filter and hands them
// to its transport, which posts them as JSON to the report endpoint in the
// background. A hub pairs a client (or none) with the run; a transaction
// collects the usage of one run and becomes an event when it is finished.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/builtins/error.h"
#include "core/telemetry/event.h"

namespace telemetry {

using builtins::Error;
using builtins::Result;

// Looks at an event before it is sent; std::nullopt drops it.
using EventFilter = std::function<std::optional<Event>(Event event, const EventHint* hint)>;

struct ClientOptions {
  // http or https address the events are posted to; empty sends nothing.
  std::string Endpoint;
  std::string ServerName = "cli";
  std::string Release;
  std::string Environment = "production";
  EventFilter BeforeSend;             // events other than transactions
  EventFilter BeforeSendTransaction;  // transactions
};

// Delivers serialised events.
class Transport {
 public:
  virtual ~Transport() = default;
  // False when the event is not taken (an earlier delivery failed since the
  // last Flush, or the transport is shutting down).
  virtual bool Send(std::string body) = 0;
  // Waits at most timeout for every taken event to be delivered. The error
  // tells why some were not (a failed delivery, or the time ran out); the
  // failure record is cleared.
  virtual Error Flush(std::chrono::milliseconds timeout) = 0;
};

// Posts each event with libcurl from one background thread.
std::unique_ptr<Transport> NewHttpTransport(std::string endpoint);

class Client {
 public:
  // Fails on an endpoint that is neither empty nor an http(s) address.
  static Result<std::unique_ptr<Client>> New(ClientOptions options);
  // For tests: a client with a transport of the caller's.
  Client(ClientOptions options, std::unique_ptr<Transport> transport);

  // The event's id when it was taken for sending, the empty text when the
  // filter dropped it or the transport refused it.
  std::string CaptureEvent(Event event, const EventHint* hint);
  Error Flush(std::chrono::milliseconds timeout);
  const ClientOptions& Options() const { return options_; }

 private:
  void prepare(Event& event) const;

  ClientOptions options_;
  std::unique_ptr<Transport> transport_;  // null: events are taken and dropped
};

class Hub {
 public:
  // client may be null: such a hub drops everything.
  explicit Hub(std::unique_ptr<Client> client) : client_(std::move(client)) {}

  Client* GetClient() const { return client_.get(); }
  std::string CaptureEvent(Event event, const EventHint* hint = nullptr);
  // Turns a failure that unwound to the caller into a fatal event with the
  // caller's stack trace, and captures it.
  std::string Recover(std::exception_ptr failure);
  Error Flush(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<Client> client_;
};

// The usage of one run. Finishing it hands one transaction event to its hub.
class Transaction {
 public:
  Transaction(Hub* hub, std::string name, std::string op);

  std::string Name;
  std::string Op;
  std::string Description;
  std::map<std::string, utils::Json> Data;

  void SetData(const std::string& key, utils::Json value) { Data[key] = std::move(value); }
  // Only the first call sends.
  void Finish();

 private:
  Hub* hub_;
  std::string traceId_;
  std::string spanId_;
  std::string start_;
  bool finished_ = false;
};

// Marks the frame that hands a crash to the report hub (Frame::ContextLine).
inline constexpr std::string_view kHandOverCall = "telemetry: hand-over of the failure to the report hub";

// The program's own executable, as frames name their module.
const std::string& EntryModule();

// The stack of the caller of the function that calls captureStack, outermost
// call first; the innermost frame (the hand-over) carries kHandOverCall.
std::vector<Frame> captureStack();

// A fatal event for a failure, with the given frames.
Event crashEvent(std::exception_ptr failure, std::vector<Frame> frames, EventHint* hint);

// Secrets (passwords, tokens, tickets, credentials in addresses) replaced by
// "[Filtered]" everywhere in the event.
void RedactSecrets(Event& event);
std::string RedactSecretsInText(std::string_view text);

// An address without its user part, for messages.
std::string EndpointForDisplay(std::string_view endpoint);

// Current time as RFC 3339 UTC with milliseconds.
std::string NowTimestamp();
// n random bytes as lower-case hexadecimal.
std::string RandomHex(size_t bytes);

}  // namespace telemetry
