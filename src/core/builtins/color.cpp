/*
 * Wraps text in terminal escape codes, or passes it through unchanged, according to one
 * process-wide switch. InitColor works the switch out from the terminal, environment and
 * arguments, and SetColorEnabled can change it later. The named colour functions go through style
 * to AppendStyled, the one place that writes codes, while StripStyles removes them again without
 * consulting the switch.
 */
#include "core/builtins/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace builtins {
namespace {

// Starts off, so text styled before InitColor runs is plain.
std::atomic<bool> colorOn{false};

bool terminalSupportsColor() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term && *term && std::strcmp(term, "dumb") != 0;
}

// The escape code of each Style, in its order.
constexpr std::string_view kCodes[] = {"31", "32", "33", "34", "35", "36", "90", "1"};

std::string style(Style style, std::string_view text) {
  std::string out;
  // Styling adds at most 9 bytes: 2 for the opening, 2 for the code, 1 for the m and 4 for the
  // reset.
  out.reserve(text.size() + 11);
  AppendStyled(out, style, {text});
  return out;
}

}  // namespace

// Later sources override earlier ones. NO_COLOR counts even when empty, and FORCE_COLOR, when set,
// overrides it: the exact text false gives off, any other value on.
void InitColor(int argc, const char* const* argv) {
  bool on = terminalSupportsColor();
  if (std::getenv("NO_COLOR") != nullptr) on = false;
  if (const char* force = std::getenv("FORCE_COLOR"); force != nullptr) {
    on = std::strcmp(force, "false") != 0;
  }
  // The last matching argument wins: --no-color followed by --color ends with colour on.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-color" || arg == "--no-colors" || arg == "--color=false" || arg == "--color=never") {
      on = false;
    } else if (arg == "--color" || arg == "--colors" || arg == "--color=true" || arg == "--color=always") {
      on = true;
    }
  }
  colorOn = on;
}

bool ColorEnabled() { return colorOn.load(std::memory_order_relaxed); }
void SetColorEnabled(bool on) { colorOn = on; }

std::string Red(std::string_view text) { return style(Style::Red, text); }
std::string Green(std::string_view text) { return style(Style::Green, text); }
std::string Yellow(std::string_view text) { return style(Style::Yellow, text); }
std::string Blue(std::string_view text) { return style(Style::Blue, text); }
std::string Magenta(std::string_view text) { return style(Style::Magenta, text); }
std::string Cyan(std::string_view text) { return style(Style::Cyan, text); }
std::string Gray(std::string_view text) { return style(Style::Gray, text); }
std::string Bold(std::string_view text) { return style(Style::Bold, text); }

void AppendStyled(std::string& out, Style style, std::initializer_list<std::string_view> pieces) {
  // Read once, so a concurrent SetColorEnabled cannot leave an opening code without its reset.
  bool on = colorOn.load(std::memory_order_relaxed);
  if (on) out.append("\x1b[").append(kCodes[static_cast<size_t>(style)]).append("m");
  for (std::string_view piece : pieces) out.append(piece);
  if (on) out.append("\x1b[0m");
}

std::string StripStyles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find_first_not_of("0123456789;", i + 2);
      // Only a complete sequence ending in m is dropped; any other escape is copied through.
      // Moving i to the m lets the loop step past it.
      if (end != std::string_view::npos && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace builtins
