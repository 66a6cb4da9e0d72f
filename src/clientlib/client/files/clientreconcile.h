// The folder walk of the reconcile add pass: the files under a folder that
// the one-sided map and the ignore rules accept and that the server does
// not already know. Plain directory reads and one lstat per entry; a file
// is opened only when digests are asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/support/strbuf.h"

class Client;
class MapApi;

struct ReconcileFound {
  std::string name;
  int64_t size = 0;
  int64_t time = 0;
  std::string digest;  // MD5, only with digests
};

class ReconcileWalk {
 public:
  explicit ReconcileWalk(Client* client);
  ~ReconcileWalk();
  ReconcileWalk(const ReconcileWalk&) = delete;
  ReconcileWalk& operator=(const ReconcileWalk&) = delete;

  // A map line: a path pattern, optionally after one marker ("-" excludes,
  // "+" overlays, "&" or none includes).
  void AddMapLine(const StrPtr& line);
  // Sorts `known` into the name order the walk searches it in.
  void SortKnown();
  // Appends what the walk of the folder path (open as dir) finds to out.
  void Run(const std::string& path, int dir, std::vector<ReconcileFound>& out);

  bool InMap(const std::string& name);
  bool Ignored(const std::string& name, bool dir);
  // Never listed to a server, whatever the ignore rules or "skipIgnore"
  // say: the local repository's folder, git's, and the settings file by
  // its name (a submit would publish the user's port, user and client).
  bool NeverListed(const std::string& name, bool dir) const;

  Client* client;
  bool traverse = false;
  bool noIgnore = false;
  bool digests = false;
  std::string config;
  std::vector<std::string> known;

 private:
  std::unique_ptr<MapApi> map;
};
