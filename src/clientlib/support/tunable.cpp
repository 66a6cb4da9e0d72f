#include "clientlib/support/tunable.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

Q7Tunable q7tunable;

Q7Tunable::tunable Q7Tunable::list[] = {
#define TUNABLE(name, def, lo, hi, step, k) \
  {name, 0, def, lo, hi, step, k, def, {}},
#include "clientlib/support/tunables.def"
#undef TUNABLE
    {nullptr, 0, 0, 0, 0, 1, 1, 0, {}},
};

Q7Tunable::stunable Q7Tunable::slist[] = {
    {"security.digest", 0, "sha256", nullptr, {},
     "sha256,sha224,sha384,sha512,sha512_224,sha512_256,sha3_224,sha3_256,sha3_384,sha3_512,blake3,md5,"
     "sha1"},
    {"ssl.client.ca.path", 0, nullptr, nullptr, {}, nullptr},
    {"ssl.keylog.file", 0, nullptr, nullptr, {}, nullptr},
    {nullptr, 0, nullptr, nullptr, {}, nullptr},
};

namespace {
constexpr int kRows = 0
#define TUNABLE(name, def, lo, hi, step, k) +1
#include "clientlib/support/tunables.def"
#undef TUNABLE
    ;
static_assert(kRows == Q7Tunable::NumericCount, "the index space holds 417 numeric tunables");
}  // namespace

namespace {

// Per-thread overrides of the debug categories; -1 is no override.
struct ThreadLevels {
  int level[DT_LAST];
  ThreadLevels() {
    for (int& l : level) l = -1;
  }
};
thread_local ThreadLevels threadLevels;

enum ApplyMode { kGlobal, kThreadLocal, kFromFile };

// The position of the row named by exactly these bytes, or -1.
template <typename Row>
int FindRow(const Row* rows, int count, const char* name, int length) {
  for (int i = 0; i < count; ++i) {
    const char* n = rows[i].name;
    if (static_cast<int>(std::strlen(n)) == length && std::memcmp(n, name, static_cast<size_t>(length)) == 0)
      return i;
  }
  return -1;
}

// Tunables are read by name at the moment of use, on every file and
// connection: the 417 names are found by a binary search over an index
// sorted when the program is compiled (building a hash index at run time
// cost every new connection of a process more than all its look-ups). Of
// two rows with one name the first is found, its pair sorting first.
constexpr std::string_view kNumericNames[] = {
#define TUNABLE(name, def, lo, hi, step, k) name,
#include "clientlib/support/tunables.def"
#undef TUNABLE
};
constexpr auto kNumericByName = [] {
  std::array<std::pair<std::string_view, int>, std::size(kNumericNames)> byName{};
  for (size_t i = 0; i < byName.size(); ++i) byName[i] = {kNumericNames[i], static_cast<int>(i)};
  std::sort(byName.begin(), byName.end());
  return byName;
}();

int FindNumeric(const char* name, int length) {
  std::string_view wanted(name, static_cast<size_t>(length));
  auto it = std::lower_bound(kNumericByName.begin(), kNumericByName.end(), wanted,
                             [](const std::pair<std::string_view, int>& row, std::string_view key) { return row.first < key; });
  return it != kNumericByName.end() && it->first == wanted ? it->second : -1;
}

int FindString(const char* name, int length) {
  return FindRow(q7tunable.GetStringTunable(0), Q7Tunable::StringCount, name, length);
}

// Reads "-"? digits, then an optional unit: k/K multiplies by k (and a
// following m/M by k² more), m/M alone by k². Anything after is ignored;
// no digits read as 0. False when the value leaves the 64-bit range.
bool ReadValue(const char* p, const char* end, int k, int64_t* out) {
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, *p - '0', &v)) return false;
  int64_t kk = k;
  if (p < end && (*p == 'k' || *p == 'K')) {
    if (__builtin_mul_overflow(v, kk, &v)) return false;
    ++p;
    if (p < end && (*p == 'm' || *p == 'M'))
      if (__builtin_mul_overflow(v, kk * kk, &v)) return false;
  } else if (p < end && (*p == 'm' || *p == 'M')) {
    if (__builtin_mul_overflow(v, kk * kk, &v)) return false;
  }
  *out = negative ? -v : v;
  return true;
}

