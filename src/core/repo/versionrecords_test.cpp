#include "core/repo/versionrecords.h"

#include <gtest/gtest.h>

#include "core/protoapi/tavix.pb.h"

namespace repo {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

RepositorySnapshot history() {
  RepositorySnapshot snapshot;
  snapshot.OrderedVersions = {kA, kB, kC};
  snapshot.Parents = {{kA, {""}}, {kB, {kA}}, {kC, {kA}}};
  snapshot.References = {{"main", {"main", kB}}, {"side", {"side", kB}}, {"old", {"old", kA}}};
  snapshot.ExchangesByVersion[kA] = {{kA, "7", ExchangeType_Submit}, {kA, "8", ExchangeType_Sync}};
  snapshot.Head = "main";
  return snapshot;
}

TEST(GetVersionsList, NewestFirstWithTracksParentsAndExchanges) {
  CmdGetVersions listing = GetVersionsList(history());
  EXPECT_EQ(listing.Head.Hash, kB);
  EXPECT_EQ(listing.Head.Target, "main");
  EXPECT_FALSE(listing.Head.IsDetached);
  ASSERT_EQ(listing.Versions.size(), 3u);
  EXPECT_EQ(listing.Versions[0].Hash, kC);
  EXPECT_TRUE(listing.Versions[0].Tracks.empty());
  EXPECT_EQ(listing.Versions[1].Tracks, (std::vector<std::string>{"main", "side"}));
  EXPECT_EQ(listing.Versions[1].Parents, std::vector<Hash>{kA});
  // The first version's empty parent is no parent.
  EXPECT_TRUE(listing.Versions[2].Parents.empty());
  ASSERT_EQ(listing.Versions[2].Exchanges.size(), 2u);
  EXPECT_EQ(listing.Versions[2].Exchanges[1].Change, "8");

  protoapi::ProtoCmdGetVersions message = listing.ToProto();
  EXPECT_EQ(message.head().target(), "main");
  ASSERT_EQ(message.versions_size(), 3);
  EXPECT_EQ(message.versions(1).tracks_size(), 2);
  EXPECT_EQ(message.versions(2).exchanges(1).exchangetype(), protoapi::ProtoEnumExchangeType(ExchangeType_Sync));
}

TEST(GetVersionsList, DetachedHead) {
  RepositorySnapshot snapshot = history();
  snapshot.Head = kC;
  CmdGetVersions listing = GetVersionsList(snapshot);
  EXPECT_EQ(listing.Head.Hash, kC);
  EXPECT_TRUE(listing.Head.IsDetached);
  EXPECT_TRUE(listing.ToProto().head().isdetached());
}

}  // namespace
}  // namespace repo
