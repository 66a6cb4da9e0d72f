/*
 * Builds and takes apart file paths in four syntaxes: UNIX, NT, Mac and VMS. The Create functions
 * pick the class, and callers then work through the PathSys interface. SetCanon joins a
 * '/'-separated path to a root in the local syntax, and GetCanon goes the other way, appending the
 * part below the root to the target with a leading '/'. SetLocal joins a path already in local
 * syntax, and in each class climbs for leading parent markers before appending the rest. The
 * setters that take an Error first refuse names that could leave the root, then call the plain
 * ones.
 */
#include "clientlib/sys/pathsys.h"

#include <cstring>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/charstep.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"

namespace {

// True for bytes below 0x80, whatever their letter case. MatchRoot folds case only when both bytes
// pass this test and compares other bytes exactly.
bool IsLower(unsigned char c) { return c < 0x80; }

int FoldByte(unsigned char c) { return StrPtr::Fold(c); }

// The "..", "." or any other component at the start of p (length n), up to
// '/' or the end.
bool IsDotDot(const char* p, int n) { return n >= 2 && p[0] == '.' && p[1] == '.' && (n == 2 || p[2] == '/'); }
bool IsDot(const char* p, int n) { return n >= 1 && p[0] == '.' && (n == 1 || p[1] == '/'); }

// Whether every element of p, split at '/', is a plain name: not empty, not
// "." or "..", no NUL, and none of the bytes that carry structure in the
// local syntax (a drive, a volume, a bracketed directory).
bool PlainElements(const StrPtr& p, const char* seps) {
  const char* s = p.Text();
  int n = p.Length();
  if (n == 0) return false;
  int start = 0;
  // The extra turn at i == n closes the last element, so "a/" is refused for its empty end just as
  // "/a" is for its empty start and "a//b" for its middle.
  for (int i = 0; i <= n; ++i) {
    if (i < n && (s[i] == 0 || std::strchr(seps, s[i]))) return false;
    if (i < n && s[i] != '/') continue;
    int len = i - start;
    if (len == 0) return false;
    if (len == 1 && s[start] == '.') return false;
    if (len == 2 && s[start] == '.' && s[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

void Refuse(Error* e, const StrPtr& root, const StrPtr& path) { e->Set(MsgSupp::PathEscapes) << path << root; }

}  // namespace

// PathSys

void PathSys::SetCanon(const StrPtr& root, const StrPtr& canon, Error* e) {
  // The check runs before anything is stored, so a refused path leaves this object as it was and
  // only the error is set.
  if (!PlainElements(canon, LocalSeparators())) {
    Refuse(e, root, canon);
    return;
  }
  SetCanon(root, canon);
}

void PathSys::SetLocal(const StrPtr& root, const StrPtr& local, Error* e) {
  if (!PlainElements(local, LocalSeparators())) {
    Refuse(e, root, local);
    return;
  }
  SetLocal(root, local);
}

void PathSys::Expand() {
  // A path without '%' has nothing to decode and is left alone. Otherwise the result is built in a
  // separate buffer, because the source is this object's own text.
  if (!std::memchr(Text(), '%', Length())) return;
  StrBuf out;
  StrOps::StrToWild(*this, out);
  Set(out);
}

PathSys* PathSys::Create() { return new PathUNIX; }

// The caller owns the returned object. An unknown name gives nullptr with BadOS set, so the result
// must be checked before use.
PathSys* PathSys::Create(const StrPtr& os, Error* e) {
  if (os == "UNIX") return new PathUNIX;
  if (os == "vms") return new PathVMS;
  if (os == "NT") return new PathNT;
  if (os == "Mac") return new PathMAC;
  e->Set(MsgSupp::BadOS) << os;
  return nullptr;
}

// Same choice by number, but an unknown number gives nullptr with no error to explain it.
PathSys* PathSys::Create(int os) {
  switch (os) {
    case 0:
      return new PathUNIX;
    case 1:
      return new PathVMS;
    case 2:
      return new PathNT;
    case 3:
      return new PathMAC;
    default:
      return nullptr;
  }
}

std::unique_ptr<PathSys> PathSys::CreateUPtr() { return std::unique_ptr<PathSys>(Create()); }

std::unique_ptr<PathSys> PathSys::CreateUPtr(const StrPtr& os, Error* e) {
  return std::unique_ptr<PathSys>(Create(os, e));
}

const char* PathSys::GetOS() { return "UNIX"; }

// PathUNIX

int PathUNIX::IsUnderRoot(const StrPtr& root) {
  // A matching prefix is not enough: it must also end at a component boundary. With root "/a/b",
  // the path "/a/b/c" passes and "/a/bc" fails, since its next byte is 'c'. A root that ends in
  // '/' already supplies the boundary.
  int n = root.Length();
  if (Length() < n) return 0;
  for (int i = 0; i < n; ++i) {
    if (!StrPtr::SEqualF(static_cast<unsigned char>(Text()[i]), static_cast<unsigned char>(root.Text()[i]))) return 0;
  }
  if (n > 0 && root.Text()[n - 1] == '/') return 1;
  return Length() == n || Text()[n] == '/';
}

void PathUNIX::SetLocal(const StrPtr& root, const StrPtr& local) {
  if (local.Length() > 0 && local.Text()[0] == '/') {
    StrBuf copy(local);
    Set(copy);
    return;
  }
  // The argument may point into this path's own text, which Set(root) is about to replace, so it
  // is copied first.
  StrBuf rest(local);
  Set(root);
  const char* p = rest.Text();
  int n = rest.Length();
  // Only leading "." and ".." components are resolved; one further in, as in "a/../b", is appended
  // unchanged. Root "/a/b" with "../c" climbs to "/a" and ends as "/a/c".
  for (;;) {
    if (IsDotDot(p, n)) {
      ToParent(nullptr);
      int skip = n > 2 ? 3 : 2;
      p += skip;
      n -= skip;
    } else if (IsDot(p, n)) {
      int skip = n > 1 ? 2 : 1;
      p += skip;
      n -= skip;
    } else {
      break;
    }
  }
  // The separator is added only when something follows, so a local path of ".." on "/a/b" gives
  // "/a", not "/a/".
  if (Length() > 0 && Text()[Length() - 1] != '/' && n > 0) Append("/", 1);
  Append(p, n);
}

void PathUNIX::SetCanon(const StrPtr& root, const StrPtr& canon) {
  StrBuf c(canon);
  Set(root);
  if (!(Length() > 0 && Text()[Length() - 1] == '/')) Append("/", 1);
  Append(c);
}

int PathUNIX::GetCanon(const StrPtr& root, StrBuf& target) {
  if (!IsUnderRoot(root)) return 0;
  int pos = root.Length();
  // Steps over the separator when the root lacks one. Root "/a" and path "/a/b" leave "b",
  // appended as "/b"; a path equal to the root appends nothing and still returns 1.
  if (!(pos > 0 && root.Text()[pos - 1] == '/') && pos < Length() && Text()[pos] == '/') ++pos;
  int n = Length() - pos;
  if (n > 0 && Text()[pos] != '/') target.Append("/", 1);
  target.Append(Text() + pos, n);
  return 1;
}

int PathUNIX::ToParent(StrBuf* file) {
  int len = Length();
  const char* p = Text();
  if (len == 0 || (len == 1 && p[0] == '/')) return 0;
  // A trailing '/' counts as part of the last component: "/a/b/" yields the file "b/" and the
  // parent "/a".
  int compEnd = p[len - 1] == '/' ? len - 1 : len;
  int s = compEnd;
  while (s > 0 && p[s - 1] != '/') --s;
  if (file) file->Set(p + s, len - s);
  // Normally the cut drops the separator too, but the leading '/' must survive: "/a" becomes "/",
  // while a relative "a" becomes empty.
  int cut = s == 0 ? 0 : (s - 1 == 0 ? 1 : s - 1);
  SetLength(cut);
  Terminate();
  return cut != len;
}

// PathNT

namespace {

bool NtSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The character set is read once here, so a later change of the global setting does not reach this
// object.
PathNT::PathNT() : charset(GlobalCharSet::Get()) {}

// Gives the length of the part ToParent must never cut: 2 for "C:", 11 for "\\srv\share\a", and 0
// when there is neither drive nor share. A server without a share takes the whole text.
int PathNT::PrefixLength(const char* p, int n) const {
  if (n >= 2 && p[1] == ':') return 2;
  if (n >= 2 && NtSep(p[0]) && NtSep(p[1])) {
    int i = 2;
    while (i < n && !NtSep(p[i])) ++i;  // server
    if (i >= n) return n;
    ++i;
    while (i < n && !NtSep(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

int PathNT::MatchRoot(const StrPtr& root) const {
  // Returns the offset just past the root, or -1 when the path does not start with it. Both texts
  // are walked a character at a time, so a separator's byte value inside a multibyte character is
  // not taken for a separator. The two separators match each other.
  StrBuf r(root);
  StrBuf path(*this);
  std::unique_ptr<CharStep> rs(CharStep::Create(r.Text(), charset));
  std::unique_ptr<CharStep> ps(CharStep::Create(path.Text(), charset));
  char* rend = r.Text() + r.Length();
  char* pend = path.Text() + path.Length();
  while (rs->Ptr() < rend) {
    char* a = rs->Ptr();
    char* b = ps->Ptr();
    if (b >= pend) return -1;
    char* an = rs->Next();
    char* bn = ps->Next();
    int alen = static_cast<int>(an - a);
    int blen = static_cast<int>(bn - b);
    if (alen != blen) return -1;
    if (alen == 1) {
      unsigned char x = static_cast<unsigned char>(*a);
      unsigned char y = static_cast<unsigned char>(*b);
      if (NtSep(*a) && NtSep(*b)) continue;
      if (IsLower(x) && IsLower(y) ? FoldByte(x) != FoldByte(y) : x != y) return -1;
    } else if (std::memcmp(a, b, alen) != 0) {
      return -1;
    }
  }
  return static_cast<int>(ps->Ptr() - path.Text());
}

int PathNT::IsUnderRoot(const StrPtr& root) {
  int pos = MatchRoot(root);
  if (pos < 0) return 0;
  if (root.Length() > 0 && NtSep(root.Text()[root.Length() - 1])) return 1;
  // The match must end at the end of the path or at a separator, so "C:\ab" is not under "C:\a".
  return pos == Length() || NtSep(Text()[pos]);
}

void PathNT::SetLocal(const StrPtr& root, const StrPtr& local) {
  StrBuf l(local);
  StrBuf r(root);
  const char* rest = l.Text();
  int restLen = l.Length();
  StrBuf out;
  // A drive in the local path replaces the root's drive but keeps its directory: root "C:\a" with
  // "D:x" gives "D:\a\x".
  if (restLen >= 2 && rest[1] == ':') {
    out.Append(rest, 2);
    rest += 2;
    restLen -= 2;
  } else if (restLen >= 2 && rest[0] == '\\' && rest[1] == '\\') {
    Set(l);
    return;
  }
  const char* rootRest = r.Text();
  int rootLen = r.Length();
  if (rootLen >= 2 && rootRest[1] == ':') {
    if (out.Length() == 0) out.Append(rootRest, 2);
    rootRest += 2;
    rootLen -= 2;
  }
  // A leading separator drops the root's directory but keeps the drive chosen above: root "C:\a"
  // with "\x" gives "C:\x".
  if (restLen > 0 && NtSep(rest[0])) {
    out.Append(rest, restLen);
    Set(out);
    return;
  }
  out.Append(rootRest, rootLen);
  Set(out);
  for (;;) {
    bool dotdot = restLen >= 2 && rest[0] == '.' && rest[1] == '.' && (restLen == 2 || NtSep(rest[2]));
    bool dot = !dotdot && restLen >= 1 && rest[0] == '.' && (restLen == 1 || NtSep(rest[1]));
    if (dotdot) {
      ToParent(nullptr);
      int skip = restLen > 2 ? 3 : 2;
      rest += skip;
      restLen -= skip;
    } else if (dot) {
      int skip = restLen > 1 ? 2 : 1;
      rest += skip;
      restLen -= skip;
    } else {
      break;
    }
  }
  if (Length() > 0 && !NtSep(Text()[Length() - 1]) && restLen > 0) Append("\\", 1);
  Append(rest, restLen);
}

void PathNT::SetCanon(const StrPtr& root, const StrPtr& canon) {
  StrBuf c(canon);
  // The root "null" means no root at all: the canonical path becomes the entire path, with its
  // slashes turned round.
  if (root == "null") {
    Clear();
  } else {
    StrBuf r(root);
    Set(r);
    if (Length() > 0 && !NtSep(Text()[Length() - 1])) Append("\\", 1);
  }
  // Only the appended part is converted, so the root keeps the separators it came with.
  int from = Length();
  Append(c);
  for (int i = from; i < Length(); ++i) {
    if (Text()[i] == '/') Text()[i] = '\\';
  }
}

int PathNT::GetCanon(const StrPtr& root, StrBuf& target) {
  int pos = 0;
  if (!(root == "null")) {
    if (!IsUnderRoot(root)) return 0;
    // The second MatchRoot call cannot fail after IsUnderRoot; it is made for the offset. Root
    // "C:\a" and path "C:\a\b\c" append "/b/c".
    pos = MatchRoot(root);
    if (pos < Length() && NtSep(Text()[pos])) ++pos;
  }
  StrBuf rem;
  rem.Set(Text() + pos, Length() - pos);
  for (int i = 0; i < rem.Length(); ++i) {
    if (rem.Text()[i] == '\\') rem.Text()[i] = '/';
  }
  if (rem.Length() > 0 && rem.Text()[0] != '/') target.Append("/", 1);
  target.Append(rem);
  return 1;
}

int PathNT::ToParent(StrBuf* file) {
  int len = Length();
  int prefix = PrefixLength(Text(), len);
  int base = prefix;
  // The separator after the prefix belongs to the part that stays, so the parent of "C:\a" is
  // "C:\" and going up from there returns 0.
  if (base < len && NtSep(Text()[base])) ++base;
  if (len <= base) return 0;
  // Separator positions at character boundaries after the prefix.
  std::unique_ptr<CharStep> st(CharStep::Create(Text() + base, charset));
  char* end = Text() + len;
  // The last two separators are kept because the last may be trailing. In "C:\a\b\" they are at 4
  // and 6; 6 ends the text, so the cut falls at 4, giving "C:\a" and the file "b\".
  int lastSep = -1;
  int prevSep = -1;
  while (st->Ptr() < end) {
    char* c = st->Ptr();
    char* next = st->Next();
    if (next - c == 1 && NtSep(*c)) {
      prevSep = lastSep;
      lastSep = static_cast<int>(c - Text());
    }
  }
  // A trailing separator belongs to the last component.
  int sep = lastSep == len - 1 ? prevSep : lastSep;
  int compStart = sep >= 0 ? sep + 1 : base;
  if (file) file->Set(Text() + compStart, len - compStart);
  int cut = sep >= 0 ? sep : base;
  SetLength(cut);
  Terminate();
  return cut != len;
}

// PathMAC

namespace {

bool MacPrefix(const StrPtr& path, const StrPtr& root) {
  if (path.Length() < root.Length()) return false;
  for (int i = 0; i < root.Length(); ++i) {
    if (FoldByte(static_cast<unsigned char>(path.Text()[i])) != FoldByte(static_cast<unsigned char>(root.Text()[i])))
      return false;
  }
  return true;
}

}  // namespace

int PathMAC::IsUnderRoot(const StrPtr& root) {
  if (!MacPrefix(*this, root)) return 0;
  int n = root.Length();
  if (n > 0 && root.Text()[n - 1] == ':') return 1;
  return Length() == n || Text()[n] == ':';
}

void PathMAC::SetLocal(const StrPtr& root, const StrPtr& local) {
  StrBuf l(local);
  // A colon anywhere but at the start marks a full path that begins with a volume name. A leading
  // colon, or no colon, means relative to the root.
  bool absolute = l.Length() > 0 && l.Text()[0] != ':' && std::memchr(l.Text(), ':', l.Length());
  if (absolute) {
    Set(l);
    return;
  }
  Set(root);
  const char* rest = l.Text();
  int n = l.Length();
  if (n > 0 && rest[0] == ':') {
    ++rest;
    --n;
  }
  // The first colon only marks the path as relative; each further one climbs a level. Root
  // "Disk:a:b" with "::c" gives "Disk:a:c". At the volume ToParent changes nothing, so extra
  // colons are absorbed.
  while (n > 0 && rest[0] == ':') {
    ToParent(nullptr);
    ++rest;
    --n;
  }
  if (Length() == 0 || (Text()[Length() - 1] != ':' && n > 0)) Append(":", 1);
  Append(rest, n);
}

void PathMAC::SetCanon(const StrPtr& root, const StrPtr& canon) {
  StrBuf c(canon);
  Set(root);
  if (!(Length() > 0 && Text()[Length() - 1] == ':')) Append(":", 1);
  int from = Length();
  Append(c);
  for (int i = from; i < Length(); ++i) {
    if (Text()[i] == '/') Text()[i] = ':';
  }
}

int PathMAC::GetCanon(const StrPtr& root, StrBuf& target) {
  if (!IsUnderRoot(root)) return 0;
  int pos = root.Length();
  if (!(pos > 0 && root.Text()[pos - 1] == ':') && pos < Length() && Text()[pos] == ':') ++pos;
  if (pos >= Length()) return 1;
  StrBuf rem;
  rem.Set(Text() + pos, Length() - pos);
  if (rem.Text()[0] != '/') target.Append("/", 1);
  for (int i = 0; i < rem.Length(); ++i) {
    if (rem.Text()[i] == ':') rem.Text()[i] = '/';
  }
  target.Append(rem);
  return 1;
}

int PathMAC::ToParent(StrBuf* file) {
  int len = Length();
  const char* p = Text();
  if (len == 0) return 0;
  int compEnd = p[len - 1] == ':' ? len - 1 : len;
  int s = compEnd;
  while (s > 0 && p[s - 1] != ':') --s;
  if (s == 0) return 0;  // a bare volume name: nothing above it
  // The cut drops the separator before the last component: "Disk:a" becomes "Disk" with the file
  // "a". When 0 is returned, neither the path nor the file has been touched.
  int cut = s - 1;
  if (cut == 0) return 0;
  if (file) file->Set(p + s, len - s);
  SetLength(cut);
  Terminate();
  return 1;
}

// PathVMS

void PathVMS::FindBraces() {
  // Records the first '[' and the first ']' after it, or -1 for both if the pair is incomplete.
  // The positions describe the text as it is now, so they must be found again after each change.
  // atroot is also true when there are no brackets.
  const char* p = Text();
  int n = Length();
  lbrace = rbrace = -1;
  const char* l = static_cast<const char*>(std::memchr(p, '[', n));
  if (l) {
    const char* r = static_cast<const char*>(std::memchr(l, ']', n - (l - p)));
    if (r) {
      lbrace = static_cast<int>(l - p);
      rbrace = static_cast<int>(r - p);
    }
  }
  atroot = lbrace < 0 || (rbrace - lbrace == 7 && std::memcmp(p + lbrace, "[000000]", 8) == 0);
}

int PathVMS::IsUnderRoot(const StrPtr&) { return 0; }

void PathVMS::AddDir(const StrPtr& dir) {
  StrBuf d(dir);
  FindBraces();
  if (lbrace < 0) {
    Append("[", 1);
    Append(d);
    Append("]", 1);
    return;
  }
  // "[000000]" stands for the top directory and is replaced by the first real name: "D:[000000]"
  // plus "A" gives "D:[A]", and adding "B" gives "D:[A.B]". A file name after ']' is dropped.
  StrBuf out;
  if (atroot) {
    out.Append(Text(), lbrace + 1);
    out.Append(d);
  } else {
    out.Append(Text(), rbrace);
    out.Append(".", 1);
    out.Append(d);
  }
  out.Append("]", 1);
  Set(out);
}

void PathVMS::AddFile(const StrPtr& name) {
  // An empty name changes nothing, which lets SetCanon and SetLocal call this even when their
  // input ends with a directory. Otherwise the name replaces whatever follows ']', and one without
  // a dot gains a final one: "README" becomes "README.".
  if (name.Length() == 0) return;
  StrBuf n(name);
  FindBraces();
  if (rbrace >= 0) {
    SetLength(rbrace + 1);
    Terminate();
  }
  Append(n);
  if (!std::memchr(n.Text(), '.', n.Length())) Append(".", 1);
}

void PathVMS::SetCanon(const StrPtr& root, const StrPtr& canon) {
  StrBuf c(canon);
  Set(root);
  const char* p = c.Text();
  int n = c.Length();
  // Each element before a '/' becomes a directory and the remainder the file: root "D:[A]" with
  // "B/C/f.txt" gives "D:[A.B.C]f.txt".
  for (;;) {
    const char* slash = static_cast<const char*>(std::memchr(p, '/', n));
    if (!slash) break;
    AddDir(StrRef(p, static_cast<int>(slash - p)));
    n -= static_cast<int>(slash - p) + 1;
    p = slash + 1;
  }
  AddFile(StrRef(p, n));
}

void PathVMS::SetLocal(const StrPtr& root, const StrPtr& local) {
  StrBuf l(local);
  if (std::memchr(l.Text(), ':', l.Length())) {
    Set(l);
    return;
  }
  Set(root);
  const char* p = l.Text();
  int n = l.Length();
  if (n > 0 && p[0] == '[') {
    ++p;
    --n;
    // A bracket that starts with neither '-' nor '.' names a directory from the top, so the root
    // gives only its device and the directory restarts at "[000000]".
    if (!(n > 0 && (p[0] == '-' || p[0] == '.'))) {
      FindBraces();
      StrBuf out;
      if (lbrace >= 0) {
        out.Append(Text(), lbrace);
      } else {
        out.Append(*this);
      }
      out.Append("[000000]");
      Set(out);
    }
    // Each '-' climbs one directory and stops at the top. Root "D:[A.B]" with "[-.C]F" climbs to
    // "D:[A]" and ends as "D:[A.C]F.". The brackets are searched anew each turn because UpOneDir
    // rewrites the text.
    while (n > 0 && p[0] == '-') {
      FindBraces();
      if (lbrace >= 0 && !atroot) UpOneDir();
      ++p;
      --n;
    }
    if (n > 0 && p[0] == '.') {
      ++p;
      --n;
    }
    const char* close = static_cast<const char*>(std::memchr(p, ']', n));
    int dirEnd = close ? static_cast<int>(close - p) : n;
    int start = 0;
    for (int i = 0; i <= dirEnd; ++i) {
      if (i == dirEnd || p[i] == '.') {
        if (i > start) AddDir(StrRef(p + start, i - start));
        start = i + 1;
      }
    }
    if (close) {
      n -= dirEnd + 1;
      p = close + 1;
    } else {
      // Without a closing ']' everything was taken as directories, so no file name remains.
      n = 0;
    }
  }
  AddFile(StrRef(p, n));
}

int PathVMS::GetCanon(const StrPtr& root, StrBuf& target) {
  int n = root.Length();
  int i = 0;
  while (i < n && i < Length() &&
         FoldByte(static_cast<unsigned char>(Text()[i])) == FoldByte(static_cast<unsigned char>(root.Text()[i])))
    ++i;
  int pos;
  // The root may match in full, or up to its closing ']' where the path goes on with '.'. For root
  // "D:[A]" and path "D:[A.B]F." the second case applies, leaving "B]F." and appending "/B/F".
  if (i == n) {
    pos = i;
    if (pos < Length() && Text()[pos] == '[') ++pos;
  } else if (i == n - 1 && root.Text()[i] == ']' && i < Length() && Text()[i] == '.') {
    pos = i + 1;
  } else {
    return 0;
  }
  if (pos >= Length()) return 1;
  const char* p = Text() + pos;
  int len = Length() - pos;
  target.Append("/", 1);
  const char* close = static_cast<const char*>(std::memchr(p, ']', len));
  if (close) {
    int start = 0;
    int dirEnd = static_cast<int>(close - p);
    for (int k = 0; k <= dirEnd; ++k) {
      if (k == dirEnd || p[k] == '.') {
        if (k > start) {
          target.Append(p + start, k - start);
          target.Append("/", 1);
        }
        start = k + 1;
      }
    }
    len -= dirEnd + 1;
    p = close + 1;
  }
  // "NAME." is the file NAME: a lone final dot is the syntax's, not the name's.
  if (len > 0 && p[len - 1] == '.' && !std::memchr(p, '.', len - 1)) --len;
  target.Append(p, len);
  return 1;
}

int PathVMS::ToParent(StrBuf* file) {
  FindBraces();
  if (lbrace < 0) {
    if (file) file->Set(*this);
    return 0;
  }
  // The file is taken before the path is cut, and is filled even when the path is at the top and 0
  // is returned. A path with a file name loses just that: "D:[A.B]F." becomes "D:[A.B]", and only
  // the next call climbs to "D:[A]".
  if (file) file->Set(Text() + rbrace + 1, Length() - rbrace - 1);
  if (atroot) return 0;
  if (rbrace + 1 < Length()) {
    SetLength(rbrace + 1);
    Terminate();
    return 1;
  }
  UpOneDir();
  return 1;
}

void PathVMS::UpOneDir() {
  // [A.B] becomes [A], [A] becomes [000000]; anything after ']' goes.
  StrBuf out;
  // Uses lbrace and rbrace as FindBraces left them, so it must have run on the current text and
  // found a pair.
  int lastDot = -1;
  for (int i = lbrace + 1; i < rbrace; ++i) {
    if (Text()[i] == '.') lastDot = i;
  }
  if (lastDot >= 0) {
    out.Append(Text(), lastDot);
    out.Append("]", 1);
  } else {
    out.Append(Text(), lbrace);
    out.Append("[000000]");
  }
  Set(out);
}
