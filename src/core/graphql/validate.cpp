// Validation of a query document against a schema of object types, before
// anything is resolved. Messages and locations follow the usual GraphQL
// wording so that front ends can show them as they show any GraphQL error.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/graphql/schema.h"

namespace graphql {
namespace {

using Selections = std::vector<ast::Selection>;
using SelKind = ast::Selection::Kind;

QueryError makeError(std::string message, std::vector<Location> locations) {
  QueryError err;
  err.message = std::move(message);
  err.locations = std::move(locations);
  return err;
}

// Argument order does not matter: with equal counts, each argument of `a` is looked up in `b` by
// name. `items(skip: 1)` against a bare `items` fails on the count alone, 1 against 0.
bool sameArguments(const ast::Selection& a, const ast::Selection& b) {
  if (a.arguments.size() != b.arguments.size()) return false;
  for (const ast::Argument& arg : a.arguments) {
    auto other = std::find_if(b.arguments.begin(), b.arguments.end(),
                              [&](const ast::Argument& candidate) { return candidate.name == arg.name; });
    // Values are compared by their printed form, not after coercion to the argument's type.
    if (other == b.arguments.end() || PrintValue(other->value) != PrintValue(arg.value)) return false;
  }
  return true;
}

// Single-use worker. It keeps references to the schema and the document, and its maps use string
// views and pointers into that document, so both must outlive it. The passes append to errors_,
// which Run moves out at the end, so a second Run on the same object would not start from a
// defined state.
class Validator {
 public:
  Validator(const Schema& schema, const ast::Document& doc) : schema_(schema), doc_(doc) {
    // emplace keeps the first entry, so when two fragments share a name each spread resolves to
    // the earlier definition.
    for (const ast::Fragment& fragment : doc.fragments) fragments_.emplace(fragment.name, &fragment);
  }

  // The order of the passes is the order of the reported errors, and the tests compare the first
  // error as well as whole lists. A pass that finds errors does not stop the next one; only a
  // fragment cycle cuts the run short.
  std::vector<QueryError> Run() {
    checkOperations();
    checkFragmentDefinitions();
    for (const ast::Operation& op : doc_.operations) {
      // Other operation types were already reported by checkOperations, and their fields are not
      // looked up on the query type.
      if (op.type == "query") walk(schema_.QueryType(), op.selections);
    }
    // Fragment bodies are checked here, once per definition and against their own type condition,
    // so a mistake in a fragment spread ten times gives one error. An unknown or non-object
    // condition gives nullptr, which limits the walk to checks that need no type.
    for (const ast::Fragment& fragment : doc_.fragments) walk(fragmentType(fragment), fragment.selections);
    // The result is kept rather than acted on at once, so that unused fragments are still reported
    // for a document with cycles.
    bool cycles = checkFragmentCycles();
    checkUnusedFragments();
    // The checks below expand fragments, so they need a document without
    // cycles and with a bounded depth.
    if (cycles) return std::move(errors_);
    for (const ast::Operation& op : doc_.operations) {
      if (op.type != "query") continue;
      // The flag stays set once raised, so each operation has to start with it cleared. The
      // remembered fragment heights carry over, since they do not depend on the operation.
      tooDeep_ = false;
      // Only the flag matters here, not the returned level. The operation's own selection set
      // counts as level 1.
      maxLevel(op.selections, 1);
      if (tooDeep_) {
        errors_.push_back(makeError(
            fmt::format("Query is nested too deeply (more than {} levels with its fragments).", kMaxDepth), {op.loc}));
        // checkOverlaps recurses through nested selections and fragments with no bound of its own,
        // so an operation that is too deep must not reach it. Later operations are still checked.
        continue;
      }
      checkOverlaps(schema_.QueryType(), {&op.selections});
    }
    return std::move(errors_);
  }

 private:
  void checkOperations() {
    std::map<std::string_view, const ast::Operation*> named;
    for (const ast::Operation& op : doc_.operations) {
      // Each anonymous operation gets its own error as soon as the document holds a second
      // operation, named or not.
      if (op.name.empty() && doc_.operations.size() > 1) {
        errors_.push_back(makeError("This anonymous operation must be the only defined operation.", {op.loc}));
      }
      if (!op.name.empty()) {
        // The map keeps the first operation of a name, so a third `A` is reported against the
        // first one, not the second.
        auto [it, added] = named.emplace(op.name, &op);
        if (!added) {
          errors_.push_back(makeError(fmt::format("There can be only one operation named \"{}\".", op.name),
                                      {it->second->nameLoc, op.nameLoc}));
        }
      }
      if (op.type != "query") {
        errors_.push_back(
            makeError(fmt::format("The {} operation is not supported by the schema.", op.type), {op.loc}));
      }
    }
  }

