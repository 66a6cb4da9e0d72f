/*
 * Provides the string helpers: splitting into words and lines, editing, template expansion,
 * percent escapes, depot paths and character counts. Results go into buffers the caller passes in,
 * and the helpers differ in how they treat old contents: Replace and the escape functions clear
 * the output first, while Expand, Expand2, AddIndex, RmUniquote, Indent and ScrunchArgs append to
 * it. Character counts depend on the global charset, where 0 makes one byte one character. Many
 * loops stop at the first NUL and others run to the stored length, so a text with a NUL inside is
 * treated differently from one helper to the next.
 */
#include "clientlib/support/strops.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "clientlib/support/charstep.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/regex.h"
#include "clientlib/support/strdict.h"

namespace {

using UChar = unsigned char;

// The range from tab to carriage return takes in line feed, vertical tab and form feed as well.
// Unlike isspace, the result does not depend on the locale.
bool IsWhite(UChar c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrintableAscii(UChar c) { return c >= 0x20 && c < 0x7F; }
bool IsAsciiAlnum(UChar c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Writes "%" and two hex digits, high half first: "#" is 0x23 and becomes "%23".
void AppendEscape(StrBuf& out, UChar c) {
  char escape[3] = {'%', StrOps::OtoX(static_cast<UChar>(c >> 4)), StrOps::OtoX(static_cast<UChar>(c & 0xF))};
  out.Extend(escape, 3);
}

// The byte a three-byte escape's two digits stand for, read leniently.
UChar DecodeEscape(const char* digits) {
  UChar hi = static_cast<UChar>(digits[0]);
  // The low four bits of "A" (0x41) and "a" (0x61) are both 1, so adding 9 gives 10 for either
  // case. Digits already have their value there.
  unsigned high = (hi & 0xFu) + (hi > '9' ? 9u : 0u);
  return static_cast<UChar>((high << 4) + StrOps::XtoO(digits[1]));
}

// Splitting shared by both Words forms; isSeparator decides what separates.
template <typename IsSeparator>
int SplitWords(StrBuf& tmp, const char* text, char* vec[], int maxVec, IsSeparator isSeparator) {
  size_t length = strlen(text);
  tmp.Clear();
  // All the room at once (and one byte more, for the buffer's own NUL): the
  // word pointers handed out must stay valid.
  char* out = tmp.Alloc(static_cast<int>(length + 2));
  // length + 2 is enough because each word ends at a separator or at the end of the text, which
  // pays for its NUL. "a b" has 3 bytes and writes 5: a, NUL, b, NUL and the closing NUL.
  char* start = out;
  const char* p = text;
  int count = 0;
  while (count < maxVec) {
    while (*p && isSeparator(static_cast<UChar>(*p))) ++p;
    // Trailing separators end the scan here, before a slot of vec is used, so they produce no
    // empty word.
    if (!*p) break;
    vec[count++] = out;
    bool quoted = false;
    while (*p) {
      if (*p == '"') {
        // A doubled quote stands for one literal quote and leaves the quoted state alone, inside a
        // quoted run or outside it.
        if (p[1] == '"') {
          *out++ = '"';
          p += 2;
        } else {
          // A quote toggles the state without ending the word, so a"b c"d is the single word "ab
          // cd". With no closing quote the word runs to the end of the text.
          quoted = !quoted;
          ++p;
        }
        continue;
      }
      if (!quoted && isSeparator(static_cast<UChar>(*p))) break;
      *out++ = *p++;
    }
    *out++ = 0;
  }
  *out = 0;
  // The length takes in the words with their NULs but not the closing one.
  tmp.SetLength(static_cast<int>(out - start));
  return count;
}

int CountChars(const char* p, int length) {
  int charset = GlobalCharSet::Get();
  // Without a charset no stepper is created and the byte length is the answer.
  if (charset == 0) return length;
  std::unique_ptr<CharStep> step(CharStep::Create(const_cast<char*>(p), charset));
  return step->CountChars(const_cast<char*>(p) + length);
}

// Byte length of the first n characters of text (all of it when shorter).
int BytesOfChars(const StrPtr& text, int n) {
  int charset = GlobalCharSet::Get();
  if (n <= 0) return 0;
  if (charset == 0) return n < text.Length() ? n : text.Length();
  std::unique_ptr<CharStep> step(CharStep::Create(text.Text(), charset));
  for (int i = 0; i < n && step->Ptr() < text.End(); ++i) step->Next();
  int bytes = static_cast<int>(step->Ptr() - text.Text());
  // Stepping over a last character that is cut short may pass the end of the text, so the result
  // is held to its length.
  return bytes < text.Length() ? bytes : text.Length();
}

// Bytes from the end holding the last n characters.
int BytesOfLastChars(const StrPtr& text, int n) {
  // The tail is found from the front: with 5 characters and n of 2, the bytes of the first 3 are
  // measured and taken off the length.
  int total = CountChars(text.Text(), text.Length());
  if (n >= total) return text.Length();
  return text.Length() - BytesOfChars(text, total - n);
}

// The walk of the message syntax shared by Expand2 and AddIndex: Step
// copies "%'text'%" sections (as text) and "%%" pairs (as "%") and stops at
// the next "%name%", setting open and close at its two "%". False at the end
// of the template or at an unclosed construct; p is then where the rest
// starts.
struct MessageWalk {
  const char* open = nullptr;
  const char* close = nullptr;

  bool Step(StrBuf& out, const char*& p) {
    while (const char* q = strchr(p, '%')) {
      if (q[1] == '\'') {
        // A quoted section ends at the two characters "'%", so a "%" inside it is plain text.
        const char* end = strstr(q + 2, "'%");
        if (!end) return false;
        out.Append(p, static_cast<int>(q - p));
        out.Append(q + 2, static_cast<int>(end - q - 2));
        p = end + 2;
        continue;
      }
      const char* r = strchr(q + 1, '%');
      if (!r) return false;
      if (r == q + 1) {
        // Copies up to and including the first "%" and skips the second, so "50%% off" comes out
        // as "50% off".
        out.Append(p, static_cast<int>(q + 1 - p));
        p = r + 1;
        continue;
      }
      // The text from p to open has not been copied yet. That lets Expand2 search it for a "[",
      // and the caller must copy it and move p past close before the next Step.
      open = q;
      close = r;
      return true;
    }
    return false;
  }
};

}  // namespace

// Splitting

int StrOps::Words(StrBuf& tmp, const char* text, char* vec[], int maxVec) {
  return SplitWords(tmp, text, vec, maxVec, IsWhite);
}

int StrOps::Words(StrBuf& tmp, const char* text, char* vec[], int maxVec, char delim) {
  // Both sides must be unsigned, or a delimiter above 0x7F could compare as negative and match
  // nothing.
  UChar d = static_cast<UChar>(delim);
  return SplitWords(tmp, text, vec, maxVec, [d](UChar c) { return c == d; });
}

int StrOps::WordsQ(StrBuf& tmp, const StrPtr& cmd, char* vec[], int maxVec, Error* e) {
  // A double-quoted run, a single-quoted run, or a run of anything but
  // quotes, blanks and tabs.
  RegMatch words(RegMatch::grep);
  words.compile("\"([^\"]*)\"|'([^']*)'|([^\"' \t]+)", e);
  if (e->Test()) return 0;
  tmp.Clear();
  char* out = tmp.Alloc(cmd.Length() + 2);
  char* start = out;
  const char* pos = cmd.Text();
  const char* end = cmd.End();
  int count = 0;
  while (pos < end && count < maxVec) {
    if (!words.matches(pos, e)) break;
    if (e->Test()) return 0;
    // The match may begin further on, so blanks are stepped over one at a time until pos is at
    // something else. Only then does the first byte tell which kind of run it is.
    if (*pos == ' ' || *pos == '\t') {
      ++pos;
      continue;
    }
    const char* wordBegin = pos + words.begin();
    const char* wordEnd = pos + words.end();
    // The quotes belong to the match and are trimmed off. An empty pair leaves a length of 0 and
    // still counts as a word.
    if (*pos == '"' || *pos == '\'') {
      ++wordBegin;
      --wordEnd;
    }
    size_t length = wordEnd > wordBegin ? static_cast<size_t>(wordEnd - wordBegin) : 0;
    vec[count++] = out;
    memcpy(out, wordBegin, length);
    out += length;
    *out++ = 0;
    // The byte after a word is taken to be its separator.
    pos += words.end() + 1;
  }
  *out = 0;
  tmp.SetLength(static_cast<int>(out - start));
  return count;
}

// Splits in place: line ends in buf are overwritten with NULs and vec points into it, so the
// pointers last only as long as buf is left unchanged. An empty line gives an empty entry, but a
// final newline does not add one.
int StrOps::Lines(StrBuf& buf, char* vec[], int maxVec) {
  char* p = buf.Text();
  int count = 0;
  while (*p && count < maxVec) {
    vec[count++] = p;
    for (; *p; ++p) {
      if (*p == '\n') {
        *p++ = 0;
        break;
      }
      // In a run of carriage returns only the last one ends the line: "a\r\rb" gives "a\r" and
      // "b".
      if (*p != '\r' || p[1] == '\r') continue;
      if (p[1] == '\n') {
        p[0] = p[1] = 0;
        p += 2;
      } else {
        *p++ = 0;
      }
      break;
    }
  }
  return count;
}

// Case and editing

void StrOps::Lower(StrPtr& buf) {
  // A byte below "A" wraps to a huge unsigned number, so one comparison tests both ends of the
  // range. Bytes from 0x80 up are left alone, which keeps multibyte characters whole.
  UChar* p = buf.UText();
  for (int i = 0; i < buf.Length(); ++i)
    if (static_cast<unsigned>(p[i] - 'A') < 26u) p[i] = static_cast<UChar>(p[i] + 0x20);
}

void StrOps::Upper(StrPtr& buf) {
  UChar* p = buf.UText();
  for (int i = 0; i < buf.Length(); ++i)
    if (static_cast<unsigned>(p[i] - 'a') < 26u) p[i] = static_cast<UChar>(p[i] - 0x20);
}

void StrOps::Caps(StrPtr& buf) {
  if (buf.Length() && static_cast<unsigned>(buf.UText()[0] - 'a') < 26u) buf.Text()[0] = static_cast<char>(buf.Text()[0] - 0x20);
}

void StrOps::Sub(StrPtr& text, char from, char to) {
  for (char* p = text.Text(); *p; ++p)
    if (*p == from) *p = to;
}

void StrOps::StripNewline(StrBuf& buf) {
  int n = buf.Length();
  // One line end at most is removed, whether LF, CRLF or CR: "a\n\n" becomes "a\n".
  if (n && buf.Text()[n - 1] == '\n') {
    --n;
    if (n && buf.Text()[n - 1] == '\r') --n;
  } else if (n && buf.Text()[n - 1] == '\r') {
    --n;
  }
  buf.SetLength(n);
  buf.Terminate();
}

void StrOps::LFtoCRLF(const StrPtr* in, StrBuf* out) {
  out->Clear();
  const char* p = in->Text();
  const char* end = in->End();
  while (p < end) {
    // The search is bounded by the length rather than by a NUL, so NULs inside the text are
    // carried over.
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!nl) {
      out->Append(p, static_cast<int>(end - p));
      break;
    }
    out->Append(p, static_cast<int>(nl - p));
    out->Append("\r\n", 2);
    p = nl + 1;
  }
  out->Terminate();
}

void StrOps::Indent(StrBuf& out, const StrPtr& text) {
  const char* p = text.Text();
  while (*p) {
    const char* nl = strchr(p, '\n');
    out.Append("\t", 1);
    // A last line without a newline is given one: "a\nb" becomes "\ta\n\tb\n".
    if (!nl) {
      out.Append(p);
      out.Append("\n", 1);
      break;
    }
    out.Append(p, static_cast<int>(nl + 1 - p));
    p = nl + 1;
  }
  out.Terminate();
}

void StrOps::Replace(StrBuf& out, const StrPtr& in, const StrPtr& find, const StrPtr& with) {
  out.Clear();
  const char* p = in.Text();
  size_t findLength = strlen(find.Text());
  // strstr finds an empty string at every position, so without this test the loop would not
  // advance or end.
  if (findLength) {
    while (const char* hit = strstr(p, find.Text())) {
      out.Append(p, static_cast<int>(hit - p));
      out.Append(with.Text());
      // The scan goes on in the input after the hit, so inserted text is not searched again.
      p = hit + findLength;
    }
  }
  out.Append(p);
}

void StrOps::ReplaceWild(StrBuf& out, const StrPtr& in) {
  out.Clear();
  int digit = 0;
  for (const char* p = in.Text(); *p; ++p) {
    if (*p != '*') {
      out.Extend(*p);
      continue;
    }
    if (p > in.Text() && p[-1] == '.') {
      // The number runs from 1 to 9 and then starts over, so it stays a single digit. Input "a.*"
      // gives "a.%%1...", while a "*" not preceded by "." gives just "...".
      digit = digit % 9 + 1;
      out.Append("%%");
      out.Extend(static_cast<char>('0' + digit));
    }
    out.Append("...");
  }
  out.Terminate();
}

// Templates

void StrOps::Expand(StrBuf& out, const StrPtr& str, StrDict& dict, StrDict* missed) {
  const char* p = str.Text();
  while (const char* q = strchr(p, '%')) {
    out.Append(p, static_cast<int>(q - p));
    const char* r = strchr(q + 1, '%');
    if (!r) {
      // A lone "%" is dropped.
      p = q + 1;
      break;
    }
    if (r == q + 1) {
      out.Append("%", 1);
    } else {
      StrRef name(q + 1, static_cast<int>(r - q - 1));
      // The name is a slice in the middle of the template with no NUL after it, so it is copied
      // before being used as a key.
      StrBuf nameText(name);
      if (StrPtr* value = dict.GetVar(nameText)) {
        out.Append(value);
      } else {
        // An unknown name stays in the output with its percent signs, so a later pass can still
        // fill it in. missed, when given, collects such names with empty values.
        out.Append(q, static_cast<int>(r + 1 - q));
        if (missed) missed->SetVar(nameText);
      }
    }
    p = r + 1;
  }
  out.Append(p);
}

void StrOps::Expand2(StrBuf& out, const StrPtr& str, StrDict& dict) {
  const char* p = str.Text();
  MessageWalk walk;
  while (walk.Step(out, p)) {
    const char* q = walk.open;
    const char* r = walk.close;
    char name[64];
    size_t nameLength = static_cast<size_t>(r - q - 1);
    // Longer names are cut to 63 characters to fit the buffer with its NUL, and the lookup then
    // uses the shortened name.
    if (nameLength > 63) nameLength = 63;
    memcpy(name, q + 1, nameLength);
    name[nameLength] = 0;
    StrPtr* value = dict.GetVar(name);

    // The optional segment opens at the last "[" before the name.
    const char* open = nullptr;
    for (const char* s = p; s < q; ++s)
      if (*s == '[') open = s;
    if (!open) {
      out.Append(p, static_cast<int>(q - p));
      // Outside brackets a missing variable simply adds nothing, unlike Expand, which keeps the
      // placeholder.
      if (value) out.Append(value);
      p = r + 1;
      continue;
    }
    const char* close = strchr(r + 1, ']');
    // With no closing bracket the expansion stops, and the rest of the template, this name
    // included, is copied unexpanded at the end.
    if (!close) break;
    out.Append(p, static_cast<int>(open - p));
    const char* bar = static_cast<const char*>(memchr(r + 1, '|', static_cast<size_t>(close - r - 1)));
    // For "[to %file%|nowhere]" a file of "x" gives "to x", and a missing or empty one gives
    // "nowhere". Without the bar the whole segment vanishes. Text after the name is copied as it
    // stands, so a second "%name%" in the same brackets is not expanded.
    if (value && value->Length()) {
      out.Append(open + 1, static_cast<int>(q - open - 1));
      out.Append(value);
      const char* afterEnd = bar ? bar : close;
      out.Append(r + 1, static_cast<int>(afterEnd - r - 1));
    } else if (bar) {
      out.Append(bar + 1, static_cast<int>(close - bar - 1));
    }
    p = close + 1;
  }
  out.Append(p);
}

void StrOps::RmUniquote(StrBuf& out, const StrPtr& str) {
  const char* p = str.Text();
  const char* scan = p;
  while (const char* q = strchr(scan, '%')) {
    const char* r = strchr(q + 1, '%');
    if (!r) break;
    // The closing "%" must leave room for both quotes. "%'a'%" has its percent signs at 0 and 4,
    // which leaves the one character at 2.
    if (r > q + 2 && q[1] == '\'') {
      out.Append(p, static_cast<int>(q - p));
      out.Append(q + 2, static_cast<int>(r - 1 - (q + 2)));
      p = r + 1;
    }
    // For any other pair only scan advances. p stays behind, so the pair is copied unchanged with
    // the next piece.
    scan = r + 1;
  }
  out.Append(p);
}

void StrOps::AddIndex(StrBuf& out, const StrPtr& str, int i) {
  const char* p = str.Text();
  MessageWalk walk;
  while (walk.Step(out, p)) {
    // Copies the name with its opening "%" but not the closing one, so the number lands inside:
    // with i of 3, "%file%" becomes "%file3%".
    out.Append(p, static_cast<int>(walk.close - p));
    out << i;
    out.Append("%", 1);
    p = walk.close + 1;
  }
  out.Append(p);
}

// Escapes

void StrOps::WildToStr(const StrPtr& in, StrBuf& out) { WildToStr(in, out, "@#%*"); }

void StrOps::WildToStr(const StrPtr& in, StrBuf& out, const char* chars) {
  out.Clear();
  for (const char* p = in.Text(); *p; ++p) {
    // The loop ends before the NUL gets here. That matters because strchr would find a NUL in any
    // set, as its terminator.
    if (strchr(chars, *p))
      AppendEscape(out, static_cast<UChar>(*p));
    else
      out.Extend(*p);
  }
  out.Terminate();
}

void StrOps::StrToWild(const StrPtr& in, StrBuf& out) { StrToWild(in, out, "@#%*"); }

void StrOps::StrToWild(const StrPtr& in, StrBuf& out, const char* chars) {
  out.Clear();
  const char* p = in.Text();
  const char* end = in.End();
  while (p < end) {
    if (*p != '%') {
      out.Extend(*p++);
      continue;
    }
    // A pair of percent signs is kept as both characters, so the second one is not read as the
    // start of an escape.
    if (p + 1 < end && p[1] == '%') {
      out.Extend(p, 2);
      p += 2;
      continue;
    }
    if (p + 2 >= end) {
      out.Extend(*p++);
      continue;
    }
    UChar decoded = DecodeEscape(p + 1);
    // Only escapes of characters in the set are undone: with the default set "%40" becomes "@" and
    // "%41" stays. The test for zero is needed because strchr also matches the terminator of
    // chars.
    if (decoded && strchr(chars, decoded))
      out.Extend(static_cast<char>(decoded));
    else
      out.Extend(p, 3);
    p += 3;
  }
  out.Terminate();
}

void StrOps::WildCompat(const StrPtr& in, StrBuf& out) {
  out.Clear();
  for (const char* p = in.Text(); *p; ++p) {
    out.Extend(*p);
    // Skips the second "%" before a digit, so "%%1" becomes "%1". Other pairs keep both signs.
    if (p[0] == '%' && p[1] == '%' && p[2] >= '0' && p[2] <= '9') ++p;
  }
  out.Terminate();
}

void StrOps::EncodeNonPrintable(const StrPtr& in, StrBuf& out, int maskPercent, int cmdSafe) {
  out.Clear();
  for (const UChar* p = in.UText(); *p; ++p) {
    // cmdSafe takes precedence and keeps letters and digits alone, so maskPercent has no effect
    // with it. Otherwise bytes from 0x80 up pass through, which leaves UTF-8 text readable.
    bool keep = cmdSafe ? IsAsciiAlnum(*p) : (IsPrintableAscii(*p) || *p >= 0x80) && !(maskPercent && *p == '%');
    if (keep)
      out.Extend(static_cast<char>(*p));
    else
      AppendEscape(out, *p);
  }
  out.Terminate();
}

void StrOps::DecodeNonPrintable(const StrPtr& in, StrBuf& out) {
  out.Clear();
  const char* p = in.Text();
  while (*p) {
    if (*p != '%') {
      out.Extend(*p++);
    } else if (p[1] == '%') {
      out.Extend(p, 2);
      p += 2;
    } else if (p[1] && p[2]) {
      out.Extend(static_cast<char>(DecodeEscape(p + 1)));
      p += 3;
    } else {
      // Not an escape this encoder makes: kept as it is.
      out.Extend(*p++);
    }
  }
  out.Terminate();
}

void StrOps::MaskNonPrintable(const StrPtr& in, StrBuf& out) {
  out.Clear();
  // Runs by length, so a NUL inside the text becomes "_" too. Each byte gives exactly one byte,
  // and positions stay the same.
  for (int i = 0; i < in.Length(); ++i) {
    UChar c = in.UText()[i];
    out.Extend(c < 0x80 && !IsPrintableAscii(c) ? '_' : static_cast<char>(c));
  }
  out.Terminate();
}

// Paths

void StrOps::GetDepotFileExtension(const StrPtr& path, StrBuf& ext) {
  const char* dot = strrchr(path.Text(), '.');
  const char* slash = strrchr(path.Text(), '/');
  // A dot counts only after the last slash, so "//d/a.b/c" has no extension. ext is then left as
  // it was, and a caller reusing a buffer must clear it first.
  if (dot && (!slash || dot > slash)) ext.Set(dot + 1);
}

void StrOps::GetDepotName(const char* path, StrBuf& name) {
  if (path[0] != '/' || path[1] != '/') return;
  const char* end = strchr(path + 2, '/');
  // A path such as "//depot", with no slash after the name, adds nothing.
  if (!end) return;
  name.Append(path + 2, static_cast<int>(end - path - 2));
}

int StrOps::StreamNameInPath(const char* path, int depth, StrBuf& name) {
  if (depth < 0 || path[0] != '/' || path[1] != '/') return 0;
  const char* p = path + 2;
  for (int seen = 0; (p = strchr(p, '/')); ++p) {
    // One slash more than depth closes the name: for depth 1, "//d/s/f" reaches its second slash
    // after "s" and gives "//d/s".
    if (++seen == depth + 1) {
      name.Set(path, static_cast<int>(p - path));
      return depth;
    }
  }
  return 0;
}

void StrOps::CommonPath(StrBuf& common, int& multiDir, const StrPtr& path) {
  // An empty common marks the first path, which is cut back to its directory: "//d/a/f" gives
  // "//d/a/". Later calls can only shorten it.
  if (!common.Length()) {
    common.Set(path);
    const char* slash = nullptr;
    for (const char* s = common.End() - 1; s >= common.Text() + 1; --s) {
      if (*s == '/') {
        slash = s;
        break;
      }
    }
    int keep = slash ? static_cast<int>(slash + 1 - common.Text()) : (common.Length() ? 1 : 0);
    common.SetLength(keep);
    common.Terminate();
    return;
  }
  const UChar* a = common.UText();
  const UChar* b = path.UText();
  int n = 0;
  const int limit = common.Length();
  while (n < limit && b[n] && (a[n] == b[n] || ((a[n] ^ b[n]) == 0x20 && StrPtr::SEqualF(a[n], b[n])))) ++n;
  // A slash left over on either side means the paths are in different directories. With "//d/a/"
  // and "//d/b/f" the shared part is "//d/" and "a/" remains, so multiDir becomes 1. It is not
  // reset here.
  if (!multiDir && (memchr(a + n, '/', static_cast<size_t>(limit - n)) || strchr(reinterpret_cast<const char*>(b + n), '/')))
    multiDir = 1;
  if (multiDir && n > 0 && a[n - 1] == '.') --n;
  common.SetLength(n);
  common.Terminate();
}

// Characters

int StrOps::CharCnt(const StrPtr& text) { return CountChars(text.Text(), text.Length()); }

void StrOps::CharCopy(const StrPtr& text, StrBuf& out, int n) {
  // Cutting by characters keeps a multibyte character from being split. A text of fewer than n
  // characters is copied whole.
  out.Set(text.Text(), BytesOfChars(text, n));
}

int StrOps::SafeLen(const StrPtr& text) {
  // Returns how many leading bytes form whole, valid UTF-8 characters. For any other charset the
  // full length is returned unchecked.
  if (GlobalCharSet::Get() != CharStep::kUtf8) return text.Length();
  const UChar* s = text.UText();
  const int n = text.Length();
  int i = 0;
  while (i < n) {
    UChar lead = s[i];
    int follow;
    // These limits apply to the second byte alone. After 0xE0 and 0xF0 they exclude overlong
    // forms, after 0xED surrogates, and after 0xF4 values beyond U+10FFFF.
    UChar low = 0x80, high = 0xBF;
    if (lead < 0x80)
      follow = 0;
    else if (lead >= 0xC2 && lead <= 0xDF)
      follow = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // Tested before the following bytes are read, so the loop below stays inside the text. The
    // bytes E2 82 alone give 0 + 2 >= 2 and a result of 0.
    if (i + follow >= n) return i;  // cut short by the end
    for (int k = 1; k <= follow; ++k) {
      UChar c = s[i + k];
      UChar lo = k == 1 ? low : 0x80;
      UChar hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) return i;
    }
    i += follow + 1;
  }
  return n;
}

