// fetch changelists fills the local changelist cache (changelist_cache.h)
// from the server; get changelists lists it without contacting the server,
// or lists the user's pending changelists live with --pending.
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "cmd/changelist_bucket.h"
#include "cmd/changelist_cache.h"
#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/serverops.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/print/marshal.h"
#include "core/print/print.h"
#include "core/repo/cache.h"
#include "core/repo/snapshot.h"
#include "core/tavix_errors/tavix_errors.h"
#include "core/utils/aside_thread.h"
#include "core/utils/utils.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// A change number from server text; nothing for anything but digits.
std::optional<int64_t> changeNumber(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The newest change of the summary, or nothing when it cannot be read.
std::optional<int64_t> cachedLatestChange(const repo::Repository& repository) {
  clSummary summary;
  auto meta = repo::ReadCachedJsonFile(kClSummaryFile, summary, repository);
  if (!meta.ok()) return std::nullopt;
  return summary.LatestChange;
}

builtins::Result<std::vector<tavix::CmdGetChangelist>> readBucket(const repo::Repository& repository,
                                                                  const std::string& name) {
  return ReadClBucket(repository, name);
}

// The depot path the fetch narrows to: the workspace's stream, or the base
// parent of a virtual one; nothing for a workspace without a stream.
builtins::Result<std::vector<std::string>> fetchPaths(const Invocation& inv, const ServerFlags& flags,
                                                      const repo::Repository& repository,
                                                      const tavix::GlobalFlags& options) {
  if (!inv.args.empty()) return inv.args;
  if (flags.Bool("all-streams")) return std::vector<std::string>();
  tavix::CmdGetInfo info;
  auto meta = repo::ReadCachedJsonFile(kInfoCacheFile, info, repository);
  if (!meta.ok()) {
    auto fetched = FetchInfo(&repository, false, options);
    if (!fetched.ok()) return builtins::ThrowErr(fetched.error());
    info = std::move(*fetched);
  }
  std::string stream = info.ActiveStream.Type == "virtual" ? info.ActiveStream.BaseParent : info.ActiveStream.Stream;
  if (stream.empty()) return std::vector<std::string>();
  return std::vector<std::string>{stream + "/..."};
}

// A bucket file that is there but cannot be decoded: the reader takes it
// for a missing one, and rewriting it with the fetched changes alone would
// silently drop every changelist it held.
bool bucketDamaged(const repo::Repository& repository, const std::string& name) {
  struct stat st {};
  if (lstat(repository.Commondir.Join("cache", name).String().c_str(), &st) != 0) return false;
  auto cached = readBucket(repository, name);
  return !cached.ok() && cached.error().IsNotExist();
}

// The whole range of the bucket of `change` (the bucket of 64 holds every
// change up to 64), described, leaving out the changes already fetched.
builtins::Result<std::vector<tavix::CmdGetChangelist>> refetchBucket(int64_t change,
                                                                     const std::vector<std::string>& paths,
                                                                     const std::set<int64_t>& fetched,
                                                                     const tavix::GlobalFlags& options) {
  int64_t high = std::max<int64_t>(kClBucketWidth, (change + kClBucketWidth - 1) / kClBucketWidth * kClBucketWidth);
  int64_t low = high == kClBucketWidth ? 0 : high - kClBucketWidth + 1;
  std::vector<std::string> words{"changes", "-e", std::to_string(low), "-r", "-s", "submitted"};
  // The range's top as a revision of each path: no more than the bucket's
  // 64 changes come back, however many newer ones there are.
  if (paths.empty()) words.push_back(fmt::format("//...@{}", high));
  for (const std::string& path : paths) words.push_back(fmt::format("{}@{}", path, high));
  auto results = tavix::RunQ7Command(words, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto changes = tavix::UnpackQ7Response<tavix::Q7ChangesResponse>(*results);
  if (!changes.ok()) return builtins::ThrowErr(changes.error());
  std::erase_if(changes->Records, [&](const tavix::Q7ChangesResponse& c) {
    auto number = changeNumber(c.Change);
    return !number || *number < low || *number > high || fetched.count(*number);
  });
  return DescribeChanges(std::move(changes->Records), true, options);
}

builtins::Result<Reply> fetchChangelists(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd))) {
    return builtins::ThrowErr(err);
  }
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return builtins::ThrowErr(repository.error());

  // The stored newest change is read whatever --from says: the summary is
  // only ever raised, so a fetch of older changes cannot hide newer ones.
  int64_t stored = cachedLatestChange(*repository).value_or(0);
  int64_t from = flags.Int("from") != 0 ? flags.Int("from") : stored;
  std::vector<std::string> words{"changes"};
  if (from > 0) words.insert(words.end(), {"-e", std::to_string(from)});
  if (flags.Int("max") >= 1) words.insert(words.end(), {"-m", std::to_string(flags.Int("max"))});
  words.insert(words.end(), {"-r", "-s", "submitted"});
  auto paths = fetchPaths(inv, flags, *repository, *options);
  if (!paths.ok()) return builtins::ThrowErr(paths.error());
  words.insert(words.end(), paths->begin(), paths->end());

  auto results = tavix::RunQ7Command(words, {}, *options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto changes = tavix::UnpackQ7Response<tavix::Q7ChangesResponse>(*results);
  if (!changes.ok()) return builtins::ThrowErr(changes.error());
  // Change numbers go to the server as arguments and pick the bucket files;
  // anything but digits is not a change.
  std::erase_if(changes->Records, [](const tavix::Q7ChangesResponse& c) { return !changeNumber(c.Change); });
  auto described = DescribeChanges(std::move(changes->Records), true, *options);
  if (!described.ok()) return builtins::ThrowErr(described.error());

  std::map<std::string, std::vector<tavix::CmdGetChangelist>> groups;
  std::set<int64_t> fetched;
  int64_t largest = 0;
  for (tavix::CmdGetChangelist& entry : *described) {
    entry.Change = *changeNumber(entry.Changelist.Change);
    fetched.insert(entry.Change);
    largest = std::max(largest, entry.Change);
    groups[getClCacheFilenameFromChange(entry.Change, kClBucketWidth)].push_back(std::move(entry));
  }
  std::string damagedText;
  for (auto& [name, group] : groups) {
    if (!bucketDamaged(*repository, name)) continue;
    std::string notice =
        fmt::format("The cache file {} could not be read; the changelists it holds are fetched again.", name);
    damagedText += builtins::Yellow(notice) + "\n";
    if (inv.out.format() != print::Format::Human) fmt::print(stderr, "{}\n", notice);
    auto refetched = refetchBucket(group.front().Change, *paths, fetched, *options);
    if (!refetched.ok()) return builtins::ThrowErr(refetched.error());
    for (tavix::CmdGetChangelist& entry : *refetched) {
      entry.Change = *changeNumber(entry.Changelist.Change);
      fetched.insert(entry.Change);
      group.push_back(std::move(entry));
    }
  }
  // Each bucket is merged and written on its own; the first failure in
  // bucket order is the one reported.
  std::vector<std::pair<const std::string, std::vector<tavix::CmdGetChangelist>>*> buckets;
  for (auto& bucket : groups) buckets.push_back(&bucket);
  std::vector<builtins::Error> failures(buckets.size());
  ForEachBucketSpread(buckets.size(), [&](size_t i) {
    auto& [name, group] = *buckets[i];
    auto cached = readBucket(*repository, name);
    if (!cached.ok() && !cached.error().IsNotExist()) {
      failures[i] = builtins::Throwf("Error reading cache file {}: {}", name, cached.error().Message());
      return;
    }
    if (cached.ok()) {
      for (tavix::CmdGetChangelist& entry : *cached) {
        if (!fetched.count(entry.Change)) group.push_back(std::move(entry));
      }
    }
    std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.Change < b.Change; });
    if (builtins::Error err = repo::WriteCachedJsonFile(name, group, {.TTL = 0, .TTW = 0}, *repository)) {
      failures[i] = builtins::Throwf("Error writing cache file {}: {}", name, err.Message());
    }
  });
  for (builtins::Error& failure : failures) {
    if (failure) return failure;
  }
  if (largest > stored) {
    repo::CacheInformation meta{.TTL = 0, .TTW = kClSummaryTimeToWarn};
    if (builtins::Error err = repo::WriteCachedJsonFile(kClSummaryFile, clSummary{largest}, meta, *repository)) {
      return builtins::Throwf("Error writing cache file {}: {}", kClSummaryFile, err.Message());
    }
  }
  std::string message = "Successfully fetched changelists to cache. Run `tavix get cls` to list them.";
  return ServerReply(
      te::CmdGenericAction{message},
      [damagedText](const te::CmdGenericAction& a) { return damagedText + builtins::Green(a.Message) + "\n"; },
      [](const te::CmdGenericAction& a) { return a.ToProto(); });
}

