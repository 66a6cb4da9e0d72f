// The file check against the scripted server: the type a file is added as
// by the server's file-handling level, content and existence checks, links
// on the path, and paths outside the workspace.
#include "clientlib/client/files/clientcheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "clientlib/client/clientsvc_testutil.h"
#include "clientlib/support/digest.h"

namespace {

using namespace clienttest;
using nlohmann::json;

// Keys in extra are merged last, so a case can add fields or replace path and confirm. Answers and
// Replies look for "dm-Check", so a case that changed confirm would drop out of their results.
json Check(const std::string& path, json extra = json::object()) {
  json vars = {{"path", path}, {"confirm", "dm-Check"}};
  vars.update(extra);
  return Send("client-CheckFile", vars);
}

// The answers by path: "type/status", or absent when there was none.
std::map<std::string, std::string> Answers(const SvcWorkspace& w) {
  std::map<std::string, std::string> out;
  // The map keeps one entry per path, so a second reply for the same path would overwrite the
  // first. A test that checks one path twice has to read the replies by position instead.
  for (const json& f : w.Replies("dm-Check"))
    out[FrameVar(f, "path")] = FrameVar(f, "type") + "/" + FrameVar(f, "status");
  return out;
}

// Each case gets a fresh workspace holding the full set of files but checks only one of them, so a
// message or reply can come from that check alone.
TEST(CheckFile, TheTypeTableByServerLevel) {
  struct Case {
    const char* name;
    int level;
    json extra;
    std::string want;     // "" = no answer
    std::string message;  // a message shown, or ""
  };
  // The two sizes lie on either side of the fileSize of 1000 that some cases send: at level 0 the
  // 2000-byte file is expected as ctext and the 500-byte one as text.
  const std::string big(2000, 'a');
  const std::string small(500, 'a');
  // Some names come back with one input changed, to pin down what decides the result: link is
  // refused at level 0 but accepted as symlink at level 1, and empty is text unless forceType says
  // binary.
  std::vector<Case> cases = {
      {"big.txt", 0, {{"fileSize", "1000"}}, "ctext/exists", ""},
      {"small.txt", 0, {{"fileSize", "1000"}}, "text/exists", ""},
      {"script.sh", 0, json::object(), "xtext/exists", ""},
      {"bigscript.sh", 7, {{"fileSize", "1000"}}, "text+Cx/exists", ""},
      {"blob.bin", 0, json::object(), "binary/exists", ""},
      {"prog.bin", 0, json::object(), "xbinary/exists", ""},
      {"empty", 3, json::object(), "text/exists", "empty, assuming text."},
      {"empty", 3, {{"forceType", "binary"}}, "binary/exists", "empty, assuming binary."},
      {"link", 0, json::object(), "", "symlink file can't be added."},
      {"link", 1, json::object(), "symlink/exists", ""},
      {"sub", 7, json::object(), "", "directory file can't be added."},
      {"nothere", 7, json::object(), "text/exists", "missing, assuming text."},
      {"small.txt", 7, {{"forceType", "binary"}}, "binary/exists", ""},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    w.server["xfiles"] = std::to_string(c.level);
    w.Put("big.txt", big);
    w.Put("small.txt", small);
    w.Put("script.sh", "#!/bin/sh\necho hi\n", 0755);
    w.Put("bigscript.sh", "#!/bin/sh\n" + big + "\n", 0755);
    // The length is passed because the literal begins with a NUL; built from the pointer alone,
    // the string would be empty.
    w.Put("blob.bin", std::string("\0\1\2\3\xff\xfe", 6));
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    w.Put("prog.bin", std::string("\x7f" "ELF\0\1\2", 7), 0755);
    w.Put("empty", "");
    w.Put("sub/inner", "x");
    ASSERT_EQ(symlink("small.txt", (w.ws + "/link").c_str()), 0);
    std::string path = w.ws + "/" + c.name;
    ASSERT_EQ(w.Run({Check(path, c.extra)}), "") << c.name;
    auto answers = Answers(w);
    // No answer is tested with count, since indexing a map adds the missing key. In the other
    // branch a missing reply reads as an empty string and so fails the comparison.
    if (c.want.empty())
      EXPECT_EQ(answers.count(path), 0u) << c.name << " level " << c.level;
    else
      EXPECT_EQ(answers[path], c.want) << c.name << " level " << c.level;
    std::string shown;
    for (const auto& m : w.ui.infos) shown += m + "\n";
    if (c.message.empty())
      EXPECT_EQ(shown, "") << c.name << " level " << c.level;
    else
      EXPECT_NE(shown.find(path + " - " + c.message), std::string::npos) << c.name << ": " << shown;
  }
}

TEST(CheckFile, TheTableHoldsEveryKindOnce) {
  EXPECT_EQ(CheckTableRow(FST_UTF16).altType, std::string("binary"));
  EXPECT_EQ(CheckTableRow(FST_UTF16).xlevel, 6);
  EXPECT_EQ(CheckTableRow(FST_XUTF8).cmpType, std::string("xutf8+C"));
  // The lookup does not fail for a kind that has no row, so a kind left out of the table by
  // mistake would pass as text.
  EXPECT_EQ(CheckTableRow(FST_GZIP).type, std::string("text")) << "an unknown kind uses the first row";
  int rows = 0;
  // The table ends at a row whose type is null, which is not counted; adding or removing a kind
  // means changing the 20 below.
  for (const ctTable* r = checkTable; r->type; ++r) ++rows;
  EXPECT_EQ(rows, 20);
}

TEST(CheckFile, ExistenceAndContent) {
  SvcWorkspace w;
  std::string a = w.Put("a.txt", "hello\n");
  MD5 md5;
  md5.Update(StrRef("hello\n"));
  StrBuf digest;
  md5.Final(digest);
  std::string gone = w.ws + "/gone.txt";
  // The four checks share one run and are matched to their replies by position. The first and last
  // name the same file with the same digest, without and with digestType, and both must come out
  // as "same".
  ASSERT_EQ(w.Run({Check(a, {{"type", "0"}, {"digest", digest.Text()}}),
                   Check(gone, {{"type", "0"}}),
                   Check(w.ws + "/other", {{"type", "0"}, {"digest", digest.Text()}}),
                   Check(a, {{"type", "0"}, {"digest", digest.Text()}, {"digestType", "md5"}})}),
            "");
  auto replies = w.Replies("dm-Check");
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(FrameVar(replies[0], "status"), "same");
  EXPECT_EQ(FrameVar(replies[1], "status"), "missing");
  EXPECT_EQ(FrameVar(replies[2], "status"), "missing");
  EXPECT_EQ(FrameVar(replies[3], "status"), "same");
}

TEST(CheckFile, LinksOnThePathAndIgnoredFiles) {
  SvcWorkspace w;
  w.Put("real/f", "x");
  // The link is a folder in the middle of the path, not its last part, so alias/f itself is an
  // ordinary file and only a look at the parent folders finds the link.
  ASSERT_EQ(symlink("real", (w.ws + "/alias").c_str()), 0);
  w.Put("keep.txt", "x");
  w.Put("skip.log", "x");
  w.Put(".q7ignore", "*.log\n");
  w.settings = {{"Q7IGNORE", ".q7ignore"}};
  ASSERT_EQ(w.Run({Check(w.ws + "/alias/f", {{"checkLinks", w.ws}}),
                   Check(w.ws + "/keep.txt", {{"ignore", "client-Ack"}}),
                   Check(w.ws + "/skip.log", {{"ignore", "client-Ack"}})}),
            "");
  auto replies = w.Replies("dm-Check");
  // Both refused files are reported to the user as infos and get no reply, so the single
  // acknowledgement has to be for keep.txt.
  ASSERT_EQ(replies.size(), 1u) << "only the accepted file is acknowledged";
  EXPECT_EQ(FrameVar(replies[0], "path"), w.ws + "/keep.txt");
  std::string shown;
  for (const auto& m : w.ui.infos) shown += m + "\n";
  EXPECT_NE(shown.find(w.ws + "/alias/f - symlink at '" + w.ws + "/alias', file can't be added."), std::string::npos)
      << shown;
  EXPECT_NE(shown.find(w.ws + "/skip.log - ignored file can't be added."), std::string::npos) << shown;
}

TEST(CheckFile, PathsOutsideTheWorkspaceAreNeverRead) {
  SvcWorkspace w;
  std::string outside = w.dir / "outside";
  harness::WriteFile(outside, "secret");
  // The link points at the folder that holds both the workspace and the outside file, so
  // up/outside reaches the same file as the plain path and the dot-dot path do.
  ASSERT_EQ(symlink(w.dir.path().c_str(), (w.ws + "/up").c_str()), 0);
  ASSERT_EQ(w.Run({Check(outside), Check(w.ws + "/../outside", {{"type", "0"}}),
                   Check(w.ws + "/up/outside", {{"revertmovecheck", "x"}})}),
            "");
  // These checks carry no digest, so a refusal sends nothing back; the next test covers digest
  // checks, which are refused but still answered.
  EXPECT_EQ(w.Replies("dm-Check").size(), 0u);
  EXPECT_EQ(w.ui.errors.size(), 3u);
}

// A digest check the client refuses (another name of its tickets file, a
// link that leads to it, a path outside) is still answered, as a digest
// that cannot be computed is: "exists", never "same", so the server is not
// left waiting and learns nothing of the content. The user is told once,
// by the path the server named.
TEST(CheckFile, ARefusedDigestCheckIsAnsweredAndShownByTheServersPath) {
  const std::string kTickets = "127.0.0.1:1666=alice:0123456789ABCDEF0123456789ABCDEF\n";
  struct Case {
    const char* name;
    const char* rel;  // below the workspace, or "" for the file outside it
    bool digestType;  // a content comparison, else an existence check with a digest
    const char* why;
  } cases[] = {
      {"the content of another name of the tickets file", "/tk", true, "the client's own ticket"},
      {"an existence check of another name of the tickets file", "/tk", false, "the client's own ticket"},
      {"the content of the tickets file through a link", "/tl", true, "is not inside permitted filesystem path"},
      {"the content of a file outside", "", true, "is not inside permitted filesystem path"},
      {"an existence check of a file outside", "", false, "is not inside permitted filesystem path"},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    harness::WriteFile(w.dir / "tickets", kTickets);
    harness::WriteFile(w.dir / "outside", kTickets);
    // A hard link is a second name for the same file, so nothing in its path leads out of the
    // workspace and the refusal must come from recognising the file. The symbolic link below leads
    // outside, hence its different reason.
    ASSERT_EQ(link((w.dir / "tickets").c_str(), (w.ws + "/tk").c_str()), 0);
    ASSERT_EQ(symlink((w.dir / "tickets").c_str(), (w.ws + "/tl").c_str()), 0);
    // An empty rel, seen by its first character being the terminator, selects the file outside.
    std::string path = *c.rel ? w.ws + c.rel : w.dir / "outside";
    // The digest is the true one for every file here, so a client that did compare the content
    // would answer "same" and fail the test.
    json extra = {{"type", "0"}, {"digest", Md5(kTickets)}};
    if (c.digestType) extra["digestType"] = "md5";
    ASSERT_EQ(w.Run({Check(path, extra)}), "") << c.name;
    // Comparing the whole map also rules out a reply under another path, such as the one a link
    // resolves to.
    EXPECT_EQ(Answers(w), (std::map<std::string, std::string>{{path, "0/exists"}})) << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    EXPECT_NE(w.ui.errors[0].find(path), std::string::npos) << c.name << ": " << w.ui.errors[0];
    EXPECT_NE(w.ui.errors[0].find(c.why), std::string::npos) << c.name << ": " << w.ui.errors[0];
  }
}

TEST(CheckFile, ARevertedMoveNeedsAnEmptyFolder) {
  SvcWorkspace w;
  // The file inside d is what makes the folder non-empty and so blocks the revert.
  w.Put("d/other", "x");
  ASSERT_EQ(w.Run({Check(w.ws + "/d", {{"revertmovecheck", "//depot/d"}, {"revertmovedirnotempty", "d"}})}), "");
  EXPECT_EQ(w.Replies("dm-Check").size(), 0u);
  ASSERT_EQ(w.ui.errors.size(), 2u);
  EXPECT_EQ(w.ui.errors[0], "Directory d is not empty.");
  // Only the fixed start is compared: the 40 characters run through the space after "since", with
  // the newline counted as one, and the text that follows is left open.
  EXPECT_EQ(w.ui.errors[1].substr(0, 40), "Can't revert moved file //depot/d\nsince ");
}

}  // namespace
