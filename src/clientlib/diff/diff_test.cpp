/*
 * Checks the listings against fixed texts and against the system's own diff and patch. RunOurs
 * puts the two texts into the scratch folder and returns our listing; RunSystem then reads those
 * same files, so it has to follow the RunOurs call it is compared with. Where the two programs
 * write ranges differently, NormaliseHunkHeaders rewrites the system's headers into our style
 * first. The random tests build their inputs with RandomEdit, then apply the scripts or compare
 * their sizes, because two correct scripts may differ in text.
 */
#include "clientlib/diff/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "clientlib/diff/difftestutil.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/fileio.h"

namespace {

using difftest::File;
using difftest::Fmt;
using difftest::Get;
using difftest::Put;
using difftest::RunOurs;
using difftest::RunSystem;
using difftest::Scratch;
using difftest::Shell;
using difftest::SplitLines;

// Ends every line with a newline, so the tests of a missing final newline spell out their texts
// instead.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\n";
  return s;
}

// The system diff writes a one-line range as "a" and an empty one as the
// line before it; ours always writes "start,count" (unified) or
// "start,end" (context).
std::string NormaliseHunkHeaders(const std::string& text) {
  std::string out;
  for (const std::string& line : SplitLines(text)) {
    int a, b, c, d;
    char tail[8];
    if (line.rfind("@@ -", 0) == 0) {
      a = c = 0;
      // An omitted count means one line. A failed attempt below may already have stored some
      // numbers, but they are the same ones the matching attempt stores again, and a count that is
      // absent keeps its 1. The final %1s proves that the match ran past the numbers to the
      // closing "@".
      b = d = 1;
      if (std::sscanf(line.c_str(), "@@ -%d,%d +%d,%d @%1s", &a, &b, &c, &d, tail) == 5 ||
          std::sscanf(line.c_str(), "@@ -%d +%d,%d @%1s", &a, &c, &d, tail) == 4 ||
          std::sscanf(line.c_str(), "@@ -%d,%d +%d @%1s", &a, &b, &c, tail) == 4 ||
          std::sscanf(line.c_str(), "@@ -%d +%d @%1s", &a, &c, tail) == 3) {
        // An empty range names the line before it in the system's form and the line after it in
        // ours: "-0,0" becomes "-1,0".
        if (b == 0) ++a;
        if (d == 0) ++c;
        out += "@@ -" + std::to_string(a) + "," + std::to_string(b) + " +" + std::to_string(c) + "," +
               std::to_string(d) + " @@\n";
        continue;
      }
    }
    bool first = line.rfind("*** ", 0) == 0 && line.find(" ****") != std::string::npos;
    bool second = line.rfind("--- ", 0) == 0 && line.find(" ----") != std::string::npos;
    if ((first || second) && line.find(',') == std::string::npos &&
        std::sscanf(line.c_str() + 4, "%d", &a) == 1) {
      // A lone number is a one-line range, so "3" becomes "3,3". A lone 0 stands for an empty
      // file; with at least one line of context, as in these tests, a file that has lines never
      // shows an empty range.
      std::string range = a == 0 ? "1,0" : std::to_string(a) + "," + std::to_string(a);
      out += first ? "*** " + range + " ****\n" : "--- " + range + " ----\n";
      continue;
    }
    out += line;
  }
  return out;
}

