/*
 * Turns the keys of a dictionary into the source text of a C++ record. fieldOf checks a key and
 * makes a Field of it; StructFromDict collects the fields, refuses clashing names, sorts, and then
 * walks the sorted list three times: for the members, for Fields and for Q7Fields. Styling is
 * applied piece by piece while the text is built, so with colour off the same steps give plain
 * source.
 */
#include "interop/tavix/structgen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <vector>

#include "core/builtins/color.h"
#include "core/builtins/throw.h"

namespace tavix {
namespace {

constexpr uint32_t kTypeColour = 0x71C6B1;
constexpr uint32_t kFieldColour = 0xAADAFA;
constexpr uint32_t kTagColour = 0xC5947C;
constexpr uint32_t kCommentColour = 0x74985D;

// A 24-bit colour (0xRRGGBB), under the same switch as the named colours.
std::string rgb(uint32_t colour, std::string_view text) {
  if (!builtins::ColorEnabled()) return std::string(text);
  // The shifts bind tighter than the masks, so 0x71C6B1 splits into 113, 198 and 177.
  return fmt::format("\x1b[38;2;{};{};{}m{}\x1b[0m", colour >> 16 & 0xff, colour >> 8 & 0xff, colour & 0xff, text);
}

// The casts to unsigned char matter: the cctype functions are undefined for negative values, which
// a plain char can hold for bytes above 127.
bool isIdentifier(const std::string& text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

struct Field {
  std::string name;  // "ServerLicenseip"
  std::string key;   // "serverLicense-ip"
  // Relies on fieldOf having refused empty names, so there is a first character to lower.
  std::string outputKey() const {
    std::string lowered = name;
    lowered[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[0])));
    return lowered;
  }
};

builtins::Result<Field> fieldOf(const std::string& key) {
  Field field{.name = {}, .key = key};
  for (char c : key) {
    if (c != '-') field.name += c;
  }
  // Upper-casing comes before the check, and a leading digit passes through it unchanged: "0abc"
  // is still refused below.
  if (!field.name.empty()) field.name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(field.name[0])));
  if (!isIdentifier(field.name)) {
    return builtins::Throwf("the key \"{}\" gives no valid field name", key);
  }
  return field;
}

std::string keyword(std::string_view text) { return builtins::Blue(text); }
std::string type(std::string_view text) { return rgb(kTypeColour, text); }
// Puts the text between quotes without escaping. That holds because the names and keys passed here
// went through fieldOf, which lets no quote or backslash by.
std::string tagText(std::string_view text) { return rgb(kTagColour, fmt::format("\"{}\"", text)); }

}  // namespace

builtins::Result<std::string> StructFromDict(const std::string& name, const q7::Dictionary& dict) {
  if (!isIdentifier(name)) return builtins::Throwf("\"{}\" is no valid record name", name);
  std::vector<Field> fields;
  std::set<std::string> names;
  for (const auto& [key, value] : dict) {
    auto field = fieldOf(key);
    if (!field.ok()) return builtins::ThrowErr(field.error());
    // Different keys can meet in one name: "a-b" and "ab" both give "Ab", which would declare the
    // same member twice.
    if (!names.insert(field->name).second) {
      return builtins::Throwf("two keys give the field name {} (one of them \"{}\")", field->name, key);
    }
    fields.push_back(std::move(*field));
  }
  // Names are unique by now, so the order is fully determined and does not depend on how the
  // dictionary iterates.
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.name < b.name; });

  std::string text = fmt::format("{} {} {{\n", keyword("struct"), type(name));
  for (const Field& field : fields) {
    text += fmt::format("  {} {};\n", type("std::string"), rgb(kFieldColour, field.name));
  }
  text += fmt::format("  {} <{} V>\n  {} Fields(V& v) {{\n", keyword("template"), keyword("class"), keyword("void"));
  for (const Field& field : fields) {
    text += fmt::format("    v({}, {}, {});\n", tagText(field.name), tagText(field.outputKey()),
                        rgb(kFieldColour, field.name));
  }
  text += "  }\n";
  text += fmt::format("  {} <{} V>\n  {} Q7Fields(V& v) {{\n", keyword("template"), keyword("class"), keyword("void"));
  for (const Field& field : fields) {
    // Uses the untouched key, dashes included, because this list has to match the dictionary:
    // "serverLicense-ip" goes with the member ServerLicenseip.
    text += fmt::format("    v({}, {});\n", tagText(field.key), rgb(kFieldColour, field.name));
  }
  text += "  }\n};\n";
  text += "\n" + rgb(kCommentColour, "// Populate the struct with UnmarshalQ7(..). Example:") + "\n";
  text += fmt::format("{} record;\n", type(name));
  text += fmt::format("{} ({} err = tavix::UnmarshalQ7(dict, record)) {} err;\n", keyword("if"), type("builtins::Error"),
                      keyword("return"));
  return text;
}

builtins::Error PrintStructFromDict(const std::string& name, const q7::Dictionary& dict) {
  auto text = StructFromDict(name, dict);
  if (!text.ok()) return builtins::ThrowErr(text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tavix
