/*
 * Checks the string dictionaries by filling them and reading the contents back as plain vectors of
 * name and value pairs, so that one comparison covers names, values and order. Entries reads by
 * index, Iterated reads through the dictionary's iterator, and Value looks up a single name.
 * Duplicates, removal order and capacity are handled differently from class to class, so the same
 * calls have different expected results in different tests. Each test builds its own dictionaries,
 * but the case mode is static state, and the test that changes it has to put it back.
 */
#include "clientlib/support/strdict.h"

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The walk ends at the first index for which GetVar returns 0. Values are built with their length,
// so a NUL inside one would show, while names are read up to their first NUL.
Pairs Entries(StrDict& d) {
  Pairs out;
  StrRef var, val;
  for (int i = 0; d.GetVar(i, var, val); ++i) out.emplace_back(var.Text(), std::string(val.Text(), val.Length()));
  return out;
}

// Get is asked before each Next, so an empty dictionary ends the loop at once and gives an empty
// list.
Pairs Iterated(StrDict& d) {
  Pairs out;
  StrRef var, val;
  for (StrDictIterator* it = d.GetIterator(); it->Get(var, val); it->Next())
    out.emplace_back(var.Text(), std::string(val.Text(), val.Length()));
  return out;
}

std::string Value(StrDict& d, const char* name) {
  StrPtr* v = d.GetVar(name);
  return v ? std::string(v->Text(), v->Length()) : "<none>";
}

TEST(StrVarName, IndexedNames) {
  EXPECT_STREQ(StrVarName("depotFile", 3).Text(), "depotFile3");
  EXPECT_STREQ(StrVarName("name", 2, 5).Text(), "name2,5");
  EXPECT_STREQ(StrVarName(StrRef("x"), -1).Text(), "x-1");
  EXPECT_EQ(StrVarName("depotFile", 10).Length(), 11);
  // 80 characters and the five of "12,34" make 85, well past the 64 bytes that exactFit fills to
  // the last one.
  std::string longName(80, 'n');
  StrVarName built(longName.c_str(), 12, 34);
  EXPECT_EQ(std::string(built.Text()), longName + "12,34");
  std::string exactFit(61, 'f');  // 61 + "99" + NUL = 64
  EXPECT_EQ(std::string(StrVarName(exactFit.c_str(), 99).Text()), exactFit + "99");
}

TEST(StrDict, ConvenienceFormsEndInTheVirtuals) {
  StrBufDict d;
  d.SetVar("text", "t");
  // A null value, whether text or StrPtr, stores no entry at all, unlike the one-argument form
  // below, which stores an empty value.
  d.SetVar("nullText", static_cast<const char*>(nullptr));
  d.SetVar("nullPtr", static_cast<const StrPtr*>(nullptr));
  d.SetVar("empty");
  d.SetVar(StrRef("ref"), StrRef("r"));
  d.SetVar("int", -5);
  d.SetVar("long", 7L);
  // 2 to the 40th needs more than 32 bits, so a value narrowed to int on the way would not read
  // back as 1099511627776.
  d.SetVar("big", 1LL << 40);
  d.SetVar("depotFile", 10, StrRef("f10"));
  d.SetVar("grid", 2, 5, StrRef("g"));
  // The split is at the first "=", which leaves "b=c" as the value of "a". Without any "=" the
  // whole text is the name.
  d.SetVarV("a=b=c");
  d.SetVarV("alone");
  EXPECT_EQ(Value(d, "text"), "t");
  EXPECT_EQ(Value(d, "nullText"), "<none>");
  EXPECT_EQ(Value(d, "nullPtr"), "<none>");
  EXPECT_EQ(Value(d, "empty"), "");
  EXPECT_EQ(Value(d, "ref"), "r");
  EXPECT_EQ(Value(d, "int"), "-5");
  EXPECT_EQ(Value(d, "long"), "7");
  EXPECT_EQ(Value(d, "big"), "1099511627776");
  EXPECT_EQ(Value(d, "depotFile10"), "f10");
  EXPECT_EQ(d.GetVar("depotFile", 10)->Text(), d.GetVar("depotFile10")->Text());
  EXPECT_STREQ(d.GetVar("grid", 2, 5)->Text(), "g");
  EXPECT_EQ(Value(d, "a"), "b=c");
  EXPECT_EQ(Value(d, "alone"), "");
  // Twelve sets were made and the two null ones stored nothing, which leaves ten.
  EXPECT_EQ(d.GetCount(), 10);

  StrBuf value;
  EXPECT_EQ(d.GetVarCCompare("DEPOTFILE10", value), 1);
  EXPECT_STREQ(value.Text(), "f10");
  // value still holds "f10" from the lookup before, so the empty text checked next shows that a
  // miss clears it.
  EXPECT_EQ(d.GetVarCCompare("missing", value), 0);
  EXPECT_STREQ(value.Text(), "");
}

