/*
 * Names the bucket files that hold submitted changes and answers listing queries from them,
 * reading through callbacks the caller passes. planQuery turns the flag texts into bounds and
 * bucket names for two consumers: SelectSubmittedCls gathers the entries and cuts out an index
 * window, while RenderSubmittedClsByBounds writes text bucket by bucket on a BucketCrew, or hands
 * back an empty optional when the first must be used. Threads claim work from one atomic index and
 * write to slots or buffers of their own, so results need no lock. DescribeChanges and
 * getPendingClsImpl build their entries from server answers instead.
 */
#include "cmd/changelist_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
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
  // Tested before the casts, since a negative change cast to unsigned would become a huge number.
  if (change <= width) return static_cast<uint64_t>(width);
  auto c = static_cast<uint64_t>(change), w = static_cast<uint64_t>(width);
  // Rounds up to a multiple of the width: with width 64, change 128 stays in bucket 128, while 129
  // gives 2 with a remainder and so 3 * 64 = 192.
  return w * (c / w + (c % w != 0 ? 1 : 0));
}

std::string bucketName(uint64_t bucket) { return fmt::format("cls_{}.json", bucket); }

builtins::Result<int64_t> parseFlag(const std::string& text, std::string_view flag) {
  int64_t value = 0;
  // from_chars reports empty text and numbers beyond 64 bits through ec; comparing end with the
  // end of the text also refuses trailing characters, as in "12a".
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
  // One slot for each name, filled by whichever thread takes that index. The optionals let the
  // slots exist before there are results to put in them.
  std::vector<std::optional<BucketRead>> slots(names.size());
  ForEachBucketSpread(names.size(), [&](size_t i) { slots[i].emplace(readBucket(names[i])); });
  std::vector<BucketRead> read;
  read.reserve(names.size());
  for (auto& slot : slots) read.push_back(std::move(*slot));
  return read;
}

}  // namespace

// The division keeps short ranges on the caller's thread: 7 buckets give 0, raised to 1. With four
// processors or more, 20 buckets give 2 and 100 give 4. RenderSubmittedClsByBounds sizes its
// per-thread state with this function and Share limits its threads with it, so both must pass the
// same count.
size_t BucketRuns(size_t count) {
  constexpr size_t kBucketsPerThread = 8;
  constexpr unsigned kMostThreads = 4;
  // Asked once: the system reads a file to answer.
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min<size_t>({count / kBucketsPerThread, kMostThreads, processors}));
}

void ForEachBucketShared(size_t count, size_t chunk,
                         const std::function<void(size_t thread, size_t begin, size_t end)>& work) {
  BucketCrew(BucketRuns(count)).Share(count, chunk, work);
}

void ForEachBucketSpread(size_t count, const std::function<void(size_t)>& work) {
  ForEachBucketShared(count, 1, [&](size_t, size_t begin, size_t) { work(begin); });
}

BucketCrew::BucketCrew(size_t threads) : threads_(std::max<size_t>(1, threads)) {
  // A crew of one has no helpers; Share then does the whole job on the calling thread.
  if (threads_ < 2) return;
  // Starting a thread costs its starter as much as the thread: the caller
  // starts one, which starts the rest and waits for them when its work is
  // done. Each starts aside, so as not to take its starter's processor.
  foreman_ = utils::AsideThread([this] {
    std::vector<utils::AsideThread> crew;
    // Number 0 is the caller and 1 the foreman, so a crew of four starts 2 and 3 here. The vector
    // lives until work(1) returns, and joining foreman_ therefore waits for the whole crew.
    for (size_t t = 2; t < threads_; ++t) crew.emplace_back([this, t] { work(t); });
    work(1);
  });
}

void BucketCrew::work(size_t thread) {
  std::unique_lock hold(lock_);
  wake_.wait(hold, [this] { return job_ || released_; });
  const std::function<void(size_t)>* job = job_;
  hold.unlock();
  // A job is run even when released_ is set too, as it is for a helper that wakes late in Share;
  // it takes what chunks remain, if any.
  if (job) (*job)(thread);
}

BucketCrew::~BucketCrew() { release(); }

void BucketCrew::release() {
  {
    // Setting the flag under the lock keeps it from falling between a helper's test and its sleep,
    // where the notification would be lost.
    std::lock_guard hold(lock_);
    released_ = true;
  }
  wake_.notify_all();
  if (foreman_.joinable()) foreman_.join();
}

