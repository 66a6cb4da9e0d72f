/*
 * Checks the converters by reading fields back from their messages, and the status encoder by
 * comparing its bytes with what protobuf serializes for the same item. Some records come from
 * shared samples; edge cases such as empty, long and negative values are built on the spot.
 */
#include "core/messages/messages.h"

#include <gtest/gtest.h>

#include "core/repo/samples_test.h"

#include <limits>
#include <string>
#include <vector>

namespace messages {
namespace {

using builtins::NewRelPath;
using namespace repo;

TEST(ConvertStatus, StatusItemToMessage) {
  protoapi::ProtoStatusItem message = StatusItemToProtoStatusItem(testing_items::SampleStatusItem());
  EXPECT_EQ(message.path(), "Assets/hero.png");
  // Three flags in one value match no single enumerator, so the comparison is made on ints.
  EXPECT_EQ(int(message.status()), StatusWdAdded | StatusWdModified_Size | StatusWdRestored);
  // An unset time is the zero point in time, a large negative number of milliseconds and not 0.
  EXPECT_EQ(message.statusdelta().headtostage().mtime(), -62135596800000);
  const protoapi::ProtoStatusDeltaInfo& wd = message.statusdelta().stagetoworkdir();
  EXPECT_EQ(wd.type(), "F");
  EXPECT_EQ(wd.size(), 30);
  EXPECT_EQ(wd.mode(), 134217728);
  EXPECT_EQ(wd.mtime(), 1700000000123);
  EXPECT_EQ(wd.nodeid(), 0u);
  EXPECT_EQ(wd.symlink(), "target");
  EXPECT_EQ(message.statusdelta().restoreinfo().origin(), "abc");
  EXPECT_EQ(message.statusdelta().restoreinfo().revision(), 7);

  protoapi::ProtoCmdStatus all = StatusItemsToProtoCmdStatus({{NewRelPath("Assets/hero.png"), testing_items::SampleStatusItem()}});
  ASSERT_EQ(all.statuses().count("Assets/hero.png"), 1u);
}

// Entries written by one encoder, item after item, are the bytes protobuf
// writes for the map of each item alone, whatever the item held before: an
// empty path and side, a link, a restored item, lengths past one byte of
// length.
TEST(StatusEntryEncoder, WritesTheMapEntriesProtobufWrites) {
  std::vector<StatusItem> items;
  items.push_back(testing_items::SampleStatusItem());
  // Empty path: the key still goes out with length 0, while the path inside the value is omitted.
  items.push_back(StatusItem{});
  StatusItem link = testing_items::SampleStatusItem();
  // Each accented letter is two bytes in UTF-8, so the path has 200 + 6 = 206 bytes, past the 127
  // that one length byte can state; the 300 below needs two length bytes as well.
  link.Path = NewRelPath(std::string(200, 'p') + "/\u00e9t\u00e9");
  link.StatusDelta.StageToWorkdir.Symlink = std::string(300, 't');
  link.StatusDelta.RestoreInfo = {};
  items.push_back(link);
  // The plain sample again, after longer items, would show anything the encoder had kept from
  // them.
  items.push_back(testing_items::SampleStatusItem());
  StatusItem withSys = testing_items::SampleStatusItem();
  // Neither route reads Sys, so these extreme values must leave no trace in the bytes.
  withSys.StatusDelta.StageToWorkdir.Sys = SysStat{~uint64_t(0), 1, 2, 0100644, 1000, 1000, 0, int64_t(1) << 40,
                                                   4096, 8, {1700000000, 999999999}, {-5, 1}, {0, 0}};
  items.push_back(withSys);
  // Negative numbers go out as ten-byte varints, the status too (an int32
  // enumeration, sign-extended); times before 1970 are negative milliseconds.
  StatusItem negative = testing_items::SampleStatusItem();
  // As an int32 this is -2147483647; sign extension makes it ten bytes where the unsigned value
  // would take five.
  negative.Status = StatusFlag(0x80000001u);
  negative.StatusDelta.HeadToStage.Size = -1;
  // One nanosecond later than a full day before 1970: -86399999.999999 ms, which rounds toward
  // earlier to -86400000; cutting toward zero would give -86399999.
  negative.StatusDelta.HeadToStage.Mtime = StatusTimeFromTimespec({-86400, 1});
  negative.StatusDelta.StageToWorkdir.Mode = ~uint32_t(0);
  // The lowest int64_t has only its top bit set, so bit 63 alone forces the tenth varint byte.
  negative.StatusDelta.RestoreInfo.Revision = std::numeric_limits<int64_t>::min();
  items.push_back(negative);
  // Only the side of the stage, and a value past 127 bytes (two bytes of
  // length for the value and the entry).
  StatusItem staged;
  staged.Path = NewRelPath("a");
  staged.Status = StatusStageAdded;
  staged.StatusDelta.HeadToStage.Type = "F";
  staged.StatusDelta.HeadToStage.Size = int64_t(1) << 40;
  staged.StatusDelta.HeadToStage.Symlink = std::string(130, 's');
  items.push_back(staged);
  StatusEntryEncoder encoder;
  std::string all;
  for (const StatusItem& item : items) {
    SCOPED_TRACE(item.Path.String());
    std::string written;
    ASSERT_TRUE(encoder.Append(item, written));
    // The size a first pass gives before the entries are written.
    EXPECT_EQ(encoder.Size(item), written.size());
    // The reference has one entry because protobuf does not fix the order of map entries; with
    // more, equal messages could differ in bytes.
    protoapi::ProtoCmdStatus one = StatusItemsToProtoCmdStatus({{item.Path, item}});
    EXPECT_EQ(written, one.SerializeAsString());
    all += written;
  }
  protoapi::ProtoCmdStatus parsed;
  ASSERT_TRUE(parsed.ParseFromString(all));
  // Seven items but four paths: the sample's path occurs four times, and on parsing the last entry
  // for a key replaces the earlier ones. The others are the empty path, the link's path and "a".
  EXPECT_EQ(parsed.statuses().size(), 4);
  EXPECT_EQ(parsed.statuses().at(link.Path.String()).statusdelta().stagetoworkdir().symlink(), std::string(300, 't'));
}

TEST(ConvertRecords, VersionExchangesAndProgress) {
  Version version;
  version.Hash = "v1";
  version.Message = "first";
  version.Date = TimeMs(std::chrono::milliseconds(1700000000123));
  VersionItem item{"F", "h.png", NewRelPath("a/h.png"), {12, 1700000000000}, 3, ""};
  version.Items[item.Path] = item;
  protoapi::ProtoVersion message = VersionToProtoVersion(version);
  EXPECT_EQ(message.hash(), "v1");
  EXPECT_EQ(message.message(), "first");
  EXPECT_EQ(message.date(), 1700000000123);
  ASSERT_EQ(message.items().count("a/h.png"), 1u);
  const protoapi::ProtoVersionItem& converted = message.items().at("a/h.png");
  EXPECT_EQ(converted.hash(), "h.png");
  EXPECT_EQ(converted.path(), "a/h.png");
  EXPECT_EQ(converted.revision(), 3);
  EXPECT_EQ(converted.stats().size(), 12);
  EXPECT_EQ(converted.stats().mtime(), 1700000000000);
  EXPECT_EQ(converted.type(), "F");

  VersionExchange sync{"h1", "12", ExchangeType_Sync};
  EXPECT_EQ(ToProto(sync).exchangetype(), protoapi::ProtoEnumExchangeType(ExchangeType_Sync));
  CmdGetExchanges exchanges{{sync, {"h2", "13", ExchangeType_Submit}}, {{"h3", "14", ExchangeType_Pending}}};
  protoapi::ProtoCmdGetExchanges converted2 = ToProto(exchanges);
  ASSERT_EQ(converted2.exchanges_size(), 2);
  EXPECT_EQ(converted2.exchanges(1).hash(), "h2");
  EXPECT_EQ(converted2.exchanges(1).change(), "13");
  ASSERT_EQ(converted2.pending_size(), 1);
  EXPECT_EQ(int(converted2.pending(0).exchangetype()), ExchangeType_Pending);

  GenericProgress progress{true, 0.5f, "copying"};
  protoapi::ProtoGenericProgress progressMessage = ToProto(progress);
  EXPECT_TRUE(progressMessage.isdeterminate());
  EXPECT_FLOAT_EQ(progressMessage.progress(), 0.5f);
  EXPECT_EQ(progressMessage.label(), "copying");
}

TEST(ConvertRecords, VersionListing) {
  RepositorySnapshot snapshot = testing_items::SampleHistory();
  CmdGetVersions listing = GetVersionsList(snapshot);
  protoapi::ProtoCmdGetVersions message = ToProto(listing);
  EXPECT_EQ(message.head().target(), "main");
  ASSERT_EQ(message.versions_size(), 3);
  EXPECT_EQ(message.versions(1).tracks_size(), 2);
  EXPECT_EQ(message.versions(2).exchanges(1).exchangetype(), protoapi::ProtoEnumExchangeType(ExchangeType_Sync));

  // The head now names a version and no longer the track main, which the listing reports as
  // detached.
  snapshot.Head = testing_items::kVersionC;
  EXPECT_TRUE(ToProto(GetVersionsList(snapshot)).head().isdetached());
}

// Builds a version from name and hash pairs. The other values are alike for each item, so a
// comparison can differ only by path and hash; a repeated name keeps the last hash.
Version version(const std::vector<std::pair<std::string, std::string>>& items) {
  Version v;
  for (const auto& [name, hash] : items) {
    RelPath path = builtins::NewRelPath(name);
    v.Items[path] = VersionItem{"F", hash, path, {1, 1}, 1, ""};
  }
  return v;
}

TEST(CompareVersions, MessageKeepsListOrderAndPairs) {
  // a1 and a2 vanish while b1 and b2 appear with the same hash 1, so they become two renames. m
  // keeps its path with a new hash and counts as modified; z has a hash unknown to the old side
  // and is added. b2 is listed before b1, yet the first pair expected is a1 to b1.
  VersionItemComparison got = CompareVersions(version({{"a1", "1"}, {"a2", "1"}, {"m", "x"}}),
                                              version({{"b2", "1"}, {"b1", "1"}, {"m", "y"}, {"z", "2"}}));
  protoapi::ProtoVersionItemComparison message = ToProto(got);
  ASSERT_EQ(message.renamed_size(), 2);
  EXPECT_EQ(message.renamed(0).from().path(), "a1");
  EXPECT_EQ(message.renamed(0).to().path(), "b1");
  EXPECT_EQ(message.renamed(1).to().hash(), "1");
  ASSERT_EQ(message.modified_size(), 1);
  // The modified list carries the item of the second version.
  EXPECT_EQ(message.modified(0).hash(), "y");
  EXPECT_EQ(message.modified(0).stats().mtime(), 1);
  ASSERT_EQ(message.added_size(), 1);
  EXPECT_EQ(message.added(0).path(), "z");
  EXPECT_EQ(message.removed_size(), 0);
  EXPECT_EQ(message.untouched_size(), 0);
}

TEST(GraphProto, CarriesEveryFieldButTheRightMostOnes) {
  render::GraphNode node;
  node.Hash = "c1";
  node.Parent = "b1";
  node.Date = render::TimeMs(std::chrono::milliseconds(-1500));  // before 1970
  node.X = 2;
  node.Y = 3;
  node.BranchName = "feature";
  // Nonzero here and in RightMostLane, so the zeros expected below prove that neither is carried.
  node.RightMostX = 7;
  node.IsExchanged = true;

  render::GraphStructure graph;
  graph.StartNode = "c1";
  graph.EndNode = "b1";
  graph.NextNode = "a1";
  // The second node has only a hash, which is enough to check the node order.
  graph.Nodes = {node, render::GraphNode{.Hash = "b1"}};
  graph.Branches = {"main", "feature"};
  graph.Head = "c1";
  graph.RightMostLane = 3;
  graph.Encoding = "svg";
  graph.Graph = "<svg/>";
  graph.Path = "/tmp/g.svg";

  protoapi::ProtoGraphStructure message = messages::ToProto(graph);
  EXPECT_EQ(message.startnode(), "c1");
  EXPECT_EQ(message.endnode(), "b1");
  EXPECT_EQ(message.nextnode(), "a1");
  EXPECT_EQ(message.head(), "c1");
  EXPECT_EQ(message.encoding(), "svg");
  EXPECT_EQ(message.graph(), "<svg/>");
  EXPECT_EQ(message.path(), "/tmp/g.svg");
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
}  // namespace messages
