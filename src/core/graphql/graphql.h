// GraphQL queries over declared records. The schema is not written by hand: it
// is derived from the records' field declarations (core/builtins/record.h), the
// same ones the output formats walk.
//
// A record becomes an object type named like the record type; each declared
// field becomes a field named like the record field in lower case:
//
//   bool                                  Boolean
//   integers of any width, float, double,
//   enumerations                          Float (the number as a 64-bit float)
//   std::string, builtins paths           String
//   std::chrono::sys_time<D>              Float (milliseconds since 1970 UTC)
//   std::vector<T>, std::array<T, N>      list of T's type
//   Lazy<T> (a function -> Result<T>)     T's type; called only when selected,
//                                         its error is the field's error
//   another record                        that record's object type
//   maps, optionals, variants, JSON       left out
//
// Arguments, all optional: a field whose type is a record or a list of records
// accepts one argument per String, Float or Boolean field of that record (they
// have no effect). A list field (not a Lazy one) of records takes `where`, an
// input object named like the field with the element's Boolean, Float and
// String fields; the result holds the first element equal to any given field,
// or nothing. A list field of other elements takes `skip` and `limit` (Int).
//
//   struct Item { std::string Path; int64_t Revision = 0; ... Fields(...) };
//   struct Graph {
//     std::vector<Item> Items;
//     graphql::Lazy<std::vector<Item>> Status;   // computed only when selected
//     template <class V> void Fields(V& v) {
//       v("Items", "items", Items);
//       v("Status", "status", Status);
//     }
//   };
//   graphql::ExecuteGraphQlQuery("repo", "{ repo { items(where: {path: \"a\"}) { revision } } }", graph);
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/builtins/record.h"
#include "core/builtins/throw.h"
#include "core/graphql/schema.h"

namespace graphql {

// A field whose value is worked out only when a query selects it.
template <class T>
using Lazy = std::function<builtins::Result<T>()>;

namespace detail {

template <class T>
struct ListTraits : std::false_type {};
template <class T, class A>
struct ListTraits<std::vector<T, A>> : std::true_type {
  using Element = T;
};
template <class T, size_t N>
struct ListTraits<std::array<T, N>> : std::true_type {
  using Element = T;
};

template <class T>
struct LazyTraits : std::false_type {};
template <class T>
struct LazyTraits<std::function<builtins::Result<T>()>> : std::true_type {
  using Value = T;
};

template <class T>
struct TimeTraits : std::false_type {};
template <class D>
struct TimeTraits<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
inline constexpr bool kIsPath =
    std::is_same_v<T, builtins::RelPath> || std::is_same_v<T, builtins::AbsPath> || std::is_same_v<T, builtins::Path>;
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || kIsPath<T>;
template <class T>
inline constexpr bool kIsNumber = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

// Whether a field of type T appears in the schema. Functions only count as the
// field itself, not inside lists or other functions.
template <class T, bool kField>
constexpr bool Mappable() {
  if constexpr (kField && LazyTraits<T>::value) {
    return Mappable<typename LazyTraits<T>::Value, false>();
  } else if constexpr (std::is_same_v<T, bool> || kIsNumber<T> || kIsText<T> || TimeTraits<T>::value) {
    return true;
  } else if constexpr (builtins::Record<T>) {
    return true;
  } else if constexpr (ListTraits<T>::value) {
    return Mappable<typename ListTraits<T>::Element, false>();
  } else {
    return false;
  }
}

}  // namespace detail

// The scalar of a plain value: Boolean, Float or String; nullptr for anything
// else (records, lists, times, functions, maps). `where` inputs are made of
// these.
template <class T>
const Type* getBasicOutput() {
  if constexpr (std::is_same_v<T, bool>) {
    return BooleanType();
  } else if constexpr (detail::kIsNumber<T>) {
    return FloatType();
  } else if constexpr (detail::kIsText<T>) {
    return StringType();
  } else {
    return nullptr;
  }
}

// The object type of a record, derived once per builder; the field types and
// arguments follow the table at the top of this file.
template <builtins::Record R>
const Type* createGraphQlFieldHierarchy(SchemaBuilder& builder);

// A whole number as an integer, anything else as a 64-bit float; NaN and
// infinities cannot be written.
Result<Json> FloatOutput(double value);

namespace detail {

template <class T, bool kField>
const Type* outputType(SchemaBuilder& builder) {
  if constexpr (kField && LazyTraits<T>::value) {
    return outputType<typename LazyTraits<T>::Value, false>(builder);
  } else if constexpr (TimeTraits<T>::value) {
    return FloatType();
  } else if constexpr (builtins::Record<T>) {
    return createGraphQlFieldHierarchy<T>(builder);
  } else if constexpr (ListTraits<T>::value) {
    const Type* element = outputType<typename ListTraits<T>::Element, false>(builder);
    return element ? builder.ListOf(element) : nullptr;
  } else {
    return getBasicOutput<T>();
  }
}

// The input type of `where` on list fields named `fieldName`: made once per
// field name, from the first element record met. nullptr when that record has
// no field to compare.
template <class E>
const Type* whereInput(SchemaBuilder& builder, const std::string& fieldName) {
  auto cached = builder.whereInputCache.find(fieldName);
  if (cached != builder.whereInputCache.end()) return cached->second;
  std::vector<InputField> fields;
  auto collect = [&](std::string_view name, std::string_view, const auto& member, unsigned = builtins::kNoFlags) {
    const Type* type = getBasicOutput<std::decay_t<decltype(member)>>();
    std::string lower = ToLowerName(name);
    bool repeated = false;
    for (const InputField& field : fields) repeated = repeated || field.name == lower;
    if (type && !repeated) fields.push_back(InputField{std::move(lower), type});
  };
  E probe{};
  probe.Fields(collect);
  const Type* input = nullptr;
  if (!fields.empty()) {
    Type* made = builder.NewInputObject(fieldName);
    made->inputFields = std::move(fields);
    input = made;
  }
  builder.whereInputCache.emplace(fieldName, input);
  return input;
}

template <class M>
void addListArguments(SchemaBuilder& builder, Field& field) {
  if constexpr (ListTraits<M>::value) {
    using Element = typename ListTraits<M>::Element;
    if constexpr (builtins::Record<Element>) {
      if (const Type* where = whereInput<Element>(builder, field.name)) field.args.push_back(Argument{"where", where});
    } else {
      field.args.push_back(Argument{"skip", IntType()});
      field.args.push_back(Argument{"limit", IntType()});
    }
  }
}

struct FieldDeriver {
  SchemaBuilder& builder;
  Type* owner;
  int index = 0;

