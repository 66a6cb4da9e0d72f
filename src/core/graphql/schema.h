// The run-time schema of the GraphQL engine, its validator and executor. A
// schema is built from record declarations by the templates of graphql.h; this
// part knows nothing about C++ records: an object type resolves its fields
// through one function that receives the object as an untyped pointer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/builtins/error.h"
#include "core/graphql/ast.h"
#include "core/utils/utils.h"

namespace graphql {

using builtins::Error;
using builtins::Result;
using utils::Json;

class Executor;
struct Field;
struct Type;

// The field nodes that select one response key; their selection sets are
// merged.
using FieldNodes = std::vector<const ast::Selection*>;

// Produces the completed value of `field` of the object at `source` for the
// merged selection of `nodes`. `args` holds the coerced arguments given.
using ResolveFn = Result<Json> (*)(const void* source, const Field& field, const Json& args,
                                   const FieldNodes& nodes, Executor& exec);

enum class TypeKind { Scalar, Object, InputObject, List };

struct Argument {
  std::string name;
  const Type* type = nullptr;
};

struct InputField {
  std::string name;
  const Type* type = nullptr;
};

struct Field {
  std::string name;
  const Type* type = nullptr;
  std::vector<Argument> args;
  // Position of the field in its record's field walk.
  int index = 0;

  const Argument* FindArg(std::string_view argName) const;
};

struct Type {
  TypeKind kind = TypeKind::Scalar;
  std::string name;               // empty for lists
  const Type* ofType = nullptr;   // lists: the element type
  std::vector<Field> fields;      // objects
  std::vector<InputField> inputFields;  // input objects
  ResolveFn resolve = nullptr;    // objects

  const Field* FindField(std::string_view fieldName) const;
  const InputField* FindInputField(std::string_view fieldName) const;
  // The innermost type of a list, or the type itself.
  const Type* Named() const;
  bool IsLeaf() const { return Named()->kind == TypeKind::Scalar; }
  // "[String]", "JsonVersion".
  std::string ToString() const;
};

// The built-in scalars, shared by every schema.
const Type* BooleanType();
const Type* FloatType();
const Type* StringType();
const Type* IntType();

// A schema over one root value. The root value is not owned: it must outlive
// every query run against the schema.
class Schema {
 public:
  Schema() = default;
  Schema(Schema&&) = default;
  Schema& operator=(Schema&&) = default;

  const Type* QueryType() const { return query_; }
  const void* RootValue() const { return root_; }
  const Type* FindType(std::string_view name) const;

 private:
  friend class SchemaBuilder;
  std::vector<std::unique_ptr<Type>> types_;
  std::map<std::string, const Type*, std::less<>> byName_;
  const Type* query_ = nullptr;
  const void* root_ = nullptr;
};

// Collects the types of one schema while records are derived. The first
// problem found is kept and returned by Finish.
class SchemaBuilder {
 public:
  SchemaBuilder();

  // Derived object types by record type, so each record is derived once.
  std::unordered_map<std::type_index, Type*> typeCache;
  // `where` input types by lower-case field name; nullptr when the element
  // record offers no field to compare.
  std::map<std::string, const Type*, std::less<>> whereInputCache;

  Type* NewObject(std::string name, ResolveFn resolve);
  Type* NewInputObject(std::string name);
  const Type* ListOf(const Type* element);
  // Adds a field, refusing invalid and repeated names.
  Field* AddField(Type* owner, Field field);
  // After all types exist, gives the field the arguments that mirror the
  // scalar fields of `record` (accepted and without effect). Deferred so a
  // record that contains itself is complete when its fields are read.
  void AddMirrorArgsLater(Type* owner, size_t fieldPosition, const Type* record);
  void Fail(Error err);
  bool Failed() const { return static_cast<bool>(err_); }

  // The schema with `RootQuery` holding one field `rootField` of `rootType`
  // whose value is `root`.
  Result<Schema> Finish(std::string_view rootField, const Type* rootType, const void* root);

 private:
  bool checkName(std::string_view name);
  Type* add(std::unique_ptr<Type> type);

  Schema schema_;
  std::map<const Type*, const Type*> lists_;
  struct MirrorArgs {
    Type* owner;
    size_t fieldPosition;
    const Type* record;
  };
  std::vector<MirrorArgs> mirrorArgs_;
  Error err_;
};

// The name of a record type as written in its declaration, without namespaces
// or template arguments ("JsonVersion" for repo::JsonVersion).
std::string RecordTypeName(const std::type_info& type);
// ASCII lower case.
std::string ToLowerName(std::string_view name);

// One entry of a response's `errors` list.
struct QueryError {
  std::string message;
  std::vector<Location> locations;
  // Response keys and list indices leading to the field that failed; an empty
  // array for errors that are not a field's.
  Json path = Json::array();
  // The error a field's function returned, kept for its trace.
  Error cause;

  Json ToJson() const;
};

// The result of a query: data (absent when the query could not run) and
// errors.
struct Response {
  std::optional<Json> data;
  std::vector<QueryError> errors;

  // {"errors": [{"message", "locations": [{"line", "column"}], "path"}],
  //  "data": ...}, each key only when present.
  Json ToJson() const;
};

// Validation rules for a read-only query schema, in document order per rule.
std::vector<QueryError> Validate(const Schema& schema, const ast::Document& document);

// Parses, validates and executes a query with no variables and no operation
// name.
Response executeQuery(std::string_view query, const Schema& schema);

// Coerces a validated argument literal to its JSON value (Int as a whole
// number, Float as a 64-bit float, input objects as objects).
Json CoerceValue(const ast::Value& value, const Type* type);
// Why a literal is not a valid value of `type`, or nothing.
std::optional<QueryError> CheckValue(const ast::Value& value, const Type* type);

// Runs one operation. Field errors null the field and are collected.
class Executor {
 public:
  Executor(const Schema& schema, const ast::Document& document);

  Json ExecuteOperation(const ast::Operation& operation);
  // The fields that `nodes` select on an object of `type` at `object`.
  Json CompleteObject(const Type* type, const void* object, const FieldNodes& nodes);
  // Records a field error at the current path.
  void AddFieldError(const Error& err, const FieldNodes& nodes);
  // List elements extend the path while they are completed.
  void PushIndex(size_t index) { path_.push_back(Json(index)); }
  void PopPath() { path_.pop_back(); }
  std::vector<QueryError> TakeErrors() { return std::move(errors_); }

 private:
  struct Grouped {
    std::vector<std::pair<std::string, FieldNodes>> groups;  // response key, nodes
  };
  const Grouped& collect(const Type* type, const FieldNodes& parents);
  void collectInto(const Type* type, const std::vector<ast::Selection>& selections, Grouped& out,
                   std::map<std::string, size_t, std::less<>>& keyIndex, std::set<std::string_view>& visitedFragments);
  Json executeFields(const Type* type, const void* object, const Grouped& grouped);

  const Schema& schema_;
  std::map<std::string, const ast::Fragment*, std::less<>> fragments_;
  std::map<std::pair<const Type*, FieldNodes>, Grouped> collected_;
  std::vector<Json> path_;
  std::vector<QueryError> errors_;
};

}  // namespace graphql
