// The table of every server workflow command: words, group, argument rule,
// help texts and flags. Families register commands from it by path
// (servercommand.h); nothing else describes a server command.
#include <algorithm>

#include "cmd/servercommand.h"

namespace cmd {
namespace {

// The type given to a flag decides how a handler reads its value, so changing it in a row means
// changing the handler too: --filter is text on `get clients` and `get depots` but a list on `get
// streams`.
constexpr FlagType kText = FlagType::Text;
constexpr FlagType kBool = FlagType::Bool;
// The fourth value of a flag row is the default of an integer flag, such as 100 for --max on `get
// streams`. Rows of the other types put 0 there to keep the fields in position.
constexpr FlagType kInt = FlagType::Int;
// A list flag may be repeated and keeps its values in the order given: `--filter a --filter b`
// reads as {a, b}.
constexpr FlagType kList = FlagType::TextList;

// The override pair: --port and --user without shorthands.
const ServerFlagDef kOverridePort{"port", "", kText, 0, "Override Q7PORT environment variable."};
// Rows may take one half alone: `ping` lists just the port. Each row holds a copy, so an edit here
// changes the help of all commands that list it. `create q7config` spells out its own --port and
// --user because it needs other help texts.
const ServerFlagDef kOverrideUser{"user", "", kText, 0, "Override Q7USER environment variable."};
// The login pair.
const ServerFlagDef kLoginUser{"user", "u", kText, 0, "the q7 user to login"};
// This pair has the same long names as the override pair, so a row lists one pair or the other,
// not both. `logout` has -p and -u as well, but with its own definitions, and doesn't follow edits
// made here.
const ServerFlagDef kLoginPort{"port", "p", kText, 0, "the q7 port to login"};

// This is help text and nothing more. The --type row is a text flag without a text default, so the
// "(default)" below isn't applied by the table: a handler reads an empty value when the flag is
// absent. A name missing from this list isn't refused by the table either.
constexpr std::string_view kDepotTypeUsage =
    "The type of the q7 depot. Unlike the q7 CLI, tavix defaults to type 'stream'.\n"
    "The following depot types are available:\n"
    "- stream (default)\n"
    "- local\n"
    "- remote\n"
    "- spec\n"
    "- unload\n"
    "- archive\n"
    "- tangent\n"
    "- graph\n"
    "- trait\n";

// Used by `create stream`. As with the depot list, adding a name here changes the help and not
// what is accepted.
constexpr std::string_view kStreamTypeUsage =
    "The type of the q7 depot. Unlike the q7 CLI, tavix defaults to type 'stream'.\n"
    "The following stream types are available:\n"
    "- mainline\n"
    "- development\n"
    "- sparsedev\n"
    "- release\n"
    "- sparserel\n"
    "- task\n"
    "- virtual\n";

// The flag names are typed out by hand, so renaming --password-env in the `login` row means
// editing this text as well. Adjacent literals join into one string, and the line breaks come
// solely from each \n.
constexpr std::string_view kLoginLong =
    "Sign in via a username and a password. For security reasons we do not provide a --password flag.\n"
    "\tThe password can be set multiple ways:\n"
    "\n"
    "  - Provide a password via the cli prompt.\n"
    "  - Provide a password via stdin. (echo \"my-password\" | tavix login --prompt never)\n"
    "  - Provide a password via an env variable. (tavix login --password-env ENV_THAT_HOLDS_MY_PASSWORD)\n"
    "\n";

// Names `fetch changelists` and --pending as plain text; nothing ties them to the rows, so a
// rename there has to be repeated here.
constexpr std::string_view kGetChangelistsLong =
    "\n"
    "This command lists all the Tarnwell Changelists stored in the local cache.\n"
    "Update the cache using 'tavix fetch changelists'. When run with the flag --pending,\n"
    "this command returns the local pending changelists.";

// Some examples are split over two literals to fit the source width. The first half has no \n and
// ends in a blank, so "up to and including 128 " and "(if available)." print as one line; without
// that blank the words would run together.
constexpr std::string_view kGetChangelistsExample =
    "\n"
    "The flags --count, --upper-bound, and --lower-bound offer pagination utility and can be used as follows:\n"
    "\n"
    "  'tavix get cls --count 32'                          Returns the latest 32 changes.\n"
    "  'tavix get cls --count 32 --upper-bound 128'        Returns the 32 highest changes up to and including 128 "
    "(if available).\n"
    "  'tavix get cls --count 32 --lower-bound 16'         Returns the 32 highest changes starting from and "
    "including 16 (if available).\n"
    "  'tavix get cls --lower-bound 16 --upper-bound 128'  Returns the changes starting from and including 16 (if "
    "available) up to and including 128 (if available).\n"
    "  'tavix get cls --lower-bound 16'                    Returns the latest changes starting from and including "
    "16 (if available).\n";

// Builds all rows, once, for ServerCommandTable(). Rules to keep when adding one: its path is
// unique, its group is empty or listed in ServerGroupHelp(), and an alias names a row that isn't
// itself an alias and lists no flags, since it gets those of the command it names. The texts are
// literals or constants on literals, so they outlive the table.
std::vector<ServerCommandDef> makeTable() {
  // The bounds and the count are text, not integers, so an absent flag reads as "" and differs
  // from a given 0. The price is that the parser lets `--count many` through, while it refuses
  // `--max many` on `get streams`; checking the number is left to the handler.
  const std::vector<ServerFlagDef> changelistFlags = {
      {"upper-bound", "", kText, 0, "Get changelists up to and including the given high number."},
      {"lower-bound", "", kText, 0, "Get changelists from and including the given low number."},
      {"count", "", kText, 0,
       "The number of changelists to return. Helpful if either upper-bound or lower-bound is unknown."},
      {"pending", "", kBool, 0, "Get only my pending changelists."},
  };
  // These numbers are integers, so the parser refuses other text. An absent --from reads as 0, the
  // same value as `--from 0`, and an absent --max reads as 128.
  const std::vector<ServerFlagDef> fetchChangelistFlags = {
      {"from", "", kInt, 0, "Fetch the latest changes starting from the given change number."},
      {"max", "", kInt, 128, "Maximum number of changes to get."},
      {"all-streams", "", kBool, 0, "Fetch changes across all streams."},
  };
  // Listed on `create lock` alone; the root command `lock` gets it by being an alias of that row.
  const ServerFlagDef exclusive{"exclusive", "", kBool, 0, "Only you can edit this file."};
  // Listed on `remove lock`, and through the alias it applies to `unlock` too.
  const ServerFlagDef close{"close", "", kBool, 0,
                            "Reverts (but keeps changes) the file from the Tarnwell server when unlocking the file."};
  // Gives `submit changelist` and its alias the shorthand -m. `update changelist` has a --message
  // without a shorthand, so -m isn't defined there.
  const ServerFlagDef submitMessage{"message", "m", kText, 0, "Add a description for the changelist."};
  // Both path flags are lists and can be given on one command line, each repeated as needed. The
  // table sets no order between adding and removing; that is up to the handler.
  const std::vector<ServerFlagDef> updateChangelistFlags = {
      {"add", "", kList, 0, "Provide staged file paths to add to this changelist."},
      {"remove", "", kList, 0, "Provide file paths to move back to the default changelist."},
      {"message", "", kText, 0, "Provide a new changelist description."},
  };

  // Fields go by position: group, words, minimum argument count, short help, long help, example,
  // the path an alias stands for, flags. An unused text must stay as {} or the later fields shift.
  // The group is empty for a root command. Just the first of the words names the command; `client
  // [name] [path]` is found as "create client", and the rest is for the reader. The flag lists
  // above are copied into the rows, so they may end with this function.
  return {
      // --- the root ---
      {"", "checkout", -1, "Open a file for add or edit on the server.", {}, {}, {}, {kLoginUser, kLoginPort}},
      {"", "lock", -1, "(alias of tavix create lock)", {}, {}, "create lock", {}},
      {"", "login", -1, "Sign in using credentials.", kLoginLong, {}, {},
       {kLoginUser, kLoginPort,
        {"password-env", "", kText, 0, "Read the password from the given environment variable."},
        {"set-env", "", kBool, 0, "Write the --user and --port overrides to Q7USER and Q7PORT."}}},
      {"", "logout", -1, "Invalidate the q7 ticket.", {}, {}, {},
       {{"port", "p", kText, 0, "invalidate the ticket for a specific server"},
        {"user", "u", kText, 0, "invalidate a session of a different user (requires super user credentials)"}}},
      // No flag carries a secret (a command line is readable by every user of
      // the machine): q7 reads its prompt answers hidden or from a pipe, and
      // update password has no --password or --new-password.
      {"", "q7", -1, "Pipe a command through to the q7 api.", {}, {}, {},
       {{"secret-stdin", "", kInt, 0, "add secret stdin values"},
        {"generate-struct", "", kBool, 0, "Generate a record declaration from the q7 return value."}}},
      {"", "ping", -1, "Try to connect to Tarnwell Server.", {}, {}, {}, {kOverridePort}},
      {"", "release", -1, "Close or revert an open file from the server.", {}, {}, {},
       {kLoginUser, kLoginPort,
        {"discard-changes", "", kBool, 0,
         "Discard any local changes made to the file and sync it to the state of the server file."}}},
      {"", "resolve [files...]", -1, "Resolve file conflicts by choosing who's changes to keep.", {}, {}, {},
       {{"mine", "", kBool, 0, "Keep your changes"}, {"theirs", "", kBool, 0, "Discard your changes"}}},
      {"", "sync [cl]", -1, "Request the latest state of the depot and compare to the current client.", {}, {}, {},
       {{"max-file-output", "", kInt, 1024,
         "The maximum number of files to report. If the amount of synced files exceeds the value, we only print "
         "the total file count and size."},
        {"force", "", kBool, 0,
         "If a Tarnwell changelist is mapped to a local changelist, we restore the version without a sync. Use "
         "this flag to force a download and new version."}}},
      {"", "testprogress", -1, "Returns a progress to test marshaling.", {}, {}, {}, {}},
      {"", "unlock", -1, "(alias of tavix remove lock)", {}, {}, "remove lock", {}},

      // --- create ---
      {"create", "changelist", -1, "Create a Tarnwell changelist.", {}, {}, {},
       {{"message", "m", kText, 0, "Provide a description for the changelist."},
        {"spec-file", "", kText, 0, "Provide a path to a q7 change spec file on disk."},
        {"spec-stdin", "", kBool, 0, "Provide a q7 change spec via stdin."}}},
      {"create", "cl", -1, "(alias of tavix create changelist)", {}, {}, "create changelist", {}},
      {"create", "client [name] [path]", 2, "Initialize a Tarnwell client.", {}, {}, {},
       {{"spec-file", "", kText, 0, "Provide a path to a q7 client spec file on disk."},
        {"spec-stdin", "", kBool, 0, "Provide a q7 client spec file via stdin."},
        {"stream", "", kText, 0, "Provide a stream. i.e. //depot/stream"},
        kOverridePort,
        kOverrideUser,
        {"q7config", "", kText, 0,
         "The name of the Q7CONFIG file to create. If empty no config file is created. Use as --q7config "
         "\".q7config\""},
        {"overwrite", "", kBool, 0, "Overwrite an existing q7config file."},
        {"clobber", "", kBool, 0, "If set, a sync overwrites files in the workspace that changed offline."},
        {"allwrite", "", kBool, 0, "If set, files in the workspace are writable by default."}}},
      {"create", "depot [name]", -1, "Initialize a Tarnwell depot.", {}, {}, {},
       {{"spec-file", "", kText, 0, "Provide a path to a q7 depot spec file on disk."},
        {"spec-stdin", "", kBool, 0, "Provide a q7 depot spec file via stdin."},
        {"type", "", kText, 0, kDepotTypeUsage}}},
      {"create", "lock [filepath, ...]", -1, "Lock the given files in Tarnwell.",
       "Locks the given files in Tarnwell. and also opens the path for edit if not already opened in our "
       "workspace.",
       {}, {}, {exclusive}},
      {"create", "q7config path", 1, "Initialize a .q7config file.", {}, {}, {},
       {{"port", "", kText, 0, "Provide the Tarnwell port."},
        {"user", "", kText, 0, "Provide the Tarnwell user."},
        {"client", "", kText, 0, "Provide the Tarnwell client."},
        {"overwrite", "", kBool, 0, "Overwrite the config file is already present at the given path."}}},
      {"create", "q7ignore path", 1, "Initialize a .q7ignore file.", {}, {}, {}, {}},
      {"create", "stream [//depot/streamname]", -1, "Initialize a Tarnwell stream.", {}, {}, {},
       {{"spec-file", "", kText, 0, "Provide a path to a q7 depot spec on disk."},
        {"spec-stdin", "", kBool, 0, "Provide a q7 depot spec via stdin."},
        {"type", "", kText, 0, kStreamTypeUsage},
        {"parent", "", kText, 0, "The stream's parent. This option has no effect on an existing stream specification."},
        {"cl", "", kInt, -1, "The changelist from which to create the stream. Otherwise uses current changelist."}}},
      {"create", "user [name]", -1, "Initialize a Tarnwell user. Must be a Tarnwell superuser to create new users.", {},
       {}, {},
       {{"spec-file", "", kText, 0, "Provide a path to a q7 user spec on disk."},
        {"spec-stdin", "", kBool, 0, "Provide a q7 user spec via stdin."},
        {"email", "", kText, 0, "The email for the user"},
        {"full-name", "", kText, 0, "The full name of the user."}}},

      // --- fetch ---
      {"fetch", "changelists [stream]", -1, "List the q7 changelists.", {}, {}, {}, fetchChangelistFlags},
      {"fetch", "cls", -1, "(alias of tavix get changelists)", {}, {}, "fetch changelists", {}},
      {"fetch", "info", -1, "Returns the q7 environment.", {}, {}, {}, {}},
      {"fetch", "locks", -1, "Returns the currently locked files in the Tarnwell workspace.", {}, {}, {}, {}},
      {"fetch", "sync", -1, "Request the latest state of the depot and compare to the current client.", {}, {}, {},
       {{"max-files", "", kInt, 512,
         "The maximum amount of files to be reported. If the number of changed files exceeds this value, the "
         "command skips the individual file information and returns only the total file size and count."}}},

      // --- get ---
      {"get", "changelists", -1, "List the q7 changelists.", kGetChangelistsLong, kGetChangelistsExample, {},
       changelistFlags},
      {"get", "cls", -1, "(alias of tavix get changelists)", {}, {}, "get changelists", {}},
      {"get", "client", -1, "Returns the current q7 client defined by config or env.", {}, {}, {}, {}},
      {"get", "clients", -1, "Returns the q7 clients of the server.", {}, {}, {},
       {{"hostname", "", kBool, 0, "List client specs that are usable on host."},
        {"exists", "e", kBool, 0, "List client specs where root exists on host."},
        {"filter", "", kText, 0, "Lists client specs with a name that matches the nameFilter pattern."},
        kOverridePort,
        kOverrideUser}},
      {"get", "conflicts", -1, "Returns current Q7 file conflicts.", {}, {}, {}, {kOverridePort, kOverrideUser}},
      {"get", "depots", -1, "Returns the q7 depots of the server.", {}, {}, {},
       {{"filter", "", kText, 0,
         "Lists depot specs with a name that matches the nameFilter pattern, e.g. --filter \"art*\" finds "
         "art-main and art-archive"},
        {"type", "", kText, 0, "Lists only the depots of the specified type, e.g. --type stream"},
        kOverridePort,
        kOverrideUser}},
      {"get", "envs", -1, "Returns the current env variables.", {}, {}, {}, {}},
      {"get", "exchanges", -1,
       "Returns the list of versions that were synced from changelists or submitted as changelists.", {}, {}, {}, {}},
      {"get", "info", -1, "Returns the q7 environment.", {}, {}, {}, {}},
      {"get", "locks", -1, "Returns the currently locked files in the Tarnwell workspace.", {}, {}, {}, {}},
      {"get", "opened", -1, "List all opened files of the client.", {}, {}, {},
       {{"skip-fstat", "", kBool, 0,
         "Per default, we request additional information for open files. Set --skip-fstat to true to reduce "
         "network traffic (some fields will be empty)."}}},
      {"get", "q7fstat", -1, "Returns the files in the Tarnwell workspace.", {}, {}, {}, {}},
      {"get", "q7servers", -1, "Returns Tarnwell servers found in local configuration files.", {}, {}, {}, {}},
      {"get", "q7status", -1, "Returns the files opened in Tarnwell.", {}, {}, {}, {}},
      {"get", "stream", -1, "Describe the requested q7 stream.", {}, {}, {}, {}},
      {"get", "streams", -1, "Returns the q7 streams of the server.", {}, {}, {},
       {{"filter", "", kList, 0,
         "Filter the output according to the contents of specified fields., e.g. --filter \"Owner=alice\" "
         "--filter \"Type=release\"."},
        {"max", "", kInt, 100, "Maximum number of streams to list."},
        kOverridePort,
        kOverrideUser}},
      {"get", "ticket", -1, "Returns the active q7 ticket.", {}, {}, {}, {kOverridePort, kOverrideUser}},
      {"get", "user", -1, "(alias of tavix get ticket)", {}, {}, "get ticket", {}},
      {"get", "tickets", -1, "Returns the active q7 ticket.", {}, {}, {}, {}},
      {"get", "users", -1, "Returns the q7 users of the server.", {}, {}, {}, {}},

      // --- reconcile, remove, submit, update ---
      {"reconcile", "version [target]", -1, "Reconcile a tavix version to a Tarnwell Changelist", {}, {}, {},
       {{"message", "m", kText, 0, "Add a description for the changelist."},
        {"message-file", "f", kText, 0, "Read the description from the provided file path."},
        {"ignore-mapped-cl", "", kBool, 0,
         "Reconcile the changes of the version even if the version has already been submitted."}}},
      {"remove", "changelist [number]", -1, "Remove a changelist from Tarnwell.", {}, {}, {}, {}},
      {"remove", "cl number", -1, "(alias of tavix remove changelist)", {}, {}, "remove changelist", {}},
      {"remove", "client name", 1, "Remove the given client.", {}, {}, {}, {kOverridePort, kOverrideUser}},
      {"remove", "depot name", 1, "Remove the given depot.", {}, {}, {},
       {{"force", "", kBool, 0, "Delete the repo even if it contains files (Dangerous!)."}}},
      {"remove", "lock [filepath ...]", -1, "Unlock the given files in Tarnwell.", {}, {}, {}, {close}},
      {"remove", "readonly [path]", 1,
       "Make the given file, or every item below the given folder, writable again.", {}, {}, {}, {}},
      {"remove", "stream name", 1, "Remove the given stream.", {}, {}, {},
       {{"depot", "", kText, 0, "The depot in which to create the stream."},
        {"force", "", kBool, 0, "Delete the stream even if it contains files (Dangerous!)."}}},
      {"submit", "changelist [cl]", -1, "Submit a changelist to Tarnwell", {}, {}, {}, {submitMessage}},
      {"submit", "cl [cl]", -1, "(alias of tavix submit changelist)", {}, {}, "submit changelist", {}},
      {"update", "changelist cl", -1, "Update a pending changelist.", {}, {}, {}, updateChangelistFlags},
      {"update", "cl cl", -1, "(alias of tavix update changelist)", {}, {}, "update changelist", {}},
      {"update", "password", -1, "Update the current users password.", {}, {}, {},
       {{"password-stdin", "", kBool, 0, "provide the q7 password through stdin"},
        {"new-password-stdin", "", kBool, 0, "provide the new q7 password through stdin"},
        kOverridePort,
        kOverrideUser}},
  };
}

}  // namespace

// Gives the key by which commands are registered and which aliases refer to: group, one blank,
// name. For example "create" with `client [name] [path]` gives "create client", and the root row
// `sync [cl]` gives "sync".
std::string ServerCommandDef::Path() const {
  std::string name(Name());
  // The group is turned into a string first because a string_view can't be joined to a literal
  // with +.
  return parent.empty() ? name : std::string(parent) + " " + name;
}

const std::vector<ServerCommandDef>& ServerCommandTable() {
  // Built on the first call and constant from then on; the language makes this initialisation run
  // once even when threads race for it. Pointers and references to rows therefore stay valid until
  // the program ends, which FindServerCommand() relies on.
  static const std::vector<ServerCommandDef> table = makeTable();
  return table;
}

// Takes exactly what Path() returns, with one blank and no arguments, and gives nullptr for
// anything else, the empty path included. The caller doesn't own the row. An alias isn't followed:
// "lock" gives the row of `lock` itself, whose aliasOf holds "create lock".
const ServerCommandDef* FindServerCommand(std::string_view path) {
  const auto& table = ServerCommandTable();
  // Compared in place: every registration looks its command up here, and
  // building each row's path for the comparison cost more than the rest of
  // registering a command family.
  auto isPath = [path](const ServerCommandDef& def) {
    std::string_view name = def.Name();
    // Root rows need their own test. With an empty group the check below would expect a leading
    // blank, so it would accept " ping" and refuse "ping".
    if (def.parent.empty()) return path == name;
    // The length comes first because it makes the index on the next line valid and leaves no room
    // for extra characters. For "get changelists" it is 3 + 1 + 11 = 15; a second blank makes 16
    // and no blank makes 14, so both fail at once. The blank is still checked by itself, since
    // "get-changelists" also has 15 characters with the right start and end.
    return path.size() == def.parent.size() + 1 + name.size() && path.starts_with(def.parent) &&
           path[def.parent.size()] == ' ' && path.ends_with(name);
  };
  // Stops at the first match, so a second row with the same path could never be found.
  auto it = std::find_if(table.begin(), table.end(), isPath);
  // The address is that of the row inside the static table, not of a copy.
  return it == table.end() ? nullptr : &*it;
}

// Returns the help of a command group, or an empty view for a name that isn't a group, the empty
// group of root commands included. The comparison is exact, so case matters.
std::string_view ServerGroupHelp(std::string_view group) {
  // A new group in the table needs an entry here, with a text that isn't empty, because an empty
  // result is what marks a group as unknown. The views point to literals, so a returned text stays
  // valid after the call.
  static const std::pair<std::string_view, std::string_view> kGroups[] = {
      {"create", "Command to create repositories, versions and tracks."},
      {"fetch", "Root command for fetching data from a remote"},
      {"get", "Main command for all get operations."},
      {"reconcile", "Root command for reconciling changes between tavix and tarnwell."},
      {"remove", "Parent command to handle all delete operations."},
      {"submit", "Root command for pushing data to tarnwell"},
      {"update", "Root command for updating meta data of tavix elements."},
  };
  for (const auto& [name, help] : kGroups) {
    if (name == group) return help;
  }
  // An unknown group is no error here; the caller has to check for the empty text.
  return {};
}

}  // namespace cmd
