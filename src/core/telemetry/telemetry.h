// Crash and usage reports. Two hubs are built at start-up: the remote hub
// sends crashes to the report service at once (endpoint: the setting
// TAVIX_REPORT_ENDPOINT; empty sends nothing), the file hub never sends and
// instead appends the run's usage transaction to telemetryEvents.json in the
// common folder of the repository the run opened. `submit reports` replays
// that file to the remote hub.
//
// Event file: one event per line, its compact JSON form ("<", ">" and "&"
// escaped) and a line feed. Before an event is saved, user names in paths
// ("/Users/<name>", "/home/<name>") and the user's e-mail address are removed;
// secrets never appear in any event.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/builtins/error.h"
#include "core/telemetry/client.h"
#include "core/telemetry/event.h"

namespace telemetry {

inline constexpr std::string_view kEndpointSetting = "TAVIX_REPORT_ENDPOINT";
inline constexpr std::string_view kEventFile = "telemetryEvents.json";
inline constexpr std::string_view kErrEventFile = "errTelemetryEvents.json";
// The transaction's data entry that names the repository's common folder.
inline constexpr std::string_view kCommondirKey = "settings.commondir";
// How long a crash report or a replay may take to be delivered.
inline constexpr std::chrono::seconds kDeliveryWait{2};

// The remote hub and the file hub; built by Configure, never null after it.
extern std::unique_ptr<Hub> SentryHub;
extern std::unique_ptr<Hub> FileHub;
// The usage transaction of this run, bound to the file hub.
extern std::shared_ptr<Transaction> FileHubTransaction;
// Whether the file hub saves events; `submit reports` switches it off.
extern std::atomic<bool> FileHub_SaveEvents;

// Builds both hubs afresh. A client that cannot be built (an endpoint that is
// not an http or https address) leaves its hub without a client.
void Configure();

// Builds the remote hub again when the endpoint setting changed since it was
// built (the .env file beside the program is read after start-up).
void RefreshEndpoint();

// Starts the usage transaction "main" on the file hub.
std::shared_ptr<Transaction> StartTransaction();

// Names the usage transaction after the command about to run, from its full
// path ("tavix create version" gives "create_version"; the root alone gives
// "unknown"). Nothing happens without a transaction.
void UpdateTransaction(std::string_view commandPath);

// Finishes the usage transaction (the way out of a run that returned or
// unwound): its event goes to the file hub, which saves it when the run opened
// a repository.
void FinishTransaction();

// Hands a failure that unwound to the entry routine to the remote hub as a
// fatal event (the file hub drops its copy) and waits at most kDeliveryWait.
void ReportCrash(std::exception_ptr failure);

// Replays the event file of a common folder to the remote hub: emptied when
// every event was delivered, otherwise moved to errTelemetryEvents.json.
// Without a usable endpoint a file that holds events is refused and kept.
Error ProcessEvents(std::string_view commondir);

// Sends the events of the open event file one by one and empties it when all
// were delivered. The caller keeps the descriptor.
Error processEvents(int fd);
// Length 0, position 0, flushed to disk.
Error truncateFile(int fd);
Error moveFile(std::string_view commondir, std::string_view source, std::string_view destination);

// Appends one event line to the event file of a common folder; silent on
// every failure.
void saveSentryEvent(std::string commondir, const Event& event);

// Removes user names from the transaction tag, the transaction name and the
// exception values, and clears the user's e-mail address.
Event filterEvent(Event event);
// Replaces the user name after every separator+"Users"+separator and
// separator+"home"+separator by separator+"...":
// "/Users/bob/work" gives "/.../work", "/home/bob" gives "/...".
std::string removeUserSubstring(std::string_view separator, std::string_view value);

// Filter of the remote hub: a fatal event loses the frames of the hand-over
// to the hub; every event is sent.
std::optional<Event> sentryEvent(Event event, const EventHint* hint);
// Filter of the file hub: saves usage transactions that name a common folder
// (when saving is on) and drops every event.
std::optional<Event> redirectEvent(Event event, const EventHint* hint);

}  // namespace telemetry