// A value in the row's bounds, rounded up to its step; false when it does
// not fit the tunable at all.
bool Clamp(const Q7Tunable::tunable& t, const char* p, const char* end, int* out) {
  int64_t v;
  if (!ReadValue(p, end, t.k, &v) || v < INT_MIN || v > INT_MAX) return false;
  if (v < t.minVal) v = t.minVal;
  if (v > t.maxVal) v = t.maxVal;
  if (t.modVal > 1 && v % t.modVal) v += t.modVal - ((v % t.modVal) + t.modVal) % t.modVal;
  while (v > INT_MAX) v -= t.modVal;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int Q7Tunable::ThreadLevel(int i) { return threadLevels.level[i]; }

int Q7Tunable::IsSettableFromFile(const char* name, int length) {
  std::string n(name, static_cast<size_t>(length));
  if (n.compare(0, 4, "ssl.") == 0) return 0;
  if (n == "filesys.restrictsymlinks") return 0;
  int i = FindNumeric(name, length);
  return !(i >= 0 && i < DT_LAST);
}

void Q7Tunable::Apply(const char* set, int mode) {
  if (!set) return;
  const char* item = set;
  while (*item) {
    const char* itemEnd = std::strchr(item, ',');
    if (!itemEnd) itemEnd = item + std::strlen(item);
    const char* eq = static_cast<const char*>(std::memchr(item, '=', static_cast<size_t>(itemEnd - item)));
    const char* nameEnd = eq ? eq : itemEnd;
    const char* value = eq ? eq + 1 : itemEnd;
    int nameLength = static_cast<int>(nameEnd - item);
    if (nameLength > 0 && (mode != kFromFile || IsSettableFromFile(item, nameLength))) {
      int i = FindNumeric(item, nameLength);
      int v;
      if (i >= 0 && Clamp(list[i], value, itemEnd, &v)) {
        if (mode == kThreadLocal) {
          if (i < DT_LAST) threadLevels.level[i] = v;
        } else {
          if (!list[i].isSet) list[i].original = list[i].value.load(std::memory_order_relaxed);
          list[i].value.store(v, std::memory_order_relaxed);
          list[i].isSet = 1;
        }
      } else if (i < 0 && mode != kThreadLocal) {
        int s = FindString(item, nameLength);
        if (s >= 0) {
          std::free(slist[s].value);
          size_t n = static_cast<size_t>(itemEnd - value);
          slist[s].value = static_cast<char*>(std::malloc(n + 1));
          std::memcpy(slist[s].value, value, n);
          slist[s].value[n] = '\0';
          slist[s].isSet = 1;
        }
      }
    }
    item = *itemEnd ? itemEnd + 1 : itemEnd;
  }
  Unbuffer();
}

void Q7Tunable::Set(const char* set) { Apply(set, kGlobal); }
void Q7Tunable::SetTLocal(const char* set) { Apply(set, kThreadLocal); }
void Q7Tunable::SetFromConfigFile(const char* set) { Apply(set, kFromFile); }

void Q7Tunable::Unset(const char* name) {
  int length = static_cast<int>(std::strlen(name));
  int i = FindNumeric(name, length);
  if (i >= 0) {
    if (list[i].isSet) {
      list[i].value.store(list[i].original, std::memory_order_relaxed);
      list[i].isSet = 0;
    }
    return;
  }
  int s = FindString(name, length);
  if (s >= 0 && slist[s].isSet) {
    slist[s].isSet = 0;
    std::free(slist[s].value);
    slist[s].value = nullptr;
  }
}

void Q7Tunable::UnsetAll() {
  for (int i = 0; i < NumericCount; ++i) Unset(list[i].name);
  for (int s = 0; s < StringCount; ++s) Unset(slist[s].name);
}

namespace {

// The level of numeric row i (0 for no row): this thread's own debug level
// when it set one, else the process's.
int LevelAt(int i) {
  if (i < 0) return 0;
  if (i < DT_LAST && threadLevels.level[i] != -1) return threadLevels.level[i];
  return Q7Tunable::Value(i);
}

}  // namespace

int Q7TunableRef::Get() const {
  int i = index.load(std::memory_order_relaxed);
  if (i == kUnresolved) {
    i = FindNumeric(name, static_cast<int>(std::strlen(name)));
    index.store(i, std::memory_order_relaxed);
  }
  return LevelAt(i);
}

int Q7Tunable::GetLevel(const char* name) const {
  return LevelAt(FindNumeric(name, static_cast<int>(std::strlen(name))));
}

StrBuf Q7Tunable::GetString(int index) const {
  int s = index - StringBase;
  if (s < 0 || s >= StringCount) return StrBuf();
  const stunable& t = slist[s];
  if (t.isSet && t.value) return StrBuf(t.value);
  return t.def ? StrBuf(t.def) : StrBuf();
}

StrBuf Q7Tunable::GetString(const char* name) const {
  int s = FindString(name, static_cast<int>(std::strlen(name)));
  return s < 0 ? StrBuf() : GetString(StringBase + s);
}

int Q7Tunable::GetIndex(const char* name) const {
  int length = static_cast<int>(std::strlen(name));
  int i = FindNumeric(name, length);
  if (i >= 0) return i;
  int s = FindString(name, length);
  return s < 0 ? -1 : StringBase + s;
}

Q7Tunable::tunable* Q7Tunable::GetTunable(int i) const {
  return i >= 0 && i < NumericCount ? &list[i] : nullptr;
}

Q7Tunable::stunable* Q7Tunable::GetStringTunable(int i) const {
  return i >= 0 && i < StringCount ? &slist[i] : nullptr;
}

int Q7Tunable::IsKnown(const char* name) const {
  int length = static_cast<int>(std::strlen(name));
  if (FindNumeric(name, length) >= 0) return 1;
  return FindString(name, length) >= 0 ? 2 : 0;
}

int Q7Tunable::IsSet(const char* name) const {
  int length = static_cast<int>(std::strlen(name));
  int i = FindNumeric(name, length);
  if (i >= 0) return list[i].isSet || (i < DT_LAST && threadLevels.level[i] != -1);
  int s = FindString(name, length);
  return s >= 0 ? slist[s].isSet : 0;
}

int Q7Tunable::IsNumeric(const char* text) {
  const char* p = text;
  if (*p == '-') ++p;
  if (*p < '0' || *p > '9') return 0;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return 0;
  }
  if (*p == 'k' || *p == 'K') {
    if (v > 2097150) return 0;
    ++p;
  } else if (*p == 'm' || *p == 'M') {
    if (v > 2047) return 0;
    ++p;
  }
  return *p == '\0';
}

