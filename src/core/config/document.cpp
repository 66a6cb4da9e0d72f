/*
 * Converts YAML text into a tree of values and writes such a tree back as YAML. Reading loads the
 * bytes, lets yaml-cpp build its nodes and copies them into values, deciding by spelling whether
 * an unquoted scalar is a null, a boolean, a number or a text. Writing walks the tree recursively
 * and quotes a text whose plain form would not come back as the same text. Both directions share
 * that spelling test, so a change to what counts as a number also changes what gets quoted.
 * Exceptions of yaml-cpp end in the parse function and leave it as errors.
 */
#include "core/config/document.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/builtins/throw.h"
#include "core/builtins/yamltext.h"
#include "core/config/internal.h"

namespace config {

using builtins::AbsPath;
using builtins::Error;
using builtins::Result;

namespace detail {

// Has three outcomes: the content, nullopt when the file does not open, and an error when it opens
// but reading fails, as with a folder.
Result<std::optional<std::string>> readFileIfOpens(const AbsPath& path) {
  int fd = open(path.String().c_str(), O_RDONLY | O_CLOEXEC);
  // The cause is not looked at, so a file without read permission counts as absent just like a
  // missing one.
  if (fd < 0) return std::optional<std::string>();
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    // A signal interrupted the read before any byte arrived; the content so far is intact and the
    // read is tried again.
    if (errno == EINTR) continue;
    // The error is built before close, which may overwrite errno.
    Error err = Error::FromErrno(errno, "read", path.String());
    close(fd);
    return builtins::ThrowErr(err);
  }
  close(fd);
  return std::optional<std::string>(std::move(content));
}

// Drops the library's own prefix so that the message reads well inside a longer one. Texts of
// other exceptions pass unchanged.
std::string yamlMessage(std::string_view what) {
  constexpr std::string_view prefix = "yaml-cpp: ";
  if (what.starts_with(prefix)) what.remove_prefix(prefix.size());
  return std::string(what);
}

}  // namespace detail

namespace {

// Aliases let a small text stand for a huge (or, through a self-reference,
// endless) tree; these bound what one document may expand to.
constexpr int kMaxDepth = 512;
// Counts visits, not distinct nodes: an anchored list of 99 scalars adds 100 again at each alias
// that names it.
constexpr size_t kMaxValues = 100'000;

// The full form of the tag written as !!str in a document.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Succeeds only if the number takes up the whole text and fits the type: "12x" fails because
// parsing stops at the "x". On failure *out keeps its value.
template <class T>
bool parseWhole(std::string_view text, T* out, int base = 10) {
  const char* end = text.data() + text.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(text.data(), end, *out);
  } else {
    r = std::from_chars(text.data(), end, *out, base);
  }
  return r.ec == std::errc() && r.ptr == end;
}

// The empty text is refused, so a lone "-" or "0x" is not taken for a number.
bool allOf(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool looksLikeDecimal(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t whole = digits();
  size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  // A digit is needed on at least one side of the point: "5." and ".5" pass, "." and "-." do not.
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters rule the text out: "1.2.3" stops at the second point.
  return i == text.size();
}

// The value an untagged plain scalar stands for (the YAML 1.2 core schema).
Value resolvePlain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Value();
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);

  // The text without its sign, used for the integer and infinity tests; the other tests look at
  // the full text, so "-0x1F" and "+.nan" stay texts.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Leading zeros do not mean octal: "010" is 10, while "0o10" is 8.
  if (allOf(digits, isDigit)) {
    int64_t number = 0;
    // from_chars takes a "-" but no "+".
    if (parseWhole(negative ? text : digits, &number)) return Value(number);
  } else if (text.starts_with("0x") && allOf(text.substr(2), isHex)) {
    int64_t number = 0;
    if (parseWhole(text.substr(2), &number, 16)) return Value(number);
    // A hexadecimal or octal number beyond 64 bits stays a text, whereas a decimal one goes on and
    // becomes a floating-point value.
    return Value(std::string(text));
  } else if (text.starts_with("0o") && allOf(text.substr(2), isOctal)) {
    int64_t number = 0;
    if (parseWhole(text.substr(2), &number, 8)) return Value(number);
    return Value(std::string(text));
  }
  if (looksLikeDecimal(text)) {
    // An integer too large for 64 bits lands here as well.
    double number = 0;
    std::string_view withoutPlus = text[0] == '+' ? text.substr(1) : text;
    // A number outside the range of double, such as "1e999", fails here and ends up as a text.
    if (parseWhole(withoutPlus, &number)) return Value(number);
  }
  if (digits == ".inf" || digits == ".Inf" || digits == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Value(negative ? -inf : inf);
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  return Value(std::string(text));
}

