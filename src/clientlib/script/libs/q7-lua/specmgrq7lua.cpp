#include "clientlib/script/libs/q7-lua/specmgrq7lua.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "clientlib/script/libs/q7-lua/q7luautil.h"
#include "clientlib/support/error.h"
#include "clientlib/support/specbuiltin.h"
#include "clientlib/support/strdict.h"

namespace Q7Lua {

namespace {

const ErrorId kNoSpecDefToHash = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0),
                                  "No specdef available. Cannot convert Tarnwell form to a hash"};
const ErrorId kNoSpecDefToForm = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0),
                                  "No specdef available. Cannot convert hash to a Tarnwell form"};

// Decimal digits as an integer; an empty text is 0 and a value too large
// for a position is held at the largest.
lua_Integer Position(const std::string& digits) {
  lua_Integer n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    if (n > (LUA_MAXINTEGER - 9) / 10) return LUA_MAXINTEGER - 1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

StrPtr* SpecDataQ7Lua::GetLine(SpecElem* sd, int x, const char** cmt) {
  *cmt = nullptr;
  const LuaNode* value = hash.Field(Text(sd->tag));
  if (!value) return nullptr;
  if (sd->IsList()) {
    if (!value->isTable) return nullptr;
    auto it = value->items.find(static_cast<lua_Integer>(x) + 1);
    if (it == value->items.end() || it->second.isTable) return nullptr;
    value = &it->second;
  } else if (value->isTable) {
    return nullptr;
  }
  last.Set(value->text.data(), static_cast<int>(value->text.size()));
  return &last;
}

void SpecDataQ7Lua::SetLine(SpecElem* sd, int x, const StrPtr* val, Error*) {
  LuaNode& field = hash.fields[Text(sd->tag)];
  if (!sd->IsList()) {
    field = LuaNode::String(Text(*val));
    return;
  }
  if (!field.isTable) field = LuaNode::Table();
  field.items[static_cast<lua_Integer>(x) + 1] = LuaNode::String(Text(*val));
}

void SpecMgrQ7Lua::Reset() {
  specs.clear();
  for (const SpecBuiltin& b : kSpecBuiltins) {
    // Scripts know the 18 form types of their own API; hot files are not one.
    if (std::string_view(b.type) != "hotfiles") specs[b.type] = b.definition;
  }
}

const std::string* SpecMgrQ7Lua::SpecDef(const std::string& type) const {
  auto it = specs.find(type);
  return it == specs.end() ? nullptr : &it->second;
}

bool SpecMgrQ7Lua::StringToSpec(const std::string& type, const std::string& form, LuaNode& out, Error* e) {
  const std::string* def = SpecDef(type);
  if (!def) {
    e->Set(kNoSpecDefToHash);
    return false;
  }
  LuaNode table = LuaNode::Table();
  SpecDataQ7Lua data(table);
  Spec spec(def->c_str(), "", e);
  if (!e->Test()) spec.Parse(form.c_str(), &data, e);
  if (e->Test()) return false;
  out = std::move(table);
  return true;
}

void SpecMgrQ7Lua::SpecToString(const std::string& type, const LuaNode& table, StrBuf& out, Error* e) {
  const std::string* def = SpecDef(type);
  if (!def) {
    e->Set(kNoSpecDefToForm);
    return;
  }
  Spec spec(def->c_str(), "", e);
  if (e->Test()) return;
  // The adapter writes only through SetLine, which formatting never calls.
  LuaNode& readOnly = const_cast<LuaNode&>(table);
  SpecDataQ7Lua data(readOnly);
  out.Clear();
  spec.Format(&data, &out);
}

namespace {
bool IsControlName(const std::string& name) {
  return name == "specdef" || name == "func" || name == "specFormatted";
}
}  // namespace

LuaNode SpecMgrQ7Lua::StrDictToHash(StrDict* dict) {
  LuaNode table = LuaNode::Table();
  StrRef var, val;
  for (int i = 0; dict->GetVar(i, var, val); ++i) {
    std::string name = Text(var);
    // A numbered control name ("func0", "specdef1,2") would become an array
    // under the control name itself, so the base name decides too.
    std::string base, index;
    SplitKey(name, base, index);
    if (IsControlName(name) || IsControlName(base)) continue;
    InsertItem(table, name, Text(val));
  }
  return table;
}

bool SpecMgrQ7Lua::StrDictToSpec(StrDict* dict, const std::string& def, LuaNode& out) {
  Error e;
  SpecDataTable source(dict);
  Spec spec(def.c_str(), "", &e);
  if (e.Test()) return false;
  StrBuf form;
  spec.Format(&source, &form);
  LuaNode table = LuaNode::Table();
  SpecDataQ7Lua data(table);
  spec.Parse(form.Text(), &data, &e);
  if (e.Test()) return false;
  for (int n = 0;; ++n) {
    StrPtr* extra = dict->GetVar(("extraTag" + std::to_string(n)).c_str());
    if (!extra) break;
    if (StrPtr* value = dict->GetVar(*extra)) InsertItem(table, Text(*extra), Text(*value));
  }
  out = std::move(table);
  return true;
}

void SpecMgrQ7Lua::SplitKey(const std::string& name, std::string& base, std::string& index) {
  const size_t at = static_cast<size_t>(SpecKeyIndexAt(name.data(), static_cast<int>(name.size())));
  base = name.substr(0, at);
  index = name.substr(at);
}

void SpecMgrQ7Lua::InsertItem(LuaNode& table, const std::string& name, const std::string& value) {
  std::string base, index;
  SplitKey(name, base, index);
  auto storePlain = [&](std::string key) {
    if (debug > 2) fprintf(stderr, "... %s -> %s\n", key.c_str(), value.c_str());
    table.fields[key] = LuaNode::String(value);
  };
  if (index.empty()) {
    const LuaNode* present = table.Field(base);
    storePlain(present ? base + "s" : base);
    return;
  }
  // Find the target first: a position on the way that holds a string
  // cannot be descended into, and then the variable keeps its full name.
  std::vector<lua_Integer> levels;
  std::string_view rest = index;
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
    // Tables nested this deep are built, handed to Lua and freed by
    // recursion; a server's name must not decide how deep that goes. Such a
    // variable keeps its full name, as one whose level holds a string does.
    if (levels.size() == kMaxNesting) {
      storePlain(name);
      return;
    }
    levels.push_back(Position(std::string(rest.substr(0, comma))) + 1);
    rest = rest.substr(comma + 1);
  }
  const LuaNode* probe = table.Field(base);
  if (probe && !probe->isTable) {
    storePlain(name);
    return;
  }
  for (lua_Integer level : levels) {
    if (!probe) break;
    auto it = probe->items.find(level);
    if (it == probe->items.end()) {
      probe = nullptr;
      break;
    }
    if (!it->second.isTable) {
      storePlain(name);
      return;
    }
    probe = &it->second;
  }
  LuaNode* current = &table.fields[base];
  if (!current->isTable) *current = LuaNode::Table();
  if (debug > 2) fprintf(stderr, "... %s -> [", base.c_str());
  for (lua_Integer level : levels) {
    LuaNode& next = current->items[level];
    if (!next.isTable) next = LuaNode::Table();
    if (debug > 2) fprintf(stderr, "%lld][", static_cast<long long>(level - 1));
    current = &next;
  }
  lua_Integer at = Position(std::string(rest));
  if (debug > 2) fprintf(stderr, "%lld] = %s\n", static_cast<long long>(at), value.c_str());
  current->items[at + 1] = LuaNode::String(value);
}

}  // namespace Q7Lua
