// Server forms (specs) as Lua tables: one key per field as the definition
// spells it, list fields (wlist, llist) as arrays of strings, every other
// field a string. The manager keeps the form definition of each spec type
// (18 built in; a server's definitions replace them by type name) and
// converts form text, tagged dictionaries and tables into each other.
//
// Tagged dictionaries spread list fields over numbered keys (View0, View1,
// rev0,1 ...): flattening turns the numeric tail into nested arrays.
#pragma once

#include <map>
#include <string>

#include "clientlib/script/libs/q7-lua/luatable.h"
#include "clientlib/support/spec.h"
#include "clientlib/support/strbuf.h"

class Error;
class StrDict;

namespace Q7Lua {

// Lets the form parser and formatter read and write a table. Comments in
// form text do not reach the table.
class SpecDataQ7Lua : public SpecData {
 public:
  explicit SpecDataQ7Lua(LuaNode& table) : hash(table) {}
  StrPtr* GetLine(SpecElem* sd, int x, const char** cmt) override;
  void SetLine(SpecElem* sd, int x, const StrPtr* val, Error* e) override;
  void SetComment(SpecElem*, int, const StrPtr*, int, Error*) override {}

 private:
  LuaNode& hash;
  StrBuf last;
};

class SpecMgrQ7Lua {
 public:
  SpecMgrQ7Lua() { Reset(); }

  // Only the built-in definitions again.
  void Reset();
  void AddSpecDef(const std::string& type, const std::string& def) { specs[type] = def; }
  bool HaveSpecDef(const std::string& type) const { return specs.count(type) != 0; }
  // The definition filed under type, or null.
  const std::string* SpecDef(const std::string& type) const;

  // False (e set) when there is no definition or the text does not parse.
  bool StringToSpec(const std::string& type, const std::string& form, LuaNode& out, Error* e);
  void SpecToString(const std::string& type, const LuaNode& table, StrBuf& out, Error* e);
  LuaNode StrDictToHash(StrDict* dict);
  // False when the definition or the form does not parse.
  bool StrDictToSpec(StrDict* dict, const std::string& def, LuaNode& out);

  static void SplitKey(const std::string& name, std::string& base, std::string& index);
  // "name1,2" becomes name[2][3], up to kMaxNesting levels of tables below
  // name; a name nested deeper is stored whole, as a plain field.
  void InsertItem(LuaNode& table, const std::string& name, const std::string& value);
  static constexpr size_t kMaxNesting = 64;

  void SetDebug(int level) { debug = level; }
  int debug = 0;

 private:
  std::map<std::string, std::string> specs;
};

}  // namespace Q7Lua
