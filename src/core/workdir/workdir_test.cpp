/*
 * Exercises the registry through its public functions and compares the file on disk byte for byte,
 * so the written layout is under test as well as the values. The fixture points HOME and
 * XDG_CONFIG_HOME at a temporary folder, and tests either build the file with Add or plant
 * hand-written YAML with writeRegistry. An Error is true when it holds a failure, so ASSERT_FALSE
 * around Add or Remove means that the call succeeded.
 */
#include "core/workdir/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/print/decode_test_util.h"
#include "harness/run.h"

namespace workdir {
namespace {

// Every test gets its own HOME and preferences folder.
class WorkdirTest : public ::testing::Test {
 protected:
  // Both variables are set again before each test, so a test may unset one without affecting the
  // next.
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  }
  std::string registryPath() const { return home / "config/Tarnwell Tavix/workdirs.yaml"; }
  void writeRegistry(const std::string& content) const { harness::WriteFile(registryPath(), content); }
  std::string readRegistry() const { return harness::ReadFile(registryPath()); }

  // Built together with the fixture object, so the folder path is ready when SetUp reads it.
  harness::TempDir home;
};

TEST_F(WorkdirTest, LocationIsInsideThePreferencesFolder) {
  EXPECT_EQ(getWorkdirYamlPath().value().String(), registryPath());
  // With the variable gone, the same call has to fall back to .config under HOME, which also shows
  // that the location is not remembered between calls.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(getWorkdirYamlPath().value().String(), home / ".config/Tarnwell Tavix/workdirs.yaml");
}

TEST_F(WorkdirTest, AddWithoutRegistryCreatesFolderAndFile) {
  ASSERT_FALSE(Add("game", "/Users/someone/Projects/Game", false));
  EXPECT_EQ(readRegistry(), "mappings:\n    game: /Users/someone/Projects/Game\n");
  struct stat st;
  ASSERT_EQ(stat((home / "config/Tarnwell Tavix").c_str(), &st), 0);
  // 0755 has no write bits for group and others, so masking with 0022 changes nothing and the
  // expected mode is 0755. The check assumes a umask that takes away no more than those bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
  ASSERT_EQ(stat(registryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(GetPath("game").value(), "/Users/someone/Projects/Game");
  // Nothing but the registry is left in the folder (no temporary files).
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home / "config/Tarnwell Tavix")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(WorkdirTest, AddOfAKnownIdNeedsOverwrite) {
  ASSERT_FALSE(Add("proj", "~/proj", false));
  // The refused call must leave the stored path alone, which the next lookup confirms before the
  // overwrite is tried.
  Error err = Add("proj", "/elsewhere", false);
  EXPECT_EQ(err.Message(), "workdir 'proj' already known. Use --overwrite to overwrite it.");
  EXPECT_EQ(GetPath("proj").value(), "~/proj");  // stored unexpanded, unchanged
  ASSERT_FALSE(Add("proj", "/elsewhere", true));
  EXPECT_EQ(GetPath("proj").value(), "/elsewhere");
}

TEST_F(WorkdirTest, KeysAreSortedAndNumberLikeTextsQuoted) {
  ASSERT_FALSE(Add("zeta", "/z", false));
  ASSERT_FALSE(Add("2024", "/y2024", false));
  ASSERT_FALSE(Add("alpha", "true", false));
  // The ids went in as zeta, 2024, alpha and come out in byte order, digits before letters. "2024"
  // was also read back and rewritten by the later calls, so its quotes have to survive a reload as
  // well as the first write.
  EXPECT_EQ(readRegistry(), "mappings:\n    \"2024\": /y2024\n    alpha: \"true\"\n    zeta: /z\n");
  EXPECT_EQ(GetPath("2024").value(), "/y2024");
  EXPECT_EQ(GetPath("alpha").value(), "true");
}

TEST_F(WorkdirTest, TextsSurviveTheRoundTrip) {
  std::vector<std::string> texts = {
      "2024",  "1.5",     "0x1F",       "-7",          ".inf",    "true",  "False", "null", "~",
      "",      "yes",     "a: b",       "#hash",       "- dash",  "[x]",   "{y}",   "'q'", "\"dq\"",
      " lead", "trail ",  "x\ny",       "tab\there",   "\x01raw", "café",  "*ref", "&anchor", "!tag",
      "%dir",  "@at",     "C:\\Users\\me", "/Users/someone/My Projects/Game: 2", "+1", "1e5", ".5", "-.inf",
      "0o17",  "1.",      "0x",         "1e",          "1.2.3",   "e5",    std::string(80, '7')};
  // Characters YAML allows only escaped: another implementation's reader
  // takes the file too.
  const std::vector<std::string> escaped = {"del\x7f", "/p/nc\xef\xbf\xbe/\xef\xbf\xbf", "c1\xc2\x85\xc2\x9f",
                                            "sep\xe2\x80\xa8", "\xee\x80\x80" "0\xee\x80\x80"};
  // The last literal is split in front of the 0 because a \x escape takes in all hex digits that
  // follow it.
  texts.insert(texts.end(), escaped.begin(), escaped.end());
  // The text serves as id and path at once, so keys and values go through the same quoting. Each
  // call reloads and rewrites all earlier entries too.
  for (const std::string& text : texts) ASSERT_FALSE(Add(text, text, true)) << "[" << text << "]";
  // With exceptions turned off, a failed parse gives a discarded value, which the is_object check
  // below reports together with the decoded text.
  auto read = nlohmann::json::parse(print::testing::DecodeText("yaml", readRegistry()), nullptr, false);
  ASSERT_TRUE(read.is_object()) << print::testing::DecodeText("yaml", readRegistry());
  for (const std::string& text : escaped) EXPECT_EQ(read["mappings"][text], text) << "[" << text << "]";
  for (const std::string& text : texts) {
    auto got = GetPath(text);
    ASSERT_TRUE(got.ok()) << "[" << text << "]: " << got.error().Message();
    EXPECT_EQ(*got, text);
  }
  auto all = Mappings().value();
  ASSERT_TRUE(all.has_value());
  // Equal counts show that no two ids merged into one, as "1." and "1.5" or "" and "~" might if
  // they were read as something other than texts.
  EXPECT_EQ(all->size(), texts.size());
}

TEST_F(WorkdirTest, InvalidUtf8NeverCrashes) {
  std::string odd = "/bad\xff\xfe/path";
  // Either outcome of Add is accepted. If it reports success, a lookup may still fail, but it must
  // not return a different path.
  Error err = Add("odd", odd, false);
  if (!err) {
    auto got = GetPath("odd");  // either the same text back or a clear error
    if (got.ok()) {
      EXPECT_EQ(*got, odd);
    }
  }
}

// Bytes that are not UTF-8 in a text the emitter must quote (here because of
// a control character) would be written as replacement characters, so the
// entry would read back as another id or path.
TEST_F(WorkdirTest, EntriesThatWouldNotReadBackAreNeverWritten) {
  EXPECT_TRUE(Add("odd", "/bad\x12\xff", false));
  // save compares before it writes, so the refused first entry does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(registryPath()));

  const std::string handEdited = "mappings:\n    \"g\x9e\x12\": /g\n";
  writeRegistry(handEdited);
  // The new entry is fine by itself. It is refused because the whole document is checked, and the
  // old id with the stray byte would not read back.
  EXPECT_TRUE(Add("new", "/new", false));
  EXPECT_EQ(readRegistry(), handEdited);
  // Removing the entry itself leaves a registry that can be written.
  EXPECT_FALSE(Remove("g\x9e\x12"));
  EXPECT_EQ(readRegistry(), "mappings: {}\n");
}

TEST_F(WorkdirTest, RemoveOfTheOnlyIdLeavesAnEmptyMapping) {
  ASSERT_FALSE(Add("game", "/g", false));
  ASSERT_FALSE(Remove("game"));
  EXPECT_EQ(readRegistry(), "mappings: {}\n");
  EXPECT_EQ(GetPath("other").error().Message(), "no workdir 'other' in workdirs.yaml");
  // The optional holds an empty mapping here, not nullopt, because the `mappings` key is still in
  // the file.
  EXPECT_EQ(Mappings().value()->size(), 0u);
}

TEST_F(WorkdirTest, RemoveOfAnUnknownId) {
  ASSERT_FALSE(Add("game", "/g", false));
  EXPECT_EQ(Remove("nope").Message(), "unknown workdir 'nope'.");
  EXPECT_EQ(GetPath("game").value(), "/g");
}

TEST_F(WorkdirTest, MissingRegistryFile) {
  auto all = Mappings();
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(all->has_value());
  EXPECT_TRUE((*all)->empty());

  auto got = GetPath("game");
  ASSERT_FALSE(got.ok());
  // The read failure has to keep its kind on the way up, so that a caller can tell a missing
  // registry from a broken one.
  EXPECT_TRUE(got.error().IsNotExist()) << got.error().Message();

  Error err = Remove("game");
  EXPECT_TRUE(err.IsNotExist()) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(registryPath()));
}

TEST_F(WorkdirTest, OtherTopLevelKeysSurviveChanges) {
  writeRegistry(
      "version: '3'\n"
      "extra:\n  list: [1, two]\n  flag: true\n"
      "mappings:\n  old: /old\n");
  ASSERT_FALSE(Add("new", "/new", false));
  ASSERT_FALSE(Remove("old"));
  // Nested keys are sorted too, so flag now precedes list. The plain 1 and true stay bare because
  // they were read as plain scalars, while the single-quoted '3' comes back in double quotes,
  // since bare it would be a number.
  EXPECT_EQ(readRegistry(),
            "extra:\n"
            "    flag: true\n"
            "    list:\n"
            "        -   1\n"
            "        -   two\n"
            "mappings:\n"
            "    new: /new\n"
            "version: \"3\"\n");
}

TEST_F(WorkdirTest, GetPathOnHandEditedRegistries) {
  struct Case {
    const char* name;
    const char* content;
    const char* id;
    const char* want;  // the value, or the error message
    bool ok;
  };
  // The first group fails on the `mappings` key as a whole, the later ones on a single entry. In
  // "bare number key" the id a is present and valid, yet the 2024 beside it spoils the mapping.
  const std::vector<Case> cases = {
      {"empty file", "", "a", "no 'mappings' key in workdirs.yaml", false},
      {"only a comment", "# nothing\n", "a", "no 'mappings' key in workdirs.yaml", false},
      {"no mappings key", "other: 1\n", "a", "no 'mappings' key in workdirs.yaml", false},
      {"mappings is a list", "mappings: [a, b]\n", "a", "invalid 'mappings' key in workdirs.yaml", false},
      {"mappings is null", "mappings:\n", "a", "invalid 'mappings' key in workdirs.yaml", false},
      {"mappings is text", "mappings: text\n", "a", "invalid 'mappings' key in workdirs.yaml", false},
      {"bare number key", "mappings:\n  2024: /p\n  a: /a\n", "a", "invalid 'mappings' key in workdirs.yaml",
       false},
      {"quoted number key", "mappings:\n  '2024': /p\n", "2024", "/p", true},
      {"number value", "mappings:\n  a: 5\n", "a", "invalid workdir 'a' in workdirs.yaml", false},
      {"null value", "mappings:\n  a:\n", "a", "invalid workdir 'a' in workdirs.yaml", false},
      {"list value", "mappings:\n  a: [x]\n", "a", "invalid workdir 'a' in workdirs.yaml", false},
      {"quoted number value", "mappings:\n  a: \"5\"\n", "a", "5", true},
      {"absent id", "mappings:\n  a: /a\n", "b", "no workdir 'b' in workdirs.yaml", false},
  };
  for (const Case& c : cases) {
    writeRegistry(c.content);
    auto got = GetPath(c.id);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(WorkdirTest, CorruptRegistryIsAClearErrorForEveryOperation) {
  const std::vector<std::string> corrupt = {
      "mappings: [unclosed\n",
      "- a\n- b\n",  // not a mapping
      "just text\n",
      "mappings:\n  a: /a\n    b: bad indent\n",
      std::string(20000, '['),  // deep nesting
      std::string(20000, '{'),
      "mappings: {a: *nowhere}\n",
      std::string("\x00\x01\xff\xfe", 4),
  };
  for (const std::string& content : corrupt) {
    writeRegistry(content);
    // Two of the inputs are 20000 characters long, so failure messages show the first 20.
    std::string shown = content.substr(0, 20);
    auto got = GetPath("a");
    ASSERT_FALSE(got.ok()) << shown;
    // Parse errors name the full path, unlike the lookup errors above, which give just the file
    // name.
    EXPECT_NE(got.error().Message().find(registryPath()), std::string::npos) << got.error().Message();
    EXPECT_FALSE(Mappings().ok()) << shown;
    // Overwrite is on, so a failure here cannot come from the check for a known id.
    EXPECT_TRUE(Add("a", "/a", true)) << shown;
    EXPECT_TRUE(Remove("a")) << shown;
    EXPECT_EQ(readRegistry(), content) << "the file must stay as it was: " << shown;
  }
}

TEST_F(WorkdirTest, AddAndRemoveLeaveAnUnusableMappingUntouched) {
  const std::string content = "mappings:\n  2024: /p\n";
  writeRegistry(content);
  EXPECT_EQ(Add("a", "/a", false).Message(), "invalid 'mappings' key in workdirs.yaml");
  // The characters match the key, but the file holds the number 2024 and not a text, so the
  // mapping is refused before any comparison of ids.
  EXPECT_EQ(Remove("2024").Message(), "invalid 'mappings' key in workdirs.yaml");
  EXPECT_EQ(readRegistry(), content);

  writeRegistry("other: 1\n");
  EXPECT_EQ(Remove("a").Message(), "no 'mappings' key in workdirs.yaml");
  EXPECT_EQ(readRegistry(), "other: 1\n");
  // Add starts the key.
  ASSERT_FALSE(Add("a", "/a", false));
  // The emitter pads a value to the next indentation step: the key starts at column 4, "a:" ends
  // at 6 and the path begins at 8, hence two spaces. Longer keys such as "new:" already reach 8
  // and get one.
  EXPECT_EQ(readRegistry(), "mappings:\n    a:  /a\nother: 1\n");
}

TEST_F(WorkdirTest, MappingsGivesValuesAsRead) {
  writeRegistry("mappings:\n  a: /a\n  n: 5\n  b: true\n  z:\n");
  auto all = Mappings().value();
  ASSERT_TRUE(all.has_value());
  // The result is a std::map, so the ids come out sorted although the file lists n before b. The
  // plain scalars arrive as a number, a truth value and null.
  EXPECT_EQ(utils::Json(*all).dump(), R"({"a":"/a","b":true,"n":5,"z":null})");

  // These are the registries for which GetPath reports an error. Mappings succeeds on them and
  // returns no mapping, which differs from the empty one given for a missing file.
  for (const char* noMap : {"other: 1\n", "", "mappings: [a]\n", "mappings:\n  1: /p\n"}) {
    writeRegistry(noMap);
    auto none = Mappings();
    ASSERT_TRUE(none.ok()) << noMap;
    EXPECT_FALSE(none->has_value()) << noMap;
  }
}

TEST_F(WorkdirTest, UnwritableRegistryFolderIsAnError) {
  // The registry folder is a link to nowhere: reading finds no file, and the
  // folder cannot be made.
  std::filesystem::create_directories(home / "config");
  // mkdir reports that the link exists, and the stat that follows it finds nothing, so the error
  // comes from the final check in makeFolders.
  std::filesystem::create_symlink(home / "missing/deeper", home / "config/Tarnwell Tavix");
  Error err = Add("a", "/a", false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Tarnwell Tavix"), std::string::npos) << err.Message();
  // The link target must not have been created along the way.
  EXPECT_FALSE(std::filesystem::exists(home / "missing"));
}

}  // namespace
}  // namespace workdir