TEST(StrDict, RequiredVariableMissingSetsTheError) {
  StrBufDict d;
  d.SetVar("present", "yes");
  Error e;
  ASSERT_NE(d.GetVar("present", &e), nullptr);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(d.GetVar("clientFile", &e), nullptr);
  EXPECT_TRUE(e.IsFatal());
  EXPECT_TRUE(e.CheckId(MsgSupp::NoParm));
  StrBuf text;
  e.Fmt(text);
  EXPECT_STREQ(text.Text(), "Required parameter 'clientFile' not set!");
}

TEST(StrDict, SetArgvUsesTheEmptyName) {
  StrPtrDict d;
  // Writable arrays are used because argv takes char*, which a string literal does not convert to.
  char a[] = "one", b[] = "two";
  char* argv[] = {a, b};
  d.SetArgv(2, argv);
  EXPECT_EQ(Entries(d), (Pairs{{"", "one"}, {"", "two"}}));
}

TEST(StrBufDict, SettingANameAgainReplacesInPlace) {
  StrBufDict d;
  d.SetVar("a", "1");
  d.SetVar("b", "x");
  // "a" keeps its first position although it was set last, so an index held for "b" stays right.
  d.SetVar("a", "2");
  EXPECT_EQ(d.GetCount(), 2);
  EXPECT_EQ(Entries(d), (Pairs{{"a", "2"}, {"b", "x"}}));
  d.ReplaceVar("a", "3");
  EXPECT_EQ(d.GetCount(), 2);
  EXPECT_EQ(Value(d, "a"), "3");
  d.ReplaceVar("new", "n");
  EXPECT_EQ(Value(d, "new"), "n");
  EXPECT_EQ(d.GetCount(), 3);
}

TEST(StrBufDict, RemovalExchangesWithTheLastEntry) {
  StrBufDict d;
  for (const char* n : {"x", "y", "z"}) d.SetVar(n, n);
  d.RemoveVar("x");
  // "z" moves from the end into the slot "x" leaves, so [x, y, z] becomes [z, y]. Code that
  // removes while walking by index must look at the same index again.
  EXPECT_EQ(Entries(d), (Pairs{{"z", "z"}, {"y", "y"}}));
  d.RemoveVar("absent");
  EXPECT_EQ(d.GetCount(), 2);
}

TEST(StrBufDict, ClearedEntriesAreReused) {
  StrBufDict d;
  for (const char* n : {"a", "b", "c", "d"}) d.SetVar(n, "value");
  StrRef var, val;
  d.GetVar(0, var, val);
  // The raw address is kept so that it can be compared after Clear. It matches only if the entry
  // and its buffer outlive the clearing.
  const char* firstName = var.Text();
  d.Clear();
  EXPECT_EQ(d.GetCount(), 0);
  d.SetVar("e", "1");
  d.SetVar("f", "2");
  // Three names follow the earlier four, so the comparison of all entries also shows that the
  // fourth old one does not come back.
  d.SetVar("g", "3");
  d.GetVar(0, var, val);
  EXPECT_EQ(var.Text(), firstName);  // same entry, same allocation
  EXPECT_EQ(Entries(d), (Pairs{{"e", "1"}, {"f", "2"}, {"g", "3"}}));
}

