/*
 * Keeps an ordered list of two-sided pattern lines and uses it to translate paths from either side
 * to the other. Lines hang on a chain whose head has the highest slot, and the highest matching
 * slot wins. For lookups, Sort orders one side's patterns, MakeTree links them into a search tree,
 * and MapItem::Match walks it. The tree links live inside the lines themselves, one set per side,
 * so both trees can exist at once. Trees are built by the first search that needs them and thrown
 * away by Drop when lines are inserted, removed or reversed, so even a lookup may write to the
 * table.
 */
#include "clientlib/map/maptable.h"

#include <algorithm>
#include <cstring>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

// ---- lines

MapItem::MapItem(MapItem* c, const StrPtr& l, const StrPtr& r, MapFlag flag, int s, int caseMode)
    : chain(c), mapFlag(flag), slot(s) {
  halves[LHS].half = l;
  halves[RHS].half = r;
  // Any other mode, such as the table's initial -1, leaves the halves with the case handling they
  // start with.
  if (caseMode == 0 || caseMode == 1) {
    halves[LHS].half.SetCaseMode(caseMode);
    halves[RHS].half.SetCaseMode(caseMode);
  }
}

// Must be called on the head, whose slot is taken as the top. Each slot becomes top minus itself,
// so with slots 2, 1, 0 the old head gets 0 and the old tail gets 2, and the returned line is
// again the one with the highest slot.
MapItem* MapItem::Reverse() {
  int top = slot;
  MapItem* head = nullptr;
  for (MapItem* m = this; m;) {
    MapItem* next = m->chain;
    m->slot = top - m->slot;
    m->chain = head;
    head = m;
    m = next;
  }
  return head;
}

// Returns the new head, which the caller must store. With slots 3, 2, 1, 0 and s = 1, the lines at
// 2 and 1 rise to 3 and 2, this line takes slot 1 in front of slot 0, and the former slot 2 line
// becomes head. Slots stay contiguous throughout.
MapItem* MapItem::Move(int s) {
  // This line is the head (highest slot); walk it down to slot s.
  s = std::max(s, 0);
  if (s >= slot) return this;
  MapItem* head = chain;
  MapItem* prev = nullptr;
  MapItem* m = chain;
  while (m && m->slot >= s) {
    ++m->slot;
    prev = m;
    m = m->chain;
  }
  slot = s;
  if (!prev) return this;
  chain = prev->chain;
  prev->chain = this;
  return head;
}

// Match2 fills params with what the wildcards on this side took from the path, and Expand puts
// them into the other side's pattern. The fixed prefix is not tested here with Match1; callers do
// that beforehand, through the tree search or directly.
int MapItem::Translate(MapTableT side, const StrPtr& from, StrBuf& to) {
  MapParams params;
  if (!Ths(side)->Match2(from, params)) return 0;
  Ohs(side)->Expand(from, to, params);
  return 1;
}

