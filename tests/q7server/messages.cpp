/*
 * Builds the server's messages to the client in two forms from one table of message ids.
 * MessageVars gives numbered code and format variables followed by the arguments, leaving the
 * expansion to the receiver. PackedMessage takes such a list, expands the formats with FormatText
 * and returns one string of NUL-terminated numbers and text.
 */
#include "q7server/messages.h"

namespace q7server {

// The text with the arguments put in (see FormatMessage).
std::string FormatText(const std::string& text, const MessageArgs& args);

namespace {

// Lookup uses the Msg value as an index into this table, so the enumerators must be in the same
// order as the rows.
const MessageId kTable[] = {
#define Q7SERVER_ROW(name, subsystem, sub, severity, generic, text) {#name, subsystem, sub, severity, generic, text},
    Q7SERVER_MESSAGES(Q7SERVER_ROW)
#undef Q7SERVER_ROW
};

// The first match wins. A missing argument and an empty one both give "", which FormatText treats
// as not set.
std::string ArgValue(const MessageArgs& args, const std::string& name) {
  for (const auto& [n, v] : args) {
    if (n == name) return v;
  }
  return "";
}

const std::string* FindVar(const std::vector<Var>& vars, const std::string& name) {
  for (const Var& v : vars) {
    if (v.name == name) return &v.value;
  }
  return nullptr;
}

// The NUL is part of the string and ends the number: 12 takes three bytes.
std::string TextInt(int64_t n) { return std::to_string(n) + std::string(1, '\0'); }

}  // namespace

const MessageId& Lookup(Msg id) { return kTable[static_cast<size_t>(id)]; }

// Severity 3, one argument, generic 2, subsystem 6 and sub 5 give 0x31021805. The masks keep a
// value that is too large from spilling into its neighbour's bits.
uint32_t MessageCode(const MessageId& m, uint32_t argc) {
  return (m.severity & 0xF) << 28 | (argc & 0xF) << 24 | (m.generic & 0xFF) << 16 | (m.subsystem & 0x3F) << 10 |
         (m.sub & 0x3FF);
}

std::vector<Var> MessageVars(Msg id, const MessageArgs& args) { return MessageVars({{id, args}}); }

// Arguments are collected apart and follow the last code and format pair. They carry no line
// number, so the lines share one set of names.
std::vector<Var> MessageVars(const std::vector<std::pair<Msg, MessageArgs>>& lines) {
  std::vector<Var> vars;
  std::vector<Var> args;
  for (size_t i = 0; i < lines.size(); ++i) {
    const MessageId& m = Lookup(lines[i].first);
    const MessageArgs& lineArgs = lines[i].second;
    vars.push_back({"code" + std::to_string(i), std::to_string(MessageCode(m, static_cast<uint32_t>(lineArgs.size())))});
    vars.push_back({"fmt" + std::to_string(i), m.text});
    for (const auto& [name, value] : lineArgs) args.push_back({name, value});
  }
  vars.insert(vars.end(), args.begin(), args.end());
  return vars;
}

// A small expander: "%name%" takes the argument, "%'text'%" is the quoted
// text, "[%a% - x|y]" takes x with the argument a set, else y; "%%" is "%".
std::string FormatMessage(Msg id, const MessageArgs& args) { return FormatText(Lookup(id).text, args); }

std::string FormatText(const std::string& text, const MessageArgs& args) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '[') {
      size_t close = text.find(']', i);
      size_t bar = text.find('|', i);
      size_t p1 = text.find('%', i);
      size_t p2 = p1 == std::string::npos ? p1 : text.find('%', p1 + 1);
      // A search that finds nothing gives npos, the largest value, so these comparisons also
      // reject a missing bar or percent sign. The bracket is then copied as plain text.
      if (close != std::string::npos && bar < close && p2 < bar) {
        std::string name = text.substr(p1 + 1, p2 - p1 - 1);
        std::string value = ArgValue(args, name);
        if (!value.empty()) {
          // With a set to "7", "[%a% - x|y]" gives "7 - x"; without it, "y".
          out += value + text.substr(p2 + 1, bar - p2 - 1);
        } else {
          out += text.substr(bar + 1, close - bar - 1);
        }
        i = close + 1;
        continue;
      }
    }
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    size_t end = text.find('%', i + 1);
    // A percent sign without a partner is copied along with the rest of the text.
    if (end == std::string::npos) {
      out += text.substr(i);
      break;
    }
    std::string name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += '%';
    } else if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
      out += name.substr(1, name.size() - 2);
    } else {
      out += ArgValue(args, name);
    }
    i = end + 1;
  }
  return out;
}

std::string PackedMessage(const std::vector<Var>& vars) {
  MessageArgs args;
  for (const Var& v : vars) {
    if (!v.name.empty() && v.name != "func" && v.name.rfind("code", 0) != 0 && v.name.rfind("fmt", 0) != 0) {
      args.push_back({v.name, v.value});
    }
  }
  uint32_t severity = 0, generic = 0;
  std::string entries, block;
  int count = 0;
  for (;; ++count) {
    const std::string* code = FindVar(vars, "code" + std::to_string(count));
    const std::string* fmt = FindVar(vars, "fmt" + std::to_string(count));
    // The first number lacking its code or format ends the list, and count is then the number of
    // messages.
    if (!code || !fmt) break;
    uint32_t value = static_cast<uint32_t>(std::stoul(*code));
    // The highest severity counts for the whole; among equals the later message supplies the
    // generic code.
    if (value >> 28 >= severity) {
      severity = value >> 28;
      generic = (value >> 16) & 0xFF;
    }
    // The argument count is cleared because the text is already expanded. The second number is
    // where this message's text starts in the block.
    entries += TextInt(value & ~(0xFu << 24)) + TextInt(static_cast<int64_t>(block.size()));
    std::string line = FormatText(*fmt, args);
    // Percent signs are doubled, so expanding the line again yields the same text. "ab%" takes
    // five bytes with its NUL, and the next message starts at offset 5.
    for (char c : line) block += c == '%' ? std::string("%%") : std::string(1, c);
    block += '\0';
  }
  // Also the result when there are no messages.
  if (severity == 0) return TextInt(0);
  return TextInt(severity) + TextInt(generic) + TextInt(count) + entries + TextInt(static_cast<int64_t>(block.size())) +
         block;
}

}  // namespace q7server
