// A small repository-like record graph for the engine's tests: versions with
// items behind a function, HEAD, a configuration with a list of patterns, and
// counters that show which functions ran.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/builtins/throw.h"
#include "core/graphql/graphql.h"

namespace graphql::fixture {

struct ItemStats {
  int64_t Size = 0;
  int64_t Mtime = 0;
  // The order of these calls sets the order of the fields in the schema, and a member left out
  // here cannot be queried.
  template <class V>
  void Fields(V& v) {
    v("Size", "size", Size);
    v("Mtime", "mtime", Mtime);
  }
};

struct Item {
  std::string Type;
  std::string Path;
  std::string Hash;
  ItemStats Stats;
  int64_t Revision = 0;
  std::map<std::string, std::string> Labels;  // maps have no GraphQL form
  template <class V>
  void Fields(V& v) {
    v("Type", "type", Type);
    v("Path", "path", Path);
    v("Hash", "hash", Hash);
    v("Stats", "stats", Stats);
    v("Revision", "revision", Revision);
    // This call passes a fourth argument, so a visitor has to accept options as well as the plain
    // three-argument form.
    v("Labels", "labels", Labels, builtins::kOmitEmpty);
  }
};

struct Version {
  std::string Hash;
  std::string Message;
  int64_t Date = 0;
  std::vector<Item> Items;
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Message", "message", Message);
    v("Date", "date", Date);
    v("Items", "items", Items);
  }
};

struct HeadInfo {
  std::string Hash;
  std::string Target;
  bool IsDetached = false;
  template <class V>
  void Fields(V& v) {
    v("Hash", "hash", Hash);
    v("Target", "target", Target);
    // Queries use `isdetached`: the GraphQL name is the first name in lower case, not the
    // camel-case second one.
    v("IsDetached", "isDetached", IsDetached);
  }
};

struct IgnoreConfig {
  std::string PatternMatching;
  std::vector<std::string> Items;
  template <class V>
  void Fields(V& v) {
    v("PatternMatching", "patternMatching", PatternMatching);
    v("Items", "items", Items);
  }
};

struct Configuration {
  IgnoreConfig Ignore;
  std::string ConfigPath;
  template <class V>
  void Fields(V& v) {
    v("Ignore", "ignore", Ignore);
    v("ConfigPath", "configPath", ConfigPath);
  }
};

// Counts how often each function of a graph ran. The lambdas in MakeGraph keep a raw pointer to
// it, so it must outlive the graph, and its totals add up over several queries.
struct Calls {
  int versions = 0;
  int status = 0;
  int parents = 0;
};

// The Lazy members do their work only when a query selects them; Head and Config hold their values
// from the start.
struct Graph {
  Lazy<std::vector<std::vector<std::string>>> Parents;
  Lazy<std::vector<Version>> Versions;
  Lazy<std::vector<Item>> StatusItems;
  HeadInfo Head;
  Configuration Config;
  std::map<std::string, std::string> UserData;
  template <class V>
  void Fields(V& v) {
    v("Parents", "parents", Parents);
    v("Versions", "versions", Versions);
    v("StatusItems", "statusItems", StatusItems);
    v("Head", "head", Head);
    v("Config", "config", Config);
    v("UserData", "userData", UserData);
  }
};

inline Item MakeItem(std::string path, std::string hash, int64_t revision) {
  Item item;
  item.Type = "F";
  item.Path = std::move(path);
  item.Hash = std::move(hash);
  // The stats follow from the revision, so a test can work out what to expect: revision 2 gives
  // size 20 and mtime 2000.
  item.Stats = ItemStats{10 * revision, 1000 * revision};
  item.Revision = revision;
  return item;
}

// Two versions; the second holds items a, b (twice, revisions 2 and 3) and c.
// The status function fails when `statusError` is set.
inline Graph MakeGraph(Calls* calls, bool statusError = false) {
  Graph graph;
  // The pointer is copied into the lambda and dereferenced on each run, so `calls` must not be
  // null if a query selects this field.
  graph.Parents = [calls]() -> builtins::Result<std::vector<std::vector<std::string>>> {
    ++calls->parents;
    return std::vector<std::vector<std::string>>{{"v1"}, {"v1", "v2"}};
  };
  // The list is built anew on each run, and nothing is kept between runs, so two selections of
  // versions count as two calls.
  graph.Versions = [calls]() -> builtins::Result<std::vector<Version>> {
    ++calls->versions;
    Version first{"v1", "first", 1700000000123, {MakeItem("a", "h1", 1)}};
    // The characters in the message are ones the JSON writer escapes, which the output test relies
    // on.
    Version second{"v2", "second <&>", 1700000000999,
                   {MakeItem("a", "h1", 1), MakeItem("b", "h2", 2), MakeItem("b", "h3", 3), MakeItem("c", "h4", 4)}};
    return std::vector<Version>{first, second};
  };
  graph.StatusItems = [calls, statusError]() -> builtins::Result<std::vector<Item>> {
    // Counted before the failure check, so a failing run shows up in the counter too.
    ++calls->status;
    if (statusError) return builtins::Throw("cannot read status cache /w/.tavix/status.cache: truncated");
    return std::vector<Item>{MakeItem("new.txt", "h9", 0)};
  };
  graph.Head = HeadInfo{"v2", "main", false};
  graph.Config.Ignore.PatternMatching = "glob";
  // Tests of `skip` and `limit` depend on the number and order of these patterns; cache/ must stay
  // last, as skipping past the end returns it.
  graph.Config.Ignore.Items = {"*.tmp", "build/", "*.log", "cache/"};
  graph.Config.ConfigPath = "/w/.tavixconfig.yaml";
  return graph;
}

}  // namespace graphql::fixture
