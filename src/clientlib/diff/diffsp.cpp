#include "clientlib/diff/diffsp.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/sys/readfile.h"

namespace {

constexpr int64_t kFirstGuessMax = 1 << 20;

inline HashVal Mix(HashVal h, int c) { return h * 293u + static_cast<unsigned char>(c); }

// The same value as Mix over each byte in turn, with the multiplications
// of eight bytes independent of each other.
HashVal HashSpan(HashVal h, const unsigned char* p, offL_t n) {
  constexpr HashVal k1 = 293u, k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1, k5 = k4 * k1, k6 = k5 * k1,
                    k7 = k6 * k1, k8 = k7 * k1;
  for (; n >= 8; p += 8, n -= 8) {
    h = h * k8 + p[0] * k7 + p[1] * k6 + p[2] * k5 + p[3] * k4 + p[4] * k3 + p[5] * k2 + p[6] * k1 + p[7];
  }
  for (; n > 0; ++p, --n) h = h * k1 + *p;
  return h;
}

inline bool IsBlank(int c) { return c == ' ' || c == '\t'; }
inline bool IsEnding(int c) { return c == '\n' || c == '\r'; }
inline bool IsSpaceC(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bytes of one element, read through its sequence's reader.
class Cursor {
 public:
  Cursor(Sequence* s, LineNo l) : r(s->Reader()), left(s->Offset(l + 1) - s->Offset(l)) {
    s->SeekLine(l);
  }
  // The next byte, or -1 at the end of the element.
  int Peek() {
    if (left <= 0 || r->Eof()) return -1;
    return r->Char();
  }
  void Skip() {
    r->Next();
    --left;
  }
  int Get() {
    int c = Peek();
    if (c >= 0) Skip();
    return c;
  }
  offL_t Left() const { return left; }
  void SkipBlanks() {
    while (IsBlank(Peek())) Skip();
  }
  // Whether everything left is white space (blank, tab, CR, LF).
  bool RestIsSpace() {
    for (int c; (c = Get()) >= 0;) {
      if (!IsBlank(c) && !IsEnding(c)) return false;
    }
    return true;
  }

 private:
  ReadFile* r;
  offL_t left;
};

class LineReader : public Sequencer {
 public:
  using Sequencer::Sequencer;

  int Equal(LineNo a, Sequence* B, LineNo b) override {
    offL_t la = A->Offset(a + 1) - A->Offset(a);
    offL_t lb = B->Offset(b + 1) - B->Offset(b);
    if (la != lb) return 0;
    A->SeekLine(a);
    B->SeekLine(b);
    return src->Memcmp(B->Reader(), la) == 0;
  }

  bool ByteExact() const override { return true; }

  // Whole blocks at a time: the line ends are found with memchr and each
  // span is hashed in one pass.
  void Load(Error* e) override {
    std::vector<unsigned char> buf(1 << 16);
    HashVal h = 0;
    bool open = false;
    offL_t pos = src->Tell();
    for (offL_t n; (n = src->Memcpy(reinterpret_cast<char*>(buf.data()), static_cast<offL_t>(buf.size()))) > 0;
         pos += n) {
      const unsigned char* p = buf.data();
      const unsigned char* end = p + n;
      while (p < end) {
        const auto* lf = static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const unsigned char* stop = lf ? lf + 1 : end;
        h = HashSpan(h, p, stop - p);
        open = true;
        p = stop;
        if (!lf) break;
        A->StoreLineAt(h, pos + (stop - buf.data()), e);
        if (e->Test()) return;
        h = 0;
        open = false;
      }
    }
    if (open) A->StoreLineAt(h, pos, e);
  }
};

// Each element ends after a white-space byte.
class WordReader : public LineReader {
 public:
  using LineReader::LineReader;

  void Load(Error* e) override {
    HashVal h = 0;
    bool open = false;
    while (!src->Eof()) {
      int c = src->Get();
      h = Mix(h, c);
      open = true;
      if (IsSpaceC(c)) {
        A->StoreLine(h, e);
        if (e->Test()) return;
        h = 0;
        open = false;
      }
    }
    if (open) A->StoreLine(h, e);
  }
};

class WClassReader : public LineReader {
 public:
  using LineReader::LineReader;

  void Load(Error* e) override {
    HashVal h = 0;
    int prev = 0;
    bool open = false;
    while (!src->Eof()) {
      int c = src->Char();
      int cls = Class(c);
      bool crlf = prev == 1 && cls == 5;
      if (open && cls != prev && !crlf) {
        A->StoreLine(h, e);
        if (e->Test()) return;
        h = 0;
      }
      src->Next();
      h = Mix(h, c);
      open = true;
      // The byte after an LF always starts a new element.
      prev = cls == 5 ? 6 : cls;
    }
    if (open) A->StoreLine(h, e);
  }

 private:
  static int Class(int c) {
    if (c == '\r') return 1;
    if (c == '\n') return 5;
    if (c >= 0x80) return 2;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
    if (IsSpaceC(c)) return 3;
    return 4;
  }
};

// Lines ended by LF, CR or CR LF; the ending counts as one LF.
class DifflReader : public Sequencer {
 public:
  using Sequencer::Sequencer;

  int Equal(LineNo a, Sequence* B, LineNo b) override {
    Cursor x(A, a);
    Cursor y(B, b);
    for (;;) {
      int ca = x.Peek();
      int cb = y.Peek();
      if (ca < 0 || cb < 0) {
        if (ca < 0 && cb < 0) return 1;
        // One ended; the other may only have its line ending left.
        Cursor& rest = ca < 0 ? y : x;
        return testEndEOL && rest.Left() == 1 && IsEnding(rest.Peek());
      }
      if (ca != cb) return IsEnding(ca) || IsEnding(cb);
      x.Skip();
      y.Skip();
    }
  }

  void Load(Error* e) override {
    HashVal h = 0;
    bool open = false;
    while (!src->Eof()) {
      int c = src->Get();
      if (IsEnding(c)) {
        if (c == '\r' && !src->Eof() && src->Char() == '\n') src->Next();
        A->StoreLine(Ending(h), e);
        if (e->Test()) return;
        h = 0;
        open = false;
        continue;
      }
      h = Byte(h, c);
      open = true;
    }
    if (open) A->StoreLine(Last(h), e);
  }

 protected:
  virtual HashVal Byte(HashVal h, int c) { return Mix(h, c); }
  virtual HashVal Ending(HashVal h) { return Mix(h, '\n'); }
  // A last line without an ending hashes as if it had one.
  virtual HashVal Last(HashVal h) { return Ending(h); }

  int testEndEOL = 1;
};

// Runs of blanks and tabs count as one blank; trailing ones not at all.
class DiffbReader : public DifflReader {
 public:
  using DifflReader::DifflReader;

  int Equal(LineNo a, Sequence* B, LineNo b) override {
    Cursor x(A, a);
    Cursor y(B, b);
    for (;;) {
      int ca = x.Peek();
      int cb = y.Peek();
      if (IsBlank(ca) && IsBlank(cb)) {
        x.SkipBlanks();
        y.SkipBlanks();
        continue;
      }
      if (ca < 0 || cb < 0 || ca != cb) break;
      x.Skip();
      y.Skip();
    }
    return x.RestIsSpace() && y.RestIsSpace();
  }

  void Load(Error* e) override {
    blanks = false;
    DifflReader::Load(e);
  }

 protected:
  HashVal Byte(HashVal h, int c) override {
    if (IsBlank(c)) {
      blanks = true;
      return h;
    }
    if (blanks) h = Mix(h, ' ');
    blanks = false;
    return Mix(h, c);
  }
  HashVal Ending(HashVal h) override {
    blanks = false;
    return h;
  }

  bool blanks = false;
};

// Blanks and tabs are ignored wherever they are.
class DiffwReader : public DiffbReader {
 public:
  using DiffbReader::DiffbReader;

  int Equal(LineNo a, Sequence* B, LineNo b) override {
    Cursor x(A, a);
    Cursor y(B, b);
    for (;;) {
      x.SkipBlanks();
      y.SkipBlanks();
      int ca = x.Peek();
      int cb = y.Peek();
      if (ca < 0 || cb < 0 || ca != cb) break;
      x.Skip();
      y.Skip();
    }
    return x.RestIsSpace() && y.RestIsSpace();
  }

 protected:
  HashVal Byte(HashVal h, int c) override { return IsBlank(c) ? h : Mix(h, c); }
};

}  // namespace

Sequence::Sequence(FileSys* f, const DiffFlags& flags, Error* e) {
  readfile = new ReadFile;
  switch (flags.sequence) {
    case DiffFlags::Word:
      sequencer = new WordReader(this, readfile);
      break;
    case DiffFlags::WClass:
      sequencer = new WClassReader(this, readfile);
      break;
    case DiffFlags::DashL:
      sequencer = new DifflReader(this, readfile);
      break;
    case DiffFlags::DashB:
      sequencer = new DiffbReader(this, readfile);
      break;
    case DiffFlags::DashW:
      sequencer = new DiffwReader(this, readfile);
      break;
    default:
      sequencer = new LineReader(this, readfile);
      break;
  }
  readfile->Open(f, e);
  if (e->Test()) return;
  GrowLineBuf(e);
  if (e->Test()) return;
  line[0] = {0, 0};
  sequencer->Load(e);
  // A read that failed ends the file early inside the reader; the sequence
  // of a file that could not be read whole must not pass as its content.
  if (!e->Test() && readfile->Failed()) *e = readfile->GetError();
}

Sequence::~Sequence() {
  delete sequencer;
  delete readfile;
  delete[] line;
}

void Sequence::GrowLineBuf(Error* e) {
  offL_t size = readfile->Size();
  int64_t want;
  if (reallocCount == 0) {
    // A guess of 32 bytes per element, but no more than 16 MB before the
    // file has shown its real line length: a large file of long lines would
    // otherwise hold half its size in unused entries.
    want = std::min<int64_t>(size / 32 + 200, kFirstGuessMax);
  } else if (reallocCount == 1 && lineCount > 0 && line[lineCount].offset > 0) {
    offL_t perElement = line[lineCount].offset / lineCount;
    if (perElement < 1) perElement = 1;
    want = (size / 10 * 13) / perElement;
  } else {
    want = static_cast<int64_t>(lineMax) * 2;
  }
  // Never below what is stored (a file that grew while being read, an
  // estimate from short early lines): room for the entries held, the end
  // offset and the next element.
  int64_t floor = static_cast<int64_t>(lineCount) + 2;
  if (want <= floor) want = std::max<int64_t>(floor, static_cast<int64_t>(lineMax) * 2);
  if (want > INT32_MAX - 1) want = INT32_MAX - 1;
  if (want <= lineCount + 1) {
    errno = ENOMEM;
    e->Sys("new", "out of memory");
    return;
  }
  VarInfo* grown = new (std::nothrow) VarInfo[static_cast<size_t>(want)];
  if (!grown) {
    errno = ENOMEM;
    e->Sys("new", "out of memory");
    return;
  }
  if (line) {
    for (LineNo i = 0; i <= lineCount && i < lineMax; ++i) grown[i] = line[i];
    delete[] line;
  }
  line = grown;
  lineMax = static_cast<LineNo>(want);
  ++reallocCount;
}

void Sequence::StoreLine(HashVal h, Error* e) { StoreLineAt(h, readfile->Tell(), e); }

void Sequence::StoreLineAt(HashVal h, offL_t end, Error* e) {
  if (e->Test()) return;
  if (lineCount + 1 >= lineMax) {
    GrowLineBuf(e);
    if (e->Test()) return;
  }
  line[lineCount].hash = h;
  line[lineCount + 1].offset = end;
  ++lineCount;
}

int Sequence::ProbablyEqual(LineNo a, VSequence* B, LineNo b) {
  return line[a].hash == static_cast<Sequence*>(B)->line[b].hash;
}

int Sequence::Equal(LineNo a, VSequence* B, LineNo b) {
  return ProbablyEqual(a, B, b) && sequencer->Equal(a, static_cast<Sequence*>(B), b);
}

bool Sequence::EqualRun(LineNo x, Sequence* B, LineNo y, LineNo len) {
  if (!sequencer->ByteExact() || !B->sequencer->ByteExact()) return false;
  offL_t bytes = line[x + len].offset - line[x].offset;
  if (bytes != B->line[y + len].offset - B->line[y].offset) return false;
  SeekLine(x);
  B->SeekLine(y);
  return readfile->Memcmp(B->readfile, bytes) == 0;
}

void Sequence::SeekLine(LineNo l) {
  if (l > lineCount) l = lineCount;
  if (l < 0) l = 0;
  readfile->Seek(line[l].offset);
}

int Sequence::CopyLines(LineNo& l, LineNo m, char* buf, int len, LineType lt) {
  if (m > lineCount) m = lineCount;
  offL_t end = line[m].offset;
  offL_t here = readfile->Tell();
  int n = 0;
  if (here < end) n = static_cast<int>(readfile->Textcpy(buf, len, end - here, lt));
  if (readfile->Tell() >= end) l = m;
  return n;
}

bool Sequence::Dump(FILE* out, LineNo, LineNo to, LineType lt) {
  if (to > lineCount) to = lineCount;
  offL_t end = line[to].offset;
  char buf[1024];
  bool endsInLf = true;
  for (offL_t here = readfile->Tell(); here < end; here = readfile->Tell()) {
    offL_t n = readfile->Textcpy(buf, sizeof(buf), end - here, lt);
    if (n <= 0) break;
    std::fwrite(buf, 1, static_cast<size_t>(n), out);
    endsInLf = buf[n - 1] == '\n';
  }
  return endsInLf;
}
