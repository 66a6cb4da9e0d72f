/*
 * Parses one side of a map line into an array of elements, then checks, orders, matches and
 * expands it. Assignment does the parsing and caches the length of the literal head, the start of
 * the literal tail and the number of wildcards, which the other methods rely on. Matching a path
 * takes two steps: Match1 settles the literal head, then Match2 resolves the wildcards and records
 * their captures as offsets into the path. Expand on the opposite half turns those offsets into
 * text, so both halves must use the same wildcard slots, which Validate checks.
 */
#include "clientlib/map/maphalf.h"

#include <algorithm>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

// ---- elements

void MapChar::Set(const char*& p, int& nStars, int& nDots, int cm) {
  // Reads one element and moves p past it; at the NUL p stays put. The counters belong to the
  // caller's walk over one pattern and give successive stars, and successive dots, their own
  // slots. In `....` the first three bytes are the wildcard and the fourth is a literal.
  caseMode = cm;
  c = *p;
  paramNumber = 0;
  if (!*p) {
    cc = MapCharClass::cEOS;
  } else if (p[0] == '%' && p[1] == '%' && p[2] >= '0' && p[2] <= '9') {
    cc = MapCharClass::cPERC;
    paramNumber = static_cast<char>(PARAM_BASE_PERCENT + (p[2] - '0'));
    p += 3;
  } else if (p[0] == '*') {
    cc = MapCharClass::cSTAR;
    // Saturates at the last capture slot so that a pattern with absurdly
    // many wildcards still parses and never indexes past the captures;
    // FindParams refuses it.
    paramNumber = static_cast<char>(std::min(PARAM_BASE_STARS + nStars++, PARAM_VECTOR_LENGTH - 1));
    ++p;
  } else if (p[0] == '.' && p[1] == '.' && p[2] == '.') {
    cc = MapCharClass::cDOTS;
    paramNumber = static_cast<char>(std::min(PARAM_BASE_DOTS + nDots++, PARAM_VECTOR_LENGTH - 1));
    p += 3;
  } else {
    cc = *p == '/' ? MapCharClass::cSLASH : MapCharClass::cCHAR;
    ++p;
  }
}

int MapChar::Cmp(unsigned char b) const {
  unsigned char a = static_cast<unsigned char>(c);
  // Mode 0 orders bytes as signed, so 0xE9 (-23) sorts before 'a' (97). Compare and Match1 both go
  // through here, which keeps their orders the same.
  if (caseMode == 0) return static_cast<signed char>(a) - static_cast<signed char>(b);
  if (caseMode == 1) return StrPtr::Fold(a) - StrPtr::Fold(b);
  return a == b ? 0 : StrPtr::SCompareF(a, b);
}

bool MapChar::Equal(unsigned char b) const {
  unsigned char a = static_cast<unsigned char>(c);
  if (a == b) return true;
  // The cases of a letter differ only in bit 0x20, as 'A' 0x41 and 'a' 0x61 do. The reverse does
  // not hold: '[' 0x5B and '{' 0x7B differ by it too, so the fold still has to decide.
  if ((a ^ b) != 0x20) return false;
  if (caseMode == 1) return StrPtr::Fold(a) == StrPtr::Fold(b);
  if (caseMode == 0) return false;
  return StrPtr::SEqualF(a, b);
}

bool MapChar::operator==(const MapChar& o) const { return Equal(static_cast<unsigned char>(o.c)); }

// Puts stars and %%n on one scale for Compare: a star that is the second such wildcard counts as 2
// and so equals %%2.
int EffectiveParamNum(const MapChar& m, int stars) {
  if (m.cc == MapCharClass::cSTAR) return stars;
  if (m.cc == MapCharClass::cPERC) return m.paramNumber - PARAM_BASE_PERCENT;
  return -1;
}

// ---- parsing

