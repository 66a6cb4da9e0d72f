// The encoders of the text output formats. A value is walked once along its
// record declaration (core/builtins/record.h) and handed, value by value, to
// the encoder of the format:
//
//   "json", "json-pretty"  utils::ToJson + utils::JsonMarshal (keys, omit marks)
//   "yaml"                 keys, omit marks; four-space indent, map keys sorted,
//                          never folded; ends with a newline of its own
//   "bson"                 keys, omit marks; builtins::Int as int32 when it fits,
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
  template <class T>
  void operator()(std::string_view name, std::string_view key, const T& value, unsigned flags = builtins::kNoFlags) {
    bool byName = sink->ByName();
    if (!fieldWritten(byName, value, flags)) return;
    sink->Key(byName ? name : key);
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
    FieldEncoder encoder{&sink};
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

// Appends the compact JSON of a walk to out.
void appendJsonWalked(void (*walk)(const void*, ValueSink&), const void* value, std::string& out);

// Encodes with the walking encoder of a format ("yaml", "bson", "msgpack");
// any other format is the error "unsupported print format".
Result<std::string> encodeWalked(std::string_view format, void (*walk)(const void*, ValueSink&), const void* value);

template <class T>
void walkErased(const void* value, ValueSink& sink) {
  WalkValue(*static_cast<const T*>(value), sink);
}

}  // namespace detail

// Appends the compact JSON of a value to out, byte for byte what
// marshalFormat gives for "json", written straight from the walk: no
// document is built, so a large result can be written record by record.
// Not for values holding free-form JSON (utils::Json), whose object keys the
// walk sorts.
template <class T>
void AppendJson(const T& value, std::string& out) {
  detail::appendJsonWalked(&detail::walkErased<T>, &value, out);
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
