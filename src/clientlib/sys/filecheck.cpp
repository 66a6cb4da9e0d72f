// File type detection from a file's status and a sample of its first
// bytes.
#include <cstring>
#include <memory>
#include <vector>

#include "clientlib/i18n/charcvt.h"
#include "clientlib/i18n/charvalid.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/filesys.h"

namespace {

using UChar = unsigned char;

// Signatures of formats that compress already: such files are stored as
// they are.
struct Magic {
  const char* bytes;
  size_t length;
};
constexpr Magic gifMagic{"GIF", 3};
constexpr Magic jpgMagic{"\xFF\xD8\xFF\xEE", 4};
constexpr Magic jpegMagic{"\xFF\xD8\xFF\xE0", 4};
constexpr Magic exifMagic{"\xFF\xD8\xFF\xE1", 4};
constexpr Magic gzipMagic{"\x1F\x8B", 2};
constexpr Magic pkzipMagic{"PK\x03\x04", 4};
constexpr Magic compaMagic{"\xFF\x1F", 2};
constexpr Magic comprMagic{"\x1F\x9D", 2};
constexpr Magic pdfMagic{"%PDF-", 5};
constexpr Magic compressed[] = {gifMagic, jpgMagic, jpegMagic, exifMagic, gzipMagic, pkzipMagic, compaMagic, comprMagic};

bool StartsWith(const std::vector<char>& sample, int n, const Magic& m) {
  return static_cast<size_t>(n) >= m.length && !memcmp(sample.data(), m.bytes, m.length);
}

// The whole sample is valid UTF-8. A sample that filled its buffer may end
// inside a character the file goes on with; that does not make it invalid.
bool ValidUtf8(const std::vector<char>& sample, int n) {
  CharSetUTF8Valid v;
  int r = v.Valid(sample.data(), n, nullptr);
  return r == 1 || (r == 3 && static_cast<size_t>(n) == sample.size());
}

bool IsWide(int cs, int first, int last) { return cs >= first && cs <= last; }

bool Utf16Set(int cs) { return cs == CharSetApi::UTF_16 || IsWide(cs, CharSetApi::UTF_16_LE, CharSetApi::UTF_16_BOM); }

bool Utf32Set(int cs) { return IsWide(cs, CharSetApi::UTF_32, CharSetApi::UTF_32_BOM); }

enum Verdict { kAnswer, kBinary, kUnicode, kUnicodeHigh };

// Converts the sample from cs to UTF-8 into a buffer of factor x N bytes.
// False when there is no converter; *unmapped when the sample holds a
// byte sequence the set has no character for.
bool ConvertSample(int cs, const std::vector<char>& sample, int n, int factor, std::vector<char>& out, int* outLen,
                   bool* unmapped) {
  std::unique_ptr<CharSetCvt> cvt(
      CharSetCvt::FindCvt(static_cast<CharSetApi::CharSet>(cs), CharSetApi::UTF_8));
  if (!cvt) return false;
  cvt->IgnoreBOM();
  out.assign(static_cast<size_t>(factor) * sample.size() + 4, 0);
  const char* s = sample.data();
  char* t = out.data();
  cvt->Cvt(&s, sample.data() + n, &t, out.data() + out.size());
  *outLen = static_cast<int>(t - out.data());
  *unmapped = cvt->LastErr() == CharSetCvt::CvtUnmappable;
  return true;
}

}  // namespace

