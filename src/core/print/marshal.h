// The encoders of the text output formats. A value is walked once along its
// record declaration (core/builtins/record.h) and handed, value by value, to
// the encoder of the format:
//
//   "json", "json-pretty"  utils::ToJson + utils::JsonMarshal (keys, omit marks)
//   "yaml"                 keys (a record of JSON keys only: field names in lower
//                          case), omit marks; four-space indent, map keys sorted,
//                          never folded; ends with a newline of its own
//   "bson"                 keys as YAML, omit marks; builtins::Int as int32 when it fits,
//                          else int64; explicit widths kept (unsigned of 32 bits
//                          and more as int64, BSON having no unsigned type)
//   "msgpack"              field NAMES, every field (omit marks ignored); whole
//                          numbers with the full width of their C++ type
//                          (builtins::Int as 0xd3 + 8 bytes)
//
// Texts that are not valid UTF-8 are written with U+FFFD in place of the bad
// bytes, as the JSON writer does, so every reader can decode them. Maps of
// records are std::map and come out sorted; objects of free-form JSON values
// are written with sorted keys in YAML, BSON and MessagePack.
#pragma once

#include <cstddef>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/record.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace print {

using builtins::Result;

inline constexpr std::string_view FormatHuman = "human";
inline constexpr std::string_view FormatJson = "json";
inline constexpr std::string_view FormatJsonPretty = "json-pretty";
inline constexpr std::string_view FormatYaml = "yaml";
inline constexpr std::string_view FormatBson = "bson";
inline constexpr std::string_view FormatMsgpack = "msgpack";
inline constexpr std::string_view FormatProto = "proto";

namespace detail {

// Receives one walk over a value. Maps and lists announce their size first
// (MessagePack needs it); a map entry is Key followed by its value.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // True when records are written by field name with every field (MessagePack),
  // false when by key honouring the omit marks.
  virtual bool ByName() const = 0;
  virtual void Null() = 0;
  virtual void Bool(bool value) = 0;
  // A value of the default whole-number type, builtins::Int.
  virtual void DefaultInt(int64_t value) = 0;
  // Whole numbers and floating-point numbers of an explicit width in bits.
  virtual void Signed(int64_t value, int bits) = 0;
  virtual void Unsigned(uint64_t value, int bits) = 0;
  virtual void Float(double value, int bits) = 0;
  // Valid UTF-8 only; WriteText sees to that.
  virtual void String(std::string_view text) = 0;
  virtual void BeginMap(size_t size) = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void EndMap() = 0;
  virtual void BeginList(size_t size) = 0;
  virtual void EndList() = 0;
};

// Texts and map keys from data pass through these: invalid UTF-8 is replaced.
void WriteText(ValueSink& sink, std::string_view text);
void WriteKey(ValueSink& sink, std::string_view key);
void WalkJson(const utils::Json& value, ValueSink& sink);

template <class T>
void WalkValue(const T& value, ValueSink& sink);

template <class T>
bool fieldWritten(bool byName, const T& value, unsigned flags) {
  if (byName) return true;
  if (flags & builtins::kNever) return false;
  return !((flags & builtins::kOmitEmpty) && utils::detail::IsEmptyValue(value));
}

struct FieldCounter {
  bool byName;
  size_t count = 0;
  template <class T>
  void operator()(std::string_view, std::string_view, const T& value, unsigned flags = builtins::kNoFlags) {
    if (fieldWritten(byName, value, flags)) ++count;
  }
};

struct FieldEncoder {
  ValueSink* sink;
  // Keys are the field names in lower case (builtins::JsonKeysOnly).
  bool lowerNames = false;
  template <class T>
  void operator()(std::string_view name, std::string_view key, const T& value, unsigned flags = builtins::kNoFlags) {
    bool byName = sink->ByName();
    if (!fieldWritten(byName, value, flags)) return;
    if (byName) {
      sink->Key(name);
    } else if (lowerNames) {
      std::string lower(name);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      sink->Key(lower);
    } else {
      sink->Key(key);
    }
    WalkValue(value, *sink);
  }
};