  void checkFragmentDefinitions() {
    std::map<std::string_view, const ast::Fragment*> seen;
    for (const ast::Fragment& fragment : doc_.fragments) {
      auto [it, added] = seen.emplace(fragment.name, &fragment);
      if (!added) {
        errors_.push_back(makeError(fmt::format("There can be only one fragment named \"{}\".", fragment.name),
                                    {it->second->nameLoc, fragment.nameLoc}));
      }
      // An unknown or unsuitable condition is reported here, once per definition. walk relies on
      // that and stays silent when fragmentType gives nullptr.
      const Type* type = schema_.FindType(fragment.typeCondition);
      if (!type) {
        errors_.push_back(makeError(fmt::format("Unknown type \"{}\".", fragment.typeCondition), {fragment.typeLoc}));
      } else if (type->kind != TypeKind::Object) {
        errors_.push_back(makeError(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".",
                                                fragment.name, fragment.typeCondition),
                                    {fragment.typeLoc}));
      }
    }
  }

  // The object type a fragment applies to, or nullptr.
  const Type* fragmentType(const ast::Fragment& fragment) const {
    const Type* type = schema_.FindType(fragment.typeCondition);
    return type && type->kind == TypeKind::Object ? type : nullptr;
  }

  const ast::Fragment* findFragment(std::string_view name) const {
    auto it = fragments_.find(name);
    return it == fragments_.end() ? nullptr : it->second;
  }

  // Checks selections made on `parent`; with parent nullptr (below a field
  // that does not exist) only what needs no type is checked.
  void walk(const Type* parent, const Selections& selections) {
    // Recursion follows only what is written in place: fields and inline fragments are entered,
    // the body of a named fragment is not, since Run walks it separately. That is why this pass
    // ends even when fragments form a cycle.
    for (const ast::Selection& sel : selections) {
      switch (sel.kind) {
        case SelKind::Field: walkField(parent, sel); break;
        case SelKind::FragmentSpread: {
          const ast::Fragment* fragment = findFragment(sel.name);
          if (!fragment) {
            errors_.push_back(makeError(fmt::format("Unknown fragment \"{}\".", sel.name), {sel.loc}));
            break;
          }
          const Type* type = fragmentType(*fragment);
          // Types are compared by pointer. With only object types as conditions there is no
          // overlap between different types, so a spread fits only where the two are identical. If
          // either side is unknown, the cause was reported elsewhere and nothing is added.
          if (parent && type && type != parent) {
            errors_.push_back(makeError(
                fmt::format("Fragment \"{}\" cannot be spread here as objects of type \"{}\" can never be of type \"{}\".",
                            sel.name, parent->name, type->name),
                {sel.loc}));
          }
          break;
        }
        case SelKind::InlineFragment: {
          // An inline fragment without a type condition, `... { parents }`, keeps the type of its
          // surroundings.
          const Type* type = parent;
          if (!sel.typeCondition.empty()) {
            type = schema_.FindType(sel.typeCondition);
            if (!type) {
              errors_.push_back(makeError(fmt::format("Unknown type \"{}\".", sel.typeCondition), {sel.typeLoc}));
            } else if (type->kind != TypeKind::Object) {
              errors_.push_back(makeError(
                  fmt::format("Fragment cannot condition on non composite type \"{}\".", sel.typeCondition),
                  {sel.typeLoc}));
              // Dropping the type avoids follow-on errors about each field of a body whose
              // condition is already reported, while unknown fragments inside it are still found.
              type = nullptr;
            } else if (parent && type != parent) {
              errors_.push_back(makeError(
                  fmt::format("Fragment cannot be spread here as objects of type \"{}\" can never be of type \"{}\".",
                              parent->name, type->name),
                  {sel.loc}));
              // In `{ repo { ... on HeadInfo { hash } } }` the mismatch is the only error; the
              // body is walked without a type.
              type = nullptr;
            }
          }
          walk(type, sel.selections);
          break;
        }
      }
    }
  }

