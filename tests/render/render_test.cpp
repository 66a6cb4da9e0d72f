// render graph as the desktop front end runs it: the picture placed in a file,
// in the result as base64 or as text, every output format, the flags that
// shape the picture, and failures kept to the error envelope.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/print/decode_test_util.h"
#include "core/repo/refs.h"
#include "core/repo/repository.h"
#include "core/repo/version.h"
#include "harness/proto.h"
#include "harness/run.h"

namespace {

using harness::RunResult;
using nlohmann::json;

// Version hashes of 64 characters, each one repeated letter, so a failed comparison shows at once
// which of the four versions it got.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD(64, 'd');

// The size written into the svg element of a picture.
std::string svgSize(const std::string& svg) {
  // From `<svg width="80" height="192" viewBox=...` the result is `width="80" height="192"`. The 5
  // skips "<svg ", and the search for the end starts at the element, so earlier text can't match.
  // Without a " viewBox", end is npos and substr returns the rest of the text, which fails a
  // comparison with a size.
  size_t start = svg.find("<svg ");
  if (start == std::string::npos) return "no svg element";
  size_t end = svg.find(" viewBox", start);
  return svg.substr(start + 5, end - start - 5);
}

// Reads four bytes, most significant first; the caller must make sure that at + 3 lies inside the
// string. The cast to uint8_t comes before the widening because a signed char of 0x80 or more
// would otherwise spread its sign over the upper bits. The bytes 00 00 01 80 give 384.
uint32_t bigEndian(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

// Width x height from the IHDR chunk, which follows the 8-byte signature.
std::string pngSize(const std::string& png) {
  // 24 bytes is the least that holds both sizes: 8 of signature, 4 of chunk length, 4 of chunk
  // type, 4 of width and 4 of height. This check must stay ahead of the reads below, since
  // bigEndian does no bounds check itself.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) {
    return "not a PNG";
  }
  // The width starts at 8 + 4 + 4 = 16 and the height four bytes later.
  return std::to_string(bigEndian(png, 16)) + " x " + std::to_string(bigEndian(png, 20));
}

// Pipes the text through the system's base64 tool, so the program's encoding is checked by an
// independent decoder. A failed run comes back as a message in place of the picture, and the size
// check of the caller then rejects it.
std::string decodeBase64(const std::string& text) {
  harness::RunOptions options;
  options.args = {"-d"};
  options.input = text;
  RunResult run = harness::RunProgram("/usr/bin/base64", options);
  return run.status == 0 ? run.out : "base64 failed: " + run.err;
}

// The body message of "proto" output.
std::string protoBody(const std::string& out) { return harness::ProtoBody(out); }

// The history  A <- B <- C (main, HEAD)  and  B <- D (feature), dated in this
// order, B exchanged with the server. Laid out newest first: D in lane 0,
// C, B and A in lane 1; the picture is 32 + 2 x 24 wide and 4 x 48 high.
class RenderGraph : public ::testing::Test {
 protected:
  // The test process itself creates the repository, so its own environment is pointed at the
  // temporary home first; the 1 replaces values that are already set. gtest builds a new fixture
  // for each test, so no history carries over from one test to the next.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    makeHistory(workdir(), {});
  }

  // Creates a repository in dir and makes it the one in repository_, so later writes of a test go
  // to the repository made last. A failed ASSERT leaves just this function, not the function that
  // called it.
  void makeHistory(const std::string& dir, const repo::Features& features) {
    repo::CreateRepoOptions options;
    options.Features = features;
    auto made = repo::Create({builtins::NewAbsPath(dir), {}}, options);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    repository_ = *made;
    // Parents are written before their children. The dates rise in steps of 1000 ms, which gives
    // the rows D, C, B, A from the top: D is newer than C although both follow B.
    writeVersion(kA, "", 1000);
    writeVersion(kB, kA, 2000);
    writeVersion(kC, kB, 3000);
    writeVersion(kD, kB, 4000);
    // The write calls return an error, if there is one, so false means success.
    ASSERT_FALSE(repo::WriteRef({"main", kC}, repository_));
    ASSERT_FALSE(repo::WriteRef({"feature", kD}, repository_));
    // HEAD holds the name of a track here, not a hash; the result still reports the hash that the
    // track stands on.
    ASSERT_FALSE(repo::WriteHeadFile("main", repository_));
    // This entry is what makes B show up as exchanged in LaysOutTheHistory.
    ASSERT_FALSE(repo::WriteAppendExchangeList({kB, "17", repo::ExchangeType_Submit}, repository_));
  }

