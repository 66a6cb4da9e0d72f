/*
 * Turns raw input into argument lists, process flags and environment variables. ParseProcessFlags
 * reads the leading flags against a small table, while parseArgsFromStdin gathers the input and
 * leaves decoding to parseArgsJson. ParseBlankSeparatedRecord and ParseDotenv are separate
 * hand-written scanners that work on text alone; LoadDotenv adds the file reading and the writes
 * to the environment. No state is kept between calls.
 */
#include "main/args.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/builtins/throw.h"

namespace startup {
namespace {

// The kind decides whether a flag may take the next argument as its value: a kText flag does, a
// kBool flag does not.
enum class Kind { kBool, kText };
struct FlagDef {
  std::string_view name;
  Kind kind;
};
// A new entry also needs its own assignment in ParseProcessFlags, where a text flag other than
// "cpuprofile" is stored in memProfile.
constexpr FlagDef kFlags[] = {
    {"stdin", Kind::kBool}, {"cpuprofile", Kind::kText}, {"memprofile", Kind::kText}, {"version", Kind::kBool}};

// Accepts just these spellings, so "yes" or "tRUE" fails. On failure *out is left as it was.
bool parseBool(std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string ProcessFlagsUsage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -cpuprofile file\n    \twrite cpu profile to `file`\n"
      "  -memprofile file\n    \twrite memory profile to `file`\n"
      "  -stdin\n    \tparse all arguments via JSON through stdin\n"
      "  -version\n    \tprint the version and exit\n",
      program);
}

// Works from left to right and writes into flags as it goes, so values read before a bad flag stay
// set. The argument list itself is not changed, and flags already read remain in it.
FlagOutcome ParseProcessFlags(const std::vector<std::string>& args, ProcessFlags* flags, std::string* complaint) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be a flag and ends the scan like a command word.
    if (arg.size() < 2 || arg[0] != '-') return FlagOutcome::kRun;
    if (arg == "--") return FlagOutcome::kRun;
    // Strips one or two dashes. A third one stays in front of the body and is refused below, as is
    // a missing name such as "-=x".
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *complaint = fmt::format("bad flag syntax: {}", arg);
      return FlagOutcome::kBadFlag;
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=", so "-cpuprofile=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Tested before the table lookup, because neither name is listed there.
    if (name == "h" || name == "help") return FlagOutcome::kHelp;
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (f.name == name) def = &f;
    }
    if (!def) {
      *complaint = fmt::format("flag provided but not defined: -{}", name);
      return FlagOutcome::kBadFlag;
    }
    if (def->kind == Kind::kBool) {
      // A bare flag means true and never consumes what follows: in "-stdin false" the word "false"
      // ends the scan.
      bool on = true;
      if (hasValue && !parseBool(value, &on)) {
        *complaint = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return FlagOutcome::kBadFlag;
      }
      if (name == "stdin") flags->stdinArgs = on;
      if (name == "version") flags->version = on;
      continue;
    }
    // Asks hasValue and not whether the value is empty: "-cpuprofile=" sets an empty text and
    // leaves the next argument alone.
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *complaint = fmt::format("flag needs an argument: -{}", name);
        return FlagOutcome::kBadFlag;
      }
      // The next argument is taken as it is, even with a leading dash, and the increment keeps the
      // loop from reading it again as a flag.
      value = args[++i];
    }
    (name == "cpuprofile" ? flags->cpuProfile : flags->memProfile) = std::string(value);
  }
  return FlagOutcome::kRun;
}

