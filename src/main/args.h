// Where the arguments of one run come from: the command line, a JSON array on
// standard input (-stdin) or TAVIX_CMDARGS, and the process flags read ahead
// of the command tree.
#pragma once
// The package of the program entry is "startup": the name "main" belongs to
// the entry function itself.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"

namespace startup {

struct ProcessFlags {
  bool stdinArgs = false;
  std::string cpuProfile;
  std::string memProfile;
  bool version = false;
};

enum class FlagOutcome { kRun, kHelp, kBadFlag };

// Parses the single-dash process flags after the program path; stops at the
// first argument that is not a flag. A flag may have one or two dashes, its
// value after "=" or, for text flags, as the next argument. On kBadFlag,
// `complaint` holds the message for standard error.
FlagOutcome ParseProcessFlags(const std::vector<std::string>& args, ProcessFlags* flags, std::string* complaint);

// The usage text of the process flags.
std::string ProcessFlagsUsage(std::string_view program);

// Decodes a JSON array of texts (null gives an empty list).
builtins::Result<std::vector<std::string>> parseArgsJson(std::string_view input);

// Reads standard input to its end and decodes it with parseArgsJson.
builtins::Result<std::vector<std::string>> parseArgsFromStdin();

// The first record of comma-separated values with a blank as separator:
// quoted fields may hold blanks and line breaks, a doubled quote inside them is
// one quote, blank lines before the record are skipped. A malformed field ends
// the record and the fields before it are kept.
std::vector<std::string> ParseBlankSeparatedRecord(std::string_view text);

// Parses a dotenv file: KEY=VALUE lines, "export " prefixes, comments, single-
// and double-quoted values (double quotes expand \n). Bad lines are skipped.
std::map<std::string, std::string> ParseDotenv(std::string_view content);

// Loads a dotenv file into the environment; variables already set keep their
// values; a missing or unreadable file is ignored.
void LoadDotenv(const std::string& path);

}  // namespace startup
