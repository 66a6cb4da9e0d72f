// Differential tests: the search tree, joins and disambiguation against a
// slow brute-force translator that simply tries every line, highest first.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clientlib/map/mapapi.h"
#include "clientlib/map/mapjoin.h"
#include "clientlib/support/error.h"
#include "clientlib/support/vararray.h"

namespace {

// A line's index in its vector is its rank: later lines win, as with insertions into a table.
struct Line {
  std::string l, r;
  MapFlag flag;
};

// Set while a round runs with a case-insensitive table.
bool foldCase = false;

// The casts matter because tolower is undefined for negative values, which a plain char can hold.
bool SameByte(char a, char b) {
  return foldCase ? std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)) : a == b;
}

// Greedy backtracking match: each wildcard takes as much as it can first,
// the same preference the table's matcher has, but written the obvious way.
bool OMatch(const std::string& pat, size_t pi, const std::string& path, size_t si, std::vector<std::pair<std::string, std::string>>& caps) {
  // A pattern that is used up matches only if the path is used up as well.
  if (pi == pat.size()) return si == path.size();
  std::string tok;
  if (pat.compare(pi, 3, "...") == 0) tok = "...";
  else if (pat[pi] == '*') tok = "*";
  else if (pat.compare(pi, 2, "%%") == 0 && pi + 2 < pat.size() && isdigit(static_cast<unsigned char>(pat[pi + 2]))) tok = pat.substr(pi, 3);
  if (tok.empty()) return si < path.size() && SameByte(path[si], pat[pi]) && OMatch(pat, pi + 1, path, si + 1, caps);
  // The furthest end the wildcard can reach: the next slash, or the end of the path for "...".
  size_t maxEnd = si;
  while (maxEnd < path.size() && (tok == "..." || path[maxEnd] != '/')) ++maxEnd;
  // Testing before the decrement runs e from maxEnd down to si, both included, so the empty
  // capture is tried last and an unsigned e works even when si is 0.
  for (size_t e = maxEnd + 1; e-- > si;) {
    caps.push_back({tok, path.substr(si, e - si)});
    if (OMatch(pat, pi + tok.size(), path, e, caps)) return true;
    // A failed attempt must take its capture back, or OExpand would count it as an earlier
    // wildcard of the same kind.
    caps.pop_back();
  }
  return false;
}

// Names each capture by the wildcard that made it: "*" and "..." by their
// order of appearance, positional ones by their digit.
std::string OExpand(const std::string& pat, const std::vector<std::pair<std::string, std::string>>& caps) {
  // A positional token already names its capture, so the first equal one is taken. For "*" and
  // "..." k counts captures of that kind: with captures "...", "*", "*", asking for "*" number 1
  // gives the third.
  auto find = [&](const std::string& tok, int nth) -> std::string {
    int k = 0;
    for (auto& [t, v] : caps)
      if (t == tok && (tok.size() == 3 && tok[0] == '%' ? true : k++ == nth)) return v;
    return "";
  };
  std::string out;
  int stars = 0, dots = 0;
  for (size_t i = 0; i < pat.size();) {
    if (pat.compare(i, 3, "...") == 0) {
      out += find("...", dots++);
      i += 3;
    } else if (pat[i] == '*') {
      out += find("*", stars++);
      ++i;
    } else if (pat.compare(i, 2, "%%") == 0 && i + 2 < pat.size() && isdigit(static_cast<unsigned char>(pat[i + 2]))) {
      out += find(pat.substr(i, 3), 0);
      i += 3;
    } else {
      out += pat[i++];
    }
  }
  return out;
}

const std::string& Side(const Line& l, MapTableT s) { return s == LHS ? l.l : l.r; }

// Every line matching the path, highest first.
std::vector<int> OMatching(const std::vector<Line>& v, MapTableT s, const std::string& p) {
  std::vector<int> out;
  // Counting down puts the highest-ranked line first, which ODecide and OExplode rely on.
  for (int i = static_cast<int>(v.size()); i-- > 0;) {
    std::vector<std::pair<std::string, std::string>> caps;
    if (OMatch(Side(v[i], s), 0, p, 0, caps)) out.push_back(i);
  }
  return out;
}

// The line must already be known to match p: the result of OMatch is ignored, and a miss would
// leave no captures to expand.
std::string OTranslateWith(const Line& l, MapTableT s, const std::string& p) {
  std::vector<std::pair<std::string, std::string>> caps;
  OMatch(Side(l, s), 0, p, 0, caps);
  return OExpand(Side(l, s == LHS ? RHS : LHS), caps);
}