// Builds a subtree from a sorted run of lines and returns its root. The run is either split around
// a middle line or, when the first line's fixed part starts all of them, linked as a chain through
// center. Each node also records the highest slots and the one-to-many lines at or below it, which
// lets Match stop early. The parent's totals are updated here, so a parent must be annotated
// before its children are built.
MapItem* MapItem::Tree(MapItem** first, MapItem** last, MapTableT side, MapItem* parent, int& depth) {
  int n = static_cast<int>(last - first);
  if (n <= 0) return nullptr;
  auto annotate = [side](MapItem* s, int overlap) {
    MapWhole* w = s->Whole(side);
    w->overlap = overlap;
    w->maxSlot = s->slot;
    w->hasands = 0;
    // An initial -1 means no line that is not one-to-many has been seen, since real slots start at
    // 0.
    w->maxSlotNoAnds = s->IsAnd() ? -1 : s->slot;
    w->left = w->center = w->right = nullptr;
  };
  MapHalf* fh = (*first)->Ths(side);
  // In sorted order, if the first line's fixed part also starts the last line, it starts those
  // between them too, so comparing the two ends is enough to choose the chain form.
  if (n > 1 && fh->GetCommonLen(last[-1]->Ths(side)) != fh->GetFixedLen()) {
    // Start at the middle and step back to the earliest line whose fixed part starts the middle
    // one, then take in the lines it covers. With fixed parts //a/, //b/, //b/x/ and //c/, mid is
    // //b/x/, s stops at //b/ and e at //c/. So //b/ becomes the node, with //a/ left, //b/x/
    // center and //c/ right.
    MapItem** mid = first + n / 2;
    MapItem** s = first;
    while (s < mid && (*s)->Ths(side)->GetCommonLen((*mid)->Ths(side)) != (*s)->Ths(side)->GetFixedLen()) ++s;
    MapHalf* sh = (*s)->Ths(side);
    MapItem** e = mid;
    while (e < last && sh->GetCommonLen((*e)->Ths(side)) == sh->GetFixedLen()) ++e;
    MapItem* node = *s;
    annotate(node, 0);
    int d = 0;
    MapWhole* w = node->Whole(side);
    w->left = Tree(first, s, side, node, d);
    w->center = Tree(s + 1, e, side, node, d);
    w->right = Tree(e, last, side, node, d);
    depth = std::max(depth, d + 1);
    if (parent) {
      MapWhole* pw = parent->Whole(side);
      pw->maxSlot = std::max(pw->maxSlot, w->maxSlot);
      pw->maxSlotNoAnds = std::max(pw->maxSlotNoAnds, w->maxSlotNoAnds);
      w->overlap = sh->GetCommonLen(parent->Ths(side));
      if (node->IsAnd() || w->hasands) pw->hasands = 1;
    }
    return node;
  }
  // Chain: every line starts with the first line's fixed part.
  MapItem** r = first;
  // r ends on the last line whose fixed part is as long as the first one's. Lines after it have
  // longer fixed parts and go into a subtree of their own under r, where they can be split again.
  for (MapItem** q = first; q < last; ++q)
    if ((*q)->Ths(side)->GetFixedLen() == fh->GetFixedLen()) r = q;
  int overlap = parent ? fh->GetCommonLen(parent->Ths(side)) : 0;
  int d = 0;
  int mx = 0, mxn = -1;
  MapItem* next = nullptr;
  MapItem** chainEnd = r + 1;
  if (r + 1 < last) {
    MapItem* rn = *r;
    annotate(rn, overlap);
    MapWhole* rw = rn->Whole(side);
    rw->center = Tree(r + 1, last, side, rn, d);
    mx = std::max(0, rw->maxSlot);
    mxn = std::max(-1, rw->maxSlotNoAnds);
    next = rn;
    if (parent && (rn->IsAnd() || rw->hasands)) parent->Whole(side)->hasands = 1;
    chainEnd = r;
  }
  // Linked from the back so that each line's maxima already cover everything after it. Left and
  // right stay null: the chain shares one fixed part, so a path that fails it on the first line
  // cannot match further down.
  for (MapItem** q = chainEnd; q > first;) {
    MapItem* x = *--q;
    MapWhole* xw = x->Whole(side);
    xw->overlap = overlap;
    mx = std::max(mx, x->slot);
    xw->maxSlot = mx;
    if (!x->IsAnd()) mxn = std::max(mxn, x->slot);
    xw->maxSlotNoAnds = mxn;
    xw->hasands = next && (next->IsAnd() || next->Whole(side)->hasands);
    xw->left = xw->right = nullptr;
    xw->center = next;
    next = x;
  }
  depth = std::max(depth, static_cast<int>(r - first) + 1 + d);
  if (parent) {
    MapWhole* pw = parent->Whole(side);
    pw->maxSlot = std::max(pw->maxSlot, mx);
    pw->maxSlotNoAnds = std::max(pw->maxSlotNoAnds, mxn);
    if ((*first)->Whole(side)->hasands || (*first)->IsAnd()) pw->hasands = 1;
  }
  return *first;
}

