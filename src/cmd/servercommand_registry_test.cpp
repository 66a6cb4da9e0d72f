// The command-line surface of the server workflow commands held against its
// expected form, written out here on its own: every command's words, group,
// argument rule, help texts and every flag with its shorthand, type, default
// and usage. The table of servercommand_table.cpp and the registered tree
// must both match it exactly.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/servercommand.h"

namespace cmd {
namespace {

// "…" in an expected text stands for any text (wording the program chooses).
constexpr std::string_view kAny = "…";

// Matches by recursion: the text before the first mark must be a prefix, then every possible
// length for the mark is tried until the rest of the pattern fits. For "…writable…" against "Make
// writable", the first mark takes "Make " and the second takes nothing. The arguments are not
// interchangeable, as a mark has its meaning only in the pattern.
bool textMatches(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find(kAny);
  // Without a mark the whole text must be equal. This also ends the recursion, so a pattern whose
  // last part is plain text has to reach the very end of the text.
  if (star == std::string_view::npos) return pattern == text;
  std::string_view head = pattern.substr(0, star);
  // The mark takes several bytes in UTF-8, so the skip uses its size and not 1.
  std::string_view rest = pattern.substr(star + kAny.size());
  if (!text.starts_with(head)) return false;
  // The bound includes text.size(), so the mark can also stand for everything that is left. With
  // "a…" against "ab" the empty rest matches only at position 2, the end of the text.
  for (size_t at = head.size(); at <= text.size(); ++at) {
    if (textMatches(rest, text.substr(at))) return true;
  }
  return false;
}

// The rows fill this struct by position, so the order of the fields is part of every entry below.
// A new field belongs at the end with a default, as withheld has, or the existing entries change
// meaning.
struct Flag {
  std::string name;
  std::string shorthand;
  FlagType type;
  // Compared with the table for every flag type, not just Int, so the entries of the other types
  // carry 0, the default of the table's own field.
  int intDefault;
  std::string usage;
  // Left out on purpose: a flag that would carry a secret on the command line.
  bool withheld = false;
};

// One expected command, again filled by position. It holds its own strings and does not refer to
// the table, so a change to the table alone shows up as a difference.
struct Row {
  std::string parent;
  std::string words;
  int minArgs;
  std::string shortHelp;
  std::vector<Flag> flags;  // for an alias, the flags of the command it names
  // Rows without help texts end after the flags. An alias row writes two empty braces for this
  // field and the example in order to reach aliasOf.
  std::string longHelp = {};
  std::string example = {};
  std::string aliasOf = {};