  template <class M>
  void operator()(std::string_view name, std::string_view, const M&, unsigned = builtins::kNoFlags) {
    int position = index++;
    if constexpr (Mappable<M, true>()) {
      if (builder.Failed()) return;
      const Type* type = outputType<M, true>(builder);
      if (!type) return;
      Field field{ToLowerName(name), type, {}, position};
      addListArguments<M>(builder, field);
      if (!builder.AddField(owner, std::move(field))) return;
      const Type* record = type->kind == TypeKind::List ? type->ofType : type;
      if (record->kind == TypeKind::Object) builder.AddMirrorArgsLater(owner, owner->fields.size() - 1, record);
    }
  }
};

// Half-open range of a list that the arguments select.
struct Window {
  size_t start = 0;
  size_t end = 0;
};

template <class M>
bool whereEquals(const M& field, const Json& arg) {
  if constexpr (std::is_same_v<M, bool>) {
    return arg.is_boolean() && arg.get<bool>() == field;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return arg.is_string() && arg.get_ref<const std::string&>() == field;
  } else if constexpr (std::is_same_v<M, double> || std::is_same_v<M, int8_t> || std::is_same_v<M, int32_t> ||
                       std::is_same_v<M, int64_t> || std::is_same_v<M, builtins::Int>) {
    return arg.is_number() && static_cast<double>(field) == arg.get<double>();
  } else {
    return false;
  }
}

// True when any given `where` field equals the element's field of that name.
template <class E>
bool matchesWhere(const E& element, const Json& where) {
  bool matched = false;
  auto compare = [&](std::string_view name, std::string_view, const auto& member, unsigned = builtins::kNoFlags) {
    if (matched) return;
    auto given = where.find(ToLowerName(name));
    if (given != where.end() && !given->is_null()) matched = whereEquals(member, *given);
  };
  builtins::VisitFields(element, compare);
  return matched;
}

Window skipLimitWindow(size_t length, const Json& args);

template <class L>
Window listWindow(const L& list, const Json& args) {
  using Element = typename ListTraits<L>::Element;
  if constexpr (builtins::Record<Element>) {
    auto where = args.find("where");
    if (where == args.end() || where->is_null()) return Window{0, list.size()};
    for (size_t i = 0; i < list.size(); ++i) {
      if (matchesWhere(list[i], *where)) return Window{i, i + 1};
    }
    return Window{};
  } else {
    return skipLimitWindow(list.size(), args);
  }
}

template <class T>
Result<Json> completeValue(const T& value, const Type* type, const FieldNodes& nodes, Executor& exec);

template <class L>
Json completeList(const L& list, Window window, const Type* type, const FieldNodes& nodes, Executor& exec) {
  Json out = Json::array();
  for (size_t i = window.start; i < window.end; ++i) {
    exec.PushIndex(i - window.start);
    Result<Json> element = completeValue(list[i], type->ofType, nodes, exec);
    if (element.ok()) {
      out.push_back(std::move(element.value()));
    } else {
      exec.AddFieldError(element.error(), nodes);
      out.push_back(nullptr);
    }
    exec.PopPath();
  }
  return out;
}

template <class T>
Result<Json> completeValue(const T& value, const Type* type, const FieldNodes& nodes, Executor& exec) {
  if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_enum_v<T>) {
    return FloatOutput(static_cast<double>(static_cast<std::underlying_type_t<T>>(value)));
  } else if constexpr (kIsNumber<T>) {
    return FloatOutput(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (kIsPath<T>) {
    return Json(value.String());
  } else if constexpr (TimeTraits<T>::value) {
    return FloatOutput(
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(value.time_since_epoch()).count()));
  } else if constexpr (builtins::Record<T>) {
    return exec.CompleteObject(type, &value, nodes);
  } else if constexpr (ListTraits<T>::value) {
    return completeList(value, Window{0, value.size()}, type, nodes, exec);
  } else {
    static_assert(!sizeof(T*), "type has no GraphQL form");
  }
}

template <class M>
Result<Json> completeField(const M& member, const Field& field, const Json& args, const FieldNodes& nodes,
                           Executor& exec) {
  if constexpr (LazyTraits<M>::value) {
    if (!member) return builtins::Throwf("field {} has no function to compute it", field.name);
    auto produced = member();
    if (!produced.ok()) return builtins::ThrowErr(produced.error());
    return completeValue(produced.value(), field.type, nodes, exec);
  } else if constexpr (ListTraits<M>::value) {
    return completeList(member, listWindow(member, args), field.type, nodes, exec);
  } else {
    return completeValue(member, field.type, nodes, exec);
  }
}

struct FieldResolver {
  const Field& field;
  const Json& args;
  const FieldNodes& nodes;
  Executor& exec;
  int index = 0;
  Result<Json> result = Json(nullptr);

