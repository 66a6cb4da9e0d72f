/*
 * Intersects view patterns and turns the intersections into lines of a result table. A table join
 * picks pairs of lines, sets them on the joiner and walks their two patterns by a grid of actions
 * with backtracking. Where both patterns end together, the walk calls the joiner's Insert, which
 * expands sides of the source lines with the captures recorded so far. Walk and joiner share the
 * captured text, both capture sets, the budget and badJoin. Source lines are taken newest first,
 * so a finished result is reversed; a set badJoin makes the table join give its result up.
 */
#include "clientlib/map/mapjoin.h"

#include <algorithm>
#include <vector>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/tunable.h"

namespace {

// The values are the first index of kGrid: a plain step, or a resumed one in which the first or
// the second pattern's wildcard is being stretched.
enum Backup { BACKUP_NONE = 0, BACKUP_LHS = 1, BACKUP_RHS = 2 };
enum Action { aMATCH, aLWILD, aLBACK, aRWILD, aRBACK, aSTAR, aLSTAR, aRSTAR, aMISS, aOK };
// Indexed by Action, so both lists must keep the same order.
const char* const kActionNames[] = {"MATCH",     "LHS-WILD", "LHS-NEXT", "RHS-WILD", "RHS-NEXT",
                                    "BOTH-STAR", "LHS-STAR", "RHS-STAR", "MISS",     "OK"};

// By state, then the first pattern's class, then the second's
// (EOS, CHAR, SLASH, PERC, STAR, DOTS).
constexpr Action kGrid[3][6][6] = {
    {
        {aOK, aMISS, aMISS, aRWILD, aRWILD, aRWILD},
        {aMISS, aMATCH, aMISS, aRWILD, aRWILD, aRWILD},
        {aMISS, aMISS, aMATCH, aRWILD, aRWILD, aRWILD},
        {aLWILD, aLWILD, aLWILD, aSTAR, aSTAR, aSTAR},
        {aLWILD, aLWILD, aLWILD, aSTAR, aSTAR, aSTAR},
        {aLWILD, aLWILD, aLWILD, aSTAR, aSTAR, aSTAR},
    },
    {
        {aOK, aMISS, aMISS, aMISS, aMISS, aMISS},
        {aMISS, aMATCH, aMISS, aRBACK, aRBACK, aRBACK},
        {aMISS, aMISS, aMATCH, aMISS, aMISS, aRBACK},
        {aMISS, aLBACK, aMISS, aLSTAR, aLSTAR, aLSTAR},
        {aMISS, aLBACK, aMISS, aLSTAR, aLSTAR, aLSTAR},
        {aMISS, aLBACK, aLBACK, aLSTAR, aLSTAR, aLSTAR},
    },
    {
        {aOK, aMISS, aMISS, aMISS, aMISS, aMISS},
        {aMISS, aMATCH, aMISS, aRBACK, aRBACK, aRBACK},
        {aMISS, aMISS, aMATCH, aMISS, aMISS, aRBACK},
        {aMISS, aLBACK, aMISS, aRSTAR, aRSTAR, aRSTAR},
        {aMISS, aLBACK, aMISS, aRSTAR, aRSTAR, aRSTAR},
        {aMISS, aLBACK, aLBACK, aRSTAR, aRSTAR, aRSTAR},
    },
};

// A point to resume from. param points into the joiner's own params or params2, so it stays valid
// when their contents are replaced by p1 and p2.
struct Retry {
  const MapChar* mc1;
  const MapChar* mc2;
  MapParam* param;
  Backup backup;
  int wilds;
  // Every capture as it was when the record was made: a retry resumes from
  // exactly that state, so a capture stretched by a later attempt that
  // failed never leaks into the next intersection.
  MapParams p1;
  MapParams p2;
};

// Limits the records waiting at one time, not the retries of a whole walk.
constexpr int kMaxRetries = 32;

// Indexed by the flag values themselves, first line then second, so it depends on the order of
// MapFlag from MfMap to MfAndmap. An exclusion on either side gives an exclusion.
constexpr MapFlag kFlagGrid[6][6] = {
    {MfMap, MfUnmap, MfRemap, MfHavemap, MfChangemap, MfAndmap},
    {MfUnmap, MfUnmap, MfUnmap, MfUnmap, MfUnmap, MfUnmap},
    {MfRemap, MfUnmap, MfRemap, MfHavemap, MfChangemap, MfAndmap},
    {MfHavemap, MfUnmap, MfHavemap, MfHavemap, MfHavemap, MfAndmap},
    {MfChangemap, MfUnmap, MfChangemap, MfHavemap, MfChangemap, MfAndmap},
    {MfAndmap, MfUnmap, MfAndmap, MfAndmap, MfChangemap, MfAndmap},
};

}  // namespace