// Makes one descent from the root, with no backtracking: the fixed prefix decides between left and
// right, and a line whose prefix fits is tested in full before going on to center. Returns the
// deciding line, or null if nothing matches or an exclusion decides. Lists passed in are filled
// along the way, whatever is returned.
MapItem* MapItem::Match(MapTableT side, const StrPtr& path, MapItemArray* ands, MapItemArray* all) {
  // Listing every translation needs every matching line down to the first
  // exclusion, so only deciding searches stop early.
  bool prune = !ands && !all;
  MapItemArray own;
  // One-to-many lines need a second look after the walk, so a private list is collected when the
  // tree holds such lines and the caller gave none.
  if (!ands && (Whole(side)->hasands || IsAnd())) ands = &own;
  bool simple = !ands && !all;
  int best = -1, bestNoAnd = -1, coff = 0;
  MapItem* chosen = nullptr;
  MapParams params;
  for (MapItem* node = this; node;) {
    MapWhole* w = node->Whole(side);
    // Nothing below can win once both maxima are beaten: with best at 7, a subtree whose maxSlot
    // is 5 cannot change the answer. One-to-many lines block this cut, because the pass after the
    // loop needs to see them. hasands covers only what lies below the node, so the node itself is
    // tested as well.
    if (prune && best > w->maxSlot && !w->hasands && !node->IsAnd() && bestNoAnd > w->maxSlotNoAnds) break;
    // overlap is the length of fixed text this node shares with its parent, so a prefix matched
    // higher up counts only that far. If it covers the whole fixed part, Match1 is skipped.
    coff = std::min(coff, w->overlap);
    if (coff < w->half.GetFixedLen()) {
      int rc = w->half.Match1(path, coff);
      if (rc < 0) {
        node = w->left;
        continue;
      }
      if (rc > 0) {
        node = w->right;
        continue;
      }
    }
    if (node->slot > best && w->half.Match2(path, params)) {
      best = node->slot;
      chosen = node;
      if (ands) ands->Put(node);
      if (all) all->Put(node);
      if (!node->IsAnd()) bestNoAnd = node->slot;
    } else if (!simple && node != chosen && node->slot <= best && w->half.Match2(path, params)) {
      if (ands) ands->Put(node);
      if (all) all->Put(node);
      if (!node->IsAnd()) bestNoAnd = std::max(bestNoAnd, node->slot);
    }
    node = w->center;
  }
  MapItem* result = chosen;
  if (chosen && ands) {
    // The list runs from the highest slot down. If one-to-many lines are on top, the first line of
    // another kind decides: with & at 5, & at 4 and a plain line at 2, the result is slot 2. If
    // slot 2 were an exclusion, the line at 5 would stand.
    for (int i = 0; i < ands->Count(); ++i) {
      MapItem* m = ands->Get(i);
      if (m->IsAnd()) {
        if (i == 0) result = m;
        continue;
      }
      // A plain line below the one-to-many line takes over, an exclusion
      // there does not hide it.
      if (m->mapFlag != MfUnmap) result = m;
      break;
    }
  }
  if (!result || result->mapFlag == MfUnmap) return nullptr;
  return result;
}

void MapItem::Dump(MapTableT side, const char* name, int level) {
  static const char* const tabs = "\t\t\t\t\t\t\t\t";
  MapWhole* w = Whole(side);
  if (w->left) w->left->Dump(side, "<<<", level + 1);
  // Pointing into the string of eight tabs gives one tab per level and stops growing at level 8.
  q7debug.printf("%s%s %c%s <-> %s%s (maxslot %d (%d))\n", tabs + 8 - std::min(level, 8), name,
                 MapTable::FlagChar(mapFlag), Ths(side)->Text(), Ohs(side)->Text(), w->hasands ? " (has &)" : "",
                 w->maxSlot, w->maxSlotNoAnds);
  if (w->center) w->center->Dump(side, "===", level + 1);
  if (w->right) w->right->Dump(side, ">>>", level + 1);
}

// ---- result lists

MapItemArray::~MapItemArray() {
  for (MapWrap* w : items) delete w;
}

// Inserts before the first entry whose slot is not higher, so the list stays sorted however the
// tree walk delivers lines. The array owns the wrapper it creates, but not the line, which must
// outlive it.
void MapItemArray::Put(MapItem* line, const StrPtr* translation) {
  auto* w = new MapWrap{line, StrBuf()};
  if (translation) w->to.Set(*translation);
  auto at = std::find_if(items.begin(), items.end(), [line](MapWrap* x) { return x->map->slot <= line->slot; });
  items.insert(at, w);
}

MapItem* MapItemArray::Get(int i) const { return i >= 0 && i < Count() ? items[i]->map : nullptr; }

const StrPtr* MapItemArray::GetTranslation(int i) const { return i >= 0 && i < Count() ? &items[i]->to : nullptr; }

// Adds a whole subtree and returns how many lines it put in. Right links are followed by the loop
// and the other two by recursion.
int MapItemArray::PutTree(MapItem* line, MapTableT side) {
  int n = 0;
  for (; line; line = line->Whole(side)->right) {
    Put(line);
    ++n;
    n += PutTree(line->Whole(side)->left, side);
    n += PutTree(line->Whole(side)->center, side);
  }
  return n;
}

void MapItemArray::Dump(const char* name) const {
  for (MapWrap* w : items)
    q7debug.printf("%s %c%s <-> %s (slot %d)\n", name, MapTable::FlagChar(w->map->mapFlag), w->map->Ths(LHS)->Text(),
                   w->map->Ths(RHS)->Text(), w->map->slot);
}

