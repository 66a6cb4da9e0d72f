/*
 * Checks the command table by itself, then commands registered from it, and last the helpers that
 * prepare a server call and format its outcome. The table tests walk the rows and look them up by
 * path. The fixture tests register a command with a handler that just records its input, parse a
 * command line, run the action the tree selected and compare what the handler saw. That handler
 * contacts no server, so these tests cover parsing and dispatch alone.
 */
#include "cmd/servercommand.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/builtins/color.h"
#include "core/tavix_errors/tavix_errors.h"
#include "harness/run.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// Guards the rules that rows are written by; a row that breaks one is named by its path in the
// failure output.
TEST(ServerCommandTable, PathsAreUniqueAndAliasesNameCommandsOfTheirOwn) {
  std::set<std::string> paths;
  for (const ServerCommandDef& def : ServerCommandTable()) {
    SCOPED_TRACE(def.Path());
    EXPECT_TRUE(paths.insert(def.Path()).second) << "registered twice";
    EXPECT_TRUE(def.parent.empty() || !ServerGroupHelp(def.parent).empty()) << "unknown group";
    // The checks from here on concern aliases; an ordinary row is done.
    if (def.aliasOf.empty()) continue;
    const ServerCommandDef* named = FindServerCommand(def.aliasOf);
    // ASSERT rather than EXPECT, as the next line would dereference a null pointer.
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(named->aliasOf.empty()) << "an alias of an alias";
    EXPECT_TRUE(def.flags.empty()) << "an alias has the flags of the command it names";
  }
  EXPECT_EQ(FindServerCommand("get nothing"), nullptr);
  ASSERT_NE(FindServerCommand("create client"), nullptr);
  EXPECT_EQ(FindServerCommand("create client")->minArgs, 2);
}

TEST(ServerCommandTable, FindsEveryRowByItsPathAndNothingNearIt) {
  for (const ServerCommandDef& def : ServerCommandTable()) {
    SCOPED_TRACE(def.Path());
    // Compares addresses, so a copy of the row or another row with the same path would fail. This
    // needs the loop to take the rows by reference.
    EXPECT_EQ(FindServerCommand(def.Path()), &def);
  }
  // Each path is one small change away from a real one, to exercise the length, blank, group and
  // name checks of the lookup.
  const struct {
    const char* name;
    std::string_view path;
  } nearMisses[] = {
      {"the group alone", "get"},
      {"no blank", "getchangelists"},
      {"two blanks", "get  changelists"},
      {"a longer name", "get changelistsx"},
      {"a shorter name", "get changelist"},
      {"a longer group", "xget changelists"},
      {"another group", "fetch changelist"},
      {"a trailing blank", "get changelists "},
      {"a root command under a group", "get ping"},
      {"empty", ""},
  };
  for (const auto& miss : nearMisses) {
    EXPECT_EQ(FindServerCommand(miss.path), nullptr) << miss.name;
  }
}

// A command registered from the table, parsed as the program parses it.
class Registered : public ::testing::Test {
 protected:
  struct Seen {
    int runs = 0;
    std::vector<std::string> args;
    ServerFlags flags;
  };

  // The handler counts its runs but overwrites the arguments and flags, so after several runs
  // seen_ holds those of the last one.
  CLI::App* add(std::string_view path) {
    return AddServerCommand(tree_, path, [this](Invocation& inv, const ServerFlags& flags) {
      ++seen_.runs;
      seen_.args = inv.args;
      seen_.flags = flags;
      return builtins::Result<Reply>(Reply());
    });
  }
  // Parses and runs the command line (without the program name); false when
  // the framework refuses it.
  bool run(std::vector<std::string> args) {
    // CLI11 takes a vector of arguments in reverse order: {"get", "streams"} has to arrive as
    // {"streams", "get"}.
    std::reverse(args.begin(), args.end());
    try {
      root_.parse(args);
    } catch (const CLI::ParseError&) {
      return false;
    }
    // CLI11 can keep arguments it doesn't recognise instead of throwing. Passing true also
    // collects those left over in subcommands.
    if (!root_.remaining(true).empty()) return false;  // an unknown flag
    const Tree::Selection& selected = tree_.Selected();
    // A line that parses but selects no command has no action to call.
    if (!selected.action) return false;
    Invocation inv{.path = "", .args = *selected.args, .flags = {}, .out = out_, .recordUsage = {}};
    return selected.action(inv).ok();
  }

  CLI::App root_{"test", "tavix"};
  // Holds the address of root_, so it must stay declared after it: members are constructed in
  // order of declaration.
  Tree tree_{&root_};
  print::Output out_{print::Format::Human, [](std::string_view) { return builtins::Error(); }};
  Seen seen_;
};