MapFlag MapJoinFlag(MapFlag first, MapFlag second) {
  // Stream line kinds have no row of their own; they join as plain lines.
  auto row = [](MapFlag f) { return f >= MfMap && f <= MfAndmap ? f : MfMap; };
  return kFlagGrid[row(first)][row(second)];
}

void MapHalf::Join(MapHalf* other, Joiner& j) {
  j.Clear();
  const MapChar* A = mapChar;
  const MapChar* B = other->mapChar;
  // Up to the shorter fixed part both sides are literals, so one difference there rules out an
  // intersection without a walk.
  int n = std::min(fixedLen, other->fixedLen);
  for (int i = n - 1; i >= 0; --i)
    if (!(A[i] == B[i])) return;
  bool trace = q7debug.GetLevel(DT_MAP) >= 4;
  if (trace) q7debug.printf("--- '%s','%s' ----\n", Text(), other->Text());
  int maxWild = q7tunable.GetLevel("map.maxwild");
  const MapChar* a = A + n;
  const MapChar* b = B + n;
  Backup s = BACKUP_NONE;
  int w = 0;
  Retry stack[kMaxRetries];
  int depth = 0;
  Retry cur{};
  // Copies the captures as they stand, so a capture has to be updated before its record is pushed.
  auto push = [&](const Retry& r) {
    if (depth == kMaxRetries) {
      j.badJoin = 1;
      return false;
    }
    stack[depth] = r;
    stack[depth].p1 = j.params;
    stack[depth].p2 = j.params2;
    ++depth;
    return true;
  };
  // Two "..." may share text with slashes. With any other wildcard on one side the overlap stays
  // within one path level, so it becomes a numbered wildcard.
  auto joint = [&](const MapChar* x, const MapChar* y) {
    if (x->cc == MapCharClass::cDOTS && y->cc == MapCharClass::cDOTS) {
      j.Append("...");
    } else {
      j.Append("%%");
      j << ++w;
    }
  };
  // Two wildcards meet: one joint wildcard captured by both, and a retry
  // for each side's wildcard going on over the other's next elements.
  auto meet = [&](MapParam* pa, MapParam* pb, bool lhsFirst) {
    joint(a, b);
    // Set after the joint wildcard is appended, so both captures include it, and before the
    // records below copy the captures.
    pa->end = pb->end = j.Length();
    Retry l{a, b + 1, pa, BACKUP_LHS, w, {}, {}};
    Retry r{a + 1, b, pb, BACKUP_RHS, w, {}, {}};
    // The record pushed last is tried first.
    bool pushed = lhsFirst ? push(l) && push(r) : push(r) && push(l);
    ++a;
    ++b;
    return pushed;
  };
  int steps = 0;
  for (;;) {
    // The first limit belongs to this walk, the second to all walks made with this joiner.
    if (++steps > MAP_STEP_BUDGET || --j.budget < 0) {
      j.badJoin = 1;
      return;
    }
    Action act = kGrid[s][GridIndex(a->cc)][GridIndex(b->cc)];
    // A resumed state lasts one step unless an action sets it again. The actions that read cur
    // stand only in the resumed rows of the grid, so cur is then the record popped last.
    s = BACKUP_NONE;
    // The grid knows classes only; two literals must also agree as bytes under the case rule.
    if (act == aMATCH && !a->Equal(static_cast<unsigned char>(b->c))) act = aMISS;
    int len = j.Length();
    if (trace)
      q7debug.printf("'%s' @%d '%s' @%d (%d) %d-> %s\n", Text(), static_cast<int>(a - A), other->Text(),
                     static_cast<int>(b - B), depth, static_cast<int>(act), kActionNames[act]);
    bool ok = true;
    switch (act) {
      case aMATCH:
        ++a;
        ++b;
        break;
      case aLWILD: {
        MapParam* p = &j.params.vector[static_cast<int>(a->paramNumber)];
        p->start = p->end = len;
        // The record stays on the wildcard while the walk steps past it, so the empty capture is
        // tried before a longer one.
        ok = push({a, b, p, BACKUP_LHS, w, {}, {}});
        ++a;
        break;
      }
      case aRWILD: {
        MapParam* p = &j.params2.vector[static_cast<int>(b->paramNumber)];
        p->start = p->end = len;
        ok = push({a, b, p, BACKUP_RHS, w, {}, {}});
        ++b;
        break;
      }
      // For "*" and "%%" the grid has a miss at a slash, so only "..." grows over one. The element
      // at b is a literal, so b[1] exists, at the latest as the end element.
      case aLBACK:
        j.Extend(b->c);
        cur.param->end = j.Length();
        cur.mc2 = b + 1;
        // If the other side's next element is a wildcard, the two meet in the next step, which
        // pushes its own records. Otherwise the wildcard ends here for now, and the pushed record
        // lets it take one more literal later.
        if (kGrid[cur.backup][GridIndex(a->cc)][GridIndex(b[1].cc)] == aLSTAR) {
          s = cur.backup;
          ++b;
        } else {
          ok = push(cur);
          ++a;
          ++b;
        }
        break;
      case aRBACK:
        j.Extend(a->c);
        cur.param->end = j.Length();
        cur.mc1 = a + 1;
        // The same choice with the sides swapped.
        if (kGrid[cur.backup][GridIndex(a[1].cc)][GridIndex(b->cc)] == aRSTAR) {
          s = cur.backup;
          ++a;
        } else {
          ok = push(cur);
          ++a;
          ++b;
        }
        break;
      case aSTAR: {
        MapParam* pa = &j.params.vector[static_cast<int>(a->paramNumber)];
        MapParam* pb = &j.params2.vector[static_cast<int>(b->paramNumber)];
        pa->start = pb->start = len;
        ok = meet(pa, pb, true);
        break;
      }
      case aLSTAR: {
        // The first pattern's wildcard keeps the capture it has extended.
        MapParam* pb = &j.params2.vector[static_cast<int>(b->paramNumber)];
        pb->start = len;
        ok = meet(cur.param, pb, true);
        break;
      }
      case aRSTAR: {
        MapParam* pa = &j.params.vector[static_cast<int>(a->paramNumber)];
        // The second pattern's wildcard is the one being stretched and keeps its start; the first
        // pattern's capture begins at the joint wildcard.
        pa->start = len;
        ok = meet(pa, cur.param, false);
        break;
      }
      case aOK:
        // Tested on complete intersections only, so a path through the patterns that ends in a
        // miss cannot refuse the join.
        if (w > maxWild) {
          j.badJoin = 1;
          return;
        }
        j.Terminate();
        j.Insert();
        // An insertion compares with the newest lines: it weighs what that took.
        steps += 100 + j.insertWork;
        j.budget -= 100 + j.insertWork;
        [[fallthrough]];
      case aMISS:
        // A stored intersection comes through here too: the waiting retries may lead to further
        // ones.
        if (!depth) return;
        cur = stack[--depth];
        // The captures are restored first, because cur.param points into them and its end then
        // tells where to cut the text.
        j.params = cur.p1;
        j.params2 = cur.p2;
        a = cur.mc1;
        b = cur.mc2;
        s = cur.backup;
        j.SetLength(cur.param->end);
        w = cur.wilds;
        break;
    }
    if (!ok) return;
  }
}