MapHalf& MapHalf::operator=(const StrPtr& s) {
  // Assigning the half's own text skips the copy and only parses it again.
  if (s.Text() != Text()) Set(s.Text(), s.Length());
  delete[] mapChar;
  // An element takes at least one byte, so the length plus one for the terminator is enough.
  mapChar = new MapChar[Length() + 1];
  const char* p = Text();
  const char* end = Text() + Length();
  int nStars = 0, nDots = 0;
  MapChar* m = mapChar;
  // Text may hold a NUL inside; the element walk ends at the first one,
  // as the pattern's text does everywhere else.
  while (p < end && *p) (m++)->Set(p, nStars, nDots, caseMode);
  const char* eos = "";
  // The terminator element is what stops walks that have no bound of their own, such as
  // HasSubDirs.
  m->Set(eos, nStars, nDots, caseMode);
  mapEnd = m;
  mapTail = mapEnd;
  while (mapTail > mapChar && !mapTail[-1].IsWild()) --mapTail;
  fixedLen = 0;
  nWilds = 0;
  for (MapChar* q = mapChar; q < mapEnd; ++q) {
    if (q->IsWild()) ++nWilds;
    else if (!nWilds) ++fixedLen;
  }
  isWild = nWilds > 0;
  return *this;
}

void MapHalf::SetCaseMode(int m) {
  caseMode = m;
  for (MapChar* q = mapChar; q <= mapEnd; ++q) q->caseMode = m;
}

// ---- checks

int MapHalf::TooWild(Error* e) const {
  if (nWilds > q7tunable.GetLevel("map.maxwild")) {
    e->Set(MsgDb::TooWild2);
    return 1;
  }
  return 0;
}

// Marks in slots, which must come in zeroed, the captures this half uses. Returns the number of
// wildcards, or -1 with the reason in e. A count equal to the tunable limit passes.
int MapHalf::FindParams(char* slots, Error* e) const {
  int lastLiteral = 0;
  int count = 0;
  for (const MapChar* q = mapChar; q < mapEnd; ++q) {
    int i = static_cast<int>(q - mapChar);
    if (!q->IsWild()) {
      lastLiteral = i;
      continue;
    }
    ++count;
    if (q->cc == MapCharClass::cSTAR && q->paramNumber > 19) {
      e->Set(MsgDb::ExtraStars) << *this;
      return -1;
    }
    if (q->cc == MapCharClass::cDOTS) {
      if (q->paramNumber > 22) {
        e->Set(MsgDb::ExtraDots) << *this;
        return -1;
      }
      slots[static_cast<int>(q->paramNumber)] = 1;
    } else {
      if (slots[static_cast<int>(q->paramNumber)]) {
        e->Set(MsgDb::Duplicate) << *this;
        return -1;
      }
      slots[static_cast<int>(q->paramNumber)] = 1;
    }
    // The element before this wildcard was no literal. In a** the second star is element 2 while
    // the last literal is 0, and 0 < 1 refuses it, since nothing would tell where one capture ends
    // and the next begins.
    if (lastLiteral < i - 1) {
      e->Set(MsgDb::Juxtaposed) << *this;
      return -1;
    }
  }
  if (count > q7tunable.GetLevel("map.maxwild")) {
    e->Set(MsgDb::TooWild2);
    return -1;
  }
  return count;
}

// Both halves must fill the same slots, in whatever order: %%1/%%2 goes with %%2/%%1, but * does
// not go with %%1, whose slot is another. An error already set in e ends the check early, so e
// should come in clear.
void MapHalf::Validate(MapHalf* other, Error* e) const {
  char s1[PARAM_VECTOR_LENGTH] = {};
  char s2[PARAM_VECTOR_LENGTH] = {};
  FindParams(s1, e);
  if (e->Test() || !other) return;
  other->FindParams(s2, e);
  if (e->Test()) return;
  if (!std::equal(s1, s1 + PARAM_VECTOR_LENGTH, s2)) e->Set(MsgDb::WildMismatch) << *this << *other;
}

