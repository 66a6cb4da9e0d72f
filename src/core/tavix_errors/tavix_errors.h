// The program error that users and the desktop front end see: a category, a
// code within it, a short description, a message, an optional typed payload
// and an optional ready-made human text. It travels as a builtins::Error
// (found with err.As<tavix_errors::TavixError>()) and is printed as the body of
// an error envelope.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/record.h"
#include "core/protoapi/tavix.pb.h"

namespace tavix_errors {

using builtins::Int;

inline constexpr std::string_view CategoryInvocation = "invocation";
inline constexpr std::string_view CategoryAuth = "auth";
inline constexpr std::string_view CategoryConnection = "connection";
inline constexpr std::string_view CategoryFiles = "files";
inline constexpr std::string_view CategorySync = "sync";
inline constexpr std::string_view CategorySubmit = "submit";
inline constexpr std::string_view CategoryChangelists = "changelists";
inline constexpr std::string_view CategoryStreams = "streams";
inline constexpr std::string_view CategoryClients = "clients";
// Any error that is not a TavixError; its only code is 0.
inline constexpr std::string_view CategoryUnknown = "unknown";

// Codes are numbered from 0 within each category.
inline constexpr Int ErrorCodeInvocation_InvalidArgs = 0;
inline constexpr Int ErrorCodeInvocation_InvalidFlags = 1;
inline constexpr Int ErrorCodeInvocation_InvalidSpec = 2;
inline constexpr Int ErrorCodeInvocation_InvalidInput = 3;
inline constexpr Int ErrorCodeInvocation_InvalidWorkdir = 4;

inline constexpr Int ErrorCodeAuth_SessionExpired = 0;
inline constexpr Int ErrorCodeAuth_InvalidOrUnsetQ7Pass = 1;
inline constexpr Int ErrorCodeAuth_InvalidPassword = 2;
inline constexpr Int ErrorCodeAuth_PasswordNotSet = 3;

inline constexpr Int ErrorCodeConnection_CouldNotConnect = 0;
inline constexpr Int ErrorCodeConnection_NoResponse = 1;
inline constexpr Int ErrorCodeConnection_ClientNotInWorkspace = 2;
inline constexpr Int ErrorCodeConnection_NoClientAtWorkspace = 3;

inline constexpr Int ErrorCodeFiles_NoSuchFile = 0;
inline constexpr Int ErrorCodeFiles_NotOpen = 1;
inline constexpr Int ErrorCodeFiles_OutOfSync = 2;
inline constexpr Int ErrorCodeFiles_HasExclusiveLock = 3;
inline constexpr Int ErrorCodeFiles_ExclusiveFileAlreadyOpened = 4;

inline constexpr Int ErrorCodeSync_FileOpen = 0;
inline constexpr Int ErrorCodeSync_MustResolve = 1;

inline constexpr Int ErrorCodeSubmit_VersionSubmitted = 0;
inline constexpr Int ErrorCodeSubmit_FilesLocked = 1;
inline constexpr Int ErrorCodeSubmit_MustResolve = 2;
inline constexpr Int ErrorCodeSubmit_MergesPending = 3;
inline constexpr Int ErrorCodeSubmit_NoFilesToSubmit = 4;
inline constexpr Int ErrorCodeSubmit_VersionReconciled = 5;

inline constexpr Int ErrorCodeChangelists_ChangelistUnknown = 0;
inline constexpr Int ErrorCodeChangelists_WrongClient = 1;
inline constexpr Int ErrorCodeChangelists_HasOpenFiles = 2;
inline constexpr Int ErrorCodeChangelists_ChangelistEmpty = 3;

inline constexpr Int ErrorCodeStreams_NotFound = 0;
inline constexpr Int ErrorCodeStreams_MustReferToClientOrDepot = 1;
inline constexpr Int ErrorCodeStreams_AmbiguousStreamResolution = 2;

inline constexpr Int ErrorCodeClients_NotFound = 0;
inline constexpr Int ErrorCodeClients_FilesOpened = 1;

// Payload of category "sync", code 0.
struct TavixErrorPayload_FilesOpen {
  static constexpr std::string_view kTypeName = "tavix_errors.TavixErrorPayload_FilesOpen";
  std::vector<std::string> DepotPaths;
  template <class V>
  void Fields(V& v) {
    v("DepotPaths", "depotPaths", DepotPaths);
  }
};

// Payload of category "sync", code 1.
struct TavixErrorPayload_UnresolvedFiles {
  static constexpr std::string_view kTypeName = "tavix_errors.TavixErrorPayload_UnresolvedFiles";
  std::vector<std::string> DepotPaths;
  template <class V>
  void Fields(V& v) {
    v("DepotPaths", "depotPaths", DepotPaths);
  }
};

// Payload of category "submit", code 0.
struct TavixErrorPayload_VersionSubmitted {
  static constexpr std::string_view kTypeName = "tavix_errors.TavixErrorPayload_VersionSubmitted";
  std::string Hash;
  std::string Change;
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Change", "change", Change);
  }
};

