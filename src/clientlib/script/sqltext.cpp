// SQLite's text functions for a script's databases: instr, replace, trim,
// ltrim, rtrim, printf and format answer as SQLite's own do (3.40, whose
// rules are read here: what a text is, where a set's characters end, how a
// format's '*' takes its arguments), in time linear in what they read and
// make. See sqltext.h.
#include "clientlib/script/sqltext.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The longest LIKE or GLOB pattern a script's database takes: one match
// costs the pattern's length times the subject's (a 16 MiB subject against
// 255 bytes: 12.7 s; see docs/security.md for what the limit leaves).
constexpr int kMaxLikePattern = 64;

// What the functions of one database share: the stop check, and the plain
// connection whose printf writes what is not written here. Each
// registration holds a reference; SQLite drops them as the database closes.
struct Steps {
  int (*stop)(void*) = nullptr;
  void* arg = nullptr;
  int refs = 0;
  sqlite3* plain = nullptr;
  // printf(?1, ...) and printf('x' || ?1, ...) by their number of
  // parameters: at 2n and 2n + 1.
  std::vector<sqlite3_stmt*> printfs;
  ~Steps() {
    for (sqlite3_stmt* stmt : printfs) sqlite3_finalize(stmt);
    if (plain) sqlite3_close(plain);
  }
};

void Release(void* p) {
  auto* steps = static_cast<Steps*>(p);
  if (--steps->refs == 0) delete steps;
}

Steps& StepsOf(sqlite3_context* ctx) { return *static_cast<Steps*>(sqlite3_user_data(ctx)); }

