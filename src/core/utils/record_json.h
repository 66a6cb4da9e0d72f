// JSON form of declared records (see core/builtins/record.h): fields in
// declaration order under their keys, honouring the omit marks.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/builtins/record.h"
#include "core/utils/utils.h"

namespace utils {

// Declared before its definition because JsonWriter calls it for field values: argument-dependent
// lookup would not find utils::ToJson for an int or a std::string. The definition in turn uses
// JsonWriter, so nested records recurse through the two.
template <class T>
Json ToJson(const T& value);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Path types are written as their text, also as map keys.
template <class T>
inline constexpr bool IsPath =
    std::is_same_v<T, builtins::RelPath> || std::is_same_v<T, builtins::AbsPath> || std::is_same_v<T, builtins::Path>;
template <class T>
struct IsMap : std::false_type {};
template <class K, class T>
struct IsMap<std::map<K, T>> : std::bool_constant<std::is_same_v<K, std::string> || IsPath<K>> {};
// Points in time are written as RFC 3339 text in the local zone.
template <class T>
struct IsTimePoint : std::false_type {};
template <class D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
T PathFromText(std::string_view text) {
  if constexpr (std::is_same_v<T, builtins::RelPath>) {
    return builtins::NewRelPath(text);
  } else if constexpr (std::is_same_v<T, builtins::AbsPath>) {
    return builtins::NewAbsPath(text);
  } else {
    return builtins::NewPath(text);
  }
}

// The result is a reference into the key, so a path's String() must return a reference to text it
// holds; one returned by value would dangle.
template <class K>
const std::string& KeyText(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else {
    return key.String();
  }
}

template <class K>
K KeyFromText(const std::string& text) {
  if constexpr (std::is_same_v<K, std::string>) {
    return text;
  } else {
    return PathFromText<K>(text);
  }
}

// Seconds since the Unix epoch (rounded toward earlier times) and the
// nanoseconds past them.
template <class D>
std::pair<int64_t, int32_t> TimeParts(const std::chrono::time_point<std::chrono::system_clock, D>& value) {
  // floor keeps the nanoseconds from going negative before the epoch: a quarter second before it
  // gives -1 and 750000000, where a truncating cast would give 0 and -250000000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(value);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(value - seconds).count();
  return {int64_t(seconds.time_since_epoch().count()), int32_t(nanos)};
}

template <class D>
std::string TimeText(const std::chrono::time_point<std::chrono::system_clock, D>& value) {
  auto [seconds, nanos] = TimeParts(value);
  return FormatTimeRFC3339(seconds, nanos);
}

template <class D>
Error TimeFromText(std::string_view text, std::chrono::time_point<std::chrono::system_clock, D>& value) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (Error err = ParseTimeRFC3339(text, &seconds, &nanos)) return err;
  using Rep = typename D::rep;
  // How many units of D make a second: 1000 for milliseconds, 1 for seconds and 0 for anything
  // coarser, so the test for more than 1 also keeps the divisions below from dividing by zero.
  constexpr Rep perSecond = std::chrono::duration_cast<D>(std::chrono::seconds(1)).count();
  if constexpr (perSecond > 1) {
    // With 64-bit nanoseconds the quotient is 9223372036. That second is refused as well, although
    // its start still fits, because the nanoseconds added below could pass the limit; 9223372035
    // with 999999999 more still fits.
    if (seconds >= std::numeric_limits<Rep>::max() / perSecond || seconds <= std::numeric_limits<Rep>::min() / perSecond) {
      return Error::New("time out of range");
    }
  }
  // Digits finer than D are cut off: 123456789 nanoseconds become 123 in milliseconds. The value
  // is first written here, so a failed parse or range check leaves it as it was.
  value = std::chrono::time_point<std::chrono::system_clock, D>(
      std::chrono::duration_cast<D>(std::chrono::seconds(seconds)) +
      std::chrono::duration_cast<D>(std::chrono::nanoseconds(nanos)));
  return {};
}
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A field that holds one of several records, or nothing (std::monostate first),
// such as a typed payload. Written as the record it holds, or as null.
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<std::monostate, Ts...>> : std::true_type {};

template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return value == T{};
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || IsPath<T>) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    // Only an absent value is empty: an optional holding 0 or an empty text is still written.
    return !value.has_value();
  } else if constexpr (IsVariant<T>::value) {
    return std::holds_alternative<std::monostate>(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    // Null, {}, [] and an empty text count as empty; 0 and false inside a Json do not, unlike in
    // plain number and bool fields.
    return value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty()) ||
           (value.is_string() && value == Json(""));
  } else {
    // Points in time end here too, so kOmitEmpty never drops one, not even the epoch.
    return false;  // a nested record is never empty
  }
}

struct JsonWriter {
  Json* out;
  template <class T>
  void operator()(std::string_view, std::string_view key, const T& value, unsigned flags = builtins::kNoFlags) {
    if (flags & builtins::kNever) return;
    // An omitted key is simply absent, and JsonReader leaves the field of an absent key alone, so
    // reading the result into a filled record does not clear what was empty here.
    if ((flags & builtins::kOmitEmpty) && IsEmptyValue(value)) return;
    (*out)[std::string(key)] = ToJson(value);
  }
};