// The text is the pattern cut at its fixed length, without the wildcard part. The entries point at
// halves inside the table's lines, so the table must outlive this list. An index out of range
// gives empty text and 0.
void MapStrings::Get(int i, StrRef& text, int& hasSubDirs) const {
  if (i < 0 || i >= Count()) {
    text.Set("", 0);
    hasSubDirs = 0;
    return;
  }
  text.Set(strs[i].mapHalf->Text(), strs[i].mapHalf->GetFixedLen());
  hasSubDirs = strs[i].hasSubDirs;
}

void MapStrings::Dump() const {
  q7debug.printf("strings for map:\n");
  for (int i = 0; i < Count(); ++i)
    q7debug.printf("\t-> %d: %.*s (%d)\n", i, strs[i].mapHalf->GetFixedLen(), strs[i].mapHalf->Text(), strs[i].hasSubDirs);
}

// ---- table life

char MapTable::FlagChar(MapFlag f) {
  // Indexed by the flag's value: 1 gives '-', 5 gives '&' and 10 gives '1'. Values outside 0 to
  // 18, including MfNull, print as a blank.
  static const char table[] = " -+$@&    123456789";
  int i = static_cast<int>(f);
  return i >= 0 && i < 19 ? table[i] : ' ';
}

MapTable::~MapTable() {
  Clear();
}

// Frees the cached sort arrays and forgets the tree roots. The nodes are the lines themselves, so
// there is nothing else to free. It must run whenever the set or order of lines changes, or a
// later search would follow links to deleted or renumbered lines.
void MapTable::Drop() {
  for (MapTree& t : trees) {
    delete[] t.sort;
    t = MapTree();
  }
}

void MapTable::Clear() {
  Drop();
  while (entry) {
    MapItem* next = entry->chain;
    delete entry;
    entry = next;
  }
  count = 0;
  hasMaps = hasOverlays = hasHavemaps = hasAndmaps = 0;
}

MapTable& MapTable::operator=(MapTable& other) {
  if (this == &other) return *this;
  Clear();
  Insert(&other, 1, 0);
  return *this;
}

// The new line becomes the head and takes slot count, the highest precedence. A refused line
// leaves the table and its count as they were, and the caller gets no other sign of it.
void MapTable::Insert(const StrPtr& l, const StrPtr& r, MapFlag f) {
  auto* m = new MapItem(entry, l, r, f, count, caseMode);
  // The matchers keep one retry record per wildcard; a line whose pattern
  // would overflow them is refused here rather than matched wrongly.
  if (m->Ths(LHS)->WildcardCount() > MAP_MATCH_RETRIES || m->Ths(RHS)->WildcardCount() > MAP_MATCH_RETRIES) {
    delete m;
    return;
  }
  entry = m;
  ++count;
  if (f != MfUnmap) hasMaps = 1;
  if (f == MfRemap || f == MfHavemap) hasOverlays = 1;
  if (f == MfAndmap) hasAndmaps = 1;
  if (f == MfHavemap) hasHavemaps = 1;
  Drop();
}

void MapTable::Insert(const StrPtr& l, int slot, const StrPtr& r, MapFlag f) {
  int before = count;
  Insert(l, r, f);
  // Comparing counts detects a refused line. Without this check the previous head would be moved
  // instead.
  if (count != before) entry = entry->Move(slot);
}

// Lines are read from the highest slot down and each insert goes on top, so they land upside down
// until the final Reverse. Into an empty table, slots 2, 1, 0 arrive as 0, 1, 2 and are then
// turned back. With both fwd and rev set, each line goes in twice, once with its sides swapped.
void MapTable::Insert(MapTable* other, int fwd, int rev) {
  // Copy other's lines into a list first: other may be this table.
  std::vector<MapItem*> lines;
  for (MapItem* m = other->entry; m; m = m->chain) lines.push_back(m);
  std::vector<std::pair<StrBuf, StrBuf>> texts;
  std::vector<MapFlag> flags;
  for (MapItem* m : lines) {
    texts.emplace_back(*m->Ths(LHS), *m->Ths(RHS));
    flags.push_back(m->mapFlag);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (fwd) Insert(texts[i].first, texts[i].second, flags[i]);
    if (rev) Insert(texts[i].second, texts[i].first, flags[i]);
  }
  Reverse();
}

