/*
 * Checks that a node list survives encoding and decoding through a file, that broken bytes and a
 * missing file come back as errors with different prefixes, and which keys a graph record shows
 * when turned into JSON. The cache tests work in a temporary folder; the record test needs no
 * file. The node helper supplies sample nodes for both groups.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/render/graph.h"
#include "core/print/marshal.h"
#include "core/utils/record_json.h"
#include "harness/run.h"

namespace render {
namespace {

GraphNode node(std::string hash, std::string parent, int64_t ms, std::string track) {
  GraphNode n;
  n.Hash = std::move(hash);
  n.Parent = std::move(parent);
  n.Date = TimeMs(std::chrono::milliseconds(ms));
  n.BranchName = std::move(track);
  return n;
}

TEST(NodeCache, RoundTripsTheNodeList) {
  harness::TempDir dir;
  AbsPath file = builtins::NewAbsPath(dir / "cache/graph.cache");
  // The dates cover a value too big for 32 bits, a negative one and zero, and the nodes are in no
  // sorted order, so the list order has to be kept.
  std::vector<GraphNode> nodes = {node("b", "a", 1700000000123, "feature"), node("a", "", -5, ""),
                                  node("c", "b", 0, "main")};
  nodes[2].X = 3;
  nodes[2].IsExchanged = true;
  ASSERT_FALSE(writeNodeCache(nodes, file));
  Result<std::vector<GraphNode>> read = readNodeCache(file);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_EQ(read->size(), 3u);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ((*read)[i].Hash, nodes[i].Hash);
    EXPECT_EQ((*read)[i].Parent, nodes[i].Parent);
    EXPECT_EQ((*read)[i].Date, nodes[i].Date);
    EXPECT_EQ((*read)[i].BranchName, nodes[i].BranchName);
    EXPECT_EQ((*read)[i].X, nodes[i].X);
    EXPECT_EQ((*read)[i].IsExchanged, nodes[i].IsExchanged);
  }
  // Rewritten whole: no temporary file stays beside it.
  ASSERT_FALSE(writeNodeCache({}, file));
  read = readNodeCache(file);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
}

TEST(NodeCache, UndecodableCachesAreErrors) {
  // A valid one-node cache, cut by three bytes below so that the document ends too early.
  std::string good = encodeNodeCache({node("a", "", 1, "main")});
  struct Case {
    std::string name;
    std::string bytes;
  };
  // In MessagePack 0xc1 is never used, 0x80 is an empty map, 0x91 opens a list of one element and
  // 0xc0 is nil; the last case here therefore holds 200000 lists around a single nil.
  std::vector<Case> cases = {
      {"empty file", ""},
      {"truncated", good.substr(0, good.size() - 3)},
      {"not MessagePack", std::string("\xc1\xc1\xc1", 3)},
      {"a map instead of a list", std::string("\x80", 1)},
      {"a list of numbers", std::string("\x91\x01", 2)},
      // Deep enough to exhaust the stack of a recursive reader.
      {"lists nested 200000 deep", std::string(200000, '\x91') + '\xc0'},
  };
  // The braces build a list of one map, with Hash set to 5, which gets past the list and map
  // checks and fails on the field.
  auto wrongType = nlohmann::json::array({{{"Hash", 5}}});
  std::vector<uint8_t> wrong = nlohmann::json::to_msgpack(wrongType);
  cases.push_back({"a field of the wrong kind", std::string(wrong.begin(), wrong.end())});
  auto wideLane = nlohmann::json::array({{{"X", int64_t(1) << 40}}});
  std::vector<uint8_t> wide = nlohmann::json::to_msgpack(wideLane);
  cases.push_back({"a lane beyond 32 bits", std::string(wide.begin(), wide.end())});
  // 2^64 - 1 is a valid unsigned integer that no signed 64-bit date can hold.
  auto hugeDate = nlohmann::json::array({{{"Date", uint64_t(-1)}}});
  std::vector<uint8_t> huge = nlohmann::json::to_msgpack(hugeDate);
  cases.push_back({"a date beyond 64 signed bits", std::string(huge.begin(), huge.end())});

  harness::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeNodeCache(c.bytes).ok());
    // The same bytes go through a file, and the prefix shows that the failure came from decoding,
    // not from opening; an empty file opens without trouble.
    harness::WriteFile(dir / "graph.cache", c.bytes);
    Result<std::vector<GraphNode>> read = readNodeCache(builtins::NewAbsPath(dir / "graph.cache"));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message().rfind("failed to decode cache: ", 0), 0u) << read.error().Message();
  }
}

TEST(NodeCache, MissingCacheIsAnOpenError) {
  harness::TempDir dir;
  Result<std::vector<GraphNode>> read = readNodeCache(builtins::NewAbsPath(dir / "none/graph.cache"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message().rfind("failed to open file: ", 0), 0u) << read.error().Message();
}

}  // namespace
}  // namespace render

namespace render {
namespace {

TEST(GraphRecords, JsonKeysInDeclarationOrder) {
  GraphStructure graph;
  graph.StartNode = "b";
  graph.EndNode = "a";
  GraphNode shown = node("b", "a", 0, "main");
  // Both flags are set to true, yet the expected node keys below leave them out.
  shown.IsInImage = true;
  shown.HasChildOutsideImage = true;
  graph.Nodes = {shown};
  graph.Branches = {"main"};
  graph.Head = "b";
  graph.RightMostLane = 3;
  utils::Json json = utils::ToJson(graph);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Graph and Path are still empty and have no key here, while NextNode is empty too and keeps its
  // key.
  EXPECT_EQ(keys, (std::vector<std::string>{"startNode", "endNode", "nextNode", "nodes", "branches", "head",
                                            "rightMostLane", "encoding"}));
  std::vector<std::string> nodeKeys;
  for (const auto& [key, value] : json["nodes"][0].items()) nodeKeys.push_back(key);
  EXPECT_EQ(nodeKeys,
            (std::vector<std::string>{"hash", "parent", "date", "x", "y", "branchName", "rightMostX", "isExchanged"}));
  EXPECT_EQ(json["rightMostLane"], 3);

  graph.Graph = "<svg/>";
  graph.Path = "/tmp/g.svg";
  json = utils::ToJson(graph);
  EXPECT_EQ(json["graph"], "<svg/>");
  EXPECT_EQ(json["path"], "/tmp/g.svg");

  for (std::string_view format : {"json", "yaml", "bson", "msgpack"}) {
    Result<std::string> encoded = print::marshalFormat(graph, format);
    EXPECT_TRUE(encoded.ok()) << format << ": " << encoded.error().Message();
  }
  Result<std::string> yaml = print::marshalFormat(graph, "yaml");
  ASSERT_TRUE(yaml.ok());
  EXPECT_EQ(yaml->find("isInImage"), std::string::npos) << *yaml;
}

}  // namespace
}  // namespace render
