// View maps: ordered lines of two patterns and a type, where a later line
// takes precedence. A table translates paths either way through a search
// tree per side, lists every translation under one-to-many lines, and joins
// with other tables.
#pragma once

#include <functional>
#include <vector>

#include "clientlib/map/maphalf.h"
#include "clientlib/msgs/errorid.h"

class Error;

enum MapTableT { LHS = 0, RHS = 1 };

enum MapFlag {
  MfNull = -1,
  MfMap = 0,
  MfUnmap = 1,
  MfRemap = 2,
  MfHavemap = 3,
  MfChangemap = 4,
  MfAndmap = 5,
  MfStream1 = 10,
  MfStream2 = 11,
  MfStream3 = 12,
  MfStream5 = 14,
  MfStream6 = 15,
  MfStream7 = 16,
  MfStream8 = 17,
};

class MapItem;
class MapItemArray;

struct MapWhole {
  MapHalf half;
  MapItem* left = nullptr;
  MapItem* center = nullptr;
  MapItem* right = nullptr;
  int maxSlot = 0;
  int overlap = 0;
  int hasands = 0;
  int maxSlotNoAnds = -1;
};

class MapItem {
 public:
  MapItem(MapItem* chain, const StrPtr& l, const StrPtr& r, MapFlag flag, int slot, int caseMode);

  MapItem* Reverse();
  MapItem* Move(int slot);
  int Translate(MapTableT side, const StrPtr& from, StrBuf& to);
  static MapItem* Tree(MapItem** first, MapItem** last, MapTableT side, MapItem* parent, int& depth);
  MapItem* Match(MapTableT side, const StrPtr& path, MapItemArray* ands = nullptr, MapItemArray* all = nullptr);
  void Dump(MapTableT side, const char* name, int level);

  MapHalf* Ths(MapTableT side) { return &halves[side].half; }
  MapHalf* Ohs(MapTableT side) { return &halves[1 - side].half; }
  MapWhole* Whole(MapTableT side) { return &halves[side]; }
  bool IsAnd() const { return mapFlag == MfAndmap; }

  MapItem* chain;
  MapFlag mapFlag;
  int slot;
  MapWhole halves[2];
};

struct MapWrap {
  MapItem* map;
  StrBuf to;
};

// Search results, highest slot first.
class MapItemArray {
 public:
  MapItemArray() = default;
  MapItemArray(const MapItemArray&) = delete;
  MapItemArray& operator=(const MapItemArray&) = delete;
  ~MapItemArray();

  void Put(MapItem* line, const StrPtr* translation = nullptr);
  MapItem* Get(int i) const;
  const StrPtr* GetTranslation(int i) const;
  int PutTree(MapItem* line, MapTableT side);
  int Count() const { return static_cast<int>(items.size()); }
  void Dump(const char* name) const;

 private:
  std::vector<MapWrap*> items;
};

// The distinct fixed prefixes of one side's patterns.
class MapStrings {
 public:
  void Add(MapHalf* half, int hasSubDirs) { strs.push_back({hasSubDirs, half}); }
  int Count() const { return static_cast<int>(strs.size()); }
  void Get(int i, StrRef& text, int& hasSubDirs) const;
  void Dump() const;

 private:
  struct MapString {
    int hasSubDirs;
    MapHalf* mapHalf;
  };
  std::vector<MapString> strs;
};

struct MapTree {
  MapItem** sort = nullptr;
  MapItem* tree = nullptr;
  int depth = 0;
};

class Joiner;
class MapJoiner;

// Asked now and then while a table's lines are made unambiguous, or while
// it is joined as the left table, with the number of lines made so far;
// false stops the work, and the result then maps nothing. The work is
// quadratic in the lines and may make that many: a caller with a budget of
// time or memory holds it with this.
using MapProgress = std::function<bool(int linesMade)>;

class MapTable {
 public:
  MapTable() = default;
  MapTable(const MapTable&) = delete;
  ~MapTable();

  void Clear();
  MapTable& operator=(MapTable& other);

  void Insert(const StrPtr& l, const StrPtr& r, MapFlag f = MfMap);
  void Insert(const StrPtr& l, int slot, const StrPtr& r, MapFlag f = MfMap);
  void Insert(MapTable* other, int fwd = 1, int rev = 0);
  // Returns the work the duplicate search took (elements compared).
  int InsertNoDups(const StrPtr& l, const StrPtr& r, MapFlag f);
  void InsertByPattern(const StrPtr& l, const StrPtr& r, MapFlag f);
  void Remove(int position);
  void Reverse();
  void SetCaseSensitivity(int mode);