// ---- joiners

void MapJoiner::Insert() {
  // Both sides come from the first line and its captures; the second line only narrows them and
  // adds its flag.
  map->Ths(LHS)->Expand(*this, newLhs, params);
  map->Ths(RHS)->Expand(*this, newRhs, params);
  insertWork = m0->InsertNoDups(newLhs, newRhs, MapJoinFlag(map->mapFlag, map2->mapFlag));
}

void MapJoiner2::Insert() {
  map->Ohs(dir1)->Expand(*this, newLhs, params);
  map2->Ohs(dir2)->Expand(*this, newRhs, params2);
  insertWork = m0->InsertNoDups(newLhs, newRhs, MapJoinFlag(map->mapFlag, map2->mapFlag));
}

// Disambiguate passes the line to be cut as the second pattern, so its captures are in params2.
// The excluded part is that line narrowed to the overlap.
void MapDisambiguate::Insert() {
  map->Ths(LHS)->Expand(*this, newLhs, params2);
  map->Ths(RHS)->Expand(*this, newRhs, params2);
  insertWork = m0->InsertNoDups(newLhs, newRhs, MfUnmap);
}

// ---- table joins

namespace {

struct MapPair {
  MapItem* item1;
  MapItem* tree2;
};

// Lines of m2's tree whose fixed parts and trailing literals can meet A's.
void CollectPairs(MapItem* l1, MapHalf* a, MapItem* node, MapTableT dir2, std::vector<MapPair>& out) {
  bool trace = q7debug.GetLevel(DT_MAP) >= 3;
  while (node) {
    MapHalf* h = node->Ths(dir2);
    // Below zero the pattern sorts before this node and only the left subtree can hold partners;
    // above zero only the right one. At zero the fixed parts agree over the shorter length, so
    // left, right and center are all searched.
    int rc = h->MatchHead(*a);
    if (trace) q7debug.printf("cmp %d %s %s\n", rc, h->Text(), a->Text());
    if (rc == 0 && !h->MatchTail(*a)) out.push_back({l1, node});
    if (rc <= 0) CollectPairs(l1, a, node->Whole(dir2)->left, dir2, out);
    if (rc < 0) return;
    CollectPairs(l1, a, node->Whole(dir2)->right, dir2, out);
    if (rc != 0) return;
    node = node->Whole(dir2)->center;
  }
}

bool OnlyExclusions(MapTable* t) { return !t->HasMaps(); }

}  // namespace