  // Stores a version without items, so an empty working directory has no changes against it. The
  // parent link is a separate record, written after the version; the first version passes an empty
  // parent.
  void writeVersion(const std::string& hash, const std::string& parent, int64_t dateMs) {
    repo::Version version;
    version.Hash = hash;
    version.Date = repo::TimeMs(std::chrono::milliseconds(dateMs));
    repo::RevisionMap latest;
    ASSERT_FALSE(repo::WriteVersionAndVersionRevsList(version, latest, repository_));
    ASSERT_FALSE(repo::WriteAppendParentsList(hash, {parent}, repository_));
  }

  std::string workdir() const { return home_ / "w"; }

  // Runs the program inside the working directory with the given flags after the fixed ones. It
  // checks nothing, so tests of failures can use it too; Body adds the checks for a successful
  // run.
  RunResult Run(std::vector<std::string> flags, const std::string& format = "json") {
    std::vector<std::string> args = {"render", "graph", "--format", format};
    args.insert(args.end(), flags.begin(), flags.end());
    return harness::RunTavix(home_.path(), std::move(args), {}, workdir());
  }

  // The body of a json result; fails the test unless the run succeeded.
  json Body(const std::vector<std::string>& flags) {
    RunResult r = Run(flags);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Even a successful run fails the test if it writes to stderr.
    EXPECT_EQ(r.err, "");
    // The false makes unreadable output a discarded value instead of a parse exception.
    json envelope = json::parse(r.out, nullptr, false);
    EXPECT_EQ(envelope["header"]["name"], "render.GraphStructure") << r.out;
    EXPECT_EQ(envelope["header"]["type"], "response");
    return envelope["body"];
  }

  // The plain SVG text of a render with the given flags.
  std::string Svg(std::vector<std::string> flags) {
    // flags is a copy, so the caller's list stays as it was. The encode option is added here, and
    // callers must not pass another one.
    flags.insert(flags.end(), {"--encode", "svg"});
    // A result without a picture gives an empty string, for which svgSize answers "no svg
    // element".
    return Body(flags).value("graph", "");
  }

  // Members are destroyed in reverse order, so the temporary home outlives the repository object
  // that refers to files in it.
  harness::TempDir home_;
  repo::Repository repository_;
};

TEST_F(RenderGraph, LaysOutTheHistory) {
  json body = Body({});
  // The start is the newest version and the end the oldest. nextNode is empty because the whole
  // history fits into the window.
  EXPECT_EQ(body["startNode"], kD);
  EXPECT_EQ(body["endNode"], kA);
  EXPECT_EQ(body["nextNode"], "");
  EXPECT_EQ(body["head"], kC);
  // main comes first although feature holds the newest version. This order also decides which of
  // the track colours each track gets.
  EXPECT_EQ(body["branches"], json({"main", "feature"}));
  // Lanes 0 and 1 are taken, so 2 is the next free one, and the width follows from it: 32 + 2 x 24
  // = 80.
  EXPECT_EQ(body["rightMostLane"], 2);
  ASSERT_EQ(body["nodes"].size(), 4u);
  // Nodes are listed in row order, so index 2 is B, below D and C.
  const json& b = body["nodes"][2];
  EXPECT_EQ(b["hash"], kB);
  EXPECT_EQ(b["parent"], kA);
  EXPECT_EQ(b["x"], 1);
  EXPECT_EQ(b["y"], 2);
  EXPECT_EQ(b["branchName"], "main");
  EXPECT_EQ(b["isExchanged"], true);
  EXPECT_EQ(b["rightMostX"], 0);
  EXPECT_FALSE(b.contains("isInImage"));
  EXPECT_EQ(body["nodes"][0]["branchName"], "feature");
  EXPECT_EQ(body["nodes"][0]["x"], 0);
  // A render leaves its cache inside the repository folder, even when no output path was given.
  EXPECT_TRUE(std::filesystem::exists(workdir() + "/.tavix/cache/graph.cache"));
}

