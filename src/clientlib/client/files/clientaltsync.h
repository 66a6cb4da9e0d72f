// The alt-sync agent: an outside program that may take over the client's
// side of file transfers.
//
// One agent serves one connection; it is kept in the connection's handle
// table under "altSyncHandle" and ended with it. Requests and replies
// alternate strictly, one JSON object per line each way:
// - a request is written compactly, members in ascending byte order of
//   their names, text as UTF-8 (invalid bytes become U+FFFD); a value is a
//   number when its text is a decimal integer without a leading zero (the
//   single "0" aside), a boolean when it is exactly "true" or "false",
//   otherwise a string;
// - a reply is one object with "result" (see AltSync);
// - ending a running agent sends {"altSync":"quit"} and a newline.
//
// The agent comes only from the user's own settings (Q7ALTSYNC): as a
// program, run from an argument vector whose first word is never filled
// from the server, or as "pipe:" and the path of a local socket the user
// owns where a running agent listens. (A FIFO carries bytes one way only:
// a client writing and then reading the same FIFO reads its own request,
// so the two-way channel here is a Unix-domain socket.)
#pragma once

#include <memory>
#include <string>

#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"

class Client;
class Error;
class RunCommandIo;
class StrBufDict;
class StrDict;

class ClientAltSyncHandler : public LastChance {
 public:
  explicit ClientAltSyncHandler(Client* client);
  ~ClientAltSyncHandler() override;

  static int IsSupported() { return 1; }
  // The connection's handler; null when alt-sync is not configured (or it
  // could not be installed, with e set).
  static ClientAltSyncHandler* GetAltSyncHandler(Client* client, Error* e);

  void Start(Error* e);
  bool IsAlive();
  // The agent's exit status (1 when closing its pipe failed); 0 when not
  // started.
  int End(Error* e);
  // 0 the agent did the work or handed it back (pass), non-zero it failed,
  // -1 no request could be sent; reply variables into results.
  int AltSync(Error* e, StrDict* results, bool* pass);
  // The request of the message being served.
  void FillDict(StrBufDict& dict);
  const StrPtr& GetClientRoot() const { return clientRoot; }

  // The request line for the variables of dict (exposed for tests).
  static std::string RequestLine(StrDict& dict);
  // The outcome of the agent's reply line to the request of op: 0 success,
  // 1 failure (the reason in e); *pass set when the agent hands the work
  // back; the reply's string, integer and boolean members into results
  // (when given and e stays clear).
  static int DecodeReply(const StrPtr& line, const std::string& op, StrDict* results, bool* pass, Error* e);

 private:
  void Write(const StrPtr& line, Error* e);
  // One line without its newline; false at the end of the agent's output.
  bool ReadLine(StrBuf& line, Error* e);

  bool started = false;
  Client* client;
  std::unique_ptr<RunCommandIo> rc;
  int pipe = -1;  // the socket of a "pipe:" agent
  StrBuf readBuf;
  StrBuf clientRoot;
};