// Fixtures whose difference has one shortest form, as the system diff
// writes it.
TEST(Diff, FormsMatchTheSystemDiff) {
  Scratch s;
  struct Case {
    const char* name;
    std::string a, b;
  };
  std::string longA, longB;
  for (int i = 1; i <= 40; ++i) {
    longA += "line " + std::to_string(i) + "\n";
    longB += (i == 5 || i == 20 || i == 21 ? "changed " : "line ") + std::to_string(i) + "\n";
    if (i == 30) longB += "inserted\n";
  }
  const Case cases[] = {
      {"change", Lines({"a", "b", "c"}), Lines({"a", "X", "c"})},
      {"add", Lines({"a", "b", "c"}), Lines({"a", "b", "c", "d"})},
      {"delete", Lines({"a", "b", "c", "d", "e"}), Lines({"a", "b", "c"})},
      {"add at start", Lines({"b", "c"}), Lines({"a", "b", "c"})},
      {"from empty", "", Lines({"a", "b"})},
      {"to empty", Lines({"a", "b"}), ""},
      {"many hunks", longA, longB},
      {"identical", longA, longA},
  };
  // Our flags beside the system's option for the same form. Zero context is included because it
  // produces empty ranges in the middle of a file.
  const char* forms[][2] = {{"", ""}, {"n", "-n"}, {"c", "-c"}, {"u", "-u"}, {"u1", "-U1"}, {"u0", "-U0"}, {"c1", "-C1"}};
  for (const Case& c : cases) {
    for (auto& form : forms) {
      std::string ours = RunOurs(s, c.a, c.b, form[0]);
      std::string theirs = NormaliseHunkHeaders(RunSystem(s, form[1]));
      EXPECT_EQ(ours, theirs) << c.name << " with '" << form[0] << "'";
    }
  }
}

// The texts with a zero byte are given with their lengths, 7 and 17, since a plain literal would
// end at that byte.
TEST(Diff, NormalFormHeaders) {
  Scratch s;
  EXPECT_EQ(RunOurs(s, Lines({"a", "b", "c"}), Lines({"a", "B", "c"}), ""), "2c2\n< b\n---\n> B\n");
  EXPECT_EQ(RunOurs(s, Lines({"a", "b", "c"}), Lines({"a", "b", "c", "d"}), ""), "3a4\n> d\n");
  EXPECT_EQ(RunOurs(s, Lines({"a", "b", "c", "d", "e"}), Lines({"a", "b", "c"}), ""), "4,5d3\n< d\n< e\n");
  // Lines whose hashes agree but whose text does not are still a change.
  EXPECT_EQ(RunOurs(s, std::string("x\n\0y\nz\n", 7), "x\ny\nz\n", ""), std::string("2c2\n< \0y\n---\n> y\n", 17));
  // An insertion into a run of equal lines is reported after the run.
  EXPECT_EQ(RunOurs(s, Lines({"x", "x", "x"}), Lines({"x", "x", "x", "x"}), ""), "3a4\n> x\n");
}

TEST(Diff, MissingFinalNewline) {
  Scratch s;
  std::string u = RunOurs(s, "a\nb\nc", "a\nb\nd\n", "u");
  EXPECT_EQ(u, "@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+d\n");
  EXPECT_EQ(u, NormaliseHunkHeaders(RunSystem(s, "-u")));
  // Only the unified form carries the marker; the others still end each
  // listed line, so the next line of the listing stays a line of its own.
  EXPECT_EQ(RunOurs(s, "a\nb", "a\nc", ""), "2c2\n< b\n---\n> c\n");
  // The RCS form copies text as it is: a missing newline is part of it.
  std::string rcs = RunOurs(s, "a\nb\n", "a\nc", "n");
  EXPECT_EQ(rcs, "d2 1\na2 1\nc");
  EXPECT_EQ(rcs, RunSystem(s, "-n"));
  // Under -l the final newline does not count.
  EXPECT_EQ(RunOurs(s, "a\nb", "a\nb\n", "l"), "");
  // The same pair without the flag, to show that the match above comes from the flag and not from
  // the comparison in general.
  EXPECT_NE(RunOurs(s, "a\nb", "a\nb\n", ""), "");
}