// Copies one yaml-cpp tree into values. The count runs on over all calls, so a new document needs
// a new object.
class converter {
 public:
  Error Convert(const YAML::Node& node, int depth, Value* out) {
    // Checked before going down, so an alias that refers to its own ancestor ends in an error and
    // not in a stack overflow.
    if (depth > kMaxDepth) return builtins::Throw("the document nests too deeply");
    if (++values_ > kMaxValues) return builtins::Throw("the document expands to too many values");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        *out = Value();
        return {};
      case YAML::NodeType::Scalar:
        *out = scalar(node);
        return {};
      case YAML::NodeType::Sequence: {
        Value::List list;
        list.reserve(node.size());
        for (const YAML::Node& element : node) {
          Value value;
          if (Error err = Convert(element, depth + 1, &value)) return err;
          list.push_back(std::move(value));
        }
        *out = Value(std::move(list));
        return {};
      }
      case YAML::NodeType::Map: {
        Section section;
        // The depth is passed on unchanged because ConvertMap adds one for the values it holds.
        if (Error err = ConvertMap(node, depth, &section)) return err;
        *out = Value(std::move(section));
        return {};
      }
    }
    return {};
  }

  // Also the entry point for the root mapping, which therefore does not count as a value itself.
  Error ConvertMap(const YAML::Node& node, int depth, Section* out) {
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      // Scalar keys are taken as written, so the key 1 becomes the text "1". A null key becomes
      // the empty text. Lists and mappings as keys are refused.
      if (!key.IsScalar() && !key.IsNull()) {
        // yaml-cpp counts lines and columns from 0, the message from 1.
        return builtins::Throwf("error at line {}, column {}: a mapping key is not a text", key.Mark().line + 1,
                                key.Mark().column + 1);
      }
      Value value;
      if (Error err = Convert(entry.second, depth + 1, &value)) return err;
      (*out)[key.IsScalar() ? key.Scalar() : std::string()] = std::move(value);
    }
    return {};
  }

 private:
  static Value scalar(const YAML::Node& node) {
    // yaml-cpp tags quoted and block scalars "!" and untagged plain ones "?".
    const std::string& tag = node.Tag();
    // Quoting or !!str keeps "4.2" a text. Any other tag is disregarded, and the spelling decides.
    if (tag == "!" || tag == kStrTag) return Value(node.Scalar());
    return resolvePlain(node.Scalar());
  }

  size_t values_ = 0;
};

// YAML 1.1 readers take these for booleans; quoting them keeps them texts
// for any reader.
bool isOldBoolWord(std::string_view text) {
  static constexpr std::string_view kWords[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                                "on", "On", "ON", "off", "Off", "OFF"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  return false;
}

// Characters with a meaning in YAML, such as ":", "#", "," and brackets, are left out, so one of
// them anywhere gets the whole text quoted. Bytes from 0x80 up are let through for UTF-8.
bool isPlainSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 || c == '_' ||
         c == '.' || c == '/' || c == '-' || c == '+' || c == ' ' || c == '(' || c == ')' || c == '$' || c == '^' ||
         c == '=' || c == ';' || c == '~' || c == '*';
}

// Whether the text can be written unquoted and read back as the same text.
bool canBePlain(std::string_view text) {
  // A reader drops trailing blanks of a plain scalar, and "..." at the start of a line can end the
  // document.
  if (text.empty() || text.back() == ' ' || text.starts_with("..")) return false;
  auto first = static_cast<unsigned char>(text.front());
  // Stricter than for later characters: in front, "*" starts an alias, "-" can start a list entry
  // and "~" alone is null.
  bool firstSafe = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
                   first >= 0x80 || first == '_' || first == '.' || first == '/';
  if (!firstSafe) return false;
  for (char c : text) {
    if (!isPlainSafe(static_cast<unsigned char>(c))) return false;
  }
  if (isOldBoolWord(text)) return false;
  // Asks the reader's own rules: "4.2", "null" and "0x1F" would come back as something other than
  // a text and so are quoted.
  return resolvePlain(text).kind() == Value::Kind::String;
}

void appendText(std::string& out, std::string_view text) {
  if (canBePlain(text) && !builtins::YamlTextNeedsEscapes(text)) {
    out.append(text);
    return;
  }
  // The settings file is read back by our own reader, which keeps bytes that
  // are not UTF-8 as they are: so are they written.
  builtins::AppendYamlQuoted(text, out, builtins::NotUtf8::Keep);
}

void appendFloat(std::string& out, double number) {
  if (std::isnan(number)) {
    out.append(".nan");
    return;
  }
  if (std::isinf(number)) {
    out.append(number < 0 ? "-.inf" : ".inf");
    return;
  }
  // The shortest digits that read back as the same double: 0.1 gives "0.1", and 3.0 gives "3",
  // which the next step turns into "3.0".
  std::string text = fmt::format("{}", number);
  // "3" would read back as an integer.
  if (text.find_first_of(".e") == std::string::npos) text.append(".0");
  out.append(text);
}

