#include "cmd/root.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/workdir/workdir.h"

namespace cmd {
namespace {

TEST(Validation, FormatsAndPromptModes) {
  for (const char* ok : {"", "human", "yaml", "json", "json-pretty", "bson", "msgpack", "proto"}) {
    EXPECT_TRUE(validateOutputOption(ok).ok()) << ok;
  }
  for (const char* bad : {"JSON", "xml", "json ", "Human"}) EXPECT_FALSE(validateOutputOption(bad).ok()) << bad;
  for (const char* ok : {"", "never", "auto", "always"}) EXPECT_TRUE(validatePromptOption(ok).ok()) << ok;
  for (const char* bad : {"Never", "no", "sometimes"}) EXPECT_FALSE(validatePromptOption(bad).ok()) << bad;
}

// The early pass reads the persistent flags as the command tree does: the
// order and spelling of flags never change what it finds.
class EarlyParse : public ::testing::Test {
 protected:
  EarlyParse() {
    buildRoot(root_, &showVersion_, &flags_);
    RegisterCommands(tree_);
  }
  PersistentFlags parse(const std::vector<std::string>& args) { return earlyParse(root_, args); }

  CLI::App root_{"test", "tavix"};
  bool showVersion_ = false;
  PersistentFlags flags_;
  Tree tree_{&root_};
};

// The help of a command and of every command below it, in tree order.
std::string helpBelow(CLI::App* app) {
  std::string text = app->help();
  for (CLI::App* sub : app->get_subcommands({})) text += helpBelow(sub);
  return text;
}

std::vector<std::string> topLevelWords(CLI::App& root) {
  std::vector<std::string> words;
  for (CLI::App* sub : root.get_subcommands({})) {
    words.push_back(sub->get_name());
    for (const std::string& alias : sub->get_aliases()) words.push_back(alias);
  }
  std::sort(words.begin(), words.end());
  return words;
}

// A run builds only the families that add its top-level command, so each
// family must list exactly the words it adds.
TEST(CommandFamilies, EachListsTheTopLevelWordsItAdds) {
  std::vector<std::vector<std::string>> listed = TopLevelWordsByFamily();
  ASSERT_FALSE(listed.empty());
  for (size_t i = 0; i < listed.size(); ++i) {
    CLI::App root("test", "tavix");
    Tree tree(&root);
    RegisterFamily(tree, i);
    std::sort(listed[i].begin(), listed[i].end());
    EXPECT_EQ(topLevelWords(root), listed[i]) << "family " << i;
  }
}

// A command built alone reads and prints as in the whole tree: the same
// commands below it, in the same order, with the same flags and help.
TEST(CommandFamilies, ACommandBuiltAloneIsTheOneOfTheWholeTree) {
  CLI::App whole("test", "tavix");
  Tree wholeTree(&whole);
  RegisterCommands(wholeTree);
  for (const std::string& word : topLevelWords(whole)) {
    CLI::App alone("test", "tavix");
    Tree aloneTree(&alone);
    ASSERT_TRUE(RegisterCommandsUnder(aloneTree, word)) << word;
    EXPECT_EQ(helpBelow(alone.get_subcommand(word)), helpBelow(whole.get_subcommand(word))) << word;
  }
  CLI::App none("test", "tavix");
  Tree noneTree(&none);
  EXPECT_FALSE(RegisterCommandsUnder(noneTree, "no-such-command"));
  EXPECT_TRUE(none.get_subcommands({}).empty());
}

// A command named by two words is built without the rest of its family and
// reads and prints as in the whole tree; a tree without a root knows the
// same paths.
TEST(CommandFamilies, ACommandOnItsPathIsTheOneOfTheWholeTree) {
  CLI::App whole("test", "tavix");
  Tree wholeTree(&whole);
  RegisterCommands(wholeTree);
  size_t checked = 0;
  for (CLI::App* top : whole.get_subcommands({})) {
    const std::string word = top->get_name();
    Tree names(nullptr);
    ASSERT_TRUE(RegisterCommandsUnder(names, word)) << word;
    EXPECT_TRUE(names.Has(word)) << word;
    for (CLI::App* sub : top->get_subcommands({})) {
      const std::string path = word + " " + sub->get_name();
      SCOPED_TRACE(path);
      EXPECT_TRUE(names.Has(path));
      CLI::App alone("test", "tavix");
      Tree aloneTree(&alone);
      aloneTree.Only(path);
      ASSERT_TRUE(RegisterCommandsUnder(aloneTree, word));
      ASSERT_EQ(alone.get_subcommands({}).size(), 1u);
      CLI::App* aloneTop = alone.get_subcommand(word);
      ASSERT_EQ(aloneTop->get_subcommands({}).size(), 1u);
      EXPECT_EQ(helpBelow(aloneTop->get_subcommand(sub->get_name())), helpBelow(sub));
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
  Tree names(nullptr);
  ASSERT_TRUE(RegisterCommandsUnder(names, "query"));
  EXPECT_FALSE(names.Has("query no-such-command"));
}

TEST_F(EarlyParse, ReadsPersistentFlagsAsTheCommandTreeDoes) {
  PersistentFlags f = parse({"tavix", "status", "-c", "my.yaml", "--profiletype=cpu", "--profilepath", "p"});
  EXPECT_EQ(f.config, "my.yaml");
  EXPECT_EQ(f.profileType, "cpu");
  EXPECT_EQ(f.profilePath, "p");
  // A command's own flag and its value are passed over.
  EXPECT_EQ(parse({"tavix", "create", "version", "-m", "--config", "--config", "late.yaml"}).config, "late.yaml");
  // A command's own boolean flag of a persistent name takes no value.
  PersistentFlags shadowed = parse({"tavix", "query", "repo", "graphql", "--config", "--status", "-c", "team.yaml"});
  EXPECT_EQ(shadowed.config, "team.yaml");
  EXPECT_EQ(parse({"tavix", "query", "repo", "graphql", "--config", "--status"}).config, "");
  // An attached short value, and a repeated flag whose last value wins.
  EXPECT_EQ(parse({"tavix", "status", "-cteam.yaml"}).config, "team.yaml");
  EXPECT_EQ(parse({"tavix", "--config", "one.yaml", "status", "--config=two.yaml"}).config, "two.yaml");
  PersistentFlags booleans = parse({"tavix", "--trace", "--no-color=false"});
  EXPECT_TRUE(booleans.trace);
  EXPECT_FALSE(booleans.noColor);
}

TEST_F(EarlyParse, EmptyValuesAreSpelledOut) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(emptyValuesSpelledOut(root_, {"tavix", "status", "--format="}), (Args{"tavix", "status", "--format", ""}));
  EXPECT_EQ(emptyValuesSpelledOut(root_, {"tavix", "restore", "version", "x", "--mode="}),
            (Args{"tavix", "restore", "version", "x", "--mode", ""}));
  // Flags without values and values given are left as they are.
  EXPECT_EQ(emptyValuesSpelledOut(root_, {"tavix", "status", "--trace=", "--format=json"}),
            (Args{"tavix", "status", "--trace=", "--format=json"}));
}

class WorkdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("cmd_workdir_" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
    unsetenv("TAVIX_WORKDIR");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(WorkdirTest, ResolvesFlagEnvironmentRegistryAndHome) {
  ASSERT_TRUE(workdir::Add("team/proj", "/srv/proj", false).ok());
  std::string home = (root_ / "home").string();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string flag;
    const char* env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"team/proj", nullptr, "/srv/proj"},
           {"other/name", nullptr, "other/name"},
           {"/single", nullptr, "/single"},
           {"~/work/", nullptr, home + "/work"},
           {"~", nullptr, home},
           {"/a\\b", nullptr, "/a\\b"},  // a backslash is part of a name
           {"", "/from/env", "/from/env"},
           {"", "", cwd},
           {"/flag/wins", "/from/env", "/flag/wins"},
       }) {
    if (c.env) {
      setenv("TAVIX_WORKDIR", c.env, 1);
    } else {
      unsetenv("TAVIX_WORKDIR");
    }
    auto got = resolveWorkdir(c.flag);
    ASSERT_TRUE(got.ok()) << c.flag << ": " << got.error().Message();
    EXPECT_EQ(got->String(), c.want) << c.flag;
  }
  auto bad = resolveWorkdir("~someone/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot expand user-specific home dir");
}

}  // namespace
}  // namespace cmd
