/*
 * Checks creating, opening and logging against real folders, comparing exact file contents and
 * error messages, so a change of wording or layout in repository.cpp shows up here. Tests that
 * need a ready repository use TestRepo; those that need an unusual layout build it by hand in a
 * harness::TempDir. Failures are provoked by preparing the disk first, with an existing folder, a
 * dangling link or a bad marker, and then calling Create or Open.
 */
#include "core/repo/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "core/config/config.h"
#include "core/repo/testrepo_test.h"
#include "harness/run.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

AbsPath abs(const std::string& path) { return builtins::NewAbsPath(path); }

TEST(Create, LaysOutTheCommonFolder) {
  TestRepo t;
  const std::string workdir = t.repo.Workdir.String();
  EXPECT_EQ(t.repo.Commondir.String(), workdir + "/.tavix");
  EXPECT_EQ(t.repo.Odb.String(), workdir + "/.tavix/objects");
  for (const char* dir : {"objects", "versions", "refs", "stages", "logs"}) {
    EXPECT_TRUE(fs::is_directory(t.Path(dir))) << dir;
  }
  EXPECT_EQ(t.Read("HEAD"), "");
  std::string important = t.Read("IMPORTANT.txt");
  // The three lines take 58 + 56 + 52 = 166 bytes. The last has no line break, which is why the
  // final byte is '!'.
  EXPECT_EQ(important.size(), 166u);
  EXPECT_EQ(important.substr(0, 58), "Attention: Modifications to the content of this directory\n");
  EXPECT_EQ(important.back(), '!');
  EXPECT_FALSE(fs::exists(t.Path("parents.list")));
}

TEST(Create, WritesInfoWithThreeSpaceIndentation) {
  TestRepo t;
  std::string info = t.Read("info.json");
  // The form ends at the closing brace, so a final line break in info.json would fail the match.
  // The version may be any non-empty text, and "features" is empty because false flags are left
  // out.
  std::regex form(
      "\\{\n   \"creator\": \\{\n      \"name\": \"tavix-cli \\(C\\+\\+\\)\",\n      \"version\": \"[^\"\n]+\"\n"
      "   \\},\n   \"features\": \\{\\}\n\\}");
  EXPECT_TRUE(std::regex_match(info, form)) << info;

  harness::TempDir dir;
  CreateRepoOptions options;
  options.Features.RequireInclude = true;
  Result<Repository> withFeature = Create(RepoInit{abs(dir / "w"), {}}, options);
  ASSERT_TRUE(withFeature.ok()) << withFeature.error().Message();
  std::string text = harness::ReadFile(dir / "w/.tavix/info.json");
  // The second level shows the conversion best: JsonMarshal's four blanks before "requireInclude"
  // must come out as six.
  EXPECT_NE(text.find("   \"features\": {\n      \"requireInclude\": true\n   }\n}"), std::string::npos) << text;
  EXPECT_TRUE(withFeature->Info.Features.RequireInclude);
}

TEST(Create, RefusesAnExistingCommonFolder) {
  TestRepo t;
  Result<Repository> again = Create(RepoInit{t.repo.Workdir, {}}, {});
  EXPECT_EQ(again.error().Message(), "repo already exists at: " + t.repo.Workdir.String() + "/.tavix");

  harness::TempDir dir;
  fs::create_directories(dir / "w");
  fs::create_symlink(dir / "nowhere", dir / "w/.tavix");  // a dangling link counts
  // Following the link would find nothing and let Create go on, so this refusal shows that the
  // existence check sees the link itself.
  EXPECT_EQ(Create(RepoInit{abs(dir / "w"), {}}, {}).error().Message(),
            "repo already exists at: " + (dir / "w/.tavix"));
}

