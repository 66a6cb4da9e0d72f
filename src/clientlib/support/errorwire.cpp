// The three forms in which an error travels between client and server.
//
// Dictionary form: "code<i>" and "fmt<i>" per message, the arguments as
// further variables. Packed text: texts fully expanded, every "%" doubled.
// Packed binary: texts and arguments unexpanded, so the reader can go on
// binding. Readers never trust a length, a count or a severity from the
// peer: counts stop at 20, severities at fatal, lengths at the end of input.
#include <cstdint>
#include <cstring>
#include <utility>

#include "clientlib/support/error.h"
#include "clientlib/support/errorpriv.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"

namespace {

constexpr const char* kWalkOffsetVar = "errorMarshall2WalkOffset";

// A peer's severity field, bounded to the severities there are.
ErrorSeverity BoundSeverity(int64_t s) {
  if (s <= 0) return E_EMPTY;
  return s > E_FATAL ? E_FATAL : static_cast<ErrorSeverity>(s);
}

// Decimal text without overflow: magnitudes beyond 2^40 saturate.
int64_t ParseDecimal64(const char* p, const char* end) {
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > (int64_t{1} << 40)) v = int64_t{1} << 40;
  }
  return negative ? -v : v;
}

// A count, length, offset or severity: clamped to the int range.
int ParseDecimal(const char* p, const char* end) {
  int64_t v = ParseDecimal64(p, end);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// A message code is a 32-bit pattern whose decimal text may be negative
// (severity bits from 8 up): keep the low 32 bits.
int ParseCode(const StrPtr& s) {
  return static_cast<int>(static_cast<uint32_t>(ParseDecimal64(s.Text(), s.Text() + s.Length())));
}

int ParseDecimal(const StrPtr& s) { return ParseDecimal(s.Text(), s.Text() + s.Length()); }

// Packed-text integers and strings: "-123" NUL, and a length followed by
// the bytes.
class TextWriter {
 public:
  explicit TextWriter(StrBuf& out) : out_(out) {}
  void Int(int v) {
    out_ << v;
    out_.Extend('\0');
  }
  void String(const StrPtr& s) {
    Int(s.Length());
    out_.Extend(s.Text(), s.Length());
  }

 private:
  StrBuf& out_;
};

class TextReader {
 public:
  explicit TextReader(const StrPtr& in) : p_(in.Text()), end_(in.Text() + in.Length()) {}
  bool AtEnd() const { return p_ >= end_; }
  // No digits read as 0; the field runs to its NUL (or the end).
  int Int() {
    const char* start = p_;
    while (p_ < end_ && *p_) ++p_;
    int v = ParseDecimal(start, p_);
    if (p_ < end_) ++p_;
    return v;
  }
  StrRef String() {
    int n = Int();
    if (n < 0) n = 0;
    if (n > end_ - p_) n = static_cast<int>(end_ - p_);
    StrRef s(p_, n);
    p_ += n;
    return s;
  }

 private:
  const char* p_;
  const char* end_;
};

class BinaryWriter {
 public:
  explicit BinaryWriter(StrBuf& out) : out_(out) {}
  void Int(int v) {
    uint32_t u = static_cast<uint32_t>(v);
    char b[4] = {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff),
                 static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 24) & 0xff)};
    out_.Extend(b, 4);
  }
  void String(const StrPtr& s) {
    Int(s.Length());
    out_.Extend(s.Text(), s.Length());
  }
  void Byte(char c) { out_.Extend(c); }

 private:
  StrBuf& out_;
};

class BinaryReader {
 public:
  explicit BinaryReader(const StrPtr& in) : p_(in.Text()), end_(in.Text() + in.Length()) {}
  int Left() const { return static_cast<int>(end_ - p_); }
  // Fewer than 4 bytes left reads as 0 (and consumes them).
  int Int() {
    if (Left() < 4) {
      p_ = end_;
      return 0;
    }
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p_);
    p_ += 4;
    return static_cast<int>(static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
                            (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24));
  }
  // A length beyond the input takes the rest; a negative one is empty.
  StrRef String() {
    int n = Int();
    if (n < 0) n = 0;
    if (n > Left()) n = Left();
    StrRef s(p_, n);
    p_ += n;
    return s;
  }
  // The NUL that ends a text read in place; false when it is missing.
  bool Terminator() {
    if (p_ >= end_ || *p_ != '\0') return false;
    ++p_;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// "<base><i>"
StrBuf IndexedName(const char* base, int i) {
  StrBuf name;
  name << base << i;
  return name;
}

bool IsArgumentForWire(const StrPtr& name) {
  return !(name == "func" || name.StartsWith("code", 4) || name.StartsWith("fmt", 3));
}

}  // namespace

