// The configuration file as a whole document: the tree that the `config`
// command reads, edits and writes back, keys the program does not know
// included.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"

namespace config {

// One value of the document: null, a boolean, an integer, a floating-point
// number, a text, a list or a section (a mapping from text keys to values).
class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Section };
  using List = std::vector<Value>;
  // Sorted by key, which is also the order the file is written in.
  using Section = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose, as for every kind
  Value(bool value) : kind_(Kind::Bool), bool_(value) {}  // NOLINT
  Value(int64_t value) : kind_(Kind::Int), int_(value) {}  // NOLINT
  Value(int value) : Value(int64_t{value}) {}  // NOLINT
  Value(long long value) : Value(static_cast<int64_t>(value)) {}  // NOLINT: builtins::Int
  Value(double value) : kind_(Kind::Float), float_(value) {}  // NOLINT
  Value(std::string value) : kind_(Kind::String), string_(std::move(value)) {}  // NOLINT
  Value(const char* value) : Value(std::string(value)) {}  // NOLINT
  Value(List value) : kind_(Kind::List), list_(std::move(value)) {}  // NOLINT
  Value(Section value) : kind_(Kind::Section), section_(std::move(value)) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsSection() const { return kind_ == Kind::Section; }

  // The content of the kind the value holds; the others are empty.
  bool AsBool() const { return bool_; }
  int64_t AsInt() const { return int_; }
  double AsFloat() const { return float_; }
  const std::string& AsString() const { return string_; }
  const List& AsList() const { return list_; }
  List& AsList() { return list_; }
  const Section& AsSection() const { return section_; }
  Section& AsSection() { return section_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  List list_;
  Section section_;
};

using Section = Value::Section;

// Parses YAML text into a document. An empty text or a null document gives an
// empty section; a document that is not a mapping, invalid YAML, nesting deeper
// than the reader allows or an alias expansion that grows too large is an
// error. Untagged plain scalars take their type from their text (null, ~,
// true/false, decimal/0x/0o integers, decimals, .inf, .nan); quoted ones and
// those tagged !!str stay texts.
builtins::Result<Section> ParseDocument(std::string_view text);

// The document of the file at path. An empty path or a file that cannot be
// opened gives an empty document; other read failures and parse failures are
// errors.
builtins::Result<Section> ReadDocument(const builtins::AbsPath& path);

// The document as YAML: keys sorted at every level, nested sections indented
// by four spaces. Texts that would read back as another kind are quoted, so
// ParseDocument gives back an equal document.
std::string MarshalDocument(const Section& document);

}  // namespace config
