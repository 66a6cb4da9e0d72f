#include "cmd/changelist_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <thread>

#include "core/builtins/throw.h"
#include "core/tavix_errors/tavix_errors.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// The bucket of a change. Unsigned: the bucket of the largest changes lies
// above the largest signed number.
uint64_t bucketOf(int64_t change, int64_t width) {
  if (change <= width) return static_cast<uint64_t>(width);
  auto c = static_cast<uint64_t>(change), w = static_cast<uint64_t>(width);
  return w * (c / w + (c % w != 0 ? 1 : 0));
}

std::string bucketName(uint64_t bucket) { return fmt::format("cls_{}.json", bucket); }

builtins::Result<int64_t> parseFlag(const std::string& text, std::string_view flag) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return builtins::Throwf("invalid value \"{}\" for --{}: not a whole number", text, flag);
  }
  return value;
}

builtins::Result<int64_t> parseBound(const std::string& text, std::string_view flag) {
  auto value = parseFlag(text, flag);
  if (!value.ok()) return value;
  if (*value < 0) return builtins::Throwf("The flag --{} cannot be a negative value.", flag);
  return value;
}

// Reads a neighbour bucket; a missing one reads as empty and exceeds the
// scope.
builtins::Error readNeighbour(const std::string& name, const ClBucketReader& readBucket,
                              std::vector<tavix::CmdGetChangelist>& into, bool& exceeded) {
  auto entries = readBucket(name);
  if (entries.ok()) {
    into = std::move(*entries);
    return {};
  }
  if (!entries.error().IsNotExist()) return builtins::ThrowErr(entries.error());
  exceeded = true;
  return {};
}

using BucketRead = builtins::Result<std::vector<tavix::CmdGetChangelist>>;

// Reads the buckets, in order. Decoding is most of a long listing's time and
// the buckets are independent, so a long range is read by a few threads.
std::vector<BucketRead> readBuckets(const std::vector<std::string>& names, const ClBucketReader& readBucket) {
  std::vector<std::optional<BucketRead>> slots(names.size());
  ForEachBucketSpread(names.size(), [&](size_t i) { slots[i].emplace(readBucket(names[i])); });
  std::vector<BucketRead> read;
  read.reserve(names.size());
  for (auto& slot : slots) read.push_back(std::move(*slot));
  return read;
}

}  // namespace

void ForEachBucketSpread(size_t count, const std::function<void(size_t)>& work) {
  constexpr size_t kBucketsPerThread = 8;
  constexpr unsigned kMostThreads = 4;
  size_t threads =
      std::min<size_t>({count / kBucketsPerThread, kMostThreads, std::max(1u, std::thread::hardware_concurrency())});
  auto every = [&](size_t first, size_t step) {
    for (size_t i = first; i < count; i += step) work(i);
  };
  if (threads <= 1) return every(0, 1);
  std::vector<std::jthread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(every, t, threads);
  every(0, threads);
}

std::string getClCacheFilenameFromChange(int64_t change, int64_t width) {
  if (width < 1) return {};
  return bucketName(bucketOf(change, width));
}

builtins::Result<ClCacheRange> getClCacheFilenamesInRange(int64_t lower, int64_t upper, int64_t width) {
  if (width < 1) return builtins::Throw("Increment for Changelist cache must be greater than 0.");
  if (upper < lower) return builtins::Throw("Lower bound cannot be greater than upper bound");
  ClCacheRange range;
  uint64_t first = bucketOf(lower, width);
  uint64_t last = bucketOf(upper, width);
  auto w = static_cast<uint64_t>(width);
  for (uint64_t bucket = first; bucket <= last; bucket += w) range.names.push_back(bucketName(bucket));
  if (first != w) range.previous = bucketName(first - w);
  range.next = bucketName(last + w);
  return range;
}

