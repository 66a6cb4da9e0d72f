/*
 * Drives the configuration code through real files: a test writes YAML into its own temporary
 * folder, loads it and asks which paths the resulting rules ignore. The two environment variables
 * that serve as fallbacks are cleared before a test and put back after it, so settings of the
 * calling shell cannot change a result. Reading goes through one helper that picks the file by
 * working directory and flag and replaces the held configuration only on success. The writing
 * tests compare the exact bytes, the file mode and the folder content, and the example tests feed
 * the generated text back into the reader.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/builtins/color.h"
#include "harness/run.h"

namespace config {
namespace {

using builtins::NewAbsPath;
using builtins::NewRelPath;

constexpr const char* kSyntaxVar = "TAVIX_CONFIG_IGNORE_PATTERN_MATCHING";
constexpr const char* kItemsVar = "TAVIX_CONFIG_IGNORE_ITEMS";

// The mask can only be read by setting it, so it is set to 0 and put back at once. Between the two
// calls the whole process runs with mask 0, so no other thread may create files meanwhile.
mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A file that cannot be opened gives the empty string, not a failure, so a comparison with the
// expected text is what reveals a missing file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class ConfigTest : public ::testing::Test {
 protected:
  // Values are saved in the order syntax, items. TearDown finds them by index, so its list of
  // names must keep the same order.
  void SetUp() override {
    for (const char* name : {kSyntaxVar, kItemsVar}) {
      const char* value = std::getenv(name);
      // nullopt stands for a variable that was not set, which is different from one set to the
      // empty text; TearDown unsets the first and restores the second.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    const char* names[] = {kSyntaxVar, kItemsVar};
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(names[i]);
      }
    }
    // The colour switch outlives the test object. Resetting it here also covers a test that
    // stopped at a failed ASSERT with colour still on.
    builtins::SetColorEnabled(false);
  }

  AbsPath workdir() const { return NewAbsPath(dir_.path()); }
  std::string configFile() const { return dir_ / ".tavixconfig.yaml"; }
  void writeConfig(const std::string& text) const { harness::WriteFile(configFile(), text); }

  // Reads the workspace's file (or the --config file) into current_; an error
  // leaves current_ as it was.
  Error tryRead() {
    // An empty configFlag_ selects the workspace file, so a test opts into the flag simply by
    // assigning the member before it reads.
    Result<Configuration> read = ReadConfig(ConfigPath(workdir(), configFlag_));
    // Returning before the assignment is what leaves the earlier rules in force after a failed
    // read.
    if (!read.ok()) return read.error();
    current_ = std::move(*read);
    return {};
  }
  // The same; the read must succeed.
  void read() {
    // A failed ASSERT leaves only this helper, not the test that called it. The test then goes on
    // with the old current_, and its later checks may fail as a consequence.
    Error err = tryRead();
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  bool ignored(const std::string& path) const { return current_.IsIgnored(NewRelPath(path)); }

  // Starts without rules, so before the first successful read no path is ignored.
  Configuration current_;
  AbsPath configFlag_;
  harness::TempDir dir_;
  std::vector<std::optional<std::string>> saved_;
};

// The pattern ".*" would match any path, so a fallback applied without a file would show at once
// in the first check.
TEST_F(ConfigTest, NoFileMeansNothingIgnoredWhateverTheEnvironment) {
  setenv(kSyntaxVar, "regex", 1);
  setenv(kItemsVar, ".*", 1);
  read();
  EXPECT_FALSE(ignored("a.tmp"));
  EXPECT_EQ(current_.CompiledIgnore, nullptr);
  EXPECT_TRUE(current_.GetPath().empty());
}

// Each case writes a file, sets the environment, reads, and checks paths.
struct RuleCase {
  // Becomes the last part of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  std::string name;
  std::string file;
  // nullopt leaves the variable unset, as SetUp left it; an empty text would set it to nothing.
  std::optional<std::string> syntaxVar;
  std::optional<std::string> itemsVar;
  std::vector<std::string> ignoredPaths;
  std::vector<std::string> keptPaths;
};

class ConfigRulesTest : public ConfigTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ConfigRulesTest, IgnoresExactlyTheMatchingPaths) {
  const RuleCase& c = GetParam();
  // The variables have to be set before the read, because the rules are compiled then and later
  // changes would not reach them.
  if (c.syntaxVar) setenv(kSyntaxVar, c.syntaxVar->c_str(), 1);
  if (c.itemsVar) setenv(kItemsVar, c.itemsVar->c_str(), 1);
  writeConfig(c.file);
  read();
  for (const std::string& path : c.ignoredPaths) EXPECT_TRUE(ignored(path)) << path;
  for (const std::string& path : c.keptPaths) EXPECT_FALSE(ignored(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigRulesTest,
    ::testing::Values(
        RuleCase{"GlobItemsFromEnvironment", "ignore:\n  pattern_matching: glob\n", std::nullopt, "*.tmp,build/*",
                 {"a.tmp", "build/x"}, {"src/a.tmp", "build/x/y", "a.tmpx"}},
        RuleCase{"SyntaxFromEnvironment", "ignore:\n  items: ['*.psd']\n", "glob", std::nullopt, {"a.psd"},
                 {"art/a.psd"}},
        RuleCase{"FileItemsWinOverEnvironment", "ignore:\n  pattern_matching: glob\n  items: ['*.psd']\n",
                 "regex", "*.tmp", {"a.psd"}, {"a.tmp"}},
        RuleCase{"EmptyRegexFromUnsetItemsMatchesAll", "ignore:\n  pattern_matching: regex\n", std::nullopt,
                 std::nullopt, {"a", "deep/path/b.txt"}, {}},
        RuleCase{"EmptyGlobMatchesNothing", "ignore:\n  pattern_matching: glob\n", std::nullopt, std::nullopt, {},
                 {"a", "b/c"}},
        RuleCase{"EmptyTavixignoreMatchesNothing", "ignore:\n  pattern_matching: tavixignore\n", std::nullopt,
                 std::nullopt, {}, {"a", "b/c"}},
        RuleCase{"SyntaxNameIsCaseSensitive", "ignore:\n  pattern_matching: Glob\n  items: ['*']\n", std::nullopt,
                 std::nullopt, {}, {"a"}},
        RuleCase{"UnknownSyntaxIgnoresNothing", "ignore:\n  pattern_matching: fnmatch\n  items: ['*']\n",
                 std::nullopt, std::nullopt, {}, {"a"}},
        RuleCase{"TavixignoreExtensionBelowTopLevel", "ignore:\n  pattern_matching: tavixignore\n  items: ['*.psd']\n",
                 std::nullopt, std::nullopt, {"art/a.psd", "art/x/a.psd", "art/.psd"}, {"a.psd", "art/a.psdx"}},
        RuleCase{"TavixignoreDoubleStarAndBraces",
                 "ignore:\n  pattern_matching: tavixignore\n  items: ['SourceArt/**/*.{tga,psd}', 'Saved/**']\n",
                 std::nullopt, std::nullopt, {"SourceArt/a.tga", "SourceArt/x/y/b.psd", "Saved", "Saved/Logs/x.log"},
                 {"SourceArt/a.png", "Other/a.tga"}},
        RuleCase{"GlobTopLevelOnly", "ignore:\n  pattern_matching: glob\n  items: ['*.psd']\n", std::nullopt,
                 std::nullopt, {"a.psd"}, {"art/a.psd"}},
        RuleCase{"GlobMalformedItemMatchesNothing", "ignore:\n  pattern_matching: glob\n  items: ['[a', '*.psd']\n",
                 std::nullopt, std::nullopt, {"a.psd"}, {"[a", "a"}},
        RuleCase{"RegexSearchesAnywhere", "ignore:\n  pattern_matching: regex\n  items: ['\\.psd$']\n", std::nullopt,
                 std::nullopt, {"a.psd", "art/a.psd"}, {"a.psd.bak"}},
        RuleCase{"RegexAnchoredAndCaseFlag",
                 "ignore:\n  pattern_matching: regex\n  items: ['^Plugins/[^/]+/Binaries/', '(?i)\\.TMP$']\n",
                 std::nullopt, std::nullopt, {"Plugins/X/Binaries/a.dll", "a.tmp"}, {"Game/Plugins/X/Binaries/a"}},
        RuleCase{"OtherKeysAndNullsAreSkipped",
                 "editor: {theme: dark}\nignore:\n  pattern_matching: glob\n  items: [~, '*.log']\nextra: [1, 2]\n",
                 std::nullopt, std::nullopt, {"a.log"}, {"a"}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// The first item is valid and would match "x" by itself. The last check therefore shows that one
// bad pattern rejects the whole set instead of leaving the good ones installed.
TEST_F(ConfigTest, InvalidRegexIsAnErrorAndInstallsNoMatcher) {
  writeConfig("ignore:\n  pattern_matching: regex\n  items: ['x', '(']\n");
  Error err = tryRead();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("\"(\""), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("missing )"), std::string::npos) << err.Message();
  EXPECT_FALSE(ignored("x"));
}

// A working configuration is loaded first, so that the loop can tell kept rules from rules that
// were cleared or replaced.
TEST_F(ConfigTest, BadYamlIsAnErrorAndKeepsTheCurrentConfiguration) {
  writeConfig("ignore:\n  pattern_matching: glob\n  items: ['*.psd']\n");
  read();
  ASSERT_TRUE(ignored("a.psd"));

  // The unclosed list and the tab indentation are syntax errors; the others are well-formed YAML
  // whose values have the wrong shape. Both kinds must be reported with the same prefix.
  const std::string badFiles[] = {
      "ignore:\n  pattern_matching: glob\n  items: [unclosed\n",
      "ignore:\n  pattern_matching: glob\n  items: '*.tmp'\n",  // a text where a list belongs
      "ignore:\n  pattern_matching: [glob]\n",
      "ignore:\n  items: [[nested]]\n",
      "ignore: glob\n",
      "- a list\n",
      "ignore:\n\titems: []\n",
  };
  for (const std::string& text : badFiles) {
    writeConfig(text);
    Error err = tryRead();
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_TRUE(err.Message().starts_with("cannot parse config file " + configFile() + ": ")) << err.Message();
    // The message has to stay on one line, even though the parser was given text of several lines.
    EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
    EXPECT_TRUE(ignored("a.psd")) << text;
    // Some of the bad files name glob rules of their own, such as '*.tmp'; a partly applied file
    // would make this path ignored.
    EXPECT_FALSE(ignored("a.tmp")) << text;
  }
}

// A file that cannot be opened is no file: no rules, and no error.
TEST_F(ConfigTest, UnopenableFileMeansNoRules) {
  writeConfig("ignore:\n  pattern_matching: glob\n  items: ['*.psd']\n");
  read();
  ASSERT_TRUE(ignored("a.psd"));
  // symlink fails when the name is taken, so the file goes first. The link then exists as a
  // directory entry, but opening it fails because its target does not exist.
  ASSERT_EQ(unlink(configFile().c_str()), 0);
  ASSERT_EQ(symlink("nowhere", configFile().c_str()), 0);
  read();
  EXPECT_FALSE(ignored("a.psd"));
  EXPECT_TRUE(current_.GetPath().empty());
}

// A folder can be opened for reading and fails only at the read itself, so it does not count as a
// file that is absent.
TEST_F(ConfigTest, ConfigPathNamingAFolderIsAReadError) {
  ASSERT_EQ(mkdir(configFile().c_str(), 0755), 0);
  Error err = tryRead();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find(configFile()), std::string::npos) << err.Message();
}

// The two files ignore disjoint sets of paths, so the answers for "a.psd" and "a.tmp" show which
// of them was read.
TEST_F(ConfigTest, ConfigFlagRelativeToCurrentDirectory) {
  harness::WriteFile(dir_ / "team.yaml", "ignore:\n  pattern_matching: glob\n  items: ['*.psd']\n");
  writeConfig("ignore:\n  pattern_matching: glob\n  items: ['*.tmp']\n");
  configFlag_ = ResolveConfigFlag(workdir(), "./team.yaml");
  // Once a flag file is given the working directory no longer matters, hence the unrelated folder.
  EXPECT_EQ(ConfigPath(NewAbsPath("/elsewhere"), configFlag_).String(), dir_ / "team.yaml");
  // A repository open reads that file, not the workspace's own.
  read();
  EXPECT_EQ(current_.GetPath().String(), dir_ / "team.yaml");
  EXPECT_TRUE(ignored("a.psd"));
  EXPECT_FALSE(ignored("a.tmp"));
}

TEST_F(ConfigTest, ConfigFlagNotStartingWithDotIsUsedUnchanged) {
  std::string file = dir_ / "team.yaml";
  harness::WriteFile(file, "ignore:\n  pattern_matching: glob\n  items: ['*.psd']\n");
  // The current directory given here does not hold the file. Joining the value to it would name a
  // missing file, and the read would yield no rules.
  configFlag_ = ResolveConfigFlag(NewAbsPath("/somewhere/else"), file);
  read();
  EXPECT_EQ(current_.GetPath().String(), file);
  EXPECT_TRUE(ignored("a.psd"));
}

// A flag naming a missing file does not fall back to the workspace file: "a.tmp" would be ignored
// if it did.
TEST_F(ConfigTest, MissingConfigFlagFileHidesTheWorkspaceFile) {
  writeConfig("ignore:\n  pattern_matching: glob\n  items: ['*.tmp']\n");
  configFlag_ = ResolveConfigFlag(workdir(), "./missing.yaml");
  read();
  EXPECT_FALSE(ignored("a.tmp"));
  EXPECT_TRUE(current_.GetPath().empty());
}

TEST_F(ConfigTest, WithoutFlagTheWorkspaceFileIsRead) {
  EXPECT_TRUE(ResolveConfigFlag(workdir(), "").empty());
  EXPECT_EQ(ConfigPath(workdir(), {}).String(), configFile());
  writeConfig("ignore:\n  pattern_matching: glob\n  items: ['*.tmp']\n");
  read();
  EXPECT_TRUE(ignored("a.tmp"));
  EXPECT_EQ(current_.GetPath().String(), configFile());
}

// Cutting "a, b,,c" keeps the blank in " b" and the empty piece between the two adjacent commas.
// The variable is looked up at each call, so the same object answers differently after unsetenv.
TEST_F(ConfigTest, EnvironmentItemsAreCutAtEveryCommaUntrimmed) {
  setenv(kItemsVar, "a, b,,c", 1);
  ignoreConfig ignore;
  EXPECT_EQ(ignore.GetItems(), (std::vector<std::string>{"a", " b", "", "c"}));
  unsetenv(kItemsVar);
  EXPECT_EQ(ignore.GetItems(), (std::vector<std::string>{""}));
  ignore.Items = {"x"};
  EXPECT_EQ(ignore.GetItems(), (std::vector<std::string>{"x"}));
}

TEST_F(ConfigTest, WriteConfigRoundTrip) {
  // The sections are listed out of order on purpose, and "4.2" is a text that looks like a number,
  // so sorting and quoting both show in the output.
  Section document{
      {"ignore", Value(Section{{"pattern_matching", Value("tavixignore")},
                               {"items", Value(Value::List{Value("*.psd"), Value("Saved/**")})}})},
      {"editor", Value(Section{{"tabs", Value(int64_t{4})}, {"wrap", Value(true)}, {"ratio", Value("4.2")}})},
  };
  Error err = WriteConfig(ConfigPath(workdir(), {}), document);
  ASSERT_TRUE(err.ok()) << err.Message();

  std::string text = readFile(configFile());
  EXPECT_EQ(text,
            "editor:\n"
            "    ratio: \"4.2\"\n"
            "    tabs: 4\n"
            "    wrap: true\n"
            "ignore:\n"
            "    items:\n"
            "        - \"*.psd\"\n"
            "        - Saved/**\n"
            "    pattern_matching: tavixignore\n");
  struct stat st;
  ASSERT_EQ(stat(configFile().c_str(), &st), 0);
  // The mask of the process still applies to a new file: with 022 the mode stays 0644, with 077 it
  // becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~currentUmask());

  auto back = ReadDocument(NewAbsPath(configFile()));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, document);

  read();
  EXPECT_TRUE(ignored("art/a.psd"));
  EXPECT_TRUE(ignored("Saved/x"));
  EXPECT_FALSE(ignored("a.psd"));
  // Only the file itself is in the folder: no temporary file is left.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".tavixconfig.yaml"});
}

TEST_F(ConfigTest, WriteConfigKeepsPermissionAndLinks) {
  std::string shared = dir_ / "shared.yaml";
  harness::WriteFile(shared, "old: 1\n");
  // 0600 differs from the mode of a new file, so a writer that recreated the file without copying
  // its mode would be noticed.
  ASSERT_EQ(chmod(shared.c_str(), 0600), 0);
  ASSERT_EQ(symlink(shared.c_str(), configFile().c_str()), 0);

  Error err = WriteConfig(ConfigPath(workdir(), {}), Section{{"new", Value(2)}});
  ASSERT_TRUE(err.ok()) << err.Message();
  struct stat st;
  // lstat looks at the link itself. A writer that renamed its new file over the link's name would
  // leave a regular file here and the shared file unchanged.
  ASSERT_EQ(lstat(configFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(shared), "new: 2\n");
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, WriteConfigGoesToTheConfigFlagFile) {
  std::string team = dir_ / "team.yaml";
  harness::WriteFile(team, "");
  ASSERT_TRUE(WriteConfig(ConfigPath(NewAbsPath("/elsewhere"), NewAbsPath(team)), Section{{"a", Value("b")}}).ok());
  EXPECT_EQ(readFile(team), "a: b\n");
}

// The folders above the file are not created on the way; the write reports an error instead.
TEST_F(ConfigTest, WriteConfigIntoMissingFolderFails) {
  Error err = WriteConfig(ConfigPath(NewAbsPath(dir_ / "no/such/folder"), {}), Section{{"a", Value(1)}});
  EXPECT_FALSE(err.ok());
}

TEST_F(ConfigTest, ExampleConfigReadsBackAsTheRegexRules) {
  // Colour escapes would become part of the text and it could no longer be read back as YAML.
  builtins::SetColorEnabled(false);
  std::string example = GetExampleConfig("test");
  EXPECT_TRUE(example.starts_with("# An example of a tavix config .yaml file for tavix version ")) << example;
  EXPECT_NE(example.find("\n\nignore:\n  # Tavix allows different techniques to define ignored filepaths:\n"),
            std::string::npos);
  EXPECT_NE(example.find("\n  pattern_matching: regex\n  items:\n"
                         "    - '^.*\\.(xcodeproj|xcworkspace|sln|suo|opensdf|sdf|VC.db|VC.opendb)$'\n"
                         "    - 'Plugins/[^/]+/Binaries/'\n\n"),
            std::string::npos)
      << example;
  EXPECT_TRUE(example.ends_with(
      "  #   - \"SourceArt/**/*.tga\"  # recursively ignore all files in all subdirs of SourceArt that end with "
      "`.tga`\n"));
  EXPECT_EQ(std::count(example.begin(), example.end(), '\n'), 25);

  writeConfig(example);
  read();
  EXPECT_EQ(current_.Ignore.PatternMatching, "regex");
  // Only the two regular expressions count; the items of the other syntaxes stand in comment lines
  // and must not reach the list.
  EXPECT_EQ(current_.Ignore.Items.size(), 2u);
  EXPECT_TRUE(ignored("Game.sln"));
  EXPECT_TRUE(ignored("Plugins/Foo/Binaries/x.dll"));
  EXPECT_FALSE(ignored("Content/hero.png"));
}