  void walkField(const Type* parent, const ast::Selection& sel) {
    if (!parent) {
      walk(nullptr, sel.selections);
      return;
    }
    const Field* def = nullptr;
    // `__typename` is accepted on each object type without a lookup. It keeps this String type and
    // a null `def`, so the checks below refuse arguments and a selection set on it.
    const Type* type = StringType();
    std::string coordinate = parent->name + "." + sel.name;
    if (sel.name != "__typename") {
      def = parent->FindField(sel.name);
      if (!def) {
        errors_.push_back(
            makeError(fmt::format("Cannot query field \"{}\" on type \"{}\".", sel.name, parent->name), {sel.loc}));
        // Goes on without a type, so spreads of unknown fragments below the missing field are
        // still reported but its subfields are not.
        walk(nullptr, sel.selections);
        return;
      }
      type = def->type;
    }
    checkArguments(def, coordinate, sel);
    // The checks use the type inside the wrappers while messages print the full one: `versions` is
    // treated as Version but shown as "[Version]".
    const Type* named = type->Named();
    if (named->kind == TypeKind::Scalar && sel.hasSelectionSet) {
      errors_.push_back(makeError(fmt::format("Field \"{}\" must not have a selection since type \"{}\" has no subfields.",
                                              sel.name, type->ToString()),
                                  {sel.loc}));
    } else if (named->kind == TypeKind::Object && !sel.hasSelectionSet) {
      // Doubled braces are fmt escapes and print as single ones.
      errors_.push_back(makeError(fmt::format("Field \"{}\" of type \"{}\" must have a selection of subfields. Did you "
                                              "mean \"{} {{ ... }}\"?",
                                              sel.name, type->ToString(), sel.name),
                                  {sel.loc}));
    }
    // Below a scalar there is no type to check against, so a wrongly placed selection set gives
    // one error and none for its contents.
    walk(named->kind == TypeKind::Object ? named : nullptr, sel.selections);
  }

  void checkArguments(const Field* def, const std::string& coordinate, const ast::Selection& sel) {
    for (size_t i = 0; i < sel.arguments.size(); ++i) {
      const ast::Argument& arg = sel.arguments[i];
      // Searches only the arguments before this one, so a repeat is reported at its second place
      // together with the first. For `(skip: 1, skip: 2)` the error comes at i = 1 and names both
      // locations; the second value is not checked.
      auto first = std::find_if(sel.arguments.begin(), sel.arguments.begin() + long(i),
                                [&](const ast::Argument& other) { return other.name == arg.name; });
      if (first != sel.arguments.begin() + long(i)) {
        errors_.push_back(
            makeError(fmt::format("There can be only one argument named \"{}\".", arg.name), {first->loc, arg.loc}));
        continue;
      }
      // A null `def` means `__typename`, where each argument counts as unknown.
      const Argument* argDef = def ? def->FindArg(arg.name) : nullptr;
      if (!argDef) {
        errors_.push_back(
            makeError(fmt::format("Unknown argument \"{}\" on field \"{}\".", arg.name, coordinate), {arg.loc}));
        continue;
      }
      // CheckValue gives at most one error per argument, the first it meets.
      if (auto err = CheckValue(arg.value, argDef->type)) errors_.push_back(std::move(*err));
    }
  }

  // The fragments a selection set spreads, at any depth, with the spreads.
  void collectSpreads(const Selections& selections, std::vector<const ast::Selection*>& out) const {
    for (const ast::Selection& sel : selections) {
      // Spreads are collected but not followed into their fragments; that is left to the callers,
      // which keep track of what they have visited.
      if (sel.kind == SelKind::FragmentSpread) {
        out.push_back(&sel);
      } else {
        collectSpreads(sel.selections, out);
      }
    }
  }

