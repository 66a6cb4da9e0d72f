/*
 * Drives three-way, two-way and binary merges, plus the resolve rules without a file, and checks
 * the outcome against worked tables. Server traffic is imitated by writing chunks of text, each
 * with a number saying which sides it belongs to. The order of calls is Create, optional settings
 * such as names or a base digest, Open on the workspace path, one Write per chunk, Close, and then
 * the questions: digests, counters, AutoResolve, Resolve or Select. Prompts, answers and messages
 * go through a Recorder, so interactive paths run from saved input. Most tests build a fresh merge
 * in a temporary directory for each row, so rows share no state.
 */
#include "clientlib/client/files/clientmerge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/support/digest.h"
#include "harness/run.h"

namespace {

using clienttest::ErrText;
using clienttest::Md5;
using clienttest::Recorder;

// The text and its side number, as one Write call takes them. In the tables below, 15 is common
// text, 10 goes to theirs and the result, 12 to yours and the result, 14 to both sides and the
// result, and 1 is base text that the result drops. 17, 26 and 28 are the original, theirs and
// yours legs of a conflict.
struct Chunk {
  int bits;
  std::string text;
};

// A three-way (or two-way) merge of chunks into a workspace file holding
// "yours" text, opened and closed; the result text is read before Select.
struct Merge {
  explicit Merge(const std::vector<Chunk>& chunks, bool showAll = false, MergeType type = CMT_3WAY,
                 const std::string& yours = "y\n") {
    harness::WriteFile(dir / "file", yours);
    // The downcast is unchecked, so pass only types for which Create builds a ClientMerge3; the
    // tests here use CMT_3WAY and CMT_2WAY.
    m.reset(static_cast<ClientMerge3*>(ClientMerge::Create(&ui, FST_TEXT, FST_TEXT, FST_TEXT, FST_TEXT, type)));
    if (showAll) m->SetShowAll();
    StrBuf path(StrRef((dir / "file").c_str()));
    m->Open(path, &e, nullptr, 0);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. A failed step is therefore reported and the constructor carries on.
    EXPECT_FALSE(e.Test()) << ErrText(e);
    for (const Chunk& c : chunks) {
      // A new buffer is needed for each chunk, since << appends: reusing one would send 15 and
      // then 10 as "1510". The number travels as decimal text.
      StrBuf bits;
      bits << c.bits;
      m->Write(StrRef(c.text.data(), static_cast<int>(c.text.size())), &bits, &e);
      EXPECT_FALSE(e.Test()) << ErrText(e);
    }
    m->Close(&e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    result = harness::ReadFile(m->GetResultFile()->Path()->Text());
  }
  // The order is yours, theirs, both, conflict, and the counter lists in the tables must follow
  // it.
  std::vector<int> Counters() const {
    return {m->GetYourChunks(), m->GetTheirChunks(), m->GetBothChunks(), m->GetConflictChunks()};
  }

  // Members are destroyed in reverse order, so the merge goes first, while the Recorder it was
  // given a pointer to and the directory holding its files still exist. Keep m below dir and ui.
  harness::TempDir dir;
  Recorder ui;
  Error e;
  std::unique_ptr<ClientMerge3> m;
  std::string result;
};

// A counter goes up when the side number changes, not once per chunk: 15, 10, 10 gives one theirs
// chunk, while 15, 10, 15, 10 gives two even if the first 10 is empty. A conflict of 17, 26, 28
// counts once but writes four marker lines: original, theirs, yours and the end.
TEST(ClientMerge3Bits, EachChunkKindCountsAndMarksAsItsRowSays) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::string result;
    std::vector<int> counters;  // yours, theirs, both, conflict
    int markers;
  };
  const Case cases[] = {
      {"common only", {{15, "a\n"}, {15, "b\n"}}, "a\nb\n", {0, 0, 0, 0}, 0},
      {"theirs", {{15, "a\n"}, {10, "t\n"}, {15, "c\n"}}, "a\nt\nc\n", {0, 1, 0, 0}, 0},
      {"yours", {{15, "a\n"}, {12, "y\n"}, {15, "c\n"}}, "a\ny\nc\n", {1, 0, 0, 0}, 0},
      {"both", {{15, "a\n"}, {14, "b\n"}, {15, "c\n"}}, "a\nb\nc\n", {0, 0, 1, 0}, 0},
      {"base text of a removal is not in the result", {{15, "a\n"}, {1, "gone\n"}, {15, "c\n"}}, "a\nc\n",
       {0, 0, 0, 0}, 0},
      {"conflict",
       {{15, "a\n"}, {17, "o\n"}, {26, "t\n"}, {28, "y\n"}, {15, "c\n"}},
       "a\n>>>> ORIGINAL \no\n==== THEIRS \nt\n==== YOURS \ny\n<<<<\nc\n",
       {0, 0, 0, 1},
       4},
      {"a change at the first line counts", {{12, "y\n"}, {15, "c\n"}}, "y\nc\n", {1, 0, 0, 0}, 0},
      {"same bits twice count once", {{15, "a\n"}, {10, "t1\n"}, {10, "t2\n"}}, "a\nt1\nt2\n", {0, 1, 0, 0}, 0},
      {"an empty chunk still moves the boundary",
       {{15, "a\n"}, {10, ""}, {15, "b\n"}, {10, "t\n"}},
       "a\nb\nt\n",
       {0, 2, 0, 0},
       0},
      {"other bits write no text but a marker in a conflict",
       {{15, "a\n"}, {24, "x\n"}, {15, "c\n"}},
       "a\n>>>> ORIGINAL \nx\n<<<<\nc\n",
       {0, 0, 0, 0},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merge mg(c.chunks);
    EXPECT_EQ(mg.result, c.result);
    EXPECT_EQ(mg.Counters(), c.counters);
    EXPECT_EQ(mg.m->GetMarkersInFile(), c.markers);
  }
}

// Hand-worked merges: base "1 2 3", the server's chunks for each pair of
// edits, and the file a user would find.
TEST(ClientMerge3Bits, HandWorkedResultsAndDigests) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::string result, theirs, yours;
    std::vector<int> counters;
    bool mergeDigest;
  };
  // In the CR LF row, theirs is built from chunks 15, 10, 15 (1, T, 3) and yours from 15, 15, 12
  // (1, 3, Y), while the result takes all four. In the row without a final newline, the result
  // gains a line break before each following marker, but theirs still ends in a bare T, and the
  // digests are taken over that bare text.
  const Case cases[] = {
      {"conflict at the first line",
       {{17, "1\n"}, {26, "T\n"}, {28, "Y\n"}, {15, "2\n3\n"}},
       ">>>> ORIGINAL \n1\n==== THEIRS \nT\n==== YOURS \nY\n<<<<\n2\n3\n",
       "T\n2\n3\n",
       "Y\n2\n3\n",
       {0, 0, 0, 1},
       false},
      {"conflict at the last line, no final newline",
       {{15, "1\n2\n"}, {17, "3"}, {26, "T"}, {28, "Y"}},
       "1\n2\n>>>> ORIGINAL \n3\n==== THEIRS \nT\n==== YOURS \nY\n<<<<\n",
       "1\n2\nT",
       "1\n2\nY",
       {0, 0, 0, 1},
       false},
      {"CR LF lines pass through untouched",
       {{15, "1\r\n"}, {10, "T\r\n"}, {15, "3\r\n"}, {12, "Y\r\n"}},
       "1\r\nT\r\n3\r\nY\r\n",
       "1\r\nT\r\n3\r\n",
       "1\r\n3\r\nY\r\n",
       {1, 1, 0, 0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merge mg(c.chunks);
    EXPECT_EQ(mg.result, c.result);
    EXPECT_EQ(harness::ReadFile(mg.m->GetTheirFile()->Path()->Text()), c.theirs);
    EXPECT_EQ(mg.Counters(), c.counters);
    EXPECT_EQ(mg.m->GetTheirDigest()->Text(), Md5(c.theirs));
    // The workspace file holds just "y\n" here, so the expected digest can only come from the
    // chunks that belong to yours, not from reading that file.
    EXPECT_EQ(mg.m->GetYourDigest()->Text(), Md5(c.yours));
    // A result with conflict markers has no merge digest, and the getter returns null. Callers
    // must test for that before using it, as the ASSERT does here.
    if (c.mergeDigest) {
      ASSERT_NE(mg.m->GetMergeDigest(), nullptr);
      EXPECT_EQ(mg.m->GetMergeDigest()->Text(), Md5(c.result));
    } else {
      EXPECT_EQ(mg.m->GetMergeDigest(), nullptr);
    }
  }
}

// Names are appended to the marker words; the marker for both sides lists theirs before yours, and
// the end marker carries none.
TEST(ClientMerge3Bits, NamesAndShowAll) {
  harness::TempDir dir;
  Recorder ui;
  std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, FST_TEXT, FST_TEXT, CMT_3WAY));
  StrRef b("//a/f#1"), t("//a/f#3"), y("//ws/f");
  m->SetNames(&b, &t, &y);
  auto* m3 = static_cast<ClientMerge3*>(m.get());
  EXPECT_STREQ(m3->GetMarker(MarkerOriginal).Text(), ">>>> ORIGINAL //a/f#1");
  EXPECT_STREQ(m3->GetMarker(MarkerTheirs).Text(), "==== THEIRS //a/f#3");
  EXPECT_STREQ(m3->GetMarker(MarkerYours).Text(), "==== YOURS //ws/f");
  EXPECT_STREQ(m3->GetMarker(MarkerBoth).Text(), "==== BOTH //a/f#3 //ws/f");
  EXPECT_STREQ(m3->GetMarker(MarkerEnd).Text(), "<<<<");

  // With show-all on, plain one-sided changes are bracketed by markers as if they conflicted. The
  // first chunk has no newline, so one is added to keep the marker on its own line. A forced
  // resolve then answers edit, where the same kind of merge without show-all answers merged.
  Merge all({{15, "a"}, {10, "t\n"}, {12, "y\n"}, {15, "c\n"}}, true);
  EXPECT_EQ(all.result, "a\n==== THEIRS \nt\n==== YOURS \ny\n<<<<\nc\n");
  EXPECT_EQ(all.m->AutoResolve(CMF_FORCE), CMS_EDIT);
}