void BucketCrew::Share(size_t count, size_t chunk,
                       const std::function<void(size_t thread, size_t begin, size_t end)>& work,
                       const std::function<void()>& meanwhile) {
  // Chunks go out in order to whichever of the threads that share is free.
  std::atomic<size_t> next{0};
  // A crew may be larger than the job needs: with 16 buckets at most two threads share, and
  // helpers 2 and 3 return from `take` at once.
  size_t sharing = std::min(threads_, BucketRuns(count));
  std::function<void(size_t)> take = [&](size_t thread) {
    if (thread >= sharing) return;
    // fetch_add gives each start to one thread, so 5 items in chunks of 2 go out as [0,2), [2,4)
    // and [4,5). The chunk must be at least 1 for the loop to advance. One thread's chunks come in
    // rising order, which lets RenderSubmittedClsByBounds join their texts.
    for (size_t begin = next.fetch_add(chunk); begin < count; begin = next.fetch_add(chunk)) {
      work(thread, begin, std::min(count, begin + chunk));
    }
  };
  {
    std::lock_guard hold(lock_);
    job_ = &take;
  }
  wake_.notify_all();
  // What this thread throws is thrown again once the helpers are done with
  // the job, whose state ends with this call.
  std::exception_ptr thrown;
  try {
    if (meanwhile) meanwhile();
    take(0);
  } catch (...) {
    thrown = std::current_exception();
  }
  // The helpers reach `take`, `next` and `work` by pointer or reference, so they must be joined
  // before this call ends, by return or by throw. That uses up the crew, hence the single call.
  release();
  if (thrown) std::rethrow_exception(thrown);
}

std::string getClCacheFilenameFromChange(int64_t change, int64_t width) {
  if (width < 1) return {};
  return bucketName(bucketOf(change, width));
}

// Both ends are inclusive. With width 64, bounds 60 and 130 give names for buckets 64, 128 and
// 192, an empty previous, and 256 as next.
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

namespace {

// What a query asks of the cache: its bounds, its count and the buckets to
// read; `none` when it selects nothing without reading any.
struct queryPlan {
  int64_t lower = 0, upper = 0, count = 0;
  // fromLower picks the side a count runs from: upward from the lower bound, or back from the
  // upper one. warns says that a missing bucket is to be reported.
  bool counted = false, fromLower = false, warns = false, none = false;
  ClCacheRange range;
};

builtins::Result<queryPlan> planQuery(const SubmittedClsQuery& query, int64_t latestChange) {
  if (!query.upperBound.empty() && !query.lowerBound.empty() && !query.count.empty()) {
    return builtins::Throw("Cannot set --upper-bound, --lower-bound, and --count.");
  }
  queryPlan plan;
  plan.upper = latestChange;
  if (!query.upperBound.empty()) {
    auto value = parseBound(query.upperBound, "upper-bound");
    if (!value.ok()) return builtins::ThrowErr(value.error());
    plan.upper = std::min(plan.upper, *value);
  }
  if (!query.lowerBound.empty()) {
    auto value = parseBound(query.lowerBound, "lower-bound");
    if (!value.ok()) return builtins::ThrowErr(value.error());
    plan.lower = *value;
  }
  // Decided before the bounds are compared, because upper has been cut to latestChange: with the
  // newest change 100, bounds 150 to 200 become 150 to 100, which is an empty answer and not a
  // mistake in the flags.
  plan.none = latestChange < plan.lower;
  if (plan.none) return plan;
  if (plan.upper < plan.lower) return builtins::Throw("Lower bound cannot be greater than upper bound");

  int64_t lo = plan.lower, hi = plan.upper;
  plan.counted = !query.count.empty();
  plan.fromLower = !query.lowerBound.empty();
  plan.warns = plan.counted || (!query.upperBound.empty() && plan.fromLower);
  if (plan.counted) {
    auto value = parseFlag(query.count, "count");
    if (!value.ok()) return builtins::ThrowErr(value.error());
    plan.count = *value;
    // Asking for no changelists is answered with none.
    plan.none = plan.count == 0;
    if (plan.none) return plan;
    if (plan.fromLower && query.upperBound.empty()) {
      // Lower 100 with count 10 plans for changes 100 to 110. Numbers may have gaps, so these
      // buckets can hold too few entries; SelectSubmittedCls then reads one neighbour.
      hi = plan.lower + plan.count;
    } else {
      // Upper 200 with count 10 gives 191 to 200, in buckets 192 and 256. A count of -3 gives lo
      // 204, above hi, which getClCacheFilenamesInRange refuses.
      lo = std::max<int64_t>(plan.upper - plan.count + 1, 0);
    }
  }
  auto range = getClCacheFilenamesInRange(lo, hi, kClBucketWidth);
  if (!range.ok()) return builtins::ThrowErr(range.error());
  plan.range = std::move(*range);
  return plan;
}

}  // namespace