TEST(StrBufDict, PrefixLookupKeepOneAndCopies) {
  StrBufDict d;
  d.SetVar("clientName", "ws");
  d.SetVar("clientRoot", "/w");
  // "clientR" is long enough to pass over "clientName", which is stored first and shares only
  // "client".
  EXPECT_STREQ(d.GetVarN(StrRef("clientR"))->Text(), "/w");
  EXPECT_EQ(d.GetVarN(StrRef("zz")), nullptr);
  StrBufEntry* e = d.KeepOne(StrRef("fresh"));
  EXPECT_STREQ(e->val.Text(), "");
  e->val.Set("filled");
  // A second KeepOne for the same name returns the existing entry and leaves its value alone, so
  // "filled" survives.
  EXPECT_EQ(d.KeepOne(StrRef("fresh")), e);
  EXPECT_EQ(Value(d, "fresh"), "filled");

  StrBufDict copy(d);
  EXPECT_EQ(Entries(copy), Entries(d));
  StrPtrDict views;
  views.SetVar("only", "one");
  // Assigning from another kind of dictionary replaces the contents: the three earlier entries are
  // gone and only the assigned one is left.
  copy = views;
  EXPECT_EQ(Entries(copy), (Pairs{{"only", "one"}}));
}

// Sets, replacements, removals and clears in any order, across the size
// from which names are found through an index, leave the dictionary as a
// plain list with the same rules would be: the same entries in the same
// order, every name found where it is.
TEST(StrBufDict, BehavesAsAListAtEverySize) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    unsigned state = seed;
    // A small generator with fixed seeds makes each run repeat exactly, so a reported seed and
    // step can be replayed. The shift drops the low bits, which repeat after short cycles in a
    // generator of this form.
    auto next = [&state](unsigned bound) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % bound;
    };
    StrBufDict d;
    Pairs model;
    auto at = [&model](const std::string& name) {
      for (size_t i = 0; i < model.size(); ++i)
        if (model[i].first == name) return static_cast<int>(i);
      return -1;
    };
    for (int step = 0; step < 4000; ++step) {
      // Names up to 200, so the dictionary grows well past the index's size
      // and shrinks back below it.
      std::string name = "name" + std::to_string(next(step % 1000 < 500 ? 200 : 40));
      // Of 100 draws, 0 to 59 set, 60 to 94 remove, 95 clears, and 96 to 99 change nothing and
      // leave just the probe below.
      unsigned op = next(100);
      if (op < 60) {
        std::string value = "v" + std::to_string(step);
        d.SetVar(StrRef(name.c_str()), StrRef(value.c_str()));
        int i = at(name);
        if (i < 0)
          model.emplace_back(name, value);
        else
          model[static_cast<size_t>(i)].second = value;
      } else if (op < 95) {
        d.RemoveVar(StrRef(name.c_str()));
        if (int i = at(name); i >= 0) {
          // The model removes by the same exchange with the last entry. Erasing from the middle
          // would keep another order and fail the comparison.
          model[static_cast<size_t>(i)] = model.back();
          model.pop_back();
        }
      } else if (op < 96) {
        d.Clear();
        model.clear();
      }
      // The probe is drawn from all 200 names even in the 40-name phases, so lookups of absent
      // names are tested too.
      std::string probe = "name" + std::to_string(next(200));
      StrPtr* found = d.GetVar(StrRef(probe.c_str()));
      int i = at(probe);
      ASSERT_EQ(found != nullptr, i >= 0) << probe << " at step " << step;
      if (found) ASSERT_EQ(std::string(found->Text()), model[static_cast<size_t>(i)].second);
      // Comparing the full list costs time in proportion to its size, so it is done at every 50th
      // step, while the single probe runs at each.
      if (step % 50 == 0) ASSERT_EQ(Entries(d), model) << "at step " << step;
    }
    EXPECT_EQ(Entries(d), model);
  }
}

TEST(StrBufDict, SettingFromItsOwnValue) {
  StrBufDict d;
  d.SetVar("a", "text");
  StrPtr* own = d.GetVar("a");
  // The argument refers to the very value being replaced, so the set must not destroy its source
  // before it has been read.
  d.SetVar("a", *own);
  EXPECT_EQ(Value(d, "a"), "text");
  d.SetVar("b", *d.GetVar("a"));
  EXPECT_EQ(Value(d, "b"), "text");
}

