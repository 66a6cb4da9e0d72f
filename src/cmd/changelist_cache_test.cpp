/*
 * Tests the bucketed changelist cache, the crew of threads that renders it, and the unpacking of
 * describe answers. An in-memory cache stands in for the bucket files and hands out two readers,
 * one returning fresh entries and one refilling kept buffers. Selection cases run through both the
 * gathered selection and the bucket-by-bucket rendering, which must agree unless the rendering
 * declines the query. The cache records the buckets it was asked for, so tests can also check what
 * was not read. The crew tests count how often each index is taken and by which threads.
 */
#include "cmd/changelist_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/builtins/throw.h"

namespace cmd {
namespace {

// A bucket is named after the highest change it holds, bound included: 64 stays in cls_64, 65
// opens cls_128. Zero and negative numbers fall into the first bucket. The largest int64 belongs
// to a bucket whose name is one above what int64 can hold, so the rounding up must not overflow. A
// width of 0 gives an empty name.
TEST(ClCache, BucketOfAChange) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1, "cls_64.json"},    {64, "cls_64.json"},   {0, "cls_64.json"},     {-5, "cls_64.json"},
      {65, "cls_128.json"},  {128, "cls_128.json"}, {129, "cls_192.json"},  {9223372036854775807, "cls_9223372036854775808.json"},
  };
  for (const auto& [change, name] : cases) EXPECT_EQ(getClCacheFilenameFromChange(change, 64), name) << change;
  EXPECT_EQ(getClCacheFilenameFromChange(5, 0), "");
}

// Both ends of the range are included, and the neighbours are the buckets just outside it. For
// 128..200, 128 closes cls_128 and 200 lies in cls_256 (193 to 256), so three buckets are named,
// with cls_64 before and cls_320 after. The first bucket has no predecessor, shown as "".
TEST(ClCache, BucketsOfARange) {
  struct Case {
    int64_t lower, upper;
    std::vector<std::string> names;
    std::string previous, next;
  };
  const std::vector<Case> cases = {
      {64, 64, {"cls_64.json"}, "", "cls_128.json"},
      {128, 200, {"cls_128.json", "cls_192.json", "cls_256.json"}, "cls_64.json", "cls_320.json"},
      {65, 128, {"cls_128.json"}, "cls_64.json", "cls_192.json"},
      {0, 1, {"cls_64.json"}, "", "cls_128.json"},
  };
  for (const Case& c : cases) {
    auto range = getClCacheFilenamesInRange(c.lower, c.upper, 64);
    ASSERT_TRUE(range.ok()) << c.lower;
    EXPECT_EQ(range->names, c.names) << c.lower << ".." << c.upper;
    EXPECT_EQ(range->previous, c.previous) << c.lower;
    EXPECT_EQ(range->next, c.next) << c.upper;
  }
  // Bounds in the wrong order and a width of 0 are errors here, whereas the single-change lookup
  // answers a width of 0 with an empty name.
  auto backwards = getClCacheFilenamesInRange(10, 5, 64);
  ASSERT_FALSE(backwards.ok());
  EXPECT_EQ(backwards.error().Message(), "Lower bound cannot be greater than upper bound");
  auto noWidth = getClCacheFilenamesInRange(1, 5, 0);
  ASSERT_FALSE(noWidth.ok());
  EXPECT_EQ(noWidth.error().Message(), "Increment for Changelist cache must be greater than 0.");
}

// A cache holding the given changes, counting the buckets read. A bucket
// may be given its entries as they stand, in any order, or fail to be read.
struct FakeCache {
  // Tests fill these members by position, as in FakeCache{changes, {}, raw}, so their order is
  // part of how the tests read.
  std::set<int64_t> changes;
  std::set<std::string> missing;  // buckets that are gone although they hold changes
  // Replaces what `changes` would give for that bucket. The numbers are not checked against the
  // bucket's range, which is how a test puts change 5 into cls_1344.
  std::map<std::string, std::vector<int64_t>> raw = {};
  std::set<std::string> unreadable = {};
  std::vector<std::string> reads = {};

