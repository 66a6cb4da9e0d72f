// Server messages as program errors. The server reports failures as messages
// among a run's results; a message is told apart by the sub-code and the
// unique code of its first line (code & 0x3ff and code & 0xffff), and every
// rule here compares both.
//
// The capture rule turns the few messages the desktop front end must tell
// apart into a TavixError of the program's own category and code. The merge
// rule folds the per-file sync messages into one error per kind that carries
// the depot paths. Neither fails: every message gets an answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/tavix_errors/tavix_errors.h"
#include "interop/tavix/records.h"

namespace tavix {

// The named messages, each one (sub-code, unique code) pair.
#define TAVIX_Q7_MESSAGES(X)                                    \
  X(SessionExpiredError, 312, 7480)                             \
  X(Q7PASSInvalidOrUnsetError, 21, 7189)                        \
  X(PasswordInvalidError, 38, 7206)                             \
  X(PasswordMustBeSetError, 307, 7475)                          \
  X(SubmitFailedError, 42, 7210)                                \
  X(ChangeUnknownError, 26, 6170)                               \
  X(ChangeBelongsToDifferentClientError, 28, 6172)              \
  X(NoFilesToSubmitError, 46, 7214)                             \
  X(StreamMustReferToClientOrDepotError, 100, 6244)             \
  X(NoSuchClientError, 34, 6178)                                \
  X(OpenFilesClientError, 71, 6215)                             \
  X(FileIsOpenAndCannotBeChanged, 347, 6491)                    \
  X(MustResolveFileBeforeSync, 351, 6495)                       \
  X(NoSuchFile, 375, 6519)                                      \
  X(FileNotOpen, 382, 6526)                                     \
  X(CannotAddExistingFileError, 294, 6438)                      \
  X(ExclusiveFileAlreadyOpen, 980, 7124)                        \
  X(ChangeHasOpenFiles, 202, 6346)                              \
  X(SkippedResolve, 130, 7298)                                  \
  X(FileOpenForEditAndCannotBeDeleted, 343, 6487)               \
  X(NoSuchStream, 508, 6652)                                    \
  X(FileAlreadyOpenError, 293, 6437)                            \
  X(FileOpenInDefaultChangelist, 290, 6434)

#define TAVIX_Q7_PREDICATE(Name, Sub, Unique) \
  constexpr bool Name(int64_t subCode, int64_t uniqueCode) { return subCode == (Sub) && uniqueCode == (Unique); }
TAVIX_Q7_MESSAGES(TAVIX_Q7_PREDICATE)
// Not the server's: the client library's refusal to overwrite a file the
// user made writable in a noclobber workspace.
TAVIX_Q7_PREDICATE(WritableFileNotClobbered, 3, 8195)
// Not the server's either: a variable (a file's path, for the file services)
// that has no form in the client's character set.
TAVIX_Q7_PREDICATE(UntranslatableVariable, 0, 1024)
#undef TAVIX_Q7_PREDICATE

// Whether a message is the named one.
template <bool (*Predicate)(int64_t, int64_t)>
bool Is(const TavixMessage& message) {
  return Predicate(message.SubCode, message.UniqueCode);
}

// The merged sync errors of one run, at most one per (category, code), keyed
// by TavixError::ToHash.
using MergeTable = std::map<uint32_t, tavix_errors::TavixError>;

// The program error of a message the capture rule takes, or nothing.
std::pair<bool, tavix_errors::TavixError> captureTavixError(const TavixMessage& message);

// Folds a sync message into the table (the depot path of its text appended to
// the paths of its kind); false, and the table unchanged, for any other
// message.
bool consolidateTavixError(const TavixMessage& message, MergeTable& table);

// The text without its last " - " part; a text without " - " unchanged.
std::string RemoveTrailingDashContent(std::string_view text);
// The text without its last "#" part; a text without "#" unchanged.
// Together: "//depot/a.txt#3 - explanation" gives "//depot/a.txt".
std::string RemoveRevisionFromFilepath(std::string_view text);

// The code of a submit failure whose reason line is none of the known ones.
inline constexpr builtins::Int ErrorCodeSubmit_Failed = 6;

}  // namespace tavix