// --- the listing ------------------------------------------------------------------

// The time of a changelist as people read it, "" for none.
builtins::Result<std::string> timeText(const std::string& seconds) {
  if (seconds.empty()) return std::string();
  auto value = changeNumber(seconds);
  if (!value) return builtins::Throwf("invalid changelist time \"{}\"", seconds);
  time_t when = static_cast<time_t>(*value);
  struct tm local {};
  if (!localtime_r(&when, &local)) return builtins::Throwf("invalid changelist time \"{}\"", seconds);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text);
}

// Why timeText cannot show the time, or nothing when it can: every time up
// to the year 9999 is known to be showable without asking the calendar.
builtins::Error timeProblem(const std::string& seconds) {
  constexpr int64_t kEndOf9999 = 253402300799;
  auto value = changeNumber(seconds);
  if (seconds.empty() || (value && *value <= kEndOf9999)) return {};
  auto when = timeText(seconds);
  return when.ok() ? builtins::Error() : when.error();
}

// Appends timeText's text. A listing of the whole cache shows ten thousand
// times and more, on several threads: each thread keeps a writer of its own,
// which asks the system for the zone's offset once an hour of times instead
// of once a time, under the system's lock.
builtins::Error appendTimeText(const std::string& seconds, std::string& text) {
  thread_local utils::TimeTextWriter times;
  auto value = changeNumber(seconds);
  if (value && times.AppendDateTime(*value, text)) return {};
  auto when = timeText(seconds);
  if (!when.ok()) return when.error();
  text += *when;
  return {};
}