size_t LengthLimit(sqlite3_context* ctx) {
  return static_cast<size_t>(sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
}

// Counts the bytes a function has read or written; every kCheckEvery of
// them it asks whether the script must end.
class Budget {
 public:
  explicit Budget(sqlite3_context* ctx) : steps(StepsOf(ctx)) {}
  // False when the script must end.
  bool Spend(size_t bytes) {
    spent += bytes;
    if (spent < kCheckEvery) return true;
    spent = 0;
    return !steps.stop || steps.stop(steps.arg) == 0;
  }

 private:
  static constexpr size_t kCheckEvery = 1 << 16;
  Steps& steps;
  size_t spent = 0;
};

void Interrupted(sqlite3_context* ctx) {
  sqlite3_result_error(ctx, "interrupted", -1);
  sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
}

struct Text {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// The text of v, as SQLite's functions read it; false when there is none:
// v is NULL (the result stays NULL), or its conversion found no memory
// (the result says so).
bool TextOf(sqlite3_context* ctx, sqlite3_value* v, Text& out) {
  out.data = sqlite3_value_text(v);
  if (!out.data) {
    if (sqlite3_value_type(v) != SQLITE_NULL) sqlite3_result_error_nomem(ctx);
    return false;
  }
  out.size = static_cast<size_t>(sqlite3_value_bytes(v));
  return true;
}

// A result made in SQLite's memory (which the memory cap counts), of at
// most max bytes.
class Output {
 public:
  explicit Output(size_t max) : max(max) {}
  ~Output() { sqlite3_free(data); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Room for n bytes more; false, and error set, when there is none.
  bool Reserve(size_t n) {
    if (n > max - size) {
      error = SQLITE_TOOBIG;
      return false;
    }
    if (n <= capacity - size) return true;
    size_t grown = std::max(size + n, std::min(max, 2 * capacity + 64));
    void* moved = sqlite3_realloc64(data, grown);
    if (!moved) {
      error = SQLITE_NOMEM;
      return false;
    }
    data = static_cast<unsigned char*>(moved);
    capacity = grown;
    return true;
  }
  bool Append(const void* bytes, size_t n) {
    if (!Reserve(n)) return false;
    if (n > 0) std::memcpy(data + size, bytes, n);
    size += n;
    return true;
  }
  // count copies of unit (len bytes), made at once: a count too large
  // fails before anything is written.
  bool Repeat(const unsigned char* unit, size_t len, size_t count) {
    size_t n = len * count;
    if (!Reserve(n) || n == 0) return error == SQLITE_OK;
    unsigned char* at = data + size;
    if (len == 1) {
      std::memset(at, unit[0], n);
    } else {
      std::memcpy(at, unit, len);
      for (size_t done = len; done < n; done *= 2) std::memcpy(at + done, at, std::min(done, n - done));
    }
    size += n;
    return true;
  }
  size_t Size() const { return size; }
  // The text made, handed to SQLite.
  void Result(sqlite3_context* ctx) {
    if (!data) {
      sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
      return;
    }
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(data), size, sqlite3_free, SQLITE_UTF8);
    data = nullptr;
  }
  // The failure, as SQLite's functions report it.
  void Failure(sqlite3_context* ctx) const {
    if (error == SQLITE_TOOBIG) {
      sqlite3_result_error_toobig(ctx);
    } else {
      sqlite3_result_error_nomem(ctx);
    }
  }

  int error = SQLITE_OK;

 private:
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  size_t max;
};

// --- instr

// instr(X, Y): the 1-based position of the first Y in X, in characters for
// text and in bytes when both are blobs; 0 when absent, NULL when either is
// NULL, 1 when Y is empty. A blob beside a text is read as text. Text is
// compared where SQLite compares it: at its first byte, whatever it is, and
// then at every byte that is not a continuation byte (0x80 to 0xbf), each
// such place one character further. Found with memmem, linear in X.
void Instr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int haystackType = sqlite3_value_type(argv[0]), needleType = sqlite3_value_type(argv[1]);
  if (haystackType == SQLITE_NULL || needleType == SQLITE_NULL) return;
  auto haystackLen = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  auto needleLen = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  if (needleLen == 0) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  bool isText = true, noMemory = false;
  const unsigned char* h = nullptr;
  const unsigned char* needle = nullptr;
  // Copies of a blob and a text read side by side as texts: the arguments
  // stay as they came.
  sqlite3_value* copies[2] = {nullptr, nullptr};
  if (haystackType == SQLITE_BLOB && needleType == SQLITE_BLOB) {
    isText = false;
    h = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
    needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
  } else if (haystackType != SQLITE_BLOB && needleType != SQLITE_BLOB) {
    h = sqlite3_value_text(argv[0]);
    needle = sqlite3_value_text(argv[1]);
  } else {
    for (int i = 0; i < 2; ++i) copies[i] = sqlite3_value_dup(argv[i]);
    h = copies[0] ? sqlite3_value_text(copies[0]) : nullptr;
    needle = copies[1] ? sqlite3_value_text(copies[1]) : nullptr;
    noMemory = !h || !needle;
    haystackLen = h ? static_cast<size_t>(sqlite3_value_bytes(copies[0])) : 0;
    needleLen = needle ? static_cast<size_t>(sqlite3_value_bytes(copies[1])) : 0;
  }
  if (noMemory || !needle || (haystackLen > 0 && !h)) {
    sqlite3_result_error_nomem(ctx);
  } else {
    sqlite3_int64 position = 0;
    for (size_t from = 0; needleLen <= haystackLen && from <= haystackLen - needleLen;) {
      const void* hit = memmem(h + from, haystackLen - from, needle, needleLen);
      if (!hit) break;
      size_t at = static_cast<size_t>(static_cast<const unsigned char*>(hit) - h);
      if (isText && at > 0 && (h[at] & 0xc0) == 0x80) {
        from = at + 1;
        continue;
      }
      position = 1;
      for (size_t i = 1; i <= at; ++i) position += !isText || (h[i] & 0xc0) != 0x80;
      break;
    }
    sqlite3_result_int64(ctx, position);
  }
  for (sqlite3_value* copy : copies) sqlite3_value_free(copy);
}

// --- replace

// replace(X, Y, Z): X with every Y, left to right and not overlapping,
// made Z. X unchanged (and of its own type) when Y is empty or starts with
// a NUL; an error when the text would be longer than the length limit.
void Replace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Text str, pattern, with;
  if (!TextOf(ctx, argv[0], str) || !TextOf(ctx, argv[1], pattern)) return;
  if (pattern.data[0] == 0) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  if (!TextOf(ctx, argv[2], with)) return;
  size_t limit = LengthLimit(ctx);
  if (str.size >= limit) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  Output out(limit);
  Budget budget(ctx);
  size_t from = 0;
  for (;;) {
    const void* hit = from < str.size ? memmem(str.data + from, str.size - from, pattern.data, pattern.size) : nullptr;
    size_t at = hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - str.data) : str.size;
    if (!out.Append(str.data + from, at - from) || (hit && !out.Append(with.data, with.size))) {
      out.Failure(ctx);
      return;
    }
    if (!hit) break;
    if (!budget.Spend(at - from + pattern.size + with.size)) {
      Interrupted(ctx);
      return;
    }
    from = at + pattern.size;
  }
  out.Result(ctx);
}