// Only the maxLookBack most recently added lines are compared, which bounds the cost per insert at
// the price of letting older duplicates through. A line counts as a duplicate when an existing one
// already matches it on both sides.
int MapTable::InsertNoDups(const StrPtr& l, const StrPtr& r, MapFlag f) {
  MapHalf hl(l), hr(r);
  int n = 0;
  int work = 0;
  for (MapItem* m = entry; m && n < maxLookBack; m = m->chain, ++n) {
    bool dup;
    // An exclusion never duplicates a line that maps, nor the other way
    // round: the exclusion narrows lines of lower precedence, which a
    // mapping line above it does not do once the table is joined.
    if ((f == MfUnmap) != (m->mapFlag == MfUnmap)) {
      // Overlay lines are dropped only when both halves are equal; being covered by a wider
      // pattern is not enough for them.
      dup = false;
    } else if (f == MfRemap || f == MfHavemap || m->mapFlag == MfRemap || m->mapFlag == MfHavemap) {
      dup = *m->Ths(LHS) == l && *m->Ths(RHS) == r;
    } else {
      dup = m->Ths(LHS)->Match(hl, &work) && m->Ths(RHS)->Match(hr, &work);
    }
    if (dup) {
      if (join2StreamViews && f == MfMap && m->mapFlag == MfAndmap) m->mapFlag = MfMap;
      return work;
    }
  }
  Insert(l, r, f);
  return work;
}

// Turns a pair of paths into a wildcard line by replacing their common ending. For
// //depot/main/a/b.c and //ws/a/b.c the shared ending is a/b.c, giving //depot/main/... and
// //ws/... as the line. An ending without a slash becomes * instead, so it stays within one
// directory.
void MapTable::InsertByPattern(const StrPtr& l, const StrPtr& r, MapFlag f) {
  auto afterThirdSlash = [](const StrPtr& s) {
    int n = 0;
    for (int i = 0; i < s.Length(); ++i)
      if (s.Text()[i] == '/' && ++n == 3) return i + 1;
    return s.Length();
  };
  const char* lt = l.Text();
  const char* rt = r.Text();
  // The comparison never eats into the text up to the third slash, so the leading //name/ part
  // stays literal on both sides.
  int lmin = afterThirdSlash(l), rmin = afterThirdSlash(r);
  int li = l.Length(), ri = r.Length();
  int slashes = 0;
  while (li > lmin && ri > rmin) {
    unsigned char a = static_cast<unsigned char>(lt[li - 1]), b = static_cast<unsigned char>(rt[ri - 1]);
    if (a != b && !((a ^ b) == 0x20 && StrPtr::SEqualF(a, b))) break;
    --li;
    --ri;
    if (a == '/') ++slashes;
  }
  // A slash that begins the common ending goes back to the fixed part. For //depot/a/x/f and
  // //ws/b/x/f this yields //depot/a/... rather than //depot/a..., which would also take in names
  // that merely begin with a.
  if (li < l.Length() && lt[li] == '/') {
    ++li;
    ++ri;
    --slashes;
  }
  const char* wild;
  // Putting ... straight after a dot would make four dots in a row, so one more shared character
  // is kept as fixed text first. A * after a dot needs no such step.
  if (li > 0 && lt[li - 1] == '.') {
    if (slashes) {
      ++li;
      ++ri;
      wild = "...";
    } else {
      wild = "*";
    }
  } else if (ri > 0 && rt[ri - 1] == '.' && slashes) {
    ++li;
    ++ri;
    wild = "...";
  } else {
    wild = slashes ? "..." : "*";
  }
  bool dots = wild[0] == '.';
  // If the wildcard would replace no more characters than it has itself, or a step above ran past
  // the end, the original pair is inserted unchanged.
  if ((dots && li >= l.Length() - 3) || (!dots && li >= l.Length() - 1) || ri > r.Length()) {
    InsertNoDups(l, r, f);
    return;
  }
  StrBuf nl, nr;
  nl.Set(lt, li);
  nl.Append(wild);
  nr.Set(rt, ri);
  nr.Append(wild);
  InsertNoDups(nl, nr, f);
}

// Positions count from the head, so position 0 is the highest slot. Lines above the removed one
// move down by one to keep slots contiguous from 0 to count - 1, which Insert and GetSlot rely on.
// A position out of range does nothing.
void MapTable::Remove(int position) {
  int s = count - 1 - position;
  if (s < 0 || s > count - 1) return;
  MapItem** link = &entry;
  while (*link && (*link)->slot != s) {
    --(*link)->slot;
    link = &(*link)->chain;
  }
  if (!*link) return;
  MapItem* gone = *link;
  *link = gone->chain;
  delete gone;
  --count;
  Drop();
}