// A listing of the whole cache is ten thousand entries and more, so each is
// appended piece by piece to the one text, without strings of its own.
builtins::Error appendChangelistText(const tavix::CmdGetChangelist& entry, std::string& text) {
  using builtins::Style;
  const tavix::Q7ChangesResponse& cl = entry.Changelist;
  text += '#';
  builtins::AppendStyled(text, Style::Bold, {cl.Change});
  if (cl.Change == "default") {
    text.append(" (").append(cl.Client).append(")\n\n");
  } else {
    text.append(" [").append(cl.Status).append("] by ").append(cl.User).append(" (").append(cl.Client);
    text.append(") at ");
    if (builtins::Error err = appendTimeText(cl.Time, text)) return err;
    text.append(" ");
    for (const repo::VersionExchange& exchange : entry.Exchanges) {
      std::string_view icon = exchange.ExchangeType == repo::ExchangeType_Submit ? "\u2B06\uFE0F" : "\u2B07\uFE0F";
      builtins::AppendStyled(text, Style::Gray, {" [", icon, " ", print::ShortenPrintableHash(exchange.Hash), "]"});
    }
    text.append("\n\n");
  }
  std::string description = print::WrapStringWithIndent(cl.Desc, 72, "  ");
  builtins::AppendStyled(text, Style::Gray, {description});
  text += '\n';
  if (description.size() > 2) text += '\n';
  if (entry.Files.empty()) {
    builtins::AppendStyled(text, Style::Gray, {"  (No files in changelist)\n"});
    text += '\n';
    return {};
  }
  for (const tavix::Q7FileResponse& file : entry.Files) {
    text.append("  ");
    builtins::AppendStyled(text, Style::Gray, {TypeTag(file.Type)});
    builtins::AppendStyled(text, Style::Gray, {" [", file.Action, "]"});
    text += ' ';
    AppendActionColour(text, file.Action, file.DepotFile);
    builtins::AppendStyled(text, Style::Gray, {"#", file.Rev});
    text += '\n';
  }
  text += '\n';
  return {};
}

