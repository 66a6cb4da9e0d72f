// The test server's depot, held in memory: users with passwords and tickets,
// depots, streams, clients with their views and have-lists, file revisions,
// opened files and changes. Loaded from a JSON fixture (README.md beside this
// file describes the format) and dumped back as JSON after every command, so
// a test can assert what the server holds.
//
// One Depot is shared by every connection of a run; `mu` guards all of it.
// Handlers hold the lock only while they read or change the model, never
// while they wait for the client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace q7server {

struct Revision {
  int rev = 0;
  int change = 0;
  std::string action;  // add, edit, delete, branch, integrate, move/add, move/delete
  std::string type = "text";
  std::shared_ptr<const std::string> content;  // null for a deleted revision
  std::string digest;                          // MD5, 32 upper-case hex digits
  int64_t time = 0;
  bool Deleted() const { return action == "delete" || action == "move/delete"; }
  int64_t Size() const { return content ? static_cast<int64_t>(content->size()) : 0; }
};

struct FileHistory {
  std::vector<Revision> revs;  // ascending by rev
  // The newest revision submitted at or before `change` (0 = head), or null.
  const Revision* At(int change) const;
  const Revision* Rev(int rev) const;
};

struct Ticket {
  std::string value;   // 32 upper-case hex digits
  int64_t expires = 0; // seconds since the epoch
  bool allHosts = false;
  std::string host;
};

struct User {
  std::string name, fullName, email, type = "standard";
  std::string password;  // plain text; empty = none set
  bool mustSetPassword = false;
  int64_t update = 0, access = 0;
  std::vector<Ticket> tickets;
};

struct DepotSpec {
  std::string name, type = "local", map, description, streamDepth;
  int64_t time = 0;
};

struct StreamSpec {
  std::string stream, type = "mainline", parent = "none", baseParent, owner, name, options, description,
              parentView = "inherit";
  int64_t update = 0, access = 0;
};

struct ClientSpec {
  std::string name, root, stream, host, owner, options = "noallwrite noclobber nocompress unlocked nomodtime normdir",
              submitOptions = "submitunchanged", lineEnd = "local", description, type = "writeable";
  std::vector<std::string> view;   // "depot-pattern client-pattern", "-" in front excludes
  std::map<std::string, int> have; // depot path -> revision
  int64_t update = 0, access = 0;
};

struct OpenedFile {
  std::string client, depotFile, action, type, user;
  int change = 0;   // 0 = the default change
  int baseRev = 0;  // the revision it was opened at (0 for an add)
  bool locked = false;
  // A resolve scheduled by a sync that moved the have revision past baseRev:
  // revisions resolveFrom..resolveTo of the file must be resolved.
  int resolveFrom = 0, resolveTo = 0;
  // A "move/add": the depot path it was moved from (its "move/delete").
  std::string movedFrom;
};

struct Change {
  int number = 0;
  std::string client, user, status = "pending", description, type = "public";
  int64_t time = 0;
  std::vector<std::pair<std::string, int>> files;  // submitted: depot path, revision
};

class Depot {
 public:
  std::mutex mu;

  std::map<std::string, User> users;
  std::map<std::string, DepotSpec> depots;
  std::map<std::string, StreamSpec> streams;
  std::map<std::string, ClientSpec> clients;
  std::map<std::string, FileHistory> files;
  std::vector<OpenedFile> opened;
  std::map<int, Change> changes;
  int lastChange = 0;
  int64_t now = 0;  // the server's clock: fixed by the fixture, or the real time

  // Reads a fixture; false with `error` set on a malformed one.
  bool Load(const nlohmann::ordered_json& doc, std::string& error);
  nlohmann::ordered_json Dump() const;

  int64_t Now() const;
  int HeadChange() const;

  // The client's effective view: its own lines, or its stream's.
  std::vector<std::string> View(const ClientSpec& client) const;
  // Depot path -> absolute local path through the client's view.
  std::optional<std::string> ToLocal(const ClientSpec& client, const std::string& depotPath) const;
  // Absolute local path (or prefix) -> depot path (or prefix).
  std::optional<std::string> ToDepot(const ClientSpec& client, const std::string& localPath) const;

  OpenedFile* FindOpened(const std::string& client, const std::string& depotFile);
};

// Upper-case hex MD5 of bytes.
std::string Md5Hex(const std::string& bytes);
std::string Md5Hex(const char* data, size_t size);

// Glob match: "..." matches anything, "*" anything but "/", the rest exactly.
bool GlobMatch(const std::string& pattern, const std::string& text);

// The file-type code a client reads in "type" for a type name such as
// "text", "binary+l", "xtext", "utf8", "symlink".
std::string TypeCode(const std::string& typeName);
// Whether a file of the type travels gzip-compressed while the client keeps
// it plain (the test server's modifier "Z": its type code carries the
// uncompress digit), and the plain bytes of such content ("" when it is no
// whole gzip stream).
bool Gzipped(const std::string& typeName);
std::string Gunzip(const std::string& bytes);

}  // namespace q7server
