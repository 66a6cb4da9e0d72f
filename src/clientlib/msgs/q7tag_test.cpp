/*
 * Pins the tag table: the size of each group sharing a two-character prefix, the uniqueness of
 * names, and a sample of texts, most of which cannot be worked out from their names.
 */
#include "clientlib/msgs/q7tag.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

TEST(Q7Tag, GroupsHoldTheirCountsAndNamesAreUnique) {
  std::map<std::string, int> perGroup;
  std::set<std::string> names;
  for (int i = 0; i < Q7Tag::entryCount; ++i) {
    perGroup[std::string(Q7Tag::entries[i].name, 2)]++;
    EXPECT_TRUE(names.insert(Q7Tag::entries[i].name).second) << Q7Tag::entries[i].name;
  }
  // The six groups add up to the total, 6 + 10 + 51 + 78 + 517 + 12 = 674, so no name lies outside
  // them.
  EXPECT_EQ(Q7Tag::entryCount, 674);
  EXPECT_EQ(perGroup["l_"], 6);
  EXPECT_EQ(perGroup["p_"], 10);
  EXPECT_EQ(perGroup["c_"], 51);
  EXPECT_EQ(perGroup["u_"], 78);
  EXPECT_EQ(perGroup["v_"], 517);
  EXPECT_EQ(perGroup["z_"], 12);
}

TEST(Q7Tag, TextsThatDifferFromTheirNames) {
  EXPECT_STREQ(Q7Tag::l_client, "97");
  EXPECT_STREQ(Q7Tag::l_server2, "59");
  EXPECT_STREQ(Q7Tag::p_release, "release");
  EXPECT_STREQ(Q7Tag::c_OpenFile, "client-OpenFile");
  EXPECT_STREQ(Q7Tag::v_laddr, "listenAddr");
  EXPECT_STREQ(Q7Tag::v_lbrReplication, "lbr.replication");
  EXPECT_STREQ(Q7Tag::v_author, "Author");
  EXPECT_STREQ(Q7Tag::v_commitAuthor, "author");
  EXPECT_STREQ(Q7Tag::z_jnloffst, "journaloffset");
  EXPECT_STREQ(Q7Tag::v_func, "func");
}