  std::string Name() const { return words.substr(0, words.find(' ')); }
  // This is the key for both FindServerCommand and the tree's Find. Parent "create" with words
  // "client [name] [path]" gives "create client", while an empty parent gives just the name,
  // without a leading blank.
  std::string Path() const { return parent.empty() ? Name() : parent + " " + Name(); }
};

constexpr FlagType T = FlagType::Text;
constexpr FlagType B = FlagType::Bool;
constexpr FlagType I = FlagType::Int;
constexpr FlagType L = FlagType::TextList;

const Flag kOverridePort{"port", "", T, 0, "Override Q7PORT environment variable."};
const Flag kOverrideUser{"user", "", T, 0, "Override Q7USER environment variable."};
// The same long names as the two overrides above, but with a shorthand and another usage text.
// Both are compared, so a row has to use the pair its command really offers: "login" takes -u and
// -p, "ping" takes only --port.
const Flag kLoginUser{"user", "u", T, 0, "the q7 user to login"};
const Flag kLoginPort{"port", "p", T, 0, "the q7 port to login"};

// Builds the whole expectation anew on each call. The order of the rows does not matter to the
// tests, which look commands up by path. Flag lists that a command shares with its alias are built
// once here, so the two rows cannot drift apart.
std::vector<Row> expectedRows() {
  const std::vector<Flag> createLock{{"exclusive", "", B, 0, "Only you can edit this file."}};
  // Used for "remove lock" and for its root alias "unlock". Both rows must carry it, because an
  // alias is checked against the flags of the command it names.
  const std::vector<Flag> removeLock{
      {"close", "", B, 0, "Reverts (but keeps changes) the file from the Tarnwell server when unlocking the file."}};
  // Besides the description, a changelist can be created from a whole form,
  // as the other create commands can.
  const std::vector<Flag> createChangelist{
      {"message", "m", T, 0, "Provide a description for the changelist."},
      {"spec-file", "", T, 0, "Provide a path to a q7 change spec file on disk."},
      {"spec-stdin", "", B, 0, "Provide a q7 change spec via stdin."}};
  // Both numbers are checked twice: as the table's intDefault and as the default string of the
  // registered option, where 128 has to appear as "128".
  const std::vector<Flag> fetchChangelists{
      {"from", "", I, 0, "Fetch the latest changes starting from the given change number."},
      {"max", "", I, 128, "Maximum number of changes to get."},
      {"all-streams", "", B, 0, "Fetch changes across all streams."}};
  // The two bounds and the count are Text flags although they carry numbers. Left unset they read
  // as an empty string, which a command can tell apart from a given 0; an Int flag could not show
  // that difference with a default of 0.
  const std::vector<Flag> getChangelists{
      {"upper-bound", "", T, 0, "Get changelists up to and including the given high number."},
      {"lower-bound", "", T, 0, "Get changelists from and including the given low number."},
      {"count", "", T, 0,
       "The number of changelists to return. Helpful if either upper-bound or lower-bound is unknown."},
      {"pending", "", B, 0, "Get only my pending changelists."}};
  const std::vector<Flag> ticket{kOverridePort, kOverrideUser};
  // An empty list is a real expectation: the reverse check in expectTableRow fails for any flag
  // the table adds to this command.
  const std::vector<Flag> removeChangelist{};
  const std::vector<Flag> submitChangelist{{"message", "m", T, 0, "Add a description for the changelist."}};
  // Here --message has no shorthand, unlike in the create and submit lists, and the shorthand is
  // compared exactly. The two path flags are lists, so each may be given more than once.
  const std::vector<Flag> updateChangelist{
      {"add", "", L, 0, "Provide staged file paths to add to this changelist."},
      {"remove", "", L, 0, "Provide file paths to move back to the default changelist."},
      {"message", "", T, 0, "Provide a new changelist description."}};

  // The mark before "| tavix login" stands for any text, so the sample command that pipes the
  // password in may be worded freely. All other characters, tabs and blank lines included, must
  // match.
  const std::string loginLong =
      "Sign in via a username and a password. For security reasons we do not provide a --password flag.\n"
      "\tThe password can be set multiple ways:\n"
      "\n"
      "  - Provide a password via the cli prompt.\n"
      "  - Provide a password via stdin. (…| tavix login --prompt never)\n"
      "  - Provide a password via an env variable. (tavix login --password-env ENV_THAT_HOLDS_MY_PASSWORD)\n"
      "\n";
  const std::string changelistsLong =
      "\n"
      "This command lists all the Tarnwell Changelists stored in the local cache.\n"
      "Update the cache using 'tavix fetch changelists'. When run with the flag --pending,\n"
      "this command returns the local pending changelists.";
  // Begins with a newline on purpose. The registration puts one more between the long help and the
  // example, so together they leave a blank line between the two in the footer. The example is
  // compared with the table by plain equality, so a mark would have no special meaning here.
  const std::string changelistsExample =
      "\n"
      "The flags --count, --upper-bound, and --lower-bound offer pagination utility and can be used as follows:\n"
      "\n"
      "  'tavix get cls --count 32'                          Returns the latest 32 changes.\n"
      "  'tavix get cls --count 32 --upper-bound 128'        Returns the 32 highest changes up to and including "
      "128 (if available).\n"
      "  'tavix get cls --count 32 --lower-bound 16'         Returns the 32 highest changes starting from and "
      "including 16 (if available).\n"
      "  'tavix get cls --lower-bound 16 --upper-bound 128'  Returns the changes starting from and including 16 "
      "(if available) up to and including 128 (if available).\n"
      "  'tavix get cls --lower-bound 16'                    Returns the latest changes starting from and "
      "including 16 (if available).\n";
  // Usage text is compared down to its line breaks. The "(default)" in it is only wording: the
  // flag is of type Text, so it is empty when not given, and its expected intDefault stays 0.
  const std::string depotTypes =
      "The type of the q7 depot. Unlike the q7 CLI, tavix defaults to type 'stream'.\n"
      "The following depot types are available:\n"
      "- stream (default)\n- local\n- remote\n- spec\n- unload\n- archive\n- tangent\n- graph\n- trait\n";
  const std::string streamTypes =
      "The type of the q7 depot. Unlike the q7 CLI, tavix defaults to type 'stream'.\n"
      "The following stream types are available:\n"
      "- mainline\n- development\n- sparsedev\n- release\n- sparserel\n- task\n- virtual\n";

  // Every path may occur once only, and every command of the table needs a row, aliases included.
  // A row for an alias repeats the flags of its target and names it last, as in "create lock" for
  // "lock".
  return {
      // --- the root ---
      {"", "checkout", -1, "Open a file for add or edit on the server.", {kLoginUser, kLoginPort}},
      {"", "lock", -1, "(alias of tavix create lock)", createLock, {}, {}, "create lock"},
      {"",
       "login",
       -1,
       "Sign in using credentials.",
       {kLoginUser, kLoginPort,
        {"password-env", "", T, 0, "Read the password from the given environment variable."},
        {"set-env", "", B, 0, "Write the --user and --port overrides to Q7USER and Q7PORT."}},
       loginLong},
      {"", "logout", -1, "Invalidate the q7 ticket.",
       {{"port", "p", T, 0, "invalidate the ticket for a specific server"},
        {"user", "u", T, 0, "invalidate a session of a different user (requires super user credentials)"}}},
      {"", "q7", -1, "Pipe a command through to the q7 api.",
       {{"proxy-stdin", "", L, 0, "add stdin values", true},
        {"secret-stdin", "", I, 0, "add secret stdin values"},
        {"generate-struct", "", B, 0, "…record declaration…q7 return value…"}}},
      {"", "ping", -1, "Try to connect to Tarnwell Server.", {kOverridePort}},
      {"", "release", -1, "Close or revert an open file from the server.",
       {kLoginUser, kLoginPort,
        {"discard-changes", "", B, 0,
         "Discard any local changes made to the file and sync it to the state of the server file."}}},
      {"", "resolve [files...]", -1, "Resolve file conflicts by choosing who's changes to keep.",
       {{"mine", "", B, 0, "Keep your changes"}, {"theirs", "", B, 0, "Discard your changes"}}},
      {"", "sync [cl]", -1, "Request the latest state of the depot and compare to the current client.",
       {{"max-file-output", "", I, 1024,
         "The maximum number of files to report. If the amount of synced files exceeds the value, we only print "
         "the total file count and size."},
        {"force", "", B, 0,
         "If a Tarnwell changelist is mapped to a local changelist, we restore the version without a sync. Use "
         "this flag to force a download and new version."}}},
      {"", "testprogress", -1, "Returns a progress to test marshaling.", {}},
      {"", "unlock", -1, "(alias of tavix remove lock)", removeLock, {}, {}, "remove lock"},

      // --- create ---
      {"create", "changelist", -1, "Create a Tarnwell changelist.", createChangelist},
      {"create", "cl", -1, "(alias of tavix create changelist)", createChangelist, {}, {}, "create changelist"},
      {"create", "client [name] [path]", 2, "Initialize a Tarnwell client.",
       {{"spec-file", "", T, 0, "Provide a path to a q7 client spec file on disk."},
        {"spec-stdin", "", B, 0, "Provide a q7 client spec file via stdin."},
        {"stream", "", T, 0, "Provide a stream. i.e. //depot/stream"},
        kOverridePort,
        kOverrideUser,
        {"q7config", "", T, 0,
         "The name of the Q7CONFIG file to create. If empty no config file is created. Use as --q7config "
         "\".q7config\""},
        {"overwrite", "", B, 0, "Overwrite an existing q7config file."},
        {"clobber", "", B, 0, "If set, a sync overwrites files in the workspace that changed offline."},
        {"allwrite", "", B, 0, "If set, files in the workspace are writable by default."}}},
      {"create", "depot [name]", -1, "Initialize a Tarnwell depot.",
       {{"spec-file", "", T, 0, "Provide a path to a q7 depot spec file on disk."},
        {"spec-stdin", "", B, 0, "Provide a q7 depot spec file via stdin."},
        {"type", "", T, 0, depotTypes}}},
      {"create", "lock [filepath, ...]", -1, "Lock the given files in Tarnwell.", createLock,
       "Locks the given files in Tarnwell. and also opens the path for edit if not already opened in our "
       "workspace."},
      {"create", "q7config path", 1, "Initialize a .q7config file.",
       {{"port", "", T, 0, "Provide the Tarnwell port."},
        {"user", "", T, 0, "Provide the Tarnwell user."},
        {"client", "", T, 0, "Provide the Tarnwell client."},
        {"overwrite", "", B, 0, "Overwrite the config file is already present at the given path."}}},
      {"create", "q7ignore path", 1, "Initialize a .q7ignore file.", {}},
      {"create", "stream [//depot/streamname]", -1, "Initialize a Tarnwell stream.",
       {{"spec-file", "", T, 0, "Provide a path to a q7 depot spec on disk."},
        {"spec-stdin", "", B, 0, "Provide a q7 depot spec via stdin."},
        {"type", "", T, 0, streamTypes},
        {"parent", "", T, 0, "The stream's parent. This option has no effect on an existing stream specification."},
        {"cl", "", I, -1, "The changelist from which to create the stream. Otherwise uses current changelist."}}},
      {"create", "user [name]", -1, "Initialize a Tarnwell user. Must be a Tarnwell superuser to create new users.",
       {{"spec-file", "", T, 0, "Provide a path to a q7 user spec on disk."},
        {"spec-stdin", "", B, 0, "Provide a q7 user spec via stdin."},
        {"email", "", T, 0, "The email for the user"},
        {"full-name", "", T, 0, "The full name of the user."}}},

      // --- fetch ---
      {"fetch", "changelists [stream]", -1, "List the q7 changelists.", fetchChangelists},
      {"fetch", "cls", -1, "(alias of tavix get changelists)", fetchChangelists, {}, {}, "fetch changelists"},
      {"fetch", "info", -1, "Returns the q7 environment.", {}},
      {"fetch", "locks", -1, "Returns the currently locked files in the Tarnwell workspace.", {}},
      {"fetch", "sync", -1, "Request the latest state of the depot and compare to the current client.",
       {{"max-files", "", I, 512,
         "The maximum amount of files to be reported. If the number of changed files exceeds this value, the "
         "command skips the individual file information and returns only the total file size and count."}}},

      // --- get ---
      {"get", "changelists", -1, "List the q7 changelists.", getChangelists, changelistsLong, changelistsExample},
      {"get", "cls", -1, "(alias of tavix get changelists)", getChangelists, {}, {}, "get changelists"},
      {"get", "client", -1, "Returns the current q7 client defined by config or env.", {}},
      {"get", "clients", -1, "Returns the q7 clients of the server.",
       {{"hostname", "", B, 0, "List client specs that are usable on host."},
        {"exists", "e", B, 0, "List client specs where root exists on host."},
        {"filter", "", T, 0, "Lists client specs with a name that matches the nameFilter pattern."},
        kOverridePort,
        kOverrideUser}},
      {"get", "conflicts", -1, "Returns current Q7 file conflicts.", {kOverridePort, kOverrideUser}},
      {"get", "depots", -1, "Returns the q7 depots of the server.",
       {{"filter", "", T, 0,
         "Lists depot specs with a name that matches the nameFilter pattern, e.g. --filter \"…*…\"…"},
        {"type", "", T, 0, "Lists only the depots of the specified type, e.g. --type stream"},
        kOverridePort,
        kOverrideUser}},
      {"get", "envs", -1, "Returns the current env variables.", {}},
      {"get", "exchanges", -1,
       "Returns the list of versions that were synced from changelists or submitted as changelists.", {}},
      {"get", "info", -1, "Returns the q7 environment.", {}},
      {"get", "locks", -1, "Returns the currently locked files in the Tarnwell workspace.", {}},
      {"get", "opened", -1, "List all opened files of the client.",
       {{"skip-fstat", "", B, 0,
         "Per default, we request additional information for open files. Set --skip-fstat to true to reduce "
         "network traffic (some fields will be empty)."}}},
      {"get", "q7fstat", -1, "Returns the files in the Tarnwell workspace.", {}},
      {"get", "q7servers", -1, "Returns Tarnwell servers found in local configuration files.", {}},
      {"get", "q7status", -1, "Returns the files opened in Tarnwell.", {}},
      {"get", "stream", -1, "Describe the requested q7 stream.", {}},
      {"get", "streams", -1, "Returns the q7 streams of the server.",
       {{"filter", "", L, 0,
         "Filter the output according to the contents of specified fields., e.g. --filter \"Owner…\" --filter "
         "\"Type=release\"."},
        {"max", "", I, 100, "Maximum number of streams to list."},
        kOverridePort,
        kOverrideUser}},
      {"get", "ticket", -1, "Returns the active q7 ticket.", ticket},
      {"get", "user", -1, "(alias of tavix get ticket)", ticket, {}, {}, "get ticket"},
      {"get", "tickets", -1, "Returns the active q7 ticket.", {}},
      {"get", "users", -1, "Returns the q7 users of the server.", {}},

      // --- reconcile, remove, submit, update ---
      {"reconcile", "version [target]", -1, "Reconcile a tavix version to a Tarnwell Changelist",
       {{"message", "m", T, 0, "Add a description for the changelist."},
        {"message-file", "f", T, 0, "Read the description from the provided file path."},
        {"ignore-mapped-cl", "", B, 0,
         "Reconcile the changes of the version even if the version has already been submitted."}}},
      {"remove", "changelist [number]", -1, "Remove a changelist from Tarnwell.", removeChangelist},
      {"remove", "cl number", -1, "(alias of tavix remove changelist)", removeChangelist, {}, {},
       "remove changelist"},
      {"remove", "client name", 1, "Remove the given client.", {kOverridePort, kOverrideUser}},
      {"remove", "depot name", 1, "Remove the given depot.",
       {{"force", "", B, 0, "Delete the repo even if it contains files (Dangerous!)."}}},
      {"remove", "lock [filepath ...]", -1, "Unlock the given files in Tarnwell.", removeLock},
      {"remove", "readonly [path]", 1, "…writable…", {}},
      {"remove", "stream name", 1, "Remove the given stream.",
       {{"depot", "", T, 0, "The depot in which to create the stream."},
        {"force", "", B, 0, "Delete the stream even if it contains files (Dangerous!)."}}},
      {"submit", "changelist [cl]", -1, "Submit a changelist to Tarnwell", submitChangelist},
      {"submit", "cl [cl]", -1, "(alias of tavix submit changelist)", submitChangelist, {}, {},
       "submit changelist"},
      {"update", "changelist cl", -1, "Update a pending changelist.", updateChangelist},
      {"update", "cl cl", -1, "(alias of tavix update changelist)", updateChangelist, {}, {}, "update changelist"},
      {"update", "password", -1, "Update the current users password.",
       {{"password", "", T, 0, "the q7 password used to login", true},
        {"password-stdin", "", B, 0, "provide the q7 password through stdin"},
        {"new-password", "", T, 0, "the new q7 password to be used", true},
        {"new-password-stdin", "", B, 0, "provide the new q7 password through stdin"},
        kOverridePort,
        kOverrideUser}},
  };
}

// The flags a command of the table gets: an alias those of the command it names.
const std::vector<ServerFlagDef>& effectiveFlags(const ServerCommandDef& def) {
  if (def.aliasOf.empty()) return def.flags;
  // If the named command does not exist, the alias's own flags are used, so the comparison still
  // runs and reports differences instead of reading through a null pointer.
  const ServerCommandDef* named = FindServerCommand(def.aliasOf);
  return named ? named->flags : def.flags;
}

// Compares one row with one record in both directions: each expected flag must be in the table,
// and each flag of the table must be expected. It returns void because the ASSERT macros leave a
// function with a plain return.
void expectTableRow(const Row& row, const ServerCommandDef& def) {
  EXPECT_EQ(def.parent, row.parent);
  EXPECT_EQ(def.words, row.words);
  EXPECT_EQ(def.minArgs, row.minArgs);
  // The row goes first, since only its text may hold marks. Help and usage texts are matched this
  // way; parent, words, example and alias target must be equal.
  EXPECT_TRUE(textMatches(row.shortHelp, def.shortHelp)) << def.shortHelp;
  EXPECT_TRUE(textMatches(row.longHelp, def.longHelp)) << def.longHelp;
  EXPECT_EQ(def.example, row.example);
  EXPECT_EQ(def.aliasOf, row.aliasOf);
  const std::vector<ServerFlagDef>& flags = effectiveFlags(def);
  std::set<std::string> expectedNames;
  for (const Flag& flag : row.flags) {
    SCOPED_TRACE("--" + flag.name);
    auto it = std::find_if(flags.begin(), flags.end(), [&](const ServerFlagDef& f) { return f.name == flag.name; });
    // A withheld flag passes only by being absent. It is also kept out of expectedNames, so if the
    // table did define it, the reverse check below would report it as well.
    if (flag.withheld) {
      EXPECT_EQ(it, flags.end()) << "a flag that would carry a secret";
      continue;
    }
    expectedNames.insert(flag.name);
    // Stops before the lines below would read through the end iterator. The return leaves only
    // this function: the remaining flags of the row are skipped, but the calling test goes on with
    // its next row.
    ASSERT_NE(it, flags.end()) << "missing";
    EXPECT_EQ(it->shorthand, flag.shorthand);
    EXPECT_EQ(it->type, flag.type);
    EXPECT_EQ(it->intDefault, flag.intDefault);
    EXPECT_TRUE(textMatches(flag.usage, it->usage)) << it->usage;
  }
  // Catches the flags the loop above cannot see, those the table has and the row lacks.
  for (const ServerFlagDef& flag : flags) EXPECT_TRUE(expectedNames.count(std::string(flag.name))) << flag.name;
}

// A command as the program's tree registers it: its help and its options.
void expectRegistered(const Row& row, CLI::App& command) {
  // The same row is now held against the parser's own objects, so a mistake made while registering
  // is found even when the table is right.
  EXPECT_TRUE(textMatches(row.shortHelp, command.get_description())) << command.get_description();
  std::string footer = command.get_footer();
  // Joined just as the registration does it, with one newline and only when there is an example.
  // If that rule changes in addOne, it has to change here too.
  std::string longHelp = row.example.empty() ? row.longHelp : row.longHelp + "\n" + row.example;
  EXPECT_TRUE(textMatches(longHelp, footer)) << footer;
  std::set<std::string> seen;
  for (const CLI::Option* option : command.get_options()) {
    // Options without a long name are the positional arguments and the
    // pass-through's -u and -p, which belong to the server command it runs.
    if (option->get_lnames().empty()) continue;
    std::string name = option->get_lnames().front();
    // The parser adds its help option by itself. No row lists it, so counting it would make the
    // final comparison fail for every command.
    if (name == "help") continue;
    seen.insert(name);
  }
  std::set<std::string> wanted;
  for (const Flag& flag : row.flags) {
    SCOPED_TRACE("--" + flag.name);
    // The plain lookup throws for an unknown name. This one gives null, which is the expected
    // outcome for a withheld flag and a readable failure for the others.
    const CLI::Option* option = command.get_option_no_throw("--" + flag.name);
    if (flag.withheld) {
      EXPECT_EQ(option, nullptr) << "a flag that would carry a secret";
      continue;
    }
    wanted.insert(flag.name);
    ASSERT_NE(option, nullptr) << "not registered";
    std::vector<std::string> shorthands = option->get_snames();
    // The short names come without their dash, and the whole list is compared: a flag with
    // shorthand "m" must have exactly that one, and a flag without a shorthand must have none.
    EXPECT_EQ(shorthands, flag.shorthand.empty() ? std::vector<std::string>{} : std::vector<std::string>{flag.shorthand});
    EXPECT_TRUE(textMatches(flag.usage, option->get_description())) << option->get_description();
    // A flag can stand alone, so it expects a minimum of zero values, while an option that takes a
    // value expects at least one. The check works both ways: a Bool must have zero and the other
    // types must not.
    EXPECT_EQ(option->get_expected_min() == 0, flag.type == FlagType::Bool) << "takes a value";
    if (flag.type == FlagType::Int) {
      EXPECT_EQ(option->get_default_str(), std::to_string(flag.intDefault));
    }
    if (flag.type == FlagType::TextList) {
      // A list bound as a single value would take one path only. A maximum above 1 shows that the
      // option really gathers several values.
      EXPECT_GT(option->get_expected_max(), 1) << "collects every occurrence";
    }
  }
  // Comparing the full sets reports extra options as well as absent ones. Withheld names are not
  // in wanted, so one that was registered would fail here too.
  EXPECT_EQ(seen, wanted);
}

// Checks the table without building a tree. The first loop finds each expected path in the table
// and the second finds each table path in the expectation, so neither side can hold a command the
// other lacks.
TEST(ServerCommandRegistry, TheTableHoldsExactlyTheExpectedCommands) {
  std::vector<Row> rows = expectedRows();
  std::set<std::string> expectedPaths;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Path());
    // insert reports false for a path that is already there. Without this check, a row listed
    // twice would pass unnoticed, because both copies would find the same record.
    EXPECT_TRUE(expectedPaths.insert(row.Path()).second) << "listed twice in the expectation";
    const ServerCommandDef* def = FindServerCommand(row.Path());
    // A missing command ends the whole test here, unlike the assertions inside expectTableRow,
    // because the next line reads through the pointer.
    ASSERT_NE(def, nullptr) << "not in the table";
    expectTableRow(row, *def);
  }
  for (const ServerCommandDef& def : ServerCommandTable()) {
    EXPECT_TRUE(expectedPaths.count(def.Path())) << def.Path() << " is in the table but not expected";
  }
}