TEST(Create, SeparateCommonFolderIsNamedByAPlainFile) {
  harness::TempDir dir;
  Result<Repository> made = Create(RepoInit{abs(dir / "w"), abs(dir / "common")}, {});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Exact equality matters: Open takes the whole file as the path, so even an added line break
  // would make the common folder unfindable.
  EXPECT_EQ(harness::ReadFile(dir / "w/.tavix"), dir / "common");
  EXPECT_TRUE(fs::is_directory(dir / "common/refs"));

  fs::create_directories(dir / "w/a/b/c");
  // None of c, b and a has a .tavix entry, so Open climbs three levels to w and then follows the
  // marker file to the common folder.
  Result<Repository> opened = Open(abs(dir / "w/a/b/c"));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Workdir.String(), dir / "w");
  EXPECT_EQ(opened->Commondir.String(), dir / "common");
  EXPECT_EQ(opened->Odb.String(), dir / "common/objects");
}

TEST(Create, SeparateCommonFolderBesideAnExistingTavixFolderFails) {
  harness::TempDir dir;
  // The common folder asked for is a different one and does not exist, so Create passes its first
  // check and fails later, at the marker, with the folders already made.
  fs::create_directories(dir / "w/.tavix");
  Result<Repository> made = Create(RepoInit{abs(dir / "w"), abs(dir / "common")}, {});
  EXPECT_EQ(made.error().Message(), "repo already contains a .tavix directory: " + (dir / "w/.tavix"));
  EXPECT_TRUE(fs::is_directory(dir / "common/logs"));  // the folders made before stay
}

TEST(Open, FindsTheNearestRepositoryAbove) {
  TestRepo t;
  std::string deep = t.repo.Workdir.String() + "/a/b/c/d/e";
  fs::create_directories(deep);
  Result<Repository> opened = Open(abs(deep));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Workdir, t.repo.Workdir);
  EXPECT_EQ(opened->Commondir, t.repo.Commondir);
  EXPECT_EQ(opened->Info.Creator.Name, "tavix-cli (C++)");

  // A nested repository wins over the outer one.
  Result<Repository> inner = Create(RepoInit{abs(t.repo.Workdir.String() + "/a/b"), {}}, {});
  ASSERT_TRUE(inner.ok());
  // From e the climb passes d and c and stops at b, before it can reach the outer repository.
  EXPECT_EQ(Open(abs(deep))->Workdir.String(), t.repo.Workdir.String() + "/a/b");
}

TEST(Open, ReportsWhatIsWrong) {
  harness::TempDir dir;
  fs::create_directories(dir / "none/x");
  // Open climbs to the root, so this expects that no folder above the temporary directory has a
  // .tavix entry.
  EXPECT_EQ(Open(abs(dir / "none/x")).error().Message(), "no repo found at " + (dir / "none/x"));

  struct Case {
    std::string name;
    std::string markerContent;
    std::string error;
  };
  harness::WriteFile(dir / "afile", "x");
  fs::create_directories(dir / "common");
  const Case cases[] = {
      {"line end after the path", dir / "common\n", "commondir in .tavix doesn't exist"},
      {"missing folder", dir / "gone", "commondir in .tavix doesn't exist"},
      {"a file", dir / "afile", "commondir is a file"},
      {"no info.json", dir / "common", "open " + (dir / "common/info.json") + ": No such file or directory"},
  };
  // The cases rewrite one marker file in turn. The last must run while common has no info.json,
  // and it leaves the marker naming common, which the checks after the loop rely on.
  for (const Case& c : cases) {
    harness::WriteFile(dir / "w/.tavix", c.markerContent);
    EXPECT_EQ(Open(abs(dir / "w")).error().Message(), c.error) << c.name;
  }

  // Valid JSON of the wrong shape is reported with the key at fault, unlike the cut-off text
  // further down, which fails before any key is decoded.
  harness::WriteFile(dir / "common/info.json", "{\"creator\": 5}");
  EXPECT_EQ(Open(abs(dir / "w")).error().Message(),
            "cannot decode repository info " + (dir / "common/info.json") + ": creator: expected an object");
  harness::WriteFile(dir / "common/info.json", "{\"creator\": ");
  EXPECT_EQ(Open(abs(dir / "w")).error().Message(),
            "cannot decode repository info " + (dir / "common/info.json") + ": not valid JSON");
}

