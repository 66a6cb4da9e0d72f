// Versions, tracks, the HEAD log and version comparison through the program,
// in human text, json and proto.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "core/print/decode_test_util.h"
#include "core/protoapi/tavix.pb.h"
#include "workspace.h"

namespace versions_test {
namespace {

using nlohmann::json;

// Matches an automatically chosen name: three lower-case words joined by hyphens, then -track.
const std::regex kRandomTrack("[a-z]+-[a-z]+-[a-z]+-track");
// As wide as a version hash. The HEAD log has it in the old column when there is no earlier track
// version to show.
const std::string kZeros(64, '0');

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb" and "a\nb\n"
// both give two lines, while blank lines in between are kept and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Takes one repository through four versions: two with HEAD on a track, one detached with naming
// turned off and one detached with naming on. The later checks count log lines and tracks, so a
// version added in between would change them.
TEST(CreateVersion, FirstSecondAndDetached) {
  Workspace w;
  w.Stage({{"art/hero.png", "pixels"}, {"notes.txt", "one"}});
  RunResult first = w.Run({"create", "version", "-m", "first"});
  ASSERT_EQ(first.status, 0) << first.out;
  std::smatch made;
  ASSERT_TRUE(std::regex_match(first.out, made, std::regex("Created new version: ([0-9a-f]{64})\n"))) << first.out;
  std::string v1 = made[1];
  EXPECT_EQ(w.Head(), "red-track");
  EXPECT_EQ(w.TrackHash("red-track"), v1);
  // A first version is listed with nothing after its colon, as it has no parent.
  EXPECT_EQ(harness::ReadFile(w.Common("parents.list")), v1 + ":\n");
  EXPECT_FALSE(fs::exists(w.Common("stages/main/stage.list")));
  EXPECT_FALSE(fs::exists(w.Common("stages/main/stage.hashes")));

  // A second version moves only the track; json carries the whole version.
  w.Stage({{"notes.txt", "two"}});
  json second = w.Json({"create", "version", "-m", "second"});
  EXPECT_EQ(second["header"]["name"], "repo.CmdCreateVersion");
  const json& v2 = second["body"]["version"];
  EXPECT_EQ(v2["message"], "second");
  // Revisions count per item: notes.txt changed and goes from 1 to 2, while hero.png is carried
  // over and stays at 1.
  EXPECT_EQ(v2["items"]["notes.txt"]["revision"], 2);
  EXPECT_EQ(v2["items"]["art/hero.png"]["revision"], 1);
  EXPECT_EQ(w.Head(), "red-track");
  EXPECT_EQ(w.TrackHash("red-track"), v2["hash"].get<std::string>());

  // Detached at the first version, without automatic naming: HEAD follows the
  // new hash and no track is made.
  harness::WriteFile(w.Common("HEAD"), v1);
  w.Stage({{"extra.txt", "x"}});
  RunResult detached = w.Run({"create", "version", "-m", "detached", "--autoname=false", "--format", "proto"});
  ASSERT_EQ(detached.status, 0) << detached.out;
  protoapi::ProtoCmdCreateVersion v3;
  ASSERT_TRUE(v3.ParseFromString(ProtoBody(detached.out)));
  EXPECT_EQ(w.Head(), v3.version().hash());
  EXPECT_EQ(v3.version().message(), "detached");
  EXPECT_EQ(v3.version().items().at("extra.txt").revision(), 1);
  // The stage held just extra.txt, so notes.txt can only come from the version HEAD was detached
  // at.
  EXPECT_EQ(v3.version().items().count("notes.txt"), 1u);
  // A single entry in refs, that of red-track, shows that no track was made for the detached
  // version.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.Common("refs")), fs::directory_iterator()), 1);

  // Detached with automatic naming (the default): a random track at the new
  // version, and the log's old column has no track to show.
  w.Stage({{"more.txt", "y"}});
  std::string v4 = w.Version("named");
  EXPECT_TRUE(std::regex_match(w.Head(), kRandomTrack)) << w.Head();
  EXPECT_EQ(w.TrackHash(w.Head()), v4);
  std::vector<std::string> log = lines(w.Read(".tavix/logs/HEAD"));
  // One line for each of the four versions, oldest first, so index 3 is the newest and index 1 the
  // second version.
  ASSERT_EQ(log.size(), 4u);
  // The old column is zeros although HEAD was on the third version before. For a commit made on a
  // track, as in the next check, it is the hash that track had.
  EXPECT_NE(log[3].find("\t" + kZeros + "\t" + v4 + "\t(create version) named"), std::string::npos) << log[3];
  EXPECT_NE(log[1].find("\t" + v1 + "\t" + v2["hash"].get<std::string>() + "\t(create version) second"),
            std::string::npos);
}

TEST(CreateVersion, StageAndMessageRules) {
  Workspace w;
  w.Stage({{"a.txt", "a"}});
  std::string v1 = w.Version("first");

  // The first version used up the stage, so there is nothing left to commit here.
  RunResult empty = w.Run({"create", "version", "-m", "nothing"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "stage is empty\n");
  // The item did not change, so its revision stays 1 even though a new version was made.
  json allowed = w.Json({"create", "version", "--allow-empty-stage", "-m", "same"});
  EXPECT_EQ(allowed["body"]["version"]["items"]["a.txt"]["revision"], 1);

  RunResult both = w.Run({"create", "version", "-m", "x", "--message-input", w.Path("msg")});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "Cannot specify both --message and --message-input\n");

  // The message file lies beside the workspace, which keeps it out of the repository. Its line
  // break must reach the version unchanged.
  w.File("../msg.txt", "from a file\nwith two lines");
  w.Stage({{"b.txt", "b"}});
  json fromFile = w.Json({"create", "version", "--message-input", w.Path("../msg.txt")});
  EXPECT_EQ(fromFile["body"]["version"]["message"], "from a file\nwith two lines");

  // The parent directory belongs to no repository. The path follows the words checked here, hence
  // the search instead of a whole comparison.
  RunResult outside = w.Run({"create", "version", "--allow-empty-stage"}, {}, w.Path(".."));
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.out.find("no repo found at"), std::string::npos) << outside.out;
}

// Three files with the same bytes give two objects. The two png files share a hash in spite of
// their different names and directories, while the jpg gets its own, so the extension counts and
// the rest of the path does not.
TEST(CreateVersion, StoresEqualContentOnce) {
  Workspace w;
  w.Stage({{"a.png", "same"}, {"b/c.png", "same"}, {"d.jpg", "same"}});
  json v = w.Json({"create", "version", "-m", "dedup"})["body"]["version"];
  EXPECT_EQ(v["items"]["a.png"]["hash"], v["items"]["b/c.png"]["hash"]);
  EXPECT_NE(v["items"]["a.png"]["hash"], v["items"]["d.jpg"]["hash"]);
  size_t objects = 0;
  // Adding the bool counts files alone; the directories that the hashes are spread over add 0.
  for (const auto& entry : fs::recursive_directory_iterator(w.Common("objects"))) objects += entry.is_regular_file();
  EXPECT_EQ(objects, 2u);
}

// With the stable hash, content decides the version hash, so a second version with the same
// content would land on the first one's hash. It must get another, or it would replace the first
// version's file and be listed as its own parent.
TEST(CreateVersion, StableHashNeverRepeatsAVersion) {
  Workspace w;
  std::map<std::string, std::string> stable = {{"TAVIX_STABLEHASH", "1"}};
  w.Stage({{"a.txt", "a"}});
  std::string v1 = w.Version("first", stable);
  json again = w.Json({"create", "version", "--allow-empty-stage", "-m", "again"}, stable);
  std::string v2 = again["body"]["version"]["hash"];
  EXPECT_NE(v2, v1);
  EXPECT_EQ(harness::ReadFile(w.Common("parents.list")), v1 + ":\n" + v2 + ":" + v1 + "\n");
  // The first version's file still has its own message, so the second version did not overwrite
  // it.
  EXPECT_EQ(json::parse(harness::ReadFile(w.Common("versions/" + v1)))["message"], "first");

  // Another repository with the same content at another path, with another
  // message and time, gets the same hash.
  Workspace other;
  // Same bytes and same extension as a.txt above; path, message and time differ.
  other.Stage({{"elsewhere/b.txt", "a"}});
  EXPECT_EQ(other.Version("other message", stable), v1);
}

// Checks when a new track takes HEAD along. Without --switch HEAD moves if there is no version yet
// or if it is detached at the target, and stays if it is on a track; the option overrides either
// default.
TEST(CreateTrack, SwitchRules) {
  Workspace w;
  // No version yet: the track gets an empty hash and HEAD moves to it.
  json empty = w.Json({"create", "track"});
  EXPECT_EQ(empty["header"]["name"], "repo.CmdCreateTrack");
  EXPECT_EQ(empty["body"]["newHead"], json({{"hash", ""}, {"target", "red-track"}, {"isDetached", false}}));
  EXPECT_EQ(w.Head(), "red-track");
  // With no version yet, the old column is zeros, the new one is empty and no message follows the
  // command's name.
  EXPECT_NE(w.Read(".tavix/logs/HEAD").find(kZeros + "\t\t(create track) "), std::string::npos);

  w.Stage({{"a.txt", "a"}});
  std::string v1 = w.Version("first");
  // Attached: HEAD stays unless --switch is given.
  EXPECT_EQ(w.Ok({"create", "track", "feature"}), "Created new track: feature\n");
  EXPECT_EQ(w.Head(), "red-track");
  w.Ok({"create", "track", "switched", "--switch"});
  EXPECT_EQ(w.Head(), "switched");

  // Detached at the target: HEAD moves, unless --switch=false.
  harness::WriteFile(w.Common("HEAD"), v1);
  // Counted before the command, so that the check below can tell that a HEAD left in place adds no
  // line to the log.
  size_t logLines = lines(w.Read(".tavix/logs/HEAD")).size();
  w.Ok({"create", "track", "stays", "--switch=false"});
  EXPECT_EQ(w.Head(), v1);
  EXPECT_EQ(lines(w.Read(".tavix/logs/HEAD")).size(), logLines);
  RunResult proto = w.Run({"create", "track", "moves", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  protoapi::ProtoCmdCreateTrack track;
  ASSERT_TRUE(track.ParseFromString(ProtoBody(proto.out)));
  EXPECT_EQ(track.newhead().hash(), v1);
  EXPECT_EQ(track.newhead().target(), "moves");
  EXPECT_FALSE(track.newhead().isdetached());
  EXPECT_EQ(w.Head(), "moves");
  // HEAD goes from the bare hash to a track at that same hash. The move is logged all the same,
  // with v1 in both columns and the message of the target version.
  EXPECT_NE(w.Read(".tavix/logs/HEAD").find(v1 + "\t" + v1 + "\t(create track) first"), std::string::npos);

  EXPECT_EQ(w.TrackHash("stays"), v1);
  // HEAD holds either a track name or a version hash, so a name of 64 hexadecimal digits could be
  // read as both. A name that merely contains such a run is refused as well.
  for (const std::string& refused :
       std::vector<std::string>{"True", std::string(64, 'a'), "x" + std::string(64, 'b')}) {
    RunResult r = w.Run({"create", "track", refused});
    EXPECT_EQ(r.status, 1) << refused;
    EXPECT_EQ(r.out, refused + " is an invalid track name\n");
  }
  RunResult target = w.Run({"create", "track", "t", "--target", "nosuch"});
  EXPECT_EQ(target.status, 1);
  EXPECT_EQ(target.out, "target nosuch not found\n");
}

TEST(UpdateVersion, Message) {
  Workspace w;
  // The command runs outside any repository yet complains about the message, so the message is
  // checked before a repository is looked for. Spaces and tabs alone count as no message.
  RunResult blank = w.Run({"update", "version", "-m", "  \t "}, {}, w.Path(".."));
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "No message provided.\n");
  w.Stage({{"a.txt", "a"}});
  std::string v1 = w.Version("first");
  w.Stage({{"b.txt", "b"}});
  w.Version("second");
  // HEAD*1 is the parent of HEAD, here v1. Success prints nothing even when json is asked for.
  EXPECT_EQ(w.Ok({"update", "version", "-m", "  better words  ", "-t", "HEAD*1", "--format", "json"}), "");
  // The file is still found under v1: a new message does not change the version's hash. The blanks
  // around the message are trimmed.
  EXPECT_EQ(json::parse(harness::ReadFile(w.Common("versions/" + v1)))["message"], "better words");
}

TEST(GetVersions, EveryFormat) {
  Workspace w;
  w.Stage({{"a.txt", "a"}});
  std::string v1 = w.Version("first");
  w.Stage({{"b.txt", "b"}});
  std::string v2 = w.Version("second");
  w.Ok({"create", "track", "second-name"});
  // Each line is a type, a version hash and a change number. In the text below type 0 reads
  // Submitted, 1 reads Synced and 3 reads Exchanged.
  harness::WriteFile(w.Common("exchange.list"), "0:" + v1 + ":101\n1:" + v1 + ":102\n3:" + v2 + ":103\n");

  // Newest first. A parent is shortened to its first and last six characters, as 58 to 64 are the
  // last six, and v1 has no parent line because it has no parent.
  EXPECT_EQ(w.Ok({"get", "versions"}), "\n" + v2 + " (HEAD -> red-track) [red-track] [second-name]\n  Parent " +
                                           v1.substr(0, 6) + "..." + v1.substr(58) + "\n  Exchanged 103\n\n" + v1 +
                                           "\n  Submitted 101\n  Synced 102\n\n\n");

  json listing = w.Json({"get", "versions"});
  EXPECT_EQ(listing["header"]["name"], "repo.CmdGetVersions");
  EXPECT_EQ(listing["body"]["head"], json({{"hash", v2}, {"target", "red-track"}, {"isDetached", false}}));
  ASSERT_EQ(listing["body"]["versions"].size(), 2u);
  EXPECT_EQ(listing["body"]["versions"][0]["tracks"], json({"red-track", "second-name"}));
  EXPECT_EQ(listing["body"]["versions"][0]["parents"], json({v1}));
  EXPECT_EQ(listing["body"]["versions"][1]["parents"], json::array());
  // Exchanges keep the order of exchange.list, so index 1 is the line with 102. The change is a
  // string and the type a number.
  EXPECT_EQ(listing["body"]["versions"][1]["exchanges"][1],
            json({{"hash", v1}, {"change", "102"}, {"exchangeType", 1}}));

  // A bare hash in HEAD makes it detached, and the mark then names no track.
  harness::WriteFile(w.Common("HEAD"), v1);
  EXPECT_NE(w.Ok({"get", "versions"}).find(v1 + " (HEAD)\n"), std::string::npos);
  RunResult proto = w.Run({"get", "versions", "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  protoapi::ProtoCmdGetVersions message;
  ASSERT_TRUE(message.ParseFromString(ProtoBody(proto.out)));
  EXPECT_TRUE(message.head().isdetached());
  // HEAD is at v1, but v2 is listed too: the listing is not limited to what HEAD descends from.
  ASSERT_EQ(message.versions_size(), 2);
  EXPECT_EQ(message.versions(1).hash(), v1);
  EXPECT_EQ(message.versions(1).exchanges_size(), 2);
  EXPECT_EQ(message.versions(0).tracks_size(), 2);

  RunResult outside = w.Run({"get", "versions"}, {}, w.Path(".."));
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out.rfind("unable to open repo due to: no repo found at", 0), 0u) << outside.out;
}

TEST(LogHead, ListsEntriesAndFlagsBadLines) {
  Workspace w;
  w.Stage({{"a.txt", "a"}});
  std::string v1 = w.Version("first\nline");
  std::string out = w.Ok({"log", "head", "--format", "json"});
  std::vector<std::string> shown = lines(out);
  // An entry takes three lines: a numbered heading, the two hashes and a rule. They come as plain
  // text although json was asked for.
  ASSERT_EQ(shown.size(), 3u) << out;
  // The line break in the message shows as a space, so a message cannot split its entry.
  EXPECT_TRUE(std::regex_match(shown[0], std::regex(R"(1\) .+\t\(create version\) first line)"))) << shown[0];
  EXPECT_EQ(shown[1], kZeros + " => " + v1);
  // The rule is as wide as the line above it: two hashes of 64 and the 4 characters of " => " make
  // 132.
  EXPECT_EQ(shown[2], std::string(132, '-'));

  // Lines with too few fields are shown behind a notice, and the command still succeeds.
  harness::WriteFile(w.Common("logs/HEAD"), "a\tb\tc\nonly one field\n");
  EXPECT_EQ(w.Ok({"log", "head"}), "Invalid log line: a\tb\tc\nInvalid log line: only one field\n");

  // Terminal control sequences in a message (or a hand-made line) are shown
  // escaped, as other human output shows them.
  w.Stage({{"b.txt", "b"}});
  w.Version("red \x1b[31malert\x07 \x1b]0;title\x07");
  // The hand-made line goes after the entry just logged, so one run shows the escaping both in a
  // valid entry and in an invalid line.
  harness::WriteFile(w.Common("logs/HEAD"),
                     harness::ReadFile(w.Common("logs/HEAD")) + "bad\x1b[2J\tline\n");
  std::string escaped = w.Ok({"log", "head"});
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find('\x07'), std::string::npos) << escaped;
  // Escape becomes the text \x1b and bell becomes \a. The tab in the invalid line below is left as
  // it is.
  EXPECT_NE(escaped.find("(create version) red \\x1b[31malert\\a \\x1b]0;title\\a"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("Invalid log line: bad\\x1b[2J\tline\n"), std::string::npos) << escaped;
  // No log at all is an error that names the file, unlike a log with bad lines.
  fs::remove(w.Common("logs/HEAD"));
  RunResult missing = w.Run({"log", "head"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("logs/HEAD"), std::string::npos);
}

// Combines two versions in each output form, then walks through the refusals. HEAD is set by hand
// between the steps, because each combination leaves it detached at its result.
TEST(CombineVersions, RecordInEveryFormatAndRefusals) {
  Workspace w;
  w.Stage({{"a.txt", "a"}, {"shared.txt", "old"}});
  std::string v1 = w.Version("first");
  w.Stage({{"b.txt", "b"}, {"shared.txt", "new"}});
  std::string v2 = w.Version("second");

  EXPECT_EQ(w.Ok({"create", "version", "--combine", v1, v2, "-m", "quiet"}), "");
  // The working directory is restored to the combined version by its hash,
  // which leaves HEAD detached there; the track moved with it.
  EXPECT_EQ(w.Head(), w.TrackHash("red-track"));
  // Both versions have shared.txt, and the combination takes the content of v2.
  EXPECT_EQ(w.Read("shared.txt"), "new");
  EXPECT_EQ(w.Read("a.txt"), "a");

  // Back on the track first: HEAD is now detached at the combined version, which is neither v1 nor
  // v2, and the refusal further down shows that such a HEAD is not accepted.
  harness::WriteFile(w.Common("HEAD"), "red-track");
  json combined = w.Json({"create", "version", "--combine", v1, v2, "-m", "both"});
  EXPECT_EQ(combined["header"]["name"], "repo.CmdCreateVersion");
  const json& version = combined["body"]["version"];
  EXPECT_EQ(version["message"], "both");
  // The union of both versions: a.txt, b.txt and one shared.txt.
  EXPECT_EQ(version["items"].size(), 3u);
  EXPECT_EQ(w.TrackHash("red-track"), version["hash"].get<std::string>());

  harness::WriteFile(w.Common("HEAD"), "red-track");
  RunResult proto = w.Run({"create", "version", "--combine", v1, v2, "--format", "proto"});
  ASSERT_EQ(proto.status, 0);
  protoapi::ProtoCmdCreateVersion message;
  ASSERT_TRUE(message.ParseFromString(ProtoBody(proto.out)));
  EXPECT_EQ(message.version().items_size(), 3);
  EXPECT_EQ(w.TrackHash("red-track"), message.version().hash());

  RunResult one = w.Run({"create", "version", "--combine", v1});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, "insufficient version hashes provided\n");

  // Detached at a version outside the combination: refused, nothing written.
  harness::WriteFile(w.Common("HEAD"), v1);
  w.Stage({{"c.txt", "c"}});
  std::string v3 = w.Version("third", {});
  // The commit at a detached HEAD put it on a new random track, so HEAD is written again to be
  // detached at v3.
  harness::WriteFile(w.Common("HEAD"), v3);
  std::string parents = harness::ReadFile(w.Common("parents.list"));
  RunResult detached = w.Run({"create", "version", "--combine", v1, v2});
  EXPECT_EQ(detached.status, 1);
  EXPECT_EQ(detached.out, v3 + " is an unknown ref and version hash\n");
  EXPECT_EQ(harness::ReadFile(w.Common("parents.list")), parents);

  // HEAD is still detached at v3, but the answer is about the stage, so staged items are checked
  // for before HEAD is.
  w.Stage({{"d.txt", "d"}});
  RunResult staged = w.Run({"create", "version", "--combine", v1, v2});
  EXPECT_EQ(staged.out, "please commit staged items before combining versions\n");
}

// Local changes that the restore of the combined version would refuse are
// found before the combination writes anything: the track stays.
TEST(CombineVersions, LocalChangesStopItBeforeTheTrackMoves) {
  Workspace w;
  w.Stage({{"a.txt", "a"}});
  std::string v1 = w.Version("first");
  w.Stage({{"b.txt", "b"}});
  std::string v2 = w.Version("second");
  // Changed on disk and not staged, so the check for staged items passes and the restore is what
  // would refuse.
  w.File("a.txt", "changed here");
  std::string parents = harness::ReadFile(w.Common("parents.list"));
  RunResult refused = w.Run({"create", "version", "--combine", v1, v2});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Cannot restore, local changes exist. Run 'tavix status' to see the list of changes.\n");
  EXPECT_EQ(w.TrackHash("red-track"), v2);
  EXPECT_EQ(w.Head(), "red-track");
  EXPECT_EQ(harness::ReadFile(w.Common("parents.list")), parents);
  EXPECT_EQ(w.Read("a.txt"), "changed here");
}

TEST(IncludeExclude, RequireIncludeWorkflow) {
  Workspace w(true);
  w.File("a.txt", "a");
  w.File("b.txt", "b");
  w.File("c.txt", "c");
  EXPECT_EQ(w.Ok({"include"}), "nothing to include\n");
  EXPECT_EQ(w.Ok({"exclude", "nosuch"}), "nothing to exclude\n");
  EXPECT_EQ(w.Ok({"include", "a.txt"}), "included 1 items:\n    a.txt\n");
  // No result record: the same text in every format, whatever the command
  // found to do.
  for (std::string format : {"json", "json-pretty", "yaml", "bson", "msgpack", "proto"}) {
    EXPECT_EQ(w.Ok({"include", "a.txt", "--format", format}),
              "included 1 items:\n    a.txt (item was already included)\n")
        << format;
    EXPECT_EQ(w.Ok({"exclude", "nosuch", "--format", format}), "nothing to exclude\n") << format;
  }
  // b.txt was never included, so it counts as already excluded, yet it is part of the total and
  // gets its own record in the list.
  EXPECT_EQ(w.Ok({"exclude", "a.txt", "b.txt"}),
            "excluded 2 items:\n    a.txt\n    b.txt (item was already excluded)\n");
  w.File("../paths", "b.txt\nc.txt\n");
  EXPECT_EQ(w.Ok({"include", "--args-input", w.Path("../paths")}), "included 2 items:\n    b.txt\n    c.txt\n");
  // The list grows by one record for each path, 1 for include and 0 for exclude, and the last
  // record of a path decides. Including a.txt again added nothing; b.txt has 0 and then 1, so it
  // ends up included, and a.txt ends up excluded.
  EXPECT_EQ(w.Read(".tavix/includes.list"), "1:a.txt\n0:a.txt\n0:b.txt\n1:b.txt\n1:c.txt\n");

  // Only included files are staged; a new version forgets every include.
  w.Ok({"stage", "."});
  json version = w.Json({"create", "version", "-m", "included only"})["body"]["version"];
  // The two are b.txt and c.txt; a.txt lies in the same directory but is excluded.
  EXPECT_EQ(version["items"].size(), 2u);
  EXPECT_FALSE(fs::exists(w.Common("includes.list")));
  w.File("c.txt", "c changed");
  json status = w.Json({"status"})["body"]["statuses"];
  EXPECT_EQ(status["a.txt"]["status"], 2);

  // Made without the flag given above, so this repository does not use includes.
  Workspace plain;
  RunResult refused = plain.Run({"include", "."});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "repo does not require includes\n");
}

// Two versions whose difference shows every kind of change.
class Compare : public ::testing::Test {
 protected:
  // The removed files and the new ones with equal content are what renames are found from. Two
  // files with content "d" go and three come, so one of the three has no partner.
  void SetUp() override {
    w.Stage({{"keep.txt", "k"},
             {"change.txt", "old"},
             {"move-a.bin", "m"},
             {"gone.txt", "g"},
             {"dup1.dat", "d"},
             {"dup2.dat", "d"}});
    base = w.Version("base");
    fs::remove(w.Path("move-a.bin"));
    fs::remove(w.Path("gone.txt"));
    fs::remove(w.Path("dup1.dat"));
    fs::remove(w.Path("dup2.dat"));
    w.Stage({{"change.txt", "new"},
             {"moved/a.bin", "m"},
             {"added.txt", "n"},
             {"copies/1.dat", "d"},
             {"copies/2.dat", "d"},
             {"copies/3.dat", "d"}});
    // The four files are already gone from disk, so staging their paths records removals.
    w.Ok({"stage", "move-a.bin", "gone.txt", "dup1.dat", "dup2.dat"});
    other = w.Version("other");
  }
  Workspace w;
  std::string base, other;
};

TEST_F(Compare, JsonListsEveryItemOnce) {
  json result = w.Json({"compare", "versions", base, other});
  EXPECT_EQ(result["header"]["name"], "*repo.VersionItemComparison");
  const json& body = result["body"];
  std::vector<std::string> keys;
  // The plain json type sorts its keys, so the output is parsed again into the ordered type to
  // check the order in which the groups are written.
  nlohmann::ordered_json ordered =
      nlohmann::ordered_json::parse(w.Ok({"compare", "versions", base, other, "--format", "json"}));
  for (const auto& [key, value] : ordered["body"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Added", "Renamed", "Modified", "Removed", "Untouched"}));
  auto paths = [](const json& list) {
    std::vector<std::string> out;
    for (const json& item : list) out.push_back(item["path"]);
    return out;
  };
  // The two removed dup files pair with copies/1.dat and copies/2.dat, which leaves copies/3.dat
  // as an addition.
  EXPECT_EQ(paths(body["Added"]), (std::vector<std::string>{"added.txt", "copies/3.dat"}));
  EXPECT_EQ(paths(body["Modified"]), std::vector<std::string>{"change.txt"});
  EXPECT_EQ(paths(body["Removed"]), std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(paths(body["Untouched"]), std::vector<std::string>{"keep.txt"});
  // Ordered by the old path: dup1.dat, dup2.dat, move-a.bin. Their new paths alone would put the
  // same three in this order as well.
  ASSERT_EQ(body["Renamed"].size(), 3u);
  EXPECT_EQ(body["Renamed"][0]["From"]["path"], "dup1.dat");
  EXPECT_EQ(body["Renamed"][0]["To"]["path"], "copies/1.dat");
  EXPECT_EQ(body["Renamed"][2]["From"]["path"], "move-a.bin");
  EXPECT_EQ(body["Renamed"][2]["To"]["path"], "moved/a.bin");

  // Both targets name the same version, so its 7 items are all untouched: keep, change, moved/a,
  // added and three copies. Empty groups are written as empty lists.
  json same = w.Json({"compare", "versions", "HEAD", "red-track"});
  EXPECT_EQ(same["body"]["Added"], json::array());
  EXPECT_EQ(same["body"]["Untouched"].size(), 7u);
}

TEST_F(Compare, HumanProtoAndYaml) {
  std::string human = w.Ok({"compare", "versions", base, other});
  EXPECT_NE(human.find("\n  🟢 Added items:\n    added.txt ("), std::string::npos) << human;
  EXPECT_NE(human.find("\n  🔵 Modified items:\n    change.txt ("), std::string::npos);
  EXPECT_NE(human.find("\n  🟡 Renamed items:\n    dup1.dat => copies/1.dat ("), std::string::npos);
  EXPECT_NE(human.find("\n  🔴  Removed items:\n    gone.txt ("), std::string::npos);
  // Untouched items are left out of the human text, though json lists them.
  EXPECT_EQ(human.find("keep.txt"), std::string::npos);
  EXPECT_EQ(human.back(), '\n');
  EXPECT_EQ(w.Ok({"compare", "versions", "HEAD", "HEAD"}), "\n");

  // The proto format writes nothing, with or without differences.
  for (const std::vector<std::string>& targets : {std::vector<std::string>{base, other}, {"HEAD", "HEAD"}}) {
    RunResult proto = w.Run({"compare", "versions", targets[0], targets[1], "--format", "proto"});
    EXPECT_EQ(proto.status, 0) << proto.err;
    EXPECT_EQ(proto.out, "");
  }

  std::string yaml = w.Ok({"compare", "versions", base, other, "--format", "yaml"});
  EXPECT_NE(yaml.find("\n    added:\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("from:"), std::string::npos);
}

TEST_F(Compare, Refusals) {
  // Colour is forced on because the output is captured; the human text then shows the usage in
  // bold, and the json message below must stay free of escape sequences.
  RunResult one = w.Run({"compare", "versions", "HEAD"}, {{"FORCE_COLOR", "1"}});
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.out.find("compare versions \x1b[1m[targets...]"), std::string::npos) << one.out;
  RunResult oneJson = w.Run({"compare", "versions", "HEAD", "--format", "json"}, {{"FORCE_COLOR", "1"}});
  json error = json::parse(oneJson.out);
  EXPECT_EQ(error["body"]["message"],
            "Invalid compare command. The given command omits the targets to compare.\n\nUse the command as "
            "following:\n\tcompare versions [targets...]\n\te.g. compare versions HEAD main\n");
  RunResult three = w.Run({"compare", "versions", "HEAD", "HEAD", "HEAD"});
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.out, "expected 2 targets, got 3\n");
  RunResult unknown = w.Run({"compare", "versions", "HEAD", "nosuch"});
  EXPECT_EQ(unknown.out, "target nosuch not found\n");
}

}  // namespace
}  // namespace versions_test

namespace versions_test {
namespace {

// A decoded answer as the JSON answer reads: BSON's 64-bit integers come
// back from the decoder as {"$int64": n}, and YAML and BSON write the fields
// of records without keys of their own in lower case.
json comparable(const json& value) {
  // Checked before the general object case, which would otherwise keep the wrapper: {"Size":
  // {"$int64": 5}} becomes {"size": 5}.
  if (value.is_object() && value.size() == 1 && value.contains("$int64")) return value["$int64"];
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(comparable(item));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [key, item] : value.items()) {
    std::string lower = key;
    // The cast matters because keys can be file names with bytes above 0x7f, and std::tolower is
    // undefined for a negative char.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Lower-casing hits file names used as keys too. That does no harm as long as both sides of a
    // comparison go through here and no two keys differ in case alone.
    out[lower] = comparable(item);
  }
  return out;
}

// Names holding characters that YAML allows only escaped (DEL, a C1 control,
// U+FFFE, U+FFFF) reach every answer that lists them: each format's answer is
// read by a reader we did not write and holds the names as they are.
TEST(MachineOutput, NamesYamlAllowsOnlyEscapedReadBackInEveryFormat) {
  Workspace w;
  // The escapes are the UTF-8 bytes of each character, as in ef bf bf for U+FFFF. The text after
  // an escape must not start with a hexadecimal digit, which would be read as part of it.
  const std::string ffff = "ff\xef\xbf\xbf.txt";
  const std::string fffe = "nc\xef\xbf\xbe.txt";
  const std::string nel = "nel\xc2\x85.txt";
  const std::string del = "del\x7f.txt";  // never staged: control characters are refused
  const std::string track = "nc\xef\xbf\xbe-track";
  w.Stage({{ffff, "1"}});
  w.Version("first");
  w.Stage({{fffe, "2"}, {nel, "3"}});
  w.Version("second \xef\xbf\xbf\x7f");
  w.Ok({"create", "track", track});
  // Left untracked, so it reaches the status answers and not those of the versions.
  w.File(del, "4");
  w.File(ffff, "changed");
  w.Ok({"stage", ffff});

  // One command to run in each format, with the names its answer must contain.
  struct Command {
    std::vector<std::string> args;
    std::string message;  // the body's message of the proto format
    std::vector<std::string> names;
  };
  // The comparison has no proto message, since that format writes nothing for it, and the empty
  // string makes the loop skip that step.
  const std::vector<Command> commands = {
      {{"status"}, "ProtoCmdStatus", {ffff, del}},
      {{"get", "versions"}, "ProtoCmdGetVersions", {track}},
      {{"render", "graph"}, "ProtoGraphStructure", {track}},
      {{"query", "repo", "--snapshot", "versions,items,references,head"}, "ProtoCmdGet", {ffff, fffe, nel, track}},
      {{"compare", "versions", "HEAD*1", "HEAD"}, "", {fffe, nel}},
  };
  for (const Command& c : commands) {
    std::string shown = testing::PrintToString(c.args);
    auto run = [&](const std::string& format) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--format", format});
      return w.Ok(args);
    };
    // The json answer is the reference for the other formats. It is checked for the names first,
    // as an equal answer proves little if the reference itself had lost them.
    json want = comparable(json::parse(run("json"), nullptr, false));
    ASSERT_TRUE(want.is_object()) << shown;
    std::string jsonText = want.dump();
    for (const std::string& name : c.names) EXPECT_NE(jsonText.find(name), std::string::npos) << shown << " " << name;
    for (std::string format : {"json-pretty", "yaml", "bson"}) {
      std::string decoded = print::testing::DecodeText(format, run(format));
      // Both sides go through comparable, so the formats may differ in the case of keys and in how
      // integers are wrapped, but not in values or names.
      json got = comparable(json::parse(decoded, nullptr, false));
      EXPECT_EQ(got, want) << shown << " " << format << ": " << decoded.substr(0, 300);
    }
    // MessagePack names the fields as the program does, not by their keys.
    std::string msgpack = print::testing::DecodeText("msgpack", run("msgpack"));
    // Because of the different field names the whole answer cannot be compared with the reference,
    // so just the presence of the names is checked.
    json unpacked = json::parse(msgpack, nullptr, false);
    ASSERT_TRUE(unpacked.is_object()) << shown << ": " << msgpack.substr(0, 300);
    for (const std::string& name : c.names) EXPECT_NE(unpacked.dump().find(name), std::string::npos) << shown << " " << name;
    if (c.message.empty()) continue;
    std::string decodedProto = print::testing::DecodeMessage(c.message, ProtoBody(run("proto")));
    // The decoder reports a failure as text in its result, so the start of that text is what tells
    // one.
    EXPECT_EQ(decodedProto.rfind("decode failed", 0), std::string::npos) << shown << ": " << decodedProto;
  }
  // Reads the status once more through the generated class, where the names are map keys and must
  // match byte for byte.
  protoapi::ProtoCmdStatus status;
  ASSERT_TRUE(status.ParseFromString(ProtoBody(w.Ok({"status", "--format", "proto"}))));
  EXPECT_EQ(status.statuses().count(del), 1u);
  EXPECT_EQ(status.statuses().count(ffff), 1u);
}

}  // namespace
}  // namespace versions_test
