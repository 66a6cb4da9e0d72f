// The server's side of the client's commands: a "user-NAME" message runs the
// built-in handler NAME against the in-memory depot, driving the client's
// functions (file writes, sends, prompts, tagged output) through a Peer and
// checking what the client answers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "q7server/codec.h"
#include "q7server/depot.h"

namespace q7server {

// What a handler needs of its connection.
class Peer {
 public:
  virtual ~Peer() = default;
  // Sends one message ("func" among the variables).
  virtual void Send(const std::vector<Var>& vars) = 0;
  // The client's next answer: the next message that is neither a built-in of
  // the message layer nor a new command (those wait their turn). nullopt at
  // the end of the stream.
  virtual std::optional<Message> Reply() = 0;
  virtual void Event(const std::string& event, nlohmann::ordered_json extra) = 0;
  // A client answer that breaks the protocol: logged, and the run fails.
  virtual void Problem(const std::string& what) = 0;
  // Drops the connection at once (fault injection).
  virtual void Drop() = 0;
  // The server's protocol level (its "server2").
  virtual int ServerLevel() const = 0;
  // The address a client connected to: "127.0.0.1:PORT", empty on stdio.
  virtual std::string Address() const = 0;
};

// Faults the built-in handlers inject on request (script key "faults").
struct Faults {
  bool wrongDigest = false;       // sync announces a digest that does not match
  bool dropMidFile = false;       // sync drops the connection half way into the first file
  bool outsidePath = false;       // sync writes its first file to a path outside the client root
  bool linkOut = false;           // sync writes its first file as a symbolic link to "/etc/passwd"
  bool tooManyHandles = false;    // sync opens 11 handles before closing any
  bool oversizedVarPartial = false; // sync first sends a WriteVarPartial announcing 2^32 bytes
  bool neverAnswer = false;       // commands get no answer at all
  int slowMs = 0;                 // a pause before every message a handler sends
  bool discoverUnknown = false;   // "discover" is answered as an unknown command
  // Messages go out as an older server sends them: "client-HandleError"
  // with the packed-text form, not "client-Message" (script key
  // "message_form": "packed").
  bool packedMessages = false;
  // --- a Unicode server ---
  // The script's "server" variables hold "unicode": the depot keeps files of
  // the unicode types in UTF-8, which a client converts to and from its
  // content charset, and a client that does not say it converts is refused.
  bool unicode = false;
  // --- parallel sync ---
  // A sync asks for this many extra transfer connections ("client-ReceiveFiles")
  // and serves its files over them (script key "parallel_sync"; a sync's own
  // "--parallel=threads=N" argument asks the same for that command).
  int parallelSync = 0;
};

// What the server knows of one connection.
struct ConnState {
  std::string authedUser;  // the user whose password or ticket this connection proved
};

class Handlers {
 public:
  Handlers(Depot& depot, std::string dumpPath, Faults faults) : depot_(depot), dumpPath_(std::move(dumpPath)), faults_(faults) {}

  // Runs one command ("user-NAME") to its end, "release" included. Unknown
  // commands get the unknown-command message.
  void Run(const Message& command, Peer& peer, ConnState& state);

  // Writes the dump file (whole: a temporary file, then a rename).
  void DumpState();

  static bool Has(const std::string& name);

 private:
  Depot& depot_;
  std::string dumpPath_;
  Faults faults_;
  std::mutex dumpMu_;
};

}  // namespace q7server