// --- trim, ltrim and rtrim

constexpr uint32_t kNone = UINT32_MAX;

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The end of the character at z, as SQLite steps through a set: one byte,
// and after a byte from 0xc0 up every continuation byte that follows.
const unsigned char* SkipChar(const unsigned char* z) {
  if (*z++ >= 0xc0) {
    while (IsContinuation(*z)) ++z;
  }
  return z;
}

// The characters of a trim's set, which ends at its first NUL. SQLite tries
// them in the set's order and trims the first that matches, so each
// character is kept with the place where it first stands.
class TrimSet {
 public:
  TrimSet() { std::fill(std::begin(single), std::end(single), kNone); }
  ~TrimSet() { sqlite3_free(multi); }
  TrimSet(const TrimSet&) = delete;
  TrimSet& operator=(const TrimSet&) = delete;

  // False, with the result set, when there is no memory for the set.
  bool Build(sqlite3_context* ctx, const unsigned char* set);
  // Calls visit(length, place) for every character of the set that text
  // (size bytes) starts with, shortest first.
  template <class Visit>
  void Starts(const unsigned char* text, size_t size, Visit visit) const;
  uint32_t PlaceOfByte(unsigned char c) const { return single[c]; }
  // Whether every character of the set is one byte (a space, digits, any
  // set of ASCII): then trimming is a scan of bytes.
  bool OnlyBytes() const { return count == 0; }

 private:
  struct Char {
    const unsigned char* bytes;
    uint32_t size;
    uint32_t place;
  };
  static bool Before(const Char& a, const Char& b) {
    int order = std::memcmp(a.bytes, b.bytes, std::min(a.size, b.size));
    if (order != 0) return order < 0;
    return a.size != b.size ? a.size < b.size : a.place < b.place;
  }
  static bool Same(const Char& a, const Char& b) {
    return a.size == b.size && std::memcmp(a.bytes, b.bytes, a.size) == 0;
  }

  uint32_t single[256];  // the place of each one-byte character
  // The longer characters, sorted by their bytes, each once.
  Char* multi = nullptr;
  size_t count = 0;
};

bool TrimSet::Build(sqlite3_context* ctx, const unsigned char* set) {
  size_t chars = 0, longer = 0;
  for (const unsigned char* z = set; *z; ++chars) {
    const unsigned char* start = z;
    z = SkipChar(z);
    longer += z - start > 1;
  }
  // SQLite's own holds a pointer and a length for each character, within
  // the length limit.
  if (chars * (sizeof(char*) + sizeof(unsigned)) > LengthLimit(ctx)) {
    sqlite3_result_error_toobig(ctx);
    return false;
  }
  if (longer > 0) {
    multi = static_cast<Char*>(sqlite3_malloc64(longer * sizeof(Char)));
    if (!multi) {
      sqlite3_result_error_nomem(ctx);
      return false;
    }
  }
  uint32_t place = 0;
  for (const unsigned char* z = set; *z; ++place) {
    const unsigned char* start = z;
    z = SkipChar(z);
    auto size = static_cast<uint32_t>(z - start);
    if (size == 1) {
      if (single[*start] == kNone) single[*start] = place;
      continue;
    }
    Char c{start, size, place};
    // A run of one character is common, and costs nothing to fold here.
    if (count == 0 || !Same(multi[count - 1], c)) multi[count++] = c;
  }
  std::sort(multi, multi + count, Before);
  count = static_cast<size_t>(std::unique(multi, multi + count, Same) - multi);
  return true;
}

