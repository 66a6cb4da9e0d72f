// One side of a view-map line: a path pattern with the wildcards "...",
// "*" and "%%" followed by a digit, parsed into elements, checked, ordered,
// matched against paths with captures, and expanded with captures.
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
class Joiner;

enum class MapCharClass { cEOS = 0, cCHAR = 1, cSLASH = 2, cPERC = 3, cSTAR = 4, cDOTS = 5 };
// The row or column of a class in the matching and joining grids.
constexpr int GridIndex(MapCharClass c) { return static_cast<int>(c); }

constexpr int PARAM_BASE_PERCENT = 0;
constexpr int PARAM_BASE_STARS = 10;
constexpr int PARAM_BASE_DOTS = 20;
constexpr int PARAM_BASE_TOP = 23;
constexpr int PARAM_VECTOR_LENGTH = 30;

// Backtracking in Match2 and Match(other) keeps one record per wildcard
// passed; a pattern with more wildcards than this is never stored in a table.
constexpr int MAP_MATCH_RETRIES = 20;

// Backtracking over many wildcards can take exponential time on text made
// for it (a view comes from the server); a match that needs more steps than
// this answers "no match", and a join walk that does is refused as too wild.
// Real views take a few dozen steps.
constexpr int MAP_STEP_BUDGET = 100000;

struct MapChar {
  char c = 0;
  char paramNumber = 0;
  MapCharClass cc = MapCharClass::cEOS;
  int caseMode = -1;

  // Parses one element at p and advances p past it.
  void Set(const char*& p, int& nStars, int& nDots, int caseMode);
  bool operator==(const MapChar& o) const;
  bool IsWild() const { return cc >= MapCharClass::cPERC; }

  // Signed difference of this element's byte and b under this element's rule.
  int Cmp(unsigned char b) const;
  bool Equal(unsigned char b) const;
};

struct MapParam {
  int start = 0;
  int end = 0;
};

struct MapParams {
  MapParam vector[PARAM_VECTOR_LENGTH];
};

class MapHalf : public StrBuf {
 public:
  MapHalf() { *this = StrRef("", 0); }
  explicit MapHalf(const StrPtr& s) { *this = s; }
  MapHalf(const MapHalf&) = delete;
  MapHalf& operator=(const MapHalf&) = delete;
  ~MapHalf() { delete[] mapChar; }

  MapHalf& operator=(const StrPtr& s);
  void SetCaseMode(int m);

  int GetFixedLen() const { return fixedLen; }
  int IsWild() const { return isWild; }
  int WildcardCount() const { return nWilds; }
  int TooWild(Error* e) const;
  int FindParams(char* slots, Error* e) const;
  void Validate(MapHalf* other, Error* e) const;
  void SanitizeStars(Error* e);

  int Compare(const MapHalf& other, bool strict = false) const;
  int GetCommonLen(const MapHalf* p) const;
  int MatchHead(const MapHalf& other) const;
  int MatchTail(const MapHalf& other) const;
  int Match1(const StrPtr& path, int& coff) const;
  int Match2(const StrPtr& path, MapParams& params) const;
  // Whether every path of other is a path of this pattern; work, when given,
  // grows by the elements compared.
  int Match(const MapHalf& other, int* work = nullptr) const;
  void Expand(const StrPtr& from, StrBuf& out, MapParams& params) const;
  int HasSubDirs(int i) const;
  int HasEndSlashEllipses() const;
  static int HasPosWild(const StrPtr& text);
  static int HasEmbWild(const StrPtr& text, int ignore);

  // Every intersection of this pattern (first) with other (second).
  void Join(MapHalf* other, Joiner& j);

  const MapChar* Elements() const { return mapChar; }
  int ElementCount() const { return static_cast<int>(mapEnd - mapChar); }

 private:
  MapChar* mapChar = nullptr;
  MapChar* mapTail = nullptr;
  MapChar* mapEnd = nullptr;
  int fixedLen = 0;
  int isWild = 0;
  int nWilds = 0;
  int caseMode = -1;
};

int EffectiveParamNum(const MapChar& m, int stars);