TEST_F(RenderGraph, PlacesThePicture) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string encoding;  // in the result
    std::string graph;     // "base64", "svg" or "" for none
    std::string file;      // "svg", "png" or "" for no file
  };
  // Both files lie in a folder that does not exist yet, so the program has to create it before it
  // can write.
  const std::string svgFile = home_ / "out/g.svg";
  const std::string pngFile = home_ / "out/g.png";
  for (const Case& c : std::vector<Case>{
           {"default is base64", {}, "svg:base64", "base64", ""},
           {"base64 named", {"--encode", "svg:base64"}, "svg:base64", "base64", ""},
           {"svg text", {"--encode", "svg"}, "svg", "svg", ""},
           {"png without a path", {"--encode", "png"}, "", "", ""},
           {"svg file", {"--encode", "svg", "--path", svgFile}, "", "", "svg"},
           {"base64 asked, file holds plain SVG", {"--path", svgFile}, "", "", "svg"},
           {"png file", {"--encode", "png", "--path", pngFile}, "", "", "png"},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote. Without this the existence checks at the end of the
    // loop would see old files, and later cases would find the folder already there.
    std::filesystem::remove_all(home_ / "out");
    json body = Body(c.flags);
    // The encoding describes the picture inside the result, so it is empty when the picture went
    // to a file or when a png was asked for without a path.
    EXPECT_EQ(body["encoding"], c.encoding);
    // The graph and path keys are left out when they have no value, not set to an empty string.
    EXPECT_EQ(body.contains("graph"), !c.graph.empty());
    EXPECT_EQ(body.contains("path"), !c.file.empty());
    std::string svg;
    if (c.graph == "base64") svg = decodeBase64(body["graph"]);
    if (c.graph == "svg") svg = body["graph"];
    if (c.file == "svg") {
      EXPECT_EQ(body["path"], svgFile);
      svg = harness::ReadFile(svgFile);
      EXPECT_EQ(std::filesystem::status(svgFile).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0644) & ~std::filesystem::perms(umask(umask(0))));
    }
    if (!svg.empty()) {
      // Base64, text and file must all give the same picture: two lanes make it 80 wide, four rows
      // of 48 make it 192 high.
      EXPECT_EQ(svgSize(svg), "width=\"80\" height=\"192\"");
      EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    }
    if (c.file == "png") {
      EXPECT_EQ(body["path"], pngFile);
      EXPECT_EQ(pngSize(harness::ReadFile(pngFile)), "80 x 192");
    }
    // Both names are checked in each case, so a picture written to the wrong file, or written when
    // no path was given, is noticed.
    EXPECT_EQ(std::filesystem::exists(svgFile), c.file == "svg");
    EXPECT_EQ(std::filesystem::exists(pngFile), c.file == "png");
  }
}

TEST_F(RenderGraph, PngSizeFollowsTheMultiplier) {
  const std::string pngFile = home_ / "g.png";
  for (auto [multiplier, size] : std::vector<std::pair<std::string, std::string>>{
           {"1", "80 x 192"}, {"2", "160 x 384"}, {"0.5", "40 x 96"}}) {
    // The returned body is dropped, but the checks inside Body still run. Each round writes to the
    // same file, and as the three sizes differ, a file left from the round before would fail the
    // comparison.
    Body({"--encode", "png", "--path", pngFile, "--res-multiplier", multiplier});
    EXPECT_EQ(pngSize(harness::ReadFile(pngFile)), size) << multiplier;
  }
}