template <class Visit>
void TrimSet::Starts(const unsigned char* text, size_t size, Visit visit) const {
  if (size == 0) return;
  if (single[text[0]] != kNone) visit(size_t{1}, single[text[0]]);
  // The range of the longer characters that start with text's first d
  // bytes; the one that is exactly those bytes sorts first.
  const Char* lo = multi;
  const Char* hi = multi + count;
  for (size_t d = 0; lo != hi; ++d) {
    if (lo->size == d) {
      visit(d, lo->place);
      if (++lo == hi) return;
    }
    if (d == size) return;
    unsigned char b = text[d];
    lo = std::lower_bound(lo, hi, b, [d](const Char& c, unsigned char v) { return c.bytes[d] < v; });
    hi = std::upper_bound(lo, hi, b, [d](unsigned char v, const Char& c) { return v < c.bytes[d]; });
  }
}

// How many bytes at text's start go: the first character of the set that
// the text starts with, again and again.
bool TrimStart(const TrimSet& set, const unsigned char* text, size_t size, Budget& budget, size_t& start) {
  start = 0;
  if (set.OnlyBytes()) {
    while (start < size && set.PlaceOfByte(text[start]) != kNone) ++start;
    return true;
  }
  while (start < size) {
    uint32_t best = kNone;
    size_t len = 0;
    set.Starts(text + start, size - start, [&](size_t l, uint32_t place) {
      if (place < best) {
        best = place;
        len = l;
      }
    });
    if (best == kNone) return true;
    start += len;
    if (!budget.Spend(len)) return false;
  }
  return true;
}

// Where text ends once the set's characters are trimmed from its end. A
// character of the set that text ends with is one byte, or a byte from
// 0xc0 up with all the continuation bytes that end the text: of the two,
// the one first in the set goes. The longer one's candidates, as the end
// moves back through a run of continuation bytes, are found in one pass
// from the run's first byte.
bool TrimEnd(const TrimSet& set, const unsigned char* text, size_t size, Budget& budget, size_t& end) {
  end = size;
  if (set.OnlyBytes()) {
    while (end > 0 && set.PlaceOfByte(text[end - 1]) != kNone) --end;
    return true;
  }
  std::vector<std::pair<size_t, uint32_t>> whole;
  while (end > 0) {
    size_t run = 0;
    while (run < end && IsContinuation(text[end - 1 - run])) ++run;
    if (!budget.Spend(run + 1)) return false;
    if (run == 0) {
      if (set.PlaceOfByte(text[end - 1]) == kNone) return true;
      --end;
      continue;
    }
    size_t lead = end - 1 - run;
    whole.clear();
    if (run < end && text[lead] >= 0xc0) {
      set.Starts(text + lead, end - lead, [&](size_t l, uint32_t place) { whole.emplace_back(l, place); });
    }
    size_t k = whole.size();
    for (size_t r = run; r > 0; --r) {
      // The text ends at lead + 1 + r.
      while (k > 0 && whole[k - 1].first > r + 1) --k;
      uint32_t longer = k > 0 && whole[k - 1].first == r + 1 ? whole[k - 1].second : kNone;
      uint32_t one = set.PlaceOfByte(text[end - 1]);
      if (longer < one) {
        end = lead;
        break;
      }
      if (one == kNone) return true;
      --end;
    }
  }
  return true;
}

// trim(X [, Y]): X without the characters of Y (a space when there is no
// Y) at its start (left), its end (right) or both; NULL when X or Y is.
void TrimSides(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool left, bool right) {
  Text in, chars;
  if (!TextOf(ctx, argv[0], in)) return;
  if (argc == 1) {
    chars.data = reinterpret_cast<const unsigned char*>(" ");
  } else if (!TextOf(ctx, argv[1], chars)) {
    return;
  }
  TrimSet set;
  if (!set.Build(ctx, chars.data)) return;
  Budget budget(ctx);
  size_t start = 0, end = in.size;
  if ((left && !TrimStart(set, in.data, in.size, budget, start)) ||
      (right && !TrimEnd(set, in.data + start, in.size - start, budget, end))) {
    Interrupted(ctx);
    return;
  }
  if (right) end += start;
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in.data + start), end - start, SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

