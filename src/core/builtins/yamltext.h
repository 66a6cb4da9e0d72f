// Texts in YAML that every reader takes back as the same text. YAML allows
// only printable characters in a stream: tab, line feed, carriage return,
// U+0020..U+007E, U+0085, U+00A0..U+D7FF, U+E000..U+FFFD and
// U+10000..U+10FFFF. Everything else (the other C0 controls, DEL, the C1
// controls, U+FFFE, U+FFFF) must be escaped inside a double-quoted scalar,
// and so must U+0085, U+2028, U+2029 (line breaks to a YAML 1.1 reader, which
// would fold them) and U+FEFF (a byte order mark).
//
// yaml-cpp's emitter cannot be told to do this: it writes DEL, U+FFFE and
// U+FFFF as they stand and, asked to escape, writes every noncharacter as
// U+FFFD. YamlStandIns lets a writer built on it hand such texts to this
// escaper instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace builtins {

// Whether the text must be written by AppendYamlQuoted: it holds a character
// named above, a byte that is not UTF-8, or the first character of
// YamlStandIns' stand-ins (U+E000).
bool YamlTextNeedsEscapes(std::string_view text);

// What becomes of bytes that are not UTF-8: U+FFFD, as every text format of
// the program writes them, or the bytes as they are, for a file only our own
// reader (which keeps them) reads back.
enum class NotUtf8 { Replace, Keep };

// Appends the text as a double-quoted YAML scalar: '"' and '\' escaped,
// tab, line feed and carriage return as \t, \n and \r, the other C0
// controls, DEL and the C1 controls as \xNN, U+2028, U+2029, U+FEFF, U+FFFE,
// U+FFFF and U+E000 as \uNNNN, every other character as it stands.
void AppendYamlQuoted(std::string_view text, std::string& out, NotUtf8 notUtf8 = NotUtf8::Replace);

// Texts an emitter cannot write are handed to it as stand-ins, which it
// writes as plain scalars; Restore puts each text, quoted by
// AppendYamlQuoted, in the place of its stand-in. A stand-in is U+E000,
// decimal digits and U+E000 again; since any text holding U+E000 gets a
// stand-in of its own, no other U+E000 reaches the emitter's output.
class YamlStandIns {
 public:
  std::string Hold(std::string_view text);
  std::string Restore(std::string_view emitted) const;
  // The quoted text of the latest stand-in.
  const std::string& LastQuoted() const { return quoted_.back(); }

 private:
  std::vector<std::string> quoted_;
};

}  // namespace builtins
