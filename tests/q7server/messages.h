// The server's messages: one table of every message this server sends, and
// the dictionary form that carries one to the client ("code0", "fmt0" and the
// arguments under their own names).
//
// A message code is severity << 28 | argc << 24 | generic << 16 |
// subsystem << 10 | sub-code; clients tell messages apart by the sub-code
// (code & 0x3ff) and the unique code (code & 0xffff), so those two numbers
// must never change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "q7server/codec.h"

namespace q7server {

enum Severity : uint32_t { kEmpty = 0, kInfo = 1, kWarn = 2, kFailed = 3, kFatal = 4 };

// X(name, subsystem, sub-code, severity, generic, text)
#define Q7SERVER_MESSAGES(X)                                                                                     \
  X(NoSuchChange, 6, 26, kFailed, 2, "Change %change% unknown.")                                                  \
  X(WrongClient, 6, 28, kFailed, 3, "Change %change% belongs to client %client%.")                               \
  X(NoSuchDomain, 6, 34, kFailed, 2, "%domainType% '%domain%' doesn't exist.")                                   \
  X(OpenedDelete, 6, 71, kFailed, 5,                                                                             \
    "Client %client% has files opened. To delete the client, revert any opened files and delete any pending "    \
    "changes first.")                                                                                            \
  X(ReferClient, 6, 100, kFailed, 1, "%path% - must refer to client %client%.")                                  \
  X(ChangeDeleteOpen, 6, 202, kFailed, 5,                                                                        \
    "Change %change% has %count% open file(s) associated with it and can't be deleted.")                         \
  X(DomainSave, 6, 226, kInfo, 0, "%domainType% %domainName% saved.")                                            \
  X(DomainDelete, 6, 227, kInfo, 0, "%domainType% %domainName% deleted.")                                        \
  X(ChangeCreated, 6, 249, kInfo, 0, "Change %change% created.")                                                 \
  X(ChangeSaved, 6, 250, kInfo, 0, "Change %change% updated.")                                                   \
  X(ChangeDeleted, 6, 251, kInfo, 0, "Change %change% deleted.")                                                 \
  X(OpenBadChange, 6, 290, kWarn, 3, "%depotFile%%workRev% - can't change from %change% - use 'reopen'")         \
  X(OpenUpToDate, 6, 293, kWarn, 4, "%depotFile%%workRev% - currently opened for %action%")                      \
  X(OpenCantExists, 6, 294, kWarn, 4, "%depotFile%%workRev% - can't add existing file")                          \
  X(OpenCantMissing, 6, 295, kWarn, 4, "%depotFile% - file(s) not on client.")                                   \
  X(NotInView, 6, 296, kWarn, 4, "%depotFile% - file(s) not in client view.")                                    \
  X(SyncCantDelete, 6, 343, kInfo, 0, "%depotFile%%workRev% - is opened for %action% and can't be deleted")      \
  X(SyncIntegUpdate, 6, 347, kInfo, 0, "%depotFile%%workRev% - is opened and not being changed")                 \
  X(SyncResolve, 6, 351, kInfo, 0, "%depotFile%%workRev% - must resolve %fromFile%%fromRev% before submitting")  \
  X(SyncUpToDate, 6, 354, kWarn, 17, "%argc% - file(s) up-to-date.")                                             \
  X(ExFILE, 6, 375, kWarn, 17, "[%argc% - no|No] such file(s).")                                                 \
  X(ExOPENCLIENT, 6, 382, kWarn, 17, "[%argc% - file(s)|File(s)] not opened on this client.")                    \
  X(ExSTREAM, 6, 508, kFailed, 2, "Stream '%stream%' doesn't exist.")                                            \
  X(OpenXOpenedWarn, 6, 980, kWarn, 3, "%depotFile% - also opened exclusively by %user%@%client%")               \
  X(BadPassword, 7, 21, kFailed, 6, "Password invalid.")                                                         \
  X(BadPassword0, 7, 38, kFailed, 6, "Password invalid.")                                                        \
  X(SubmitFailed, 7, 42, kFailed, 4, "Submit failed -- fix problems above then use '%'q7 submit -c'% %change%'.") \
  X(NoSubmit, 7, 46, kFailed, 17, "No files to submit.")                                                         \
  X(SubmitTransfer, 7, 47, kFailed, 4, "%depotFile% - transfer of file content failed: %reason%")                \
  X(ResolvedSkipped, 7, 130, kInfo, 0, "%localPath% - resolve skipped.")                                         \
  X(SubmitComplete, 7, 131, kInfo, 0, "Change %change% submitted.")                                              \
  X(LoginUser, 7, 132, kInfo, 0, "User %user% logged in.")                                                       \
  X(LogoutUser, 7, 133, kInfo, 0, "User %user% logged out.")                                                     \
  X(LoginStatus, 7, 134, kInfo, 0, "User %user% ticket expires in %hours% hours %minutes% minutes.")             \
  X(NotLoggedIn, 7, 135, kFailed, 6, "Your session was logged out, please login again.")                         \
  X(PasswordUpdated, 7, 136, kInfo, 0, "Password updated.")                                                      \
  X(MustSetPassword, 7, 307, kFailed, 6, "Password must be set before access can be granted.")                   \
  X(LoginExpired, 7, 312, kFailed, 6, "Your session has expired, please %'login'% again.")                       \
  X(MergesPending, 7, 1020, kFailed, 4, "Merges still pending -- use 'resolve' to merge files.")               \
  X(OutOfDate, 7, 1019, kFailed, 4, "Out of date files must be resolved or reverted.")                       \
  X(PasswordsDiffer, 7, 1018, kFailed, 6, "Passwords don't match.")                                          \
  X(ResolvedHow, 7, 1017, kInfo, 0, "%toFile% - %how% %fromFile%")                                           \
  X(NoResolve, 7, 1016, kWarn, 17, "No file(s) to resolve.")                                                 \
  X(BadCommand, 7, 1023, kFailed, 1, "Unknown command.  Try '%'q7 help'%' for info.")                           \
  X(Usage, 7, 1022, kFailed, 1, "Usage: %usage%")                                                                \
  X(DigestMismatch, 7, 1021, kFailed, 4, "%depotFile% - digest %got% of the content sent, expected %want%")     \
  X(UnicodeOnly, 7, 901, kFailed, 1, "Unicode server permits only unicode enabled clients.")

enum class Msg {
#define Q7SERVER_ENUM(name, ...) name,
  Q7SERVER_MESSAGES(Q7SERVER_ENUM)
#undef Q7SERVER_ENUM
};

struct MessageId {
  const char* name;
  uint32_t subsystem;
  uint32_t sub;
  uint32_t severity;
  uint32_t generic;
  const char* text;
};

const MessageId& Lookup(Msg id);

// The full code of a message with `argc` arguments.
uint32_t MessageCode(const MessageId& m, uint32_t argc);

using MessageArgs = std::vector<std::pair<std::string, std::string>>;

// The dictionary form of one message: "code0", "fmt0", then each argument.
std::vector<Var> MessageVars(Msg id, const MessageArgs& args = {});
// One message of several lines ("code0", "fmt0", "code1", "fmt1", ...), the
// arguments of all lines after them.
std::vector<Var> MessageVars(const std::vector<std::pair<Msg, MessageArgs>>& lines);

// The text with its arguments put in (for logs and plain output).
std::string FormatMessage(Msg id, const MessageArgs& args = {});

// --- the packed-text form -------------------------------------------------
// What a server of an older protocol sends in "client-HandleError"'s "data"
// instead of a dictionary-form "client-Message": the severity and generic
// code of the worst line, then each line's code (argument count cleared)
// and offset, then the lines fully formatted, "%" doubled, each ending in a
// NUL. The sub-codes travel, but a client that reads this form keeps only
// severity and generic code. `vars` is a dictionary form (MessageVars).
std::string PackedMessage(const std::vector<Var>& vars);

}  // namespace q7server