void Error::EscapePercents(StrBuf& buf, int offset) {
  if (offset < 0) offset = 0;
  int extra = 0;
  for (int i = offset; i < buf.Length(); ++i) extra += buf[i] == '%';
  if (!extra) return;
  StrBuf out;
  out.Append(buf.Text(), offset);
  for (int i = offset; i < buf.Length(); ++i) {
    if (buf[i] == '%') out.Extend('%');
    out.Extend(buf[i]);
  }
  out.Terminate();
  buf = std::move(out);
}

void Error::Marshall1(StrDict& out, int uniquote) const {
  if (!ep) return;
  for (int i = 0; i < ep->errorCount; ++i) {
    out.SetVar(IndexedName("code", i), StrNum(ep->ids[i].code));
    if (uniquote) {
      out.SetVar(IndexedName("fmt", i), StrRef(ep->ids[i].fmt));
    } else {
      StrBuf text;
      StrOps::RmUniquote(text, StrRef(ep->ids[i].fmt));
      out.SetVar(IndexedName("fmt", i), text);
    }
  }
  StrRef name, value;
  for (int i = 0; ep->whichDict->GetVar(i, name, value); ++i)
    if (IsArgumentForWire(name)) out.SetVar(name, value);
}

void Error::UnMarshall1(StrDict& in) {
  Clear();
  ErrorPrivate& p = Private();
  p.Empty();
  p.whichDict = &in;
  p.fmtSource = ErrorPrivate::isShared;
  for (int i = 0; i < ErrorMax; ++i) {
    StrPtr* code = in.GetVar(IndexedName("code", i));
    StrPtr* fmt = in.GetVar(IndexedName("fmt", i));
    if (!code || !fmt) break;
    ErrorId& id = p.ids[p.errorCount++];
    id.code = ParseCode(*code);
    id.fmt = fmt->Text();
    if (id.Severity() >= severity) {
      severity = id.Severity();
      genericCode = id.Generic();
    }
  }
}

void Error::Marshall0(StrBuf& out) const {
  TextWriter w(out);
  if (severity == E_EMPTY || !ep) {
    w.Int(E_EMPTY);
    return;
  }
  w.Int(severity);
  w.Int(genericCode);
  w.Int(ep->errorCount);
  StrBuf block;
  int offsets[ErrorMax];
  for (int i = 0; i < ep->errorCount; ++i) {
    offsets[i] = block.Length();
    StrOps::Expand2(block, StrRef(ep->ids[i].fmt), *ep->whichDict);
    EscapePercents(block, offsets[i]);
    block.Extend('\0');
  }
  for (int i = 0; i < ep->errorCount; ++i) {
    w.Int(ep->ids[i].code & ~0x0f000000);
    w.Int(offsets[i]);
  }
  w.String(block);
}

