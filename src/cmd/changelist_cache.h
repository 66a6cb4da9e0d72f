// The local cache of submitted changelists, in the repository's cache folder:
//
//   cache/cls_<N>.json      the changelists of bucket N, ascending by change
//   cache/cl-summary.json   {"latestChange": <the newest change ever cached>}
//
// Bucket N holds the changes N-63 to N; bucket 64 also holds every change
// up to 64 (0 and negative numbers included). Bucket numbers are computed,
// never taken from outside text, so the file names are always digits.
// fetch changelists fills the buckets; get changelists reads only the
// buckets of the requested range and at most one neighbour. The newest
// change of the summary never goes down, or listings would stop short of
// changes that are cached.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/builtins/error.h"
#include "core/utils/aside_thread.h"
#include "core/utils/large_buffer.h"
#include "interop/tavix/records.h"
#include "interop/tavix/runner.h"

namespace cmd {

inline constexpr int64_t kClBucketWidth = 64;
inline constexpr std::string_view kClSummaryFile = "cl-summary.json";
inline constexpr size_t kClDescribeBatch = static_cast<size_t>(kClBucketWidth);
inline constexpr int64_t kClSummaryTimeToWarn = 3'600'000'000'000;  // one hour

// The summary of the cache.
struct clSummary {
  int64_t LatestChange = 0;
  template <class V>
  void Fields(V& v) {
    v("LatestChange", "latestChange", LatestChange);
  }
};

// Buckets are independent, and decoding or encoding them is most of a long
// listing's or fetch's own time: a long range of them is worked on by a few
// threads, BucketRuns(count) for `count` buckets. ForEachBucketShared hands
// out chunks of `chunk` consecutive indices [begin, end), in order, to
// whichever thread is free, calling work(thread, begin, end) with the
// thread's number (0 to BucketRuns(count) - 1), and returns when all are
// done; `work` must be safe to run on several threads at once.
size_t BucketRuns(size_t count);
void ForEachBucketShared(size_t count, size_t chunk,
                         const std::function<void(size_t thread, size_t begin, size_t end)>& work);
// Runs work(0) .. work(count - 1), each once, on those threads.
void ForEachBucketSpread(size_t count, const std::function<void(size_t)>& work);

// `threads` threads for buckets, the caller's among them, started before
// the work is known so that a long listing's start overlaps its other work:
// on a virtual machine a thread takes a quarter of a millisecond to start.
// Share is ForEachBucketShared on the crew (at most BucketRuns(count) of
// its threads take part), and is called at most once; `meanwhile`, when
// given, is done by the calling thread once the others have the work, before
// its own share; what the calling thread throws is thrown again once the
// others are done. A crew never asked to share ends its threads unused.
class BucketCrew {
 public:
  explicit BucketCrew(size_t threads = BucketRuns(SIZE_MAX));
  ~BucketCrew();
  BucketCrew(const BucketCrew&) = delete;
  BucketCrew& operator=(const BucketCrew&) = delete;

  void Share(size_t count, size_t chunk, const std::function<void(size_t thread, size_t begin, size_t end)>& work,
             const std::function<void()>& meanwhile = {});

 private:
  void work(size_t thread);
  void release();