void MapTable::Reverse() {
  if (entry) entry = entry->Reverse();
  Drop();
}

void MapTable::SetCaseSensitivity(int mode) {
  if (mode != 0 && mode != 1) return;
  caseMode = mode;
  for (MapItem* m = entry; m; m = m->chain) {
    m->Ths(LHS)->SetCaseMode(mode);
    m->Ths(RHS)->SetCaseMode(mode);
  }
}

// ---- reading

MapItem* MapTable::Get(int position) const {
  if (position < 0) return nullptr;
  MapItem* m = entry;
  while (m && position-- > 0) m = m->chain;
  return m;
}

int MapTable::CountByFlag(MapFlag f) const {
  int n = 0;
  for (MapItem* m = entry; m; m = m->chain) n += m->mapFlag == f;
  return n;
}

int MapTable::HasWild() const {
  for (MapItem* m = entry; m; m = m->chain)
    if (m->Ths(LHS)->IsWild() || m->Ths(RHS)->IsWild()) return 1;
  return 0;
}

int MapTable::IsSingle() const {
  // The count test comes first because entry is null in an empty table.
  return count == 1 && !entry->Ths(LHS)->IsWild() && !entry->Ths(RHS)->IsWild();
}

// Depends on line order, both texts and the flag. Bytes are widened as signed values explicitly,
// so the result does not vary with the platform's choice for plain char.
unsigned MapTable::GetHash() const {
  uint32_t h = 0;
  for (MapItem* m = entry; m; m = m->chain) {
    for (MapTableT side : {LHS, RHS}) {
      const StrPtr* s = m->Ths(side);
      for (int i = 0; i < s->Length(); ++i)
        h = h * 293u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(s->Text()[i])));
    }
    h = h * 293u + static_cast<uint32_t>(static_cast<int32_t>(m->mapFlag));
  }
  return h;
}

bool MapTable::operator==(const MapTable& o) const {
  if (count != o.count) return false;
  for (MapItem *a = entry, *b = o.entry; a && b; a = a->chain, b = b->chain)
    if (a->Ths(LHS)->Compare(*b->Ths(LHS), true) || a->Ths(RHS)->Compare(*b->Ths(RHS), true)) return false;
  return true;
}

// ---- searching

MapItem* MapTable::Search(MapTableT side, const StrPtr& from, MapItemArray* ands, MapItemArray* all) {
  // An empty table still has no tree after MakeTree, hence the second test.
  if (!trees[side].tree) MakeTree(side);
  if (!trees[side].tree) return nullptr;
  return trees[side].tree->Match(side, from, ands, all);
}

MapItem* MapTable::Translate(MapTableT side, const StrPtr& from, StrBuf& to) {
  MapItem* m = Search(side, from, nullptr, nullptr);
  if (m && !m->Translate(side, from, to)) m = nullptr;
  if (m && q7debug.GetLevel(DT_MAP) >= 5) q7debug.printf("MapTrans: %s (%d) -> %s\n", from.Text(), m->slot, to.Text());
  return m;
}

// Tries one given line only, ignoring precedence: a higher line or exclusion that also matches the
// path has no effect. Match1 checks the fixed prefix first because MapItem::Translate does not.
int MapTable::Translate(MapItem* m, MapTableT side, const StrPtr& from, StrBuf& to) {
  if (!m || m->mapFlag == MfUnmap) return 0;
  int coff = 0;
  if (m->Ths(side)->Match1(from, coff)) return 0;
  return m->Translate(side, from, to);
}

// Walks the matching lines from the highest slot down and translates through each one-to-many line
// and at most one line of any other kind, stopping at the first exclusion. With & at 4, plain
// lines at 3 and 2, an exclusion at 1 and & at 0, the result holds slots 4 and 3. The caller owns
// the returned list, which is empty, never null, when nothing matches.
MapItemArray* MapTable::Explode(MapTableT side, const StrPtr& from) {
  auto* out = new MapItemArray;
  MapItemArray found;
  if (!trees[side].tree) MakeTree(side);
  if (!trees[side].tree) return out;
  trees[side].tree->Match(side, from, &found, nullptr);
  bool haveOther = false;
  StrBuf to;
  for (int i = 0; i < found.Count(); ++i) {
    MapItem* m = found.Get(i);
    if (m->mapFlag == MfUnmap) break;
    if (!m->IsAnd()) {
      if (haveOther) continue;
      haveOther = true;
    }
    if (!m->Translate(side, from, to)) break;
    if (q7debug.GetLevel(DT_MAP) >= 5) q7debug.printf("MapTrans: %s (%d) -> %s\n", from.Text(), m->slot, to.Text());
    out->Put(m, &to);
  }
  return out;
}