// The deciding line: the highest match, except that a one-to-many line on
// top yields to the first other line below it, unless that one excludes.
std::optional<int> ODecide(const std::vector<Line>& v, const std::vector<int>& m) {
  if (m.empty()) return std::nullopt;
  int result = m[0];
  if (v[m[0]].flag == MfAndmap) {
    for (int i : m)
      if (v[i].flag != MfAndmap) {
        if (v[i].flag != MfUnmap) result = i;
        break;
      }
  }
  if (v[result].flag == MfUnmap) return std::nullopt;
  return result;
}

std::optional<std::string> OTranslate(const std::vector<Line>& v, MapTableT s, const std::string& p,
                                      const std::vector<int>& m) {
  auto d = ODecide(v, m);
  if (!d) return std::nullopt;
  return OTranslateWith(v[*d], s, p);
}

// Going down from the top, one-to-many lines all contribute, but only the first line of another
// kind does. An exclusion ends the list and keeps what was gathered above it.
std::vector<std::string> OExplode(const std::vector<Line>& v, MapTableT s, const std::string& p,
                                  const std::vector<int>& m) {
  std::vector<std::string> out;
  bool other = false;
  for (int i : m) {
    if (v[i].flag == MfUnmap) break;
    if (v[i].flag != MfAndmap) {
      if (other) continue;
      other = true;
    }
    out.push_back(OTranslateWith(v[i], s, p));
  }
  return out;
}

// So few names make random lines overlap often. The dot in "c.c" gives wildcards such as "*.c"
// something to match and puts literal dots near "...".
const char* const kComps[] = {"a", "b", "c.c"};

// Three levels give 3 + 9 + 27 = 39 paths. The root already ends in a slash, so the first level
// adds none.
std::vector<std::string> Universe(const std::string& root) {
  std::vector<std::string> out;
  std::vector<std::string> level = {root};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> next;
    for (auto& p : level)
      for (const char* c : kComps) next.push_back(p + (depth ? "/" : "") + c);
    out.insert(out.end(), next.begin(), next.end());
    level = next;
  }
  return out;
}

// A random valid line from root l to root r: the same wildcards on both
// sides (positional ones possibly swapped), different literals around them.
Line RandomLine(std::mt19937& rng, const std::string& lroot, const std::string& rroot, std::vector<MapFlag> flags) {
  static const char* const wildComps[] = {"*", "...", "a*", "*.c", "%%1", "%%2", "a...", "...c"};
  for (;;) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int n = 1 + pick(3);
    std::vector<std::string> lc, rc;
    for (int i = 0; i < n; ++i) {
      // About half the components are wildcards, put on both sides alike so that each one has a
      // partner; literals are drawn separately for each side.
      if (pick(2)) {
        std::string w = wildComps[pick(8)];
        lc.push_back(w);
        rc.push_back(w);
      } else {
        lc.push_back(kComps[pick(3)]);
        rc.push_back(kComps[pick(3)]);
      }
    }
    // An extra leading component on a quarter of the lines makes the two sides differ in depth. It
    // has to come before the search for "%%1" and "%%2", whose indexes it shifts.
    if (pick(4) == 0) rc.insert(rc.begin(), kComps[pick(3)]);
    int i1 = -1, i2 = -1;
    for (int i = 0; i < static_cast<int>(rc.size()); ++i) {
      if (rc[i] == "%%1") i1 = i;
      if (rc[i] == "%%2") i2 = i;
    }
    // Swapping is possible only when both are present; it makes captures cross over, as in
    // "%%1/%%2" against "%%2/%%1".
    if (i1 >= 0 && i2 >= 0 && pick(2)) std::swap(rc[i1], rc[i2]);
    auto join = [](const std::string& root, const std::vector<std::string>& c) {
      std::string s = root;
      for (size_t i = 0; i < c.size(); ++i) s += (i ? "/" : "") + c[i];
      return s;
    };
    Line line{join(lroot, lc), join(rroot, rc), flags[pick(static_cast<int>(flags.size()))]};
    MapTable t;
    Error e;
    // Random picks can be invalid, for instance with "%%1" twice, so the table's own check filters
    // them and the loop draws again.
    t.Validate(StrRef(line.l.c_str()), StrRef(line.r.c_str()), &e);
    if (!e.Test()) return line;
  }
}

// Gives 1 to maxLines lines. A flag listed twice in flags is drawn twice as often.
std::vector<Line> RandomView(std::mt19937& rng, int maxLines, const std::vector<MapFlag>& flags,
                             const std::string& lroot = "//d/", const std::string& rroot = "//w/") {
  std::vector<Line> v;
  int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxLines));
  for (int i = 0; i < n; ++i) v.push_back(RandomLine(rng, lroot, rroot, flags));
  return v;
}

