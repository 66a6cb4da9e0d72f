/*
 * Fills a graph with sample values, converts it to its protobuf message and compares the fields
 * one by one, including those that are expected to stay unset.
 */
#include <gtest/gtest.h>

#include "core/protoapi/tavix.pb.h"
#include "core/render/graph.h"

namespace render {
namespace {

TEST(GraphProto, CarriesEveryFieldButTheRightMostOnes) {
  GraphNode node;
  node.Hash = "c1";
  node.Parent = "b1";
  node.Date = TimeMs(std::chrono::milliseconds(-1500));  // before 1970
  node.X = 2;
  node.Y = 3;
  node.BranchName = "feature";
  node.RightMostX = 7;
  node.IsExchanged = true;

  GraphStructure graph;
  graph.StartNode = "c1";
  graph.EndNode = "b1";
  graph.NextNode = "a1";
  // The second node sets only its hash, so the conversion also meets a node with default values,
  // and its place after the first shows that order is kept.
  graph.Nodes = {node, GraphNode{.Hash = "b1"}};
  graph.Branches = {"main", "feature"};
  graph.Head = "c1";
  graph.RightMostLane = 3;
  graph.Encoding = "svg";
  graph.Graph = "<svg/>";
  graph.Path = "/tmp/g.svg";

  protoapi::ProtoGraphStructure message = graph.ToProto();
  EXPECT_EQ(message.startnode(), "c1");
  EXPECT_EQ(message.endnode(), "b1");
  EXPECT_EQ(message.nextnode(), "a1");
  EXPECT_EQ(message.head(), "c1");
  EXPECT_EQ(message.encoding(), "svg");
  EXPECT_EQ(message.graph(), "<svg/>");
  EXPECT_EQ(message.path(), "/tmp/g.svg");
  // Set to 3 above but not carried over, so the reader gets the protobuf default of 0; the same
  // goes for the node's 7.
  EXPECT_EQ(message.rightmostlane(), 0);
  ASSERT_EQ(message.branches_size(), 2);
  EXPECT_EQ(message.branches(1), "feature");
  ASSERT_EQ(message.nodes_size(), 2);
  const protoapi::ProtoGraphNode& first = message.nodes(0);
  EXPECT_EQ(first.hash(), "c1");
  EXPECT_EQ(first.parent(), "b1");
  EXPECT_EQ(first.date(), -1500);
  EXPECT_EQ(first.x(), 2);
  EXPECT_EQ(first.y(), 3);
  EXPECT_EQ(first.branchname(), "feature");
  EXPECT_TRUE(first.isexchanged());
  EXPECT_EQ(first.rightmostx(), 0);
  EXPECT_EQ(message.nodes(1).hash(), "b1");
}

}  // namespace
}  // namespace render
