// The spec manager on its own: built-in definitions, definitions filed and
// forgotten, tagged dictionaries into spec data (extras apart), form text
// both ways, and the split of list keys.
#include "q7/bridgespec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clientlib/support/specbuiltin.h"
#include "q7/text_test.h"

namespace {

using q7::Q7BridgeSpecData;
using q7::Q7BridgeSpecMgr;

using q7test::Text;

// Copies the dictionary by position until GetVar reports no more entries. The sorted map makes
// comparisons independent of the order in which variables were set.
std::map<std::string, std::string> Pairs(StrDict* d) {
  std::map<std::string, std::string> out;
  StrRef var, val;
  for (int i = 0; d->GetVar(i, var, val); ++i) out[Text(var)] = Text(val);
  return out;
}

std::string ErrText(const Error& e) {
  StrBuf t;
  e.Fmt(t, EF_PLAIN);
  return Text(t);
}

// Two View lines, so that parsing has to number them as View0 and View1.
constexpr const char* kClientForm =
    "Client:\tws\n\nOwner:\talice\n\nRoot:\t/w/ws\n\nView:\n\t//depot/... //ws/...\n\t-//depot/tmp/... //ws/tmp/...\n";

TEST(SpecMgr, EveryBuiltinDefinitionParses) {
  Q7BridgeSpecMgr mgr;
  for (const SpecBuiltin& builtin : kSpecBuiltins) {
    const char* type = builtin.type;
    SCOPED_TRACE(type);
    // Fatal rather than EXPECT, because the definition is dereferenced just below.
    ASSERT_TRUE(mgr.HaveSpecDef(type));
    Error e;
    Spec spec(mgr.GetSpecDef(type)->Text(), "", &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    EXPECT_GT(spec.Count(), 0);
  }
  EXPECT_FALSE(mgr.HaveSpecDef("nosuchtype"));
  EXPECT_FALSE(mgr.HaveSpecDef(nullptr));
}

TEST(SpecMgr, FieldsMapLowerCaseTagsToTheirSpelling) {
  Q7BridgeSpecMgr mgr;
  std::unique_ptr<StrBufDict> fields = mgr.SpecFields("client");
  ASSERT_TRUE(fields);
  std::map<std::string, std::string> f = Pairs(fields.get());
  // Indexing the map with a missing key yields an empty string, so an absent field shows up as a
  // failed comparison, not a crash.
  EXPECT_EQ(f["client"], "Client");
  EXPECT_EQ(f["update"], "Update");
  EXPECT_EQ(f["submitoptions"], "SubmitOptions");
  EXPECT_EQ(f["view"], "View");
  EXPECT_FALSE(mgr.SpecFields("nosuchtype"));
  // AddSpecDef accepts this text without complaint; the unknown field type is found only when
  // SpecFields builds the Spec.
  mgr.AddSpecDef("broken", "Field;type:nosuchtype;;");
  EXPECT_FALSE(mgr.SpecFields("broken"));
}

TEST(SpecMgr, ReceivedDefinitionsReplaceAndResetForgets) {
  Q7BridgeSpecMgr mgr;
  // The replacement has exactly two fields, Client and Extra. A count of 2 therefore shows that
  // the built-in definition was replaced and not merged with it.
  mgr.AddSpecDef("client", "Client;code:301;rq;;Extra;code:399;;");
  mgr.AddSpecDef("widget", "Widget;code:1;;");
  EXPECT_EQ(Pairs(mgr.SpecFields("client").get()).size(), 2u);
  EXPECT_TRUE(mgr.HaveSpecDef("widget"));
  mgr.Reset();
  EXPECT_FALSE(mgr.HaveSpecDef("widget"));
  // The built-in client definition has more than two fields, so a larger count proves that Reset
  // restored it and did not merely drop the added type.
  EXPECT_GT(Pairs(mgr.SpecFields("client").get()).size(), 2u);
}

TEST(SpecMgr, FormTextRoundTrip) {
  Q7BridgeSpecMgr mgr;
  Error e;
  std::unique_ptr<Q7BridgeSpecData> data = mgr.StringToSpec("client", kClientForm, &e);
  ASSERT_TRUE(data) << ErrText(e);
  std::map<std::string, std::string> f = Pairs(data->Dict());
  EXPECT_EQ(f["Client"], "ws");
  EXPECT_EQ(f["Root"], "/w/ws");
  EXPECT_EQ(f["View0"], "//depot/... //ws/...");
  EXPECT_EQ(f["View1"], "-//depot/tmp/... //ws/tmp/...");

  StrBuf form;
  mgr.SpecToString("client", data.get(), &form, &e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  std::unique_ptr<Q7BridgeSpecData> again = mgr.StringToSpec("client", form.Text(), &e);
  ASSERT_TRUE(again) << ErrText(e);
  // The parsed tables are compared, not the texts, since formatting may lay out the same values
  // differently from the original form.
  EXPECT_EQ(Pairs(again->Dict()), f);
}

TEST(SpecMgr, FailuresGiveNothing) {
  struct Case {
    const char* name;
    const char* type;
    const char* form;
  };
  // The first three rows use a known type and fail while the form is parsed; the last fails
  // earlier, at the definition lookup.
  const Case cases[] = {
      {"required field missing", "client", "Owner:\talice\n"},
      {"value outside a select", "client", "Client:\tws\nRoot:\t/w\nLineEnd:\tsideways\n"},
      {"field the definition lacks", "client", "Client:\tws\nRoot:\t/w\nColour:\tred\n"},
      {"no definition", "nosuchtype", "Anything:\tx\n"},
  };
  Q7BridgeSpecMgr mgr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Error for each case, so that one failure cannot satisfy the check of the next.
    Error e;
    EXPECT_FALSE(mgr.StringToSpec(c.type, c.form, &e));
    EXPECT_TRUE(e.Test());
  }
}

TEST(SpecMgr, FormattingWithoutADefinitionSaysSo) {
  Q7BridgeSpecMgr mgr;
  StrBufDict values;
  values.SetVar("Widget", "w");
  // The spec data works on values in place, so values is declared first and is destroyed last.
  Q7BridgeSpecData data(&values);
  StrBuf form;
  Error e;
  mgr.SpecToString("widget", &data, &form, &e);
  EXPECT_EQ(e.GetSeverity(), E_FAILED);
  EXPECT_EQ(ErrText(e), "No specdef available. Cannot convert hash to a Tarnwell form");
  EXPECT_EQ(form.Length(), 0);
}

// Covers the table and the extras together: Colour is named by an extraTag variable, Missing is
// named but has no value, and Size is named only after a gap in the numbering.
TEST(SpecMgr, TaggedDictionaryKeepsOnlyFieldsAndNamedExtras) {
  Q7BridgeSpecMgr mgr;
  StrBufDict tagged;
  tagged.SetVar("Client", "ws");
  tagged.SetVar("Root", "/w/ws");
  tagged.SetVar("View0", "//depot/... //ws/...");
  tagged.SetVar("Colour", "red");
  tagged.SetVar("Size", "9");
  tagged.SetVar("extraTag0", "Colour");
  tagged.SetVar("extraTag1", "Missing");
  // Not read: the walk ends at the first absent extraTag variable.
  tagged.SetVar("extraTag3", "Size");
  // The walk copies Colour at 0, skips Missing at 1 and stops at 2, which is absent. Size is thus
  // in neither result, and the extraTag variables themselves are dropped because the definition
  // has no such fields.
  std::unique_ptr<Q7BridgeSpecData> data = mgr.StrDictToSpec(&tagged, mgr.GetSpecDef("client")->Text());
  ASSERT_TRUE(data);
  std::map<std::string, std::string> f = Pairs(data->Dict());
  EXPECT_EQ(f, (std::map<std::string, std::string>{
                   {"Client", "ws"}, {"Root", "/w/ws"}, {"View0", "//depot/... //ws/..."}}));
  EXPECT_EQ(Pairs(&data->Extras()), (std::map<std::string, std::string>{{"Colour", "red"}}));

  // Fails at the first step, since no Spec can be built from this definition.
  EXPECT_FALSE(mgr.StrDictToSpec(&tagged, "Field;type:nosuchtype;;"));
  StrBufDict incomplete;
  incomplete.SetVar("Owner", "alice");
  // Here the definition is good, but the dictionary has no Client. The formatted text then lacks a
  // required field, and parsing it again fails.
  EXPECT_FALSE(mgr.StrDictToSpec(&incomplete, mgr.GetSpecDef("client")->Text()));
}

TEST(SpecMgr, SplitKey) {
  struct Case {
    const char* key;
    const char* base;
    const char* index;
  };
  // Only the trailing index is split off: "A2B3" keeps its inner 2 and gives "A2B" and "3". A key
  // made of digits alone has no name before them, so "123" stays whole as the base.
  const Case cases[] = {
      {"View12", "View", "12"}, {"Lines1,3", "Lines", "1,3"}, {"Owner", "Owner", ""},
      {"123", "123", ""},       {"", "", ""},                 {"A2B3", "A2B", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    StrBuf base, index;
    Q7BridgeSpecMgr::SplitKey(StrRef(c.key), base, index);
    EXPECT_EQ(Text(base), c.base);
    EXPECT_EQ(Text(index), c.index);
  }
}

TEST(SpecMgr, InsertItemLeavesTheDictionaryAsItIs) {
  StrBufDict dict;
  dict.SetVar("View0", "//depot/... //ws/...");
  // View1 would be the next list line, so a stored entry would show up as a second pair in the
  // comparison.
  Q7BridgeSpecMgr::InsertItem(&dict, StrRef("View1"), StrRef("//d/x/... //ws/x/..."));
  EXPECT_EQ(Pairs(&dict), (std::map<std::string, std::string>{{"View0", "//depot/... //ws/..."}}));
}

}  // namespace
