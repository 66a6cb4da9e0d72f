// Shared pieces of the file-check, reconcile and alt-sync services.
//
// Every path these services stat, read or walk for the server is resolved
// beneath the workspace root first (`ClientSvc::Resolve`), and read through
// what that lookup opened.
#pragma once

#include <cstdint>

#include "clientlib/client/gate/clientfile.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"

class Client;
class Error;
class RunArgv;
class StrDict;

// One row of the type-detection table of the file check.
enum class ctAction { OK = 0, ASS = 1, SUBST = 2, CHKSZ = 3, CANT = 4 };

struct ctTable {
  FileSysType checkType;
  int xlevel;  // -1: the second action always applies
  ctAction action[2];
  const char* type;
  const char* altType;
  const char* cmpType;
};

// The rows in table order, then the end row (checkType FST_TEXT, type null).
extern const ctTable checkTable[];

// The row of the detected kind; a kind no row names uses the first row.
const ctTable& CheckTableRow(FileSysType kind);

// A received decimal variable, 0 when absent or not a number.
int64_t ClientNumberVar(Client* client, const char* var);

// The received path variable (through the file-name view), resolved
// beneath the workspace root into out; null when it is missing (left in e)
// or refused (shown to the user and counted; e stays clear).
const StrPtr* ConfinedPath(Client* client, const char* var, ClientSvc::Resolved& out, Error* e);

// Answers a digest check the client refused (a path outside, a reserved
// name, a secret file) as one whose digest cannot be computed is answered:
// "type" = the type asked about ("text" when none), "status" = "exists",
// never "same", to the "confirm" function (when named). The refusal is
// shown first, by the path the server named, when e still holds it.
void AnswerRefusedDigestCheck(Client* client, Error* e);

// The alt-sync step of a file check: 1 when the agent answered the server
// (or an error is set), 0 when the normal check goes on.
int AltSyncCheckFile(Client* client, const StrPtr* confirm, const StrPtr& status, const StrPtr& ntype,
                     Error* e);

// The argument vector of a program the user's setting names: its words
// (quotes honoured, at most maxWords), the first one taken as it is and
// "%name%" in the others filled from vars, each value staying inside its
// word. Server values thus never choose the program nor add or split
// arguments. The number of words; 0 when there are none or e is set.
int SettingArgv(const StrPtr& setting, StrDict& vars, int maxWords, RunArgv& argv, Error* e);
