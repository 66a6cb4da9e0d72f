// Argument literals: checking them against their input types and coercing them
// to JSON values.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>

#include "core/graphql/schema.h"

namespace graphql {
namespace {

using Kind = ast::Value::Kind;

// Parses into 64 bits first, so the 32-bit range can be tested on the real value. 2147483648
// parses and then fails the range test, while 99999999999999999999999 already fails in from_chars.
// `out` is written only on success.
bool parseInt32(const std::string& text, int64_t* out) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position must be compared too.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = value;
  return true;
}

// A finite 64-bit float; values too small to represent become zero.
bool parseFloat(const std::string& text, double* out) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow and underflow with the same code, so the sign of the exponent
  // decides. 1e400 is refused, while 1e-400 becomes 0.
  if (ec == std::errc::result_out_of_range) {
    bool underflow = text.find("e-") != std::string::npos || text.find("E-") != std::string::npos;
    if (!underflow) return false;
    *out = 0;
    return true;
  }
  // from_chars also reads forms such as "inf" and "nan"; the finite test keeps them out.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

QueryError valueError(std::string message, Location loc) {
  QueryError err;
  err.message = std::move(message);
  err.locations.push_back(loc);
  return err;
}

// Scalars are recognized by the address of the shared built-in type, not by name. Each branch only
// fills in `problem`, and the common error is put together once at the end.
std::optional<QueryError> checkScalar(const ast::Value& value, const Type* type) {
  std::string problem;
  if (type == IntType()) {
    int64_t parsed;
    if (value.kind != Kind::Int) {
      problem = "Int cannot represent non-integer value: " + PrintValue(value);
    } else if (!parseInt32(value.text, &parsed)) {
      problem = "Int cannot represent non 32-bit signed integer value: " + value.text;
    }
  } else if (type == FloatType()) {
    double parsed;
    // An integer literal is valid for a Float, so 3 and 3.5 both pass; "3" in quotes does not.
    if ((value.kind != Kind::Int && value.kind != Kind::Float) || !parseFloat(value.text, &parsed)) {
      problem = "Float cannot represent non numeric value: " + PrintValue(value);
    }
  } else if (type == StringType()) {
    if (value.kind != Kind::String) problem = "String cannot represent a non string value: " + PrintValue(value);
  } else if (type == BooleanType()) {
    if (value.kind != Kind::Boolean) problem = "Boolean cannot represent a non boolean value: " + PrintValue(value);
  }
  if (problem.empty()) return std::nullopt;
  return valueError(fmt::format("Expected value of type \"{}\", found {}; {}", type->name, PrintValue(value), problem),
                    value.loc);
}

}  // namespace

// Returns the first problem found, depth first, or nothing when the value fits. The null test
// comes before the switch, so null also passes as a list element or an input field.
std::optional<QueryError> CheckValue(const ast::Value& value, const Type* type) {
  if (value.kind == Kind::Null) return std::nullopt;  // every input is nullable
  switch (type->kind) {
    case TypeKind::List:
      // A single value stands for a list of one element, so it is checked against the element
      // type; CoerceValue wraps it in the same way.
      if (value.kind != Kind::List) return CheckValue(value, type->ofType);
      for (const ast::Value& element : value.list) {
        if (auto err = CheckValue(element, type->ofType)) return err;
      }
      return std::nullopt;
    case TypeKind::InputObject: {
      if (value.kind != Kind::Object) {
        return valueError(fmt::format("Expected value of type \"{}\", found {}.", type->name, PrintValue(value)),
                          value.loc);
      }
      std::set<std::string_view> seen;
      for (const ast::ObjectField& field : value.fields) {
        // Tested before the field's definition and value, so a repeated field is reported as a
        // repeat even if its value is wrong too.
        if (!seen.insert(field.name).second) {
          QueryError err = valueError(fmt::format("There can be only one input field named \"{}\".", field.name),
                                      field.loc);
          // Finds the earlier field of that name and puts its location in front. `{path: "a",
          // path: "b"}` thus reports columns 35 and 46 in document order in the test.
          for (const ast::ObjectField& first : value.fields) {
            if (first.name == field.name) {
              err.locations.insert(err.locations.begin(), first.loc);
              break;
            }
          }
          return err;
        }
        const InputField* def = type->FindInputField(field.name);
        if (!def) {
          return valueError(fmt::format("Field \"{}\" is not defined by type \"{}\".", field.name, type->name),
                            field.loc);
        }
        if (auto err = CheckValue(field.value, def->type)) return err;
      }
      return std::nullopt;
    }
    case TypeKind::Scalar: return checkScalar(value, type);
    // Object types are for output only, so no literal fits them and the general error below
    // applies.
    case TypeKind::Object: break;
  }
  return valueError(fmt::format("Expected value of type \"{}\", found {}.", type->ToString(), PrintValue(value)),
                    value.loc);
}

// Expects a value that CheckValue has accepted. It reports no errors: a scalar literal that does
// not fit turns into null.
Json CoerceValue(const ast::Value& value, const Type* type) {
  if (value.kind == Kind::Null) return Json(nullptr);
  switch (type->kind) {
    case TypeKind::List: {
      Json list = Json::array();
      if (value.kind != Kind::List) {
        // A bare 5 for a list of Int becomes [5], whereas a null was returned above as null and
        // not as [null].
        list.push_back(CoerceValue(value, type->ofType));
        return list;
      }
      for (const ast::Value& element : value.list) list.push_back(CoerceValue(element, type->ofType));
      return list;
    }
    case TypeKind::InputObject: {
      Json object = Json::object();
      for (const ast::ObjectField& field : value.fields) {
        // Only fields written in the query appear in the result. One given as null is kept with a
        // null value, so it can be told from one left out.
        if (const InputField* def = type->FindInputField(field.name)) {
          object[field.name] = CoerceValue(field.value, def->type);
        }
      }
      return object;
    }
    case TypeKind::Scalar:
      if (type == IntType()) {
        int64_t parsed = 0;
        if (value.kind == Kind::Int && parseInt32(value.text, &parsed)) return Json(parsed);
      } else if (type == FloatType()) {
        double parsed = 0;
        if ((value.kind == Kind::Int || value.kind == Kind::Float) && parseFloat(value.text, &parsed)) {
          // Yields a floating-point JSON number even for an integer literal, so 3 is stored as
          // 3.0.
          return Json(parsed);
        }
      } else if (type == StringType()) {
        if (value.kind == Kind::String) return Json(value.text);
      } else if (type == BooleanType()) {
        if (value.kind == Kind::Boolean) return Json(value.boolean);
      }
      break;
    case TypeKind::Object: break;
  }
  return Json(nullptr);  // not reached for validated documents
}

}  // namespace graphql