TEST_F(RenderGraph, HumanOutput) {
  const std::string svgFile = home_ / "g.svg";
  // The expected text comes from a json run, so two separate renders of one history must agree
  // byte for byte.
  const std::string svg = Svg({});
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  // The human output is the picture plus a line feed. The SVG already ends in one, so that output
  // ends in two. A png without a path has nothing to show and leaves just the line feed, and a
  // saved picture is replaced by a sentence with its path.
  for (const Case& c : std::vector<Case>{
           {{"--encode", "svg"}, svg + "\n"},
           {{}, Body({}).value("graph", "") + "\n"},
           {{"--encode", "png"}, "\n"},
           {{"--path", svgFile}, "Graph saved to " + svgFile + "\n"},
           {{"--encode", "png", "--path", home_ / "g.png"}, "Graph saved to " + (home_ / "g.png") + "\n"},
       }) {
    RunResult r = Run(c.flags, "human");
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.flags);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.flags);
    EXPECT_EQ(r.err, "");
  }
}

// Every text format carries the same record; msgpack keys are field names.
TEST_F(RenderGraph, EveryFormatCarriesTheResult) {
  for (std::string format : {"json-pretty", "yaml", "bson", "msgpack"}) {
    // Two versions leave D and C in the window and B as the next node. They stand in different
    // lanes, so the width stays 80 while the height drops to 2 x 48 = 96.
    RunResult r = Run({"--encode", "svg", "--max-versions", "2"}, format);
    ASSERT_EQ(r.status, 0) << format << r.out;
    // DecodeText turns each format into JSON text, which lets one set of checks serve all four.
    json envelope = json::parse(print::testing::DecodeText(format, r.out), nullptr, false);
    ASSERT_FALSE(envelope.is_discarded()) << format << print::testing::DecodeText(format, r.out);
    bool fieldNames = format == "msgpack";
    const json& body = envelope[fieldNames ? "Body" : "body"];
    EXPECT_EQ(body[fieldNames ? "StartNode" : "startNode"], kD) << format;
    EXPECT_EQ(body[fieldNames ? "NextNode" : "nextNode"], kB) << format;
    EXPECT_EQ(body[fieldNames ? "Nodes" : "nodes"].size(), 2u) << format;
    EXPECT_EQ(body[fieldNames ? "Encoding" : "encoding"], "svg") << format;
    EXPECT_EQ(svgSize(body[fieldNames ? "Graph" : "graph"]), "width=\"80\" height=\"96\"") << format;
  }
}