void Error::UnMarshall0(const StrPtr& in) {
  Clear();
  ErrorPrivate& p = Private();
  p.Empty();
  p.fmtbuf.Clear();
  TextReader r(in);
  ErrorSeverity sev = BoundSeverity(r.Int());
  if (sev == E_EMPTY) return;
  int generic = r.Int() & 0xff;
  int announced = r.Int();
  int offsets[ErrorMax];
  int count = 0;
  // Every announced pair precedes the text block; keep the first 20.
  for (int i = 0; i < announced && !r.AtEnd(); ++i) {
    r.Int();
    int offset = r.Int();
    if (count < ErrorMax) offsets[count++] = offset;
  }
  StrRef block = r.String();
  const char* blockEnd = block.Text() + block.Length();

  StrBuf texts;
  int starts[ErrorMax];
  for (int k = 0; k < count; ++k) {
    starts[k] = texts.Length();
    int offset = offsets[k];
    if (offset < 0 || offset >= block.Length()) {
      texts.Extend('\0');
      continue;
    }
    const char* t = block.Text() + offset;
    const char* tEnd = static_cast<const char*>(std::memchr(t, '\0', static_cast<size_t>(blockEnd - t)));
    if (!tEnd) tEnd = blockEnd;
    // Arguments of a sender that left "%x" placeholders follow the text.
    const char* nextArg = tEnd < blockEnd ? tEnd + 1 : blockEnd;
    StrBuf built;
    for (const char* c = t; c < tEnd; ++c) {
      if (*c != '%') {
        built.Extend(*c);
        continue;
      }
      if (c + 1 < tEnd && c[1] == '%') {
        built.Extend('%');
        ++c;
        continue;
      }
      if (nextArg < blockEnd) {
        const char* argEnd =
            static_cast<const char*>(std::memchr(nextArg, '\0', static_cast<size_t>(blockEnd - nextArg)));
        if (!argEnd) argEnd = blockEnd;
        built.Extend(nextArg, static_cast<int>(argEnd - nextArg));
        nextArg = argEnd < blockEnd ? argEnd + 1 : blockEnd;
      }
      if (c + 1 < tEnd) ++c;
    }
    built.Terminate();
    EscapePercents(built, 0);
    texts.Append(built);
    texts.Extend('\0');
  }
  texts.Terminate();
  p.fmtbuf = std::move(texts);
  for (int k = 0; k < count; ++k) {
    ErrorId id = {ErrorId::Pack(sev, generic, 0, 0, 0), p.fmtbuf.Text() + starts[k]};
    Set(id);
  }
  if (count == 0) {
    severity = sev;
    genericCode = generic;
  }
  p.fmtSource = ErrorPrivate::isFmtBuf;
  p.walk = nullptr;
}

void Error::Marshall2(StrBuf& out) const {
  BinaryWriter w(out);
  if (severity == E_EMPTY || !ep) {
    w.Int(E_EMPTY);
    return;
  }
  w.Int(severity);
  w.Int(genericCode);
  w.Int(ep->errorCount);
  for (int i = 0; i < ep->errorCount; ++i) {
    w.Int(ep->ids[i].code);
    w.String(StrRef(ep->ids[i].fmt));
    w.Byte('\0');
  }
  StrRef name, value;
  for (int i = 0; ep->whichDict->GetVar(i, name, value); ++i) {
    if (name == kWalkOffsetVar) continue;
    w.String(name);
    w.String(value);
  }
  int walkOffset = ep->WalkOffset();
  if (walkOffset >= 0) {
    w.String(StrRef(kWalkOffsetVar));
    w.String(StrNum(walkOffset));
  }
}

void Error::UnMarshall2(const StrPtr& in) {
  Clear();
  ErrorPrivate& p = Private();
  p.Empty();
  p.fmtSource = ErrorPrivate::isShared;
  BinaryReader r(in);
  ErrorSeverity sev = BoundSeverity(r.Int());
  if (sev == E_EMPTY) return;
  severity = sev;
  genericCode = r.Int() & 0xff;
  int announced = r.Int();
  for (int i = 0; i < announced && r.Left() > 0; ++i) {
    int code = r.Int();
    StrRef text = r.String();
    // A text without its NUL cannot be read in place: the form is
    // malformed, and nothing after it can be trusted.
    if (!r.Terminator()) return;
    if (p.errorCount < ErrorMax) p.ids[p.errorCount++] = ErrorId{code, text.Text()};
  }
  while (r.Left() >= 4) {
    StrRef name = r.String();
    if (r.Left() < 4) break;
    StrRef value = r.String();
    p.errorDict.SetVar(name, value);
  }
  StrRef walkName(kWalkOffsetVar);
  if (StrPtr* v = p.errorDict.GetVar(walkName)) {
    int offset = ParseDecimal(*v);
    if (p.errorCount > 0) {
      const char* last = p.ids[p.errorCount - 1].fmt;
      if (offset >= 0 && static_cast<size_t>(offset) < std::strlen(last)) p.walk = last + offset;
    }
    p.errorDict.RemoveVar(walkName);
  }
}