builtins::Result<SubmittedClsSelection> SelectSubmittedCls(const SubmittedClsQuery& query, int64_t latestChange,
                                                           const ClBucketReader& readBucket) {
  if (!query.upperBound.empty() && !query.lowerBound.empty() && !query.count.empty()) {
    return builtins::Throw("Cannot set --upper-bound, --lower-bound, and --count.");
  }
  int64_t upper = latestChange;
  if (!query.upperBound.empty()) {
    auto value = parseBound(query.upperBound, "upper-bound");
    if (!value.ok()) return builtins::ThrowErr(value.error());
    upper = std::min(upper, *value);
  }
  int64_t lower = 0;
  if (!query.lowerBound.empty()) {
    auto value = parseBound(query.lowerBound, "lower-bound");
    if (!value.ok()) return builtins::ThrowErr(value.error());
    lower = *value;
  }
  SubmittedClsSelection selection;
  if (latestChange < lower) return selection;
  if (upper < lower) return builtins::Throw("Lower bound cannot be greater than upper bound");

  int64_t count = 0;
  int64_t lo = lower, hi = upper;
  bool counted = !query.count.empty();
  bool fromLower = !query.lowerBound.empty();
  if (counted) {
    auto value = parseFlag(query.count, "count");
    if (!value.ok()) return builtins::ThrowErr(value.error());
    count = *value;
    // Asking for no changelists is answered with none.
    if (count == 0) return selection;
    if (fromLower && query.upperBound.empty()) {
      hi = lower + count;
    } else {
      lo = std::max<int64_t>(upper - count + 1, 0);
    }
  }
  auto range = getClCacheFilenamesInRange(lo, hi, kClBucketWidth);
  if (!range.ok()) return builtins::ThrowErr(range.error());

  std::vector<tavix::CmdGetChangelist> entries;
  bool incomplete = false;
  std::vector<BucketRead> buckets = readBuckets(range->names, readBucket);
  size_t total = 0;
  for (const BucketRead& bucket : buckets) total += bucket.ok() ? bucket->size() : 0;
  entries.reserve(total);
  for (BucketRead& bucket : buckets) {
    if (!bucket.ok()) {
      if (!bucket.error().IsNotExist()) return builtins::ThrowErr(bucket.error());
      incomplete = true;
      continue;
    }
    entries.insert(entries.end(), std::make_move_iterator(bucket->begin()), std::make_move_iterator(bucket->end()));
  }
  bool warns = counted || (!query.upperBound.empty() && fromLower);
  selection.scopeExceeded = warns && incomplete;
  if (entries.empty()) return selection;

  auto firstAtOrAbove = [&entries](int64_t bound) {
    auto it = std::find_if(entries.begin(), entries.end(), [bound](const auto& e) { return e.Change >= bound; });
    return static_cast<int64_t>(it - entries.begin());
  };
  auto afterLastAtOrBelow = [&entries](int64_t bound) {
    auto it = std::find_if(entries.rbegin(), entries.rend(), [bound](const auto& e) { return e.Change <= bound; });
    return static_cast<int64_t>(entries.rend() - it);
  };

  int64_t from = 0, to = 0;
  if (counted && !fromLower) {
    to = afterLastAtOrBelow(upper);
    from = to - count;
    if (from < 0 && !range->previous.empty()) {
      std::vector<tavix::CmdGetChangelist> previous;
      bool missing = false;
      if (builtins::Error err = readNeighbour(range->previous, readBucket, previous, missing)) return err;
      if (missing && !incomplete) selection.scopeExceeded = true;
      auto n = static_cast<int64_t>(previous.size());
      entries.insert(entries.begin(), std::make_move_iterator(previous.begin()),
                     std::make_move_iterator(previous.end()));
      from = std::max<int64_t>(from + n, 0);
      to += n;
    }
    from = std::max<int64_t>(from, 0);
  } else if (counted) {
    from = firstAtOrAbove(lower);
    to = from + count;
    if (to > static_cast<int64_t>(entries.size()) && !range->next.empty()) {
      std::vector<tavix::CmdGetChangelist> next;
      bool missing = false;
      if (builtins::Error err = readNeighbour(range->next, readBucket, next, missing)) return err;
      if (missing && !incomplete) selection.scopeExceeded = true;
      entries.insert(entries.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    }
    to = std::min<int64_t>(to, static_cast<int64_t>(entries.size()));
  } else {
    from = firstAtOrAbove(lower);
    to = afterLastAtOrBelow(upper);
  }
  if (from >= to) return selection;
  if (from == 0 && to == static_cast<int64_t>(entries.size())) {
    selection.changelists = std::move(entries);
    return selection;
  }
  selection.changelists.assign(std::make_move_iterator(entries.begin() + from),
                               std::make_move_iterator(entries.begin() + to));
  return selection;
}

std::vector<tavix::Q7FileResponse> DescribedFiles(const q7::Dictionary& described) {
  std::vector<tavix::Q7FileResponse> files;
  for (size_t i = 0;; ++i) {
    auto field = [&](std::string_view key) { return described.find(fmt::format("{}{}", key, i)); };
    auto action = field("action"), depotFile = field("depotFile"), rev = field("rev"), type = field("type");
    if (action == described.end() || depotFile == described.end() || rev == described.end() ||
        type == described.end()) {
      return files;
    }
    files.push_back({.Action = action->second, .DepotFile = depotFile->second, .Rev = rev->second,
                     .Type = type->second});
  }
}

builtins::Result<std::vector<tavix::CmdGetChangelist>> DescribeChanges(std::vector<tavix::Q7ChangesResponse> changes,
                                                                       bool takeDescription,
                                                                       const tavix::GlobalFlags& options) {
  // One server call describes a bucket's worth of changes: a fetch of N
  // buckets then makes N calls for the files instead of one per change.
  std::vector<tavix::CmdGetChangelist> entries;
  for (size_t start = 0; start < changes.size(); start += kClDescribeBatch) {
    size_t end = std::min(changes.size(), start + kClDescribeBatch);
    std::vector<std::string> words{"describe"};
    for (size_t i = start; i < end; ++i) words.push_back(changes[i].Change);
    auto described = tavix::RunQ7Command(words, {}, options);
    if (!described.ok()) return builtins::ThrowErr(described.error());
    std::vector<const q7::Dictionary*> answers = DescribedInOrder(
        std::span<const tavix::Q7ChangesResponse>(changes).subspan(start, end - start), *described);
    for (size_t i = start; i < end; ++i) {
      const q7::Dictionary* dict = answers[i - start];
      if (!dict) continue;
      tavix::Q7ChangesResponse& change = changes[i];
      if (auto desc = dict->find("desc"); takeDescription && desc != dict->end()) change.Desc = desc->second;
      entries.push_back({.Change = 0, .Exchanges = {}, .Changelist = std::move(change), .Files = DescribedFiles(*dict)});
    }
  }
  return entries;
}

std::vector<const q7::Dictionary*> DescribedInOrder(std::span<const tavix::Q7ChangesResponse> changes,
                                                    const std::vector<q7::Q7Result>& results) {
  std::vector<const q7::Dictionary*> answers(changes.size(), nullptr);
  size_t next = 0;
  for (const q7::Q7Result& result : results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict) continue;
    // Answers name their change; one that does not takes the next change
    // still without an answer.
    size_t at = changes.size();
    if (auto named = dict->find("change"); named != dict->end()) {
      for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].Change == named->second && !answers[i]) {
          at = i;
          break;
        }
      }
    } else {
      while (next < changes.size() && answers[next]) ++next;
      at = next;
    }
    if (at < changes.size()) answers[at] = dict;
  }
  return answers;
}