void Trim(sqlite3_context* ctx, int argc, sqlite3_value** argv) { TrimSides(ctx, argc, argv, true, true); }
void LTrim(sqlite3_context* ctx, int argc, sqlite3_value** argv) { TrimSides(ctx, argc, argv, true, false); }
void RTrim(sqlite3_context* ctx, int argc, sqlite3_value** argv) { TrimSides(ctx, argc, argv, false, true); }

// --- printf and format

// SQLite's printf writes %.Nc by appending the character N times, a call
// each, and goes on after its output has failed: 2^31 calls for
// printf('%.*c', 2147483647, 'x'). A %c of more than kWrittenHere copies is
// written here at once (a count too large fails before anything is
// written); the rest of the format is written by SQLite's own printf on a
// plain connection, the script's database having this function in its
// place, so every other conversion is SQLite's.
constexpr int kWrittenHere = 1024;

// One conversion of a format.
struct Conversion {
  size_t start = 0;  // its '%'
  size_t end = 0;    // after its type
  char type = 0;
  bool left = false;
  int width = 0;
  int precision = -1;
  int argument = 0;  // the argument a 'c' takes (none when past the last)
};

// Reads a format as SQLite's printf reads it, taking the arguments of its
// '*' widths and precisions as that does (missing ones are 0).
class FormatReader {
 public:
  FormatReader(const char* format, int argc, sqlite3_value** argv) : format(format), argc(argc), argv(argv) {}
  // The next conversion; false at the format's end, or where SQLite stops
  // writing: a type it does not know, or one it keeps to itself.
  bool Next(Conversion& c);
  // The first argument the conversions after the last one read take.
  int NextArgument() const { return next; }

 private:
  // The conversions that take an argument, those that take none, and
  // SQLite's own (the output stops there, as at a type it does not know).
  static constexpr const char* kTakeOne = "dsgzqQwcouxXfeEGipr";
  static constexpr const char* kTakeNone = "n%";

  int IntArgument() {
    if (next >= argc) return 0;
    return static_cast<int>(sqlite3_value_int64(argv[next++]));
  }
  // The flags, width, precision and length of the conversion at format[i]
  // (after its '%'); i ends at its type.
  void ReadSpec(Conversion& c, size_t& i);

  const char* format;
  int argc;
  sqlite3_value** argv;
  int next = 1;
  size_t pos = 0;
};

void FormatReader::ReadSpec(Conversion& c, size_t& i) {
  char ch = format[i];
  bool done = false;
  do {
    switch (ch) {
      case '-':
        c.left = true;
        break;
      case '+': case ' ': case '#': case '!': case '0': case ',':
        break;
      case 'l':
        ch = format[++i];
        if (ch == 'l') ch = format[++i];
        done = true;
        break;
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        uint32_t wx = static_cast<uint32_t>(ch - '0');
        while ((ch = format[++i]) >= '0' && ch <= '9') wx = wx * 10 + static_cast<uint32_t>(ch - '0');
        c.width = static_cast<int>(wx & 0x7fffffff);
        if (ch != '.' && ch != 'l') {
          done = true;
        } else {
          --i;
        }
        break;
      }
      case '*':
        c.width = IntArgument();
        if (c.width < 0) {
          c.left = true;
          c.width = c.width >= -2147483647 ? -c.width : 0;
        }
        if ((ch = format[i + 1]) != '.' && ch != 'l') {
          ch = format[++i];
          done = true;
        }
        break;
      case '.':
        ch = format[++i];
        if (ch == '*') {
          c.precision = IntArgument();
          if (c.precision < 0) c.precision = c.precision >= -2147483647 ? -c.precision : -1;
          ch = format[++i];
        } else {
          uint32_t px = 0;
          for (; ch >= '0' && ch <= '9'; ch = format[++i]) px = px * 10 + static_cast<uint32_t>(ch - '0');
          c.precision = static_cast<int>(px & 0x7fffffff);
        }
        if (ch == 'l') {
          --i;
        } else {
          done = true;
        }
        break;
      default:
        done = true;
        break;
    }
  } while (!done && (ch = format[++i]) != 0);
}

