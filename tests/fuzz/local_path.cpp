// Paths the server sends, joined under a workspace root in each of the four
// local syntaxes. No operation crashes or loops; a path the checked join
// accepts lies under the root, holds no ".." element of its own, and in the
// host syntax reads back as the same canonical path.
//
// Input: the first byte picks the syntax (UNIX, VMS, NT, Mac); the rest is
// the root, the line "----", and the path.
#include <memory>
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/sys/pathsys.h"
#include "fuzz.h"

namespace {

// Walks to the top; each step must shorten the path.
void ClimbToTop(PathSys& p) {
  int steps = 0;
  int before = p.Length();
  StrBuf file;
  while (p.ToParent(&file)) {
    if (++steps > before + 2) fuzz::Fail("ToParent never reaches the top of " + std::string(p.Text()));
  }
}

bool HasDotDotElement(const std::string& s) {
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '/') continue;
    if (s.compare(start, i - start, "..") == 0 && i - start == 2) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int os = data[0] % 4;
  auto parts = fuzz::SplitParts(fuzz::AsText(data + 1, size - 1), 2);
  std::string root(parts[0]);
  if (!root.empty() && root.back() == '\n') root.pop_back();
  std::string rel(parts[1]);
  StrRef rootRef(root.data(), static_cast<int>(root.size()));
  StrRef relRef(rel.data(), static_cast<int>(rel.size()));

  std::unique_ptr<PathSys> p(PathSys::Create(os));
  p->SetLocal(rootRef, relRef);
  StrBuf canon;
  p->GetCanon(rootRef, canon);
  p->IsUnderRoot(rootRef);
  ClimbToTop(*p);
  p->SetCanon(rootRef, relRef);
  p->Expand();
  ClimbToTop(*p);

  std::unique_ptr<PathSys> checked(PathSys::Create(os));
  Error e;
  checked->SetCanon(rootRef, relRef, &e);
  if (e.Test() || os != 0) return 0;
  // Accepted in the host syntax: the path is the root, '/', and the
  // canonical path, which reads back unchanged.
  if (!checked->IsUnderRoot(rootRef)) fuzz::Fail("an accepted path is not under its root: " + rel);
  StrBuf back;
  if (!checked->GetCanon(rootRef, back)) fuzz::Fail("an accepted path has no canonical form: " + rel);
  std::string want = "/" + rel;
  if (std::string(back.Text(), back.Length()) != want) fuzz::Fail("canonical path read back differently: " + rel);
  if (HasDotDotElement(rel)) fuzz::Fail("a path with a '..' element was accepted: " + rel);
  return 0;
}