builtins::Result<std::vector<tavix::CmdGetChangelist>> getPendingClsImpl(const tavix::GlobalFlags& options) {
  if (options.Cwd.empty()) {
    return builtins::ThrowErr(te::BuildTavixError(te::CategoryInvocation, te::ErrorCodeInvocation_InvalidWorkdir,
                                                  "invalid working directory",
                                                  "Cannot query pending changelists without working directory.")
                                  .ToError());
  }
  std::string cwd = options.Cwd;
  std::replace(cwd.begin(), cwd.end(), '\\', '/');
  builtins::AbsPath dir = builtins::NewAbsPath(cwd);
  std::string client = tavix::GetQ7Client(dir);

  std::vector<tavix::CmdGetChangelist> list;
  if (!client.empty()) {
    auto opened = tavix::RunQ7Command({"opened", "-c", "default", "-C", client}, {}, options);
    if (!opened.ok()) return builtins::ThrowErr(opened.error());
    auto files = tavix::UnpackQ7Response<tavix::Q7FileResponse>(*opened);
    if (!files.ok()) return builtins::ThrowErr(files.error());
    tavix::CmdGetChangelist defaultEntry;
    defaultEntry.Changelist.Change = "default";
    defaultEntry.Changelist.ChangeType = "default";
    defaultEntry.Changelist.Client = client;
    defaultEntry.Changelist.User = tavix::GetQ7User(dir);
    defaultEntry.Files = std::move(files->Records);
    list.push_back(std::move(defaultEntry));
  }
  std::vector<std::string> words{"changes", "-l", "--me", "-s", "pending"};
  if (!client.empty()) words.insert(words.end(), {"-c", client});
  auto results = tavix::RunQ7Command(words, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto changes = tavix::UnpackQ7Response<tavix::Q7ChangesResponse>(*results);
  if (!changes.ok()) return builtins::ThrowErr(changes.error());
  auto pending = DescribeChanges(std::move(changes->Records), false, options);
  if (!pending.ok()) return builtins::ThrowErr(pending.error());
  list.insert(list.end(), std::make_move_iterator(pending->begin()), std::make_move_iterator(pending->end()));
  return list;
}

}  // namespace cmd
