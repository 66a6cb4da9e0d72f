// Syntax tree of a GraphQL query document and its parser. Only what a query
// against a read-only schema needs is kept: operations, selection sets, fields
// with aliases and arguments, named and inline fragments. Variables and
// directives are refused while parsing; mutations and subscriptions parse and
// are refused by validation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace graphql {

// 1-based; columns count Unicode code points.
struct Location {
  int line = 0;
  int column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

namespace ast {

struct ObjectField;

struct Value {
  enum class Kind { Null, Int, Float, String, Boolean, Enum, List, Object };
  Kind kind = Kind::Null;
  Location loc;
  // Int and Float: the literal as written; String: the decoded text; Enum: the
  // name.
  std::string text;
  bool boolean = false;
  std::vector<Value> list;
  std::vector<ObjectField> fields;
};

struct ObjectField {
  std::string name;
  Location loc;
  Value value;
};

struct Argument {
  std::string name;
  Location loc;
  Value value;
};

struct Selection {
  enum class Kind { Field, FragmentSpread, InlineFragment };
  Kind kind = Kind::Field;
  Location loc;
  // Field: the alias (empty when none) and the field name. FragmentSpread: the
  // fragment's name in `name`.
  std::string alias;
  std::string name;
  std::vector<Argument> arguments;
  // InlineFragment: the type condition, empty when none.
  std::string typeCondition;
  Location typeLoc;
  // Fields: whether a selection set was written (it may not be empty then).
  bool hasSelectionSet = false;
  std::vector<Selection> selections;

  // The key of the field in the response: the alias, else the name.
  const std::string& ResponseKey() const { return alias.empty() ? name : alias; }
};

struct Operation {
  std::string type;  // "query", "mutation" or "subscription"
  std::string name;  // empty when anonymous
  Location loc;
  Location nameLoc;
  std::vector<Selection> selections;
};

struct Fragment {
  std::string name;
  Location loc;
  Location nameLoc;
  std::string typeCondition;
  Location typeLoc;
  std::vector<Selection> selections;
};

struct Document {
  std::vector<Operation> operations;
  std::vector<Fragment> fragments;
};

}  // namespace ast

// A syntax error: the first problem found, with where it is.
struct SyntaxError {
  std::string message;
  Location location;
};

// A letter or "_": what a name starts with.
inline bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Selection sets and list or object values may nest this deep, counted
// together; deeper documents are refused so that no recursion over them can
// exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Parses a query document. Never fails on bad input other than by returning
// the error: invalid UTF-8, unterminated strings, numbers of any size and
// nesting beyond kMaxDepth are all reported.
struct ParseResult {
  ast::Document document;
  std::optional<SyntaxError> error;
};
ParseResult Parse(std::string_view source);

// The value as GraphQL prints it: strings quoted, lists "[1, 2]", objects
// "{a: 1}".
std::string PrintValue(const ast::Value& value);

}  // namespace graphql
