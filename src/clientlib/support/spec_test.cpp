/*
 * Checks definitions first, then form text. The early tests decode short definition strings and
 * look at the resulting fields, their canonical encoding, presets and lookups. The form tests
 * share the Form fixture, which parses text against one client-like definition into a dictionary
 * and can format it back. The last test stores values as word vectors through a small SpecData
 * subclass, to exercise splitting and joining.
 */
#include "clientlib/support/spec.h"

#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/msgs/msgdm2.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"

namespace {

// Decodes and encodes again, so a test can compare a definition with its canonical form. A
// decoding error is reported but does not stop the helper.
std::string Encoded(const char* definition) {
  Error e;
  Spec spec(definition, "", &e);
  EXPECT_FALSE(e.Test()) << definition;
  StrBuf out;
  spec.Encode(&out);
  return out.Text();
}

// Needs a definition with at least one field, since Get(0) is null for an empty Spec.
SpecOpt OptOf(const char* definition) {
  Error e;
  Spec spec(definition, "", &e);
  EXPECT_FALSE(e.Test()) << definition;
  return spec.Get(0)->opt;
}

// Gives an empty string when there is no error, which is how the form tests check for success.
std::string SpecMessages(const Error& e) {
  StrBuf out;
  e.Fmt(out);
  return out.Text();
}

TEST(Spec, DecodesEntries) {
  // The closing ";;" may be missing on the last entry.
  for (const char* d : {"Tag;;", "Tag"}) {
    Error e;
    Spec spec(d, "", &e);
    ASSERT_EQ(spec.Count(), 1) << d;
    SpecElem* el = spec.Get(0);
    EXPECT_STREQ(el->tag.Text(), "Tag");
    EXPECT_EQ(el->type, SDT_WORD);
    // No code is given, so it comes from the field's position, 0.
    EXPECT_EQ(el->code, 0);
    EXPECT_EQ(el->opt, SDO_OPTIONAL);
    EXPECT_EQ(el->nWords, 1);
  }
  Error e;
  Spec two("Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed;;", "", &e);
  ASSERT_FALSE(e.Test());
  ASSERT_EQ(two.Count(), 2);
  EXPECT_EQ(two.Get(1)->type, SDT_SELECT);
  EXPECT_STREQ(two.Get(1)->values.Text(), "open/suspended/closed");
  EXPECT_EQ(two.Get(1)->maxLength, 10);
  EXPECT_EQ(two.Get(1)->index, 1);
}

TEST(Spec, FlagsFoldIntoTheOption) {
  EXPECT_EQ(OptOf("A;rq;ro;;"), SDO_KEY);
  EXPECT_EQ(OptOf("A;opt:required;ro;;"), SDO_KEY);
  EXPECT_EQ(OptOf("A;ro;;"), SDO_ALWAYS);
  EXPECT_EQ(OptOf("A;rq;;"), SDO_REQUIRED);
  // "z" wins even over an option that is spelled out.
  EXPECT_EQ(OptOf("A;opt:default;z;;"), SDO_EMPTY);
  // "rq" changes only an optional field, so once stays once.
  EXPECT_EQ(OptOf("A;opt:once;rq;;"), SDO_ONCE);
}

TEST(Spec, BadSpellingsAndUnknownKeys) {
  Error e;
  // Spellings are case-sensitive, so "Word" fails although "word" is a type.
  Spec spec("A;type:Word;;B;;", "", &e);
  EXPECT_EQ(SpecMessages(e), "Unknown type 'Word' for field 'A'.");
  EXPECT_EQ(spec.Count(), 1);  // the failing field stays; decoding stops
  Error opt;
  Spec badOpt("A;opt:sometimes;;", "", &opt);
  EXPECT_TRUE(opt.CheckId(MsgDb::FieldOptBad));
  Error fine;
  // Unknown formats, keys and flags are ignored without an error, unlike unknown types and
  // options.
  Spec fmt("A;fmt:X;unknown:1;zz;;", "", &fine);
  EXPECT_FALSE(fine.Test());
  EXPECT_EQ(fmt.Get(0)->fmt, SDF_NORMAL);
  Error held;
  // An error that is already set makes Decode return before it adds a field.
  held.Set(MsgDb::FieldBadIndex);
  Spec skipped("A;;", "", &held);
  EXPECT_EQ(skipped.Count(), 0);
}

TEST(Spec, EncodesCanonically) {
  // The two lines use different spellings of one field and expect the same text, so encoding
  // canonical text again changes nothing.
  EXPECT_EQ(Encoded("Job;code:101;rq;len:32;;"), "Job;code:101;opt:required;rq;len:32;;");
  EXPECT_EQ(Encoded("Job;code:101;opt:required;rq;len:32;;"), "Job;code:101;opt:required;rq;len:32;;");
  // Code 1 equals the position of B and is dropped. In the next line A stands at position 0, so
  // its code 1 has to stay.
  EXPECT_EQ(Encoded("A;;B;code:1;;"), "A;;B;;");
  EXPECT_EQ(Encoded("A;code:1;;"), "A;code:1;;");
  EXPECT_EQ(Encoded("K;rq;ro;;"), "K;rq;ro;;");
  // The empty option is written through its flags: it counts as required, hence "rq", and adds
  // "z".
  EXPECT_EQ(Encoded("E;opt:default;z;;"), "E;rq;z;;");
  // The keys come out in Encode's fixed order, whatever their order in the definition.
  EXPECT_EQ(Encoded("V;type:wlist;words:2;maxwords:3;fmt:C;open:isolate;seq:4;pre:x;val:a/b;fixed:F;;"),
            "V;type:wlist;fmt:C;open:isolate;words:2;maxwords:3;seq:4;pre:x;val:a/b;fixed:F;;");
  EXPECT_EQ(Encoded("T;type:text;words:2;;"), "T;type:text;;");  // words only for word types
  // Widths are clamped, never wrapped negative.
  Error e;
  Spec wide("W;words:200;len:99999;;", "", &e);
  EXPECT_EQ(wide.Get(0)->nWords, 127);
  EXPECT_EQ(wide.Get(0)->maxLength, 32767);
}

TEST(Spec, SelectValuesAndPresets) {
  Error e;
  // The preset list holds a default, "a", and the value "b" for the name "x". The second field is
  // a plain word, so its preset is one whole text and has no names.
  Spec spec("Status;type:select;pre:a,x/b;val:open/suspended/closed;;Plain;pre:whole text;;", "", &e);
  SpecElem* status = spec.Get(0);
  // Matching ignores case, and the buffer then holds the spelling from the definition.
  StrBuf value("Closed");
  EXPECT_EQ(status->CheckValue(value), 1);
  EXPECT_STREQ(value.Text(), "closed");
  value.Set("pending");
  EXPECT_EQ(status->CheckValue(value), 0);
  StrBuf any("whatever");
  EXPECT_EQ(spec.Get(1)->CheckValue(any), 1);

  EXPECT_EQ(std::string(status->GetPreset().Text()), "a");
  EXPECT_EQ(std::string(status->GetPreset("x").Text()), "b");
  EXPECT_EQ(std::string(status->GetPreset("y").Text()), "");
  EXPECT_EQ(std::string(spec.Get(1)->GetPreset().Text()), "whole text");
  EXPECT_EQ(std::string(spec.Get(1)->GetPreset("x").Text()), "");
  // The default may come after the named entries.
  status->SetPresets("n/late,z/q,early");
  EXPECT_EQ(std::string(status->GetPreset().Text()), "early");
  EXPECT_EQ(std::string(status->GetPreset("z").Text()), "q");
}

TEST(Spec, FindAddAndFieldMaps) {
  Error e;
  Spec spec("A;code:5;;View;code:7;fixed:TheView;;", "", &e);
  EXPECT_EQ(spec.Find(StrRef("view")), spec.Get(1));
  Error unknown;
  EXPECT_EQ(spec.Find(StrRef("nope"), &unknown), nullptr);
  EXPECT_EQ(SpecMessages(unknown), "Unknown field name 'nope'.");
  EXPECT_EQ(spec.Find(7), spec.Get(1));
  StrRef fixedName("TheView");
  // Code 0 together with a fixed name searches by that name alone.
  EXPECT_EQ(spec.Find(0, nullptr, &fixedName), spec.Get(1));
  StrRef otherFixed("Other");
  Error badIndex;
  EXPECT_EQ(spec.Find(0, &badIndex, &otherFixed), nullptr);
  EXPECT_TRUE(badIndex.CheckId(MsgDb::FieldBadIndex));

  // Starts with text in the buffer to show that the map is appended.
  StrBuf map("x:");
  spec.EncodeFieldMapToString(&map, &e);
  EXPECT_STREQ(map.Text(), "x:A:5;View:7;;");
  StrBufDict dict;
  spec.ExtractFieldMapToDict(&dict, &e);
  EXPECT_STREQ(dict.GetVar("View")->Text(), "7");

  // The copy of View goes to the front, so A moves to position 1 and the old View to 2. The copy's
  // index is 2 because two fields existed when it was made.
  SpecElem* inserted = spec.Add(spec.Get(1), 0, &e);
  EXPECT_EQ(spec.Get(0), inserted);
  EXPECT_EQ(inserted->index, 2);
  // The two differ in index, which Compare does not look at.
  EXPECT_EQ(inserted->Compare(*spec.Get(2)), 0);
  inserted->type = SDT_LINE;
  EXPECT_EQ(inserted->Compare(*spec.Get(2)), 1);
}

// --- form text -------------------------------------------------------------

const char* kClientSpec =
    "Client;code:301;rq;ro;len:32;;Owner;code:302;len:32;;Description;code:306;type:text;len:128;;"
    "Options;code:309;type:line;len:64;;View;code:311;type:wlist;words:2;len:64;;"
    "Status;code:312;type:select;val:open/closed;;Jobs;code:313;type:llist;opt:empty;;";

// One definition with the values parsed against it. The data lasts as long as the fixture, so
// tests that need a clean start make a new Form.
struct Form {
  Form() : spec(kClientSpec, "", &defError) {}
  // Validation is off by default, so a test can give a few fields without an error for the missing
  // required ones.
  std::string Parse(const char* text, int validate = 0) {
    Error e;
    spec.Parse(text, &data, &e, validate);
    return SpecMessages(e);
  }
  std::string Var(const char* name) {
    StrPtr* v = data.Dict()->GetVar(name);
    return v ? std::string(v->Text(), static_cast<size_t>(v->Length())) : "<none>";
  }
  std::string Format() {
    StrBuf out;
    spec.Format(&data, &out);
    return out.Text();
  }
  // Must be declared before spec: members are initialized in this order, and spec's constructor
  // already uses this error.
  Error defError;
  Spec spec;
  SpecDataTable data;
};

TEST(SpecForm, ParsesAndFormatsByteForByte) {
  // The text already has the layout Format produces, with a tab after the colon and before list
  // lines, so it should come back unchanged.
  const char* text = "Client:\tws1\n\nView:\n\t//depot/a/... //ws1/a/...\n\t//depot/b/... //ws1/b/...\n";
  Form f;
  EXPECT_EQ(f.Parse(text), "");
  EXPECT_EQ(f.Var("Client"), "ws1");
  EXPECT_EQ(f.Var("View0"), "//depot/a/... //ws1/a/...");
  EXPECT_EQ(f.Var("View1"), "//depot/b/... //ws1/b/...");
  // The empty list with the empty option is written as its tag alone.
  EXPECT_EQ(f.Format(), std::string(text) + "\nJobs:\n");
}

TEST(SpecForm, CommentsOfListLines) {
  Form f;
  EXPECT_EQ(f.Parse("View:\n\t//a //b ##note\n\t//c //d\n"), "");
  EXPECT_EQ(f.Var("View0"), "//a //b");
  EXPECT_EQ(f.Var("ViewComment0"), "##note");
  // The comment takes up a list line of its own with an empty value, so the next words land in
  // View2. Format writes no separate line for it.
  EXPECT_EQ(f.Var("View1"), "");
  EXPECT_EQ(f.Var("View2"), "//c //d");
  EXPECT_EQ(f.Format(), "View:\n\t//a //b\t# note\n\t//c //d\n\nJobs:\n");
  // Field 4 is View. The comment format changes how the same stored comment is written, "##note"
  // instead of "# note".
  f.spec.Get(4)->fmt = SDF_COMMENT;
  EXPECT_EQ(f.Format(), "View:\n\t//a //b\t##note\n\t//c //d\n\nJobs:\n");
  // A single "#" comment is dropped.
  Form g;
  EXPECT_EQ(g.Parse("# header\nClient: ws # gone\n"), "");
  EXPECT_EQ(g.Var("Client"), "ws");
  EXPECT_EQ(g.Var("ClientComment"), "<none>");
}

TEST(SpecForm, TextBlocks) {
  Form f;
  EXPECT_EQ(f.Parse("Description:\n\tline one\n\n\tline two\n\t\tindented # kept\n\nOwner: me\n"), "");
  // One leading tab is removed from each line and deeper indentation stays. The blank line inside
  // the text is kept, the one before the next tag is dropped, and '#' does not start a comment
  // here.
  EXPECT_EQ(f.Var("Description"), "line one\n\nline two\n\tindented # kept\n");
  EXPECT_EQ(f.Var("Owner"), "me");
  Form empty;
  EXPECT_EQ(empty.Parse("Description:\nOwner: me\n"), "");
  // A text field with nothing after its tag is stored as empty, not left unset.
  EXPECT_EQ(empty.Var("Description"), "");
  Form sameLine;
  EXPECT_EQ(sameLine.Parse("Description: first\n\tsecond"), "");
  // Text on the tag's own line becomes the first line, and the last line gets a newline even
  // though the input has none.
  EXPECT_EQ(sameLine.Var("Description"), "first\nsecond\n");
}

TEST(SpecForm, Quotes) {
  Form f;
  EXPECT_EQ(f.Parse("Options: \"a # b\" c\n"), "");
  // Inside quotes '#' is ordinary text, and the quotes stay in the stored line.
  EXPECT_EQ(f.Var("Options"), "\"a # b\" c");
  Form open;
  EXPECT_EQ(open.Parse("Options: \"never closed\nOwner: x\n"),
            "Error detected at line 3.\nNo matching end quote in '\"never closed'.");
}

TEST(SpecForm, Errors) {
  struct {
    const char* text;
    const char* messages;
  } cases[] = {
      {"Bad Tag: x\n", "Syntax error in 'Bad'.\nError detected at line 1."},
      {"Owner:", "Syntax error in ''.\nError detected at line 1."},
      {"Owner:  ", "Syntax error in '  '.\nError detected at line 1."},
      {"Owner: a\n\tb\n", "Too many entries for field 'Owner'.\nError detected at line 2."},
      {"Nope: x\n", "Unknown field name 'Nope'.\nError detected at line 1."},
      {"Owner: a\nOwner: b\n", "Too many entries for field 'Owner'.\nError detected at line 2."},
  };
  // Every case gets a new Form, so values from one can't cause "Too many entries" in the next.
  for (const auto& c : cases) {
    Form f;
    // SpecMessages come out most recent first.
    std::string got = f.Parse(c.text);
    std::string expected = c.messages;
    // Swaps the two halves around the first newline, so each case must list exactly two messages:
    // "A.\nB." becomes "B.\nA.".
    size_t nl = expected.find('\n');
    std::string reversed = expected.substr(nl + 1) + "\n" + expected.substr(0, nl);
    EXPECT_EQ(got, reversed) << c.text;
  }
  Form ok;
  // A tag followed by a newline is accepted and sets nothing, while "Owner:" at the very end of
  // the text is a syntax error above.
  EXPECT_EQ(ok.Parse("Owner:\n"), "");
  EXPECT_EQ(ok.Var("Owner"), "<none>");
}

TEST(SpecForm, ListsContinueAndTagsIgnoreCase) {
  Form f;
  EXPECT_EQ(f.Parse("view:\n\t//a //b\nclient: ws\nVIEW:\n\t//c //d\n"), "");
  EXPECT_EQ(f.Var("View0"), "//a //b");
  EXPECT_EQ(f.Var("View1"), "//c //d");
  EXPECT_EQ(f.Var("Client"), "ws");
}

TEST(SpecForm, ValidationChecksSelectValuesAndRequiredFields) {
  Form missing;
  // Client is required because "rq;ro" makes it a key field.
  EXPECT_EQ(missing.Parse("Owner: me\n", 1), "Missing required field 'Client'.");
  Form bad;
  EXPECT_EQ(bad.Parse("Client: c\nStatus: maybe\n", 1),
            "Error detected at line 2.\nValue for field 'Status' must be one of open/closed.");
  Form good;
  // The status is accepted despite its capital letter. What remains is Jobs, whose empty option
  // counts as required.
  EXPECT_EQ(good.Parse("Client: c\nStatus: Closed\n", 1), "Missing required field 'Jobs'.");
  // An empty list of a field with the empty option counts as present.
  Form listed;
  EXPECT_EQ(listed.Parse("Client: c\nStatus: Closed\nJobs:\n", 1), "");
  // The stored value is the definition's spelling, not the one typed.
  EXPECT_EQ(listed.Var("Status"), "closed");
}

TEST(SpecForm, HeaderAndDictionaryOutput) {
  Error e;
  Spec spec("A;;L;type:llist;;", "# header\n", &e);
  SpecDataTable data;
  // The comma operator makes sure Parse has run before the messages are read from e.
  EXPECT_EQ((spec.Parse("A: 1\nL:\n\tx\n\ty\n", &data, &e, 0), SpecMessages(e)), "");
  StrBuf out;
  spec.Format(&data, &out);
  EXPECT_STREQ(out.Text(), "# header\n\nA:\t1\n\nL:\n\tx\n\ty\n");
  StrBufDict dict;
  spec.Format(&data, &dict);
  EXPECT_STREQ(dict.GetVar("A")->Text(), "1");
  EXPECT_STREQ(dict.GetVar("L1")->Text(), "y");
  // A, L0 and L1: each list line is an entry of its own, and the header adds none.
  EXPECT_EQ(dict.GetCount(), 3);
}

// Words held as vectors: the base line operations split and join them.
class WordData : public SpecData {
 public:
  using SpecData::Get;
  using SpecData::Set;
  // Returns 0 once x is past the last stored line, which tells the caller that the list has ended.
  // The pointers refer to strings kept in stored, so they stay usable after the call, and the
  // vector ends with a null.
  int Get(SpecElem* sd, int x, char** wv, char**) override {
    if (x >= static_cast<int>(stored[sd->index].size())) return 0;
    auto& line = stored[sd->index][static_cast<size_t>(x)];
    for (size_t i = 0; i < line.size(); ++i) wv[i] = const_cast<char*>(line[i].c_str());
    wv[line.size()] = nullptr;
    return 1;
  }
  // The line number is ignored and lines are appended, so this relies on being called in line
  // order.
  void Set(SpecElem* sd, int, char** wv, Error*) override {
    std::vector<std::string> words;
    for (int i = 0; wv[i]; ++i) words.emplace_back(wv[i]);
    stored[sd->index].push_back(words);
  }
  // Indexed by the field's index, so a definition used with this class can have at most eight
  // fields.
  std::vector<std::vector<std::string>> stored[8];
};

TEST(SpecData, WordSplittingAndJoining) {
  Error e;
  Spec spec("View;type:wlist;words:2;;One;;", "", &e);
  WordData data;
  // The quoted word contains a space. It must be stored as one word without its quotes, and
  // formatting must put them back.
  spec.Parse("View:\n\t\"//a b/...\" //ws/...\nOne: word\n", &data, &e, 0);
  EXPECT_EQ(SpecMessages(e), "");
  ASSERT_EQ(data.stored[0].size(), 1u);
  EXPECT_EQ(data.stored[0][0], (std::vector<std::string>{"//a b/...", "//ws/..."}));
  StrBuf out;
  spec.Format(&data, &out);
  EXPECT_STREQ(out.Text(), "View:\n\t\"//a b/...\" //ws/...\n\nOne:\tword\n");
  Error wrong;
  WordData other;
  // The field needs two words per line, so a single word is an error.
  spec.Parse("View:\n\tonlyone\n", &other, &wrong, 0);
  EXPECT_TRUE(wrong.CheckIds(MsgDb::FieldWords));
}

}  // namespace