// The human listing, after the hints. A listing of the whole cache runs to
// megabytes, so it is written in pieces; a time that cannot be shown fails
// it before any of it is written.
builtins::Error writeChangelistsText(const tavix::CmdGetChangelists& list, std::string hints,
                                     const print::Output& out) {
  if (list.Changelists.empty()) return out.Write(hints + "No changelists to show.\n");
  for (const tavix::CmdGetChangelist& entry : list.Changelists) {
    if (entry.Changelist.Change == "default") continue;
    if (builtins::Error err = timeProblem(entry.Changelist.Time)) return err;
  }
  constexpr size_t kPiece = 256 * 1024;
  std::string text = std::move(hints);
  text.reserve(kPiece + 4096);
  for (const tavix::CmdGetChangelist& entry : list.Changelists) {
    if (builtins::Error err = appendChangelistText(entry, text)) return err;
    if (text.size() >= kPiece) {
      if (builtins::Error err = out.Write(text)) return err;
      text.clear();
    }
  }
  return text.empty() ? builtins::Error() : out.Write(text);
}

// Room for the JSON of a listing, so that its text is written into one
// buffer that never moves: the field names and punctuation of each record,
// and each text twice over for its escapes (a text of control characters
// takes more, and the buffer then grows as any string does). Pages of the
// buffer that the text does not reach are never touched.
size_t jsonSizeBound(const tavix::CmdGetChangelists& list) {
  size_t bound = 4096;
  for (const tavix::CmdGetChangelist& entry : list.Changelists) {
    const tavix::Q7ChangesResponse& cl = entry.Changelist;
    bound += 512 + 160 * entry.Exchanges.size();
    for (const std::string* text : {&cl.Change, &cl.ChangeType, &cl.Client, &cl.Desc, &cl.OldChange, &cl.Path,
                                    &cl.Status, &cl.Time, &cl.User}) {
      bound += 2 * text->size();
    }
    for (const tavix::Q7FileResponse& file : entry.Files) {
      bound += 128 + 2 * (file.Action.size() + file.ClientFile.size() + file.DepotFile.size() + file.Rev.size() +
                          file.Type.size());
    }
  }
  return bound;
}

// A listing of the whole cache runs to megabytes: "json" is written straight
// from the records, without the document tree the other text formats build.
Reply changelistsReply(tavix::CmdGetChangelists list, std::string hints) {
  return Reply::Custom<tavix::CmdGetChangelists>(
      std::move(list),
      [hints = std::move(hints)](const tavix::CmdGetChangelists& record, const print::Output& out) -> builtins::Error {
        switch (out.format()) {
          case print::Format::Human:
            return writeChangelistsText(record, hints, out);
          case print::Format::Proto:
            return out.PrintProto(record.ToProto());
          case print::Format::Json: {
            print::Header header{std::string(tavix::CmdGetChangelists::kTypeName), "response", 0};
            std::string bytes;
            bytes.reserve(jsonSizeBound(record));
            utils::AdviseHugePages(bytes.data(), bytes.capacity());
            print::AppendJson(print::OutputEnvelope<tavix::CmdGetChangelists>{header, &record}, bytes);
            return out.PrintEncodedEnvelope(std::move(bytes));
          }
          default:
            return out.PrintObject(record);
        }
      });
}

std::string hintLine(std::string_view text) { return builtins::Yellow(text) + "\n"; }

// A listing made in parts by several threads (RenderSubmittedClsByBounds),
// in the human or the json format, written part by part.
struct renderedListing {
  std::string head;
  RenderedCls body;
  std::string tail;
};

void fillExchanges(tavix::CmdGetChangelist& entry, const repo::RepositorySnapshot& snapshot) {
  const auto* exchanges = repo::GetExchangesByChangelist(snapshot, entry.Changelist.Change);
  if (exchanges) {
    entry.Exchanges = *exchanges;
  } else {
    entry.Exchanges.clear();
  }
}

