// Terminal colour. Whether colour is written is decided once at start-up for
// standard output; when it is off every styling function returns its text as is.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace builtins {

// Decides colour from standard output (a colour terminal), then the
// environment (NO_COLOR, FORCE_COLOR), then the command line as the process
// received it (--no-color, --color=never, --color, --color=always, ...).
void InitColor(int argc, const char* const* argv);
bool ColorEnabled();
void SetColorEnabled(bool on);

std::string Red(std::string_view text);
std::string Green(std::string_view text);
std::string Yellow(std::string_view text);
std::string Blue(std::string_view text);
std::string Magenta(std::string_view text);
std::string Cyan(std::string_view text);
std::string Gray(std::string_view text);
std::string Bold(std::string_view text);

// The styles above by name, for text made in one buffer: AppendStyled adds
// the pieces to `out` in the style, as the function of that style would give
// them joined, without making a string of its own.
enum class Style { Red, Green, Yellow, Blue, Magenta, Cyan, Gray, Bold };
void AppendStyled(std::string& out, Style style, std::initializer_list<std::string_view> pieces);

// The text without the styles these functions add (for output that programs
// read, which must never carry terminal escapes).
std::string StripStyles(std::string_view text);

}  // namespace builtins