TEST(Diff, CallerChosenHeaderEnding) {
  Scratch s;
  Put(s.Path("a"), "a\nb\n");
  Put(s.Path("b"), "a\nc\n");
  auto fa = File(s.Path("a"));
  auto fb = File(s.Path("b"));
  DiffFlags flags("u");
  Error e;
  Diff d;
  d.SetInput(fa.get(), fb.get(), flags, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  d.SetOutput(s.Path("out").c_str(), &e);
  // Only the hunk header takes this ending; the file's lines keep the newline they have on disk.
  d.SetNewLines("\r\n");
  d.DiffWithFlags(flags);
  d.CloseOutput(&e);
  EXPECT_EQ(Get(s.Path("out")), "@@ -1,2 +1,2 @@\r\n a\n-b\n+c\n");
}

TEST(Diff, ContextGrouping) {
  Scratch s;
  // Two changes with exactly 2*C equal lines between them make one group;
  // one more line makes two.
  std::vector<const char*> base = {"a", "1", "2", "3", "4", "5", "6", "b"};
  std::string a, b;
  for (const char* l : base) a += std::string(l) + "\n";
  b = a;
  b.replace(0, 1, "A");
  // The text ends in "b" and a newline, so the letter is the second character from the end.
  b.replace(b.size() - 2, 1, "B");
  std::string one = RunOurs(s, a, b, "u3");
  // Each hunk header holds four "@". Six equal lines lie between the changes: with three lines of
  // context 6 <= 6 joins them into one header, and with two 6 > 4 gives two.
  EXPECT_EQ(std::count(one.begin(), one.end(), '@'), 4) << one;
  std::string two = RunOurs(s, a, b, "u2");
  EXPECT_EQ(std::count(two.begin(), two.end(), '@'), 8) << two;
  // A pure addition lists no first-file lines in the context form.
  EXPECT_EQ(RunOurs(s, Lines({"a"}), Lines({"a", "b"}), "c"), "***************\n*** 1,1 ****\n--- 1,2 ----\n  a\n+ b\n");
}

TEST(Diff, SummaryCountsHunks) {
  Scratch s;
  EXPECT_EQ(RunOurs(s, Lines({"a", "b"}), Lines({"a", "b"}), "s"),
            "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n");
  // N is added at the top, b is replaced by X and Y, and e is deleted, so each kind is counted
  // once and the change shows one line against two.
  EXPECT_EQ(RunOurs(s, Lines({"a", "b", "c", "d", "e", "f"}), Lines({"N", "a", "X", "Y", "c", "d", "f"}), "s"),
            "add 1 chunks 1 lines\ndeleted 1 chunks 1 lines\nchanged 1 chunks 1 / 2 lines\n");
}

TEST(Diff, HtmlEscapesFileText) {
  Scratch s;
  // The quotes and the ampersand sit in words that match, so escaping is checked in the common
  // text as well as inside the coloured parts.
  std::string out = RunOurs(s, "keep <b> & \"q\" 'x' same\n", "keep <i> & \"q\" 'x' same\n", "h");
  EXPECT_EQ(out,
            "keep <font color=red>&lt;b&gt; </font><font color=blue>&lt;i&gt; </font>&amp; &quot;q&quot; "
            "&#39;x&#39; same\n");
  // Words end after each white-space byte: "c\n" and "c " differ.
  EXPECT_EQ(RunOurs(s, "a b c\n", "a X c d\n", "h"),
            "a <font color=red>b c\n</font><font color=blue>X c d\n</font>");
  // Here "c" is followed by a newline in both files and matches; it and "z" belong to the closing
  // run, which is written after the last change.
  EXPECT_EQ(RunOurs(s, "a b c\nz\n", "a X c\nz\n", "h"),
            "a <font color=red>b </font><font color=blue>X </font>c\nz\n");
}

TEST(Diff, IdenticalAndChunkCount) {
  Scratch s;
  Put(s.Path("a"), "1\n2\n3\n");
  Put(s.Path("b"), "1\n2\n3\n");
  Put(s.Path("c"), "0\n2\n4\n5\n");
  DiffFlags flags("n");
  for (const char* other : {"b", "c"}) {
    auto fa = File(s.Path("a"));
    auto fb = File(s.Path(other));
    Error e;
    Diff d;
    d.SetInput(fa.get(), fb.get(), flags, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    d.SetOutput(s.Path("out").c_str(), &e);
    // The chunk count is made while the RCS form is written, so it is read only after this call;
    // IsIdentical needs just the inputs.
    d.DiffWithFlags(flags);
    d.CloseOutput(&e);
    EXPECT_EQ(d.IsIdentical(), other[0] == 'b');
    EXPECT_EQ(d.GetChunkCnt(), other[0] == 'b' ? 0 : 4);
  }
}

using difftest::FailingFile;

TEST(Diff, DeletedFileListing) {
  Scratch s;
  Put(s.Path("gone"), "one\ntwo\nthree");
  Put(s.Path("empty"), "");
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"gone", "@@ -1,3 +1,0 @@\n-one\n-two\n-three\n"},
      {"empty", "@@ -1,0 +1,0 @@\n"},
  };
  for (const Case& c : cases) {
    auto f = File(s.Path(c.file));
    Error e;
    // The listing neither opens nor closes the file, so the caller does both around it.
    f->Open(FOM_READ, &e);
    Diff d;
    d.SetOutput(s.Path("out").c_str(), &e);
    d.DiffUnifiedDeleteFile(f.get(), &e);
    d.CloseOutput(&e);
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Get(s.Path("out")), c.want) << c.file;
  }

  // The listing is written also when the error passed in already holds the
  // failure to give the inputs (the caller's order).
  {
    auto fa = File(s.Path("gone"));
    auto missing = File(s.Path("missing"));
    DiffFlags flags("u");
    Error e;
    Diff d;
    d.SetInput(fa.get(), missing.get(), flags, &e);
    ASSERT_TRUE(e.Test());
    auto f = File(s.Path("gone"));
    // A separate error, so that a failure to open the file or write the output can be told from
    // the one left in e on purpose.
    Error openErr;
    f->Open(FOM_READ, &openErr);
    d.SetOutput(s.Path("out").c_str(), &openErr);
    d.DiffUnifiedDeleteFile(f.get(), &e);
    d.CloseOutput(&openErr);
    f->Close(&openErr);
    EXPECT_FALSE(openErr.Test()) << Fmt(openErr);
    EXPECT_EQ(Get(s.Path("out")), "@@ -1,3 +1,0 @@\n-one\n-two\n-three\n");
  }

  // A file that cannot be read is an error, not an empty listing.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  Put(s.Path("big"), big);
  FailingFile f;
  f.Set(StrRef(s.Path("big").c_str()));
  Error e;
  f.Open(FOM_READ, &e);
  Diff d;
  d.SetOutput(s.Path("out").c_str(), &e);
  d.DiffUnifiedDeleteFile(&f, &e);
  EXPECT_TRUE(e.Test());
  Error closeErr;
  d.CloseOutput(&closeErr);
  f.Close(&closeErr);
  // The failure comes while the lines are being counted, before the header is written, so not even
  // a header is left behind.
  EXPECT_EQ(Get(s.Path("out")), "");
}