struct JsonReader {
  const Json* in;
  Error* err;
  template <class T>
  void operator()(std::string_view, std::string_view key, T& value, unsigned flags = builtins::kNoFlags);
};

}  // namespace detail

template <class T>
Json ToJson(const T& value) {
  if constexpr (builtins::Record<T>) {
    Json out = Json::object();
    detail::JsonWriter writer{&out};
    builtins::VisitFields(value, writer);
    return out;
  } else if constexpr (detail::IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(ToJson(item));
    return out;
  } else if constexpr (detail::IsMap<T>::value) {
    // The keys of a std::map are unique and sorted, so each entry is appended
    // as it comes: inserting by key would search the object for every entry,
    // which is quadratic in the size of the map.
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    entries.Container::reserve(value.size());
    // Container is the vector beneath the object, and appending to it skips the object's own check
    // for an equal key, so two map keys must never share one KeyText.
    for (const auto& [k, v] : value) entries.Container::emplace_back(detail::KeyText(k), ToJson(v));
    return out;
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? ToJson(*value) : Json(nullptr);
  } else if constexpr (detail::IsVariant<T>::value) {
    return std::visit(
        [](const auto& held) -> Json {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
            return Json(nullptr);
          } else {
            return ToJson(held);
          }
        },
        value);
  } else if constexpr (detail::IsPath<T>) {
    return Json(value.String());
  } else if constexpr (detail::IsTimePoint<T>::value) {
    return Json(detail::TimeText(value));
  } else {
    return Json(value);
  }
}

// Fills a record (or any supported field type) from JSON. Missing keys leave
// fields as they are; a value of the wrong kind is an error naming the key.
template <class T>
Error FromJson(const Json& in, T& value) {
  // Json's conversions report a mismatch by throwing; the catch below turns that, and any other
  // std::exception raised while reading, into an Error for the caller.
  try {
    if constexpr (builtins::Record<T>) {
      if (!in.is_object()) return Error::New("expected an object");
      Error err;
      detail::JsonReader reader{&in, &err};
      value.Fields(reader);
      return err;
    } else if constexpr (detail::IsVector<T>::value) {
      if (in.is_null()) {
        value.clear();
        return {};
      }
      if (!in.is_array()) return Error::New("expected a list");
      value.clear();
      value.reserve(in.size());
      for (const auto& item : in) {
        value.emplace_back();
        if (Error err = FromJson(item, value.back())) return err;
      }
      return {};
    } else if constexpr (detail::IsMap<T>::value) {
      if (in.is_null()) {
        value.clear();
        return {};
      }
      if (!in.is_object()) return Error::New("expected an object");
      value.clear();
      for (const auto& [k, v] : in.items()) {
        // Keys whose texts give equal paths share one entry, and the later is read into what the
        // earlier left there.
        if (Error err = FromJson(v, value[detail::KeyFromText<typename T::key_type>(k)])) return err;
      }
      return {};
    } else if constexpr (detail::IsOptional<T>::value) {
      if (in.is_null()) {
        value.reset();
        return {};
      }
      // A fresh value replaces the old one, so unlike in a plain record field, keys missing from
      // the JSON do not keep earlier contents.
      value.emplace();
      return FromJson(in, *value);
    } else if constexpr (std::is_same_v<T, Json>) {
      value = in;
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      // bool is an integral type as well, so its branch has to come before the one for whole
      // numbers.
      if (!in.is_boolean()) return Error::New("expected true or false");
      value = in.get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      if (!in.is_number_integer()) return Error::New("expected a whole number");
      value = in.get<T>();
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!in.is_number()) return Error::New("expected a number");
      value = in.get<T>();
      return {};
    } else if constexpr (detail::IsPath<T>) {
      if (!in.is_string()) return Error::New("expected a text");
      value = detail::PathFromText<T>(in.get_ref<const std::string&>());
      return {};
    } else if constexpr (detail::IsTimePoint<T>::value) {
      if (!in.is_string()) return Error::New("expected a time text");
      return detail::TimeFromText(in.get_ref<const std::string&>(), value);
    } else {
      // An enum reaches this branch along with std::string, since is_integral is false for it, so
      // it is read only from a text and a number is refused.
      if (!in.is_string()) return Error::New("expected a text");
      value = in.get<T>();
      return {};
    }
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

template <class T>
void detail::JsonReader::operator()(std::string_view, std::string_view key, T& value, unsigned flags) {
  // The visit may go on after a failure, so the first error is kept and later fields are skipped;
  // fields read before it stay changed.
  if (*err || (flags & builtins::kNever)) return;
  auto it = in->find(std::string(key));
  if (it == in->end()) return;
  // Each level puts its key in front: a text where the field depth of the record limits wants a
  // whole number gives "limits: depth: expected a whole number".
  if (Error e = FromJson(*it, value)) *err = Error::New(std::string(key) + ": " + e.Message());
}

}  // namespace utils
