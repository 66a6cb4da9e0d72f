// Operations on strings that the whole client library shares.
//
// Splitting into words and lines, letter case, substitutions, the `%name%`
// templates and the message syntax, three-byte percent escapes, depot-path
// helpers, the identifier check, character-aware lengths, a string hash, and
// the encodings: hexadecimal, base64 without padding, and the packed integer
// and string forms.
//
// The packed forms and the encodings travel on the wire and into files, so
// their bytes are fixed whatever the host: integers are little-endian two's
// complement; `PackIntV` marks its 8-byte form with the top bit of the fourth
// byte; `PackIntA` is decimal text followed by a NUL that belongs to the data.
//
// Unless an operation says it appends, one that produces text empties its
// output buffer first; outputs are left NUL-terminated. Inputs are read up to
// their first NUL unless an operation says it reads the whole length.
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
class StrDict;

class StrOps {
 public:
  // --- splitting ---

  // Splits text into at most maxVec words separated by white space (or by
  // runs of delim), with double quotes grouping and "" standing for one
  // quote. The words are copied into tmp, NUL-terminated; vec[i] points at
  // word i. Returns the number of words.
  static int Words(StrBuf& tmp, const char* text, char* vec[], int maxVec);
  static int Words(StrBuf& tmp, const char* text, char* vec[], int maxVec, char delim);
  // Splits a command line into at most maxVec words, honouring double and
  // single quotes (which are not part of the words); 0 when the splitting
  // pattern fails, with the failure in e.
  static int WordsQ(StrBuf& tmp, const StrPtr& cmd, char* vec[], int maxVec, Error* e);
  // Splits buf in place into at most maxVec lines ending in \n, \r\n or \r.
  static int Lines(StrBuf& buf, char* vec[], int maxVec);

  // --- case and editing, in place unless noted ---

  static void Lower(StrPtr& buf);
  static void Upper(StrPtr& buf);
  static void Caps(StrPtr& buf);
  static void Sub(StrPtr& text, char from, char to);
  // Removes one final \r\n, \n or \r.
  static void StripNewline(StrBuf& buf);
  // out = in with \r before every \n.
  static void LFtoCRLF(const StrPtr* in, StrBuf* out);
  // Appends text with a tab before every line, ending in a newline.
  static void Indent(StrBuf& out, const StrPtr& text);
  // out = in with every occurrence of find replaced, left to right.
  static void Replace(StrBuf& out, const StrPtr& in, const StrPtr& find, const StrPtr& with);
  // out = in with "*" as "..." (".*" as ".%%n..." with n running 1 to 9).
  static void ReplaceWild(StrBuf& out, const StrPtr& in);

  // --- templates (all append) ---

  // "%name%" from dict; "%%" is "%"; names dict lacks are kept as written
  // and, when missed is given, set there with an empty value.
  static void Expand(StrBuf& out, const StrPtr& str, StrDict& dict, StrDict* missed = nullptr);
  // The message syntax: "%name%" (absent names print nothing), "%%",
  // "%'text'%" for literal text, "[before%name%after|alternative]".
  static void Expand2(StrBuf& out, const StrPtr& str, StrDict& dict);
  // Every "%'text'%" becomes text.
  static void RmUniquote(StrBuf& out, const StrPtr& str);
  // "%name%" becomes "%name<i>%", "%'text'%" text and "%%" "%".
  static void AddIndex(StrBuf& out, const StrPtr& str, int i);

  // --- percent escapes ---

  // Bytes of chars (default "@#%*") become "%" and two hex digits.
  static void WildToStr(const StrPtr& in, StrBuf& out);
  static void WildToStr(const StrPtr& in, StrBuf& out, const char* chars);
  static void StrToWild(const StrPtr& in, StrBuf& out);
  static void StrToWild(const StrPtr& in, StrBuf& out, const char* chars);
  // "%%" followed by a digit becomes "%" and the digit.
  static void WildCompat(const StrPtr& in, StrBuf& out);
  // Unprintable bytes (and "%" with maskPercent; everything but ASCII letters
  // and digits with cmdSafe) become escapes.
  static void EncodeNonPrintable(const StrPtr& in, StrBuf& out, int maskPercent = 0, int cmdSafe = 0);
  static void DecodeNonPrintable(const StrPtr& in, StrBuf& out);
  // Unprintable ASCII bytes of the whole length become "_".
  static void MaskNonPrintable(const StrPtr& in, StrBuf& out);