TEST_F(Registered, FlagsHaveTheirTypesAndDefaults) {
  CLI::App* streams = add("get streams");
  ASSERT_NE(streams, nullptr);
  EXPECT_EQ(streams->get_description(), "Returns the q7 streams of the server.");
  EXPECT_EQ(root_.get_subcommand("get")->get_description(), "Main command for all get operations.");
  ASSERT_TRUE(run({"get", "streams"}));
  EXPECT_EQ(seen_.flags.Int("max"), 100);
  EXPECT_TRUE(seen_.flags.List("filter").empty());
  EXPECT_EQ(seen_.flags.Text("port"), "");
  EXPECT_FALSE(seen_.flags.Defines("hostname"));

  // Mixes both ways of writing a value and repeats --filter. The final "x" lands in the arguments,
  // which shows that each --filter takes one value and not all that follow.
  ASSERT_TRUE(run({"get", "streams", "--filter", "Owner=alice", "--max=7", "--filter", "Type=release", "x"}));
  EXPECT_EQ(seen_.flags.List("filter"), (std::vector<std::string>{"Owner=alice", "Type=release"}));
  EXPECT_EQ(seen_.flags.Int("max"), 7);
  EXPECT_EQ(seen_.args, std::vector<std::string>{"x"});
}

TEST_F(Registered, TheFrameworkRefusesWhatTheTableDoesNotAllow) {
  add("get streams");
  // Has no flags, so --max in the first case below is known to `get streams` but not here.
  add("get users");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{
           {"a flag of another command", {"get", "users", "--max", "3"}},
           {"text for an integer", {"get", "streams", "--max", "many"}},
           {"a shorthand nobody defines", {"get", "streams", "-x"}},
       }) {
    EXPECT_FALSE(run(c.args)) << c.name;
  }
  // The handler must not have run for any of the cases, beyond run() returning false.
  EXPECT_EQ(seen_.runs, 0);
}

TEST_F(Registered, AliasesRunTheCommandTheyNameWithItsFlags) {
  // The alias isn't added separately: registering the named command also registers `get user`.
  add("get ticket");
  CLI::App* alias = root_.get_subcommand("get")->get_subcommand("user");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->get_description(), "(alias of tavix get ticket)");
  ASSERT_TRUE(run({"get", "user", "--port", "host:1666"}));
  EXPECT_EQ(seen_.runs, 1);
  EXPECT_EQ(seen_.flags.Text("port"), "host:1666");
}

TEST_F(Registered, ShorthandsArgumentRulesAndGroups) {
  add("remove client");
  ASSERT_TRUE(run({"remove", "client", "ws"}));
  // Checks that the minimum reaches the selection. run() itself doesn't compare it with the
  // arguments.
  EXPECT_EQ(tree_.Selected().minArgs, 1);
  EXPECT_EQ(root_.get_subcommand("remove")->get_description(), "Parent command to handle all delete operations.");
}

TEST(ServerRunShape, CallOptionsTakeOverridesOnlyWhenGiven) {
  harness::TempDir home;
  harness::UseCleanTavixEnvironment(home.path());
  print::Output out(print::Format::Human, [](std::string_view) { return builtins::Error(); });
  Invocation inv{.path = "", .args = {}, .flags = {}, .out = out, .recordUsage = {}};
  inv.flags.workdir = home.path();
  ServerFlags flags;
  auto options = ServerCallOptions(inv, flags);
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->Cwd, home.path());
  EXPECT_EQ(options->Port, "");
  EXPECT_EQ(options->User, "");
  EXPECT_TRUE(options->Client.empty() && options->Host.empty() && !options->HasProgress);

  // Defining a flag isn't the same as giving it: --user is defined but never set, and the user in
  // the options stays empty.
  flags.Define({"port", "", FlagType::Text, 0, ""});
  flags.Define({"user", "", FlagType::Text, 0, ""});
  // Writes the value without a parser. The slot holds a string because the flag was defined as
  // text.
  std::get<std::string>(flags.Slot("port")) = "127.0.0.1:9";
  options = ServerCallOptions(inv, flags);
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->Port, "127.0.0.1:9");
  EXPECT_EQ(options->User, "");
}

TEST(ServerRunShape, NoResponseNamesTheServerWhenThereIsOne) {
  harness::TempDir home;
  harness::UseCleanTavixEnvironment(home.path());
  // An empty port must drop the whole "at ..." part, not leave it without an address.
  for (auto [port, message] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:9", "No response from q7 server at 127.0.0.1:9."},
           {"", "No response from q7."},
       }) {
    tavix::GlobalFlags options;
    options.Port = port;
    builtins::Error err = NoResponseError(options);
    const auto* error = err.As<te::TavixError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Category, "connection");
    EXPECT_EQ(error->Code, 1);
    EXPECT_EQ(error->ShortDesc, "no response");
    EXPECT_EQ(error->Message(), message);
  }
}

// The colour switch is shared state, so the test ends with it off. The expected text is built with
// the same colour functions, which tests the choice of colour rather than the escape codes.
TEST(ServerRunShape, MessageLinesAreGreenOrYellowForWarnings) {
  builtins::SetColorEnabled(true);
  tavix::TavixMessage info{.SeverityCode = 1, .Message = "done"};
  tavix::TavixMessage warning{.SeverityCode = 2, .Message = "careful"};
  EXPECT_EQ(MessageLines({info, warning}), builtins::Green("done") + "\n" + builtins::Yellow("careful") + "\n");
  builtins::SetColorEnabled(false);
  EXPECT_EQ(MessageLines({info, warning}), "done\ncareful\n");
  EXPECT_EQ(MessageLines({}), "");
}

}  // namespace
}  // namespace cmd