TEST(StrPtrDict, AppendsAndFindsTheFirst) {
  StrPtrDict d;
  StrRef a("a"), one("1"), two("2");
  d.SetVar(a, one);
  d.SetVar(a, two);
  EXPECT_EQ(d.GetCount(), 2);
  EXPECT_EQ(Value(d, "a"), "1");
  EXPECT_EQ(d.GetVar("a")->Text(), one.Text());  // a view, not a copy
  // Both entries named "a" give way to one, so the count falls from 2 to 1. The temporary StrRef
  // is gone afterwards, but the literal it points to remains.
  d.ReplaceVar(a, StrRef("3"));
  EXPECT_EQ(d.GetCount(), 1);
  EXPECT_EQ(Value(d, "a"), "3");
}

TEST(BufferDict, FullDictionaryRefusesInsteadOfOverwriting) {
  BufferDict d;
  std::vector<std::string> names;
  // 21 names are one more than the dictionary holds, so "name20" is the one refused.
  for (int i = 0; i < 21; ++i) names.push_back("name" + std::to_string(i));
  for (const auto& n : names) d.SetVar(n.c_str(), n.c_str());
  EXPECT_EQ(d.GetCount(), 20);
  EXPECT_EQ(d.Dropped(), 1);
  EXPECT_EQ(Value(d, "name19"), "name19");
  EXPECT_EQ(Value(d, "name20"), "<none>");
  d.Clear();
  EXPECT_EQ(d.Dropped(), 0);
  EXPECT_EQ(d.GetCount(), 0);
}

TEST(BufferDict, LookupsRemovalAndCopy) {
  BufferDict d;
  d.SetVar("arg", "one");
  d.SetVar("ar", "short");
  d.SetVar("path", "/x");
  EXPECT_EQ(Value(d, "ar"), "short");  // length and bytes both match
  EXPECT_EQ(Value(d, "a"), "<none>");
  d.RemoveVar("arg");
  // The entries after the removed one keep their order here. An exchange with the last, as in
  // StrBufDict, would have put "path" first.
  EXPECT_EQ(Entries(d), (Pairs{{"ar", "short"}, {"path", "/x"}}));
  d.ReplaceVar("ar", "long");
  EXPECT_EQ(d.GetCount(), 2);
  EXPECT_EQ(Value(d, "ar"), "long");

  BufferDict copy;
  // The entry set beforehand shows that assignment discards what the target held.
  copy.SetVar("old", "gone");
  copy = d;
  EXPECT_EQ(Entries(copy), Entries(d));
  BufferDict constructed(d);
  EXPECT_EQ(Entries(constructed), Entries(d));
}

