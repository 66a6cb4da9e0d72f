// Form definitions by spec type, and the conversions between tagged
// dictionaries, form text and spec data.
//
// Every client object starts with the built-in definitions of 19 spec types
// and goes back to them at each disconnect. While connected, a tagged form
// the server sends together with its definition files that definition under
// the name of the command that produced it, so formatting a form after
// running its own command uses the server's current definition.
//
// Spec data keeps the form's values in a table of its own (list fields under
// the tag and the line number: View0, View1, ...); variables that came with a
// form but are not fields of its definition are kept apart in `extras`.
#pragma once

#include <memory>
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/support/spec.h"
#include "clientlib/support/strdict.h"

namespace q7 {

class Q7BridgeSpecData : public SpecDataTable {
 public:
  // A private, empty table.
  Q7BridgeSpecData() : extras(std::make_unique<StrBufDict>()) {}
  // Reads and writes dict in place; dict must outlive the spec data.
  explicit Q7BridgeSpecData(StrDict* dict) : SpecDataTable(dict), extras(std::make_unique<StrBufDict>()) {}

  StrBufDict& Extras() { return *extras; }

 private:
  std::unique_ptr<StrBufDict> extras;
};

class Q7BridgeSpecMgr {
 public:
  Q7BridgeSpecMgr();

  // Back to the built-in definitions only.
  void Reset();
  void AddSpecDef(const char* type, const char* definition);
  int HaveSpecDef(const char* type);
  // The stored definition of type, or null.
  const StrPtr* GetSpecDef(const char* type);

  // Form text into new spec data; null (and a failure in e) when the form
  // does not parse with the stored definition of type.
  std::unique_ptr<Q7BridgeSpecData> StringToSpec(const char* type, const char* form, Error* e);
  // Spec data as form text by the stored definition of type.
  void SpecToString(const char* type, SpecData* data, StrBuf* out, Error* e);
  // A tagged dictionary as spec data in the normal form of definition:
  // formatted with it, then parsed again, so only the definition's fields
  // remain in the table; the variables named by extraTag0, extraTag1, ...
  // go to the extras. Null when either step fails.
  std::unique_ptr<Q7BridgeSpecData> StrDictToSpec(StrDict* dict, const char* definition);
  // Each field's tag in lower case mapped to the tag as written; null when
  // type has no definition or it does not parse.
  std::unique_ptr<StrBufDict> SpecFields(const char* type);
  // "View12" into "View" and "12", "Lines1,3" into "Lines" and "1,3".
  static void SplitKey(const StrPtr& key, StrBuf& base, StrBuf& index);
  // Spec data keeps list fields under their numbered keys as they came, so
  // there is nothing to nest: the dictionary is left as it is.
  static void InsertItem(StrDict*, const StrPtr&, const StrPtr&) {}

  void SetDebug(int level) { debug = level; }
  void SetArrayConversion(int on) { convertArray = on; }

 private:
  int debug = 0;
  int convertArray = 1;
  std::unique_ptr<StrBufDict> specs;
};

}  // namespace q7