TEST(Diff, InputAndOutputErrors) {
  Scratch s;
  Put(s.Path("a"), "a\n");
  auto fa = File(s.Path("a"));
  auto missing = File(s.Path("missing"));
  Error e;
  Diff d;
  DiffFlags flags("u");
  // The first file opens and the second does not, which leaves the object without an analysis.
  d.SetInput(fa.get(), missing.get(), flags, &e);
  EXPECT_TRUE(e.Test());
  EXPECT_EQ(d.IsIdentical(), 0);

  Error out;
  Diff d2;
  d2.SetOutput(s.Path("no/such/dir/out").c_str(), &out);
  ASSERT_TRUE(out.Test());
  EXPECT_NE(Fmt(out).find("write"), std::string::npos) << Fmt(out);
  EXPECT_NE(Fmt(out).find("no/such/dir/out"), std::string::npos) << Fmt(out);

  // A full device surfaces when the output is closed.
  Put(s.Path("b"), "b\n");
  auto fb = File(s.Path("b"));
  auto fa2 = File(s.Path("a"));
  Error e3;
  Diff d3;
  d3.SetInput(fa2.get(), fb.get(), flags, &e3);
  ASSERT_FALSE(e3.Test());
  // Opening this device succeeds and writing to it fails. The short listing stays in the stream's
  // buffer, so the error appears only at the flush in CloseOutput, which names "diff" instead of
  // the path.
  d3.SetOutput("/dev/full", &e3);
  ASSERT_FALSE(e3.Test());
  d3.DiffWithFlags(flags);
  d3.CloseOutput(&e3);
  EXPECT_TRUE(e3.Test());
  EXPECT_NE(Fmt(e3).find("diff"), std::string::npos) << Fmt(e3);
}