TEST(StrBufTree, OrderedWithSeveralValuesPerName) {
  StrBufTree t;
  t.SetVar("b", "1");
  t.SetVar("a", "2");
  t.SetVar("b", "3");
  // The count is of names, not values: "b" has two values but counts once. Access by index
  // likewise shows its first value, and the iterator shows both.
  EXPECT_EQ(t.GetCount(), 2);
  EXPECT_EQ(Entries(t), (Pairs{{"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(Iterated(t), (Pairs{{"a", "2"}, {"b", "1"}, {"b", "3"}}));
  EXPECT_EQ(Value(t, "b"), "1");
  t.RemoveVar("b");
  EXPECT_EQ(Iterated(t), (Pairs{{"a", "2"}}));
  StrBufTree copy(t);
  EXPECT_EQ(Iterated(copy), (Pairs{{"a", "2"}}));
  t.Clear();
  EXPECT_EQ(t.GetCount(), 0);
  EXPECT_TRUE(Iterated(t).empty());
}

TEST(StrBufTree, IndexedWalkIsInNameOrder) {
  StrBufTree t;
  // Names go in from k999 down to k0, so ascending results cannot come from insertion order. The
  // order is that of text, with "k10" before "k2".
  for (int i = 999; i >= 0; --i) t.SetVar(StrVarName("k", i), StrNum(i));
  Pairs walked = Entries(t);
  ASSERT_EQ(walked.size(), 1000u);
  for (size_t i = 1; i < walked.size(); ++i) ASSERT_LT(walked[i - 1].first, walked[i].first);
  StrRef var, val;
  EXPECT_EQ(t.GetVar(1000, var, val), 0);
  ASSERT_EQ(t.GetVar(1, var, val), 1);  // out-of-step access
  EXPECT_STREQ(var.Text(), "k1");
}

TEST(StrBufTreeIdx, KeepsTheOrderOfSets) {
  StrBufTreeIdx t;
  t.SetVar("b", "1");
  t.SetVar("a", "2");
  t.SetVar("b", "3");
  // Each set counts here, a repeated name included, so index and iterator give the same three
  // entries.
  EXPECT_EQ(t.GetCount(), 3);
  EXPECT_EQ(Entries(t), (Pairs{{"b", "1"}, {"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(Iterated(t), Entries(t));
  EXPECT_EQ(Value(t, "b"), "1");
  t.RemoveVar("b");
  EXPECT_EQ(Entries(t), (Pairs{{"a", "2"}}));
  t.Clear();
  EXPECT_EQ(t.GetCount(), 0);
}

// Removal from the index follows the case mode; the tree item removed is
// the one of exactly the name given.
TEST(StrBufTreeIdx, RemovalFollowsTheCaseMode) {
  // The mode outlives this test, so it is saved here and restored at the end. The loop uses EXPECT
  // rather than ASSERT, so a mismatch does not return before the restore.
  StrPtr::CaseUse before = StrPtr::CaseUsage();
  const struct {
    StrPtr::CaseUse mode;
    const char* remove;
    Pairs left;
  } cases[] = {
      {StrPtr::ST_WINDOWS, "foo", {{"bar", "3"}}},
      {StrPtr::ST_UNIX, "foo", {{"Foo", "1"}, {"bar", "3"}}},
      {StrPtr::ST_HYBRID, "foo", {{"Foo", "1"}, {"bar", "3"}}},
      {StrPtr::ST_WINDOWS, "FOO", {{"Foo", "1"}, {"foo", "2"}, {"bar", "3"}}},  // no item of exactly that name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remove) + " in mode " + std::to_string(c.mode));
    StrPtr::SetCaseFolding(c.mode);
    StrBufTreeIdx t;
    t.SetVar("Foo", "1");
    t.SetVar("foo", "2");
    t.SetVar("bar", "3");
    t.RemoveVar(c.remove);
    EXPECT_EQ(Entries(t), c.left);
    EXPECT_EQ(Iterated(t), c.left);
  }
  StrPtr::SetCaseFolding(before);
}

// --- Save and Load ---------------------------------------------------------

Pairs SaveLoad(const Pairs& in, std::string* text = nullptr) {
  StrBufDict d;
  for (const auto& [k, v] : in) d.SetVar(StrRef(k.c_str(), static_cast<int>(k.size())), StrRef(v.c_str(), static_cast<int>(v.size())));
  FILE* f = tmpfile();
  d.Save(f);
  if (text) {
    // The file position is at the end after Save and again after the bytes are read, so each
    // reader has to rewind first.
    rewind(f);
    text->clear();
    // An int is needed so that EOF stays distinct from a byte of 0xFF.
    int c;
    while ((c = getc(f)) != EOF) text->push_back(static_cast<char>(c));
  }
  rewind(f);
  StrBufDict back;
  back.Load(f);
  fclose(f);
  return Entries(back);
}

TEST(StrDictSaveLoad, RoundTripsAwkwardValues) {
  // These names and values hold what a plain name=value line gives meaning to: line breaks, a
  // leading "#", "=" in the name, leading blanks and an empty name.
  Pairs cases{{"plain", "value"},
              {"multi", "line one\nline two\r\n"},
              {"empty", ""},
              {"leadingBreak", "\nafter"},
              {"#hash", "x"},
              {"back\\slash", "C:\\path\\"},
              {"eq=name", "v=w"},
              {" spaced", " v "},
              {"", "noname"},
              {"long", std::string(10000, 'L')}};
  std::string text;
  EXPECT_EQ(SaveLoad(cases, &text), cases);
  // Ordinary entries keep the plain form readers of older files expect.
  EXPECT_EQ(text.substr(0, 12), "plain=value\n");
}

TEST(StrDictSaveLoad, LoadSkipsCommentsBlankLinesAndLinesWithoutEquals) {
  // The last line has no newline and must still be loaded, and the blanks before "spaced" must not
  // become part of its name.
  const char* file = "\n# comment\n   spaced=1\nnoequals\nlast=2";
  FILE* f = tmpfile();
  fputs(file, f);
  rewind(f);
  StrBufDict d;
  EXPECT_EQ(d.Load(f), 1);
  fclose(f);
  EXPECT_EQ(Entries(d), (Pairs{{"spaced", "1"}, {"last", "2"}}));
}

}  // namespace
