// Local path syntax.
//
// The server names files in a canonical syntax ('/' between components,
// relative to a client root); the workspace uses the local syntax. A
// `PathSys` is one local path (the object is the path text) with the
// conversions between the two: build a local path from a root and a
// canonical or local relative path, take the canonical remainder of a local
// path under a root, step to the parent, test whether a path lies under a
// root. One class per syntax: `PathUNIX` (the host's), `PathNT`, `PathMAC`
// and `PathVMS`, the last three made only on request by OS name.
//
// `SetCanon` and `SetLocal` resolve what they are given. Paths that come
// from the server or another outside source go through the checked forms
// taking an `Error*`, which refuse anything that could leave the root: ".."
// and "." elements, absolute paths, empty elements, NUL bytes and the
// separators of the local syntax inside a canonical element.
#pragma once

#include <memory>

#include "clientlib/support/strbuf.h"

class Error;

class PathSys : public StrBuf {
 public:
  PathSys() = default;
  PathSys(const PathSys&) = delete;
  PathSys& operator=(const PathSys&) = delete;
  virtual ~PathSys() = default;

  virtual void SetCanon(const StrPtr& root, const StrPtr& canon) = 0;
  virtual void SetLocal(const StrPtr& root, const StrPtr& local) = 0;
  // 0 when the path is not under root; otherwise 1, with the canonical
  // remainder appended to target ("/" in front when not empty).
  virtual int GetCanon(const StrPtr& root, StrBuf& target) = 0;
  // Removes the last component (stored in file when given); whether the
  // path changed.
  virtual int ToParent(StrBuf* file) = 0;
  virtual int IsUnderRoot(const StrPtr& root) = 0;
  virtual void SetCharSet(int) {}

  // Checked joins for paths from outside: refuse (and leave the path
  // unchanged) what could escape root.
  void SetCanon(const StrPtr& root, const StrPtr& canon, Error* e);
  void SetLocal(const StrPtr& root, const StrPtr& local, Error* e);

  // Turns the server's %-escapes back into characters.
  void Expand();

  using StrBuf::Set;

  static PathSys* Create();
  static PathSys* Create(const StrPtr& os, Error* e);
  static PathSys* Create(int os);
  static std::unique_ptr<PathSys> CreateUPtr();
  static std::unique_ptr<PathSys> CreateUPtr(const StrPtr& os, Error* e);
  static const char* GetOS();

 protected:
  // Bytes that separate components in this syntax, beyond '/'.
  virtual const char* LocalSeparators() const { return ""; }
};

class PathUNIX : public PathSys {
 public:
  void SetCanon(const StrPtr& root, const StrPtr& canon) override;
  void SetLocal(const StrPtr& root, const StrPtr& local) override;
  int GetCanon(const StrPtr& root, StrBuf& target) override;
  int ToParent(StrBuf* file) override;
  int IsUnderRoot(const StrPtr& root) override;
  using PathSys::SetCanon;
  using PathSys::SetLocal;
};

class PathNT : public PathSys {
 public:
  PathNT();
  void SetCanon(const StrPtr& root, const StrPtr& canon) override;
  void SetLocal(const StrPtr& root, const StrPtr& local) override;
  int GetCanon(const StrPtr& root, StrBuf& target) override;
  int ToParent(StrBuf* file) override;
  int IsUnderRoot(const StrPtr& root) override;
  void SetCharSet(int c) override { charset = c; }
  using PathSys::SetCanon;
  using PathSys::SetLocal;

 protected:
  const char* LocalSeparators() const override { return "\\:"; }

 private:
  // Length of the drive ("X:") or network prefix ("\\server\share").
  int PrefixLength(const char* p, int n) const;
  // Matches root against the path; the path position after it, or -1.
  int MatchRoot(const StrPtr& root) const;
  int charset;
};

class PathMAC : public PathSys {
 public:
  void SetCanon(const StrPtr& root, const StrPtr& canon) override;
  void SetLocal(const StrPtr& root, const StrPtr& local) override;
  int GetCanon(const StrPtr& root, StrBuf& target) override;
  int ToParent(StrBuf* file) override;
  int IsUnderRoot(const StrPtr& root) override;
  using PathSys::SetCanon;
  using PathSys::SetLocal;

 protected:
  const char* LocalSeparators() const override { return ":"; }
};

class PathVMS : public PathSys {
 public:
  void SetCanon(const StrPtr& root, const StrPtr& canon) override;
  void SetLocal(const StrPtr& root, const StrPtr& local) override;
  int GetCanon(const StrPtr& root, StrBuf& target) override;
  int ToParent(StrBuf* file) override;
  int IsUnderRoot(const StrPtr& root) override;
  using PathSys::SetCanon;
  using PathSys::SetLocal;

 protected:
  const char* LocalSeparators() const override { return "[]:;"; }

 private:
  void FindBraces();
  void AddDir(const StrPtr& dir);
  void AddFile(const StrPtr& name);
  // Removes the last directory of the bracket (FindBraces first).
  void UpOneDir();
  int lbrace = -1;
  int rbrace = -1;
  int atroot = 1;
};
