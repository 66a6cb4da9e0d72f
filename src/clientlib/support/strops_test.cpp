/*
 * Runs the text operations of StrOps through a table of small inputs and exact results, with
 * separate tests for what a single string cannot show. Each table row holds a closure that builds
 * its input, calls the operation and returns a std::string, so one test body serves all rows. The
 * helpers adapt the differing call shapes: word splitting, in-place edits, input to output, and
 * variable expansion. The later tests cover returned pointers, recorded misses, path narrowing and
 * character stepping. The character set and the stepper factory are global state, so the tests
 * that change them put them back.
 */
#include "clientlib/support/strops.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clientlib/support/charstep.h"
#include "clientlib/support/strdict.h"

namespace {

// Goes by length, so a result with a zero byte in it is compared in full.
std::string S(const StrPtr& s) { return std::string(s.Text(), static_cast<size_t>(s.Length())); }

// One row of the string-operations table: an operation applied to an input
// (with its parameters bound in the lambda) and the text it must produce.
struct OpCase {
  const char* name;
  std::function<std::string()> run;
  std::string expected;
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class StrOpsTable : public ::testing::TestWithParam<OpCase> {};

TEST_P(StrOpsTable, Produces) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

// The brackets make word boundaries visible: "[a b][c]" and "[a][b c]" would otherwise look alike,
// and an empty word would vanish.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

// A zero delim selects the overload that splits at white space. The array holds 16 pointers, so
// max must not exceed 16. The words are copied into strings before tmp, which holds their text,
// goes out of scope.
std::string WordsOf(const char* text, int max, char delim = 0) {
  StrBuf tmp;
  char* vec[16];
  int n = delim ? StrOps::Words(tmp, text, vec, max, delim) : StrOps::Words(tmp, text, vec, max);
  std::vector<std::string> words(vec, vec + n);
  return Joined(words);
}

// Takes a std::string and sets the buffer by length, so the input is not cut at a terminator. The
// pointers are turned into strings while the buffer still exists.
std::string LinesOf(const std::string& text) {
  StrBuf buf;
  buf.Set(text.data(), static_cast<int>(text.size()));
  char* vec[16];
  int n = StrOps::Lines(buf, vec, 16);
  return Joined(std::vector<std::string>(vec, vec + n));
}

// The output starts as "stale", so an operation that appended to old content or left it in place
// would give a wrong result.
template <typename Op>
std::string InOut(const char* in, Op op) {
  StrBuf out("stale");
  op(StrRef(in), out);
  return S(out);
}

// For operations that change their argument in place. The parameter is a plain function pointer,
// so the lambdas passed here cannot capture anything.
std::string Edited(const char* in, void (*op)(StrBuf&)) {
  StrBuf b(in);
  op(b);
  return S(b);
}

// One shared dictionary, cleared and refilled on each call, so a reference from an earlier call
// sees the reset content. "empty" is set to an empty string to tell that case apart from a name
// that is absent.
StrBufDict& Args() {
  static StrBufDict d;
  d.Clear();
  d.SetVar("a", "1");
  d.SetVar("argc", "3");
  d.SetVar("empty", "");
  return d;
}

// In Expand an unknown name stays in the text with its percent signs, a doubled percent gives one,
// and a lone percent at the end is dropped: "100%" becomes "100".
std::string Expanded(const char* t) {
  StrBuf out;
  StrOps::Expand(out, StrRef(t), Args());
  return S(out);
}

// Expand2 differs from Expand: an unknown name prints nothing and a lone percent is kept. In
// "[%argc% - no|No]" the part before the bar is used when the variable has a value, and the part
// after it when the value is empty. Without a bar a missing variable removes the whole bracket,
// and a bracket that is never closed is copied as it stands.
std::string Expanded2(const char* t) {
  StrBuf out;
  StrOps::Expand2(out, StrRef(t), Args());
  return S(out);
}

// Argument i is the letter 'a' + i repeated. With ten arguments of ten letters and target 20, the
// result shortens a and b, counts c to i as "(7)" and keeps the last one whole. That is 26
// characters, so the target is a guide and not a hard limit. A single argument is kept whole even
// when it is longer than the target.
std::string Scrunched(int argc, int length, int target) {
  std::vector<std::string> texts;
  for (int i = 0; i < argc; ++i) texts.push_back(std::string(static_cast<size_t>(length), static_cast<char>('a' + i)));
  // Filled only once texts is complete, because growing that vector could move the characters
  // these references point to.
  std::vector<StrRef> args;
  for (const auto& t : texts) args.emplace_back(t.c_str());
  std::vector<StrPtr> argv(args.begin(), args.end());
  StrBuf out;
  StrOps::ScrunchArgs(out, argc, argv.data(), target);
  return S(out);
}

// A doubled quote yields one quote character, inside or outside a quoted word. Splitting at a
// delimiter drops empty words, so "::a::b:" gives two. In "a\r\r\nb" only the second "\r" belongs
// to the line end, so the first stays in the text. Replace goes on after each match: "aaa" with
// "aa" to "b" gives "ba". StrToWild decodes just the codes of its four characters, so "%41" stays,
// and a doubled percent is passed over as a pair, which keeps "%%2A" as it is.
INSTANTIATE_TEST_SUITE_P(
    Edges, StrOpsTable,
    ::testing::Values(
        OpCase{"words_quoted", [] { return WordsOf("a \"b c\" d", 10); }, "[a][b c][d]"},
        OpCase{"words_doubled_quote", [] { return WordsOf("say\"\"hi \"x\"\"y\"", 10); }, "[say\"hi][x\"y]"},
        OpCase{"words_max", [] { return WordsOf("a b c", 2); }, "[a][b]"},
        OpCase{"words_blank", [] { return WordsOf(" \t\n", 5); }, ""},
        OpCase{"words_delim", [] { return WordsOf("::a::b:", 10, ':'); }, "[a][b]"},
        OpCase{"words_delim_keeps_spaces", [] { return WordsOf("a b:c", 10, ':'); }, "[a b][c]"},
        OpCase{"lines_mixed_ends", [] { return LinesOf("a\r\nb\nc\rd"); }, "[a][b][c][d]"},
        OpCase{"lines_empty", [] { return LinesOf(""); }, ""},
        OpCase{"lines_cr_run", [] { return LinesOf("a\r\r\nb"); }, "[a\r][b]"},
        OpCase{"strip_crlf", [] { return Edited("x\r\n", StrOps::StripNewline); }, "x"},
        OpCase{"strip_one_lf", [] { return Edited("x\n\n", StrOps::StripNewline); }, "x\n"},
        OpCase{"strip_cr", [] { return Edited("x\r", StrOps::StripNewline); }, "x"},
        OpCase{"strip_none", [] { return Edited("x", StrOps::StripNewline); }, "x"},
        OpCase{"lower", [] { return Edited("AbC\xc3\x89", [](StrBuf& b) { StrOps::Lower(b); }); }, "abc\xc3\x89"},
        OpCase{"upper", [] { return Edited("aBc_z", [](StrBuf& b) { StrOps::Upper(b); }); }, "ABC_Z"},
        OpCase{"caps", [] { return Edited("word", [](StrBuf& b) { StrOps::Caps(b); }); }, "Word"},
        OpCase{"sub", [] { return Edited("a/b/c", [](StrBuf& b) { StrOps::Sub(b, '/', '\\'); }); }, "a\\b\\c"},
        OpCase{"lf_to_crlf",
               [] {
                 // Each "\n" gains a "\r" without a look at the byte before it, so an existing
                 // "\r\n" comes out as "\r\r\n".
                 StrBuf out;
                 StrRef in("a\nb\r\n");
                 StrOps::LFtoCRLF(&in, &out);
                 return S(out);
               },
               "a\r\nb\r\r\n"},
        OpCase{"indent",
               [] {
                 // Indent appends after the existing "x:" and ends the last line with a newline
                 // although the input has none.
                 StrBuf out("x:");
                 StrOps::Indent(out, StrRef("one\ntwo"));
                 return S(out);
               },
               "x:\tone\n\ttwo\n"},
        OpCase{"replace_no_overlap",
               [] { return InOut("aaa", [](const StrRef& in, StrBuf& out) { StrOps::Replace(out, in, StrRef("aa"), StrRef("b")); }); },
               "ba"},
        OpCase{"replace_empty_find",
               [] { return InOut("abc", [](const StrRef& in, StrBuf& out) { StrOps::Replace(out, in, StrRef(""), StrRef("x")); }); },
               "abc"},
        OpCase{"replace_wild_dot_star",
               [] { return InOut("*.*", [](const StrRef& in, StrBuf& out) { StrOps::ReplaceWild(out, in); }); },
               "....%%1..."},
        OpCase{"replace_wild_plain",
               [] { return InOut("a*b", [](const StrRef& in, StrBuf& out) { StrOps::ReplaceWild(out, in); }); },
               "a...b"},
        OpCase{"replace_wild_digits_wrap",
               [] {
                 // A star after a dot becomes "%%n..." with a running digit, while other stars
                 // become plain "...". There are ten dot-star pairs here, so the digit goes from 9
                 // back to 1.
                 return InOut("x.*.*.*.*.*.*.*.*.*.*", [](const StrRef& in, StrBuf& out) { StrOps::ReplaceWild(out, in); });
               },
               "x.%%1....%%2....%%3....%%4....%%5....%%6....%%7....%%8....%%9....%%1..."},
        OpCase{"expand_missing_kept", [] { return Expanded("%a% and %b%"); }, "1 and %b%"},
        OpCase{"expand_lone_percent", [] { return Expanded("100%"); }, "100"},
        OpCase{"expand_double_percent", [] { return Expanded("%%"); }, "%"},
        OpCase{"expand2_optional_present", [] { return Expanded2("[%argc% - no|No] permission"); }, "3 - no permission"},
        OpCase{"expand2_optional_empty", [] { return Expanded2("[%empty% - no|No] permission"); }, "No permission"},
        OpCase{"expand2_optional_absent_no_alt", [] { return Expanded2("x[ (%missing%)]y"); }, "xy"},
        OpCase{"expand2_literal", [] { return Expanded2("%'%x%'%"); }, "%x%"},
        OpCase{"expand2_lone_percent", [] { return Expanded2("a%b"); }, "a%b"},
        OpCase{"expand2_percent_pair", [] { return Expanded2("100%% of %a%"); }, "100% of 1"},
        OpCase{"expand2_missing_prints_nothing", [] { return Expanded2("<%nope%>"); }, "<>"},
        OpCase{"expand2_unclosed_bracket", [] { return Expanded2("a[%a%"); }, "a[%a%"},
        OpCase{"rm_uniquote",
               [] {
                 // Only the quoting marks go. Variables and doubled percents stay, so the result
                 // can still be expanded later.
                 StrBuf out;
                 StrOps::RmUniquote(out, StrRef("%'lit'% %name% %%"));
                 return S(out);
               },
               "lit %name% %%"},
        OpCase{"add_index",
               [] {
                 // The index goes before the closing percent of the variable name. In contrast to
                 // RmUniquote, the doubled percent is reduced to one here as well as the quoting
                 // marks being removed.
                 StrBuf out;
                 StrOps::AddIndex(out, StrRef("%depotFile% at %'x'% 100%%"), 2);
                 return S(out);
               },
               "%depotFile2% at x 100%"},
        OpCase{"wild_to_str",
               [] { return InOut("a@b#c%d*", [](const StrRef& in, StrBuf& out) { StrOps::WildToStr(in, out); }); },
               "a%40b%23c%25d%2A"},
        OpCase{"str_to_wild",
               [] { return InOut("a%40b%23c%25d%2A", [](const StrRef& in, StrBuf& out) { StrOps::StrToWild(in, out); }); },
               "a@b#c%d*"},
        OpCase{"str_to_wild_not_in_set",
               [] { return InOut("%41%%2A%4", [](const StrRef& in, StrBuf& out) { StrOps::StrToWild(in, out); }); },
               "%41%%2A%4"},
        OpCase{"wild_compat", [] { return InOut("%%1 %%x %1", [](const StrRef& in, StrBuf& out) { StrOps::WildCompat(in, out); }); },
               "%1 %%x %1"},
        OpCase{"encode_tab", [] { return InOut("a\tb%", [](const StrRef& in, StrBuf& out) { StrOps::EncodeNonPrintable(in, out); }); },
               "a%09b%"},
        OpCase{"encode_mask_percent",
               [] { return InOut("50%", [](const StrRef& in, StrBuf& out) { StrOps::EncodeNonPrintable(in, out, 1); }); },
               "50%25"},
        OpCase{"encode_cmd_safe",
               [] { return InOut("a-b\xc3\xa9", [](const StrRef& in, StrBuf& out) { StrOps::EncodeNonPrintable(in, out, 0, 1); }); },
               "a%2Db%C3%A9"},
        OpCase{"decode",
               [] { return InOut("a%09b%2Dc%%d", [](const StrRef& in, StrBuf& out) { StrOps::DecodeNonPrintable(in, out); }); },
               "a\tb-c%%d"},
        OpCase{"mask", [] { return InOut("a\x01\x7f\xc3\xa9", [](const StrRef& in, StrBuf& out) { StrOps::MaskNonPrintable(in, out); }); },
               "a__\xc3\xa9"},
        OpCase{"depot_extension",
               [] {
                 // Just the text after the last dot counts, so "file.tar.gz" gives "gz", and it
                 // replaces the old content.
                 StrBuf ext("old");
                 StrOps::GetDepotFileExtension(StrRef("//d/dir.x/file.tar.gz"), ext);
                 return S(ext);
               },
               "gz"},
        OpCase{"depot_extension_dot_in_folder_only",
               [] {
                 // The dot belongs to a folder, so no extension is found and the buffer keeps what
                 // it held.
                 StrBuf ext("old");
                 StrOps::GetDepotFileExtension(StrRef("//d/dir.x/file"), ext);
                 return S(ext);
               },
               "old"},
        OpCase{"depot_name",
               [] {
                 // The name is appended to "n:". The second path has no slash after its first
                 // part, so that call adds nothing.
                 StrBuf name("n:");
                 StrOps::GetDepotName("//depot/main/x", name);
                 StrOps::GetDepotName("//nodir", name);
                 return S(name);
               },
               "n:depot"},
        OpCase{"stream_name",
               [] {
                 // Depth 1 asks for one level below the first part of the path, so "/file" is cut
                 // off. The result puts the returned depth in front of the name.
                 StrBuf name("none");
                 int depth = StrOps::StreamNameInPath("//stream/main/file", 1, name);
                 return std::to_string(depth) + S(name);
               },
               "1//stream/main"},
        OpCase{"stream_name_too_shallow",
               [] {
                 // The path has one level below its first part and two are asked for, so the
                 // return is 0 and the buffer is untouched.
                 StrBuf name("none");
                 int depth = StrOps::StreamNameInPath("//stream/main", 2, name);
                 return std::to_string(depth) + S(name);
               },
               "0none"},
        OpCase{"scrunch_short", [] { return Scrunched(3, 2, 40); }, "aa bb cc"},
        OpCase{"scrunch_skips", [] { return Scrunched(10, 10, 20); }, "a...a b...b (7) jjjjjjjjjj"},
        OpCase{"scrunch_one", [] { return Scrunched(1, 30, 5); }, std::string(30, 'a')},
        OpCase{"hash_ab",
               [] { return std::to_string(StrOps::HashStringToBucket(StrRef("ab"), 1000)); },
               "519"},
        OpCase{"hash_empty", [] { return std::to_string(StrOps::HashStringToBucket(StrRef(""), 7)); }, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The dump line ends where its text ends, whatever the last byte was.
TEST(StrOps, DumpWritesPrintableBytesAndEscapesTheRest) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {{"plain", "plain\n"}, {std::string("a\0b\x01", 4), "a<00>b<01>\n"}, {"\xff", "<ff>\n"}, {"", "\n"}};
  for (const auto& c : cases) {
    // Dump writes to stderr, so capturing has to start before the call and be read back after it,
    // once for each case.
    testing::internal::CaptureStderr();
    StrOps::Dump(StrRef(c.in.data(), static_cast<int>(c.in.size())));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
  }
}

TEST(StrOps, WordsPointersStayValidAndTmpIsReplaced) {
  StrBuf tmp("old content that is longer than the new");
  char* vec[4];
  // A fatal check, because entries of vec beyond the returned count are never set and the lines
  // below read two of them.
  ASSERT_EQ(StrOps::Words(tmp, "x y", vec, 4), 2);
  EXPECT_STREQ(vec[0], "x");
  EXPECT_STREQ(vec[1], "y");
  // The words live inside tmp, so they can be used only as long as tmp is neither changed nor
  // destroyed.
  EXPECT_EQ(vec[0], tmp.Text());
}

TEST(StrOps, ExpandRecordsMissedNames) {
  StrBufDict missed;
  StrBuf out;
  // The names are adjacent, so each "%%" here is the end of one name and the start of the next,
  // not an escaped percent. "a" is known and is not recorded.
  StrOps::Expand(out, StrRef("%a%%b%%c%"), Args(), &missed);
  EXPECT_STREQ(out.Text(), "1%b%%c%");
  EXPECT_EQ(missed.GetCount(), 2);
  EXPECT_NE(missed.GetVar("b"), nullptr);
  EXPECT_NE(missed.GetVar("c"), nullptr);
}

TEST(StrOps, CommonPathNarrowsToTheSharedFolder) {
  StrBuf common;
  // Passed by reference and carried from call to call, like the path itself. It turns to 1 once
  // files from different folders have been seen.
  int multiDir = 0;
  // An empty common path takes the folder of the first file, not its full name.
  StrOps::CommonPath(common, multiDir, StrRef("//depot/a/x.txt"));
  EXPECT_STREQ(common.Text(), "//depot/a/");
  StrOps::CommonPath(common, multiDir, StrRef("//depot/a/y.txt"));
  EXPECT_STREQ(common.Text(), "//depot/a/");
  EXPECT_EQ(multiDir, 0);
  StrOps::CommonPath(common, multiDir, StrRef("//depot/b/z.txt"));
  EXPECT_STREQ(common.Text(), "//depot/");
  EXPECT_EQ(multiDir, 1);

  StrBuf files;
  int multi = 0;
  StrOps::CommonPath(files, multi, StrRef("//d/f.c"));
  StrOps::CommonPath(files, multi, StrRef("//d/f.cpp"));
  // The first call already reduced the path to the folder, so the shared "f.c" of the two names
  // does not come back.
  EXPECT_STREQ(files.Text(), "//d/");
  StrBuf named("//d/f.c");
  StrOps::CommonPath(named, multi, StrRef("//d/f.h"));
  // Here the path starts as a full file name, so the comparison reaches into the name and stops at
  // the differing extension.
  EXPECT_STREQ(named.Text(), "//d/f.");
  multi = 1;
  named.Set("//d/f.c");
  StrOps::CommonPath(named, multi, StrRef("//d/f.h"));
  EXPECT_STREQ(named.Text(), "//d/f");  // the trailing "." goes once several folders are seen
}

class CharSet : public ::testing::Test {
 protected:
  // Runs even after a failed check, so the global character set does not leak into later tests.
  void TearDown() override { GlobalCharSet::Set(0); }
};

TEST_F(CharSet, CountsAndCopiesUtf8Characters) {
  StrRef text("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z");  // a, é, €, 😀, z
  // With character set 0 each byte counts: 1 + 2 + 3 + 4 + 1 is 11. In UTF-8 the same text is five
  // characters.
  EXPECT_EQ(StrOps::CharCnt(text), 11);
  GlobalCharSet::Set(CharStep::kUtf8);
  EXPECT_EQ(StrOps::CharCnt(text), 5);
  StrBuf out;
  // The count is in characters: three of them take six bytes. A count beyond the text copies all
  // of it.
  StrOps::CharCopy(text, out, 3);
  EXPECT_EQ(S(out), "a\xc3\xa9\xe2\x82\xac");
  StrOps::CharCopy(text, out, 50);
  EXPECT_EQ(S(out), S(text));
}

TEST_F(CharSet, SafeLenStopsAtTheFirstInvalidSequence) {
  // Each length ends before the first bad sequence. Besides a cut-off sequence and a stray 0xFF,
  // the table has overlong forms (E0 80 80, C0 AF), a surrogate (ED A0 80) and a value above
  // U+10FFFF (F4 90 80 80).
  struct {
    const char* text;
    int safe;
  } cases[] = {
      {"plain", 5},          {"ok\xc3\xa9", 4},        {"ab\xc3", 2},           {"x\xe0\x80\x80", 1},
      {"\xed\xa0\x80", 0},   {"a\xf4\x90\x80\x80", 1}, {"\xc0\xaf", 0},         {"\xf0\x9f\x98\x80!", 5},
      {"bad\xff", 3},        {"\xe2\x82\xac", 3},
  };
  // Outside UTF-8 no sequence is invalid, so the full length comes back for the same inputs.
  for (const auto& c : cases) EXPECT_EQ(StrOps::SafeLen(StrRef(c.text)), static_cast<int>(strlen(c.text))) << "not UTF-8";
  GlobalCharSet::Set(CharStep::kUtf8);
  for (const auto& c : cases) EXPECT_EQ(StrOps::SafeLen(StrRef(c.text)), c.safe) << c.text;
}

TEST_F(CharSet, StepperStopsAtZeroBytesAndUsesTheFactory) {
  // E2 announces three bytes and only two are there. The step must end on the terminator instead
  // of going past it.
  char cut[] = "\xe2\x82";
  CharStepUTF8 step(cut);
  EXPECT_EQ(step.Next(), cut + 2);
  char text[] = "ab";
  // The factory answers for 99 alone. For 98 it returns null, and Create falls back to a stepper
  // that is not the UTF-8 one.
  CharStep::SetFactory([](char* p, int charset) -> CharStep* { return charset == 99 ? new CharStepUTF8(p) : nullptr; });
  CharStep* s = CharStep::Create(text, 99);
  EXPECT_NE(dynamic_cast<CharStepUTF8*>(s), nullptr);
  delete s;
  s = CharStep::Create(text, 98);
  EXPECT_EQ(dynamic_cast<CharStepUTF8*>(s), nullptr);
  // Five steps over two characters stop at the terminator.
  EXPECT_EQ(s->Next(5), text + 2);
  delete s;
  // The factory is global and TearDown resets only the character set, so it is removed here.
  CharStep::SetFactory(nullptr);
}

}  // namespace