template <class T>
inline constexpr bool kUnsupportedField = false;

template <class T>
void WalkValue(const T& value, ValueSink& sink) {
  if constexpr (builtins::Record<T>) {
    FieldCounter counter{sink.ByName()};
    builtins::VisitFields(value, counter);
    sink.BeginMap(counter.count);
    FieldEncoder encoder{&sink, builtins::JsonKeysOnly<T>};
    builtins::VisitFields(value, encoder);
    sink.EndMap();
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteText(sink, value);
  } else if constexpr (utils::detail::IsPath<T>) {
    WriteText(sink, value.String());
  } else if constexpr (utils::detail::IsTimePoint<T>::value) {
    WriteText(sink, utils::detail::TimeText(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    sink.Bool(value);
  } else if constexpr (std::is_same_v<T, builtins::Int>) {
    sink.DefaultInt(value);
  } else if constexpr (std::is_enum_v<T>) {
    WalkValue(static_cast<std::underlying_type_t<T>>(value), sink);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    sink.Signed(value, int(sizeof(T) * 8));
  } else if constexpr (std::is_integral_v<T>) {
    sink.Unsigned(value, int(sizeof(T) * 8));
  } else if constexpr (std::is_floating_point_v<T>) {
    sink.Float(double(value), int(sizeof(T) * 8));
  } else if constexpr (utils::detail::IsVector<T>::value) {
    sink.BeginList(value.size());
    for (const auto& item : value) WalkValue(item, sink);
    sink.EndList();
  } else if constexpr (utils::detail::IsMap<T>::value) {
    sink.BeginMap(value.size());
    for (const auto& [key, item] : value) {
      WriteKey(sink, utils::detail::KeyText(key));
      WalkValue(item, sink);
    }
    sink.EndMap();
  } else if constexpr (utils::detail::IsOptional<T>::value) {
    if (value) {
      WalkValue(*value, sink);
    } else {
      sink.Null();
    }
  } else if constexpr (utils::detail::IsVariant<T>::value) {
    std::visit(
        [&sink](const auto& held) {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
            sink.Null();
          } else {
            WalkValue(held, sink);
          }
        },
        value);
  } else if constexpr (std::is_same_v<T, utils::Json>) {
    WalkJson(value, sink);
  } else {
    static_assert(kUnsupportedField<T>, "not a field type of the record declarations");
  }
}

// Encodes with the walking encoder of a format ("yaml", "bson", "msgpack");
// any other format is the error "unsupported print format".
Result<std::string> encodeWalked(std::string_view format, void (*walk)(const void*, ValueSink&), const void* value);

template <class T>
void walkErased(const void* value, ValueSink& sink) {
  WalkValue(*static_cast<const T*>(value), sink);
}

// Whether AppendJsonText writes every byte of text as it stands: printable
// ASCII but for '"', '\\', '<', '>' and '&'.
bool PlainJsonText(std::string_view text);
// Appends the quoted JSON of a text: invalid UTF-8 replaced, control
// characters, '"', '\\', '<', '>' and '&' escaped.
void AppendJsonText(std::string_view text, std::string& out);
// Numbers with a fraction in nlohmann's own shortest form.
void appendJsonFloat(double value, std::string& out);
// A free-form JSON value as the walk writes it (object keys sorted).
void appendJsonValue(const utils::Json& value, std::string& out);

template <class Number>
void appendJsonInteger(Number value, std::string& out) {
  char digits[24];
  std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), value);
  // By length: an append of an iterator range goes the slow way, through replace.
  out.append(digits, size_t(written.ptr - digits));
}

// The comma, quoted key and colon of each field of a record type, in
// declaration order (",\"statusDelta\":"): made once per type and reused by
// every record written.
struct KeyFragmentCollector {
  std::vector<std::string>* fragments;
  template <class T>
  void operator()(std::string_view, std::string_view key, const T&, unsigned = builtins::kNoFlags) {
    std::string fragment = ",";
    AppendJsonText(key, fragment);
    fragment += ':';
    fragments->push_back(std::move(fragment));
  }
};