MapItem* MapTable::Check(MapTableT side, const StrPtr& from) { return Search(side, from, nullptr, nullptr); }

// The search's own answer is ignored, so the list can hold lines, exclusions included, even where
// Check would return null. The caller deletes it.
MapItemArray* MapTable::MatchAll(MapTableT side, const StrPtr& from) {
  auto* out = new MapItemArray;
  Search(side, from, nullptr, out);
  return out;
}

int MapTable::Match(MapHalf* pattern, const StrPtr& path) {
  int coff = 0;
  MapParams params;
  return pattern->Match1(path, coff) == 0 && pattern->Match2(path, params);
}

int MapTable::Match(const StrPtr& pattern, const StrPtr& path) {
  MapHalf h(pattern);
  return Match(&h, path);
}

int MapTable::ValidDepotMap(const StrPtr& pattern) {
  MapHalf h(pattern);
  int n = h.Length();
  // The length test must come before the pointer is moved back four characters, or a short pattern
  // would be read before its start.
  return h.WildcardCount() == 1 && n >= 4 && StrRef(h.Text() + n - 4, 4) == "/...";
}

// ---- derived tables

MapTable* MapTable::Swap(MapTable*) {
  // Walking from the head and inserting on top builds the copy upside down, so Reverse is needed
  // to restore precedence. The caller owns the new table.
  auto* t = new MapTable;
  for (MapItem* m = entry; m; m = m->chain) t->Insert(*m->Ths(RHS), *m->Ths(LHS), m->mapFlag);
  t->Reverse();
  return t;
}

MapTable* MapTable::ConvertMap(MapFlag from, MapFlag to) {
  auto* t = new MapTable;
  for (MapItem* m = entry; m; m = m->chain) {
    // Converting to MfNull means dropping the line, which is how StripMap works.
    if (m->mapFlag == from && to == MfNull) continue;
    t->Insert(*m->Ths(LHS), *m->Ths(RHS), m->mapFlag == from ? to : m->mapFlag);
  }
  t->Reverse();
  return t;
}

namespace {
// Leaves out a leading part that starts with % or a digit, up to the next slash, so that such
// lines are ordered by what follows it.
const char* StreamSkip(const StrPtr& s) {
  const char* p = s.Text();
  if (*p == '%' || (*p >= '0' && *p <= '9')) {
    while (*p && *p != '/') ++p;
  }
  return p;
}

// Stream ordering of two lines on one side: <0 when a sorts first.
int StreamCompare(MapItem* a, MapItem* b, MapTableT side) {
  const char* p = StreamSkip(*a->Ths(side));
  const char* q = StreamSkip(*b->Ths(side));
  if (side == RHS && !strcmp(p, q)) return a->slot - b->slot;
  while (*p && *p == *q) {
    ++p;
    ++q;
  }
  if (*p != *q) {
    // At the first difference a remaining "..." sorts ahead of everything, then *, so wider
    // patterns come before the specific ones they cover. A slash sorts after other characters on
    // the left side but before them on the right.
    if (!strcmp(p, "...")) return -1;
    if (!strcmp(q, "...")) return 1;
    if (*p == '*') return -1;
    if (*q == '*') return 1;
    if (*p == '/') return side == LHS ? 1 : -1;
    if (*q == '/') return side == LHS ? -1 : 1;
    if (q7tunable.GetLevel("streamview.dots.low")) {
      if (*p == '.') return 1;
      if (*q == '.') return -1;
    }
    return static_cast<unsigned char>(*p) - static_cast<unsigned char>(*q);
  }
  return a->slot - b->slot;
}
}  // namespace

