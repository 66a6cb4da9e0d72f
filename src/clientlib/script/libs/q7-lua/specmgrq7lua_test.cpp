// Forms as tables: the built-in definitions, form text to table and back,
// flattening of tagged dictionaries (numbered keys into nested arrays), and
// the dictionary-to-spec conversion with extra tags.
#include "clientlib/script/libs/q7-lua/specmgrq7lua.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/support/errortext_test.h"
#include "clientlib/support/specbuiltin.h"
#include "clientlib/support/strdict.h"

namespace {

using Q7Lua::LuaNode;
using Q7Lua::SpecMgrQ7Lua;

using supporttest::ErrText;

// The strings of an array node, in order.
std::vector<std::string> Items(const LuaNode* n) {
  // A null node gives an empty vector, so a missing field fails the comparison instead of crashing
  // the test. The index is dropped, which means an array with a hole reads like a dense one; the
  // y2 case below therefore looks at items directly.
  std::vector<std::string> out;
  if (!n) return out;
  for (const auto& [i, v] : n->items) out.push_back(v.isTable ? "<table>" : v.text);
  return out;
}

// A missing key and a key holding a table both read as "<absent>", so a check for a string also
// fails when flattening built an array there.
std::string Field(const LuaNode& t, const char* name) {
  const LuaNode* n = t.Field(name);
  return n && !n->isTable ? n->text : "<absent>";
}

// The pairs enter the dictionary as listed, and the cases below depend on that: whether View comes
// before or after View0 decides which of them gets the key View.
LuaNode Flatten(SpecMgrQ7Lua& mgr, const std::vector<std::pair<const char*, const char*>>& vars) {
  StrBufDict dict;
  for (const auto& [k, v] : vars) dict.SetVar(k, v);
  return mgr.StrDictToHash(&dict);
}

TEST(SpecMgrQ7Lua, HoldsTheBuiltInDefinitionsAfterEveryReset) {
  SpecMgrQ7Lua mgr;
  const char* names[] = {"branch", "change", "client", "depot",  "group",  "job",    "label",    "ldap",    "license",
                         "protect", "remote", "repo",  "server", "spec",   "stream", "triggers", "typemap", "user"};
  for (const char* n : names) {
    EXPECT_TRUE(mgr.HaveSpecDef(n)) << n;
    // Every built-in definition is one the form parser accepts.
    Error e;
    Spec spec(mgr.SpecDef(n)->c_str(), "", &e);
    EXPECT_FALSE(e.Test()) << n << ": " << ErrText(e);
  }
  // Types are looked up by their exact name, so a near miss such as a plural finds nothing.
  EXPECT_FALSE(mgr.HaveSpecDef("clients"));
  // The form below uses Extra, declared only in this short definition, so parsing it shows that
  // the added text took the place of the one filed under client.
  mgr.AddSpecDef("client", "Client;code:1;rq;;Extra;code:2;;");
  LuaNode t;
  Error e;
  ASSERT_TRUE(mgr.StringToSpec("client", "Client:\tws\n\nExtra:\tyes\n", t, &e)) << ErrText(e);
  EXPECT_EQ(Field(t, "Extra"), "yes");
  mgr.Reset();
  // Index 2 is the client entry, so this line relies on the order of the built-in table and must
  // follow if an entry is put before it.
  EXPECT_EQ(*mgr.SpecDef("client"), kSpecBuiltins[2].definition);
  EXPECT_FALSE(mgr.HaveSpecDef("hotfiles"));
}

TEST(SpecMgrQ7Lua, FormTextAndTablesConvertBothWays) {
  SpecMgrQ7Lua mgr;
  const char* form =
      "# A comment that never reaches the table\n"
      "Client:\tws\n\nOwner:\talice\n\nDescription:\n\tTwo\n\tlines\n\nRoot:\t/w/ws\n\n"
      "View:\n\t//depot/... //ws/...\n\t-//depot/x/... //ws/x/...\n";
  LuaNode t;
  Error e;
  ASSERT_TRUE(mgr.StringToSpec("client", form, t, &e)) << ErrText(e);
  EXPECT_EQ(Field(t, "Client"), "ws");
  EXPECT_EQ(Field(t, "Root"), "/w/ws");
  // A text field loses the leading tab of each line but keeps its line ends, the last one
  // included. The lines of a list field below come without tab or line end.
  EXPECT_EQ(Field(t, "Description"), "Two\nlines\n");
  EXPECT_EQ(Items(t.Field("View")), (std::vector<std::string>{"//depot/... //ws/...", "-//depot/x/... //ws/x/..."}));
  EXPECT_EQ(t.Field("Comment"), nullptr);

  // The round trip is compared as tables, not as text, so spacing and comments in the formatted
  // form may change without breaking the test.
  StrBuf back;
  mgr.SpecToString("client", t, back, &e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  LuaNode again;
  ASSERT_TRUE(mgr.StringToSpec("client", back.Text(), again, &e)) << ErrText(e);
  EXPECT_EQ(Items(again.Field("View")), Items(t.Field("View")));
  EXPECT_EQ(Field(again, "Description"), "Two\nlines\n");

  // A list field holding a string formats with no lines of it.
  t.fields["View"] = LuaNode::String("//depot/... //ws/...");
  // The buffer still holds the first form with its View lines, so this check also needs
  // SpecToString to replace the contents rather than append to them.
  mgr.SpecToString("client", t, back, &e);
  EXPECT_EQ(std::string(back.Text()).find("//depot/..."), std::string::npos) << back.Text();

  // Each failing call gets a fresh Error, so the text compared comes from that call alone. The two
  // directions report a missing definition in different words.
  Error missing;
  EXPECT_FALSE(mgr.StringToSpec("nosuch", form, t, &missing));
  EXPECT_EQ(ErrText(missing), "No specdef available. Cannot convert Tarnwell form to a hash");
  Error missingOut;
  mgr.SpecToString("nosuch", t, back, &missingOut);
  EXPECT_EQ(ErrText(missingOut), "No specdef available. Cannot convert hash to a Tarnwell form");

  // The definition of client exists here, so the failure comes from the parser, which refuses a
  // field the definition does not declare.
  Error bad;
  EXPECT_FALSE(mgr.StringToSpec("client", "Bogus:\tx\n", t, &bad));
  EXPECT_TRUE(bad.Test());
}

TEST(SpecMgrQ7Lua, SplitKeyTakesTheTailOfDigitsAndCommas) {
  struct Case {
    const char* name;
    const char* base;
    const char* index;
  } cases[] = {{"depotFile0", "depotFile", "0"}, {"rev0,1", "rev", "0,1"}, {"Description", "Description", ""},
               {"123", "123", ""},               {"a1b22", "a1b", "22"},  {"x,", "x", ","}};
  // Only the tail counts: a1b22 keeps its inner 1 and gives up 22. A name made of digits alone
  // stays whole, since its base would otherwise be empty, and a lone trailing comma already counts
  // as an index.
  for (const Case& c : cases) {
    std::string base, index;
    SpecMgrQ7Lua::SplitKey(c.name, base, index);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
}

TEST(SpecMgrQ7Lua, FlatteningBuildsArraysFromNumberedKeys) {
  SpecMgrQ7Lua mgr;
  // otherOpen arrives after otherOpen0 and otherOpen1 have made an array of that name, so its
  // plain value 2 goes to otherOpens. The last three names show that func, specdef and
  // specFormatted are left out with a numeric tail too.
  LuaNode t = Flatten(mgr, {{"depotFile0", "//a"}, {"depotFile1", "//b"}, {"otherOpen0", "u1"},
                            {"otherOpen1", "u2"}, {"otherOpen", "2"}, {"func", "x"}, {"specdef", "y"},
                            {"specFormatted", ""}, {"func0", "a"}, {"specdef1,2", "b"}, {"specFormatted,", "c"}});
  EXPECT_EQ(Items(t.Field("depotFile")), (std::vector<std::string>{"//a", "//b"}));
  EXPECT_EQ(Items(t.Field("otherOpen")), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(Field(t, "otherOpens"), "2");
  EXPECT_EQ(t.Field("func"), nullptr);
  EXPECT_EQ(t.Field("specdef"), nullptr);
  EXPECT_EQ(t.Field("specFormatted"), nullptr);

  // Numbers in names start at 0 and Lua arrays at 1, so rev0,1 lands in rev[1][2] and rev1,0 in
  // rev[2][1].
  LuaNode rev = Flatten(mgr, {{"rev0,0", "a"}, {"rev0,1", "b"}, {"rev1,0", "c"}});
  const LuaNode* levels = rev.Field("rev");
  ASSERT_NE(levels, nullptr);
  ASSERT_EQ(levels->items.size(), 2u);
  EXPECT_EQ(Items(&levels->items.at(1)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Items(&levels->items.at(2)), (std::vector<std::string>{"c"}));

  // SetVar replaces the earlier value, so flattening sees Description once. InsertItem called
  // directly meets the name twice: it keeps the first value and files the second under the name
  // with an s added.
  LuaNode twice = Flatten(mgr, {{"Description", "old"}, {"Description", "new"}});
  EXPECT_EQ(Field(twice, "Description"), "new");
  LuaNode table = LuaNode::Table();
  mgr.InsertItem(table, "Description", "old");
  mgr.InsertItem(table, "Description", "new");
  EXPECT_EQ(Field(table, "Description"), "old");
  EXPECT_EQ(Field(table, "Descriptions"), "new");

  // Here the string comes first, so View cannot become an array and View0 is stored under its full
  // name.
  LuaNode plainFirst = Flatten(mgr, {{"View", "v"}, {"View0", "w"}});
  EXPECT_EQ(Field(plainFirst, "View"), "v");
  EXPECT_EQ(Field(plainFirst, "View0"), "w");

  // A level that holds a string cannot be descended into.
  LuaNode blocked = Flatten(mgr, {{"x0", "s"}, {"x0,1", "t"}});
  EXPECT_EQ(Items(blocked.Field("x")), (std::vector<std::string>{"s"}));
  EXPECT_EQ(Field(blocked, "x0,1"), "t");

  // A name nested deeper than any form is kept whole, however deep: 20,000
  // levels overflowed the stack that builds, converts and frees the tables.
  struct Deep {
    size_t levels;
    bool nested;
  } depths[] = {{SpecMgrQ7Lua::kMaxNesting, true}, {SpecMgrQ7Lua::kMaxNesting + 1, false}, {20000, false}};
  for (const Deep& d : depths) {
    // The name carries levels + 1 numbers. With 64 levels that is z0 followed by 64 times ",0": 64
    // nested tables below z, and the string at the 65th number.
    std::string name = "z0";
    for (size_t i = 0; i < d.levels; ++i) name += ",0";
    LuaNode deep = Flatten(mgr, {{name.c_str(), "bottom"}});
    (void)deep.ToValue();  // converted without recursion into the 20,000 levels
    EXPECT_EQ(Field(deep, name.c_str()) == "bottom", !d.nested) << d.levels;
    const LuaNode* at = deep.Field("z");
    size_t tables = 0;
    // Every number in the name is 0, so each step down goes through item 1. The count stays 0 when
    // the name was kept whole, because then there is no field z.
    while (at && at->isTable && at->items.count(1)) {
      at = &at->items.at(1);
      tables += at->isTable;
    }
    EXPECT_EQ(tables, d.nested ? d.levels : 0) << d.levels;
    if (d.nested) {
      EXPECT_EQ(at ? at->text : "", "bottom");
    }
  }

  // A lone y2 keeps its place at 3 and nothing moves down to fill 1 and 2, so readers must not
  // take the first item for granted.
  LuaNode gap = Flatten(mgr, {{"y2", "c"}});
  EXPECT_EQ(gap.Field("y")->items.count(3), 1u);
  EXPECT_EQ(gap.Field("y")->items.count(1), 0u);
}

TEST(SpecMgrQ7Lua, DictionaryToSpecKeepsDefinedFieldsAndExtraTags) {
  SpecMgrQ7Lua mgr;
  StrBufDict dict;
  dict.SetVar("Job", "job001");
  dict.SetVar("Status", "open");
  dict.SetVar("User", "alice");
  dict.SetVar("Description", "Fix it.\n");
  dict.SetVar("Unknown", "dropped");
  // An extraTag entry names one more field to copy. Votes is taken because extraTag0 names it,
  // while Unknown has neither a definition nor a tag. Missing is named but has no value in the
  // dictionary, so no key is made for it.
  dict.SetVar("extraTag0", "Votes");
  dict.SetVar("Votes", "3");
  dict.SetVar("extraTag1", "Missing");
  LuaNode t;
  ASSERT_TRUE(mgr.StrDictToSpec(&dict, *mgr.SpecDef("job"), t));
  EXPECT_EQ(Field(t, "Job"), "job001");
  EXPECT_EQ(Field(t, "Status"), "open");
  EXPECT_EQ(Field(t, "Votes"), "3");
  EXPECT_EQ(t.Field("Unknown"), nullptr);
  EXPECT_EQ(t.Field("Missing"), nullptr);

  LuaNode none;
  // The dictionary is the one that just converted, so only the unknown field type in the
  // definition can make this call fail.
  EXPECT_FALSE(mgr.StrDictToSpec(&dict, "Job;type:nosuchtype;;", none));
}

}  // namespace