TEST(ClientMerge3Bits, BadBitsAreAnErrorNotAnIndex) {
  // 32 is one past what five bits can hold, and the last value is too large even for 64 bits, so
  // parsing must catch overflow as well as sign, range and non-digits.
  for (const char* bits : {"32", "-1", "x", "99999999999999999999"}) {
    SCOPED_TRACE(bits);
    harness::TempDir dir;
    Recorder ui;
    std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, FST_TEXT, FST_TEXT, CMT_3WAY));
    Error e;
    StrBuf path(StrRef((dir / "f").c_str()));
    m->Open(path, &e, nullptr, 0);
    StrRef b(bits);
    m->Write(StrRef("x\n"), &b, &e);
    EXPECT_TRUE(e.CheckId(MsgClient::BadServerValue)) << ErrText(e);
  }
}

// A merge in the client's own character set is written converted; reading
// it back to tell whether the user changed it (digest, markers) must convert
// the other way, or an untouched result looks edited and markers go unseen.
TEST(ClientMerge3Bits, AResultInAnotherCharacterSetIsReadBackInTransferForm) {
  struct Latin1Merge {
    explicit Latin1Merge(const std::vector<Chunk>& chunks) {
      harness::WriteFile(dir / "file", "y\n");
      m.reset(static_cast<ClientMerge3*>(
          ClientMerge::Create(&ui, FST_UNICODE, FST_UNICODE, FST_UNICODE, FST_UNICODE, CMT_3WAY)));
      // The converter is owned by this local pointer and destroyed when the constructor returns,
      // so the later DetectResolve and CheckForMarkers calls run after it has gone.
      std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(CharSetApi::UTF_8, CharSetApi::ISO8859_1));
      StrBuf path(StrRef((dir / "file").c_str()));
      m->Open(path, &e, cvt.get(), CharSetApi::ISO8859_1);
      for (const Chunk& c : chunks) {
        StrBuf bits;
        bits << c.bits;
        m->Write(StrRef(c.text.data(), static_cast<int>(c.text.size())), &bits, &e);
      }
      m->Close(&e);
      EXPECT_FALSE(e.Test()) << ErrText(e);
      onDisk = m->GetResultFile()->Path()->Text();
    }
    harness::TempDir dir;
    Recorder ui;
    Error e;
    std::unique_ptr<ClientMerge3> m;
    std::string onDisk;
  };

  // Both sides changed different lines: the untouched result is the merge.
  Latin1Merge clean({{15, "caf\xC3\xA9\n"}, {12, "y\n"}, {10, "t\xC3\xA9\n"}, {15, "c\n"}});
  // The two UTF-8 bytes C3 A9 become the single Latin-1 byte E9 on disk. Comparing those raw bytes
  // with a digest of the UTF-8 text would never match, and the next check would report an edit
  // instead of a merge.
  EXPECT_EQ(harness::ReadFile(clean.onDisk), "caf\xE9\ny\nt\xE9\nc\n");
  EXPECT_EQ(clean.m->DetectResolve(), CMS_MERGED);

  // A conflict: its markers are found, and gone once the user resolves it
  // by hand in the local character set.
  Latin1Merge conflict({{15, "caf\xC3\xA9\n"}, {17, "o\n"}, {26, "t\xC3\xA9\n"}, {28, "y\n"}, {15, "c\n"}});
  EXPECT_EQ(harness::ReadFile(conflict.onDisk),
            "caf\xE9\n>>>> ORIGINAL \no\n==== THEIRS \nt\xE9\n==== YOURS \ny\n<<<<\nc\n");
  EXPECT_EQ(conflict.m->DetectResolve(), CMS_EDIT);
  EXPECT_TRUE(conflict.m->CheckForMarkers(conflict.m->GetResultFile()));
  EXPECT_FALSE(conflict.m->IsAcceptable());
  // The hand edit is saved in Latin-1, as a local editor would do it. It removes the markers, so
  // the status stays edit but the file becomes acceptable.
  harness::WriteFile(conflict.onDisk, "caf\xE9\nm\xEFne\nc\n");
  EXPECT_EQ(conflict.m->DetectResolve(), CMS_EDIT);
  EXPECT_FALSE(conflict.m->CheckForMarkers(conflict.m->GetResultFile()));
  EXPECT_TRUE(conflict.m->IsAcceptable());
}

