// stage, unstage and status through the program, in human text, JSON and the
// proto framing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/protoapi/tavix.pb.h"
#include "harness/damage.h"
#include "harness/run.h"

namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using Json = nlohmann::json;

// A fixed modification time lets a test decide whether a rewrite looks newer: content written at
// kTime and rewritten at kTime + 1000 differs by exactly one second, however fast the test runs.
constexpr int64_t kTime = 1700000000000;  // ms

// Gives each test a workspace of its own and drives the built program against it as a user would.
// Tests prepare files with Write, run commands through Run or Ok, and compare the captured output,
// exit status and sometimes the files under .tavix.
class StatusCommands : public ::testing::Test {
 protected:
  // The workspace does not exist yet, so this run starts from the home directory. A fatal failure
  // here makes gtest skip the test body, so no test goes on without a workspace.
  void SetUp() override {
    RunResult made = Run({"create", "workspace", ws()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  // The workspace is one level below the temporary home, which leaves room beside it for files
  // that must lie outside, such as the one reached by "../outside/file".
  std::string ws() const { return home_.path() + "/ws"; }
  std::string Path(const std::string& relative) const { return ws() + "/" + relative; }

  // Leaves the exit status to the caller, so tests of refusals use it directly. The existence
  // check is made anew on each call: home for the command that creates the workspace, the
  // workspace itself afterwards.
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return harness::RunTavix(home_.path(), std::move(args), env, fs::exists(ws()) ? ws() : home_.path());
  }
  // Uses EXPECT, so a failed command is reported with its arguments and output and the result is
  // still returned. The arguments are copied into Run, not moved, because the failure message
  // prints them afterwards.
  RunResult Ok(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunResult r = Run(args, env);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    return r;
  }

  // Sets the time after writing, since the write itself would set it to now. The access time is
  // left as it is. Milliseconds are split into seconds and nanoseconds: 1700000001500 would give
  // 1700000001 s and 500 * 1000000 ns. A failed ASSERT leaves this function but not the calling
  // test.
  void Write(const std::string& relative, const std::string& content, int64_t mtimeMs = kTime) {
    harness::WriteFile(Path(relative), content);
    timespec times[2] = {{0, UTIME_OMIT}, {mtimeMs / 1000, (mtimeMs % 1000) * 1000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(relative).c_str(), times, 0), 0);
  }
  // Stages everything and makes a version of it; returns its hash.
  std::string Version() {
    // Staging has to come first, as the version is made from what is staged; files written later
    // show up as differences from it.
    Ok({"stage", "."});
    Json made = Json::parse(Ok({"create", "version", "-m", "v", "--format", "json"}).out);
    return made["body"]["version"]["hash"];
  }

  // The body of "--format proto" output: header frame, then body frame.
  template <class Message>
  Message ProtoBody(const std::string& out) {
    // Offset of the next unread frame. The lambda captures it by reference and moves it on, so the
    // first call yields the header and the second the body.
    size_t at = 0;
    auto frame = [&]() {
      uint32_t length = 0;
      // The length is four bytes, lowest first, so the loop runs from the last byte down: 05 01 00
      // 00 gives 0x105, or 261. The cast keeps bytes from 0x80 up from being sign-extended, and
      // at() throws if the output ends inside the length.
      for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(out.at(at + size_t(i)));
      std::string bytes = out.substr(at + 4, length);
      at += 4 + length;
      return bytes;
    };
    protoapi::ProtoHeader header;
    EXPECT_TRUE(header.ParseFromString(frame()));
    EXPECT_EQ(header.type(), "response");
    Message body;
    EXPECT_TRUE(body.ParseFromString(frame()));
    // Both frames must account for the whole output: a 10-byte header and a 20-byte body need 4 +
    // 10 + 4 + 20 = 38 bytes. Trailing text fails here, and so does a body cut short, because the
    // offset moves by the announced length.
    EXPECT_EQ(at, out.size());
    return body;
  }

  // gtest builds a new fixture object for every test, so each one has its own home directory.
  harness::TempDir home_;
};

TEST_F(StatusCommands, StageWithoutPathspecsStagesNothing) {
  // A new file is present, so the empty results below come from the missing pathspec and not from
  // an empty workspace.
  Write("a.txt", "a");
  EXPECT_EQ(Ok({"stage"}).out, "nothing to stage\n");
  Json json = Json::parse(Ok({"stage", "--format", "json"}).out);
  EXPECT_EQ(json["header"]["name"], "cmd.CmdStage");
  EXPECT_EQ(json["body"]["items"], Json::object());
  auto proto = ProtoBody<protoapi::ProtoCmdStatus>(Ok({"stage", "--format", "proto"}).out);
  EXPECT_EQ(proto.statuses_size(), 0);
}

TEST_F(StatusCommands, StageListsWhatWasStagedAndWhatWasNot) {
  Write("changed.txt", "four");
  Write("same.txt", "same");
  Version();
  // Both the size and the time now differ from the version, while same.txt keeps its content and
  // time. That is why "stage ." considers two items and stages one.
  Write("changed.txt", "longer", kTime + 1000);
  EXPECT_EQ(Ok({"stage", "."}).out,
            "staged 1 of 2 items\n"
            "    changed.txt \n"
            "    same.txt (not staged because item isn't new or modified)\n");
  // Staged again: nothing new or modified towards the stage.
  EXPECT_EQ(Ok({"stage", "changed.txt"}).out,
            "staged 0 of 1 items\n"
            "    changed.txt (not staged because item isn't new or modified)\n");
}

TEST_F(StatusCommands, StageOfAnIgnoredFile) {
  // The ignore rule is read from this file in the workspace root, so it must be written before the
  // command runs.
  Write(".tavixconfig.yaml", "ignore:\n    pattern_matching: glob\n    items:\n        - \"*.tmp\"\n");
  Write("x.tmp", "t");
  // Naming an ignored file outright does not override the rule. The command still exits with 0 and
  // gives the reason beside the item.
  EXPECT_EQ(Ok({"stage", "x.tmp"}).out, "staged 0 of 1 items\n    x.tmp (not staged because item is ignored)\n");
}

TEST_F(StatusCommands, StageInEveryFormatCarriesTheStatusItems) {
  Write("a.txt", "abc");
  Json json = Json::parse(Ok({"stage", "a.txt", "--format", "json"}).out);
  const Json& item = json["body"]["items"]["a.txt"];
  EXPECT_EQ(item["path"], "a.txt");
  // The item describes the file as it was found before this run staged it: new towards the stage.
  // The second run below therefore reports another status for the same file.
  EXPECT_EQ(item["status"], 8);
  EXPECT_EQ(item["statusDelta"]["stageToWorkdir"]["size"], 3);
  auto proto = ProtoBody<protoapi::ProtoCmdStatus>(Ok({"stage", "a.txt", "--format", "proto"}).out);
  // ASSERT, because the lines below look the key up with at() and need it to be there.
  ASSERT_EQ(proto.statuses().count("a.txt"), 1u);
  // Staged by the first run, the file is now added to the stage only.
  EXPECT_EQ(int(proto.statuses().at("a.txt").status()), 1024);
  // The stage keeps the file's own modification time in milliseconds, not the moment of staging.
  EXPECT_EQ(proto.statuses().at("a.txt").statusdelta().headtostage().mtime(), kTime);
}

TEST_F(StatusCommands, UnstageOfNothing) {
  EXPECT_EQ(Ok({"unstage", "nothing.txt"}).out, "nothing to unstage\n");
  // Here json is the bare items and message, compared byte for byte, without the header and body
  // that json-pretty wraps around them below.
  EXPECT_EQ(Ok({"unstage", "nothing.txt", "--format", "json"}).out,
            R"({"items":{},"message":"nothing to unstage"})");
  // The other machine formats carry the result record, never human text.
  std::string yaml = Ok({"unstage", "nothing.txt", "--format", "yaml"}).out;
  EXPECT_NE(yaml.find("name: cmd.CmdUnstage"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("message: nothing to unstage"), std::string::npos) << yaml;
  Json pretty = Json::parse(Ok({"unstage", "nothing.txt", "--format", "json-pretty"}).out);
  EXPECT_EQ(pretty["body"]["message"], "nothing to unstage");
  auto proto = ProtoBody<protoapi::ProtoCmdGenericAction>(Ok({"unstage", "nothing.txt", "--format", "proto"}).out);
  EXPECT_EQ(proto.message(), "nothing to unstage");
}

TEST_F(StatusCommands, UnstageOfStagedAndUnstagedFiles) {
  Write("tracked.txt", "t");
  Version();
  Write("a.txt", "a");
  Write("b.txt", "b");
  Ok({"stage", "a.txt", "b.txt"});
  // Both files are new and staged, so both are counted; the empty remark after each name is what
  // leaves the space at the end of the line.
  EXPECT_EQ(Ok({"unstage", "a.txt", "b.txt"}).out, "unstaged 2 items\n    a.txt \n    b.txt \n");
  // The file is in the version but has no staged change, so there is nothing to take back. That is
  // a remark on the item, not a failure of the command.
  EXPECT_EQ(Ok({"unstage", "tracked.txt"}).out,
            "unstaged 0 items\n    tracked.txt (not unstaged because item wasn't staged)\n");
  Ok({"stage", "a.txt"});
  // An item that was unstaged has an empty string as its value; one that was not has the reason
  // there.
  EXPECT_EQ(Ok({"unstage", "a.txt", "--format", "json"}).out, R"({"items":{"a.txt":""},"message":"unstaged 1 items"})");
  // The proto body carries the item map too.
  Ok({"stage", "a.txt"});
  // One staged and one unstaged path in a single call: the message counts the one item that was
  // unstaged, while the map holds both.
  auto proto = ProtoBody<protoapi::ProtoCmdPathsAction>(Ok({"unstage", "a.txt", "tracked.txt", "--format", "proto"}).out);
  EXPECT_EQ(proto.message(), "unstaged 1 items");
  ASSERT_EQ(proto.items_size(), 2);
  EXPECT_EQ(proto.items().at("a.txt"), "");
  EXPECT_EQ(proto.items().at("tracked.txt"), "not unstaged because item wasn't staged");
  // Unlike a path that is merely not staged, a path outside the workspace makes the command fail,
  // so Run is used instead of Ok.
  RunResult outside = Run({"unstage", "/elsewhere/a.txt"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.out.find("Pathspec /elsewhere/a.txt is not within the repository"), std::string::npos)
      << outside.out;
}

// A pathspec that leads out of the workspace names nothing in it, whether it
// is absolute or climbs out with "..": each command refuses it alike.
TEST_F(StatusCommands, PathspecsOutsideTheWorkspaceAreRefused) {
  // The file really exists, so the refusals below are about where it lies and not about a missing
  // file.
  harness::WriteFile(home_.path() + "/outside/file", "o");
  Write("a.txt", "a");
  for (std::string command : {"stage", "unstage"}) {
    // All three spellings lead to the same file. In the last one "a/.." comes back to the
    // workspace and the next ".." climbs to its parent.
    for (std::string pathspec : std::vector<std::string>{home_.path() + "/outside/file", "../outside/file",
                                                         "a/../../outside/file"}) {
      // The valid a.txt comes first on purpose: one bad pathspec must refuse the whole command,
      // not just be passed over.
      RunResult r = Run({command, "a.txt", pathspec, "--format", "json"});
      EXPECT_EQ(r.status, 1) << command << " " << pathspec;
      Json error = Json::parse(r.out, nullptr, false);
      EXPECT_EQ(error["body"]["message"], "Pathspec " + pathspec + " is not within the repository")
          << command << " " << pathspec << ": " << r.out;
    }
  }
  // The stage list is still empty after all six runs, so a.txt was not staged on the way to the
  // error.
  EXPECT_EQ(harness::ReadFile(Path(".tavix/stages/main/stage.list")), "") << "nothing was staged";
}

// The --args-input file gives one argument a line. A line that is a JSON
// array names no file, and is refused instead of staging nothing.
TEST_F(StatusCommands, ArgsInputGivesOneArgumentALine) {
  Write("a.txt", "a");
  Write("b c.txt", "bc");
  Write("[\"odd\"]", "a file with that very name");
  // The argument file lies beside the workspace, so it is not an item of it.
  const std::string input = home_.path() + "/args";
  // The second line has a space in it and must stay one argument: two lines give two items, not
  // three.
  harness::WriteFile(input, "a.txt\nb c.txt\n");
  Json staged = Json::parse(Ok({"stage", "--args-input", input, "--format", "json"}).out);
  EXPECT_EQ(staged["body"]["items"].size(), 2u) << staged.dump();

  // Neither the whole line nor the name inside the brackets is a file in the workspace.
  harness::WriteFile(input, "[\"c.txt\"]\n");
  for (std::string command : {"stage", "include", "exclude"}) {
    RunResult refused = Run({command, "--args-input", input});
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.out, "--args-input file " + input +
                               ": the line [\"c.txt\"] is a JSON array, but the file gives one argument per line, "
                               "and no file has that name\n")
        << command;
  }
  // This line has the same shape as the refused one, but a file with that exact name was written
  // above. The existence of the file is what tells a literal name from a mistaken JSON array.
  harness::WriteFile(input, "[\"odd\"]\n");
  staged = Json::parse(Ok({"stage", "--args-input", input, "--format", "json"}).out);
  EXPECT_EQ(staged["body"]["items"].size(), 1u) << staged.dump();
  EXPECT_TRUE(staged["body"]["items"].contains("[\"odd\"]")) << staged.dump();
}

TEST_F(StatusCommands, StatusOfACleanWorkspace) {
  Write("a.txt", "a");
  Version();
  EXPECT_EQ(Ok({"status"}).out,
            "Workdir <=> Staging Area\n\n    No changes detected\n\n"
            "Staging Area <=> Head\n\n    No changes detected\n\n");
}

TEST_F(StatusCommands, StatusSectionsAndRemarks) {
  Write("size.txt", "four");
  Write("hash.txt", "four");
  Write("gone.txt", "gone");
  Write(".tavixconfig.yaml", "ignore:\n    pattern_matching: glob\n    items:\n        - \"*.tmp\"\n");
  // The ignore file goes into the version along with the others, so it does not turn up as a new
  // item in the expected text.
  Version();
  // From 4 to 6 bytes with a later time, so the remark names size and mtime and no hash.
  Write("size.txt", "longer", kTime + 1000);
  // Still 4 bytes, so the size cannot reveal the change. The newer time and the differing hash do,
  // which gives the other remark.
  Write("hash.txt", "FOUR", kTime + 1000);
  fs::remove(Path("gone.txt"));
  // 2600 bytes are shown as 3K, not cut down to 2K.
  Write("new.bin", std::string(2600, 'x'));
  Write("x.tmp", "t");
  Write("staged.txt", "s");
  // Once staged, the file matches the stage and differs from the head alone, so it is listed in
  // the second section and not in the first.
  Ok({"stage", "staged.txt"});
  const std::string expected =
      "Workdir <=> Staging Area\n\n"
      "  🟢 New items:\n"
      "    [F] new.bin (3K)\n"
      "\n\n"
      "  🔵 Modified items:\n"
      "    [F] hash.txt (4B, detected by mtime+hash)\n"
      "    [F] size.txt (6B, detected by size+mtime)\n"
      "\n\n"
      "  🔴 Deleted items:\n"
      "    [F] gone.txt (0B)\n"
      "\n\n"
      "Staging Area <=> Head\n\n"
      "  🟢 New items:\n"
      "    [F] staged.txt (1B)\n"
      "\n\n";
  // The whole text is compared, which also proves that x.tmp is not mentioned unless -i is given.
  EXPECT_EQ(Ok({"status"}).out, expected);
  std::string withIgnored = Ok({"status", "-i"}).out;
  EXPECT_NE(withIgnored.find("  ⚫ Ignored items:\n    [F] x.tmp\n\n\n"), std::string::npos) << withIgnored;
}

TEST_F(StatusCommands, ALinkWithAMissingTargetIsRed) {
  Write("a.txt", "a");
  // The target is relative and does not exist; the link itself must still be listed as an item.
  ASSERT_EQ(symlink("missing", Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", Path("fine").c_str()), 0);
  // The output is captured, so colour is forced through the environment. The other tests compare
  // plain text.
  std::string out = Ok({"status"}, {{"FORCE_COLOR", "1"}}).out;
  // Escape code 31 is red and 32 is green; the colour is put on the target, after the name's own
  // colour has been reset.
  EXPECT_NE(out.find("dangling\x1b[0m -> \x1b[31mmissing\x1b[0m\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fine\x1b[0m -> \x1b[32ma.txt\x1b[0m\n"), std::string::npos) << out;
}

TEST_F(StatusCommands, StatusFilters) {
  Write("dir/a.txt", "a");
  // The two filters add up: the directory is listed as an item of its own, and DEFAULT keeps the
  // file inside it.
  Json json = Json::parse(Ok({"status", "--filter", "directories,DEFAULT", "--format", "json"}).out);
  EXPECT_EQ(json["header"]["name"], "cmd.CmdStatus");
  EXPECT_EQ(json["body"]["statuses"]["dir"]["status"], 8);
  EXPECT_EQ(json["body"]["statuses"]["dir"]["statusDelta"]["stageToWorkdir"]["type"], "D");
  EXPECT_EQ(json["body"]["statuses"]["dir/a.txt"]["status"], 8);
  RunResult unknown = Run({"status", "--filter", "dirs"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("unknown filter: dirs"), std::string::npos) << unknown.out;
}

TEST_F(StatusCommands, StatusInProto) {
  Write("a.txt", "a");
  Version();
  Write("a.txt", "ab", kTime + 1000);
  auto proto = ProtoBody<protoapi::ProtoCmdStatus>(Ok({"status", "--format", "proto"}).out);
  ASSERT_EQ(proto.statuses().count("a.txt"), 1u);
  const protoapi::ProtoStatusItem& item = proto.statuses().at("a.txt");
  // Two bits are set together, 64 + 128 = 192, because the rewrite changed both the size (1 to 2
  // bytes) and the time.
  EXPECT_EQ(int(item.status()), 64 | 128);
  EXPECT_EQ(item.statusdelta().stagetoworkdir().size(), 2);
  EXPECT_EQ(item.statusdelta().stagetoworkdir().mtime(), kTime + 1000);
  EXPECT_EQ(item.statusdelta().stagetoworkdir().type(), "F");
}

// JSON and proto are written item by item; json-pretty and the stage's
// output go through the whole record. Both carry the same items, untouched,
// changed, staged, ignored, links and names beyond ASCII alike.
TEST_F(StatusCommands, TheFormatsWrittenItemByItemCarryTheWholeRecord) {
  Write("same.txt", "same");
  Write("dir/same.bin", "same too");
  Write("changed.txt", "four");
  Write("gone.txt", "gone");
  Write("\u00e9t\u00e9/caf\u00e9 \"q\".txt", "accents");
  Write(".tavixconfig.yaml", "ignore:\n    pattern_matching: glob\n    items:\n        - \"*.tmp\"\n");
  Version();
  Write("changed.txt", "FOUR", kTime + 1000);
  fs::remove(Path("gone.txt"));
  Write("new.txt", "new");
  Write("x.tmp", "t");
  Write("staged.txt", "s");
  Ok({"stage", "staged.txt"});
  ASSERT_EQ(symlink("same.txt", Path("link").c_str()), 0);

  std::string streamed = Ok({"status", "--format", "json"}).out;
  // ordered_json keeps the keys in the order they were written, where plain json would sort them,
  // so comparing the dumps also compares the order of the items.
  nlohmann::ordered_json whole = nlohmann::ordered_json::parse(Ok({"status", "--format", "json-pretty"}).out);
  nlohmann::ordered_json streamedJson = nlohmann::ordered_json::parse(streamed);
  // Parsing the streamed text and dumping it compactly must give the same bytes back, so it holds
  // no stray blanks and ends in one newline. This runs before anything is erased from the parsed
  // copy.
  EXPECT_EQ(streamed, streamedJson.dump() + "\n");
  // Reading the link's target in each run sets its access time anew.
  for (nlohmann::ordered_json* json : {&whole, &streamedJson}) {
    (*json)["body"]["statuses"]["link"]["statusDelta"]["stageToWorkdir"]["sys"].erase("Atim");
  }
  EXPECT_EQ(streamedJson.dump(), whole.dump());
  const nlohmann::ordered_json& statuses = whole["body"]["statuses"];
  EXPECT_EQ(statuses.size(), 9u) << statuses.dump();

  auto proto = ProtoBody<protoapi::ProtoCmdStatus>(Ok({"status", "--format", "proto"}).out);
  // Equal sizes here, plus finding every JSON path in the proto map below, mean that both hold the
  // same set of paths.
  ASSERT_EQ(size_t(proto.statuses().size()), statuses.size());
  for (const auto& [path, item] : statuses.items()) {
    SCOPED_TRACE(path);
    ASSERT_EQ(proto.statuses().count(path), 1u);
    const protoapi::ProtoStatusItem& message = proto.statuses().at(path);
    EXPECT_EQ(message.path(), path);
    EXPECT_EQ(int(message.status()), item["status"].get<int>());
    EXPECT_EQ(message.statusdelta().stagetoworkdir().size(), item["statusDelta"]["stageToWorkdir"]["size"].get<int64_t>());
    EXPECT_EQ(message.statusdelta().stagetoworkdir().type(), item["statusDelta"]["stageToWorkdir"]["type"].get<std::string>());
    EXPECT_EQ(message.statusdelta().stagetoworkdir().symlink(), item["statusDelta"]["stageToWorkdir"]["symlink"].get<std::string>());
    EXPECT_EQ(message.statusdelta().headtostage().type(), item["statusDelta"]["headToStage"]["type"].get<std::string>());
  }
}

// A workspace of more items than the JSON and proto writers take in one
// batch, untouched and changed ones spread over the batches, and one of no
// items at all: the streamed JSON is the whole record's, and the proto holds
// every item.
TEST_F(StatusCommands, LargeAndEmptyStatusesAreWrittenWhole) {
  // Compares the three formats for the workspace as it stands and checks the number of items. No
  // symlinks are involved, so the bytes can be compared without first removing access times.
  auto sameAsWhole = [this](size_t items) {
    std::string streamed = Ok({"status", "--format", "json"}).out;
    nlohmann::ordered_json whole = nlohmann::ordered_json::parse(Ok({"status", "--format", "json-pretty"}).out);
    EXPECT_EQ(streamed, whole.dump() + "\n");
    EXPECT_EQ(whole["body"]["statuses"].size(), items);
    auto proto = ProtoBody<protoapi::ProtoCmdStatus>(Ok({"status", "--format", "proto"}).out);
    EXPECT_EQ(size_t(proto.statuses().size()), items);
  };
  {
    // The inner block ends this trace, so that later failures are not labelled "no items".
    SCOPED_TRACE("no items");
    sameAsWhole(0);
  }
  constexpr int kFiles = 2100;
  // Spreads the files over seven directories: 97 % 7 is 6, so file 97 is d6/f97.txt.
  auto name = [](int i) { return "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) Write(name(i), std::to_string(i));
  Version();
  // Touches files 0, 97, 194 and so on up to 2037, 22 in all. "changed" is 7 bytes long and the
  // old content at most 4 digits, so each differs in size as well as time.
  for (int i = 0; i < kFiles; i += 97) Write(name(i), "changed", kTime + 1000);
  Write("d3/new.txt", "new");
  SCOPED_TRACE("many items");
  // Changed files keep their entries, so only the new file adds one: 2100 + 1 = 2101.
  sameAsWhole(kFiles + 1);
}

// A result that cannot be written is a failure, however it is written.
TEST_F(StatusCommands, AFailedWriteOfTheStatusIsAnError) {
  Write("a.txt", "a");
  for (std::string format : {"json", "proto", "json-pretty"}) {
    // The shell is there for the redirection: $0 is the program and $@ its arguments. exec
    // replaces the shell, so the exit status is the program's own. Writes to /dev/full fail with
    // "no space left on device".
    harness::RunOptions options = harness::CleanTavixOptions(
        home_.path(),
        {"-c", "exec \"$0\" \"$@\" >/dev/full", harness::BuiltProgram("bin/tavix"), "status", "--format", format}, {},
        ws());
    RunResult r = harness::RunProgram("/bin/sh", options);
    EXPECT_EQ(r.status, 1) << format << ": " << r.err;
    // Standard output is the stream that failed, so the message has to arrive on standard error.
    EXPECT_NE(r.err.find("cannot write the result to standard output"), std::string::npos) << format << ": " << r.err;
  }
}

TEST_F(StatusCommands, BaseTargets) {
  Write("a.txt", "a");
  std::string first = Version();
  Write("b.txt", "b");
  Version();
  // With no base target the head is compared, and it holds b.txt unchanged.
  EXPECT_EQ(Json::parse(Ok({"status", "--format", "json"}).out)["body"]["statuses"]["b.txt"]["status"], 0);
  // The first version was made before b.txt existed, so against it the same untouched file counts
  // as new.
  Json json = Json::parse(Ok({"status", "--base-target", first, "--format", "json"}).out);
  EXPECT_EQ(json["body"]["statuses"]["b.txt"]["status"], 8);
  RunResult unknown = Run({"status", "--base-target", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("nosuch"), std::string::npos) << unknown.out;
}

// The status reads the base version through its index; an index that is cut
// short, of another version or format, or with a wrong checksum is made again
// from the version file, and the answer is the one the files give.
TEST_F(StatusCommands, StatusIsTheSameWhateverStateTheVersionIndexIsIn) {
  Write("keep.txt", "keep");
  Write("art/size.png", "four");
  Write("art/gone.png", "gone");
  Write("art/hash.png", "four");
  ASSERT_EQ(symlink("keep.txt", Path("link").c_str()), 0);
  std::string older = Version();
  // Makes the two versions differ, so that their indexes differ as well; the swapped index below
  // depends on it.
  Write("later.txt", "later");
  std::string head = Version();
  // All changes are made before the first run. From here on the runs must see one and the same
  // workspace, or their outputs could not be compared.
  Write("art/size.png", "longer", kTime + 1000);
  Write("art/hash.png", "FOUR", kTime + 1000);
  fs::remove(Path("art/gone.png"));
  Write("new.txt", "new");
  Write("staged.txt", "s");
  Ok({"stage", "staged.txt"});

  // The last two runs name the same older version, once by its hash and once by the path of its
  // file.
  const std::vector<std::vector<std::string>> runs = {
      {"status", "--format", "json"},
      {"status"},
      {"status", "--base-target", older, "--format", "json"},
      {"status", "--base-target", ws() + "/.tavix/versions/" + older, "--format", "json"},
  };
  std::vector<std::string> fromFiles;
  // With the index switched off these outputs come from the version files alone and serve as the
  // reference for every later run.
  for (const auto& args : runs) fromFiles.push_back(Ok(args, {{"TAVIX_VERSION_INDEX", "off"}}).out);
  EXPECT_NE(fromFiles[0].find("\"art/gone.png\""), std::string::npos) << fromFiles[0];
  // Indexes on, whichever way the suite runs.
  const std::map<std::string, std::string> indexed = {{"TAVIX_VERSION_INDEX", "on"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(Ok(runs[i], indexed).out, fromFiles[i]) << testing::PrintToString(runs[i]);
  }

  // An index is stored under the hash of its version, so this is the file that a plain status
  // reads for the head.
  const std::string index = ws() + "/.tavix/cache/version-index/" + head;
  ASSERT_TRUE(fs::exists(index));
  const std::string good = harness::ReadFile(index);
  const std::string otherIndex = harness::ReadFile(ws() + "/.tavix/cache/version-index/" + older);
  std::vector<harness::DamagedCopy> damaged = harness::DamagedCopies(good, 8, 33);
  // This one is intact in itself but stored under the wrong hash, so it can be told apart only by
  // checking which version it belongs to.
  damaged.push_back({"another version's index", otherIndex});
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    harness::WriteFile(index, d.bytes);
    EXPECT_EQ(Ok(runs[0], indexed).out, fromFiles[0]);
    // Byte equality with the first index requires that building it from the same version gives the
    // same result each time.
    EXPECT_EQ(harness::ReadFile(index), good) << "the index is made again";
  }
  // Everything in the cache can be derived again, so removing the whole directory must not change
  // the answer either.
  fs::remove_all(ws() + "/.tavix/cache");
  EXPECT_EQ(Ok(runs[1], indexed).out, fromFiles[1]);
}

// A name the repository cannot store exactly is never stored altered: staging
// it is refused before anything is written, while the status goes on without
// it and says why. A backslash is an ordinary character of a name.
TEST_F(StatusCommands, NamesThatCannotBeStoredExactly) {
  // In UTF-8 the byte E9 opens a three-byte sequence, and the "." after it cannot continue one, so
  // the name is invalid.
  const std::string latin1 = "caf\xe9.txt";  // not UTF-8
  Write(latin1, "one");
  Write("caf\xe8.txt", "two");  // would read as the same name with U+FFFD
  Write("a\\b.txt", "backslash");
  Write("ok.txt", "ok");

  RunResult status = Ok({"status", "--format", "json"});
  Json json = Json::parse(status.out);  // throws on invalid UTF-8
  // Only a\b.txt and ok.txt are left. The notice about the other two goes to standard error, which
  // keeps the JSON on standard output parseable.
  EXPECT_EQ(json["body"]["statuses"].size(), 2u) << status.out;
  EXPECT_EQ(json["body"]["statuses"]["a\\b.txt"]["status"], 8);
  EXPECT_NE(status.err.find("2 files are left out: the name is not valid UTF-8"), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("caf\\\\xe9.txt"), std::string::npos) << status.err;  // quoted twice in the log
  auto proto = ProtoBody<protoapi::ProtoCmdStatus>(Ok({"status", "--format", "proto"}).out);
  EXPECT_EQ(proto.statuses_size(), 2);

  RunResult refused = Run({"stage", ".", "--format", "json"});
  EXPECT_EQ(refused.status, 1);
  Json error = Json::parse(refused.out);
  // The message names one file and counts the rest: two bad names give "and 1 more". The byte is
  // written as an escape, so the error itself stays valid UTF-8.
  EXPECT_EQ(error["body"]["message"],
            "cannot stage \"caf\\xe8.txt\" (and 1 more such files): the name is not valid UTF-8 and cannot be stored "
            "exactly; rename it or add an ignore rule");
  // The two files with valid names were covered by "." as well, yet they were not copied either:
  // the refusal comes before any work.
  EXPECT_FALSE(fs::exists(Path(".tavix/stages/main/objects"))) << "nothing was copied";
  EXPECT_EQ(harness::ReadFile(Path(".tavix/stages/main/stage.list")), "");

  // Files that can be stored are staged as they are named.
  Ok({"stage", "a\\b.txt", "ok.txt"});
  Json made = Json::parse(Ok({"create", "version", "-m", "v", "--format", "json"}).out);
  ASSERT_EQ(made["header"]["type"], "response") << made.dump();
  // Removing the file and restoring the version shows that the name survives the round trip
  // through the repository. The check for a/b.txt shows that the backslash was not turned into a
  // separator.
  fs::remove(Path("a\\b.txt"));
  Ok({"restore", "version", "HEAD", "--mode", "hard"});
  EXPECT_EQ(harness::ReadFile(Path("a\\b.txt")), "backslash");
  EXPECT_FALSE(fs::exists(Path("a/b.txt")));

  // An ignore rule is the way to leave such files alone for good.
  Write(".tavixconfig.yaml", "ignore:\n    pattern_matching: glob\n    items:\n        - \"caf*\"\n");
  // The same "stage ." that was refused above now succeeds, and without a warning, because the
  // rule matches both names.
  RunResult quiet = Ok({"stage", "."});
  EXPECT_EQ(quiet.err.find("UTF-8"), std::string::npos) << quiet.err;
}

// Pipes, sockets and devices hold no content: they count as ignored, and
// nothing opens them (a pipe would block the stage forever).
TEST_F(StatusCommands, SpecialFilesAreSkipped) {
  Write("a.txt", "a");
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sockPath = Path("sock");
  // Strictly less, to leave room for the final zero byte. copy() does not write one; it comes from
  // the zero-initialised address.
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  sockPath.copy(address.sun_path, sockPath.size());
  // Binding is what creates the socket file in the workspace.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Special files are counted and listed with a reason, so the total is three although one item is
  // staged.
  EXPECT_EQ(Ok({"stage", "."}).out,
            "staged 1 of 3 items\n"
            "    a.txt \n"
            "    pipe (not staged because item is ignored)\n"
            "    sock (not staged because item is ignored)\n");
  Json json = Json::parse(Ok({"status", "--format", "json"}).out);
  EXPECT_EQ(json["body"]["statuses"]["pipe"]["status"], 1);
  EXPECT_EQ(json["body"]["statuses"]["sock"]["status"], 1);
  Json made = Json::parse(Ok({"create", "version", "-m", "v", "--format", "json"}).out);
  // The version holds a.txt alone; the pipe and the socket leave no entry in it.
  EXPECT_EQ(made["body"]["version"]["items"].size(), 1u) << made.dump();
  close(sock);
}

}  // namespace
