/*
 * Wraps a map table with public line types, insertion-order numbering and lazy disambiguation.
 * Insert only marks the map as ambiguous; counting, reading and translating first go through
 * Disambiguate, which settles the lines once. A line that cannot be honoured empties the table and
 * leaves its reason in `unhonoured`, which stays until Clear.
 */
#include "clientlib/map/mapapi.h"

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/error.h"
#include "clientlib/support/vararray.h"

namespace {
MapFlag ToFlag(MapType t) {
  switch (t) {
    case MapExclude: return MfUnmap;
    case MapOverlay: return MfRemap;
    case MapOneToMany: return MfAndmap;
    default: return MfMap;
  }
}

// Flags without a public type of their own read as MapInclude.
MapType ToType(MapFlag f) {
  switch (f) {
    case MfUnmap: return MapExclude;
    case MfRemap: return MapOverlay;
    case MfAndmap: return MapOneToMany;
    default: return MapInclude;
  }
}
}  // namespace

void MapApi::Clear() {
  table->Clear();
  ambiguous = 0;
  unhonoured = nullptr;
}

void MapApi::Insert(const StrPtr& l, MapType t) { Insert(l, l, t); }

void MapApi::Insert(const StrPtr& l, const StrPtr& r, MapType t) {
  int before = table->Count();
  table->Insert(l, r, ToFlag(t));
  // The table refuses a pattern with more wildcards than its matchers hold.
  if (table->Count() == before) unhonoured = &MsgDb::TooWild2;
  ambiguous = 1;
}

void MapApi::Disambiguate(Error* e) {
  if (ambiguous) {
    // A reason already recorded by Insert is kept over this one.
    if (!table->Disambiguate(8) && !unhonoured) unhonoured = &MsgDb::TooWild;
    if (unhonoured) table->Clear();
    ambiguous = 0;
  }
  if (unhonoured && e) e->Set(*unhonoured);
}

int MapApi::Count() {
  Disambiguate();
  return table->Count();
}

MapItem* MapApi::Line(int i) {
  Disambiguate();
  if (i < 0 || i >= table->Count()) return nullptr;
  return table->Get(table->Count() - 1 - i);
}

const StrPtr* MapApi::GetLeft(int i) {
  MapItem* m = Line(i);
  return m ? table->GetStr(m, LHS) : nullptr;
}

const StrPtr* MapApi::GetRight(int i) {
  MapItem* m = Line(i);
  return m ? table->GetStr(m, RHS) : nullptr;
}

MapType MapApi::GetType(int i) {
  MapItem* m = Line(i);
  return m ? ToType(table->GetFlag(m)) : MapNone;
}

int MapApi::Translate(const StrPtr& from, StrBuf& to, MapDir d) {
  Disambiguate();
  return table->Translate(d == MapLeftRight ? LHS : RHS, from, to) != nullptr;
}

int MapApi::Translate(const StrPtr& from, StrArray& to, MapDir d) {
  Disambiguate();
  to.Clear();
  // Gives every translation, not just one; the array is ours to delete once the texts are copied.
  MapItemArray* all = table->Explode(d == MapLeftRight ? LHS : RHS, from);
  for (int i = 0; i < all->Count(); ++i) to.Put()->Set(*all->GetTranslation(i));
  int n = all->Count();
  delete all;
  return n > 0;
}

MapApi* MapApi::Join(MapApi* m1, MapDir d1, MapApi* m2, MapDir d2, Error* e) {
  m1->Disambiguate(e);
  m2->Disambiguate(e);
  // A side that cannot be honoured composes into a map that maps nothing
  // and keeps saying why.
  if (m1->unhonoured || m2->unhonoured) {
    auto* none = new MapApi;
    none->unhonoured = m1->unhonoured ? m1->unhonoured : m2->unhonoured;
    return none;
  }
  // The output side of m1 meets the input side of m2. With both left to right, A to B and B to C
  // join on B, m1's right and m2's left. The caller owns the result.
  MapTable* t = m1->table->Join2(d1 == MapLeftRight ? RHS : LHS, m2->table, d2 == MapLeftRight ? LHS : RHS);
  if (t->JoinError() && e) e->Set(MsgDb::TooWild);
  return new MapApi(t);
}

// Checks one pattern alone, with no other half to compare wildcards against; e must not be null.
void MapApi::Validate(const StrPtr& path, Error* e) {
  MapHalf h(path);
  h.Validate(nullptr, e);
}