  std::mutex readsLock;  // buckets of a long range are read by several threads

  // The returned function points back at this cache, which must therefore outlive it. The two
  // failures differ on purpose: EACCES is a real read failure, while ENOENT means a bucket that
  // does not exist.
  ClBucketReader Reader() {
    return [this](const std::string& name) -> builtins::Result<std::vector<tavix::CmdGetChangelist>> {
      {
        // The lock covers just the record of the read and is released before the entries are
        // built; the other members are not modified while threads read. The name is recorded
        // first, so failed reads are counted too.
        std::lock_guard hold(readsLock);
        reads.push_back(name);
      }
      if (unreadable.count(name)) return builtins::Error::FromErrno(EACCES, "open", name);
      std::vector<int64_t> held;
      if (auto given = raw.find(name); given != raw.end()) {
        held = given->second;
      } else {
        for (int64_t change : changes) {
          if (getClCacheFilenameFromChange(change, 64) == name) held.push_back(change);
        }
      }
      std::vector<tavix::CmdGetChangelist> entries;
      for (int64_t change : held) {
        tavix::CmdGetChangelist entry;
        entry.Change = change;
        // The number is set in both places because selection and output here use the numeric
        // field, while the changelist itself carries it as text.
        entry.Changelist.Change = std::to_string(change);
        entries.push_back(entry);
      }
      // A bucket without entries is reported as absent, as if its file had never been written, so
      // a gap in `changes` that spans a whole bucket acts as a missing one.
      if (entries.empty() || missing.count(name)) return builtins::Error::FromErrno(ENOENT, "open", name);
      return entries;
    };
  }

  // The same into buffers kept from bucket to bucket, written over as a
  // real reader writes them.
  ClBucketIntoReader IntoReader() {
    return [this](const std::string& name, ClBucketBuffers& into) -> builtins::Error {
      auto entries = Reader()(name);
      if (!entries.ok()) return entries.error();
      into.count = entries->size();
      // The buffer grows but never shrinks, so after a large bucket a small one leaves old entries
      // behind it. Whoever uses the buffer must stop at `count`; one that went by the vector's
      // size would list stale changes.
      if (into.entries.size() < into.count) into.entries.resize(into.count);
      std::copy(entries->begin(), entries->end(), into.entries.begin());
      return {};
    };
  }
};

// A listing written bucket by bucket as the change numbers, each followed by
// a comma; nothing when the query is left to the gathered selection.
std::optional<std::string> listedByBounds(FakeCache& cache, const SubmittedClsQuery& query, int64_t latest,
                                          bool* exceeded = nullptr, std::string* failure = nullptr) {
  BucketCrew crew;
  auto rendered = RenderSubmittedClsByBounds(
      query, latest, cache.IntoReader(),
      [](std::span<tavix::CmdGetChangelist> entries, std::string& part) {
        for (const auto& entry : entries) part += std::to_string(entry.Change) + ",";
        return builtins::Error();
      },
      crew);
  // Failure is returned as the text "failed", keeping it apart from nullopt, which means the query
  // was declined and not that it went wrong.
  if (!rendered.ok()) {
    if (failure) *failure = rendered.error().Message();
    return "failed";
  }
  if (!*rendered) return std::nullopt;
  std::string text;
  for (std::string_view piece : (*rendered)->pieces) text += piece;
  // The writer adds at least a digit and a comma per entry, so empty text means that no entry was
  // written, and `any` has to say the same.
  EXPECT_EQ((*rendered)->any, !text.empty());
  if (exceeded) *exceeded = (*rendered)->scopeExceeded;
  return text;
}

// Must keep the same format as the writer in listedByBounds, since the two texts are compared
// whole.
std::string commaList(const std::vector<int64_t>& changes) {
  std::string text;
  for (int64_t change : changes) text += std::to_string(change) + ",";
  return text;
}

std::vector<int64_t> numbers(const SubmittedClsSelection& selection) {
  std::vector<int64_t> out;
  for (const auto& entry : selection.changelists) out.push_back(entry.Change);
  return out;
}

