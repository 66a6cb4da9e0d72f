/*
 * Builds small versions from path and hash pairs, runs CompareVersions on them and checks which
 * list each path lands in. Helpers flatten the result lists into plain strings in list order, so
 * an expectation fixes the order within a list as well as its content. A table takes the
 * classification rules one by one, and a generated pair of versions checks that no item is lost or
 * listed twice. The remaining tests check which version's item a list carries and how the result
 * looks as JSON.
 */
#include "core/repo/compare.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/utils/record_json.h"

namespace repo {
namespace {

// The time defaults to 1, so rows that leave it out differ in path and hash alone.
struct Item {
  std::string path;
  std::string hash;
  int64_t mtime = 1;
};

// Items are keyed by path, so a repeated path would replace the earlier item. Each item gets type
// "F", even in the folder case: there the empty hash alone makes the difference.
Version version(const std::vector<Item>& items) {
  Version v;
  for (const Item& item : items) {
    RelPath path = builtins::NewRelPath(item.path);
    v.Items[path] = VersionItem{"F", item.hash, path, {1, item.mtime}, 1, ""};
  }
  return v;
}

std::vector<std::string> paths(const std::vector<VersionItem>& items) {
  std::vector<std::string> out;
  for (const VersionItem& item : items) out.push_back(item.Path.String());
  return out;
}

std::vector<std::string> renames(const std::vector<VersionItemRenamed>& pairs) {
  std::vector<std::string> out;
  for (const VersionItemRenamed& pair : pairs) out.push_back(pair.From.Path.String() + "=>" + pair.To.Path.String());
  return out;
}

using Paths = std::vector<std::string>;

TEST(CompareVersions, ClassifiesEveryItem) {
  struct Case {
    const char* name;
    std::vector<Item> base, compared;
    Paths added, renamed, modified, removed, untouched;
  };
  // In "new copy of a file that stays", path a is settled by path first, so b finds no partner
  // with hash 1 and is added rather than renamed. In the folder case d2 is untouched because both
  // empty hashes are equal, while d1 and e1 share that empty hash and still end up removed and
  // added.
  const std::vector<Case> cases = {
      {"identical versions", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, {}, {}, {}, {}, {"a", "b"}},
      {"moved without change", {{"a", "1"}}, {{"b", "1"}}, {}, {"a=>b"}, {}, {}, {}},
      {"moved and changed", {{"a", "1"}}, {{"b", "2"}}, {"b"}, {}, {}, {"a"}, {}},
      {"changed in place", {{"a", "1"}}, {{"a", "2"}}, {}, {}, {"a"}, {}, {}},
      {"only the time changed", {{"a", "1", 1}}, {{"a", "1", 9}}, {}, {}, {}, {}, {"a"}},
      {"new copy of a file that stays", {{"a", "1"}}, {{"a", "1"}, {"b", "1"}}, {"b"}, {}, {}, {}, {"a"}},
      {"deleted copy of a file that stays", {{"a", "1"}, {"b", "1"}}, {{"a", "1"}}, {}, {}, {}, {"b"}, {"a"}},
      {"two new copies of one content", {}, {{"x", "1"}, {"y", "1"}}, {"x", "y"}, {}, {}, {}, {}},
      {"two deleted copies of one content", {{"x", "1"}, {"y", "1"}}, {}, {}, {}, {}, {"x", "y"}, {}},
      {"three copies moved, one more made",
       {{"a1", "1"}, {"a2", "1"}, {"a3", "1"}},
       {{"b1", "1"}, {"b2", "1"}, {"b3", "1"}, {"b4", "1"}},
       {"b4"},
       {"a1=>b1", "a2=>b2", "a3=>b3"},
       {},
       {},
       {}},
      {"two copies moved, one deleted",
       {{"a1", "1"}, {"a2", "1"}, {"a3", "1"}},
       {{"b1", "1"}, {"b2", "1"}},
       {},
       {"a1=>b1", "a2=>b2"},
       {},
       {"a3"},
       {}},
      {"folders with empty hashes are never renamed",
       {{"d1", ""}, {"d2", ""}},
       {{"e1", ""}, {"d2", ""}},
       {"e1"},
       {},
       {},
       {"d1"},
       {"d2"}},
      {"empty versions", {}, {}, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    VersionItemComparison got = CompareVersions(version(c.base), version(c.compared));
    EXPECT_EQ(paths(got.Added), c.added) << c.name;
    EXPECT_EQ(renames(got.Renamed), c.renamed) << c.name;
    EXPECT_EQ(paths(got.Modified), c.modified) << c.name;
    EXPECT_EQ(paths(got.Removed), c.removed) << c.name;
    EXPECT_EQ(paths(got.Untouched), c.untouched) << c.name;
  }
}

TEST(CompareVersions, EveryItemIsListedOnceFromItsOwnVersion) {
  // Many items share few hashes; every item must land in exactly one list.
  std::vector<Item> base, compared;
  // Eight base paths (i = 0, 5, ... 35) return as "changed" and are modified. That leaves 11, 11
  // and 10 base items with hashes 0, 1 and 2 against 10 compared items for each of the hashes 0 to
  // 3: 30 renames, 2 removed, 10 added.
  for (int i = 0; i < 40; ++i) {
    base.push_back({"base/" + std::to_string(i), std::to_string(i % 3)});
    compared.push_back({"cmp/" + std::to_string(i), std::to_string(i % 4)});
    if (i % 5 == 0) compared.push_back({"base/" + std::to_string(i), "changed"});
  }
  Version b = version(base), d = version(compared);
  VersionItemComparison got = CompareVersions(b, d);
  // Multisets keep duplicates, so a path listed twice fails the comparison; plain sets would hide
  // it.
  std::multiset<std::string> fromBase, fromCompared;
  for (const VersionItem& item : got.Removed) fromBase.insert(item.Path.String());
  for (const VersionItemRenamed& pair : got.Renamed) {
    EXPECT_EQ(pair.From.Hash, pair.To.Hash);
    fromBase.insert(pair.From.Path.String());
    fromCompared.insert(pair.To.Path.String());
  }
  for (const auto* list : {&got.Added, &got.Modified, &got.Untouched}) {
    for (const VersionItem& item : *list) fromCompared.insert(item.Path.String());
  }
  // A modified path exists in both versions, so it counts for the base too. Untouched is left out
  // here because no shared path keeps its hash in this data; with such items the base side would
  // need them as well.
  for (const VersionItem& item : got.Modified) fromBase.insert(item.Path.String());
  std::multiset<std::string> wantBase, wantCompared;
  for (const auto& [path, item] : b.Items) wantBase.insert(path.String());
  for (const auto& [path, item] : d.Items) wantCompared.insert(path.String());
  EXPECT_EQ(fromBase, wantBase);
  EXPECT_EQ(fromCompared, wantCompared);
}

TEST(CompareVersions, ListsCarryTheItemsOfTheirVersion) {
  Version base = version({{"a", "1"}, {"m", "old"}, {"gone", "g"}});
  Version compared = version({{"b", "1"}, {"m", "new"}, {"new", "n"}});
  // The helper gives both versions the same revision, so 7 and 8 tell which version a renamed item
  // came from. The paths must already exist, since indexing a missing one would insert a new item.
  base.Items[builtins::NewRelPath("a")].Revision = 7;
  compared.Items[builtins::NewRelPath("b")].Revision = 8;
  VersionItemComparison got = CompareVersions(base, compared);
  // The size checks are fatal because indexing an empty list next would be undefined behaviour.
  ASSERT_EQ(got.Renamed.size(), 1u);
  EXPECT_EQ(got.Renamed[0].From.Revision, 7);
  EXPECT_EQ(got.Renamed[0].To.Revision, 8);
  ASSERT_EQ(got.Modified.size(), 1u);
  EXPECT_EQ(got.Modified[0].Hash, "new");
  ASSERT_EQ(got.Removed.size(), 1u);
  EXPECT_EQ(got.Removed[0].Hash, "g");
  ASSERT_EQ(got.Added.size(), 1u);
  EXPECT_EQ(got.Added[0].Hash, "n");
}

TEST(CompareVersions, JsonUsesTheFieldNamesAndWritesEmptyLists) {
  VersionItemComparison got = CompareVersions(version({{"a", "1"}}), version({{"b", "1"}}));
  utils::Json json = utils::ToJson(got);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The keys are compared as a sequence, so this also pins the order in which Fields visits the
  // lists.
  EXPECT_EQ(keys, (std::vector<std::string>{"Added", "Renamed", "Modified", "Removed", "Untouched"}));
  EXPECT_EQ(json["Added"], utils::Json::array());
  // The pair's own key is "From", but the item inside it keeps its usual lower case "path".
  EXPECT_EQ(json["Renamed"][0]["From"]["path"], "a");
  EXPECT_EQ(json["Renamed"][0]["To"]["path"], "b");
}

}  // namespace
}  // namespace repo