int Q7Tunable::IsValid(const char* name, const char* value, Error* e) const {
  int length = static_cast<int>(std::strlen(name));
  int i = FindNumeric(name, length);
  if (i < 0) {
    if (FindString(name, length) >= 0) return 1;
    e->Set(MsgSupp::UnknownTunable) << name;
    return 0;
  }
  const tunable& t = list[i];
  int64_t v;
  const char* end = value + std::strlen(value);
  bool fits = ReadValue(value, end, t.k, &v);
  bool negative = *value == '-';
  if ((!fits && negative) || (fits && v < t.minVal)) {
    e->Set(MsgSupp::TunableValueTooLow) << name << t.minVal;
    return 0;
  }
  if (!fits || v > t.maxVal) {
    e->Set(MsgSupp::TunableValueTooHigh) << name << t.maxVal;
    return 0;
  }
  return 1;
}

void Q7Tunable::SetActive(int i, int v) {
  if (i >= 0 && i < NumericCount) list[i].value.store(v, std::memory_order_relaxed);
}

// Debug output goes to standard error, which is unbuffered; standard output
// carries machine output and may already be in use, when changing its
// buffering is undefined. Flushing keeps what was written before a setting
// changed in order with what follows.
void Q7Tunable::Unbuffer() { std::fflush(stdout); }