bool FormatReader::Next(Conversion& c) {
  const char* percent = std::strchr(format + pos, '%');
  // A '%' that ends the format is written as it is.
  if (!percent || percent[1] == 0) return false;
  c = Conversion{};
  c.start = static_cast<size_t>(percent - format);
  size_t i = c.start + 1;
  ReadSpec(c, i);
  c.type = format[i];
  c.end = i + 1;
  pos = c.end;
  if (c.type == 0) return false;
  if (std::strchr(kTakeNone, c.type)) return true;
  if (!std::strchr(kTakeOne, c.type)) return false;
  c.argument = next;
  if (next < argc) ++next;
  return true;
}

// The statement of the plain connection that runs printf over n
// parameters, its format prefixed with one character when prefixed.
sqlite3_stmt* PlainPrintf(Steps& steps, sqlite3* db, int n, bool prefixed) {
  if (!steps.plain && sqlite3_open_v2(":memory:", &steps.plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
                          SQLITE_OK) {
    return nullptr;
  }
  sqlite3_limit(steps.plain, SQLITE_LIMIT_LENGTH, sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1));
  auto slot = static_cast<size_t>(2 * n + (prefixed ? 1 : 0));
  if (steps.printfs.size() <= slot) steps.printfs.resize(slot + 1, nullptr);
  if (!steps.printfs[slot]) {
    std::string sql = prefixed ? "select printf('x' || ?1" : "select printf(?1";
    for (int i = 2; i <= n; ++i) sql += ",?" + std::to_string(i);
    sql += ")";
    sqlite3_prepare_v2(steps.plain, sql.c_str(), -1, &steps.printfs[slot], nullptr);
  }
  return steps.printfs[slot];
}