// Empty lists and sections are written as [] or {} on the line of their key; as a block they would
// leave nothing there and read back as null.
bool isEmptyCollection(const Value& value) {
  return (value.kind() == Value::Kind::List && value.AsList().empty()) ||
         (value.kind() == Value::Kind::Section && value.AsSection().empty());
}

bool isCollection(const Value& value) {
  return value.kind() == Value::Kind::List || value.kind() == Value::Kind::Section;
}

// Builds the text by mutual recursion between the section and list writers. Each finished entry
// ends with a newline, so the next one starts at column 0 and adds its own indentation.
class emitter {
 public:
  // Moves the text out, so it is called once, after the last entry.
  std::string Take() { return std::move(out_); }

  // Writes the entries of a section at column `indent`; with `inlineFirst`
  // the first entry continues the current line (after a list's "- ").
  void EmitSection(const Section& section, size_t indent, bool inlineFirst) {
    bool first = true;
    for (const auto& [key, value] : section) {
      if (!(first && inlineFirst)) out_.append(indent, ' ');
      first = false;
      appendText(out_, key);
      out_.push_back(':');
      emitChild(value, indent + 4);
    }
  }

  void EmitList(const Value::List& list, size_t indent, bool inlineFirst) {
    bool first = true;
    for (const Value& value : list) {
      if (!(first && inlineFirst)) out_.append(indent, ' ');
      first = false;
      out_.push_back('-');
      if (isCollection(value) && !isEmptyCollection(value)) {
        out_.push_back(' ');
        // The content starts two columns after the dash, so the later entries of a section line up
        // with its first one: "- a: 1" is followed by "  b: 2".
        emitBlock(value, indent + 2, true);
      } else {
        out_.push_back(' ');
        emitScalar(value);
        out_.push_back('\n');
      }
    }
  }

 private:
  // The value after "key:", on the same line or as a block below it.
  void emitChild(const Value& value, size_t childIndent) {
    if (isCollection(value) && !isEmptyCollection(value)) {
      out_.push_back('\n');
      emitBlock(value, childIndent, false);
      return;
    }
    out_.push_back(' ');
    emitScalar(value);
    out_.push_back('\n');
  }

  // Anything that is not a section is treated as a list, so callers pass only non-empty
  // collections.
  void emitBlock(const Value& value, size_t indent, bool inlineFirst) {
    if (value.kind() == Value::Kind::Section) {
      EmitSection(value.AsSection(), indent, inlineFirst);
    } else {
      EmitList(value.AsList(), indent, inlineFirst);
    }
  }

  void emitScalar(const Value& value) {
    switch (value.kind()) {
      case Value::Kind::Null:
        out_.append("null");
        break;
      case Value::Kind::Bool:
        out_.append(value.AsBool() ? "true" : "false");
        break;
      case Value::Kind::Int:
        fmt::format_to(std::back_inserter(out_), "{}", value.AsInt());
        break;
      case Value::Kind::Float:
        appendFloat(out_, value.AsFloat());
        break;
      case Value::Kind::String:
        appendText(out_, value.AsString());
        break;
      // Only empty collections get here; a filled one would lose its content.
      case Value::Kind::List:
        out_.append("[]");
        break;
      case Value::Kind::Section:
        out_.append("{}");
        break;
    }
  }

  std::string out_;
};

}  // namespace

Result<Section> ParseDocument(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Empty text, or text with nothing but comments, has no root value and counts as an empty
    // document.
    if (root.IsNull() || !root.IsDefined()) return Section();
    if (!root.IsMap()) return builtins::Throw("the document is not a mapping");
    Section document;
    // The root has depth 0, and the counter belongs to this one conversion.
    if (Error err = converter().ConvertMap(root, 0, &document)) return err;
    return document;
  } catch (const std::exception& e) {
    // Errors of the library, whether from loading or from walking the nodes, become ordinary
    // errors here, so callers need no try block.
    return builtins::Throw(detail::yamlMessage(e.what()));
  }
}

Result<Section> ReadDocument(const AbsPath& path) {
  if (path.empty()) return Section();
  auto content = detail::readFileIfOpens(path);
  // Passed on without the added prefix, since a read error already names the path; a parse error
  // knows only the text and gets the path below.
  if (!content.ok()) return builtins::ThrowErr(content);
  if (!content->has_value()) return Section();
  auto document = ParseDocument(**content);
  if (!document.ok()) return builtins::Throwf("cannot parse config file {}: {}", path.String(), document.error());
  return document;
}

std::string MarshalDocument(const Section& document) {
  // Without entries the emitter would write nothing at all, so the empty mapping is spelled out.
  if (document.empty()) return "{}\n";
  emitter out;
  out.EmitSection(document, 0, false);
  return out.Take();
}

}  // namespace config