// Renumbers stars and %%n together from left to right and leaves dots alone: a*b%%7/... becomes
// a%%1b%%2/... and is parsed again.
void MapHalf::SanitizeStars(Error*) {
  if (!isWild) return;
  StrBuf out;
  int n = 0;
  for (const MapChar* q = mapChar; q < mapEnd; ++q) {
    if (q->cc == MapCharClass::cDOTS) {
      out.Append("...");
    } else if (q->cc == MapCharClass::cSTAR || q->cc == MapCharClass::cPERC) {
      out.Append("%%");
      out << ++n;
    } else {
      out.Append(&q->c, 1);
    }
  }
  *this = out;
}

// ---- fixed-part helpers

int MapHalf::GetCommonLen(const MapHalf* p) const {
  int n = 0;
  const MapChar* a = mapChar;
  const MapChar* b = p->mapChar;
  while (n < fixedLen && b[n].cc != MapCharClass::cEOS && a[n].Cmp(static_cast<unsigned char>(b[n].c)) == 0) ++n;
  return n;
}

// Zero means the literal heads agree as far as both go, so the patterns may overlap. The negated
// sign tells how the other's head sorts against this one.
int MapHalf::MatchHead(const MapHalf& other) const {
  int n = std::min(fixedLen, other.fixedLen);
  for (int i = 0; i < n; ++i) {
    int d = mapChar[i].Cmp(static_cast<unsigned char>(other.mapChar[i].c));
    if (d) return -d;
  }
  return 0;
}

// Returns 1 on a conflict, not on a match: *.c against *.h gives 1, while *.c against *x.c gives 0
// because only the shorter tail is compared.
int MapHalf::MatchTail(const MapHalf& other) const {
  const MapChar* a = mapEnd;
  const MapChar* b = other.mapEnd;
  while (a > mapTail && b > other.mapTail) {
    --a;
    --b;
    if (a->Cmp(static_cast<unsigned char>(b->c))) return 1;
  }
  return 0;
}

int MapHalf::HasSubDirs(int i) const {
  // Starting no further than the terminator keeps the unbounded loop inside the array.
  for (const MapChar* q = mapChar + std::min(i, ElementCount()); ; ++q) {
    if (q->cc == MapCharClass::cEOS) return 0;
    if (q->cc == MapCharClass::cSLASH || q->cc == MapCharClass::cDOTS) return 1;
  }
}

int MapHalf::HasEndSlashEllipses() const {
  int n = ElementCount();
  return isWild && n >= 2 && mapEnd[-1].cc == MapCharClass::cDOTS &&
         (mapEnd[-2].cc == MapCharClass::cSLASH || mapEnd[-2].c == '\\');
}

int MapHalf::HasPosWild(const StrPtr& text) {
  const char* t = text.Text();
  for (int i = 0; i + 1 < text.Length(); ++i)
    if (t[i] == '%' && t[i + 1] == '%') return i + 2 < text.Length() && t[i + 2] >= '0' && t[i + 2] <= '9';
  return 0;
}

int MapHalf::HasEmbWild(const StrPtr& text, int ignore) {
  const char* p = text.Text();
  const char* end = p + text.Length();
  int wilds = 0;
  while (p < end) {
    if (end - p >= 3 && p[0] == '%' && p[1] == '%' && p[2] >= '0' && p[2] <= '9') {
      ++wilds;
      p += 3;
    } else if (*p == '*') {
      ++wilds;
      ++p;
    } else if (end - p >= 3 && p[0] == '.' && p[1] == '.' && p[2] == '.') {
      ++wilds;
      p += 3;
    } else {
      bool more = false;
      for (const char* q = p; q < end && !more; ++q)
        more = *q == '/' || *q == '*' || (end - q >= 3 && q[0] == '.' && q[1] == '.' && q[2] == '.');
      if (!more) {
        if (q7debug.GetLevel(DT_VIEWGEN) >= 1) q7debug.printf("Stream Path embedded wild:[%s]\n", text.Text());
        return 0;
      }
      if ((wilds >= 1 && !ignore) || (wilds >= 2 && ignore)) return 1;
      ++p;
    }
  }
  return 0;
}

// ---- ordering