template <class T>
const std::vector<std::string>& keyFragments(const T& record) {
  static const std::vector<std::string> fragments = [&record] {
    std::vector<std::string> made;
    KeyFragmentCollector collector{&made};
    builtins::VisitFields(record, collector);
    return made;
  }();
  return fragments;
}

}  // namespace detail

// Writes the compact JSON of values straight from their declarations, byte
// for byte what marshalFormat gives for "json": no document is built, so a
// large result can be written record by record. The keys of each record type
// are escaped once, and times are written by one utils::TimeTextWriter. One
// writer serves one thread.
class JsonWriter {
 public:
  template <class T>
  void Append(const T& value, std::string& out);

 private:
  // Writes the fields of one record: the key fragment of each written field
  // (the first with the opening brace for its comma), then its value.
  struct fieldWriter {
    JsonWriter* writer;
    std::string* out;
    const std::string* fragment;
    bool first = true;
    template <class F>
    void operator()(std::string_view, std::string_view, const F& value, unsigned flags = builtins::kNoFlags) {
      const std::string& key = *fragment++;
      if (!detail::fieldWritten(false, value, flags)) return;
      if (first) {
        // The record's opening brace in place of the comma.
        *out += '{';
        out->append(key, 1);
        first = false;
      } else {
        *out += key;
      }
      writer->Append(value, *out);
    }
  };

  template <class T>
  void appendRecord(const T& record, std::string& out);

  utils::TimeTextWriter times_;
};

template <class T>
void JsonWriter::appendRecord(const T& record, std::string& out) {
  fieldWriter fields{this, &out, detail::keyFragments(record).data()};
  builtins::VisitFields(record, fields);
  out += fields.first ? "{}" : "}";
}

template <class T>
void JsonWriter::Append(const T& value, std::string& out) {
  if constexpr (builtins::Record<T>) {
    appendRecord(value, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    detail::AppendJsonText(value, out);
  } else if constexpr (utils::detail::IsPath<T>) {
    detail::AppendJsonText(value.String(), out);
  } else if constexpr (utils::detail::IsTimePoint<T>::value) {
    // The texts of times need no escapes.
    auto [seconds, nanos] = utils::detail::TimeParts(value);
    out += '"';
    times_.Append(seconds, nanos, out);
    out += '"';
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    Append(static_cast<std::underlying_type_t<T>>(value), out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    detail::appendJsonInteger(int64_t(value), out);
  } else if constexpr (std::is_integral_v<T>) {
    detail::appendJsonInteger(uint64_t(value), out);
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::appendJsonFloat(double(value), out);
  } else if constexpr (utils::detail::IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      Append(value[i], out);
    }
    out += ']';
  } else if constexpr (utils::detail::IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      detail::AppendJsonText(utils::detail::KeyText(key), out);
      out += ':';
      Append(item, out);
    }
    out += '}';
  } else if constexpr (utils::detail::IsOptional<T>::value) {
    if (value) {
      Append(*value, out);
    } else {
      out += "null";
    }
  } else if constexpr (utils::detail::IsVariant<T>::value) {
    std::visit(
        [this, &out](const auto& held) {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
            out += "null";
          } else {
            Append(held, out);
          }
        },
        value);
  } else if constexpr (std::is_same_v<T, utils::Json>) {
    detail::appendJsonValue(value, out);
  } else {
    static_assert(detail::kUnsupportedField<T>, "not a field type of the record declarations");
  }
}

// Appends the compact JSON of a value to out (see JsonWriter). Not for values
// holding free-form JSON (utils::Json), whose object keys the walk sorts.
template <class T>
void AppendJson(const T& value, std::string& out) {
  JsonWriter().Append(value, out);
}

// The bytes of a value in a text format; "unsupported print format" for any
// other format (an empty one included).
template <class T>
Result<std::string> marshalFormat(const T& value, std::string_view format) {
  if (format == FormatJson || format == FormatJsonPretty) {
    return utils::JsonMarshal(utils::ToJson(value), format == FormatJsonPretty);
  }
  return detail::encodeWalked(format, &detail::walkErased<T>, &value);
}

}  // namespace print
