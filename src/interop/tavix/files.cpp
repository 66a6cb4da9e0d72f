/*
 * Builds the command words for add, edit, delete and reconcile, runs them, and turns the server's
 * results into records. The four word builders share openWords, which fixes the word order, and
 * the four operations share runFileCommand, which splits the results into messages and file
 * records. Fstat goes its own way: one command covers all the files, and fstatRecords first looks
 * for an unknown file, then completes one record per dictionary. A failed run comes back as an
 * error, and nothing is kept between calls.
 */
#include "interop/tavix/files.h"

#include <charconv>

#include "core/builtins/paths.h"
#include "core/builtins/throw.h"

namespace tavix {
namespace {

namespace te = tavix_errors;
using builtins::Result;

// The order is command, options, patterns: edit with changelist 12, ChangedOffline set and pattern
// a.txt gives edit -c 12 -k a.txt. ChangedOffline counts only when the caller also passes offline,
// so add and reconcile ignore it.
std::vector<std::string> openWords(const char* command, const std::vector<std::string>& patterns,
                                   const Q7OpenOptions& options, bool offline) {
  std::vector<std::string> words{command};
  if (!options.Changelist.empty()) words.insert(words.end(), {"-c", options.Changelist});
  if (offline && options.ChangedOffline) words.push_back("-k");
  words.insert(words.end(), patterns.begin(), patterns.end());
  return words;
}

Result<FileCommandResult> runFileCommand(const std::vector<std::string>& words, const GlobalFlags& flags) {
  auto results = RunQ7Command(words, {}, flags);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  // An empty result list is an error, but a list holding only messages succeeds with no files.
  // Callers have to read Messages to learn why nothing was opened.
  if (results->empty()) return builtins::Throw("No response from q7.");
  auto unpacked = UnpackQ7Response<Q7FileResponse>(*results);
  if (!unpacked.ok()) return builtins::ThrowErr(unpacked.error());
  return FileCommandResult{std::move(unpacked->Messages), std::move(unpacked->Records)};
}

}  // namespace

std::vector<std::string> AddWords(const std::vector<std::string>& patterns, const std::vector<std::string>& excludes,
                                  const Q7OpenOptions& options) {
  std::vector<std::string> words = openWords("add", patterns, options, false);
  // Excludes come after the patterns, each as one word with a minus in front: x.tmp becomes
  // -x.tmp.
  for (const std::string& exclude : excludes) words.push_back("-" + exclude);
  return words;
}

std::vector<std::string> EditWords(const std::vector<std::string>& patterns, const Q7OpenOptions& options) {
  return openWords("edit", patterns, options, true);
}

std::vector<std::string> DeleteWords(const std::vector<std::string>& patterns, const Q7OpenOptions& options) {
  return openWords("delete", patterns, options, true);
}

std::vector<std::string> ReconcileWords(const std::vector<std::string>& patterns, const Q7OpenOptions& options) {
  return openWords("reconcile", patterns, options, false);
}

Result<FileCommandResult> AddFiles(const std::vector<std::string>& patterns, const std::vector<std::string>& excludes,
                                   const Q7OpenOptions& options, const GlobalFlags& flags) {
  return runFileCommand(AddWords(patterns, excludes, options), flags);
}

Result<FileCommandResult> EditFiles(const std::vector<std::string>& patterns, const Q7OpenOptions& options,
                                    const GlobalFlags& flags) {
  return runFileCommand(EditWords(patterns, options), flags);
}

Result<FileCommandResult> DeleteFiles(const std::vector<std::string>& patterns, const Q7OpenOptions& options,
                                      const GlobalFlags& flags) {
  return runFileCommand(DeleteWords(patterns, options), flags);
}

Result<FileCommandResult> ReconcileFiles(const std::vector<std::string>& patterns, const Q7OpenOptions& options,
                                         const GlobalFlags& flags) {
  return runFileCommand(ReconcileWords(patterns, options), flags);
}

// The comparison is byte by byte, so a path that differs from the base in letter case or in the
// kind of separator counts as outside.
std::string relativeToBase(const std::string& path, const std::string& base) {
  // Trailing separators go, so /w/ and /w act alike, but the last character stays: a base of /
  // must not shrink to nothing.
  std::string_view root = base;
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  if (path == root) return {};
  // After the trimming this holds only for a base that is a lone separator. With / and /a the
  // separator already belongs to the root, and the character after it is a, so the test on
  // path[root.size()] alone would call /a outside.
  bool rootEndsInSeparator = !root.empty() && (root.back() == '/' || root.back() == '\\');
  // Inside only when the base is a prefix that ends at a separator: /w is
  // not a prefix of /wx/a. A file outside keeps its whole path rather than
  // a cut one that would name another file.
  bool inside = path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                (rootEndsInSeparator || path[root.size()] == '/' || path[root.size()] == '\\');
  if (!inside) return path;
  return builtins::NewRelPath(std::string_view(path).substr(root.size())).String();
}

Result<std::vector<Q7FstatResponse>> fstatRecords(const std::vector<q7::Q7Result>& results, const std::string& base) {
  // Messages are searched before any record is built, so an unknown file fails the call wherever
  // its message stands in the results. Other messages are dropped here.
  for (const TavixMessage& message : UnpackQ7ResponseMessages(results)) {
    if (Is<NoSuchFile>(message)) {
      return builtins::ThrowErr(
          te::BuildTavixError(te::CategoryFiles, te::ErrorCodeFiles_NoSuchFile, "no such file", message.Message)
              .ToError());
    }
  }
  std::vector<Q7FstatResponse> records;
  for (const q7::Q7Result& result : results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (!dict) continue;
    Q7FstatResponse record;
    if (builtins::Error err = UnmarshalQ7(*dict, record)) return builtins::ThrowErr(err);
    // Has to follow UnmarshalQ7, which fills FileAbsPath.
    record.FileRelPath = relativeToBase(record.FileAbsPath, base);
    // Presence alone decides these two flags; the value may be empty.
    record.IsMapped = dict->count("isMapped") > 0;
    record.OurLock = dict->count("ourLock") > 0;
    auto value = [dict](const std::string& key) {
      auto found = dict->find(key);
      return found == dict->end() ? std::string() : found->second;
    };
    // The bare key holds the count and the numbered keys hold the opens: a count of 2 reads
    // otherAction0, otherChange0, otherOpen0 and then the same three with 1. A numbered key that
    // is missing gives an empty text.
    std::string count = value("otherOpen");
    long long n = 0;
    // The whole text must be a number in range; an empty text, 2x or an overflow leaves OtherOpens
    // empty. A negative count parses, but the loop then does not run.
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (!count.empty() && ec == std::errc() && end == count.data() + count.size()) {
      // Bounded by what the dictionary can hold: a count beyond its entries
      // adds only empty opens, never an unbounded list.
      long long limit = static_cast<long long>(dict->size());
      for (long long i = 0; i < n && i < limit; ++i) {
        std::string index = std::to_string(i);
        record.OtherOpens.push_back({value("otherAction" + index), value("otherChange" + index),
                                     value("otherOpen" + index)});
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<Q7FstatResponse>> Fstat(const std::vector<std::string>& files, const std::string& base,
                                           const GlobalFlags& flags) {
  if (files.empty()) return std::vector<Q7FstatResponse>{};
  std::vector<std::string> words{"fstat"};
  words.insert(words.end(), files.begin(), files.end());
  auto results = RunQ7Command(words, {}, flags);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  // An empty result list gives an empty list of records here, not the error that runFileCommand
  // returns.
  return fstatRecords(*results, base);
}

}  // namespace tavix
