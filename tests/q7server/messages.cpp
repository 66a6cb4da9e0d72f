#include "q7server/messages.h"

namespace q7server {

namespace {

const MessageId kTable[] = {
#define Q7SERVER_ROW(name, subsystem, sub, severity, generic, text) {#name, subsystem, sub, severity, generic, text},
    Q7SERVER_MESSAGES(Q7SERVER_ROW)
#undef Q7SERVER_ROW
};

std::string ArgValue(const MessageArgs& args, const std::string& name) {
  for (const auto& [n, v] : args) {
    if (n == name) return v;
  }
  return "";
}

}  // namespace

const MessageId& Lookup(Msg id) { return kTable[static_cast<size_t>(id)]; }

uint32_t MessageCode(const MessageId& m, uint32_t argc) {
  return (m.severity & 0xF) << 28 | (argc & 0xF) << 24 | (m.generic & 0xFF) << 16 | (m.subsystem & 0x3F) << 10 |
         (m.sub & 0x3FF);
}

std::vector<Var> MessageVars(Msg id, const MessageArgs& args) { return MessageVars({{id, args}}); }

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
std::string FormatMessage(Msg id, const MessageArgs& args) {
  const std::string text = Lookup(id).text;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '[') {
      size_t close = text.find(']', i);
      size_t bar = text.find('|', i);
      size_t p1 = text.find('%', i);
      size_t p2 = p1 == std::string::npos ? p1 : text.find('%', p1 + 1);
      if (close != std::string::npos && bar < close && p2 < bar) {
        std::string name = text.substr(p1 + 1, p2 - p1 - 1);
        std::string value = ArgValue(args, name);
        if (!value.empty()) {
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

}  // namespace q7server
