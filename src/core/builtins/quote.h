// Quoting of texts for messages: double quotes with backslash escapes for
// quotes, backslashes and control characters, "\\x" for bytes that are not
// UTF-8, and \\u/\\U for unprintable characters; printable text stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace builtins {

std::string Quote(std::string_view text);

// The text for a terminal: unprintable characters and stray bytes escaped as
// Quote escapes them, everything else (quotes and backslashes too) as it is,
// without quotes around it. A file name can hold terminal escape sequences;
// shown this way, it shows them instead of obeying them.
std::string Printable(std::string_view text);

// The same for text of several lines (a server's message, a description):
// line feeds and tabs stay as they are, every other control character is
// escaped, carriage returns too, so no line can overwrite another.
std::string PrintableLines(std::string_view text);

// Human output as a whole, the program's text around a server's: as
// PrintableLines, except that sequences which only set colour or weight
// (ESC "[" digits and ";" "m": reset, bold, faint, the colours) stay while
// colour is on. A server's text that was not escaped where it was put in can
// at most colour the output; it cannot hide or fake text (conceal, reverse
// video, blinking), move the cursor, clear the screen, overwrite a line, or
// reach the window title or the clipboard. With colour off (NO_COLOR,
// --no-color, not a terminal) the program adds no colour of its own, so
// every such sequence is a server's and is shown, not obeyed.
std::string TerminalText(std::string_view text);

}  // namespace builtins
