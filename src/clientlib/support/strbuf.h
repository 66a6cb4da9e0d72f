// Counted strings of the client library.
//
// Every string is a pointer to bytes and an unsigned 32-bit length. `StrPtr`
// is the plain view, `StrRef` a view that never owns its bytes, and `StrBuf`
// the growable string that owns its allocation. `StrNum`, `StrHuman` and
// `StrFixed` are small owners for formatted numbers and fixed-size buffers.
//
// Invariants:
// - Every owning string keeps one NUL byte right after its text (at
//   buffer + length), not counted in the length, except between `Extend` or
//   `Alloc` and the next operation that terminates.
// - An empty `StrBuf` points at the shared `nullStrBuf`, which is never
//   written and never freed; the first growth replaces it by an allocation of
//   the buffer's own.
// - The capacity of a `StrBuf` follows fixed growth steps (see `Grow`): code
//   that sizes records after them relies on the exact numbers.
//
// Texts are bytes with no character-set knowledge. The only letters any
// comparison folds are the ASCII letters A to Z. The process-wide case mode
// (`caseUse`) decides how the name and path comparisons treat letter case.
#pragma once

#include <cstdint>

class StrPtr {
 public:
  enum CaseUse { ST_UNIX = 0, ST_WINDOWS = 1, ST_HYBRID = 2 };

  constexpr StrPtr() : buffer(const_cast<char*>("")), length(0) {}

  // Access.
  char* Text() const { return buffer; }
  char* Value() const { return buffer; }
  unsigned char* UText() const { return reinterpret_cast<unsigned char*>(buffer); }
  int Length() const { return static_cast<int>(length); }
  char* End() const { return buffer + length; }
  unsigned char* UEnd() const { return UText() + length; }
  void SetLength(int n) { length = static_cast<uint32_t>(n); }
  void SetEnd(const char* p) { length = static_cast<uint32_t>(p - buffer); }
  char& operator[](int i) const { return buffer[i]; }
  // Copy the text and the NUL after it to dst, or to the end of the
  // NUL-terminated string in dst.
  void StrCpy(char* dst) const;
  void StrCat(char* dst) const;

  // The process-wide case mode.
  static CaseUse CaseUsage() { return caseUse; }
  static bool CaseHybrid() { return caseUse == ST_HYBRID; }
  static void SetCaseFolding(CaseUse mode) {
    caseUse = mode;
    foldingSet = true;
  }
  static bool CaseFoldingAlreadySet() { return foldingSet; }

  // ASCII folding: only A-Z change.
  static int Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }

  // Always folded, up to the first NUL (or at most n bytes).
  static int CCompare(const char* a, const char* b);
  int CCompare(const StrPtr& s) const { return CCompare(buffer, s.buffer); }
  static int CCompareN(const char* a, const char* b, int n);
  int CCompareN(const StrPtr& s, int n) const { return CCompareN(buffer, s.buffer, n); }

  // By the case mode, up to the first NUL.
  static int SCompare(const char* a, const char* b);
  int SCompare(const StrPtr& s) const { return SCompare(buffer, s.buffer); }
  int Compare(const StrPtr& s) const { return SCompare(buffer, s.buffer); }
  // By the case mode: 0 when s begins with this text.
  int SCompareN(const StrPtr& s) const;

  // Natural order: digit runs compare as numbers, letters folded; -1, 0, 1.
  static int NCompare(const char* a, const char* b);
  int NCompare(const StrPtr& s) const { return NCompare(buffer, s.buffer); }

  // Two bytes under the case mode.
  static int SCompareF(unsigned char a, unsigned char b) {
    return caseUse == ST_UNIX ? a - b : Fold(a) - Fold(b);
  }
  static bool SEqualF(unsigned char a, unsigned char b) {
    return caseUse == ST_WINDOWS ? Fold(a) == Fold(b) : a == b;
  }
  static bool SEqual(unsigned char a, unsigned char b) {
    if (a == b) return true;
    if ((a ^ b) != 0x20) return false;
    return SEqualF(a, b);
  }

  // Exact byte order up to the first NUL, as strcmp.
  int XCompare(const StrPtr& s) const;
  // The first `length` bytes of this text against s, as strncmp.
  int XCompareN(const StrPtr& s) const;
  bool operator==(const char* s) const;
  bool operator!=(const char* s) const { return !(*this == s); }
  bool operator<(const char* s) const;
  bool operator<=(const char* s) const;
  bool operator>(const char* s) const;
  bool operator>=(const char* s) const;
  bool operator==(const StrPtr& s) const { return XCompare(s) == 0; }
  bool operator!=(const StrPtr& s) const { return XCompare(s) != 0; }
  bool operator<(const StrPtr& s) const { return XCompare(s) < 0; }
  bool operator<=(const StrPtr& s) const { return XCompare(s) <= 0; }
  bool operator>(const StrPtr& s) const { return XCompare(s) > 0; }
  bool operator>=(const StrPtr& s) const { return XCompare(s) >= 0; }

  // First occurrence of s's text in this text, or null.
  char* Contains(const StrPtr& s) const;
  // 1 when the first (last) n bytes equal s's first n bytes.
  int StartsWith(const char* s, int n) const;
  int EndsWith(const char* s, int n) const;

  // Numbers.
  static int Atoi(const char* p);
  int Atoi() const { return Atoi(buffer); }
  // Leading blanks, optional sign, decimal digits; wraps on overflow.
  static int64_t Atoi64(const char* p);
  int64_t Atoi64() const { return Atoi64(buffer); }
  // Whole text is one number (automatic base); range errors fail. The
  // process's errno is left as it was.
  static bool Atoi64(const char* p, int64_t* v);
  // As above, but trailing text and no number at all are accepted.
  static bool Atoi64Lite(const char* p, int64_t* v);
  static char* Itoa(int v, char* end) { return Itoa64(v, end); }
  // Decimal text written backwards ending with a NUL at end[-1]; the caller
  // provides at least 21 bytes before end. Returns the first character.
  static char* Itoa64(int64_t v, char* end);
  // "0x" and upper-case hexadecimal digits, written backwards the same way.
  static char* Itox(unsigned v, char* end) { return Itox64(v, end); }
  static char* Itox64(uint64_t v, char* end);
  bool IsNumeric(int allowDecimal = 0) const;

 protected:
  char* buffer;
  uint32_t length;

  static CaseUse caseUse;
  static bool foldingSet;
};

