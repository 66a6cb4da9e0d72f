#include "interop/tavix/classify.h"

#include <string>
#include <vector>

namespace tavix {
namespace {

namespace te = tavix_errors;

// The text split at every `separator` (scanning from the left, matches not
// overlapping), its last part dropped, the rest joined again: the text up to
// the last separator that scan finds.
std::string dropLastPart(std::string_view text, std::string_view separator) {
  size_t last = std::string_view::npos;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + separator.size())) {
    last = at;
  }
  if (last == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, last));
}

struct CaptureRow {
  bool (*predicate)(int64_t, int64_t);
  std::string_view category;
  builtins::Int code;
  std::string_view shortDesc;
  std::string_view message;  // empty: the server's own text
};

// Tested in this order; the first that holds decides.
const CaptureRow kCaptureTable[] = {
    {SessionExpiredError, te::CategoryAuth, te::ErrorCodeAuth_SessionExpired, "session expired",
     "Your session has expired. Please call `tavix login` to sign in."},
    {Q7PASSInvalidOrUnsetError, te::CategoryAuth, te::ErrorCodeAuth_InvalidOrUnsetQ7Pass, "Q7PASS invalid",
     "You have no active ticket. Please call `tavix login` to sign in."},
    {PasswordInvalidError, te::CategoryAuth, te::ErrorCodeAuth_InvalidPassword, "password invalid",
     "The password you entered is incorrect."},
    {PasswordMustBeSetError, te::CategoryAuth, te::ErrorCodeAuth_PasswordNotSet, "password not set",
     "Please create or update your password via `tavix update password` to gain access."},
    {SubmitFailedError, te::CategorySubmit, 0, "", ""},  // by its reason line, below
    {ChangeUnknownError, te::CategoryChangelists, te::ErrorCodeChangelists_ChangelistUnknown, "cl unknown", ""},
    {ChangeBelongsToDifferentClientError, te::CategoryChangelists, te::ErrorCodeChangelists_WrongClient,
     "wrong client", ""},
    {NoFilesToSubmitError, te::CategorySubmit, te::ErrorCodeSubmit_NoFilesToSubmit, "cl empty", ""},
    {StreamMustReferToClientOrDepotError, te::CategoryStreams, te::ErrorCodeStreams_MustReferToClientOrDepot,
     "no such depot or client", ""},
    {NoSuchClientError, te::CategoryClients, te::ErrorCodeClients_NotFound, "client not found", ""},
    {OpenFilesClientError, te::CategoryClients, te::ErrorCodeClients_FilesOpened, "open files", ""},
    // A changelist that still holds files is refused at failure severity, so
    // the command deleting it only ever sees this error.
    {ChangeHasOpenFiles, te::CategoryChangelists, te::ErrorCodeChangelists_HasOpenFiles, "has open files", ""},
};

struct SubmitReason {
  std::string_view prefix;
  builtins::Int code;
  std::string_view shortDesc;
  std::string_view message;
};

// The server puts the reason of a failed submit on the second line.
const SubmitReason kSubmitReasons[] = {
    {"File(s) couldn't be locked", te::ErrorCodeSubmit_FilesLocked, "files locked",
     "Somebody else locked some files you tried to submit.\n\nRun `tavix fetch locks` to retrieve the current lock "
     "information."},
    {"Out of date files must be resolved", te::ErrorCodeSubmit_MustResolve, "must resolve",
     "You are submitting outdated files.\nSomebody else pushed changes or you synced from an earlier changelist.\n\n"
     "Run `tavix get conflicts` to see what files need to be resolved."},
    {"Merges still pending", te::ErrorCodeSubmit_MergesPending, "merges pending",
     "Could not submit due to file collisions.\n\nRun `tavix get conflicts` to see what files need to be resolved."},
};

te::TavixError submitFailure(const std::string& text) {
  size_t firstBreak = text.find('\n');
  if (firstBreak != std::string::npos) {
    std::string_view second = std::string_view(text).substr(firstBreak + 1);
    second = second.substr(0, second.find('\n'));
    for (const SubmitReason& reason : kSubmitReasons) {
      if (second.starts_with(reason.prefix)) {
        return te::BuildTavixError(te::CategorySubmit, reason.code, reason.shortDesc, reason.message);
      }
    }
  }
  // A failed submit without a known reason is still a submit failure, never
  // the runner's plain text: the front end tells submit errors apart by
  // their category.
  return te::BuildTavixError(te::CategorySubmit, ErrorCodeSubmit_Failed, "submit failed", text);
}

}  // namespace

std::string RemoveTrailingDashContent(std::string_view text) { return dropLastPart(text, " - "); }
std::string RemoveRevisionFromFilepath(std::string_view text) { return dropLastPart(text, "#"); }

std::pair<bool, te::TavixError> captureTavixError(const TavixMessage& message) {
  for (const CaptureRow& row : kCaptureTable) {
    if (!row.predicate(message.SubCode, message.UniqueCode)) continue;
    if (row.predicate == SubmitFailedError) return {true, submitFailure(message.Message)};
    std::string_view text = row.message.empty() ? std::string_view(message.Message) : row.message;
    return {true, te::BuildTavixError(row.category, row.code, row.shortDesc, text)};
  }
  return {false, te::TavixError()};
}

bool consolidateTavixError(const TavixMessage& message, MergeTable& table) {
  te::TavixError error;
  bool filesOpen = FileIsOpenAndCannotBeChanged(message.SubCode, message.UniqueCode);
  if (filesOpen) {
    error = te::BuildTavixError(te::CategorySync, te::ErrorCodeSync_FileOpen, "file open",
                                "The client has open files and cannot by synced.");
  } else if (MustResolveFileBeforeSync(message.SubCode, message.UniqueCode)) {
    error = te::BuildTavixError(te::CategorySync, te::ErrorCodeSync_MustResolve, "must resolve",
                                "Resolve files to submit or sync");
  } else {
    return false;
  }
  uint32_t key = error.ToHash();
  std::vector<std::string> paths;
  if (auto found = table.find(key); found != table.end()) {
    std::visit(
        [&paths](const auto& payload) {
          if constexpr (requires { payload.DepotPaths; }) paths = payload.DepotPaths;
        },
        found->second.Payload);
  }
  paths.push_back(RemoveRevisionFromFilepath(RemoveTrailingDashContent(message.Message)));
  if (filesOpen) {
    error.Payload = te::TavixErrorPayload_FilesOpen{std::move(paths)};
  } else {
    error.Payload = te::TavixErrorPayload_UnresolvedFiles{std::move(paths)};
  }
  table[key] = std::move(error);
  return true;
}

}  // namespace tavix