  // --- paths and identifiers ---

  static void GetDepotFileExtension(const StrPtr& path, StrBuf& ext);
  // Appends the depot name of "//depot/...".
  static void GetDepotName(const char* path, StrBuf& name);
  // name = path up to its (depth + 1)-th "/" after the leading "//";
  // returns depth, or 0 (name untouched) when there are fewer.
  static int StreamNameInPath(const char* path, int depth, StrBuf& name);
  // Narrows common to the prefix it shares with path; multiDir becomes 1
  // once the paths lie in more than one directory.
  static void CommonPath(StrBuf& common, int& multiDir, const StrPtr& path);
  // Checks an identifier against the rules chosen by flags; see the .cpp.
  // A space may be replaced by "_" in text itself (flag 0x1).
  static void CheckStr(StrPtr& text, int flags, Error* e);

  // --- characters of the current character set ---

  static int CharCnt(const StrPtr& text);
  static void CharCopy(const StrPtr& text, StrBuf& out, int n);
  // UTF-8 text: the bytes before the first invalid sequence.
  static int SafeLen(const StrPtr& text);
  // Appends argv separated by delim, shortened to about target characters.
  static void ScrunchArgs(StrBuf& out, int argc, const StrPtr* argv, int target, int delim = ' ',
                          const char* unsafe = nullptr);

  // --- other ---

  // The bytes of the whole length on the debug output, unprintable ones as
  // "<xx>".
  static void Dump(const StrPtr& text);
  // h = h * 293 + byte over the whole length (unsigned 32-bit), mod buckets.
  static unsigned int HashStringToBucket(const StrPtr& text, int buckets);

  // --- hexadecimal and base64 (append) ---

  static void OtoX(const StrPtr& octet, StrBuf& hex);
  static void OtoX(const unsigned char* octet, int len, StrBuf& hex);
  static void OtoXlower(const StrPtr& octet, StrBuf& hex);
  static void OtoXlower(const unsigned char* octet, int len, StrBuf& hex);
  static char OtoX(unsigned char nibble) { return "0123456789ABCDEF"[nibble & 0xF]; }
  static char OtoXlower(unsigned char nibble) { return "0123456789abcdef"[nibble & 0xF]; }
  // Appends length / 2 bytes; an odd last character is ignored. No checks.
  static void XtoO(const StrPtr& hex, StrBuf& octet);
  static void XtoO(const char* hex, unsigned char* octet, int len);
  static unsigned char XtoO(char c);
  static bool IsDigest(const StrPtr& text);
  static bool IsSha1(const StrPtr& text);
  static int Base64Len(int n);
  static void OtoBase64(const unsigned char* octet, int len, StrBuf& out);
  static void Base64toO(const char* text, unsigned char* octet, int len);

  // --- packing (append; no terminating NUL beyond the data) ---

  static void PackInt(StrBuf& out, int v);
  static void PackInt64(StrBuf& out, long long v);
  // 4 bytes for 0 to 2^31 - 1, else 8 marked bytes; negative values pack
  // as 0.
  static void PackIntV(StrBuf& out, long long v);
  static void PackIntA(StrBuf& out, int v);
  // text up to and including its first NUL within n bytes, else n bytes.
  static void PackChar(StrBuf& out, const char* text, int n);
  static void PackOctet(StrBuf& out, const StrPtr& bytes);
  static void PackString(StrBuf& out, const StrPtr& bytes);
  static void PackStringA(StrBuf& out, const StrPtr& bytes);

  // --- unpacking from the front of in, which advances; too few bytes for
  // an item read as 0 (or empty) and consume nothing ---

  static int UnpackInt(StrRef& in);
  static long long UnpackInt64(StrRef& in);
  static long long UnpackIntV(StrRef& in);
  static int UnpackIntA(StrRef& in);
  static void UnpackChar(StrRef& in, char* p, int n);
  static void UnpackOctet(StrRef& in, const StrPtr& target);
  static void UnpackString(StrRef& in, StrBuf& s);
  static void UnpackString(StrRef& in, StrRef& s);
  static void UnpackStringA(StrRef& in, StrBuf& s);
  static void UnpackStringA(StrRef& in, StrRef& s);
};