  size_t threads_;
  std::mutex lock_;
  std::condition_variable wake_;
  const std::function<void(size_t thread)>* job_ = nullptr;
  bool released_ = false;
  utils::AsideThread foreman_;  // the first helper, which starts and ends the others
};

// The bucket file of a change: "cls_<N>.json"; empty for a width below 1.
std::string getClCacheFilenameFromChange(int64_t change, int64_t width);

// The bucket files from the bucket of `lower` through that of `upper`, the
// one just below them (empty when the first is the lowest) and the one just
// above them.
struct ClCacheRange {
  std::vector<std::string> names;
  std::string previous;
  std::string next;
};
builtins::Result<ClCacheRange> getClCacheFilenamesInRange(int64_t lower, int64_t upper, int64_t width);

// The listing's query: the three flag texts, empty when not given.
struct SubmittedClsQuery {
  std::string upperBound;
  std::string lowerBound;
  std::string count;
};

// Reads one bucket file; a missing (or undecodable) bucket is a not-exist
// error. A long range's buckets are read by several threads at once.
using ClBucketReader = std::function<builtins::Result<std::vector<tavix::CmdGetChangelist>>(const std::string& name)>;

struct SubmittedClsSelection {
  std::vector<tavix::CmdGetChangelist> changelists;  // ascending by change
  // A count or both bounds were given and a bucket the range needed is
  // missing: people are told the cache may not hold everything asked for.
  bool scopeExceeded = false;
};

// The cached changelists the query selects, given the newest cached change.
// A count of 0 selects nothing.
builtins::Result<SubmittedClsSelection> SelectSubmittedCls(const SubmittedClsQuery& query, int64_t latestChange,
                                                           const ClBucketReader& readBucket);

// Buffers a reader of many buckets keeps from one bucket to the next, so that
// a long listing does not take fresh memory, and a page fault for each of
// its pages, for every bucket: the file's text, and records whose first
// `count` are the bucket's entries (the rest are kept for their memory).
struct ClBucketBuffers {
  std::string text;
  std::vector<tavix::CmdGetChangelist> entries;
  size_t count = 0;
};

// Reads one bucket into buffers; a missing (or undecodable) bucket is a
// not-exist error.
using ClBucketIntoReader = std::function<builtins::Error(const std::string& name, ClBucketBuffers& into)>;

// Appends the text of one bucket's selected entries, in order, to a part of
// a listing. The entries are the reader's to change (exchanges filled in).
using ClPartWriter = std::function<builtins::Error(std::span<tavix::CmdGetChangelist> entries, std::string& part)>;

// A listing made by a few threads, each writing the buckets it took into a
// text of its own: the pieces, in order, are the listing. The whole listing
// runs to megabytes and each of its pages is written once, so the texts are
// buffers offered huge pages.
struct RenderedCls {
  std::vector<utils::LargeBuffer> texts;
  std::vector<std::string_view> pieces;  // parts of the texts
  bool any = false;  // an entry was selected
  bool scopeExceeded = false;
};

// A query without a count selects every cached change between its bounds,
// which for the whole cache runs to megabytes. Rather than gathering the
// entries, each bucket's selected ones are handed to `write` as the bucket
// is read, by the crew's threads, each with its own text and buffers. Selecting
// by the bounds bucket by bucket relies on the entries ascending, as fetch
// writes them: when they do not, or the query has a count, the answer is
// nothing and the caller selects with SelectSubmittedCls, which holds the
// entries in hand. The errors are SelectSubmittedCls's (the first failed read
// in bucket order); after them comes the first failure of `write`.
// `meanwhile` is the crew's (BucketCrew::Share): done only when there are
// buckets to read.
builtins::Result<std::optional<RenderedCls>> RenderSubmittedClsByBounds(const SubmittedClsQuery& query,
                                                                        int64_t latestChange,
                                                                        const ClBucketIntoReader& read,
                                                                        const ClPartWriter& write,
                                                                        BucketCrew& crew,
                                                                        const std::function<void()>& meanwhile = {});

// The files of a "describe" answer: action<i>, depotFile<i>, rev<i> and
// type<i> for i = 0, 1, ... up to the first i missing any of the four.
std::vector<tavix::Q7FileResponse> DescribedFiles(const q7::Dictionary& described);

// Each change with the files of its "describe" answer (Change 0, no
// exchanges), in order; a change described with nothing is left out. With
// `takeDescription` the answer's full description replaces the listing's.
// The changes are described kClDescribeBatch to a server call.
// The answer of each change among the results of one "describe" of them
// all (null where none came): an answer goes to the change it names, one
// naming none to the next change still without an answer.
std::vector<const q7::Dictionary*> DescribedInOrder(std::span<const tavix::Q7ChangesResponse> changes,
                                                    const std::vector<q7::Q7Result>& results);

builtins::Result<std::vector<tavix::CmdGetChangelist>> DescribeChanges(std::vector<tavix::Q7ChangesResponse> changes,
                                                                       bool takeDescription,
                                                                       const tavix::GlobalFlags& options);

// The current user's pending changelists of the workspace at the options'
// Cwd, its default changelist first (when a workspace name resolves there).
builtins::Result<std::vector<tavix::CmdGetChangelist>> getPendingClsImpl(const tavix::GlobalFlags& options);

}  // namespace cmd