TEST(Open, ReadsTheWorkspaceConfiguration) {
  TestRepo t;
  std::string deep = t.repo.Workdir.String() + "/a";
  fs::create_directories(deep);
  harness::WriteFile(t.repo.Workdir.String() + "/.tavixconfig.yaml", "ignore:\n  syntax: glob\n  items:\n    - \"*.tmp\"\n");
  Result<Repository> opened = Open(abs(deep));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // The configuration belongs to the workdir, although Open started in its subfolder a.
  EXPECT_EQ(opened->Config.GetPath().String(), t.repo.Workdir.String() + "/.tavixconfig.yaml");

  harness::WriteFile(t.repo.Workdir.String() + "/.tavixconfig.yaml", "ignore: [unclosed\n");
  // A configuration that cannot be parsed makes Open fail; it does not fall back to defaults.
  EXPECT_FALSE(Open(abs(deep)).ok());
}

TEST(Info, RoundTripsAndIgnoresUnknownKeys) {
  harness::TempDir dir;
  Info info;
  info.Creator = {"someone <&>", "1.2"};
  info.Features.TrackTavixConfig = true;
  // WriteInfo and ReadInfo need just a folder, not a whole repository.
  ASSERT_TRUE(WriteInfo(abs(dir.path()), info).ok());
  EXPECT_NE(harness::ReadFile(dir / "info.json").find("someone \\u003c\\u0026\\u003e"), std::string::npos);
  Result<Info> back = ReadInfo(abs(dir.path()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Creator.Name, "someone <&>");
  EXPECT_TRUE(back->Features.TrackTavixConfig);
  EXPECT_FALSE(back->Features.RequireInclude);

  // The unknown key "later" holds an array, so the decoder has to pass over a nested value, and
  // the creator has no version.
  harness::WriteFile(dir / "info.json", R"({"creator":{"name":"n"},"features":{},"later":[1,2]})");
  EXPECT_EQ(ReadInfo(abs(dir.path()))->Creator.Name, "n");
}

TEST(LogHeadUpdate, AppendsOneTabSeparatedLine) {
  TestRepo t;
  ASSERT_TRUE(LogHeadUpdate("create version", "", "newhash", "first", t.repo).ok());
  // The message is 40 + 1 + 59 = 100 bytes. Cut to 64, it keeps the 40 a's, the blank that
  // replaces the line break, and 64 - 41 = 23 b's.
  std::string message = std::string(40, 'a') + "\n" + std::string(59, 'b');  // 100 bytes
  ASSERT_TRUE(LogHeadUpdate("restore", "abc", "def", message, t.repo).ok());

  std::string log = t.Read("logs/HEAD");
  size_t firstEnd = log.find('\n');
  std::string first = log.substr(0, firstEnd + 1);
  std::string second = log.substr(firstEnd + 1);
  // The pattern expects English day and month names, as the default C locale gives them, and
  // leaves the time zone open because it depends on the machine.
  std::regex date("[A-Z][a-z]+day, \\d\\d-[A-Z][a-z][a-z]-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S+");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(first, match, date));
  EXPECT_EQ(match.position(0), 0);
  EXPECT_EQ(first.substr(match.length(0)), "\t" + std::string(64, '0') + "\tnewhash\t(create version) first\n");
  std::string expectedMessage = std::string(40, 'a') + " " + std::string(23, 'b');
  // Comparing from the first tab skips the date, which varies. The text must match to its end, so
  // the second call added exactly one line.
  EXPECT_EQ(second.substr(second.find('\t')),
            "\t" + std::string(61, ' ') + "abc\tdef\t(restore) " + expectedMessage + "\n");
}

}  // namespace
}  // namespace repo
