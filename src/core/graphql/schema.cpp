/*
 * Builds a schema and turns query results into JSON. SchemaBuilder gathers types and fields and
 * keeps the first problem it meets instead of stopping, so callers can go on deriving records and
 * learn of the failure from Finish. Finish fills in the postponed arguments, wraps the root in a
 * RootQuery type and moves the schema out, so it ends the builder's use. Types refer to each other
 * by plain pointers; these survive the move because each built type has its own heap allocation,
 * owned by the schema.
 */
#include "core/graphql/schema.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>

#include "core/builtins/throw.h"
#include "core/graphql/ast.h"

namespace graphql {
namespace {

Type makeScalar(std::string name) {
  Type type;
  type.kind = TypeKind::Scalar;
  type.name = std::move(name);
  return type;
}

// The root object holds the root value itself as its only field's value.
Result<Json> resolveRoot(const void* source, const Field& field, const Json&, const FieldNodes& nodes,
                         Executor& exec) {
  return exec.CompleteObject(field.type, source, nodes);
}

}  // namespace

// One static instance serves all schemas, so a scalar can be recognised by its address, as Finish
// does.
const Type* BooleanType() {
  static const Type type = makeScalar("Boolean");
  return &type;
}
const Type* FloatType() {
  static const Type type = makeScalar("Float");
  return &type;
}
const Type* StringType() {
  static const Type type = makeScalar("String");
  return &type;
}
const Type* IntType() {
  static const Type type = makeScalar("Int");
  return &type;
}

// The result points into args, so adding an argument to this field can invalidate it.
const Argument* Field::FindArg(std::string_view argName) const {
  for (const Argument& arg : args) {
    if (arg.name == argName) return &arg;
  }
  return nullptr;
}

const Field* Type::FindField(std::string_view fieldName) const {
  for (const Field& field : fields) {
    if (field.name == fieldName) return &field;
  }
  return nullptr;
}

const InputField* Type::FindInputField(std::string_view fieldName) const {
  for (const InputField& field : inputFields) {
    if (field.name == fieldName) return &field;
  }
  return nullptr;
}

// Strips all list levels: [[String]] gives String.
const Type* Type::Named() const {
  const Type* type = this;
  while (type->kind == TypeKind::List) type = type->ofType;
  return type;
}

std::string Type::ToString() const {
  if (kind == TypeKind::List) return "[" + ofType->ToString() + "]";
  return name;
}

// Lists have no name and are never entered in the map, so asking for "[String]" gives nullptr.
const Type* Schema::FindType(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

// Entering the scalars first reserves their names: a record called Float is then refused as a
// duplicate. They are static objects and stay out of types_, which would delete them.
SchemaBuilder::SchemaBuilder() {
  for (const Type* scalar : {BooleanType(), FloatType(), StringType(), IntType()}) {
    schema_.byName_.emplace(scalar->name, scalar);
  }
}

bool SchemaBuilder::checkName(std::string_view name) {
  // The test for an empty name must come first, since name[0] is read right after it.
  if (name.empty() || !IsNameStart(name[0])) {
    Fail(builtins::Throwf("Names must start with [_a-zA-Z] but \"{}\" does not.", name));
    return false;
  }
  for (char c : name) {
    if (!IsNameStart(c) && !(c >= '0' && c <= '9')) {
      Fail(builtins::Throwf("Names must only contain [_a-zA-Z0-9] but \"{}\" does not.", name));
      return false;
    }
  }
  if (name.substr(0, 2) == "__") {
    Fail(builtins::Throwf("Name \"{}\" must not begin with \"__\", which is reserved by GraphQL introspection.",
                          name));
    return false;
  }
  return true;
}

// A type with a bad or repeated name is stored all the same, so the caller gets a usable pointer
// and the error waits for Finish. For a repeated name the map keeps the earlier type.
Type* SchemaBuilder::add(std::unique_ptr<Type> type) {
  if (!type->name.empty()) {
    checkName(type->name);
    if (!schema_.byName_.emplace(type->name, type.get()).second) {
      Fail(builtins::Throwf("Schema must contain uniquely named types but contains multiple types named \"{}\".",
                            type->name));
    }
  }
  schema_.types_.push_back(std::move(type));
  return schema_.types_.back().get();
}

Type* SchemaBuilder::NewObject(std::string name, ResolveFn resolve) {
  auto type = std::make_unique<Type>();
  type->kind = TypeKind::Object;
  type->name = std::move(name);
  type->resolve = resolve;
  return add(std::move(type));
}

Type* SchemaBuilder::NewInputObject(std::string name) {
  auto type = std::make_unique<Type>();
  type->kind = TypeKind::InputObject;
  type->name = std::move(name);
  return add(std::move(type));
}

// Returns the same list type for the same element, so list types too can be compared by address.
const Type* SchemaBuilder::ListOf(const Type* element) {
  auto it = lists_.find(element);
  if (it != lists_.end()) return it->second;
  auto type = std::make_unique<Type>();
  type->kind = TypeKind::List;
  type->ofType = element;
  const Type* list = add(std::move(type));
  lists_.emplace(element, list);
  return list;
}

// Returns nullptr when the field is refused. Otherwise the pointer leads into owner->fields and
// may dangle after the next field is added to that owner.
Field* SchemaBuilder::AddField(Type* owner, Field field) {
  if (!checkName(field.name)) return nullptr;
  if (owner->FindField(field.name)) {
    Fail(builtins::Throwf("Type \"{}\" has more than one field named \"{}\".", owner->name, field.name));
    return nullptr;
  }
  owner->fields.push_back(std::move(field));
  return &owner->fields.back();
}

// Stores a position and not a Field pointer, because later additions can move the fields of the
// owner.
void SchemaBuilder::AddMirrorArgsLater(Type* owner, size_t fieldPosition, const Type* record) {
  mirrorArgs_.push_back(MirrorArgs{owner, fieldPosition, record});
}

void SchemaBuilder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

Result<Schema> SchemaBuilder::Finish(std::string_view rootField, const Type* rootType, const void* root) {
  for (const MirrorArgs& pending : mirrorArgs_) {
    Field& field = pending.owner->fields[pending.fieldPosition];
    for (const Field& mirrored : pending.record->fields) {
      const Type* type = mirrored.type;
      // Only String, Float and Boolean fields are mirrored; Int, object and list fields are left
      // out. An argument the field already has under that name is kept.
      bool scalar = type == StringType() || type == FloatType() || type == BooleanType();
      if (scalar && !field.FindArg(mirrored.name)) field.args.push_back(Argument{mirrored.name, type});
    }
  }
  Type* query = NewObject("RootQuery", &resolveRoot);
  if (rootType) AddField(query, Field{std::string(rootField), rootType, {}, 0});
  // Checked after RootQuery is added, because a record of that name or an invalid root field name
  // is recorded only there. A recorded error also takes precedence over the general message below.
  if (err_) return builtins::ThrowErr(err_);
  if (!rootType) return builtins::Throw("the root value has no fields to query");
  schema_.query_ = query;
  schema_.root_ = root;
  return std::move(schema_);
}

// Uses the demangled name, or the raw one if demangling fails. For example, a::Box<b::Item> is cut
// to a::Box and then to Box.
std::string RecordTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  // The demangler allocates with malloc, so the buffer is released with free once its text has
  // been copied; a null pointer is allowed.
  std::free(demangled);
  // Template arguments may hold "::" themselves, so they go first.
  if (!name.empty() && name.back() == '>') {
    int depth = 0;
    // Walks back from the final '>' to the '<' that matches it, counting nested pairs on the way.
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++depth;
      if (name[i] == '<' && --depth == 0) {
        name.erase(i);
        break;
      }
    }
  }
  if (size_t sep = name.rfind("::"); sep != std::string::npos) name.erase(0, sep + 2);
  return name;
}

std::string ToLowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

Json QueryError::ToJson() const {
  Json out = Json::object();
  out["message"] = message;
  if (!locations.empty()) {
    Json locs = Json::array();
    for (const Location& loc : locations) locs.push_back(Json{{"line", loc.line}, {"column", loc.column}});
    out["locations"] = std::move(locs);
  }
  if (!path.empty()) out["path"] = path;
  return out;
}

Json Response::ToJson() const {
  Json out = Json::object();
  if (!errors.empty()) {
    Json list = Json::array();
    for (const QueryError& err : errors) list.push_back(err.ToJson());
    out["errors"] = std::move(list);
  }
  // Tests whether data is present, not what it holds, so a JSON null is still written out.
  if (data) out["data"] = *data;
  return out;
}

}  // namespace graphql