// The program's tree, as a run builds it.
class RegisteredTree : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so the tests do not share a tree and every one
  // starts from a complete registration.
  void SetUp() override { RegisterCommands(tree_); }
  // Has to stay above tree_, which is given its address: members are constructed in the order they
  // are declared and destroyed in reverse, so the root outlives the tree.
  CLI::App root_{"test", "tavix"};
  Tree tree_{&root_};
};

TEST_F(RegisteredTree, EveryRegisteredServerCommandMatchesItsRow) {
  int registered = 0;
  for (const Row& row : expectedRows()) {
    SCOPED_TRACE(row.Path());
    CLI::App* command = tree_.Find(row.Path());
    // Commands that are not in the tree are passed over here, as the next test reports them. A
    // failure in this test therefore means that a command exists but differs from its row.
    if (command == nullptr) continue;
    ++registered;
    expectRegistered(row, *command);
  }
  // Since missing commands are skipped, an empty tree would otherwise pass without a single
  // comparison.
  EXPECT_GT(registered, 0);
}

TEST_F(RegisteredTree, EveryExpectedServerCommandIsRegistered) {
  // EXPECT does not stop the loop, so one run lists every path that is not registered.
  for (const Row& row : expectedRows()) EXPECT_NE(tree_.Find(row.Path()), nullptr) << row.Path();
}

}  // namespace
}  // namespace cmd
