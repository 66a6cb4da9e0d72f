// Similarity match against the scripted server: the server sends a file and
// names local candidates; the client answers with the one sharing the most
// lines, never reads a candidate outside the workspace, and drops the
// handle with its answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientlib/client/clientsvc_testutil.h"

namespace {

using namespace clienttest;
using nlohmann::json;

// The open, one write and the close of a match of data against candidates,
// then its acknowledgement.
std::vector<json> Match(const std::string& path, const std::string& data, const std::vector<std::string>& candidates,
                        const std::string& handle = "m") {
  // The four messages share one handle, since the write, the close and the acknowledgement find
  // the open's state through it.
  json open = {{"handle", handle}, {"path", path}, {"type", "0"}, {"fromFile", "//depot/from"}, {"key", "k1"}};
  // Numbered from 0 without a gap, because clientOpenMatch stops at the first number that lacks
  // either variable. The index starts at 10, so an answer that gave the position instead would
  // show: candidate 1 has to come back as "11".
  for (size_t i = 0; i < candidates.size(); ++i) {
    open["toFile" + std::to_string(i)] = candidates[i];
    open["index" + std::to_string(i)] = std::to_string(10 + i);
  }
  return {Send("client-OpenMatch", open), Send("client-WriteMatch", {{"handle", handle}, {"data", data}}),
          Send("client-CloseMatch", {{"handle", handle}}),
          Send("client-AckMatch", {{"handle", handle}, {"confirm", "dm-MatchAck"}})};
}

// The variables of the answer the server cares about, "" when absent.
std::vector<std::string> Answer(const json& frame) {
  std::vector<std::string> out;
  for (const char* name : {"fromFile", "key", "toFile", "index", "lower", "upper"})
    out.push_back(FrameVar(frame, name));
  return out;
}

TEST(SimilarityMatch, TheCandidateSharingTheMostLinesWins) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;  // contents, in the order sent
    // In the tie case both candidates share two lines, and clientCloseMatch replaces its best only
    // for a strictly greater count, so candidate 0 stays. The run of e and f still moves upper to
    // 7.
    std::vector<std::string> want;        // toFile (as a candidate number), index, lower, upper
  };
  // The received file is "a".."f", one per line.
  const Case cases[] = {
      {"most common lines", {"a\nx\n", "b\nc\nd\ne\n", "f\n"}, {"1", "11", "4", "7"}},
      {"a tie goes to the first", {"c\nd\n", "e\nf\n"}, {"0", "10", "2", "7"}},
      {"upper is the furthest end over every candidate", {"a\nb\nc\nd\n", "f\n"}, {"0", "10", "4", "7"}},
      {"runs apart are added up", {"a\nq\nc\nq\ne\n"}, {"0", "10", "3", "6"}},
      {"no line in common", {"x\n", "y\n"}, {}},
  };
  // Each case gets a workspace of its own, so files and replies of one case cannot show up in the
  // next.
  for (const Case& c : cases) {
    SvcWorkspace w;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.candidates.size(); ++i)
      paths.push_back(w.Put("cand" + std::to_string(i), c.candidates[i]));
    ASSERT_EQ(w.Run(Match(w.ws + "/moved", "a\nb\nc\nd\ne\nf\n", paths)), "") << c.name;
    auto replies = w.Replies("dm-MatchAck");
    ASSERT_EQ(replies.size(), 1u) << c.name;
    // fromFile and key come back even without a match; the other four variables are sent together
    // or not at all.
    std::vector<std::string> want = {"//depot/from", "k1", "", "", "", ""};
    if (!c.want.empty())
      want = {"//depot/from", "k1", paths[std::stoul(c.want[0])], c.want[1], c.want[2], c.want[3]};
    EXPECT_EQ(Answer(replies[0]), want) << c.name;
    EXPECT_EQ(w.ui.errors, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(access((w.ws + "/moved").c_str(), F_OK), -1) << c.name << ": the received file is never committed";
  }
}

// The first three candidates lead to the same outside file: by its own path, through a symbolic
// link and through "..". It shares all three lines, so it would win with lower 3 if it were read.
// The file inside shares only c, the third line, which gives lower 1 and upper 3 + 1 = 4, and as
// the fourth candidate it has index 10 + 3 = 13.
TEST(SimilarityMatch, ACandidateOutsideTheWorkspaceIsNeverRead) {
  SvcWorkspace w;
  std::string outside = w.dir / "outside";
  harness::WriteFile(outside, "a\nb\nc\n");
  ASSERT_EQ(symlink(outside.c_str(), (w.ws + "/link").c_str()), 0);
  std::string inside = w.Put("inside", "c\n");
  ASSERT_EQ(w.Run(Match(w.ws + "/moved", "a\nb\nc\n", {outside, w.ws + "/link", w.ws + "/../outside", inside})), "");
  auto replies = w.Replies("dm-MatchAck");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Answer(replies[0]), (std::vector<std::string>{"//depot/from", "k1", inside, "13", "1", "4"}));
  EXPECT_EQ(w.ui.errors.size(), 3u) << "each refusal is reported";
}

// Each case ends in one error and no reply, because clientCloseMatch and clientAckMatch return
// before they confirm when the handle or its match dictionary is absent.
TEST(SimilarityMatch, AHandleWithoutCandidatesIsAnError) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    const char* error;
  };
  const Case cases[] = {
      {"acknowledging a received file",
       {Send("client-OpenFile", {{"handle", "f"}, {"path", "PATH"}, {"type", "0"}}),
        Send("client-WriteFile", {{"handle", "f"}, {"data", "x\n"}}),
        Send("client-AckMatch", {{"handle", "f"}, {"confirm", "dm-MatchAck"}})},
       "fromFile/key"},
      {"closing a diff as a match",
       {Send("client-OpenDiff", {{"handle", "d"}, {"path", "PATH"}, {"type", "0"}}),
        Send("client-WriteDiff", {{"handle", "d"}, {"data", "x\n"}}), Send("client-CloseMatch", {{"handle", "d"}})},
       "clientCloseMatch"},
      {"acknowledging no handle", {Send("client-AckMatch", {{"handle", "none"}, {"confirm", "dm-MatchAck"}})}, ""},
  };
  for (const Case& c : cases) {
    SvcWorkspace w;
    // The cases are built before their workspace exists, so they carry the word PATH. The steps
    // are turned into text, the real path is put in, and the text is parsed back into messages.
    std::string steps = json(c.steps).dump();
    for (size_t at; (at = steps.find("PATH")) != std::string::npos;) steps.replace(at, 4, w.ws + "/f");
    w.Run(json::parse(steps).get<std::vector<json>>());
    EXPECT_EQ(w.Replies("dm-MatchAck").size(), 0u) << c.name;
    ASSERT_EQ(w.ui.errors.size(), 1u) << c.name;
    EXPECT_NE(w.ui.errors[0].find(c.error), std::string::npos) << c.name << ": " << w.ui.errors[0];
    EXPECT_EQ(access((w.ws + "/f").c_str(), F_OK), -1) << c.name;
  }
}

}  // namespace