TEST(ClientMerge3AutoResolve, EachRuleForEachKindOfChange) {
  const std::vector<Chunk> theirsOnly = {{15, "a\n"}, {10, "t\n"}};
  const std::vector<Chunk> yoursOnly = {{15, "a\n"}, {12, "y\n"}};
  const std::vector<Chunk> bothSides = {{15, "a\n"}, {10, "t\n"}, {15, "b\n"}, {12, "y\n"}};
  const std::vector<Chunk> conflict = {{15, "a\n"}, {17, "o\n"}, {26, "t\n"}, {28, "y\n"}, {15, "c\n"}};
  struct Case {
    const char* name;
    const std::vector<Chunk>* chunks;
    MergeType type;
    MergeStatus autoS, safeS, forceS;
  };
  // Safe differs from auto only where both sides changed: auto merges, safe skips. Force never
  // skips in these rows, and turns a conflict into an edit with the markers left in. In a two-way
  // merge the yours-only chunks resolve to theirs under every mode, while a theirs chunk is
  // skipped unless forced.
  const Case cases[] = {
      {"theirs only", &theirsOnly, CMT_3WAY, CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
      {"yours only", &yoursOnly, CMT_3WAY, CMS_YOURS, CMS_YOURS, CMS_YOURS},
      {"both changed", &bothSides, CMT_3WAY, CMS_MERGED, CMS_SKIP, CMS_MERGED},
      {"conflict", &conflict, CMT_3WAY, CMS_SKIP, CMS_SKIP, CMS_EDIT},
      {"two-way, theirs", &theirsOnly, CMT_2WAY, CMS_SKIP, CMS_SKIP, CMS_THEIRS},
      {"two-way, none", &yoursOnly, CMT_2WAY, CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merge mg(*c.chunks, false, c.type);
    // One merge is asked three times in a row, so AutoResolve must not alter the state that the
    // next answer depends on.
    EXPECT_EQ(mg.m->AutoResolve(CMF_AUTO), c.autoS);
    EXPECT_EQ(mg.m->AutoResolve(CMF_SAFE), c.safeS);
    EXPECT_EQ(mg.m->AutoResolve(CMF_FORCE), c.forceS);
  }
  Merge mg(bothSides);
  // Auto and force both give merged for these chunks, so the skip shows that an unlisted mode
  // value does not fall through to either of them.
  EXPECT_EQ(mg.m->AutoResolve(static_cast<MergeForce>(7)), CMS_SKIP);
  ASSERT_FALSE(mg.ui.infos.empty());
  EXPECT_EQ(mg.ui.infos[0], "Diff chunks: 1 yours + 1 theirs + 0 both + 0 conflicting");
}

TEST(ClientMerge3Resolve, AnswersFromSavedInputAndAnEndWhenTheyRunOut) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> answers;
    MergeStatus status;
    bool eof;
    size_t prompts;
  };
  const std::vector<Chunk> conflict = {{15, "a\n"}, {17, "o\n"}, {26, "t\n"}, {28, "y\n"}, {15, "c\n"}};
  const std::vector<Chunk> theirsOnly = {{15, "a\n"}, {10, "t\n"}};
  // Each prompt consumes one answer. For "at", "maybe", "Yes" that is the main prompt, a
  // confirmation, and the confirmation again because "maybe" is neither yes nor no: three prompts.
  // When input runs out, the prompt that finds nothing is counted too, so one answer gives two
  // prompts, and the outcome is quit with the Eof error set.
  const Case cases[] = {
      {"empty answer takes the suggestion", theirsOnly, {""}, CMS_THEIRS, false, 1},
      {"at without yours needs no confirmation", theirsOnly, {"at"}, CMS_THEIRS, false, 1},
      {"at over yours asks, yes", conflict, {"at", "maybe", "Yes"}, CMS_THEIRS, false, 3},
      {"at over yours asks, no returns to the prompt", conflict, {"at", "n", "s"}, CMS_SKIP, false, 3},
      {"ae with markers asks", conflict, {"ae", "y"}, CMS_EDIT, false, 2},
      {"unknown answer, then ay", conflict, {"zz", "ay"}, CMS_YOURS, false, 2},
      {"no input at all", conflict, {}, CMS_QUIT, true, 1},
      {"a confirmation that runs out ends", conflict, {"at"}, CMS_QUIT, true, 2},
      {"help, then out of input", conflict, {"?"}, CMS_QUIT, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merge mg(c.chunks);
    mg.ui.answers = c.answers;
    Error e;
    EXPECT_EQ(mg.ui.Resolve(mg.m.get(), &e), c.status);
    EXPECT_EQ(e.CheckId(MsgClient::Eof) != 0, c.eof) << ErrText(e);
    EXPECT_EQ(mg.ui.prompts.size(), c.prompts);
  }
  Merge mg(conflict);
  mg.ui.answers = {"zz"};
  Error e;
  mg.ui.Resolve(mg.m.get(), &e);
  ASSERT_FALSE(mg.ui.prompts.empty());
  // The letter before the colon is the suggestion that an empty answer would take, here edit
  // because of the conflict.
  EXPECT_EQ(mg.ui.prompts[0], "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) e: ");
  // Exactly one message is expected although input also runs out after "zz": that end is reported
  // through the Error, not as a message to the user.
  EXPECT_EQ(mg.ui.errors, std::vector<std::string>{"Unknown flag.  Try ? for help."});
}

TEST(ClientMerge3Select, TheChosenFileReplacesTheWorkspaceFile) {
  const std::vector<Chunk> both = {{15, "a\n"}, {10, "t\n"}, {15, "b\n"}, {12, "y\n"}};
  struct Case {
    MergeStatus status;
    std::string file;
  };
  const Case cases[] = {{CMS_MERGED, "a\nt\nb\ny\n"}, {CMS_THEIRS, "a\nt\nb\n"}, {CMS_YOURS, "a\nb\ny\n"},
                        {CMS_SKIP, "a\nb\ny\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string dirPath;
    {
      // The workspace text must equal the yours side of the chunks (a, b, y), because the yours
      // and skip rows expect to find it in the file afterwards.
      Merge mg(both, false, CMT_3WAY, "a\nb\ny\n");
      dirPath = mg.dir.path();
      Error e;
      mg.m->Select(c.status, &e);
      EXPECT_FALSE(e.Test()) << ErrText(e);
      // Destroying the merge here, while the directory still exists, lets the count below see
      // whether its temporary files were removed.
      mg.m.reset();
      EXPECT_EQ(harness::ReadFile(mg.dir / "file"), c.file);
      // Only the workspace file is left: the temporary files are gone.
      int n = 0;
      for (const auto& ent : std::filesystem::directory_iterator(mg.dir.path())) n += ent.path().filename() != "";
      EXPECT_EQ(n, 1);
    }
  }
}

// What a merge writes is held to 64 times what the server sent for it
// plus its inputs: empty chunks that switch between a conflict and the
// common text each write a marker line holding a name the server chose,
// and past the bound they are refused; the files on disk never pass it.
TEST(ClientMerge3Bound, MarkersNeverPassSixtyFourTimesWhatWasSent) {
  const std::string name(64 << 10, 'n');
  struct Case {
    const char* name;
    int switches;
    bool refused;
  } cases[] = {
      {"a few markers", 40, false},
      {"markers many times what was sent", 4000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    harness::WriteFile(dir / "file", "y\n");
    Recorder ui;
    Error e;
    std::unique_ptr<ClientMerge3> m(
        static_cast<ClientMerge3*>(ClientMerge::Create(&ui, FST_TEXT, FST_TEXT, FST_TEXT, FST_TEXT, CMT_3WAY)));
    StrRef n(name.data(), static_cast<int>(name.size()));
    m->SetNames(&n, &n, &n);
    // The 2 is the size of the workspace file "y\n", the same 2 added to the total in the final
    // check. The server text must reappear in the refusal message.
    m->Bound(2, StrRef("server:1666"), StrRef("file"));
    StrBuf path(StrRef((dir / "file").c_str()));
    m->Open(path, &e, nullptr, 0);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    int64_t sent = 3 * static_cast<int64_t>(name.size());
    // The loop ends at the first error, so the sizes measured below are those at the moment of
    // refusal. The side number's own digits count as sent, two bytes per turn, even though the
    // text is empty.
    for (int i = 0; i < c.switches && !e.Test(); ++i) {
      StrBuf bits;
      bits << (i % 2 ? 15 : 17);
      sent += bits.Length();
      m->Write(StrRef(""), &bits, &e);
    }
    EXPECT_EQ(e.Test(), c.refused) << ErrText(e);
    if (c.refused) EXPECT_NE(ErrText(e).find("server:1666"), std::string::npos) << ErrText(e);
    int64_t onDisk = 0;
    for (FileSys* f : {m->GetBaseFile(), m->GetTheirFile(), m->GetResultFile()}) {
      struct stat st {};
      ASSERT_EQ(stat(f->Path()->Text(), &st), 0);
      onDisk += st.st_size;
    }
    // The limit applies to the base, theirs and result files added together, not to each one
    // alone.
    EXPECT_LE(onDisk, ClientMerge::kOutputFactor * (sent + 2));
  }
}

// With binary files there is no chunk merging: the base is known only by its digest, yours is the
// file on disk, and theirs arrives through Write with no side number. If yours matches the base,
// theirs is taken; if theirs matches it, yours is kept; if both changed to the same content,
// theirs is taken; otherwise it is skipped.
TEST(ClientMerge2, ClassifiesByDigestsAndRefusesAnEmptyAnswerWithoutLooping) {
  struct Case {
    const char* name;
    std::string base, yours, theirs;
    MergeStatus status;
  };
  const Case cases[] = {
      {"theirs changed", "b", "b", "t", CMS_THEIRS},
      {"yours changed", "b", "y", "b", CMS_YOURS},
      {"both the same", "b", "x", "x", CMS_THEIRS},
      {"conflict", "b", "y", "t", CMS_SKIP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    harness::WriteFile(dir / "f", c.yours);
    Recorder ui;
    std::unique_ptr<ClientMerge> m(ClientMerge::Create(&ui, FST_BINARY, FST_BINARY, FST_BINARY, FST_BINARY, CMT_BINARY));
    Error e;
    StrBuf digest(StrRef(Md5(c.base).c_str()));
    m->CopyDigest(&digest, &e);
    StrBuf path(StrRef((dir / "f").c_str()));
    m->Open(path, &e, nullptr, 0);
    m->Write(StrRef(c.theirs.c_str()), nullptr, &e);
    m->Close(&e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    EXPECT_EQ(m->AutoResolve(CMF_AUTO), c.status);
    if (c.status == CMS_SKIP) {
      // No suggestion exists for a conflict, so an empty answer is refused and asked again. Two
      // empty answers use two prompts and the third finds no input, which ends in quit rather than
      // an endless loop.
      ui.answers = {"", ""};
      EXPECT_EQ(m->Resolve(&e), CMS_QUIT);
      EXPECT_TRUE(e.CheckId(MsgClient::Eof));
      EXPECT_EQ(ui.prompts.size(), 3u);
      EXPECT_EQ(ui.prompts[0], "Accept (at/ay) Skip (s) Help (?) : ");
    }
  }
}

// Works from a suggestion alone, with no files. Theirs and yours pass through each of the three
// modes; safe turns merged into skip, and force turns skip into merged. The mode value 9 gives
// skip whatever was suggested.
TEST(ClientResolveA, AutoResolveRules) {
  struct Case {
    MergeStatus suggest, autoS, safeS, forceS;
  };
  const Case cases[] = {
      {CMS_THEIRS, CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
      {CMS_YOURS, CMS_YOURS, CMS_YOURS, CMS_YOURS},
      {CMS_MERGED, CMS_MERGED, CMS_SKIP, CMS_MERGED},
      {CMS_SKIP, CMS_SKIP, CMS_SKIP, CMS_MERGED},
  };
  Recorder ui;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggest);
    ClientResolveA r(&ui);
    r.SetAuto(c.suggest);
    EXPECT_EQ(r.AutoResolve(CMF_AUTO), c.autoS);
    EXPECT_EQ(r.AutoResolve(CMF_SAFE), c.safeS);
    EXPECT_EQ(r.AutoResolve(CMF_FORCE), c.forceS);
    EXPECT_EQ(r.AutoResolve(static_cast<MergeForce>(9)), CMS_SKIP);
  }
}

}  // namespace