// Ownership depends on streamFlag. A stream sort returns a fresh array that the caller must
// delete[], while the normal sort is cached in the table and freed by Drop, so callers must
// neither free it nor keep it across changes. Both arrays end with a null entry.
MapItem** MapTable::Sort(MapTableT side, int streamFlag) {
  auto collect = [this]() {
    auto** a = new MapItem*[count + 1];
    int i = 0;
    for (MapItem* m = entry; m; m = m->chain) a[i++] = m;
    a[i] = nullptr;
    return a;
  };
  if (streamFlag) {
    MapItem** a = collect();
    std::stable_sort(a, a + count, [side](MapItem* x, MapItem* y) { return StreamCompare(x, y, side) < 0; });
    return a;
  }
  if (!trees[side].sort) {
    MapItem** a = collect();
    std::stable_sort(a, a + count, [side](MapItem* x, MapItem* y) {
      int c = x->Ths(side)->Compare(*y->Ths(side));
      // Lines with equal patterns put the higher slot first, so a search meets the one that wins
      // before the others.
      return c ? c < 0 : x->slot > y->slot;
    });
    trees[side].sort = a;
  }
  return trees[side].sort;
}

void MapTable::MakeTree(MapTableT side) {
  MapItem** a = Sort(side);
  trees[side].depth = 0;
  trees[side].tree = MapItem::Tree(a, a + count, side, nullptr, trees[side].depth);
}

void MapTable::DumpTree(MapTableT side, const char* trace) {
  if (!trees[side].tree) MakeTree(side);
  q7debug.printf("MapTree\n");
  if (trees[side].tree) trees[side].tree->Dump(side, trace, 0);
}

// Compares tree depth, as a measure of how long a search can get; a shallower tree is better. A
// table emptied as too wild never counts as better, although its empty tree has depth 0.
int MapTable::Better(MapTable& other, MapTableT side) {
  if (emptyReason == &MsgDb::TooWild) return 0;
  if (!trees[side].tree) MakeTree(side);
  if (!other.trees[side].tree) other.MakeTree(side);
  return trees[side].depth < other.trees[side].depth;
}

// Reduces the sorted patterns to fixed prefixes that do not cover one another, leaving out
// exclusions. p holds the candidate until a line outside it turns up. With //d/a/, //d/a/x/ and
// //d/b/, the second is absorbed by the first, and the third shares only 4 characters with it, so
// //d/a/ is added and //d/b/ becomes the candidate.
MapStrings* MapTable::Strings(MapTableT side) {
  auto* out = new MapStrings;
  MapItem** a = Sort(side);
  bool trace = q7debug.GetLevel(DT_MAP) >= 3;
  MapHalf* p = nullptr;
  int f = 0;
  for (int i = 0; i < count; ++i) {
    if (a[i]->mapFlag == MfUnmap) continue;
    MapHalf* h = a[i]->Ths(side);
    if (!p) {
      p = h;
      f = h->HasSubDirs(h->GetFixedLen());
      continue;
    }
    int m = p->GetCommonLen(h);
    if (trace) q7debug.printf("MapStrings: %s match %d fixed %d\n", h->Text(), m, p->GetFixedLen());
    if (m == p->GetFixedLen()) {
      f = f || h->HasSubDirs(m);
      continue;
    }
    // When the new line's fixed part is no longer than the shared text, it covers p, so p is
    // replaced without being added.
    if (h->GetFixedLen() > m) out->Add(p, f);
    p = h;
    f = h->HasSubDirs(h->GetFixedLen());
  }
  if (p) out->Add(p, f);
  if (trace) out->Dump();
  return out;
}

// ---- checks and dumps

void MapTable::Validate(const StrPtr& l, const StrPtr& r, Error* e) {
  MapHalf hl(l), hr(r);
  hl.Validate(&hr, e);
}

void MapTable::ValidHalf(MapTableT side, Error* e) {
  for (MapItem* m = entry; m; m = m->chain) {
    // Each line is checked into a scratch Error first, so e is handed on only for lines that fail.
    // The loop does not stop at the first failure.
    Error one;
    m->Ths(side)->Validate(nullptr, &one);
    if (one.Test()) {
      m->Ths(side)->Validate(nullptr, e);
    }
  }
}

void MapTable::Dump(const char* trace, int fmt) {
  q7debug.printf("map %s: %d items, joinError %d, emptyReason %d\n", trace, count, joinError,
                 emptyReason ? emptyReason->SubCode() : 0);
  std::vector<MapItem*> lines;
  for (MapItem* m = entry; m; m = m->chain) lines.push_back(m);
  // The chain runs from highest to lowest precedence; a nonzero fmt prints lowest first, the order
  // in which lines are added.
  if (fmt) std::reverse(lines.begin(), lines.end());
  for (MapItem* m : lines)
    q7debug.printf("\t%c %s -> %s\n", FlagChar(m->mapFlag), m->Ths(LHS)->Text(), m->Ths(RHS)->Text());
}
