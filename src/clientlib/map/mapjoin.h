// Joins of view maps: the intersection walk over two patterns and the
// joiners that turn each intersection into a line of a result table.
#pragma once

#include "clientlib/map/maptable.h"

class Joiner : public StrBuf {
 public:
  Joiner() = default;
  virtual ~Joiner() = default;
  virtual void Insert() = 0;

  int badJoin = 0;
  // Steps left for every walk of one table join together: a view built to
  // make joins explode is refused as too wild instead of running for hours.
  long long budget = 1000LL * MAP_STEP_BUDGET;
  // The work of the last Insert, beyond the insertion itself.
  int insertWork = 0;
  MapParams params;
  MapParams params2;
};

// Restriction: the first table's line narrowed to the intersection.
class MapJoiner : public Joiner {
 public:
  MapJoiner() : m0(new MapTable) {}
  void Insert() override;

  MapTable* m0;
  MapItem* map = nullptr;
  MapItem* map2 = nullptr;
  StrBuf newLhs;
  StrBuf newRhs;
};

// Composition: the first line's outer side paired with the second's.
class MapJoiner2 : public MapJoiner {
 public:
  MapJoiner2(MapTableT d1, MapTableT d2) : dir1(d1), dir2(d2) {}
  void Insert() override;

  MapTableT dir1;
  MapTableT dir2;
};

// Disambiguation: every overlap of an older line becomes an exclusion.
class MapDisambiguate : public MapJoiner {
 public:
  void Insert() override;
};

// The flag of a joined line by the flags of its two source lines.
MapFlag MapJoinFlag(MapFlag first, MapFlag second);