// Prints the view for a failure message, lowest-ranked line first.
std::string Describe(const std::vector<Line>& v) {
  std::string s;
  for (auto& l : v) s += std::string(1, MapTable::FlagChar(l.flag)) + l.l + " -> " + l.r + "\n";
  return s;
}

// Inserting in vector order makes a line's slot equal to its index, which the MatchAll comparison
// depends on.
void Fill(MapTable& t, const std::vector<Line>& v) {
  for (auto& l : v) t.Insert(StrRef(l.l.c_str()), StrRef(l.r.c_str()), l.flag);
}

// An empty optional means the path is not mapped, which keeps it apart from a translation to empty
// text.
std::optional<std::string> Tr(MapTable& t, MapTableT s, const std::string& p) {
  StrBuf to;
  if (!t.Translate(s, StrRef(p.c_str()), to)) return std::nullopt;
  return std::string(to.Text(), to.Length());
}

std::optional<std::string> Tr(MapApi& m, MapDir d, const std::string& p) {
  StrBuf to;
  if (!m.Translate(StrRef(p.c_str()), to, d)) return std::nullopt;
  return std::string(to.Text(), to.Length());
}

// Compares four lookups with the brute-force answers for each path on both sides: translation,
// check, explode and the list of matching lines.
TEST(MapOracle, TreeSearchAgreesWithTryingEveryLine) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261214);
  auto left = Universe("//d/");
  auto right = Universe("//w/");
  // The same paths with the letters after the root in upper case, every
  // other one, for the rounds that run case-insensitively.
  auto mixed = [](std::vector<std::string> paths) {
    for (size_t i = 0; i < paths.size(); i += 2)
      for (size_t k = 4; k < paths[i].size(); ++k) paths[i][k] = static_cast<char>(std::toupper(static_cast<unsigned char>(paths[i][k])));
    return paths;
  };
  auto leftMixed = mixed(left), rightMixed = mixed(right);
  for (int round = 0; round < 1500; ++round) {
    std::vector<MapFlag> flags = {MfMap, MfMap, MfMap, MfUnmap, MfRemap};
    if (round % 3 == 0) flags.push_back(MfAndmap);
    auto v = RandomView(rng, 10, flags);
    MapTable t;
    Fill(t, v);
    // The oracle's flag and the table's mode have to agree for the round, so foldCase is assigned
    // every time, including back to false.
    foldCase = round % 4 == 1;
    if (foldCase) t.SetCaseSensitivity(1);
    for (MapTableT s : {LHS, RHS}) {
      for (auto& p : s == LHS ? (foldCase ? leftMixed : left) : (foldCase ? rightMixed : right)) {
        std::vector<int> matching = OMatching(v, s, p);
        auto want = OTranslate(v, s, p, matching);
        ASSERT_EQ(Tr(t, s, p), want) << "side " << s << " path " << p << "\n" << Describe(v);
        // Check finds a line exactly when the path translates, so an excluded path must give null.
        MapItem* c = t.Check(s, StrRef(p.c_str()));
        ASSERT_EQ(c != nullptr, want.has_value()) << p << "\n" << Describe(v);

        std::unique_ptr<MapItemArray> ex(t.Explode(s, StrRef(p.c_str())));
        std::vector<std::string> got;
        for (int i = 0; i < ex->Count(); ++i) got.emplace_back(ex->GetTranslation(i)->Text());
        ASSERT_EQ(got, OExplode(v, s, p, matching)) << "explode side " << s << " " << p << "\n" << Describe(v);

        // Unlike the lookups above, this list also contains exclusions and the lines beneath them.
        std::unique_ptr<MapItemArray> all(t.MatchAll(s, StrRef(p.c_str())));
        std::vector<int> slots;
        for (int i = 0; i < all->Count(); ++i) slots.push_back(all->Get(i)->slot);
        ASSERT_EQ(slots, matching) << "all side " << s << " " << p << "\n" << Describe(v);
      }
    }
  }
  // foldCase is shared by the whole file, so the other tests need it switched off again.
  foldCase = false;
}

