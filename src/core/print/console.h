// Console input under the prompt rule, and the small helpers of human output:
// key/value tables, word wrapping and shortened hashes.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/builtins/color.h"
#include "core/builtins/error.h"
#include "core/builtins/quote.h"
#include "core/builtins/record.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace print {

// The prompt mode of the process: "always" allows prompts, "auto" (the
// initial mode) allows them when standard input is a terminal, "never" and
// any other value refuse them.
void SetPromptMode(std::string mode);
std::string PromptMode();
bool AllowPrompt();

// The first data available on standard input, at most 4096 bytes; data that
// arrives later is left unread. End of input before any data gives "".
builtins::Result<std::string> StdinFromPipe();

// Asks for one line: writes the label and a blank (when the label is not
// empty) to standard output and reads up to the next newline. The line is
// returned trimmed; input that ends before a newline is an error.
builtins::Result<std::string> StdinString(std::string_view label);

// Asks for one line on the terminal of standard input with echo switched off
// (passwords), then writes a newline. The line is returned without its end.
builtins::Result<std::string> StdinSecret(std::string_view label);

// Cuts the input into lines of at most width bytes at blanks (inside a word
// longer than width), each preceded by indent, joined by "\n". Width 0 or less
// returns the input unchanged.
std::string WrapStringWithIndent(std::string_view input, builtins::Int width, std::string_view indent);

// A hash of more than 12 characters as its first 6, "..." and its last 6
// characters; shorter texts unchanged. Counts Unicode characters.
std::string ShortenPrintableHash(std::string_view hash);

namespace detail {

template <class T>
void appendValue(std::string& out, const T& value);

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// Writes the fields of a record separated by blanks, in braces.
struct ValueListWriter {
  std::string* out;
  bool first = true;
  template <class T>
  void operator()(std::string_view, std::string_view, const T& value, unsigned = builtins::kNoFlags) {
    if (!first) *out += ' ';
    first = false;
    appendValue(*out, value);
  }
};

// The default text form of a table value: texts and paths as they are (with
// control characters escaped: values often come from a server), points
// in time as RFC 3339 text, booleans as true/false, numbers in decimal, lists
// as [a b], maps as map[k:v], records as {a b}, an absent value as <nil>,
// free-form JSON as compact JSON text.
template <class T>
void appendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += builtins::PrintableLines(value);
  } else if constexpr (utils::detail::IsPath<T>) {
    out += builtins::Printable(value.String());
  } else if constexpr (utils::detail::IsTimePoint<T>::value) {
    out += utils::detail::TimeText(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::to_string(value);
  } else if constexpr (utils::detail::IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ' ';
      appendValue(out, value[i]);
    }
    out += ']';
  } else if constexpr (utils::detail::IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ' ';
      first = false;
      out += utils::detail::KeyText(key);
      out += ':';
      appendValue(out, element);
    }
    out += ']';
  } else if constexpr (utils::detail::IsOptional<T>::value) {
    if (value) {
      appendValue(out, *value);
    } else {
      out += "<nil>";
    }
  } else if constexpr (IsVariant<T>::value) {
    std::visit(
        [&out](const auto& held) {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
            out += "<nil>";
          } else {
            appendValue(out, held);
          }
        },
        value);
  } else if constexpr (std::is_same_v<T, utils::Json>) {
    out += value.dump(-1, ' ', false, utils::Json::error_handler_t::replace);
  } else {
    static_assert(builtins::Record<T>, "a table value must be a declared field type");
    out += '{';
    ValueListWriter writer{&out};
    builtins::VisitFields(value, writer);
    out += '}';
  }
}

struct NameWidth {
  size_t longest = 0;
  template <class T>
  void operator()(std::string_view name, std::string_view, const T&, unsigned = builtins::kNoFlags) {
    longest = std::max(longest, name.size());
  }
};

struct TableRowWriter {
  std::string* out;
  size_t width;
  template <class T>
  void operator()(std::string_view name, std::string_view, const T& value, unsigned flags = builtins::kNoFlags) {
    if constexpr (std::is_same_v<T, std::string>) {
      if ((flags & builtins::kPrintOmitEmpty) && value.empty()) return;
    }
    *out += builtins::Blue(name);
    out->append(width - name.size() + 2, ' ');
    appendValue(*out, value);
    *out += '\n';
  }
};

template <builtins::Record T>
void appendTable(std::string& out, const T& record) {
  NameWidth names;
  builtins::VisitFields(record, names);
  size_t n = names.longest;
  out += builtins::Gray("Name" + std::string(n > 2 ? n - 2 : 0, ' ') + "Value");
  out += '\n';
  out += builtins::Gray("---" + std::string(n > 1 ? n - 1 : 0, ' ') + "---");
  out += '\n';
  TableRowWriter rows{&out, n};
  builtins::VisitFields(record, rows);
}

void writeStdout(std::string_view text);

}  // namespace detail

// A record as a two-column table of field names and values, or each record
// of a list as such a table, separated by "---" lines and "Entry: [#i]"
// headings.
template <builtins::Record T>
std::string KeyValueTable(const T& record) {
  std::string out;
  detail::appendTable(out, record);
  return out;
}

template <builtins::Record T>
std::string KeyValueTable(const std::vector<T>& records) {
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) {
    out += builtins::Gray("---");
    out += '\n';
    out += builtins::Gray(fmt::format("\nEntry: [#{}]\n", i));
    out += '\n';
    detail::appendTable(out, records[i]);
  }
  out += builtins::Gray("---");
  out += '\n';
  return out;
}

// The table of KeyValueTable on standard output.
template <class T>
void PrintKeyValueTable(const T& records) {
  detail::writeStdout(KeyValueTable(records));
}

}  // namespace print
