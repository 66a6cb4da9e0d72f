/*
 * Asks the server about streams, the active client and the workspace, and turns the replies into
 * typed records or errors. The look-ups share one path: run a command with the caller's options,
 * pass on a failed run, unpack the records; what an empty reply means differs by function.
 * FetchInfo chains its queries, so their order matters: the client name from "info" selects the
 * newest change, the client's stream selects the active stream, and that stream's base parent
 * selects the base stream. The highest change number is gathered after that, and the optional
 * cache write comes last.
 */
#include "cmd/serverops.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "cmd/servercommand.h"
#include "core/builtins/throw.h"
#include "core/repo/cache.h"
#include "core/repo/snapshot.h"
#include "core/tavix_errors/tavix_errors.h"

namespace cmd {

namespace te = tavix_errors;

namespace {

// The message id of a stream the server does not know.
constexpr int64_t kStreamUnknownSubCode = 508;
constexpr int64_t kStreamUnknownUniqueCode = 6652;

// Time to warn of info.json: half an hour, in nanoseconds.
constexpr int64_t kInfoTimeToWarn = 1800000000000;

builtins::Error streamNotFound(const std::string& message) {
  return te::BuildTavixError(te::CategoryStreams, te::ErrorCodeStreams_NotFound, "stream not found", message)
      .ToError();
}

// Raises highest when change is larger: at 120, "95" leaves 120 and "130" gives 130. The
// comparison is made on numbers because as text "95" would rank above "120". On failure highest is
// left untouched.
builtins::Error raiseToChange(int64_t& highest, const std::string& change) {
  int64_t value = 0;
  const char* end = change.data() + change.size();
  auto [ptr, ec] = std::from_chars(change.data(), end, value);
  // from_chars stops at the first character that does not fit and still reports success, so "12a"
  // is caught only by ptr != end. Empty text and numbers too large for int64_t are caught by ec.
  if (ec != std::errc() || ptr != end) {
    return builtins::Throwf("cannot read the changelist number \"{}\": not a decimal integer", change);
  }
  highest = std::max(highest, value);
  return {};
}

// The base stream of the active one, when it names a base parent.
builtins::Result<tavix::Q7StreamResponse> baseStream(const tavix::Q7StreamResponse& active,
                                                     const tavix::GlobalFlags& options) {
  const std::string& baseParent = active.BaseParent;
  // An empty record returned as a success means there is no base stream; only a failed or
  // ambiguous look-up is an error.
  if (active.Stream.empty() || baseParent.empty() || baseParent == "none") return tavix::Q7StreamResponse{};
  auto found = GetStream({baseParent}, options);
  if (!found.ok()) return builtins::ThrowErr(found.error());
  // The parent has to resolve to one stream. With several matches the error names them all instead
  // of silently taking the first.
  if (found->Streams.size() > 1) {
    std::string message = fmt::format("The parent stream {} cannot be resolved between", baseParent);
    for (const tavix::Q7StreamResponse& stream : found->Streams) message += " " + stream.Stream;
    return builtins::ThrowErr(te::BuildTavixError(te::CategoryStreams, te::ErrorCodeStreams_AmbiguousStreamResolution,
                                                  "ambiguous stream resolution", message)
                                  .ToError());
  }
  return found->Streams.front();
}

}  // namespace

builtins::Result<tavix::CmdGetStreams> GetStream(const std::vector<std::string>& args,
                                                 const tavix::GlobalFlags& options) {
  std::vector<std::string> words{"streams"};
  words.insert(words.end(), args.begin(), args.end());
  auto results = tavix::RunQ7Command(words, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7StreamResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  for (const tavix::TavixMessage& message : unpacked->Messages) {
    // Both codes must match before a message counts as an unknown stream. Other messages are
    // passed over, and the check for records below decides.
    if (message.SubCode == kStreamUnknownSubCode && message.UniqueCode == kStreamUnknownUniqueCode) {
      return builtins::ThrowErr(streamNotFound(message.Message));
    }
  }
  // Guarantees that a successful result holds at least one stream; baseStream and FetchInfo call
  // front() on it without checking.
  if (unpacked->Records.empty()) return builtins::ThrowErr(streamNotFound("Could not find a streams for given arguments."));
  return tavix::CmdGetStreams{std::move(unpacked->Records)};
}

// Unlike in GetStream, finding nothing is a success here, and messages in the reply are not
// examined.
builtins::Result<tavix::CmdGetStreams> GetStreams(const std::vector<std::string>& filter, int max,
                                                  const tavix::GlobalFlags& options) {
  std::vector<std::string> words{"streams"};
  // With the filters "A=x" and "B=y" and a max of 5 the command is "streams -F A=x B=y -m 5";
  // without filters -F is left out.
  if (!filter.empty()) {
    words.push_back("-F");
    words.insert(words.end(), filter.begin(), filter.end());
  }
  words.push_back("-m");
  words.push_back(std::to_string(max));
  auto results = tavix::RunQ7Command(words, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7StreamResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  return tavix::CmdGetStreams{std::move(unpacked->Records)};
}

builtins::Result<tavix::Q7ClientsResponse> GetActiveClient(const tavix::GlobalFlags& options) {
  auto results = tavix::RunQ7Command({"client", "-o"}, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  // A reply with nothing in it is reported as a connection error, apart from a reply that unpacks
  // to no client record, which fails the count checks below.
  if (results->empty()) {
    return builtins::ThrowErr(te::BuildTavixError(te::CategoryConnection, te::ErrorCodeConnection_NoResponse,
                                                  "no response", "No response from q7.")
                                  .ToError());
  }
  auto unpacked = tavix::UnpackQ7Response<tavix::Q7ClientsResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  if (unpacked->Records.size() > 1) return builtins::Throwf("Found multiple active clients.");
  if (unpacked->Records.empty()) return builtins::Throwf("Did not find any active clients.");
  return std::move(unpacked->Records.front());
}

builtins::Result<tavix::CmdGetInfo> FetchInfo(const repo::Repository* repository, bool cache,
                                              const tavix::GlobalFlags& options) {
  tavix::CmdGetInfo info;
  auto results = RunServer({"info"}, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto first = tavix::UnpackFirstQ7Response<tavix::Q7InfoResponse>(*results);
  if (!first.ok()) return builtins::ThrowErr(first.error());
  info.Info = std::move(*first);
  const std::string& client = info.Info.ClientName;
  // The name becomes the "@client" argument of the next query, so a workspace without a known
  // client has to end here.
  if (client.empty() || client == "*unknown*") {
    return builtins::ThrowErr(te::BuildTavixError(te::CategoryConnection, te::ErrorCodeConnection_NoClientAtWorkspace,
                                                  "no client", "No client found at root " + options.Cwd)
                                  .ToError());
  }

  auto changes = tavix::RunQ7Command({"changes", "-m", "1", "-s", "submitted", "@" + client}, {}, options);
  if (!changes.ok()) return builtins::ThrowErr(changes.error());
  // Having no submitted change is a valid state: CurrentChange keeps its initial value and the
  // call goes on.
  if (!changes->empty()) {
    auto change = tavix::UnpackFirstQ7Response<tavix::Q7ChangesResponse>(*changes);
    if (!change.ok()) return builtins::ThrowErr(change.error());
    info.CurrentChange = std::move(*change);
  }

  if (!info.Info.ClientStream.empty()) {
    auto active = GetStream({info.Info.ClientStream}, options);
    if (!active.ok()) return builtins::ThrowErr(active.error());
    info.ActiveStream = active->Streams.front();
    // This check has to precede baseStream, which treats "none" as having no base stream and would
    // return an empty record as a success.
    if (info.ActiveStream.Type == "virtual" && info.ActiveStream.BaseParent == "none") {
      return builtins::ThrowErr(
          streamNotFound(fmt::format("Could not find a non-virtual parent of stream {}.", info.ActiveStream.Stream)));
    }
    auto base = baseStream(info.ActiveStream, options);
    if (!base.ok()) return builtins::ThrowErr(base.error());
    info.BaseStream = std::move(*base);
  }

  if (repository != nullptr) {
    auto snapshot = repository->TakeSnapshotOnlyMeta(repo::TakeSnapshotOptions{.WithoutRevisions = true});
    if (!snapshot.ok()) return builtins::ThrowErr(snapshot.error());
    // Only the keys, the changelist numbers, are used. A single key that is not a decimal integer
    // fails the whole call.
    for (const auto& [change, exchanges] : snapshot->ExchangesByChangelist) {
      if (builtins::Error err = raiseToChange(info.HighestChange, change)) return builtins::ThrowErr(err);
    }
  }
  // raiseToChange rejects empty text, so a workspace without a submitted change must skip it.
  if (!info.CurrentChange.Change.empty()) {
    if (builtins::Error err = raiseToChange(info.HighestChange, info.CurrentChange.Change)) {
      return builtins::ThrowErr(err);
    }
  }

  // Without a repository there is no place to write to, so cache then has no effect. A failed
  // write fails the call even though the record is complete.
  if (cache && repository != nullptr) {
    repo::CacheInformation meta;
    meta.TTL = 0;
    meta.TTW = kInfoTimeToWarn;
    if (builtins::Error err = repo::WriteCachedJsonFile(kInfoCacheFile, info, meta, *repository)) {
      return builtins::ThrowErr(err);
    }
  }
  return info;
}

}  // namespace cmd