namespace {
// Rows are this side's element class, columns the other's. -2 compares the two bytes, 3 compares
// wildcard numbers, 2 moves on, and other values are the final result. The strict grid gives order
// to pairs that the loose one calls equal.
constexpr int kCmpGrid[6][6] = {
    {0, -1, -1, 0, 0, 0}, {1, -2, -2, 1, 1, 1}, {1, -2, 2, 1, 1, 1},
    {0, -1, -1, 0, 0, 0}, {0, -1, -1, 0, 0, 0}, {0, -1, -1, 0, 0, 0},
};
constexpr int kStrictCmpGrid[6][6] = {
    {0, -1, -1, -1, -1, -1}, {1, -2, -2, 1, 1, 1}, {1, -2, 2, 1, 1, 1},
    {1, -1, -1, 3, 3, 1},    {1, -1, -1, 3, 3, 1}, {1, -1, -1, -1, -1, 2},
};
}  // namespace

int MapHalf::Compare(const MapHalf& other, bool strict) const {
  int n = std::min(fixedLen, other.fixedLen);
  const MapChar* a = mapChar;
  const MapChar* b = other.mapChar;
  for (int i = 0; i < n; ++i, ++a, ++b) {
    int d = a->Cmp(static_cast<unsigned char>(b->c));
    if (d) return d;
  }
  const auto& grid = strict ? kStrictCmpGrid : kCmpGrid;
  int wilds = 0;
  for (;; ++a, ++b) {
    switch (grid[GridIndex(a->cc)][GridIndex(b->cc)]) {
      case -2: {
        int d = a->Cmp(static_cast<unsigned char>(b->c));
        if (d) return d;
        break;
      }
      case 3: {
        // Counts stars and %%n met in step on both sides, so * against %%2 as the first pair gives
        // 1 - 2 and sorts first.
        ++wilds;
        int d = EffectiveParamNum(*a, wilds) - EffectiveParamNum(*b, wilds);
        if (d) return d;
        break;
      }
      case 2:
        break;
      default:
        return grid[GridIndex(a->cc)][GridIndex(b->cc)];
    }
    // unreachable with the grids, kept as a guard
    if (a->cc == MapCharClass::cEOS || b->cc == MapCharClass::cEOS) return 0;
  }
}

// ---- matching

int MapHalf::Match1(const StrPtr& path, int& coff) const {
  // coff is both input and output: elements before it are taken as already matched, and on return
  // it tells how far the match got. A positive result means the path sorts after the literal head;
  // a path that ends inside the head gives -1.
  int n = std::min(fixedLen, path.Length());
  const unsigned char* p = path.UText();
  for (; coff < n; ++coff) {
    int d = mapChar[coff].Cmp(p[coff]);
    if (d) return -d;
  }
  return path.Length() < fixedLen ? -1 : 0;
}

int MapHalf::Match2(const StrPtr& path, MapParams& params) const {
  int len = path.Length();
  const unsigned char* p = path.UText();
  if (len < fixedLen) return 0;
  if (isWild) {
    // Comparing the literal tail first refuses many paths before any backtracking. It can only
    // refuse: ab*ba passes here with aba, because head and tail share the b, and fails in the main
    // loop.
    const MapChar* m = mapEnd;
    int o = len;
    while (m > mapTail && o > 0) {
      --m;
      --o;
      if (m->Cmp(p[o])) return 0;
    }
  }
  struct Retry {
    const MapChar* next;
    MapParam* param;
  } stack[MAP_MATCH_RETRIES];
  int depth = 0;
  // The head is skipped on the strength of Match1, which must have succeeded. In hybrid case mode
  // it is walked again, this time with Equal.
  const MapChar* m = mapChar + fixedLen;
  int o = fixedLen;
  if (StrPtr::CaseHybrid()) {
    m = mapChar;
    o = 0;
  }
  bool trace = q7debug.GetLevel(DT_MAP) >= 6;
  int steps = 0;
  for (;;) {
    bool fail = false;
    if (trace) q7debug.printf("matching %c vs %s\n", m->c ? m->c : '$', path.Text() + o);
    if (m->IsWild()) {
      if (depth == MAP_MATCH_RETRIES) return 0;  // never stored in a table; refuse rather than overrun
      MapParam* mp = &params.vector[static_cast<int>(m->paramNumber)];
      mp->start = o;
      if (m->cc == MapCharClass::cDOTS) {
        o = len;
      } else {
        while (o < len && p[o] != '/') ++o;
      }
      mp->end = o;
      stack[depth++] = {m + 1, mp};
      ++m;
      continue;
    }
    if (m->cc == MapCharClass::cEOS) {
      if (o == len) return 1;
      fail = true;
    } else {
      while (m->cc == MapCharClass::cCHAR || m->cc == MapCharClass::cSLASH) {
        if (o >= len || !m->Equal(p[o])) {
          fail = true;
          break;
        }
        ++m;
        ++o;
      }
      if (!fail) continue;
    }
    // Backtrack: give back one byte of the newest wildcard that still has one.
    if (++steps > MAP_STEP_BUDGET) return 0;
    for (;;) {
      if (!depth) return 0;
      Retry& r = stack[depth - 1];
      // An empty capture is still tried; once end drops below start the wildcard is spent and the
      // one before it gives back a byte.
      if (--r.param->end >= r.param->start) {
        m = r.next;
        o = r.param->end;
        break;
      }
      --depth;
    }
  }
}