builtins::Result<std::vector<std::string>> parseArgsJson(std::string_view input) {
  // The final false turns exceptions off; a syntax error then comes back as a discarded value,
  // which has to be tested before the document is used.
  nlohmann::json doc = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  if (doc.is_discarded()) return builtins::Error::New("invalid JSON: the input is not a JSON document");
  std::vector<std::string> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return builtins::Error::New(fmt::format("cannot unmarshal {} into a list of texts", doc.type_name()));
  for (const auto& item : doc) {
    // One item of another type fails the whole list, and the check keeps get from throwing.
    if (!item.is_string()) {
      return builtins::Error::New(fmt::format("cannot unmarshal {} into a text of the list", item.type_name()));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

builtins::Result<std::vector<std::string>> parseArgsFromStdin() {
  std::string input;
  char buffer[65536];
  while (true) {
    // A pipe may deliver its data in pieces, so a short read is not the end; only a result of 0
    // is.
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return builtins::Error::New("failed to read from stdin: " + builtins::Error::FromErrno(errno, "read", "stdin").Message());
    }
    if (n == 0) break;
    input.append(buffer, size_t(n));
  }
  auto parsed = parseArgsJson(input);
  if (!parsed.ok()) return builtins::Error::New("failed to parse JSON input: " + parsed.error().Message());
  return parsed;
}

std::vector<std::string> ParseBlankSeparatedRecord(std::string_view text) {
  size_t pos = 0;
  // Blank lines before the record are skipped.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Makes a line holding only a carriage return count as blank. A line of spaces does not: it
    // starts the record.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) break;
    if (end == std::string_view::npos) return {};
    pos = end + 1;
  }
  std::vector<std::string> fields;
  if (pos >= text.size()) return fields;
  std::string field;
  // The "<=" admits one more round after a trailing blank, so "a " gives "a" and an empty field.
  while (pos <= text.size()) {
    if (pos < text.size() && text[pos] == '"') {
      // Quoted field: runs to the closing quote, which must end the field.
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') {
          // A doubled quote stands for one quote and the field goes on; a single one closes it.
          if (pos < text.size() && text[pos] == '"') {
            field.push_back('"');
            ++pos;
            continue;
          }
          closed = true;
          break;
        }
        field.push_back(c);
      }
      bool endsField = pos >= text.size() || text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r';
      // The unfinished field is dropped: both "a \"open" and "a \"b\"c" give just "a".
      if (!closed || !endsField) return fields;
    } else {
      while (pos < text.size() && text[pos] != ' ' && text[pos] != '\n' && text[pos] != '\r') {
        if (text[pos] == '"') return fields;  // a stray quote ends the record
        field.push_back(text[pos++]);
      }
    }
    fields.push_back(std::move(field));
    // The string was moved from, so clearing it restores a known empty state for the next field.
    field.clear();
    if (pos >= text.size() || text[pos] == '\n' || text[pos] == '\r') break;
    ++pos;  // the blank separator
  }
  return fields;
}

std::map<std::string, std::string> ParseDotenv(std::string_view content) {
  std::map<std::string, std::string> vars;
  std::istringstream in{std::string(content)};
  std::string line;
  auto trim = [](std::string s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    // The length check keeps a single quote character from serving as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      char quote = value[0];
      value = value.substr(1, value.size() - 2);
      if (quote == '"') {
        std::string expanded;
        for (size_t i = 0; i < value.size(); ++i) {
          // A backslash before n gives a line break, and before another character just that
          // character. One at the very end has nothing to escape and is kept.
          if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            expanded.push_back(next == 'n' ? '\n' : next);
          } else {
            expanded.push_back(value[i]);
          }
        }
        value = expanded;
      }
    } else if (size_t hash = value.find(" #"); hash != std::string::npos) {
      // Only a "#" after a space starts a comment, so "a#b" stays whole.
      value = trim(value.substr(0, hash));
    }
    // A key that occurs twice keeps its last value.
    vars[key] = value;
  }
  return vars;
}

void LoadDotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // The 0 tells setenv not to overwrite. It copies both texts, so the map may go away after the
  // loop.
  for (const auto& [key, value] : ParseDotenv(buffer.str())) setenv(key.c_str(), value.c_str(), 0);
}

}  // namespace startup
