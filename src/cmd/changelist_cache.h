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

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/builtins/error.h"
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

// Runs work(0) .. work(count - 1), each once, returning when all are done.
// Buckets are independent, and decoding or encoding them is most of a long
// listing's or fetch's own time: a long run is shared by a few threads, each
// taking every n-th index, so `work` must be safe to run on several threads.
void ForEachBucketSpread(size_t count, const std::function<void(size_t)>& work);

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