int MapHalf::Match(const MapHalf& other, int* work) const {
  struct Retry {
    const MapChar* next;
    const MapChar* start;
    const MapChar* end;
  } stack[MAP_MATCH_RETRIES];
  int depth = 0;
  const MapChar* m = mapChar;
  const MapChar* o = other.mapChar;
  // Only duplicate suppression asks this; giving up early just keeps a
  // line that was not needed, so every element compared counts.
  int steps = 0;
  struct Count {
    int& steps;
    int* work;
    // Running in the destructor adds the steps to the caller's total on each of the return paths.
    ~Count() {
      if (work) *work += steps;
    }
  } count{steps, work};
  for (;; ++steps) {
    if (steps > MAP_STEP_BUDGET / 50) return 0;
    bool fail = false;
    if (m->IsWild()) {
      if (depth == MAP_MATCH_RETRIES) return 0;
      const MapChar* s = o;
      if (m->cc == MapCharClass::cDOTS) {
        o = other.mapEnd;
      } else {
        while (o->cc != MapCharClass::cEOS && o->cc != MapCharClass::cSLASH && o->cc != MapCharClass::cDOTS) ++o;
      }
      stack[depth++] = {m + 1, s, o};
      ++m;
      continue;
    }
    if (m->cc == MapCharClass::cEOS) {
      if (o->cc == MapCharClass::cEOS) return 1;
      fail = true;
    } else if (m->cc == o->cc && m->c == o->c) {
      ++m;
      ++o;
      continue;
    } else {
      fail = true;
    }
    (void)fail;
    for (;;) {
      if (!depth) return 0;
      Retry& r = stack[depth - 1];
      // Tested before the decrement, so the pointer never moves in front of the capture's start.
      if (r.end > r.start) {
        --r.end;
        m = r.next;
        o = r.end;
        break;
      }
      --depth;
    }
  }
}

void MapHalf::Expand(const StrPtr& from, StrBuf& out, MapParams& params) const {
  bool trace = q7debug.GetLevel(DT_MAP) >= 6;
  if (trace) q7debug.printf("Expand %s\n", Text());
  out.Clear();
  for (const MapChar* q = mapChar; q < mapEnd; ++q) {
    if (!q->IsWild()) {
      out.Extend(q->c);
      continue;
    }
    const MapParam& mp = params.vector[static_cast<int>(q->paramNumber)];
    // The start is clamped first because it is the lower bound for the end; offsets outside the
    // text shrink to what exists.
    int s = std::clamp(mp.start, 0, from.Length());
    int e = std::clamp(mp.end, s, from.Length());
    if (trace) q7debug.printf("... %d %p to '%.*s'\n", q->paramNumber, static_cast<const void*>(&mp), e - s, from.Text() + s);
    out.Append(from.Text() + s, e - s);
  }
  out.Terminate();
  if (trace) q7debug.printf("Expanded to %s\n", out.Text());
}