// Applies our normal-form script to the first text.
bool ApplyNormal(const std::vector<std::string>& a, const std::string& script, std::string* result) {
  std::vector<std::string> lines = SplitLines(script);
  std::string out;
  size_t next = 0;  // first line of a not yet copied (0-based)
  // Each turn starts at a hunk header and moves i past all the lines of that hunk; a line that
  // does not start with a number makes the script invalid.
  for (size_t i = 0; i < lines.size();) {
    int a1, a2, b1, b2;
    char op;
    const char* h = lines[i].c_str();
    if (std::sscanf(h, "%d", &a1) != 1) return false;
    a2 = a1;
    int n = 0;
    // %n stores how many characters were read and does not add to the result. "4,5d3" gives 3 and
    // n = 4, which leaves "3" for the second range; "3a4" fails at the comma and is read by the
    // shorter pattern with n = 2.
    if (std::sscanf(h, "%d,%d%c%n", &a1, &a2, &op, &n) != 3) {
      if (std::sscanf(h, "%d%c%n", &a1, &op, &n) != 2) return false;
      a2 = a1;
    }
    if (std::sscanf(h + n, "%d,%d", &b1, &b2) != 2) b2 = b1 = std::atoi(h + n);
    ++i;
    // An addition names the line it follows, so that line is copied too; for "3a4" the first three
    // lines are kept. A change or deletion names its own first line, so copying stops one line
    // earlier.
    size_t keepUpTo = op == 'a' ? static_cast<size_t>(a1) : static_cast<size_t>(a1 - 1);
    // Rejects hunks that go backwards, overlap or start beyond the end of the first text.
    if (keepUpTo < next || keepUpTo > a.size()) return false;
    for (; next < keepUpTo; ++next) out += a[next];
    if (op != 'a') {
      for (int k = a1; k <= a2; ++k, ++i) {
        // The listed line without its "< " must equal the line it removes. Moving next on without
        // copying is what drops the line from the result.
        if (i >= lines.size() || lines[i].substr(2) != a[next]) return false;
        ++next;
      }
    }
    if (op == 'c') {
      if (i >= lines.size() || lines[i] != "---\n") return false;
      ++i;
    }
    if (op != 'd') {
      for (int k = b1; k <= b2; ++k, ++i) {
        if (i >= lines.size() || lines[i].rfind("> ", 0) != 0) return false;
        out += lines[i].substr(2);
      }
    }
  }
  // The lines after the last hunk are not mentioned in the script and are copied unchanged; an
  // empty script gives back the first text.
  for (; next < a.size(); ++next) out += a[next];
  *result = out;
  return true;
}

int ChangedLines(const std::string& normal) {
  int n = 0;
  // A replaced line counts twice, once for each side. Headers start with a digit and the divider
  // with a dash, so neither is counted.
  for (const std::string& l : SplitLines(normal)) n += l[0] == '<' || l[0] == '>';
  return n;
}

// Fills a with the first text's lines and returns the second text. The first may be empty, and an
// edit may put back an equal line, so the two texts can also come out the same.
std::string RandomEdit(std::mt19937& rng, const std::vector<std::string>& pool, std::vector<std::string>* a) {
  a->clear();
  size_t len = rng() % 80;
  for (size_t i = 0; i < len; ++i) a->push_back(pool[rng() % pool.size()]);
  std::vector<std::string> b = *a;
  int edits = 1 + static_cast<int>(rng() % 10);
  for (int i = 0; i < edits; ++i) {
    // The position may be one past the last line: an insertion then appends, and a deletion or
    // replacement does nothing.
    size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
    size_t run = 1 + rng() % 3;
    switch (rng() % 3) {
      case 0:
        for (size_t k = 0; k < run; ++k) b.insert(b.begin() + static_cast<long>(at), pool[rng() % pool.size()]);
        break;
      case 1:
        // Erases at the same index each time, because the following lines move up into it.
        for (size_t k = 0; k < run && at < b.size(); ++k) b.erase(b.begin() + static_cast<long>(at));
        break;
      default:
        for (size_t k = 0; k < run && at + k < b.size(); ++k) b[at + k] = pool[rng() % pool.size()];
        break;
    }
  }
  std::string text;
  for (const std::string& l : b) text += l;
  return text;
}

