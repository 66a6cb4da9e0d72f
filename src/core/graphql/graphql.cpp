/*
 * Converts values at the edges of a query: doubles to JSON numbers, list arguments to a half-open
 * index range, and a finished Response to indented text or its first error.
 */
#include "core/graphql/graphql.h"

#include <cmath>

namespace graphql {

Result<Json> FloatOutput(double value) {
  if (std::isnan(value)) return builtins::Throw("Float cannot represent non numeric value: NaN");
  if (std::isinf(value)) {
    return builtins::Throwf("Float cannot represent non numeric value: {}Infinity", value < 0 ? "-" : "");
  }
  // 2^63 and 2^64: the ranges where the float is exactly a signed or an
  // unsigned 64-bit whole number.
  constexpr double kSigned = 9223372036854775808.0;
  constexpr double kUnsigned = 18446744073709551616.0;
  // Whole values become integers, so 3.0 is written as 3. The upper bounds are exclusive because
  // 2^63 and 2^64 do not fit their types; 1e19 goes to the unsigned branch and 1e20 stays a
  // double.
  if (std::trunc(value) == value) {
    if (value >= -kSigned && value < kSigned) return Json(static_cast<int64_t>(value));
    if (value >= 0 && value < kUnsigned) return Json(static_cast<uint64_t>(value));
  }
  return Json(value);
}

namespace detail {

// `skip` past the end keeps the last element; negative values and empty lists
// select nothing.
Window skipLimitWindow(size_t length, const Json& args) {
  auto given = [&](const char* name, int64_t* out) {
    auto it = args.find(name);
    // An absent or null argument counts as not given and leaves the default in place.
    if (it == args.end() || !it->is_number_integer()) return false;
    *out = it->get<int64_t>();
    return true;
  };
  if (length == 0) return Window{};
  int64_t size = static_cast<int64_t>(length);
  int64_t start = 0, end = size, skip = 0, limit = 0;
  if (given("skip", &skip)) {
    if (skip < 0) return Window{};
    start = std::min(skip, size - 1);
  }
  if (given("limit", &limit)) {
    if (limit < 0) return Window{};
    // With 4 elements, skip 1 and limit 2 give the range 1 to 3; a larger limit leaves the end at
    // the list's size.
    if (start + limit < size) end = start + limit;
  }
  return Window{static_cast<size_t>(start), static_cast<size_t>(end)};
}

Result<std::string> responseText(const Response& response) {
  if (!response.errors.empty()) {
    const QueryError& first = response.errors.front();
    if (first.cause) return builtins::ThrowErr(first.cause);
    return builtins::Throw(first.message);
  }
  Json out = Json::object();
  out["data"] = response.data ? *response.data : Json(nullptr);
  return utils::JsonMarshal(out, true);
}

}  // namespace detail
}  // namespace graphql