FileSysType FileSys::CheckType(int scan) {
  int size = scan < 0 || q7tunable.IsSet("filesys.binaryscan") ? q7tunable.GetLevel("filesys.binaryscan") : scan;

  int st = Stat();
  if (st & FSS_SYMLINK) return FST_SYMLINK;
  if (!(st & FSS_EXISTS)) return FST_MISSING;
  if (st & FSS_DIRECTORY) return FST_DIRECTORY;
  if (st & FSS_SPECIAL) return FST_SPECIAL;
  if (st & FSS_EMPTY) return FST_EMPTY;

  Error e;
  Open(FOM_READ, &e);
  if (e.GetSeverity() >= E_WARN) return FST_CANTTELL;
  std::vector<char> sample(static_cast<size_t>(size > 0 ? size : 1));
  int n = Read(sample.data(), size, &e);
  Error closeErr;
  Close(&closeErr);
  if (n <= 0 || e.Test()) return FST_EMPTY;
  bool exec = (st & FSS_EXECUTABLE) != 0;

  bool control = false, nul = false, high = false;
  for (int i = 0; i < n; ++i) {
    UChar b = static_cast<UChar>(sample[static_cast<size_t>(i)]);
    if (b >= 0x80)
      high = true;
    else if (b <= 0x08 || (b >= 0x0E && b <= 0x1F) || b == 0x7F)
      control = true;
    if (!b) nul = true;
  }

  int detectUtf8 = q7tunable.GetLevel("filesys.detectutf8");
  int detectUnicode = q7tunable.GetLevel("filesys.detectunicode");
  const UChar* u = reinterpret_cast<const UChar*>(sample.data());
  int candidate = FST_TEXT;
  bool utf8Mark = false;

  // The decision steps, each ending in an answer (the candidate), binary,
  // or the Unicode decision (with or without high bytes).
  auto decide = [&]() -> Verdict {
    if (StartsWith(sample, n, pdfMagic)) return kBinary;
    if (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
      if (control) return kBinary;
      candidate = detectUtf8 >= 1 && ValidUtf8(sample, n) ? FST_UTF8 : FST_TEXT;
      utf8Mark = true;
    }
    // A conversion test: implausible text (fewer than one white-space
    // character in 40) is binary.
    auto conversionTest = [&](int cs, int kind) -> Verdict {
      std::vector<char> out;
      int len = 0;
      bool unmapped = false;
      if (!ConvertSample(cs, sample, n, 2, out, &len, &unmapped)) {
        if (kind == FST_UNICODE) return high ? kUnicodeHigh : kUnicode;
        candidate = kind;
        return kAnswer;
      }
      if (unmapped) return kBinary;
      long chars = 0, spaces = 0;
      for (int i = 0; i < len; ++i) {
        UChar c = static_cast<UChar>(out[static_cast<size_t>(i)]);
        if ((c & 0xC0) == 0x80) continue;
        ++chars;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') ++spaces;
      }
      if (40 * spaces < chars) return kBinary;
      if (kind == FST_UNICODE) return high ? kUnicodeHigh : kUnicode;
      candidate = kind;
      return kAnswer;
    };
    if (n >= 4 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF)) && (u[2] || u[3])) {
      content_charSet = CharSetApi::UTF_16;
      return conversionTest(CharSetApi::UTF_16, FST_UTF16);
    }
    int cs = content_charSet;
    if (cs == CharSetApi::NOCONV) return control ? kBinary : kAnswer;
    if (cs == CharSetApi::UTF_8 || cs == CharSetApi::UTF_8_BOM) {
      if (control) return kBinary;
      // A marked file has had its say (as in the other branches): with
      // UTF-8 detection off it stays text.
      if (!high || candidate != FST_TEXT || utf8Mark) return kAnswer;
      if (ValidUtf8(sample, n)) return kUnicodeHigh;
      return kAnswer;
    }
    if (Utf16Set(cs)) {
      if (utf8Mark || !(control || nul || high)) return kAnswer;
      if ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))
        return n >= 4 && (u[2] || u[3]) ? (high ? kUnicodeHigh : kUnicode) : kBinary;
      if (n >= 2 && !u[0] && !u[1]) return kBinary;
      return conversionTest(cs, FST_UNICODE);
    }
    if (Utf32Set(cs)) {
      if (utf8Mark || !(control || nul || high)) return kAnswer;
      if (n >= 4 && ((u[0] == 0xFF && u[1] == 0xFE && !u[2] && !u[3]) || (!u[0] && !u[1] && u[2] == 0xFE && u[3] == 0xFF)))
        return high ? kUnicodeHigh : kUnicode;
      if (n >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))) return kBinary;
      return conversionTest(cs, FST_UNICODE);
    }
    if (control) return kBinary;
    if (utf8Mark || !high) return kAnswer;
    std::vector<char> out;
    int len = 0;
    bool unmapped = false;
    if (!ConvertSample(cs, sample, n, 3, out, &len, &unmapped) || unmapped) return kAnswer;
    return kUnicodeHigh;
  };

  int answer;
  switch (decide()) {
    case kBinary: {
      if (!exec && n >= 5)
        for (const Magic& m : compressed)
          if (StartsWith(sample, n, m)) return FST_CBINARY;
      return exec ? FST_XBINARY : FST_BINARY;
    }
    case kUnicode:
      answer = detectUnicode ? FST_UNICODE : FST_TEXT;
      break;
    case kUnicodeHigh:
      answer = detectUtf8 == 1 && ValidUtf8(sample, n) ? FST_UTF8 : detectUnicode ? FST_UNICODE : FST_TEXT;
      break;
    default:
      answer = candidate;
      break;
  }
  return static_cast<FileSysType>(exec ? answer | FST_M_EXEC : answer);
}