// Both ends are included; a `from` above `to` gives an empty set.
std::set<int64_t> range(int64_t from, int64_t to) {
  std::set<int64_t> out;
  for (int64_t c = from; c <= to; ++c) out.insert(c);
  return out;
}

// Queries are written as upper bound, lower bound, count, so {"110", "100", ""} asks for changes
// 100 to 110. An empty string leaves that part unset.
TEST(ClCache, SelectionByBoundsAndCount) {
  struct Case {
    std::string name;
    std::set<int64_t> cached;
    int64_t latest;
    SubmittedClsQuery query;
    std::vector<int64_t> want;
    bool exceeded;
  };
  // The newest 32 changes up to 300 begin at 300 - 32 + 1 = 269.
  std::vector<int64_t> newest32;
  for (int64_t c = 269; c <= 300; ++c) newest32.push_back(c);
  // cls_320 gives 257 to 280, which is 24 changes, and cls_256 gives 7 more. The 31 found are one
  // short of the count, yet the scope is not exceeded, as both buckets exist.
  std::vector<int64_t> toppedUp;  // fewer than asked: the bucket below holds only 250 to 256
  for (int64_t c = 250; c <= 280; ++c) toppedUp.push_back(c);
  // Long ranges: their buckets are read by several threads, the order kept.
  const std::set<int64_t> full = range(1, 2560);
  std::set<int64_t> gapped = full;
  // Removing 1000 to 1100 empties just cls_1088 (1025 to 1088). Its neighbours cls_1024 and
  // cls_1152 keep some changes, so one bucket in the middle is missing, and that sets `exceeded`.
  for (int64_t c = 1000; c <= 1100; ++c) gapped.erase(c);
  std::vector<int64_t> all(full.begin(), full.end());
  std::vector<int64_t> allGapped(gapped.begin(), gapped.end());
  // In "count 3 from 62", 62 and 63 come from cls_64, cls_128 is absent and 130 comes from
  // cls_192; the absent bucket marks the scope as exceeded. A lower bound above the latest change
  // gives an empty list, unlike an explicit upper bound below the lower one, which is refused.
  const std::vector<Case> cases = {
      {"everything", {3, 70, 80}, 80, {}, {3, 70, 80}, false},
      {"everything of 40 buckets", full, 2560, {}, all, false},
      {"both bounds over 40 buckets, one missing", gapped, 2560, {"2560", "1", ""}, allGapped, true},
      {"lower bound 64 lists change 64", {10, 64, 65}, 65, {"", "64", ""}, {64, 65}, false},
      {"a window between cached changes is empty", {70, 80, 200}, 200, {"110", "100", ""}, {}, false},
      {"the newest 32 up to the latest", range(200, 300), 300, {"", "", "32"}, newest32, false},
      {"count 32 tops up from the bucket below", range(250, 280), 300, {"", "", "32"}, toppedUp, false},
      {"count 5 from lower bound 16", range(1, 100), 100, {"", "16", "5"}, {16, 17, 18, 19, 20}, false},
      {"count 3 from 62 reads the bucket after the range", {60, 61, 62, 63, 130, 131}, 131, {"", "62", "3"},
       {62, 63, 130}, true},
      {"count with an upper bound", range(1, 100), 100, {"50", "", "3"}, {48, 49, 50}, false},
      {"count 0 is an empty list", range(1, 10), 10, {"", "", "0"}, {}, false},
      {"a lower bound above the latest change", range(1, 10), 10, {"", "20", ""}, {}, false},
      {"a count reaching missing buckets", {130, 131}, 131, {"", "", "100"}, {130, 131}, true},
      {"both bounds over a missing bucket", {10, 200}, 200, {"200", "10", ""}, {10, 200}, true},
      {"no cache at all", {}, 0, {}, {}, false},
  };
  for (const Case& c : cases) {
    FakeCache cache{c.cached};
    auto selection = SelectSubmittedCls(c.query, c.latest, cache.Reader());
    ASSERT_TRUE(selection.ok()) << c.name << ": " << selection.error().Message();
    EXPECT_EQ(numbers(*selection), c.want) << c.name;
    EXPECT_EQ(selection->scopeExceeded, c.exceeded) << c.name;

    // A query without a count is answered bucket by bucket alike.
    FakeCache streamed{c.cached};
    bool exceeded = false;
    std::optional<std::string> listed = listedByBounds(streamed, c.query, c.latest, &exceeded);
    // Declining is allowed for queries with a count alone; a query of bounds that came back
    // empty-handed would mean the faster path was silently given up.
    if (!listed) {
      EXPECT_FALSE(c.query.count.empty()) << c.name << ": only a count needs the gathered selection";
      continue;
    }
    EXPECT_EQ(*listed, commaList(c.want)) << c.name;
    EXPECT_EQ(exceeded, c.exceeded) << c.name;
  }
}

