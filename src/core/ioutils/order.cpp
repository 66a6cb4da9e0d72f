/*
 * Compares text with digit runs taken by value, and sorts paths deepest first with that comparison
 * breaking ties. Both strings are cut into digit and non-digit runs and compared pair by pair
 * until one pair differs. Digit runs stay text throughout, so their length cannot overflow an
 * integer.
 */
#include <algorithm>

#include "core/ioutils/ioutils.h"

namespace ioutils {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The longest run from pos of all digits or all non-digits.
std::string_view nextSegment(std::string_view text, size_t pos) {
  // Needs pos below text.size(); the caller checks both positions first.
  bool digits = isDigit(text[pos]);
  size_t end = pos + 1;
  while (end < text.size() && isDigit(text[end]) == digits) ++end;
  return text.substr(pos, end - pos);
}

int sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

int compareNumbers(std::string_view a, std::string_view b) {
  // An all-zero run finds no other character, so the minimum turns npos into the size and leaves
  // an empty view.
  std::string_view strippedA = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view strippedB = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer run is larger: 99 is below 100.
  if (strippedA.size() != strippedB.size()) return strippedA.size() < strippedB.size() ? -1 : 1;
  if (int byBytes = strippedA.compare(strippedB)) return sign(byBytes);
  // Equal values: more leading zeros first, so img007 comes before img7.
  if (a.size() != b.size()) return a.size() > b.size() ? -1 : 1;
  return 0;
}

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  size_t posA = 0;
  size_t posB = 0;
  while (posA < a.size()) {
    if (posB >= b.size()) return 1;
    std::string_view segA = nextSegment(a, posA);
    std::string_view segB = nextSegment(b, posB);
    bool digitsA = isDigit(segA[0]);
    bool digitsB = isDigit(segB[0]);
    if (digitsA != digitsB) return digitsA ? -1 : 1;
    int order = digitsA ? compareNumbers(segA, segB) : sign(segA.compare(segB));
    if (order != 0) return order;
    posA += segA.size();
    posB += segB.size();
  }
  return posB < b.size() ? -1 : 0;
}

void SortPathsByDepthDescThenNaturalAsc(std::vector<RelPath>& paths) {
  struct Keyed {
    size_t depth;
    RelPath path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(paths.size());
  for (RelPath& path : paths) {
    // Counted before the path is moved from.
    size_t depth = size_t(std::count(path.String().begin(), path.String().end(), '/'));
    keyed.push_back(Keyed{depth, std::move(path)});
  }
  // The comparison gives 0 only for identical text, so an unstable sort still has one result.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    if (x.depth != y.depth) return x.depth > y.depth;
    return NaturalCompare(x.path.String(), y.path.String()) < 0;
  });
  for (size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].path);
}

}  // namespace ioutils
