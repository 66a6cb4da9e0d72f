/*
 * Turns a query text into a Response: parse, validate, settle on the one operation, then walk its
 * selections and build the JSON data. The walk groups selections by response key, then resolves
 * one field per group; the type's resolve callback is handed the executor, whose CompleteObject
 * groups and resolves the next level down. path_ and errors_ are shared by the whole walk. A
 * failing field does not stop it: the field becomes null and an entry is added to errors_.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/graphql/schema.h"

namespace graphql {
namespace {

QueryError requestError(std::string message) {
  QueryError err;
  err.message = std::move(message);
  return err;
}

QueryError fromSyntaxError(const SyntaxError& syntax) {
  QueryError err;
  err.message = syntax.message;
  err.locations.push_back(syntax.location);
  return err;
}

}  // namespace

// The map holds pointers into the document, so the document must outlive the executor.
Executor::Executor(const Schema& schema, const ast::Document& document) : schema_(schema) {
  for (const ast::Fragment& fragment : document.fragments) fragments_.emplace(fragment.name, &fragment);
}

// Flattens a selection list and its fragments into groups, ordered by where each response key
// first appears. keyIndex maps a key to its position in out.groups: `head { hash } parents head {
// target }` gives head with two nodes, then parents with one.
void Executor::collectInto(const Type* type, const std::vector<ast::Selection>& selections, Grouped& out,
                           std::map<std::string, size_t, std::less<>>& keyIndex,
                           std::set<std::string_view>& visitedFragments) {
  for (const ast::Selection& sel : selections) {
    switch (sel.kind) {
      case ast::Selection::Kind::Field: {
        // For a key seen before, emplace changes nothing and `it` refers to the earlier entry, so
        // the node joins that group.
        auto [it, added] = keyIndex.emplace(sel.ResponseKey(), out.groups.size());
        if (added) out.groups.emplace_back(sel.ResponseKey(), FieldNodes{});
        out.groups[it->second].second.push_back(&sel);
        break;
      }
      case ast::Selection::Kind::InlineFragment:
        // A condition matches by exact type name; an inline fragment without one applies to the
        // type at hand.
        if (sel.typeCondition.empty() || sel.typeCondition == type->name) {
          collectInto(type, sel.selections, out, keyIndex, visitedFragments);
        }
        break;
      case ast::Selection::Kind::FragmentSpread: {
        // A fragment is expanded once per grouping. This also ends the recursion should fragments
        // spread each other.
        if (!visitedFragments.insert(sel.name).second) break;
        auto fragment = fragments_.find(sel.name);
        if (fragment != fragments_.end() && fragment->second->typeCondition == type->name) {
          collectInto(type, fragment->second->selections, out, keyIndex, visitedFragments);
        }
        break;
      }
    }
  }
}

// The same selection is completed once per list element, so the grouping is
// worked out once per type and set of field nodes.
const Executor::Grouped& Executor::collect(const Type* type, const FieldNodes& parents) {
  // The key contains the addresses of the field nodes, so cached groupings hold only while the
  // document stays in place.
  auto key = std::make_pair(type, parents);
  auto found = collected_.find(key);
  if (found != collected_.end()) return found->second;
  Grouped grouped;
  std::map<std::string, size_t, std::less<>> keyIndex;
  std::set<std::string_view> visited;
  for (const ast::Selection* parent : parents) collectInto(type, parent->selections, grouped, keyIndex, visited);
  // executeFields iterates over the returned reference while nested objects may add entries, so
  // collected_ must be a container that does not move its elements on insertion.
  return collected_.emplace(std::move(key), std::move(grouped)).first->second;
}

Json Executor::executeFields(const Type* type, const void* object, const Grouped& grouped) {
  Json result = Json::object();
  // The response keys of a group are distinct, so each field is appended:
  // the object's own insertion looks for the key among all before it, which
  // made a selection of n aliases cost n * n.
  auto& fields = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
  fields.reserve(grouped.groups.size());
  for (const auto& [key, nodes] : grouped.groups) {
    // The first node supplies the name and arguments; the others count through `nodes`, whose
    // selection sets are merged for a nested object.
    const ast::Selection& node = *nodes.front();
    if (node.name == "__typename") {
      fields.emplace_back(key, type->name);
      continue;
    }
    const Field* def = type->FindField(node.name);
    if (!def) continue;  // validation has refused such a document
    // Only arguments written in the query get an entry, so a resolver can tell an absent one from
    // one that was given.
    Json args = Json::object();
    for (const ast::Argument& arg : node.arguments) {
      if (const Argument* argDef = def->FindArg(arg.name)) args[arg.name] = CoerceValue(arg.value, argDef->type);
    }
    // The key must stay on the path until any error is recorded, because AddFieldError copies
    // path_ as it stands.
    path_.push_back(Json(key));
    Result<Json> value = type->resolve(object, *def, args, nodes, *this);
    if (value.ok()) {
      fields.emplace_back(key, std::move(value.value()));
    } else {
      AddFieldError(value.error(), nodes);
      fields.emplace_back(key, nullptr);
    }
    path_.pop_back();
  }
  return result;
}

Json Executor::CompleteObject(const Type* type, const void* object, const FieldNodes& nodes) {
  return executeFields(type, object, collect(type, nodes));
}

Json Executor::ExecuteOperation(const ast::Operation& operation) {
  Grouped grouped;
  std::map<std::string, size_t, std::less<>> keyIndex;
  std::set<std::string_view> visited;
  const Type* query = schema_.QueryType();
  // The top level has no parent field nodes to form a cache key from, so it is grouped directly
  // instead of through collect.
  collectInto(query, operation.selections, grouped, keyIndex, visited);
  return executeFields(query, schema_.RootValue(), grouped);
}

void Executor::AddFieldError(const Error& err, const FieldNodes& nodes) {
  QueryError queryError;
  queryError.message = err.Message();
  queryError.locations.push_back(nodes.front()->loc);
  queryError.path = Json(path_);
  // Keeping the original error lets responseText hand it on instead of a bare message.
  queryError.cause = err;
  errors_.push_back(std::move(queryError));
}

Response executeQuery(std::string_view query, const Schema& schema) {
  Response response;
  ParseResult parsed = Parse(query);
  if (parsed.error) {
    response.errors.push_back(fromSyntaxError(*parsed.error));
    return response;
  }
  response.errors = Validate(schema, parsed.document);
  // Returning here leaves `data` unset, which tells a refused document from one that ran and had
  // failing fields.
  if (!response.errors.empty()) return response;
  const std::vector<ast::Operation>& operations = parsed.document.operations;
  if (operations.empty()) {
    response.errors.push_back(requestError("Must provide an operation."));
    return response;
  }
  if (operations.size() > 1) {
    response.errors.push_back(requestError("Must provide operation name if query contains multiple operations."));
    return response;
  }
  Executor executor(schema, parsed.document);
  response.data = executor.ExecuteOperation(operations.front());
  response.errors = executor.TakeErrors();
  return response;
}

}  // namespace graphql