void StrOps::ScrunchArgs(StrBuf& out, int argc, const StrPtr* argv, int target, int delim, const char* unsafe) {
  if (argc <= 0) return;
  const char separator = static_cast<char>(delim);
  // Each argument gets an equal share, but at least a quarter of the target: with a target of 80,
  // two arguments get 40 each and five get 20.
  const int per = target / (argc < 4 ? argc : 4);
  const int lastLength = CharCnt(argv[argc - 1]);
  // Holds back room for the last argument, which is appended whole: a target of 80, an empty out
  // and a last one of 10 characters give a limit of 70.
  const int limit = target + out.Length() - (lastLength < per ? lastLength : per);
  StrBuf wild, escaped;
  for (int i = 0; i < argc; ++i) {
    const StrPtr* arg = &argv[i];
    if (unsafe) {
      WildToStr(*arg, wild, unsafe);
      EncodeNonPrintable(wild, escaped);
      arg = &escaped;
    }
    if (i == argc - 1) {
      out.Append(arg);
      break;
    }
    int length = CharCnt(*arg);
    int room = per < length ? per : length;
    if (out.Length() + room > limit) {
      // The number tells how many arguments are left out: with five arguments and i at 1 it is
      // "(3)". Setting i to argc - 2 makes the loop's increment land on the last one.
      out << "(" << (argc - 1 - i) << ")";
      out.Extend(separator);
      out.Terminate();
      i = argc - 2;
      continue;
    }
    if (length > room) {
      // Three characters go to the dots and the rest is halved: a room of 20 keeps 8 at each end,
      // 19 in all. A room of 0 or 1 would give a negative count, hence the floor below.
      int keep = (room - 3) / 2;
      if (keep < 0) keep = 0;
      out.Append(arg->Text(), BytesOfChars(*arg, keep));
      out.Append("...");
      int tail = BytesOfLastChars(*arg, keep);
      out.Append(arg->End() - tail, tail);
    } else {
      out.Append(arg);
    }
    out.Extend(separator);
    out.Terminate();
  }
}

// Other

void StrOps::Dump(const StrPtr& text) {
  StrBuf line;
  for (int i = 0; i < text.Length(); ++i) {
    UChar c = text.UText()[i];
    if (IsPrintableAscii(c)) {
      line.Extend(static_cast<char>(c));
    } else {
      char hex[8];
      // Other bytes show as two hex digits in angle brackets, so "a" and a line feed print as
      // "a<0a>".
      snprintf(hex, sizeof(hex), "<%02x>", c);
      line.Append(hex);
    }
  }
  line.Terminate();
  q7debug.printf("%s\n", line.Text());
}

unsigned int StrOps::HashStringToBucket(const StrPtr& text, int buckets) {
  // Unsigned 32-bit arithmetic wraps on overflow, so the bucket is the same on each platform. "ab"
  // gives 97 * 293 + 98 = 28519, which is bucket 9 of 10. A bucket count of zero or less gives 0
  // instead of dividing by it.
  uint32_t h = 0;
  for (int i = 0; i < text.Length(); ++i) h = h * 293u + text.UText()[i];
  return buckets > 0 ? h % static_cast<uint32_t>(buckets) : 0;
}