// Selecting bucket by bucket relies on the changes ascending; a cache whose
// changes do not, within a bucket or from one to the next (on one thread or
// across two), is left to the gathered selection, whose slice stands.
TEST(ClCache, ListingByBoundsLeavesChangesOutOfOrderToTheGatheredSelection) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<int64_t>> raw;
  };
  // In the second case each bucket ascends by itself and the break shows only at the seam, where 1
  // follows 64. In the third, change 5 follows 1280, the end of the bucket before, so the seam
  // between two threads' shares has to be compared as well.
  const std::vector<Case> cases = {
      {"descending within a bucket", {{"cls_128.json", {100, 90, 80}}}},
      {"a bucket below its predecessor", {{"cls_128.json", {1, 2}}}},
      {"a bucket below the one before it, taken by another thread", {{"cls_1344.json", {5}}}},
  };
  for (const Case& c : cases) {
    FakeCache cache{range(1, 2560), {}, c.raw};
    EXPECT_EQ(listedByBounds(cache, {}, 2560), std::nullopt) << c.name;
    FakeCache gathered{range(1, 2560), {}, c.raw};
    auto selection = SelectSubmittedCls({"", "60", ""}, 2560, gathered.Reader());
    ASSERT_TRUE(selection.ok()) << c.name;
    // Only the front is checked: later entries may still be below 60, such as the 1 and 2 placed
    // in cls_128.
    EXPECT_GE(selection->changelists.front().Change, 60) << c.name << ": the slice starts at the first change >= 60";
  }
  FakeCache ordered{range(1, 2560)};
  EXPECT_EQ(listedByBounds(ordered, {"", "60", ""}, 2560)->substr(0, 6), "60,61,");
}

// A failed read is reported before a failed write, and of each the first in
// the order of the buckets, whichever thread met it.
TEST(ClCache, ListingByBoundsReportsTheFirstFailureInOrder) {
  // The writer refuses the given changes and stops at the first one in its span, so each failure
  // message names the change that caused it.
  auto listing = [](FakeCache& cache, std::set<int64_t> refused) {
    BucketCrew crew;
    auto rendered = RenderSubmittedClsByBounds(
        {}, 2560, cache.IntoReader(),
        [&refused](std::span<tavix::CmdGetChangelist> entries, std::string&) -> builtins::Error {
          for (const auto& entry : entries) {
            if (refused.count(entry.Change)) return builtins::Throwf("cannot show {}", entry.Change);
          }
          return {};
        },
        crew);
    return rendered.ok() ? std::string("listed") : rendered.error().Message();
  };
  FakeCache clean{range(1, 2560)};
  EXPECT_EQ(listing(clean, {}), "listed");
  FakeCache writes{range(1, 2560)};
  // Change 100 is in cls_128, ahead of 1500 in cls_1536 and 2400 in cls_2432, so it is the one
  // reported even if another thread fails sooner.
  EXPECT_EQ(listing(writes, {2400, 100, 1500}), "cannot show 100");
  // The refused change 100 comes before both unreadable buckets, yet the read failure wins; of the
  // two, cls_1280 precedes cls_2048.
  FakeCache reads{range(1, 2560), {}, {}, {"cls_2048.json", "cls_1280.json"}};
  std::string failure = listing(reads, {100});
  EXPECT_NE(failure.find("cls_1280.json"), std::string::npos) << failure;
}