// Fills this table, the joiner's result, from m1 and m2.
void MapTable::Join(MapTable* m1, MapTableT dir1, MapTable* m2, MapTableT dir2, MapJoiner* j, const ErrorId* reason) {
  if (q7debug.GetLevel(DT_MAP) >= 3) {
    m1->Dump(dir1 == LHS ? "lhs" : "rhs");
    m2->Dump(dir2 == LHS ? "lhs" : "rhs");
  }
  if (m1->caseMode == 0 || m1->caseMode == 1) SetCaseSensitivity(m1->caseMode);
  // Grows with the inputs up to a ceiling: for 10 and 20 lines the result must stay below joinmax1
  // + 30, or below joinmax2 if that is less.
  long long limit = std::min<long long>(q7tunable.GetLevel("map.joinmax2"),
                                        static_cast<long long>(m1->count) + q7tunable.GetLevel("map.joinmax1") + m2->count);
  bool tooWild = false;
  // The left table's budget holds the join too: it is quadratic as well.
  const MapProgress* budget = m1->progress;
  // An existing tree narrows the candidates; without one each pair of lines is walked.
  if (m2->trees[dir2].tree) {
    std::vector<MapPair> pairs;
    for (MapItem* l1 = m1->entry; l1 && count < limit && !tooWild; l1 = l1->chain) {
      if (budget && !(*budget)(count)) {
        tooWild = true;
        break;
      }
      pairs.clear();
      CollectPairs(l1, l1->Ths(dir1), m2->trees[dir2].tree, dir2, pairs);
      // The tree yields candidates in pattern order. Falling slots bring back the newest-first
      // order that the loop without a tree gets from the chain.
      std::stable_sort(pairs.begin(), pairs.end(), [](const MapPair& x, const MapPair& y) {
        return x.item1->slot != y.item1->slot ? x.item1->slot > y.item1->slot : x.tree2->slot > y.tree2->slot;
      });
      for (const MapPair& p : pairs) {
        j->map = p.item1;
        j->map2 = p.tree2;
        p.item1->Ths(dir1)->Join(p.tree2->Ths(dir2), *j);
        if (j->badJoin) {
          tooWild = true;
          break;
        }
      }
    }
  } else {
    for (MapItem* l1 = m1->entry; l1 && count < limit && !tooWild; l1 = l1->chain) {
      if (budget && !(*budget)(count)) {
        tooWild = true;
        break;
      }
      for (MapItem* l2 = m2->entry; l2; l2 = l2->chain) {
        j->map = l1;
        j->map2 = l2;
        l1->Ths(dir1)->Join(l2->Ths(dir2), *j);
        if (j->badJoin) {
          tooWild = true;
          break;
        }
      }
    }
  }
  // A join that could not be completed is reported, never handed back as a
  // map that silently lacks some of its lines.
  if (tooWild || count >= limit) {
    // Reaching the limit exactly is refused too, since the loop stops there without knowing
    // whether lines were left.
    Clear();
    joinError = 1;
    emptyReason = &MsgDb::TooWild;
  } else {
    // Lines went in newest first, but a later insertion ranks higher.
    Reverse();
    if (OnlyExclusions(m1) && m1->emptyReason) emptyReason = m1->emptyReason;
    else if (OnlyExclusions(m2) && m2->emptyReason) emptyReason = m2->emptyReason;
    else if (OnlyExclusions(this) && reason) emptyReason = reason;
  }
  if (q7debug.GetLevel(DT_MAP) >= 3) Dump("map joined");
}