TEST_F(RenderGraph, ProtoCarriesTheResult) {
  // One version leaves D as the start and C as the next node. The date looked for below, 4000, is
  // that of D in milliseconds.
  RunResult r = Run({"--path", home_ / "g.svg", "--max-versions", "1"}, "proto");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  std::string text = print::testing::DecodeMessage("ProtoGraphStructure", protoBody(r.out));
  EXPECT_NE(text.find("StartNode: \"" + kD + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("NextNode: \"" + kC + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("Path: \"" + (home_ / "g.svg") + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("Branches: \"feature\""), std::string::npos) << text;
  EXPECT_NE(text.find("Date: 4000"), std::string::npos) << text;
  // Not carried in the message.
  EXPECT_EQ(text.find("RightMostLane"), std::string::npos) << text;
  EXPECT_EQ(text.find("Graph:"), std::string::npos) << text;
}

TEST_F(RenderGraph, FailuresAreErrorEnvelopes) {
  // The message needs to be contained in the reported one, not equal to it, so for an unknown
  // target the case just asks that its name appears.
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // Format names and the file extension are matched with their case: "SVG" and "g.PNG" are both
  // refused. The colour list is read in pairs of track and colour, so in "a;#111;b" the name b is
  // left without a colour.
  for (const Case& c : std::vector<Case>{
           {{"--encode", "SVG"}, "error: invalid format option"},
           {{"--encode", "jpeg", "--path", home_ / "g.jpeg"}, "error: invalid format option"},
           {{"--track-specific-colors", "a;#111;b"}, "The track-specific-colors argument is missing a track name or a color."},
           {{"--encode", "png", "--path", home_ / "g.PNG"}, "The given path is not a .png file"},
           {{"--encode", "png", "--path", home_ / "g.svg"}, "The given path is not a .png file"},
           {{"--from", "nosuch"}, "nosuch"},
       }) {
    RunResult r = Run(c.flags);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.flags);
    EXPECT_EQ(r.err, "") << testing::PrintToString(c.flags);
    json envelope = json::parse(r.out, nullptr, false);
    EXPECT_EQ(envelope["header"]["type"], "error") << r.out;
    // The exit code is reported twice, in the envelope and as the status of the process, and both
    // must be 1.
    EXPECT_EQ(envelope["header"]["exitCode"], 1) << r.out;
    EXPECT_NE(envelope["body"].value("message", "").find(c.message), std::string::npos) << r.out;
  }
}

TEST_F(RenderGraph, UnreadableFlagValuesStopBeforeTheCommand) {
  // These values fail while the flags are read, before there is a command to report for. So there
  // is no envelope: stdout stays empty and a plain line goes to stderr. The 4.5 shows that the gap
  // takes whole numbers, while the multiplier accepts fractions such as 0.5.
  for (std::vector<std::string> flags : std::vector<std::vector<std::string>>{
           {"--max-w", "wide"}, {"--gap-y", "4.5"}, {"--res-multiplier", "double"}}) {
    RunResult r = Run(flags);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(flags);
    EXPECT_EQ(r.out, "") << testing::PrintToString(flags);
    // rfind with position 0 tests the start of the text: it can match at index 0 or not at all.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  }
}

// A colour that is not UTF-8 makes the SVG unreadable for the rasteriser. Its
// complaint is diagnostic text: never inside machine output.
TEST_F(RenderGraph, RasteriserComplaintStaysOutOfMachineOutput) {
  // The byte 0xff can't occur in UTF-8. The png encoding is needed here, since that is what sends
  // the SVG through the rasteriser.
  std::vector<std::string> flags = {"--encode", "png", "--path", home_ / "g.png", "--head-color", "\xff"};
  RunResult machine = Run(flags, "json");
  EXPECT_EQ(machine.status, 1);
  json envelope = json::parse(machine.out, nullptr, false);
  EXPECT_EQ(envelope["header"]["type"], "error") << machine.out;
  EXPECT_EQ(machine.err.rfind("Error loading SVG: ", 0), 0u) << machine.err;
  // The failure comes before the output file is made, so no empty or partial png is left.
  EXPECT_FALSE(std::filesystem::exists(home_ / "g.png"));

  // With human output the complaint belongs to what the user reads, so it moves from stderr to
  // stdout.
  RunResult human = Run(flags, "human");
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out.rfind("Error loading SVG: ", 0), 0u) << human.out;
  EXPECT_EQ(human.err, "");
}

TEST_F(RenderGraph, ThemeAndColours) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // D is feature's only version, C main's newest; C is HEAD.
  const std::string discD = "<circle cx=\"32\" cy=\"32\" r=\"8\" style=\"fill:";
  const std::string discC = "<circle cx=\"56\" cy=\"80\" r=\"8\" style=\"fill:";
  const std::string headRing = "<circle cx=\"56\" cy=\"80\" r=\"7\" style=\"fill:none;stroke-width:2;stroke:";
  // Colours of the list go to the tracks in their order, main first and then feature. An empty
  // entry keeps its place and gives an empty fill, so the second colour does not move up. A
  // track-specific colour changes its own track and leaves the others on the theme's colours.
  for (const Case& c : std::vector<Case>{
           {"dark by default", {}, {discC + "#17BEBB\"", discD + "#E4572E\"", headRing + "white\""}, {}},
           {"light", {"--theme", "light"}, {discC + "#0B5351\"", headRing + "black\""}, {}},
           {"only lower-case light", {"--theme", "Light"}, {headRing + "white\""}, {}},
           {"unknown theme is dark", {"--theme", "blue"}, {discC + "#17BEBB\""}, {}},
           {"head colour escaped", {"--head-color", "<b>&\"'"}, {headRing + "&lt;b&gt;&amp;&#34;&#39;\""}, {"<b>"}},
           {"track colours", {"--track-colors", "#111;#222"}, {discC + "#111\"", discD + "#222\""}, {"#17BEBB"}},
           {"empty track colour kept", {"--track-colors", ";#222"}, {discC + "\"", discD + "#222\""}, {}},
           {"track-specific colour", {"--track-specific-colors", "feature;#abc"}, {discC + "#17BEBB\"", discD + "#abc\""}, {}},
           {"later pair wins", {"--track-specific-colors", "main;#111;main;#999"}, {discC + "#999\""}, {"#111"}},
       }) {
    // The whole SVG is printed on a failure, as the position of a circle is part of the text that
    // is searched for.
    std::string svg = Svg(c.flags);
    for (const std::string& text : c.present) EXPECT_NE(svg.find(text), std::string::npos) << c.name << "\n" << svg;
    for (const std::string& text : c.absent) EXPECT_EQ(svg.find(text), std::string::npos) << c.name << "\n" << svg;
  }
}

TEST_F(RenderGraph, TrackColoursCycleOverEveryTrack) {
  // "old" stands on A, which main claims: it draws nothing but takes the
  // second colour; feature comes third and gets the first again.
  ASSERT_FALSE(repo::WriteRef({"old", kA}, repository_));
  json body = Body({"--encode", "svg", "--track-colors", "#111;#222"});
  EXPECT_EQ(body["branches"], json({"main", "old", "feature"}));
  std::string svg = body["graph"];
  EXPECT_NE(svg.find("<circle cx=\"32\" cy=\"32\" r=\"8\" style=\"fill:#111\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find("#222"), std::string::npos) << svg;
}

// Track names may hold characters that the colours are escaped for; the list
// is split where the user put the semicolons.
TEST_F(RenderGraph, TrackSpecificColoursForNamesWithMarkupCharacters) {
  // The old ref has to go, otherwise D would still carry the track feature beside the new name.
  ASSERT_EQ(unlink((workdir() + "/.tavix/refs/feature").c_str()), 0);
  ASSERT_FALSE(repo::WriteRef({"r&d's", kD}, repository_));
  // The argument must be split before anything is escaped. Escaping first would turn it into
  // r&amp;d&#39;s;#a&lt;b, whose extra semicolons make five pieces out of two. The name is
  // compared as typed, and just the colour is escaped when it is written.
  std::string svg = Svg({"--track-specific-colors", "r&d's;#a<b"});
  EXPECT_NE(svg.find("<circle cx=\"32\" cy=\"32\" r=\"8\" style=\"fill:#a&lt;b\""), std::string::npos) << svg;
}

TEST_F(RenderGraph, GeometryFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::string size;
  };
  // The width is the left padding plus lanes x gap, so gaps of 10 and 20 give 32 + 2 x 10 = 52 and
  // 4 x 20 = 80. Zero means "use the default" for the limits but is a real value for --pl and
  // --gap-y; negative values fall back to the default. With --pt 100 and --max-h 200 the height is
  // 200 - 100 = 100, less than the full 192.
  for (const Case& c : std::vector<Case>{
           {{}, "width=\"80\" height=\"192\""},
           {{"--max-w", "0", "--pl", "-1", "--gap-x", "-5", "--max-versions", "0"}, "width=\"80\" height=\"192\""},
           {{"--pl", "0"}, "width=\"48\" height=\"192\""},
           {{"--gap-x", "10", "--gap-y", "20"}, "width=\"52\" height=\"80\""},
           {{"--max-w", "50"}, "width=\"50\" height=\"192\""},
           {{"--gap-y", "0"}, "width=\"80\" height=\"0\""},
           {{"--pt", "100", "--max-h", "200"}, "width=\"80\" height=\"100\""},
           {{"--max-h", "-3"}, "width=\"80\" height=\"192\""},
       }) {
    EXPECT_EQ(svgSize(Svg(c.flags)), c.size) << testing::PrintToString(c.flags);
  }
  // Line width and node radius change the strokes and circles, so they are looked for in the
  // drawing and not in its size.
  std::string thick = Svg({"--line-width", "5", "--node-radius", "3"});
  EXPECT_NE(thick.find("stroke-width:5"), std::string::npos) << thick;
  EXPECT_NE(thick.find("r=\"3\" style=\"fill:"), std::string::npos) << thick;
}

TEST_F(RenderGraph, WindowStart) {
  struct Case {
    std::vector<std::string> flags;
    std::string start;
    size_t nodes;
    std::string next;
  };
  // The window runs down the rows, not along the parents: from feature with two versions it holds
  // D and C, so B is next, although C is no ancestor of D. From main it starts at C and leaves out
  // D above it. HEAD*1 is one step back from C, which is B.
  for (const Case& c : std::vector<Case>{
           {{"--from", "n/a"}, kD, 4, ""},
           {{"--from", "main"}, kC, 3, ""},
           {{"--from", "feature", "--max-versions", "2"}, kD, 2, kB},
           {{"--from", "HEAD*1"}, kB, 2, ""},
           {{"--from", kB, "--max-versions", "1"}, kB, 1, kA},
       }) {
    json body = Body(c.flags);
    EXPECT_EQ(body["startNode"], c.start) << testing::PrintToString(c.flags);
    EXPECT_EQ(body["nodes"].size(), c.nodes) << testing::PrintToString(c.flags);
    EXPECT_EQ(body["nextNode"], c.next) << testing::PrintToString(c.flags);
  }
}

// A backslash is an ordinary character of a file name: the picture gets the
// name as given.
TEST_F(RenderGraph, PathWithBackslashes) {
  // Each doubled backslash is one character of the name, so this is a single file directly in the
  // temporary home and no folders are created for it.
  std::string given = home_ / "pictures\\new\\g.svg";
  json body = Body({"--path", given});
  EXPECT_EQ(body["path"], given);
  EXPECT_EQ(svgSize(harness::ReadFile(given)), "width=\"80\" height=\"192\"");
}

TEST_F(RenderGraph, FoldersOfThePathStayWhenALaterStepFails) {
  // The folder of --path is made before --from is looked up, so the failed lookup leaves the
  // folder but no picture.
  RunResult r = Run({"--path", home_ / "kept/g.svg", "--from", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "kept"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "kept/g.svg"));
}

TEST_F(RenderGraph, NewRepositoryGivesAnEmptyPicture) {
  ASSERT_TRUE(repo::Create({builtins::NewAbsPath(home_ / "new"), {}}, {}).ok());
  // The program still starts in the fixture's working directory; --workdir has to lead it to the
  // new repository, or the four versions would be drawn.
  RunResult r = Run({"--workdir", home_ / "new", "--encode", "svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  json body = json::parse(r.out)["body"];
  EXPECT_TRUE(body["nodes"].empty()) << body;
  EXPECT_EQ(body["startNode"], "");
  // With no lanes the padding of 32 is all that is left of the width, and with no rows the height
  // is 0.
  EXPECT_EQ(svgSize(body["graph"]), "width=\"32\" height=\"0\"");
}

// Changes in the working directory are drawn as a dashed circle above the
// newest row; only ignored items are no change.
TEST_F(RenderGraph, WorkInProgressNode) {
  const std::string ignoreTmp = "ignore:\n  pattern_matching: glob\n  items: ['*.tmp']\n";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string config;
    bool changes;
  };
  for (const Case& c : std::vector<Case>{
           {"clean", {}, "", false},
           {"new file", {"a.txt"}, "", true},
           {"only ignored", {"a.tmp"}, ignoreTmp, false},
           {"ignored and new", {"a.tmp", "b.txt"}, ignoreTmp, true},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one working directory, so files and configuration of the case before are
    // removed first. Removing a name that does not exist is no error.
    for (const char* name : {"a.txt", "a.tmp", "b.txt", ".tavixconfig.yaml"}) std::filesystem::remove(workdir() + "/" + name);
    for (const std::string& name : c.files) harness::WriteFile(workdir() + "/" + name, "x");
    // The configuration file lies in the working directory too, yet the case with just an ignored
    // file expects no change, so it must not count as one itself.
    if (!c.config.empty()) harness::WriteFile(workdir() + "/.tavixconfig.yaml", c.config);
    json body = Body({"--encode", "svg"});
    // The dashed circle takes row 0 and pushes the newest version down to row 1.
    EXPECT_EQ(body["nodes"][0]["y"], c.changes ? 1 : 0);
    EXPECT_EQ(body.value("graph", "").find("stroke-dasharray:2,2") != std::string::npos, c.changes);
  }
}

// A new file that is not included yet is excluded: still a change.
TEST_F(RenderGraph, ExcludedItemIsAChange) {
  std::string strict = home_ / "strict";
  // From here on repository_ is the strict one, and the run below needs --workdir because Run
  // starts in the other.
  makeHistory(strict, repo::Features{.RequireInclude = true});
  harness::WriteFile(strict + "/a.txt", "x");
  RunResult r = Run({"--workdir", strict});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(json::parse(r.out)["body"]["nodes"][0]["y"], 1) << r.out;
}

TEST_F(RenderGraph, DetachedHeadWithChangesTakesLaneZero) {
  // A hash in place of a track name detaches HEAD. B is not the newest version, so the link from
  // the changes has to pass the rows of D and C.
  ASSERT_FALSE(repo::WriteHeadFile(kB, repository_));
  harness::WriteFile(workdir() + "/a.txt", "x");
  json body = Body({"--encode", "svg"});
  EXPECT_EQ(body["head"], kB);
  EXPECT_EQ(body["rightMostLane"], 4);  // one more than the next new lane
  EXPECT_EQ(body["nodes"][0]["x"], 1);
  EXPECT_EQ(body["nodes"][0]["y"], 1);
  // The dashed circle has its centre at 32, 32 and radius 8, so its line starts at y 40. B has its
  // centre at 32 + 2 x 24 = 80 and 32 + 3 x 48 = 176, which puts its left edge at x 72. The turn
  // has a radius of 12, so it begins at y 176 - 12 = 164 and ends at x 32 + 12 = 44.
  std::string svg = body["graph"];
  // The width is 32 + 4 x 24 = 128. The height is five rows of 48 = 240: four versions and the row
  // of the changes.
  EXPECT_EQ(svgSize(svg), "width=\"128\" height=\"240\"");
  // Down lane 0, a quarter turn, right to the left edge of B (lane 2, row 3).
  EXPECT_NE(svg.find("<path d=\"M 32 40 L 32 164 A 12 12 0 0 0 44 176 L 72 176\" style=\"fill:none;stroke-dasharray:2,2"),
            std::string::npos)
      << svg;
}

// Versions and tracks made by the program's own commands.
TEST_F(RenderGraph, HistoryMadeByTheCommands) {
  std::string made = home_ / "made";
  // Adds --workdir to each command and runs it from the temporary home, since the workspace does
  // not exist before the first call.
  auto tavix = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--workdir", made});
    return harness::RunTavix(home_.path(), std::move(args), {}, home_.path());
  };
  ASSERT_EQ(tavix({"create", "workspace", made}).status, 0);
  // Nothing is staged, so each version needs the flag that permits an empty stage.
  for (const char* message : {"first", "second"}) {
    RunResult r = tavix({"create", "version", "--allow-empty-stage", "-m", message});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // HEAD*1 is the version before HEAD, so feature stands on "first", the second node of the
  // result.
  ASSERT_EQ(tavix({"create", "track", "feature", "--target", "HEAD*1"}).status, 0);
  harness::WriteFile(made + "/new.txt", "x");

  RunResult r = tavix({"render", "graph", "--format", "json", "--encode", "svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  json body = json::parse(r.out)["body"];
  ASSERT_EQ(body["nodes"].size(), 2u) << body;
  EXPECT_EQ(body["head"], body["startNode"]);
  EXPECT_EQ(body["nodes"][0]["y"], 1);  // below the work-in-progress node
  EXPECT_EQ(body["nodes"][1]["branchName"], "feature");
  EXPECT_EQ(body["nodes"][0]["parent"], body["nodes"][1]["hash"]);
  // Two lanes give 32 + 2 x 24 = 80, and three rows of 48, two versions and the changes, give 144.
  EXPECT_EQ(svgSize(body["graph"]), "width=\"80\" height=\"144\"");
}

}  // namespace