// MapApi may translate a path only if the raw table leads back to it. With "//d/... -> //w/..."
// below "//d/a -> //w/b", "//d/b" goes to "//w/b", which goes back to "//d/a", so "//d/b" must not
// be mapped.
TEST(MapOracle, DisambiguatedMapKeepsEveryTwoWayTranslation) {
  std::mt19937 rng(7);
  auto left = Universe("//d/");
  auto right = Universe("//w/");
  for (int round = 0; round < 1500; ++round) {
    // Only plain lines and exclusions are drawn, because the conversion below knows just
    // MapInclude and MapExclude.
    auto v = RandomView(rng, 7, {MfMap, MfMap, MfUnmap});
    MapTable raw;
    Fill(raw, v);
    MapApi api;
    for (auto& l : v)
      api.Insert(StrRef(l.l.c_str()), StrRef(l.r.c_str()), l.flag == MfUnmap ? MapExclude : MapInclude);
    for (MapDir d : {MapLeftRight, MapRightLeft}) {
      MapTableT from = d == MapLeftRight ? LHS : RHS;
      MapTableT back = d == MapLeftRight ? RHS : LHS;
      for (auto& p : d == MapLeftRight ? left : right) {
        auto o = Tr(raw, from, p);
        auto got = Tr(api, d, p);
        bool twoWay = o && Tr(raw, back, *o) == p;
        // The failure text of the second branch reads *o, which is sound because it is built only
        // when twoWay is true and o therefore has a value.
        if (got) ASSERT_TRUE(twoWay && *got == *o) << p << "\n" << Describe(v);
        else ASSERT_FALSE(twoWay) << p << " -> " << *o << "\n" << Describe(v);
      }
    }
  }
}

// Joining must equal translating twice: first by m1, then by m2. The two views share the root
// "//w/", where the right side of one meets the left side of the other.
TEST(MapOracle, JoinComposesTranslations) {
  std::mt19937 rng(99);
  auto left = Universe("//d/");
  for (int round = 0; round < 1500; ++round) {
    auto v1 = RandomView(rng, 5, {MfMap, MfMap, MfUnmap}, "//d/", "//w/");
    auto v2 = RandomView(rng, 5, {MfMap, MfMap, MfUnmap}, "//w/", "//c/");
    MapApi m1, m2;
    for (auto& l : v1) m1.Insert(StrRef(l.l.c_str()), StrRef(l.r.c_str()), l.flag == MfUnmap ? MapExclude : MapInclude);
    for (auto& l : v2) m2.Insert(StrRef(l.l.c_str()), StrRef(l.r.c_str()), l.flag == MfUnmap ? MapExclude : MapInclude);
    // Half the rounds join against a table whose tree is already built.
    if (round % 2) {
      StrBuf ignored;
      m2.Translate(StrRef("//w/a"), ignored);
    }
    Error e;
    std::unique_ptr<MapApi> j(MapApi::Join(&m1, MapLeftRight, &m2, MapLeftRight, &e));
    ASSERT_FALSE(e.Test());
    for (auto& p : left) {
      auto q = Tr(m1, MapLeftRight, p);
      // A path that m1 does not map must be missing from the join too, whatever m2 holds.
      std::optional<std::string> want = q ? Tr(m2, MapLeftRight, *q) : std::nullopt;
      ASSERT_EQ(Tr(*j, MapLeftRight, p), want) << p << "\nm1:\n" << Describe(v1) << "m2:\n" << Describe(v2);
    }
  }
}

// The second map acts as a filter on left-side paths. Its own translation is only tested for
// existence, and the result keeps the target that m1 gives.
TEST(MapOracle, RestrictionKeepsWhatTheSecondMapReaches) {
  std::mt19937 rng(4242);
  auto left = Universe("//d/");
  for (int round = 0; round < 1500; ++round) {
    auto v1 = RandomView(rng, 6, {MfMap, MfMap, MfUnmap, MfRemap}, "//d/", "//w/");
    auto v2 = RandomView(rng, 4, {MfMap, MfMap, MfUnmap}, "//d/", "//d/");
    MapTable m1, m2;
    Fill(m1, v1);
    Fill(m2, v2);
    if (round % 2) m2.MakeTree(LHS);  // candidates found through the tree
    std::unique_ptr<MapTable> r(m1.Join(LHS, &m2, LHS));
    // A refused join comes back empty, so this is checked first to tell a refusal from a wrong
    // line.
    ASSERT_EQ(r->JoinError(), 0);
    for (auto& p : left) {
      std::optional<std::string> want = Tr(m2, LHS, p) ? Tr(m1, LHS, p) : std::nullopt;
      ASSERT_EQ(Tr(*r, LHS, p), want) << p << "\nm1:\n" << Describe(v1) << "m2:\n" << Describe(v2);
    }
  }
}

}  // namespace
