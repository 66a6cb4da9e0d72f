/*
 * Builds commented example configurations: the ignore block alone, or a whole file around it. A
 * small writer collects the lines in one string, with indentation in front and colour codes around
 * the pieces. With colours off the result is plain YAML text; with colours on it carries terminal
 * escape codes. The whole-file version asks for the ignore block one level deeper and appends it
 * after the "ignore:" line, which makes it the content of that key.
 */
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/builtins/color.h"
#include "core/config/config.h"

namespace config {
namespace {

struct Rgb {
  int r, g, b;
};
constexpr Rgb kComment{0x6A, 0x99, 0x56};
constexpr Rgb kKey{0x56, 0x9C, 0xD6};
constexpr Rgb kString{0xCE, 0x91, 0x78};

// 24-bit foreground colour, under the same on/off switch as every other style.
std::string paint(Rgb colour, std::string_view text) {
  if (!builtins::ColorEnabled()) return std::string(text);
  // For kComment this gives ESC[38;2;106;153;86m, the text, and then the reset, so the colour does
  // not run into what follows.
  return fmt::format("\x1b[38;2;{};{};{}m{}\x1b[0m", colour.r, colour.g, colour.b, text);
}

class exampleWriter {
 public:
  // Two spaces per level. Zero and negative levels give none; without the test a negative one
  // would turn into a huge size_t.
  explicit exampleWriter(builtins::Int indent) : indent_(indent > 0 ? static_cast<size_t>(2 * indent) : 0) {}

  void Comment(std::string_view text) { line(paint(kComment, text)); }
  void Key(std::string_view key) { line(paint(kKey, key)); }
  void KeyValue(std::string_view key, std::string_view value) {
    line(paint(kKey, key) + " " + paint(kString, value));
  }
  // The dash sits two columns deeper than the key above it, so at level 1 it follows four spaces.
  void ListEntry(std::string_view value) { line("  - " + paint(kString, value)); }
  // Skips the indentation, so blank lines carry no trailing spaces.
  void Empty() { out_.push_back('\n'); }
  // Moves the text out, so this is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  void line(const std::string& text) {
    out_.append(indent_, ' ');
    out_.append(text);
    out_.push_back('\n');
  }

  size_t indent_;
  std::string out_;
};

}  // namespace

std::string GetIgnoreExampleConfig(builtins::Int indent) {
  exampleWriter w(indent);
  w.Comment("# Tavix allows different techniques to define ignored filepaths:");
  w.Comment("#");
  w.Comment("#   - glob:       A syntax mirroring the Unix shell rules. Glob syntax is the best");
  w.Comment("#                 choice for precise instructions and fairly static work environments.");
  w.Comment("#   - regex:      Regular expressions are a sophisticated pattern matching technique");
  w.Comment("#                 for complex nested patterns.");
  w.Comment("#   - tavixignore: Most closely resembles the syntax of .gitignore");
  w.Empty();
  w.KeyValue("pattern_matching:", "regex");
  w.Key("items:");
  // The single quotes belong to the YAML: inside them a backslash stands for itself, so the
  // expression needs no doubled ones.
  w.ListEntry(R"('^.*\.(xcodeproj|xcworkspace|sln|suo|opensdf|sdf|VC.db|VC.opendb)$')");
  w.ListEntry("'Plugins/[^/]+/Binaries/'");
  w.Empty();
  // The other syntaxes stay commented out, since one mapping can hold pattern_matching and items
  // just once.
  w.Comment("# pattern_matching: glob");
  w.Comment("# items:");
  w.Comment("#   - \"*.sln\"      # ignore all files in the root directory that end with `.sln`");
  w.Comment("#   - \"*/*/*.sln\"  # recursively ignore all files in all second level subdirs that end with `.sln`");
  w.Empty();
  w.Comment("# pattern_matching: tavixignore");
  w.Comment("# items:");
  w.Comment("#   - \"*.sln\"               # recursively ignore all files in all subdirs that end with `.sln`");
  w.Comment("#   - \"SourceArt/**/*.tga\"  # recursively ignore all files in all subdirs of SourceArt that end with `.tga`");
  return w.Take();
}

std::string GetExampleConfig(std::string_view programVersion) {
  exampleWriter w(0);
  w.Comment("# An example of a tavix config .yaml file for tavix version " + std::string(programVersion));
  w.Empty();
  w.Key("ignore:");
  return w.Take() + GetIgnoreExampleConfig(1);
}

}  // namespace config
