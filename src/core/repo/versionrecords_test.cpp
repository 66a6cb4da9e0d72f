/*
 * Checks the history listing built from a sample snapshot of three versions: their order, tracks,
 * parents and exchanges, and what HEAD reports when it names a track and when it holds a version
 * hash.
 */
#include "core/repo/versionrecords.h"

#include <gtest/gtest.h>

#include "core/repo/samples_test.h"

namespace repo {
namespace {

const std::string& kRecordA = testing_items::kVersionA;
const std::string& kRecordB = testing_items::kVersionB;
const std::string& kC = testing_items::kVersionC;

RepositorySnapshot history() { return testing_items::SampleHistory(); }

TEST(GetVersionsList, NewestFirstWithTracksParentsAndExchanges) {
  CmdGetVersions listing = GetVersionsList(history());
  EXPECT_EQ(listing.Head.Hash, kRecordB);
  EXPECT_EQ(listing.Head.Target, "main");
  EXPECT_FALSE(listing.Head.IsDetached);
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(listing.Versions.size(), 3u);
  EXPECT_EQ(listing.Versions[0].Hash, kC);
  EXPECT_TRUE(listing.Versions[0].Tracks.empty());
  EXPECT_EQ(listing.Versions[1].Tracks, (std::vector<std::string>{"main", "side"}));
  EXPECT_EQ(listing.Versions[1].Parents, std::vector<Hash>{kRecordA});
  // The first version's empty parent is no parent.
  EXPECT_TRUE(listing.Versions[2].Parents.empty());
  ASSERT_EQ(listing.Versions[2].Exchanges.size(), 2u);
  EXPECT_EQ(listing.Versions[2].Exchanges[1].Change, "8");
}

TEST(GetVersionsList, DetachedHead) {
  RepositorySnapshot snapshot = history();
  // HEAD's text is now a hash that no track has as its name, so that text itself becomes the
  // listed hash.
  snapshot.Head = kC;
  CmdGetVersions listing = GetVersionsList(snapshot);
  EXPECT_EQ(listing.Head.Hash, kC);
  EXPECT_TRUE(listing.Head.IsDetached);
}

}  // namespace
}  // namespace repo