// The caller owns the returned table; the joiner does not delete it.
MapTable* MapTable::Join(MapTableT dir1, MapTable* m2, MapTableT dir2, const ErrorId* reason) {
  MapJoiner j;
  j.m0->Join(this, dir1, m2, dir2, &j, reason);
  return j.m0;
}

MapTable* MapTable::Join2(MapTableT dir1, MapTable* m2, MapTableT dir2, const ErrorId* reason) {
  MapJoiner2 j(dir1, dir2);
  if (join2StreamViews) j.m0->SetJoin2StreamViews();
  j.m0->Join(this, dir1, m2, dir2, &j, reason);
  return j.m0;
}

// The right side can be empty because only the existence of a mapped line counts. A join refused
// as too wild was cleared and answers 0.
int MapTable::JoinCheck(MapTableT dir, const StrPtr& pattern) {
  MapTable one;
  one.Insert(pattern, StrRef("", 0), MfMap);
  MapTable* r = one.Join(LHS, this, dir, nullptr);
  int any = r->HasMaps();
  delete r;
  return any;
}

int MapTable::JoinCheck(MapTableT dir, MapTable* c, MapTableT dir2) {
  MapTable* r = c->Join(dir2, this, dir, nullptr);
  int any = r->HasMaps();
  delete r;
  return any;
}

// Rebuilds the table so that an older line no longer maps what a newer one takes, on either side.
bool MapTable::Disambiguate(int lookBack) {
  MapDisambiguate j;
  j.m0->SetMaxLookBack(lookBack);
  if (caseMode == 0 || caseMode == 1) j.m0->SetCaseSensitivity(caseMode);
  std::vector<MapItem*> lines;
  for (MapItem* m = entry; m; m = m->chain) lines.push_back(m);
  bool stopped = false;
  for (size_t c = 0; c < lines.size(); ++c) {
    MapItem* C = lines[c];
    if (progress && !(*progress)(j.m0->Count())) {
      stopped = true;
      break;
    }
    // Exclusions are not copied, but as E below they still cut the lines older than themselves.
    if (C->mapFlag == MfUnmap) continue;
    j.map = C;
    for (size_t e = 0; e < c; ++e) {
      MapItem* E = lines[e];
      if (E->mapFlag == MfRemap || E->mapFlag == MfHavemap) continue;
      j.map2 = E;
      if (!E->IsAnd()) {
        E->Ths(LHS)->Join(C->Ths(LHS), j);
      } else {
        E->Ths(LHS)->Join(E->Ths(RHS), j);
      }
      E->Ths(RHS)->Join(C->Ths(RHS), j);
    }
    // Added after its own exclusions, so that they rank above it once the order is reversed.
    j.m0->Insert(*C->Ths(LHS), *C->Ths(RHS), C->mapFlag);
  }
  // An overlap that could not be worked out (too many joint wildcards, or
  // a walk over its budget) would leave a line mapping paths a newer line
  // excludes or maps elsewhere: the table maps nothing instead, and says why.
  bool ok = !j.badJoin && !stopped;
  // The pointers in lines refer to this table's items, so it can be emptied only after the loop.
  Clear();
  if (ok) {
    j.m0->Reverse();
    Insert(j.m0, 1, 0);
  } else {
    joinError = 1;
    emptyReason = &MsgDb::TooWild;
  }
  delete j.m0;
  return ok;
}