// Runs SQLite's printf over format (size bytes) and the count arguments at
// argv, the format prefixed with one character when prefixed (so that its
// result is NULL only when its output failed); the statement, on its row,
// or null with the result set to the failure.
sqlite3_stmt* RunPlainPrintf(sqlite3_context* ctx, const char* format, size_t size, sqlite3_value** argv, int count,
                             bool prefixed) {
  sqlite3_stmt* stmt = PlainPrintf(StepsOf(ctx), sqlite3_context_db_handle(ctx), count + 1, prefixed);
  if (!stmt) {
    sqlite3_result_error_nomem(ctx);
    return nullptr;
  }
  sqlite3_bind_text64(stmt, 1, format, size, SQLITE_STATIC, SQLITE_UTF8);
  for (int i = 0; i < count; ++i) sqlite3_bind_value(stmt, i + 2, argv[i]);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return stmt;
  if (rc == SQLITE_NOMEM) {
    sqlite3_result_error_nomem(ctx);
  } else {
    sqlite3_result_error(ctx, sqlite3_errmsg(sqlite3_db_handle(stmt)), -1);
    sqlite3_result_error_code(ctx, rc);
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return nullptr;
}

void DonePlainPrintf(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

// Appends SQLite's printf of format (size bytes) over the count arguments
// at argv. False when it failed: the result is then set (NULL when the
// text grew too long, as SQLite's printf answers).
bool AppendPlainPrintf(sqlite3_context* ctx, Output& out, const char* format, size_t size, sqlite3_value** argv,
                       int count) {
  if (size == 0) return true;
  sqlite3_stmt* stmt = RunPlainPrintf(ctx, format, size, argv, count, true);
  if (!stmt) return false;
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  size_t made = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
  bool appended = text && made > 0 && out.Append(text + 1, made - 1);
  DonePlainPrintf(stmt);
  if (!appended && out.error == SQLITE_NOMEM) out.Failure(ctx);
  return appended;
}

// Appends a %c of many copies: its character is the first of its argument
// (a byte, and up to three continuation bytes after one from 0xc0 up), a
// NUL when there is none; its width counts characters. Room for all of it
// is had first (a count too large fails before anything is written); the
// copies are then written a mebibyte at a time, asking budget between.
// SQLITE_OK, SQLITE_INTERRUPT, or out's failure.
int AppendRepeated(Output& out, const Conversion& c, int argc, sqlite3_value** argv, Budget& budget) {
  const unsigned char* arg = c.argument < argc ? sqlite3_value_text(argv[c.argument]) : nullptr;
  unsigned char ch[4] = {0, 0, 0, 0};
  size_t len = 1;
  if (arg) {
    ch[0] = *arg++;
    if (ch[0] >= 0xc0) {
      while (len < 4 && IsContinuation(*arg)) ch[len++] = *arg++;
    }
  }
  const unsigned char space = ' ';
  size_t pad = c.width > c.precision ? static_cast<size_t>(c.width - c.precision) : 0;
  auto copies = static_cast<size_t>(c.precision);
  if (!out.Reserve(pad + len * copies)) return out.error;
  if (!c.left) out.Repeat(&space, 1, pad);
  while (copies > 0) {
    size_t now = std::min(copies, (size_t{1} << 20) / len);
    out.Repeat(ch, len, now);
    copies -= now;
    if (!budget.Spend(now * len)) return SQLITE_INTERRUPT;
  }
  if (c.left) out.Repeat(&space, 1, pad);
  return SQLITE_OK;
}

// printf(FORMAT, ...) and format(FORMAT, ...): SQLite's, with its long %c
// written here. NULL when FORMAT is NULL, when nothing is written, and
// when the text would reach the length limit.
void Printf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1) return;
  Text format;
  if (!TextOf(ctx, argv[0], format)) return;
  const char* text = reinterpret_cast<const char*>(format.data);
  FormatReader reader(text, argc, argv);
  Conversion c;
  // SQLite's printf fails once its text reaches the length limit.
  Output out(std::max<size_t>(LengthLimit(ctx), 1) - 1);
  Budget budget(ctx);
  size_t plainFrom = 0;
  int plainArgument = 1;
  bool split = false;
  while (reader.Next(c)) {
    if (c.type != 'c' || c.precision <= kWrittenHere) continue;
    split = true;
    if (!AppendPlainPrintf(ctx, out, text + plainFrom, c.start - plainFrom, argv + plainArgument,
                           argc - plainArgument)) {
      return;
    }
    int rc = AppendRepeated(out, c, argc, argv, budget);
    if (rc == SQLITE_INTERRUPT) Interrupted(ctx);
    if (rc == SQLITE_NOMEM) out.Failure(ctx);
    if (rc != SQLITE_OK) return;
    plainFrom = c.end;
    plainArgument = reader.NextArgument();
  }
  if (!split) {
    sqlite3_stmt* stmt = RunPlainPrintf(ctx, text, std::strlen(text), argv + 1, argc - 1, false);
    if (!stmt) return;
    sqlite3_result_value(ctx, sqlite3_column_value(stmt, 0));
    DonePlainPrintf(stmt);
    return;
  }
  if (!AppendPlainPrintf(ctx, out, text + plainFrom, std::strlen(text + plainFrom), argv + plainArgument,
                         argc - plainArgument)) {
    return;
  }
  out.Result(ctx);
}

using Function = void (*)(sqlite3_context*, int, sqlite3_value**);

// As SQLite registers its own: each gives the same result for the same
// arguments, and has no side effect, so views, triggers, CHECK
// constraints, generated columns and indexes may use it under an untrusted
// schema (`PRAGMA trusted_schema=OFF`).
constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

const struct {
  const char* name;
  int args;
  Function function;
} kFunctions[] = {
    {"instr", 2, Instr},   {"replace", 3, Replace}, {"trim", 1, Trim},    {"trim", 2, Trim},
    {"ltrim", 1, LTrim},   {"ltrim", 2, LTrim},     {"rtrim", 1, RTrim},  {"rtrim", 2, RTrim},
    {"printf", -1, Printf}, {"format", -1, Printf},
};

}  // namespace

int BoundTextSteps(sqlite3* db, int (*stop)(void*), void* arg) {
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePattern);
  auto* steps = new Steps;
  steps->stop = stop;
  steps->arg = arg;
  // Held while the functions are made: a registration that fails drops its
  // own reference at once.
  steps->refs = 1;
  int rc = SQLITE_OK;
  for (const auto& f : kFunctions) {
    ++steps->refs;
    rc = sqlite3_create_function_v2(db, f.name, f.args, kFlags, steps, f.function, nullptr, nullptr, Release);
    if (rc != SQLITE_OK) break;
  }
  Release(steps);
  return rc;
}
