// Small facts about the machine and the user: host name, current
// directory, user name and id, and where the tickets, trust and aliases
// files live. No state of its own; operations that take an `Enviro*` make a
// private one for the call when given null.
#pragma once

#include "clientlib/support/strbuf.h"

class Enviro;
class Error;

class HostEnv {
 public:
  // 1 on success, 0 when the system gives no host name.
  int GetHost(StrBuf& result);
  // The current directory. PWD is taken when it names the same folder as
  // "." (it keeps the path the user went through, links included); a stale
  // or foreign PWD is ignored and the system is asked. Always 1; a system
  // failure is reported in e.
  int GetCwd(StrBuf& result, Error* e, Enviro* enviro);
  int GetCwd(StrBuf& result, Enviro* enviro);
  // The current directory from the system only; charset is not used.
  void GetCwdbyCS(StrBuf& result, Error* e, int charset);
  void GetCwdbyCS(StrBuf& result, int charset);
  // USER, else the login name of the real user id; 0 when neither exists.
  int GetUser(StrBuf& result, Enviro* enviro);
  // The real user's id from the password database; 0 (result untouched)
  // when it has no entry.
  int GetUid(int& result);

  // Q7PORT when it has a value, else the server address the library uses
  // when nothing names one; 1 always. A private set of settings (a null
  // enviro) holds no configuration file: the answer is then the user's own.
  int GetPort(StrBuf& result, Enviro* enviro);
  int GetTicketFile(StrBuf& result, Enviro* enviro);
  int GetTrustFile(StrBuf& result, Enviro* enviro);
  int GetAliasesFile(StrBuf& result, Enviro* enviro);
  // The setting varName when it has a value, else "<home>/.<name>"; 1 when
  // the result is not empty.
  int GetHomeName(const StrRef& name, StrBuf& result, Enviro* enviro, const char* varName);
};