// A view on bytes owned elsewhere.
class StrRef : public StrPtr {
 public:
  constexpr StrRef() = default;
  StrRef(const char* p) { Set(p); }
  StrRef(const char* p, int n) { Set(p, n); }
  StrRef(const StrPtr& s) { Set(s); }
  StrRef(const StrRef& s) = default;
  StrRef& operator=(const StrRef& s) = default;
  StrRef& operator=(const StrPtr& s) {
    Set(s);
    return *this;
  }
  StrRef& operator=(const char* p) {
    Set(p);
    return *this;
  }

  void Set(const char* p);
  void Set(const char* p, int n) {
    buffer = const_cast<char*>(p);
    length = static_cast<uint32_t>(n);
  }
  void Set(const StrPtr& s) { Set(s.Text(), s.Length()); }
  void Set(const StrPtr* s) { Set(s->Text(), s->Length()); }
  // Advances the view by n bytes.
  void operator+=(int n) {
    buffer += n;
    length -= static_cast<uint32_t>(n);
  }

  // The empty text.
  static const StrRef null;
  static const StrPtr& Null() { return null; }
};

class StrNum;

class StrBuf : public StrPtr {
 public:
  StrBuf() : StrPtr(), size(0) { buffer = nullStrBuf; }
  StrBuf(const StrBuf& s) : StrBuf() { Set(s); }
  StrBuf(const StrPtr& s) : StrBuf() { Set(s); }
  StrBuf(const char* p) : StrBuf() { Set(p); }
  StrBuf(StrBuf&& s) noexcept;
  ~StrBuf();

  StrBuf& operator=(const StrBuf& s) {
    Set(s);
    return *this;
  }
  StrBuf& operator=(const StrPtr& s) {
    Set(s);
    return *this;
  }
  StrBuf& operator=(const char* p) {
    Set(p);
    return *this;
  }
  StrBuf& operator=(StrBuf&& s) noexcept;

  // Length 0; the allocation is kept (and the NUL after the text holds).
  void Clear() {
    length = 0;
    if (buffer != nullStrBuf) buffer[0] = 0;
  }
  // Frees the allocation and returns to the shared empty state.
  void Reset();

  // Replace the content by a copy.
  void Set(const StrPtr& s);
  void Set(const StrPtr* s) { Set(*s); }
  void Set(const char* p);
  void Set(const char* p, int n);

  // Append; the source may lie inside this buffer.
  void Append(const char* p, int n) {
    // Most appends fit: copy in line (memmove, for a source inside).
    if (uint64_t{length} + static_cast<uint32_t>(n) < size) {
      __builtin_memmove(buffer + length, p, static_cast<uint32_t>(n));
      length += static_cast<uint32_t>(n);
      buffer[length] = 0;
      return;
    }
    AppendSlow(p, n, true);
  }
  void Append(const char* p) { Append(p, static_cast<int>(__builtin_strlen(p))); }
  void Append(const StrPtr* s) { Append(s->Text(), s->Length()); }
  void Append(const StrPtr& s) { Append(s.Text(), s.Length()); }
  // Append from a source known to lie outside this buffer.
  void UAppend(const char* p, int n) {
    if (uint64_t{length} + static_cast<uint32_t>(n) < size) {
      __builtin_memcpy(buffer + length, p, static_cast<uint32_t>(n));
      length += static_cast<uint32_t>(n);
      buffer[length] = 0;
      return;
    }
    AppendSlow(p, n, false);
  }
  void UAppend(const char* p) { UAppend(p, static_cast<int>(__builtin_strlen(p))); }
  void UAppend(const StrPtr* s) { UAppend(s->Text(), s->Length()); }
  void UAppend(const StrPtr& s) { UAppend(s.Text(), s.Length()); }
  // As Append/UAppend, but growth allocates exactly what is needed: for
  // strings built once and then kept.
  void BlockAppend(const char* p, int n);
  void BlockAppend(const char* p);
  void BlockAppend(const StrPtr* s) { BlockAppend(s->Text(), s->Length()); }
  void UBlockAppend(const char* p, int n);
  void UBlockAppend(const char* p);
  void UBlockAppend(const StrPtr* s) { UBlockAppend(s->Text(), s->Length()); }