// Randomly edited files: our scripts rebuild the second file from the
// first (by our own applier and by the system's patch), and are never
// longer than the system diff's.
TEST(Diff, RandomEditsApplyAndAreNoLongerThanTheSystemDiff) {
  Scratch s;
  // A fixed seed gives the same sequence in each run, so a failing round number can be reproduced.
  std::mt19937 rng(424242);
  // Few distinct lines, with "alpha" twice as likely as the others, make many repeats and so many
  // possible ways to match the texts.
  const std::vector<std::string> pool = {"alpha\n", "beta\n", "gamma\n", "delta\n", "{\n", "}\n", "\n",
                                         "return 0;\n", "x = y;\n", "alpha\n"};
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> a;
    std::string b = RandomEdit(rng, pool, &a);
    std::string textA;
    for (const std::string& l : a) textA += l;

    std::string normal = RunOurs(s, textA, b, "");
    std::string rebuilt;
    ASSERT_TRUE(ApplyNormal(a, normal, &rebuilt)) << "round " << round << "\n" << normal;
    EXPECT_EQ(rebuilt, b) << "round " << round;
    // The system's default search may settle for a script that is not the shortest, so ours may be
    // shorter but not longer.
    EXPECT_LE(ChangedLines(normal), ChangedLines(RunSystem(s, ""))) << "round " << round;

    if (round % 4 == 0) {
      for (const char* form : {"u", "c", ""}) {
        std::string script = RunOurs(s, textA, b, form);
        // Our listing starts at the first hunk, so the two file name lines that come before it in
        // a patch are added here.
        if (form[0] != 0) script = std::string(form[0] == 'u' ? "--- a\n+++ b\n" : "*** a\n--- b\n") + script;
        Put(s.Path("script"), script);
        // Emptied before each form, so that a result left by the previous one cannot pass for this
        // one's.
        Put(s.Path("patched"), "");
        Shell("patch -s -f -o '" + s.Path("patched") + "' '" + s.Path("a") + "' < '" + s.Path("script") +
              "' > /dev/null 2>&1");
        EXPECT_EQ(Get(s.Path("patched")), b) << "round " << round << " form '" << form << "'\n" << script;
      }
    }
  }
}

// The element rules that ignore white space agree with the system diff's
// options of the same meaning on what differs.
TEST(Diff, IgnoringWhiteSpaceMatchesTheSystemDiff) {
  Scratch s;
  std::mt19937 rng(99);
  // The system's -w treats the first six as equal. Its -b accepts a different amount of white
  // space and blanks at the end of a line, but still tells "ab" and the line with a leading blank
  // from "a b".
  const std::vector<std::string> pool = {"a b\n", "a  b\n", "a\tb\n", "ab\n", "a b \n", " a b\n", "c\n"};
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> a;
    std::string b = RandomEdit(rng, pool, &a);
    std::string textA;
    for (const std::string& l : a) textA += l;
    // Each system run reads the files our run has just written.
    bool oursSameB = RunOurs(s, textA, b, "b").empty();
    EXPECT_EQ(oursSameB, RunSystem(s, "-b").empty()) << "round " << round;
    std::string oursW = RunOurs(s, textA, b, "w");
    EXPECT_EQ(oursW.empty(), RunSystem(s, "-w").empty()) << "round " << round;
    // With --minimal the system's script is a shortest one too, so the sizes must be equal and not
    // just within a limit.
    EXPECT_EQ(ChangedLines(oursW), ChangedLines(RunSystem(s, "--minimal -w"))) << "round " << round;
  }
}

}  // namespace