// Every chunk goes to exactly one thread, numbered below the threads that
// share; `meanwhile` is done on the calling thread while the others already
// work (a helper takes chunks before the caller takes any); a crew never
// asked to share ends its threads unused.
TEST(BucketCrew, SharesEveryChunkOnceAmongItsThreads) {
  constexpr size_t kCount = 100;
  for (size_t threads : {size_t(1), size_t(2), size_t(4)}) {
    for (bool share : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + (share ? " sharing" : " not sharing"));
      BucketCrew crew(threads);
      if (!share) continue;
      // The work may be split into fewer runs than there are threads, and then some threads take
      // no part.
      size_t sharing = std::min(threads, BucketRuns(kCount));
      std::vector<std::atomic<int>> taken(kCount);
      std::atomic<size_t> highestThread{0}, byHelpers{0};
      std::thread::id meanwhileOn;
      crew.Share(
          kCount, 3,
          [&](size_t thread, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) ++taken[i];
            // Keeps the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
            // once this number is stored or one at least as high is already there.
            for (size_t seen = highestThread; thread > seen && !highestThread.compare_exchange_weak(seen, thread);) {
            }
            if (thread > 0) ++byHelpers;
          },
          [&] {
            // Waiting for a helper's chunk proves that the helpers start before this function
            // returns; otherwise the test would hang here. With a single sharing thread no helper
            // would ever come, so the wait is skipped.
            meanwhileOn = std::this_thread::get_id();
            while (sharing > 1 && byHelpers == 0) std::this_thread::yield();
          });
      EXPECT_LT(highestThread, sharing);
      for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(taken[i], 1) << i;
      EXPECT_EQ(meanwhileOn, std::this_thread::get_id());
    }
  }
}

// What the calling thread throws comes out of Share once the helpers are
// done with every chunk (the caller took none).
TEST(BucketCrew, ThrowsWhatTheCallerThrewOnceTheHelpersAreDone) {
  constexpr size_t kCount = 60;
  for (size_t threads : {size_t(1), size_t(4)}) {
    SCOPED_TRACE(threads);
    BucketCrew crew(threads);
    // The helpers write here by reference, so Share must not let the exception out while any of
    // them is still working.
    std::vector<std::atomic<int>> taken(kCount);
    EXPECT_THROW(crew.Share(
                     kCount, 2,
                     [&](size_t, size_t begin, size_t end) {
                       for (size_t i = begin; i < end; ++i) ++taken[i];
                     },
                     [] { throw std::runtime_error("meanwhile failed"); }),
                 std::runtime_error);
    // The helpers, when there are any, took every chunk before Share ended.
    int expected = std::min(threads, BucketRuns(kCount)) > 1 ? 1 : 0;
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(taken[i], expected) << i;
  }
}

// The newest 32 up to 300 start at 269, inside cls_320. That bucket yields 24, so cls_256 is read
// next; the result is still one short, but cls_192 is not tried.
TEST(ClCache, SelectionReadsOnlyTheRangeAndOneNeighbour) {
  FakeCache cache{range(250, 280)};
  auto selection = SelectSubmittedCls({"", "", "32"}, 300, cache.Reader());
  ASSERT_TRUE(selection.ok());
  EXPECT_EQ(cache.reads, (std::vector<std::string>{"cls_320.json", "cls_256.json"}));
}