  int Count() const { return count; }
  MapItem* Get(int position) const;
  MapItem* GetNext(MapItem* m) const { return m->chain; }
  int GetSlot(MapItem* m) const { return count - 1 - m->slot; }
  MapFlag GetFlag(MapItem* m) const { return m->mapFlag; }
  const StrPtr* GetStr(MapItem* m, MapTableT side) const { return m->Ths(side); }
  int CountByFlag(MapFlag f) const;
  int HasWild() const;
  int IsSingle() const;
  int HasOverlays() const { return hasOverlays; }
  int HasHavemaps() const { return hasHavemaps; }
  int HasAndmaps() const { return hasAndmaps; }
  int HasMaps() const { return hasMaps; }
  int JoinError() const { return joinError; }
  const ErrorId* EmptyReason() const { return emptyReason; }
  void SetReason(const ErrorId* r) { emptyReason = r; }
  unsigned GetHash() const;
  bool operator==(const MapTable& o) const;
  bool operator!=(const MapTable& o) const { return !(*this == o); }

  MapItem* Translate(MapTableT side, const StrPtr& from, StrBuf& to);
  int Translate(MapItem* m, MapTableT side, const StrPtr& from, StrBuf& to);
  MapItemArray* Explode(MapTableT side, const StrPtr& from);
  MapItem* Check(MapTableT side, const StrPtr& from);
  MapItemArray* MatchAll(MapTableT side, const StrPtr& from);
  int Match(MapHalf* pattern, const StrPtr& path);
  int Match(const StrPtr& pattern, const StrPtr& path);
  static int ValidDepotMap(const StrPtr& pattern);

  MapTable* Swap(MapTable* ignored = nullptr);
  MapTable* ConvertMap(MapFlag from, MapFlag to);
  MapTable* StripMap(MapFlag f) { return ConvertMap(f, MfNull); }
  MapStrings* Strings(MapTableT side);
  MapItem** Sort(MapTableT side, int streamFlag = 0);
  int Better(MapTable& other, MapTableT side);

  void Validate(const StrPtr& l, const StrPtr& r, Error* e);
  void ValidHalf(MapTableT side, Error* e);

  void MakeTree(MapTableT side);
  void JoinOptimizer(MapTableT side) { MakeTree(side); }
  void DumpTree(MapTableT side, const char* trace);
  void Dump(const char* trace, int fmt = 0);

  MapTable* Join(MapTableT dir1, MapTable* m2, MapTableT dir2, const ErrorId* reason = nullptr);
  MapTable* Join2(MapTableT dir1, MapTable* m2, MapTableT dir2, const ErrorId* reason = nullptr);
  void Join(MapTable* m1, MapTableT dir1, MapTable* m2, MapTableT dir2, MapJoiner* j, const ErrorId* reason);
  int JoinCheck(MapTableT dir, const StrPtr& pattern);
  int JoinCheck(MapTableT dir, MapTable* c, MapTableT dir2);
  // False when some overlap could not be worked out: the table is then
  // emptied with joinError set and emptyReason MsgDb::TooWild.
  bool Disambiguate(int maxLookBack = 8);

  void SetJoin2StreamViews() { join2StreamViews = 1; }
  void UnsetJoin2StreamViews() { join2StreamViews = 0; }
  int GetJoin2StreamViews() const { return join2StreamViews; }
  void SetMaxLookBack(int n) { maxLookBack = n; }
  // Not owned; null (the default) asks nothing.
  void SetProgress(const MapProgress* p) { progress = p; }
  int CaseMode() const { return caseMode; }

  // The dump character of a flag (" -+$@&    123456789").
  static char FlagChar(MapFlag f);

 private:
  void Drop();
  MapItem* Search(MapTableT side, const StrPtr& from, MapItemArray* ands, MapItemArray* all);

  int count = 0;
  MapItem* entry = nullptr;
  MapTree trees[2];
  const ErrorId* emptyReason = nullptr;
  int joinError = 0;
  int hasMaps = 0;
  int hasOverlays = 0;
  int hasHavemaps = 0;
  int hasAndmaps = 0;
  int caseMode = -1;
  int join2StreamViews = 0;
  int maxLookBack = 8;
  const MapProgress* progress = nullptr;

  friend class MapJoiner;
};
