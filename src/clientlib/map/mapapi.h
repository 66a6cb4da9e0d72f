// The public face of view maps: lines numbered in insertion order with the
// public line types, made unambiguous lazily before any read.
#pragma once

#include "clientlib/map/maptable.h"

class Error;
struct ErrorId;
class StrArray;

enum MapType { MapNone = -1, MapInclude = 0, MapExclude = 1, MapOverlay = 2, MapOneToMany = 3 };
enum MapDir { MapLeftRight = 0, MapRightLeft = 1 };
enum MapCase { Sensitive = 0, Insensitive = 1 };

class MapApi {
 public:
  MapApi() : table(new MapTable) {}
  explicit MapApi(MapTable* t) : table(t) {}
  MapApi(const MapApi&) = delete;
  MapApi& operator=(const MapApi&) = delete;
  ~MapApi() { delete table; }

  void Clear();
  void Insert(const StrPtr& l, MapType t);
  void Insert(const StrPtr& l, const StrPtr& r, MapType t);
  void SetCaseSensitivity(MapCase mode) { table->SetCaseSensitivity(mode); }
  // See MapProgress; p must outlive the map's use of it.
  void SetProgress(const MapProgress* p) { table->SetProgress(p); }

  int Count();
  // Line i's texts, or null when i is not a line of the map.
  const StrPtr* GetLeft(int i);
  const StrPtr* GetRight(int i);
  // Line i's type, or MapNone when i is not a line of the map.
  MapType GetType(int i);

  int Translate(const StrPtr& from, StrBuf& to, MapDir d = MapLeftRight);
  int Translate(const StrPtr& from, StrArray& to, MapDir d = MapLeftRight);

  // The composition of m1 (used in direction d1) followed by m2. A join that
  // grows past its limits gives an empty map and, when e is given, the
  // reason in e.
  static MapApi* Join(MapApi* m1, MapDir d1, MapApi* m2, MapDir d2, Error* e = nullptr);

  void Validate(const StrPtr& path, Error* e);
  // Makes the lines unambiguous if a change asked for it. A view with a
  // line the map cannot honour (more wildcards than matching can hold, an
  // overlap needing more joint wildcards than map.maxwild) maps nothing,
  // never a wider view; every call then reports why in e, when given.
  void Disambiguate(Error* e = nullptr);

  MapTable* Table() { return table; }

 private:
  MapItem* Line(int i);

  MapTable* table;
  int ambiguous = 0;
  // Why the lines inserted cannot be honoured; null while they can.
  const ErrorId* unhonoured = nullptr;
};