  // Reports each cycle of fragment spreads once; true when there is one. The
  // walk keeps its own stack: a chain of fragments is as long as the document
  // makes it.
  bool checkFragmentCycles() {
    // One suspended visit of a fragment: `next` is the index of the spread to look at when the
    // visit resumes.
    struct Frame {
      const ast::Fragment* fragment;
      std::vector<const ast::Selection*> spreads;
      size_t next = 0;
    };
    // Names are added on entry, so this also holds the fragments still on the current path. Each
    // fragment is expanded once over the whole pass.
    std::set<std::string_view> done;
    bool found = false;
    // Each definition may serve as a root, because a cycle need not be reachable from an
    // operation.
    for (const ast::Fragment& root : doc_.fragments) {
      if (done.count(root.name)) continue;
      std::vector<Frame> stack;
      std::vector<const ast::Selection*> spreadPath;  // the spreads that entered stack[1..]
      std::map<std::string_view, size_t> onPath;      // fragment name -> its index in spreadPath
      // The index stored is the position the next pushed spread will take, the one that leaves
      // this fragment. For A to B to C and back to A, A gets 0, B gets 1 and C gets 2. Meeting A
      // again reports from index 0: the spreads of B and C, then the closing one.
      auto enter = [&](const ast::Fragment& fragment) {
        done.insert(fragment.name);
        onPath[fragment.name] = spreadPath.size();
        Frame frame{&fragment, {}, 0};
        collectSpreads(fragment.selections, frame.spreads);
        stack.push_back(std::move(frame));
      };
      enter(root);
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.spreads.size()) {
          // A finished fragment leaves the path, so reaching it again by another route is not
          // taken for a cycle.
          onPath.erase(top.fragment->name);
          bool isRoot = stack.size() == 1;
          stack.pop_back();
          // The root was entered without a spread, so it has none to remove.
          if (!isRoot) spreadPath.pop_back();
          continue;
        }
        const ast::Selection* spread = top.spreads[top.next++];
        // Must come before the test on `done`, which also contains the fragments on the path; in
        // the other order no cycle would be found.
        auto cycleAt = onPath.find(spread->name);
        if (cycleAt != onPath.end()) {
          found = true;
          reportCycle(spread, spreadPath, cycleAt->second);
          continue;
        }
        // Fragments explored before are skipped, and so are unknown ones, which walk has reported.
        const ast::Fragment* next = done.count(spread->name) ? nullptr : findFragment(spread->name);
        if (!next) continue;
        spreadPath.push_back(spread);
        // enter grows the stack and may move its frames, so `top` must not be used after this
        // call.
        enter(*next);
      }
    }
    return found;
  }

  // Lists the spreads from index `from` on, then the closing spread. A fragment that spreads
  // itself directly has nothing in between, so the "via" part is left out.
  void reportCycle(const ast::Selection* spread, const std::vector<const ast::Selection*>& spreadPath, size_t from) {
    std::vector<Location> locs;
    std::string via;
    for (size_t i = from; i < spreadPath.size(); ++i) {
      locs.push_back(spreadPath[i]->loc);
      via += (via.empty() ? "" : ", ") + fmt::format("\"{}\"", spreadPath[i]->name);
    }
    locs.push_back(spread->loc);
    errors_.push_back(makeError(
        fmt::format("Cannot spread fragment \"{}\" within itself{}.", spread->name, via.empty() ? "" : " via " + via),
        std::move(locs)));
  }

  void checkUnusedFragments() {
    std::set<std::string_view> used;
    std::vector<const ast::Selection*> pending;
    // All operations count as users here, also the types that are not supported, so their
    // fragments do not get a second error as unused.
    for (const ast::Operation& op : doc_.operations) collectSpreads(op.selections, pending);
    while (!pending.empty()) {
      const ast::Selection* spread = pending.back();
      pending.pop_back();
      // Expanding each name once is what ends this loop when fragments form a cycle; this pass
      // runs before Run returns for cycles. A fragment spread only by an unused fragment is itself
      // unused.
      if (!used.insert(spread->name).second) continue;
      if (const ast::Fragment* fragment = findFragment(spread->name)) collectSpreads(fragment->selections, pending);
    }
    for (const ast::Fragment& fragment : doc_.fragments) {
      if (!used.count(fragment.name)) {
        errors_.push_back(makeError(fmt::format("Fragment \"{}\" is never used.", fragment.name), {fragment.loc}));
      }
    }
  }

  // Nesting of selection sets once fragments are spread (a fragment's body
  // counts as one level); the parser bounds each definition alone, this
  // bounds them put together. Returns the deepest level reached from `level`,
  // and sets tooDeep_ instead of going past kMaxDepth.
  int maxLevel(const Selections& selections, int level) {
    // Stops the descent at the first level past the bound, which also limits the recursion on very
    // long fragment chains.
    if (level > kMaxDepth) {
      tooDeep_ = true;
      return level;
    }
    int deepest = level;
    for (const ast::Selection& sel : selections) {
      if (tooDeep_) break;
      if (sel.kind == SelKind::FragmentSpread) {
        // For a fragment `{ parents }` spread at level 2, the body is at level 3, so the height is
        // 1 and the sum is 3 again.
        deepest = std::max(deepest, level + fragmentHeight(sel.name, level));
      } else if (sel.hasSelectionSet || sel.kind == SelKind::InlineFragment) {
        deepest = std::max(deepest, maxLevel(sel.selections, level + 1));
      }
    }
    // A remembered height is added without descending, so the check at the top cannot catch it.
    // With the bound at 64, a known height of 60 spread at level 10 gives 70 and is caught here.
    if (deepest > kMaxDepth) tooDeep_ = true;
    return deepest;
  }

  // Levels a fragment adds where it is spread; remembered once known exactly.
  int fragmentHeight(std::string_view name, int level) {
    auto known = fragmentHeights_.find(name);
    if (known != fragmentHeights_.end()) return known->second;
    const ast::Fragment* fragment = findFragment(name);
    if (!fragment) return 0;
    // Made relative to the place of the spread, so that the value holds at each other level too.
    // Remembering it keeps fragments that spread the next one twice from doubling the work at each
    // step.
    int height = maxLevel(fragment->selections, level + 1) - level;
    // Once the flag is set the walk has been cut short and the height may be too small, so it is
    // not kept.
    if (!tooDeep_) fragmentHeights_.emplace(name, height);
    return height;
  }

  // Fields that land on one response key must be the same field with the same
  // arguments; their selections are merged and checked in turn.
  void checkOverlaps(const Type* parent, const std::vector<const Selections*>& sets) {
    // Groups stay in the order in which their keys first appear, which `index` alone would lose,
    // so conflicts are reported in document order.
    std::vector<std::pair<std::string, std::vector<const ast::Selection*>>> groups;
    std::map<std::string, size_t, std::less<>> index;
    // Shared by all sets merged in this call: a second spread of a fragment would only add the
    // same fields again.
    std::set<std::string_view> spread;
    std::function<void(const Selections&)> collect = [&](const Selections& selections) {
      for (const ast::Selection& sel : selections) {
        if (sel.kind == SelKind::Field) {
          // The size is read before the group is added, so a new key maps to the slot created on
          // the next line.
          auto [it, added] = index.emplace(sel.ResponseKey(), groups.size());
          if (added) groups.emplace_back(sel.ResponseKey(), std::vector<const ast::Selection*>{});
          groups[it->second].second.push_back(&sel);
        } else if (sel.kind == SelKind::InlineFragment) {
          collect(sel.selections);
        } else if (spread.insert(sel.name).second) {
          if (const ast::Fragment* fragment = findFragment(sel.name)) collect(fragment->selections);
        }
      }
    };
    for (const Selections* set : sets) collect(*set);
    for (const auto& [key, fields] : groups) {
      const ast::Selection* first = fields.front();
      bool conflict = false;
      // Each field is compared with the first of its group, and the loop ends at the first
      // conflict, so a key gives at most one error per call.
      for (size_t i = 1; i < fields.size() && !conflict; ++i) {
        const ast::Selection* other = fields[i];
        std::string reason;
        if (other->name != first->name) {
          reason = fmt::format("\"{}\" and \"{}\" are different fields", first->name, other->name);
        } else if (!sameArguments(*first, *other)) {
          reason = "they have differing arguments";
        } else {
          continue;
        }
        conflict = true;
        errors_.push_back(makeError(fmt::format("Fields \"{}\" conflict because {}. Use different aliases on the "
                                                "fields to fetch both if this was intentional.",
                                                key, reason),
                                    {first->loc, other->loc}));
      }
      // Selections of conflicting fields belong to different results, so merging them would only
      // bring misleading errors.
      if (conflict || !parent) continue;
      const Field* def = parent->FindField(first->name);
      if (!def || def->type->Named()->kind != TypeKind::Object) continue;
      std::vector<const Selections*> merged;
      for (const ast::Selection* field : fields) merged.push_back(&field->selections);
      // For `head { h: hash } head { h: target }` the two `head` fields agree, and their
      // selections go down as two sets. There both land on key `h` and conflict as different
      // fields.
      checkOverlaps(def->type->Named(), merged);
    }
  }

  const Schema& schema_;
  const ast::Document& doc_;
  // Keys are views into the document's fragment names.
  std::map<std::string_view, const ast::Fragment*> fragments_;
  std::map<std::string_view, int, std::less<>> fragmentHeights_;
  // Set by maxLevel, cleared by Run before each operation, and read by fragmentHeight to tell
  // whether a height is exact.
  bool tooDeep_ = false;
  std::vector<QueryError> errors_;
};

}  // namespace

// An empty result means that no pass found an error.
std::vector<QueryError> Validate(const Schema& schema, const ast::Document& document) {
  return Validator(schema, document).Run();
}

}  // namespace graphql