TEST_F(ConfigTest, IgnoreExampleIndentsNonEmptyLines) {
  builtins::SetColorEnabled(false);
  std::string level2 = GetIgnoreExampleConfig(2);
  std::istringstream lines(level2);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    if (line.empty()) continue;
    // Indent 2 puts four blanks before a line. List items are nested one level deeper in the text,
    // so they begin with six.
    EXPECT_TRUE((line.starts_with("    ") && line[4] != ' ') || line.starts_with("      - ")) << line;
  }
  // The full example has 25 lines; this part lacks its title line, the blank line after it and
  // "ignore:", which leaves 22.
  EXPECT_EQ(count, 22);
  EXPECT_EQ(GetIgnoreExampleConfig(1), GetExampleConfig("test").substr(GetExampleConfig("test").find("  # Tavix")));
}

TEST_F(ConfigTest, ExampleIsColouredOnlyWithColourOn) {
  builtins::SetColorEnabled(true);
  std::string coloured = GetIgnoreExampleConfig(1);
  // The escape starts directly before the "#", so the indentation stays outside the coloured part.
  // The three numbers after "38;2;" are red, green and blue.
  EXPECT_NE(coloured.find("\x1b[38;2;106;153;86m# Tavix allows"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[38;2;86;156;214mpattern_matching:\x1b[0m \x1b[38;2;206;145;120mregex\x1b[0m"),
            std::string::npos);
  builtins::SetColorEnabled(false);
  EXPECT_EQ(GetIgnoreExampleConfig(1).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace config
