/*
 * Keeps a table of form definitions by spec type and uses it to convert between form text, tagged
 * dictionaries and spec data. The constructor fills the table through Reset, and AddSpecDef can
 * then replace or add entries. Conversions by type look the definition up with GetSpecDef, while
 * StrDictToSpec is handed its definition directly. A Spec is built afresh from the definition text
 * for each conversion, so a replaced definition takes effect at the next call.
 */
#include "q7/bridgespec.h"

#include <cctype>
#include <cstring>

#include "clientlib/support/specbuiltin.h"

namespace q7 {

namespace {

// A definition built into e; null when it does not parse.
std::unique_ptr<Spec> BuildSpec(const char* definition, Error* e) {
  auto spec = std::make_unique<Spec>(definition, "", e);
  if (e->Test()) return nullptr;
  return spec;
}

constexpr ErrorId kNoSpecDef = {E_FAILED << 28, "No specdef available. Cannot convert hash to a Tarnwell form"};

}  // namespace

Q7BridgeSpecMgr::Q7BridgeSpecMgr() { Reset(); }

void Q7BridgeSpecMgr::Reset() {
  specs = std::make_unique<StrBufDict>();
  for (const SpecBuiltin& b : kSpecBuiltins) specs->SetVar(b.type, b.definition);
}

// The text is stored unparsed: a malformed definition still counts for HaveSpecDef and fails only
// when a conversion builds a Spec from it.
void Q7BridgeSpecMgr::AddSpecDef(const char* type, const char* definition) {
  specs->ReplaceVar(type ? type : "", definition ? definition : "");
}

int Q7BridgeSpecMgr::HaveSpecDef(const char* type) { return GetSpecDef(type) ? 1 : 0; }

// The result points into the current table, so it must not be kept across Reset, which destroys
// that table.
const StrPtr* Q7BridgeSpecMgr::GetSpecDef(const char* type) { return type ? specs->GetVar(type) : nullptr; }

std::unique_ptr<Q7BridgeSpecData> Q7BridgeSpecMgr::StringToSpec(const char* type, const char* form, Error* e) {
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) {
    e->Set(kNoSpecDef);
    return nullptr;
  }
  std::unique_ptr<Spec> spec = BuildSpec(definition->Text(), e);
  if (!spec) return nullptr;
  auto data = std::make_unique<Q7BridgeSpecData>();
  spec->Parse(form ? form : "", data.get(), e);
  if (e->Test()) return nullptr;
  return data;
}

void Q7BridgeSpecMgr::SpecToString(const char* type, SpecData* data, StrBuf* out, Error* e) {
  // Cleared before anything can fail, so an error never leaves the caller with an earlier form.
  out->Clear();
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) {
    e->Set(kNoSpecDef);
    return;
  }
  if (std::unique_ptr<Spec> spec = BuildSpec(definition->Text(), e)) spec->Format(data, out);
}

std::unique_ptr<Q7BridgeSpecData> Q7BridgeSpecMgr::StrDictToSpec(StrDict* dict, const char* definition) {
  // The error stays local: callers learn of a failure only through the null result.
  Error e;
  std::unique_ptr<Spec> spec = BuildSpec(definition, &e);
  if (!spec) return nullptr;
  StrBuf form;
  {
    SpecDataTable reader(dict);
    spec->Format(&reader, &form);
  }
  auto data = std::make_unique<Q7BridgeSpecData>();
  spec->Parse(form.Text(), data.get(), &e);
  if (e.Test()) return nullptr;
  for (int i = 0;; ++i) {
    StrBuf tagName;
    tagName << "extraTag" << i;
    // With extraTag0 = "Colour" and Colour = "red", the extras get Colour = "red". A name without
    // a value is skipped, but a missing number ends the walk.
    StrPtr* name = dict->GetVar(tagName);
    if (!name) break;
    if (StrPtr* value = dict->GetVar(*name)) data->Extras().SetVar(*name, *value);
  }
  return data;
}

std::unique_ptr<StrBufDict> Q7BridgeSpecMgr::SpecFields(const char* type) {
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) return nullptr;
  Error e;
  std::unique_ptr<Spec> spec = BuildSpec(definition->Text(), &e);
  if (!spec) return nullptr;
  auto fields = std::make_unique<StrBufDict>();
  for (int i = 0; i < spec->Count(); ++i) {
    const StrBuf& tag = spec->Get(i)->tag;
    std::string lower(tag.Text(), static_cast<size_t>(tag.Length()));
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields->SetVar(lower.c_str(), tag);
  }
  return fields;
}

void Q7BridgeSpecMgr::SplitKey(const StrPtr& key, StrBuf& base, StrBuf& index) {
  // For "Lines1,3" the index starts at 5, giving "Lines" and "1,3"; without an index it equals the
  // length and index comes out empty.
  const int at = SpecKeyIndexAt(key.Text(), key.Length());
  base.Set(key.Text(), at);
  index.Set(key.Text() + at, key.Length() - at);
}

}  // namespace q7