TEST(ClCache, SelectionRefusals) {
  struct Case {
    SubmittedClsQuery query;
    int64_t latest;
    std::string message;
  };
  // A negative count is refused with the message about the bounds and has none of its own, while a
  // count of 0 is a valid empty list.
  const std::vector<Case> cases = {
      {{"1", "1", "1"}, 10, "Cannot set --upper-bound, --lower-bound, and --count."},
      {{"-1", "", ""}, 10, "The flag --upper-bound cannot be a negative value."},
      {{"", "-1", ""}, 10, "The flag --lower-bound cannot be a negative value."},
      {{"5", "8", ""}, 10, "Lower bound cannot be greater than upper bound"},
      {{"", "", "-3"}, 10, "Lower bound cannot be greater than upper bound"},
  };
  for (const Case& c : cases) {
    FakeCache cache{range(1, 10)};
    auto selection = SelectSubmittedCls(c.query, c.latest, cache.Reader());
    ASSERT_FALSE(selection.ok()) << c.message;
    EXPECT_EQ(selection.error().Message(), c.message);
    // Refusal comes before any bucket is read, on this path and on the rendering one below, and
    // both give the same message.
    EXPECT_TRUE(cache.reads.empty()) << c.message;
    std::string failure;
    FakeCache streamed{range(1, 10)};
    EXPECT_EQ(listedByBounds(streamed, c.query, c.latest, nullptr, &failure), "failed") << c.message;
    EXPECT_EQ(failure, c.message);
    EXPECT_TRUE(streamed.reads.empty()) << c.message;
  }
  FakeCache cache{range(1, 10)};
  EXPECT_FALSE(SelectSubmittedCls({"abc", "", ""}, 10, cache.Reader()).ok());
}

// The second file has no depotFile1, so the list ends after the first, although action, rev and
// type are there for it.
TEST(ClCache, DescribedFilesStopAtTheFirstIncompleteOne) {
  q7::Dictionary described{{"action0", "edit"}, {"depotFile0", "//d/a"}, {"rev0", "2"}, {"type0", "text"},
                           {"action1", "add"}, {"rev1", "1"}, {"type1", "binary"}};
  auto files = DescribedFiles(described);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].DepotFile, "//d/a");
  EXPECT_EQ(files[0].Rev, "2");
}

TEST(ClCache, DescribeAnswersGoToTheChangesTheyName) {
  std::vector<tavix::Q7ChangesResponse> changes(3);
  changes[0].Change = "5";
  changes[1].Change = "7";
  changes[2].Change = "9";
  auto answer = [](std::vector<std::pair<std::string, std::string>> pairs) {
    q7::Dictionary dict;
    for (auto& [key, value] : pairs) dict[key] = value;
    return q7::Q7Result(dict);
  };
  struct Case {
    std::string what;
    std::vector<q7::Q7Result> results;
    std::vector<std::string> descs;  // per change; "-" for no answer
  };
  // An unnamed answer goes to the first change still without one: "a" to 5, then "b" to 7, as 9
  // was named in between. An answer for an unknown change and a second answer for the same change
  // are dropped, not passed on to a change that is still free.
  const std::vector<Case> cases = {
      {"in order", {answer({{"change", "5"}, {"desc", "a"}}), answer({{"change", "7"}, {"desc", "b"}}),
                    answer({{"change", "9"}, {"desc", "c"}})}, {"a", "b", "c"}},
      {"out of order", {answer({{"change", "9"}, {"desc", "c"}}), answer({{"change", "5"}, {"desc", "a"}})},
       {"a", "-", "c"}},
      {"unnamed answers in turn", {answer({{"desc", "a"}}), answer({{"change", "9"}, {"desc", "c"}}), answer({{"desc", "b"}})},
       {"a", "b", "c"}},
      {"a change nobody asked for", {answer({{"change", "8"}, {"desc", "x"}})}, {"-", "-", "-"}},
      {"one answer per change", {answer({{"change", "7"}, {"desc", "b"}}), answer({{"change", "7"}, {"desc", "again"}})},
       {"-", "b", "-"}},
      {"nothing", {}, {"-", "-", "-"}},
  };
  for (const Case& c : cases) {
    auto answers = DescribedInOrder(changes, c.results);
    // There is one slot per requested change, in request order, even when no answers came; the
    // loop below relies on it.
    ASSERT_EQ(answers.size(), changes.size()) << c.what;
    for (size_t i = 0; i < answers.size(); ++i) {
      std::string desc = answers[i] ? answers[i]->at("desc") : "-";
      EXPECT_EQ(desc, c.descs[i]) << c.what << " change " << changes[i].Change;
    }
  }
}

}  // namespace
}  // namespace cmd