// The listing of a query without a count, made bucket by bucket instead of
// from the entries gathered in one list; nothing when the query or the cache
// needs the gathered list (see RenderSubmittedClsByBounds).
builtins::Result<std::optional<Reply>> listByBounds(const SubmittedClsQuery& query, int64_t latestChange,
                                                    std::string hints, const repo::Repository& repository,
                                                    print::Format format, BucketCrew& crew) {
  // Exchanges are looked up as the entries are written, in a snapshot this
  // thread takes while the crew reads the first buckets. A snapshot that
  // cannot be taken is reported by the gathered listing, and only when it
  // selects something.
  std::optional<builtins::Result<repo::RepositorySnapshot>> snapshot;
  std::atomic<bool> taken{false};
  auto takeSnapshot = [&] {
    // The writers wait for it, however taking it ends.
    struct announce {
      std::atomic<bool>& taken;
      ~announce() {
        taken = true;
        taken.notify_all();
      }
    } whenDone{taken};
    snapshot.emplace(repository.TakeSnapshotOnlyMeta({}));
  };
  bool human = format == print::Format::Human;
  ClPartWriter write = [&](std::span<tavix::CmdGetChangelist> entries, std::string& part) -> builtins::Error {
    taken.wait(false);
    if (!snapshot || !snapshot->ok()) return {};
    for (tavix::CmdGetChangelist& entry : entries) {
      fillExchanges(entry, **snapshot);
      if (human) {
        if (builtins::Error err = appendChangelistText(entry, part)) return err;
      } else {
        part += ',';
        print::AppendJson(entry, part);
      }
    }
    return {};
  };
  auto rendered = RenderSubmittedClsByBounds(
      query, latestChange,
      [&](const std::string& name, ClBucketBuffers& into) { return ReadClBucketInto(repository, name, into); },
      write, crew, takeSnapshot);
  if (snapshot && !snapshot->ok()) return std::optional<Reply>();
  if (!rendered.ok()) return builtins::ThrowErr(rendered.error());
  if (!*rendered) return std::optional<Reply>();

  renderedListing listing;
  if (human) {
    if ((*rendered)->scopeExceeded) {
      hints += hintLine(
          "The requested scope exceeds the cached Changelists. Should this be unexpected, update the cache with "
          "`tavix fetch changelists`");
    }
    listing.head = std::move(hints);
    if (!(*rendered)->any) listing.head += "No changelists to show.\n";
  } else {
    // The envelope of an empty list, split where the entries go.
    tavix::CmdGetChangelists none;
    print::Header header{std::string(tavix::CmdGetChangelists::kTypeName), "response", 0};
    std::string frame;
    print::AppendJson(print::OutputEnvelope<tavix::CmdGetChangelists>{header, &none}, frame);
    size_t open = frame.rfind("[]") + 1;
    listing.head = frame.substr(0, open);
    listing.tail = frame.substr(open) + "\n";
  }
  listing.body = std::move(**rendered);
  return std::optional<Reply>(Reply::Custom<renderedListing>(
      std::move(listing), [](const renderedListing& listing, const print::Output& out) -> builtins::Error {
        bool human = out.format() == print::Format::Human;
        auto put = [&](std::string_view bytes) {
          if (bytes.empty()) return builtins::Error();
          return human ? out.Write(bytes) : out.WriteResultPart(bytes);
        };
        if (builtins::Error err = put(listing.head)) return err;
        // Every entry of a json part follows a comma; the first one of all
        // none.
        bool first = !human;
        for (std::string_view text : listing.body.pieces) {
          if (first && !text.empty()) {
            text.remove_prefix(1);
            first = false;
          }
          if (builtins::Error err = put(text)) return err;
        }
        return put(listing.tail);
      }));
}

// A listing without a count, in the human or the json format, can be long:
// it is made bucket by bucket by a crew of threads (listByBounds).
bool listsByBuckets(const Invocation& inv, const ServerFlags& flags) {
  print::Format format = inv.out.format();
  return flags.Text("count").empty() && (format == print::Format::Human || format == print::Format::Json);
}