  // Append bytes without writing a NUL.
  void Extend(const char* p, int n);
  void Extend(char c);
  // Grow the length by n; returns the n new, uninitialised bytes (no NUL).
  char* Alloc(int n);
  char* BlockAlloc(int n);
  // Write a NUL after the text; the length is unchanged.
  void Terminate();
  // Set the first min(length, n) bytes to p[0].
  void Fill(const char* p, int n);
  void Fill(const char* p) { Fill(p, Length()); }

  // Remove trailing, or leading and trailing, spaces (tabs are kept).
  void TruncateBlanks();
  void TrimBlanks();

  // Prefix compression against a previous string: two upper-case hex digits
  // of the shared prefix length (at most 255), then the rest.
  void Compress(const StrPtr* prev);
  void UnCompress(const StrPtr* prev);
  // Tail compression against another path; see the .cpp for the form.
  int EncodeTail(const StrPtr& other, const char* mark);
  int DecodeTail(const StrPtr& other, const char* mark);

  StrBuf& operator<<(const char* p) {
    Append(p);
    return *this;
  }
  StrBuf& operator<<(const StrPtr* s) {
    Append(s);
    return *this;
  }
  StrBuf& operator<<(const StrPtr& s) {
    Append(&s);
    return *this;
  }
  StrBuf& operator<<(const StrNum& n);
  StrBuf& operator<<(int v);
  StrBuf& operator<<(long v);
  StrBuf& operator<<(long long v);
  StrBuf& operator<<(unsigned v);
  StrBuf& operator<<(unsigned long v);

  int BufSize() const { return static_cast<int>(size); }

  // Growth steps. `length` already holds the new length; the required
  // capacity is length + 1; the first oldlen bytes are kept.
  void Grow(int oldlen) { GrowTo(length + 1ULL, static_cast<uint32_t>(oldlen)); }
  void Reserve(int oldlen) { ReserveTo(length + 1ULL, static_cast<uint32_t>(oldlen)); }

  static char nullStrBuf[8];

 private:
  // Amortised growth: from the shared buffer R (+1 when R <= 4095); from an
  // own allocation (3R + 90) / 2, saturating at 0xFFFFFFFF.
  void GrowTo(uint64_t required, uint32_t oldlen);
  // Exact growth to R.
  void ReserveTo(uint64_t required, uint32_t oldlen);
  // A new allocation of capacity bytes keeping the first oldlen bytes.
  void Reallocate(uint64_t capacity, uint32_t oldlen);
  void AppendBytes(const char* p, uint32_t n, bool mayOverlap, bool exact);
  void AppendSlow(const char* p, int n, bool mayOverlap);

  uint32_t size;
};

// The decimal text of a number, held inside the object.
class StrNum : public StrPtr {
 public:
  StrNum() : StrPtr() {}
  StrNum(int v) { Set(v); }
  StrNum(long v) { Set(v); }
  StrNum(long long v) { Set(v); }
  StrNum(const StrNum& n) { Set(n); }
  StrNum& operator=(const StrNum& n) {
    Set(n);
    return *this;
  }
  void Set(int v) { Set(static_cast<long long>(v)); }
  void Set(long v) { Set(static_cast<long long>(v)); }
  void Set(long long v) {
    buffer = Itoa64(v, buf + sizeof(buf));
    length = static_cast<uint32_t>(buf + sizeof(buf) - 1 - buffer);
  }

 private:
  void Set(const StrNum& n);
  char buf[24];
};

// A byte count in human units (B, K, M, G, T, P).
class StrHuman : public StrPtr {
 public:
  StrHuman() : StrPtr() {}
  StrHuman(int64_t v, int64_t f = 1024) {
    buffer = Itoa64(v, buf + sizeof(buf), f);
    length = static_cast<uint32_t>(buf + sizeof(buf) - 1 - buffer);
  }
  StrHuman(const StrHuman&) = delete;
  StrHuman& operator=(const StrHuman&) = delete;

  // f is the unit factor (1000 or 1024). Written backwards ending with a NUL
  // at end[-1]; the caller provides at least 24 bytes.
  static char* Itoa64(int64_t v, char* end, int64_t f);

 private:
  char buf[24];
};

// A heap buffer whose length is the size of its allocation.
class StrFixed : public StrPtr {
 public:
  StrFixed() : StrPtr() { buffer = nullptr; }
  explicit StrFixed(int n);
  StrFixed(const StrFixed&) = delete;
  StrFixed& operator=(const StrFixed&) = delete;
  ~StrFixed();
  // Reallocates (without keeping the content) when n differs.
  void SetBufferSize(int n);
};
