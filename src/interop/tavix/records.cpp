/*
 * Turns raw server results into the typed forms of records.h and prints a dictionary as a table.
 * The templates in the header walk a record's server keys and call Filler for each field, which
 * does the lookup; messages go through ToTavixMessage whether they are unpacked alone or next to
 * records. The table is built as one text first and written afterwards, so it can be checked
 * without output.
 */
#include "interop/tavix/records.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/builtins/color.h"
#include "core/builtins/quote.h"

namespace tavix {

TavixMessage ToTavixMessage(const q7::Q7Message& message) {
  TavixMessage out;
  out.SeverityCode = message.Severity();
  out.SeverityString = q7::SeverityString(message.Severity());
  // A message always has a line; one without keeps the codes at 0.
  if (message.Count() > 0) {
    out.SubCode = message.SubCode(0);
    out.UniqueCode = message.UniqueCode(0);
  }
  out.Message = message.String();
  return out;
}

namespace detail {

// Walks the comma-separated keys without trimming spaces. For rev,workRev the first pass takes rev
// and moves start to 4, the second finds no comma, takes workRev and moves start to 12, past the
// size of 11, which ends the loop. An empty key or a lone - is skipped.
void Filler::operator()(std::string_view keys, std::string& field) const {
  size_t start = 0;
  while (start <= keys.size()) {
    size_t comma = keys.find(',', start);
    if (comma == std::string_view::npos) comma = keys.size();
    std::string_view key = keys.substr(start, comma - start);
    start = comma + 1;
    if (key.empty() || key == "-") continue;
    auto found = dict->find(std::string(key));
    if (found != dict->end()) field = found->second;
  }
}

}  // namespace detail

std::vector<TavixMessage> UnpackQ7ResponseMessages(const std::vector<Q7Result>& results) {
  std::vector<TavixMessage> messages;
  for (const Q7Result& result : results) {
    if (const auto* message = std::get_if<q7::Q7Message>(&result)) messages.push_back(ToTavixMessage(*message));
  }
  return messages;
}

builtins::Error noContentError() { return builtins::Throw("No content in q7 result."); }

std::string Q7DictAsKeyValueTable(const Dictionary& dict) {
  // Names and values are the server's: shown, never obeyed by the terminal.
  std::vector<std::pair<std::string, std::string>> shown;
  size_t w = 0;
  for (const auto& [key, value] : dict) {
    shown.emplace_back(builtins::Printable(key), builtins::PrintableLines(value));
    w = std::max(w, shown.back().first.size());
  }
  // Values start at column w + 2. With a longest name of 10, Name gets 8 spaces, the dashes 9, and
  // a row pads its name to 12. The guards keep the unsigned subtraction from wrapping for very
  // short names. Padding is counted on the uncoloured names, as colour codes would add to their
  // length.
  std::string text = builtins::Gray("Name" + std::string(w >= 3 ? w - 2 : 0, ' ') + "Value") + "\n";
  text += builtins::Gray("---" + std::string(w >= 2 ? w - 1 : 0, ' ') + "---") + "\n";
  for (const auto& [key, value] : shown) {
    text += builtins::Blue(key) + std::string(w - key.size() + 2, ' ') + value + "\n";
  }
  return text;
}

void PrintQ7DictAsKeyValueTable(const Dictionary& dict) {
  // Written by length, so a percent sign in a value is not taken as a format.
  std::string text = Q7DictAsKeyValueTable(dict);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace tavix