// The submitted changelists of the cache that the flags select.
builtins::Result<Reply> listSubmittedCls(const Invocation& inv, const ServerFlags& flags) {
  bool human = inv.out.format() == print::Format::Human;
  // The crew's threads start meanwhile.
  std::optional<BucketCrew> crew;
  if (listsByBuckets(inv, flags)) crew.emplace();
  auto repository = inv.OpenRepository();
  if (!repository.ok()) return builtins::ThrowErr(repository.error());
  SubmittedClsQuery query{flags.Text("upper-bound"), flags.Text("lower-bound"), flags.Text("count")};
  if (!query.upperBound.empty() && !query.lowerBound.empty() && !query.count.empty()) {
    return builtins::Throw("Cannot set --upper-bound, --lower-bound, and --count.");
  }

  std::string hints;
  clSummary summary;
  auto meta = repo::ReadCachedJsonFile(kClSummaryFile, summary, *repository);
  if (!meta.ok()) {
    if (!meta.error().IsNotExist()) return builtins::ThrowErr(meta.error());
    if (human) {
      return changelistsReply(
          {}, hintLine("No cache has been initialized. Run `tavix fetch cls` to fetch changes from the server."));
    }
  } else if (std::chrono::system_clock::now() > meta->Timestamp + std::chrono::nanoseconds(meta->TTW)) {
    hints += hintLine(
        "The cache has not been updated in a while and might be outdated. Call `tavix fetch cls` to update.");
  }

  if (crew) {
    auto listed = listByBounds(query, summary.LatestChange, hints, *repository, inv.out.format(), *crew);
    if (!listed.ok()) return builtins::ThrowErr(listed.error());
    if (*listed) return std::move(**listed);
  }
  auto selection = SelectSubmittedCls(query, summary.LatestChange,
                                      [&](const std::string& name) { return readBucket(*repository, name); });
  if (!selection.ok()) return builtins::ThrowErr(selection.error());
  if (selection->scopeExceeded) {
    hints += hintLine(
        "The requested scope exceeds the cached Changelists. Should this be unexpected, update the cache with "
        "`tavix fetch changelists`");
  }
  if (!selection->changelists.empty()) {
    auto snapshot = repository->TakeSnapshotOnlyMeta({});
    if (!snapshot.ok()) return builtins::ThrowErr(snapshot.error());
    for (tavix::CmdGetChangelist& entry : selection->changelists) fillExchanges(entry, *snapshot);
  }
  return changelistsReply({std::move(selection->changelists)}, human ? hints : std::string());
}

builtins::Result<Reply> getChangelists(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  if (flags.Bool("pending")) {
    auto pending = getPendingClsImpl(*options);
    if (!pending.ok()) return builtins::ThrowErr(pending.error());
    return changelistsReply({std::move(*pending)}, {});
  }
  // The listing reads only the repository's files, while the workspace
  // check waits on the server: the listing is made meanwhile, and it is the
  // answer only when the check passes. The longer of the two stays on this
  // thread, the other waiting for a thread to start: a listing without a
  // count (made by a crew of threads) is the longer, a page the shorter.
  builtins::Error verified;
  std::function<void()> verify = [&] { verified = tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd)); };
  std::optional<builtins::Result<Reply>> listed;
  std::function<void()> list = [&] { listed.emplace(listSubmittedCls(inv, flags)); };
  bool listingIsLonger = listsByBuckets(inv, flags);
  // What the other thread throws is thrown again here, where the run's end
  // reports it.
  std::exception_ptr thrown;
  {
    utils::AsideThread other([&thrown, &work = listingIsLonger ? verify : list] {
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    (listingIsLonger ? list : verify)();
  }
  if (thrown) std::rethrow_exception(thrown);
  if (verified) return builtins::ThrowErr(verified);
  return std::move(*listed);
}

}  // namespace

void registerServerChangelistCommands(Tree& tree) {
  AddServerCommand(tree, "fetch changelists", fetchChangelists);
  AddServerCommand(tree, "get changelists", getChangelists);
}

}  // namespace cmd
