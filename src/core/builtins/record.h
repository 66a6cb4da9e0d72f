// Record declarations. A record declares each field once, with everything any
// format needs: the field name (MessagePack and the program's own name), the
// key used by JSON, YAML and BSON, the integer width (from the C++ type) and the
// omit marks. Every encoder and decoder walks that one declaration:
//
//   struct CmdCreateTrack {
//     static constexpr std::string_view kTypeName = "repo.CmdCreateTrack";
//     std::string Track;
//     builtins::Int Count = 0;
//     template <class V> void Fields(V& v) {
//       v("Track", "track", Track);
//       v("Count", "count", Count, builtins::kOmitEmpty);
//     }
//   };
//
// `Fields` is non-const so decoders can fill the record; encoders only read.
// A visitor is called as v(name, key, member) or v(name, key, member, flags).
//
// Field types: std::string, bool, the integer types, double, Int,
// std::vector<T>, std::map<std::string, T>, std::optional<T>, nested records,
// std::variant<std::monostate, Records...> (one of several records or nothing,
// written as null), enumerations (written as their underlying integer) and
// utils::Json for free-form JSON values. Variants and enumerations are written
// by the encoders but not read back by utils::FromJson. The JSON encoder and
// decoder also take path types (RelPath, AbsPath, Path; as texts, also as the
// keys of maps) and system-clock points in time (RFC 3339 texts in the local
// zone); the walking encoders of core/print do not take them yet.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

namespace builtins {

// The default whole-number type of records. BSON writes it as a 32-bit integer
// when the value fits and as a 64-bit one otherwise; MessagePack always writes
// it with 8 bytes. Fields of an explicit width use int32_t, int64_t, uint32_t,
// ... and keep that width everywhere. (On LP64 `long long` and `int64_t`, which
// is `long`, are distinct types of the same size.)
using Int = long long;
static_assert(sizeof(Int) == 8 && !std::is_same_v<Int, int64_t>, "Int must differ from int64_t");

enum FieldFlags : unsigned {
  kNoFlags = 0,
  // Not written by JSON, YAML and BSON when the value is empty (zero, false,
  // empty text, list or map, absent optional).
  kOmitEmpty = 1,
  // Never written by JSON, YAML and BSON (MessagePack writes every field).
  kNever = 2,
  // Left out of human key/value tables when the value is an empty text.
  kPrintOmitEmpty = 4,
};

namespace detail {
struct ProbeVisitor {
  template <class T>
  void operator()(std::string_view, std::string_view, T&, unsigned = kNoFlags) {}
};
}  // namespace detail

// A type is a record when it declares its fields.
template <class T>
concept Record = requires(T& t, detail::ProbeVisitor& v) { t.Fields(v); };

// A record whose declared keys are its JSON keys only: YAML and BSON write
// each field under its name in lower case instead ("SeverityCode" as
// "severitycode"), as readers of those formats know these records. Declared
// as `static constexpr bool kJsonKeysOnly = true;`.
template <class T>
concept JsonKeysOnly = requires { requires T::kJsonKeysOnly; };

// The name that labels a record in an output envelope ("repo.CmdCreateTrack").
template <class T>
concept NamedRecord = Record<T> && requires { T::kTypeName; };

// Walks the fields of a record that the caller holds as const.
template <Record T, class V>
void VisitFields(const T& record, V& visitor) {
  const_cast<T&>(record).Fields(visitor);
}

}  // namespace builtins