  template <class M>
  void operator()(std::string_view, std::string_view, const M& member, unsigned = builtins::kNoFlags) {
    if (index++ != field.index) return;
    if constexpr (Mappable<M, true>()) result = completeField(member, field, args, nodes, exec);
  }
};

template <builtins::Record R>
Result<Json> resolveRecordField(const void* source, const Field& field, const Json& args, const FieldNodes& nodes,
                                Executor& exec) {
  FieldResolver resolver{field, args, nodes, exec};
  builtins::VisitFields(*static_cast<const R*>(source), resolver);
  return std::move(resolver.result);
}

// {"data": ...} as indented JSON text, or the first error of the response.
Result<std::string> responseText(const Response& response);

}  // namespace detail

template <builtins::Record R>
const Type* createGraphQlFieldHierarchy(SchemaBuilder& builder) {
  static_assert(std::is_default_constructible_v<R>, "records are derived from a default-constructed instance");
  auto cached = builder.typeCache.find(std::type_index(typeid(R)));
  if (cached != builder.typeCache.end()) return cached->second;
  Type* type = builder.NewObject(RecordTypeName(typeid(R)), &detail::resolveRecordField<R>);
  builder.typeCache.emplace(std::type_index(typeid(R)), type);
  R probe{};
  detail::FieldDeriver deriver{builder, type};
  probe.Fields(deriver);
  if (type->fields.empty()) builder.Fail(builtins::Throwf("Type \"{}\" must define one or more fields.", type->name));
  return type;
}

// The schema whose `RootQuery` has the one field `rootField` holding `record`.
// The record must outlive the schema.
template <builtins::Record T>
Result<Schema> BuildSchema(std::string_view rootField, const T& record) {
  SchemaBuilder builder;
  const Type* root = createGraphQlFieldHierarchy<T>(builder);
  return builder.Finish(rootField, root, &record);
}

// Runs a query over a record and returns {"data": ...} as indented JSON text.
// The first error of the query (syntax, validation, or the error a field
// returned) fails the whole query: no partial data.
template <builtins::Record T>
Result<std::string> ExecuteGraphQlQuery(std::string_view rootField, std::string_view query, const T& record) {
  Result<Schema> schema = BuildSchema(rootField, record);
  if (!schema.ok()) return builtins::ThrowErr(schema.error());
  return detail::responseText(executeQuery(query, schema.value()));
}

// The application query: the program's name, version, full version and build
// settings under `app`. An empty query asks for all four.
// The record of the running program that `query app graphql` reads; the
// command layer fills it from the build information.
struct appInfo {
  std::string Name;
  std::string Version;
  std::string FullVersion;
  std::string BuildSettings;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Version", "version", Version);
    v("FullVersion", "fullVersion", FullVersion);
    v("BuildSettings", "buildSettings", BuildSettings);
  }
};

Result<std::string> QueryApp(std::string_view query, const appInfo& info);

}  // namespace graphql