builtins::Result<SubmittedClsSelection> SelectSubmittedCls(const SubmittedClsQuery& query, int64_t latestChange,
                                                           const ClBucketReader& readBucket) {
  auto planned = planQuery(query, latestChange);
  if (!planned.ok()) return builtins::ThrowErr(planned.error());
  const queryPlan& plan = *planned;
  SubmittedClsSelection selection;
  if (plan.none) return selection;

  std::vector<tavix::CmdGetChangelist> entries;
  bool incomplete = false;
  // Every bucket is read before a result is looked at, so the error returned is the first in
  // bucket order whichever thread finished first.
  std::vector<BucketRead> buckets = readBuckets(plan.range.names, readBucket);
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
  // Set ahead of the empty return, so that a listing with nothing in it still tells of missing
  // buckets.
  selection.scopeExceeded = plan.warns && incomplete;
  if (entries.empty()) return selection;

  // Both searches return positions, which can be shifted when a neighbour is inserted, where
  // iterators would be invalidated. For changes 3, 5, 9 and bounds 4 to 6 this gives 1 and the
  // next gives 2, leaving just 5. Without a match they give the size and 0, an empty window.
  auto firstAtOrAbove = [&entries](int64_t bound) {
    auto it = std::find_if(entries.begin(), entries.end(), [bound](const auto& e) { return e.Change >= bound; });
    return static_cast<int64_t>(it - entries.begin());
  };
  auto afterLastAtOrBelow = [&entries](int64_t bound) {
    auto it = std::find_if(entries.rbegin(), entries.rend(), [bound](const auto& e) { return e.Change <= bound; });
    return static_cast<int64_t>(entries.rend() - it);
  };

  int64_t from = 0, to = 0;
  if (plan.counted && !plan.fromLower) {
    to = afterLastAtOrBelow(plan.upper);
    // Goes negative by the number of entries lacking: 5 entries for a count of 8 give -3. If the
    // previous bucket adds 40, the window becomes 37 to 45; if it adds 2, from stops at 0 and 7
    // entries are selected.
    from = to - plan.count;
    if (from < 0 && !plan.range.previous.empty()) {
      std::vector<tavix::CmdGetChangelist> previous;
      bool missing = false;
      if (builtins::Error err = readNeighbour(plan.range.previous, readBucket, previous, missing)) return err;
      if (missing && !incomplete) selection.scopeExceeded = true;
      auto n = static_cast<int64_t>(previous.size());
      entries.insert(entries.begin(), std::make_move_iterator(previous.begin()),
                     std::make_move_iterator(previous.end()));
      from = std::max<int64_t>(from + n, 0);
      to += n;
    }
    from = std::max<int64_t>(from, 0);
  } else if (plan.counted) {
    from = firstAtOrAbove(plan.lower);
    to = from + plan.count;
    // New entries go to the end, so `from` needs no shift. From 2 with count 10 asks for 12; if 7
    // entries gain 3, `to` is cut to 10 and 8 are selected.
    if (to > static_cast<int64_t>(entries.size()) && !plan.range.next.empty()) {
      std::vector<tavix::CmdGetChangelist> next;
      bool missing = false;
      if (builtins::Error err = readNeighbour(plan.range.next, readBucket, next, missing)) return err;
      if (missing && !incomplete) selection.scopeExceeded = true;
      entries.insert(entries.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    }
    to = std::min<int64_t>(to, static_cast<int64_t>(entries.size()));
  } else {
    from = firstAtOrAbove(plan.lower);
    to = afterLastAtOrBelow(plan.upper);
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

builtins::Result<std::optional<RenderedCls>> RenderSubmittedClsByBounds(const SubmittedClsQuery& query,
                                                                        int64_t latestChange,
                                                                        const ClBucketIntoReader& read,
                                                                        const ClPartWriter& write,
                                                                        BucketCrew& crew,
                                                                        const std::function<void()>& meanwhile) {
  auto planned = planQuery(query, latestChange);
  if (!planned.ok()) return builtins::ThrowErr(planned.error());
  const queryPlan& plan = *planned;
  // Returned ahead of Share, so `meanwhile` has not run and the crew is unused; when the order
  // check further down gives up, both have been used.
  if (plan.counted && !plan.none) return std::optional<RenderedCls>();
  RenderedCls rendered;
  if (plan.none) return std::optional<RenderedCls>(std::move(rendered));

  // The buckets are handed out a few at a time to whichever thread is free,
  // and each thread appends the text of the buckets it takes to a buffer of
  // its own: the listing is the chunks' texts in bucket order.
  constexpr size_t kChunk = 2;
  struct chunk {
    size_t thread = 0, begin = 0, end = 0;  // its text in that thread's buffer
    builtins::Error readFailure, writeFailure;
    bool missing = false, any = false;
    // The chunk's changes ascend, from `first` to `last` when it has any.
    bool ascending = true, seen = false;
    int64_t first = 0, last = 0;
  };
  const std::vector<std::string>& names = plan.range.names;
  // Rounded up, so 5 names make 3 chunks; Share's starts 0, 2 and 4 divided by kChunk are their
  // indices.
  std::vector<chunk> chunks((names.size() + kChunk - 1) / kChunk);
  size_t threads = BucketRuns(names.size());
  std::vector<utils::LargeBuffer> texts(threads);
  // Each thread's reading buffers and bucket text, kept from bucket to bucket
  // for their memory.
  struct scratch {
    ClBucketBuffers buffers;
    std::string bucketText;
  };
  std::vector<scratch> scratchOf(threads);
  crew.Share(names.size(), kChunk, [&](size_t thread, size_t begin, size_t end) {
    auto& [buffers, bucketText] = scratchOf[thread];
    chunk& part = chunks[begin / kChunk];
    part.thread = thread;
    part.begin = part.end = texts[thread].size();
    for (size_t i = begin; i < end; ++i) {
      if (builtins::Error err = read(names[i], buffers)) {
        if (err.IsNotExist()) {
          part.missing = true;
          continue;
        }
        // The other chunks carry on, and the failure to return is chosen after Share in chunk
        // order, so thread timing does not decide it.
        part.readFailure = err;
        return;
      }
      std::span<tavix::CmdGetChangelist> entries(buffers.entries.data(), buffers.count);
      // Starts as an empty window: for changes 66, 71, 74, 80 and bounds 70 to 75, from becomes 1
      // and to 3.
      size_t from = entries.size(), to = 0;
      for (size_t k = 0; k < entries.size(); ++k) {
        int64_t change = entries[k].Change;
        // part.last carries over from the chunk's previous bucket, so the step between buckets is
        // checked too. Equal numbers pass.
        if (part.seen && change < part.last) {
          part.ascending = false;
          return;
        }
        if (!part.seen) part.first = change;
        part.seen = true;
        part.last = change;
        if (change >= plan.lower && change <= plan.upper) {
          from = std::min(from, k);
          to = k + 1;
        }
      }
      // After a failed write the reading goes on, because a read failure or a break in the order
      // found later takes precedence.
      if (from >= to || part.writeFailure) continue;
      bucketText.clear();
      part.writeFailure = write(entries.subspan(from, to - from), bucketText);
      texts[thread].Append(bucketText);
      part.end = texts[thread].size();
      part.any = true;
    }
  }, meanwhile);

  // Checks the order across chunks, skipping those without entries: a chunk ending at 128 followed
  // by one starting at 100 gives up the rendering.
  bool seen = false;
  int64_t last = 0;
  for (const chunk& part : chunks) {
    if (!part.ascending || (seen && part.seen && part.first < last)) return std::optional<RenderedCls>();
    if (part.seen) last = part.last;
    seen = seen || part.seen;
  }
  // Two passes, so that a read failure in a late chunk wins over a write failure in an early one.
  for (const chunk& part : chunks) {
    if (part.readFailure) return builtins::ThrowErr(part.readFailure);
  }
  for (const chunk& part : chunks) {
    if (part.writeFailure) return part.writeFailure;
  }
  // The buffers move to their final owner before views of them are taken. Moving `rendered` later
  // hands over the vector's storage without relocating the buffers, so the pieces stay valid.
  rendered.texts = std::move(texts);
  for (const chunk& part : chunks) {
    rendered.any = rendered.any || part.any;
    rendered.scopeExceeded = rendered.scopeExceeded || (plan.warns && part.missing);
    if (part.end == part.begin) continue;
    std::string_view text = rendered.texts[part.thread].View().substr(part.begin, part.end - part.begin);
    // Chunks one thread took one after another join into one piece.
    std::string_view* previous = rendered.pieces.empty() ? nullptr : &rendered.pieces.back();
    // Touching ends mean no text lies between: chunks at 0 to 10 and 10 to 25 of one buffer become
    // a single piece of 25 bytes.
    if (previous && previous->data() + previous->size() == text.data()) {
      *previous = std::string_view(previous->data(), previous->size() + text.size());
    } else {
      rendered.pieces.push_back(text);
    }
  }
  return std::optional<RenderedCls>(std::move(rendered));
}

std::vector<tavix::Q7FileResponse> DescribedFiles(const q7::Dictionary& described) {
  std::vector<tavix::Q7FileResponse> files;
  // The indices are tried until one is incomplete: with action1 present but rev1 absent, the
  // result is the file at 0 alone, whatever follows.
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
    // The answers point into `described`, so they are used up within this round. Position i -
    // start in them belongs to changes[i].
    std::vector<const q7::Dictionary*> answers = DescribedInOrder(
        std::span<const tavix::Q7ChangesResponse>(changes).subspan(start, end - start), *described);
    for (size_t i = start; i < end; ++i) {
      const q7::Dictionary* dict = answers[i - start];
      if (!dict) continue;
      tavix::Q7ChangesResponse& change = changes[i];
      // The description is replaced before the change is moved into its entry. Moved-out changes
      // are not compared again, since the next batch starts after them.
      if (auto desc = dict->find("desc"); takeDescription && desc != dict->end()) change.Desc = desc->second;
      entries.push_back({.Change = 0, .Exchanges = {}, .Changelist = std::move(change), .Files = DescribedFiles(*dict)});
    }
  }
  return entries;
}

std::vector<const q7::Dictionary*> DescribedInOrder(std::span<const tavix::Q7ChangesResponse> changes,
                                                    const std::vector<q7::Q7Result>& results) {
  std::vector<const q7::Dictionary*> answers(changes.size(), nullptr);
  // The cursor for answers without a name, moving past changes already answered. For changes 10,
  // 11, 12 and answers unnamed, 11, unnamed, the first goes to 10 and the last to 12.
  size_t next = 0;
  for (const q7::Q7Result& result : results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict) continue;
    // Answers name their change; one that does not takes the next change
    // still without an answer.
    size_t at = changes.size();
    if (auto named = dict->find("change"); named != dict->end()) {
      for (size_t i = 0; i < changes.size(); ++i) {
        // A change listed twice takes one answer for each place. An answer that finds no free
        // place leaves `at` at the size and is dropped.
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
  // Without a workspace name there is no default entry, and the pending query below is not
  // narrowed to a workspace either.
  if (!client.empty()) {
    auto opened = tavix::RunQ7Command({"opened", "-c", "default", "-C", client}, {}, options);
    if (!opened.ok()) return builtins::ThrowErr(opened.error());
    auto files = tavix::UnpackQ7Response<tavix::Q7FileResponse>(*opened);
    if (!files.ok()) return builtins::ThrowErr(files.error());
    // Built by hand from the opened files, with "default" in place of a change number, and added
    // even when no file is open.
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
  // False keeps the description the `changes` command gave.
  auto pending = DescribeChanges(std::move(changes->Records), false, options);
  if (!pending.ok()) return builtins::ThrowErr(pending.error());
  list.insert(list.end(), std::make_move_iterator(pending->begin()), std::make_move_iterator(pending->end()));
  return list;
}

}  // namespace cmd