// Payload of a command that failed part-way: what it had received before
// the failure, under the keys its result would have used, so the machine
// formats carry what the human format had already shown.
struct TavixErrorPayload_Received {
  static constexpr std::string_view kTypeName = "tavix_errors.TavixErrorPayload_Received";
  std::vector<std::string> Messages;
  std::vector<std::map<std::string, std::string>> Dictionaries;
  template <class V>
  void Fields(V& v) {
    v("Messages", "messages", Messages);
    v("Dictionaries", "dictionaries", Dictionaries);
  }
};

// The typed payload of an error, or none.
using ErrorPayload = std::variant<std::monostate, TavixErrorPayload_FilesOpen, TavixErrorPayload_UnresolvedFiles,
                                  TavixErrorPayload_VersionSubmitted, TavixErrorPayload_Received>;

class TavixError : public builtins::ErrorImpl {
 public:
  static constexpr std::string_view kTypeName = "tavix_errors.TavixError";

  std::string Category;
  Int Code = 0;
  std::string ShortDesc;
  // The field "Message"; the member has another name because Message() is the
  // error's text.
  std::string Msg;
  std::string Trace;
  std::string JsonPayload;
  ErrorPayload Payload;
  // Printed by the "human" format instead of the message when not empty.
  std::string HumanReadableOutput;

  // The message alone.
  std::string Message() const override { return Msg; }
  // "[category:code](short description) message".
  std::string FullError() const;
  // FNV-1a (32 bits) of the category followed by the code in decimal; errors
  // of equal hash are merged into one.
  uint32_t ToHash() const;
  // Category, code, short description and message; the payload as compact
  // JSON ("null" when there is none); no trace.
  protoapi::ProtoTavixError ToProto() const;
  // The error value that carries a copy of this error.
  builtins::Error ToError() const;

  template <class V>
  void Fields(V& v) {
    v("Category", "category", Category);
    v("Code", "code", Code);
    v("ShortDesc", "shortDesc", ShortDesc);
    v("Message", "message", Msg);
    v("Trace", "trace", Trace);
    v("JsonPayload", "jsonPayload", JsonPayload, builtins::kOmitEmpty);
    v("Payload", "payload", Payload, builtins::kOmitEmpty);
    v("HumanReadableOutput", "humanReadableOutput", HumanReadableOutput, builtins::kNever);
  }
};

// A TavixError with the given category, code, short description and message;
// every other field empty.
TavixError BuildTavixError(std::string_view category, Int code, std::string_view shortDesc, std::string_view message);

// The ready-made human text of a merged sync error: a red heading and the depot
// paths of its payload, one per line, indented by two blanks and gray. Empty
// for any other error, and when the payload is not the kind of the code.
std::string ConsolidateHumanReadableError(const TavixError& err);

// The result of commands that report only a sentence.
struct CmdGenericAction {
  static constexpr std::string_view kTypeName = "tavix_errors.CmdGenericAction";
  std::string Message;
  template <class V>
  void Fields(V& v) {
    v("Message", "message", Message);
  }
  protoapi::ProtoCmdGenericAction ToProto() const;
};

}  // namespace tavix_errors
