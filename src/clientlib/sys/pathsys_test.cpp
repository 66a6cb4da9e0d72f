/*
 * Table-driven tests of the path classes, where one loop runs the same check over rows of OS name,
 * input and expected text. The unchecked joins, remainder, parent step and root test come first,
 * then creation by name or number, unescaping, and last the checked joins that take an `Error`.
 * Backslashes in the rows are C++ escapes, so "C:\\ws" is the path C:\ws. Checks use EXPECT, so a
 * bad row is reported with its inputs and the remaining rows still run.
 */
#include "clientlib/sys/pathsys.h"

#include <gtest/gtest.h>

#include <memory>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

namespace {

// Goes through the lookup by name, so the strings in the tables must be spelled exactly as that
// lookup knows them ("UNIX", "NT", "Mac", "vms").
std::unique_ptr<PathSys> Make(const char* os) {
  Error e;
  std::unique_ptr<PathSys> p(PathSys::Create(StrRef(os), &e));
  EXPECT_FALSE(e.Test()) << os;
  return p;
}

// `rel` is in the local syntax of `os` for `SetLocal`, but in the server's '/' syntax for
// `SetCanon`.
struct JoinCase {
  const char* os;
  const char* root;
  const char* rel;
  const char* want;
};

// A relative path that is really absolute replaces the root, and parent steps eat into it: "/ws/x"
// with "../y" gives "/ws/y". On NT "\top" keeps only the drive of the root. On Mac one leading
// colon means relative and a second goes up one, so "::y" under "Vol:ws:x" is "Vol:ws:y". VMS
// gives a name without a type a trailing dot.
TEST(PathSys, SetLocalJoinsAndResolves) {
  const JoinCase cases[] = {
      {"UNIX", "/ws", "a/b", "/ws/a/b"},
      {"UNIX", "/ws/x", "../y", "/ws/y"},
      {"UNIX", "/ws", "./a", "/ws/a"},
      {"UNIX", "/ws", "/abs", "/abs"},
      {"UNIX", "/ws/", "a", "/ws/a"},
      {"UNIX", "", "a", "a"},
      {"UNIX", "/ws", "", "/ws"},
      {"NT", "C:\\ws", "a\\b", "C:\\ws\\a\\b"},
      {"NT", "C:\\ws\\x", "..\\y", "C:\\ws\\y"},
      {"NT", "C:\\ws", "D:\\abs", "D:\\abs"},
      {"NT", "C:\\ws", "\\\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"NT", "C:\\ws", "\\top", "C:\\top"},
      {"Mac", "Vol:ws", ":a", "Vol:ws:a"},
      {"Mac", "Vol:ws:x", "::y", "Vol:ws:y"},
      {"Mac", "Vol:ws", "Other:abs", "Other:abs"},
      {"vms", "DKA0:[WS]", "x.txt", "DKA0:[WS]x.txt"},
      {"vms", "DKA0:[WS]", "README", "DKA0:[WS]README."},
      {"vms", "DKA0:[WS]", "[.a.b]c.d", "DKA0:[WS.a.b]c.d"},
      {"vms", "DKA0:[WS.X]", "[-]c.d", "DKA0:[WS]c.d"},
      {"vms", "DKA0:[WS]", "[A]c.d", "DKA0:[A]c.d"},
      {"vms", "DKA0:[WS]", "DKB1:[Z]q.r", "DKB1:[Z]q.r"},
  };
  for (const auto& c : cases) {
    auto p = Make(c.os);
    p->SetLocal(StrRef(c.root), StrRef(c.rel));
    EXPECT_STREQ(p->Text(), c.want) << c.os << " " << c.root << " + " << c.rel;
  }
}

// Differs from `SetLocal` at the edges: an empty UNIX root still gets the separator, so "a"
// becomes "/a" here and stays "a" there. The NT root "null" adds nothing in front. On VMS the
// directories go inside the bracket and the last element after it, and the top directory [000000]
// gives way to the first real one.
TEST(PathSys, SetCanonJoinsServerPaths) {
  const JoinCase cases[] = {
      {"UNIX", "/ws/", "a/b", "/ws/a/b"},
      {"UNIX", "/ws", "a/b", "/ws/a/b"},
      {"UNIX", "", "a", "/a"},
      {"NT", "C:\\ws", "a/b", "C:\\ws\\a\\b"},
      {"NT", "null", "a/b", "a\\b"},
      {"NT", "C:\\", "a", "C:\\a"},
      {"Mac", "Vol:ws", "a/b", "Vol:ws:a:b"},
      {"Mac", "Vol:", "a", "Vol:a"},
      {"vms", "DKA0:[WS]", "a/b/c.txt", "DKA0:[WS.a.b]c.txt"},
      {"vms", "DKA0:[WS]", "README", "DKA0:[WS]README."},
      {"vms", "DKA0:[000000]", "a/f.x", "DKA0:[a]f.x"},
      {"vms", "DKA0:", "a/f.x", "DKA0:[a]f.x"},
  };
  for (const auto& c : cases) {
    auto p = Make(c.os);
    p->SetCanon(StrRef(c.root), StrRef(c.rel));
    EXPECT_STREQ(p->Text(), c.want) << c.os << " " << c.root << " + " << c.rel;
  }
}

// `want` is the whole target after the call, including what `target` held before; it is not looked
// at when `under` is 0.
struct CanonCase {
  const char* os;
  const char* path;
  const char* root;
  const char* target;  // initial content
  int under;
  const char* want;
};

// The remainder is appended, so "//c" plus "/a/b" becomes "//c/a/b". A root has to end at a
// component boundary, which is why "/wsx/a" is not under "/ws". NT matches "c:/WS" against "C:\ws"
// whatever the case or slash, and its root "null" yields the entire path, drive included.
TEST(PathSys, GetCanonTakesTheRemainderUnderARoot) {
  const CanonCase cases[] = {
      {"UNIX", "/ws/a/b", "/ws", "//c", 1, "//c/a/b"},
      {"UNIX", "/ws/a/b", "/ws/", "", 1, "/a/b"},
      {"UNIX", "/ws", "/ws", "", 1, ""},
      {"UNIX", "/other", "/ws", "", 0, ""},
      {"UNIX", "/wsx/a", "/ws", "", 0, ""},
      {"NT", "C:\\ws\\a\\b", "c:/WS", "", 1, "/a/b"},
      {"NT", "C:\\ws\\a", "null", "", 1, "/C:/ws/a"},
      {"NT", "C:\\wsx\\a", "C:\\ws", "", 0, ""},
      {"Mac", "Vol:ws:a:b", "Vol:ws", "", 1, "/a/b"},
      {"Mac", "Vol:ws", "vol:WS", "", 1, ""},
      {"vms", "DKA0:[WS.a.b]c.txt", "DKA0:[WS]", "", 1, "/a/b/c.txt"},
      {"vms", "DKA0:[WS]README.", "dka0:[ws]", "", 1, "/README"},
      {"vms", "DKA0:[A]x.y", "DKB0:", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto p = Make(c.os);
    p->Set(c.path);
    StrBuf target(c.target);
    EXPECT_EQ(p->GetCanon(StrRef(c.root), target), c.under) << c.os << " " << c.path << " under " << c.root;
    if (c.under) {
      EXPECT_STREQ(target.Text(), c.want) << c.os << " " << c.path;
    }
  }
}

struct ParentCase {
  const char* os;
  const char* path;
  int changed;
  const char* parent;
  const char* file;
};

// The step stops at the top of each syntax: "/", "C:\", the network share, the Mac volume and
// [000000] are not removed. A trailing slash goes with the component it follows, so "/a/b/" gives
// the file "b/". VMS takes off the file name first and then one directory per call, and a
// directory step leaves `file` empty.
TEST(PathSys, ToParentStepsUp) {
  const ParentCase cases[] = {
      {"UNIX", "/a/b", 1, "/a", "b"},
      {"UNIX", "/a", 1, "/", "a"},
      {"UNIX", "a", 1, "", "a"},
      {"UNIX", "/a/b/", 1, "/a", "b/"},
      {"UNIX", "/", 0, "/", ""},
      {"UNIX", "", 0, "", ""},
      {"NT", "C:\\a", 1, "C:\\", "a"},
      {"NT", "C:\\a\\b", 1, "C:\\a", "b"},
      {"NT", "C:\\", 0, "C:\\", ""},
      {"NT", "\\\\srv\\share\\x", 1, "\\\\srv\\share\\", "x"},
      {"Mac", "Vol:ws:a", 1, "Vol:ws", "a"},
      {"Mac", "Vol", 0, "Vol", ""},
      {"Mac", "Vol:", 0, "Vol:", ""},
      {"vms", "DKA0:[A.B]x.y", 1, "DKA0:[A.B]", "x.y"},
      {"vms", "DKA0:[A.B]", 1, "DKA0:[A]", ""},
      {"vms", "DKA0:[A]", 1, "DKA0:[000000]", ""},
      {"vms", "DKA0:[000000]", 0, "DKA0:[000000]", ""},
  };
  for (const auto& c : cases) {
    auto p = Make(c.os);
    p->Set(c.path);
    StrBuf file;
    EXPECT_EQ(p->ToParent(&file), c.changed) << c.os << " " << c.path;
    EXPECT_STREQ(p->Text(), c.parent) << c.os << " " << c.path;
    if (c.changed) {
      EXPECT_STREQ(file.Text(), c.file) << c.os << " " << c.path;
    }
  }
}

// Case folding is a static setting shared by the whole process, so the old mode is saved here and
// put back before the NT checks. The path "/WS/a" is tested twice without being set again, which
// shows that the mode is consulted at the time of the call.
TEST(PathSys, IsUnderRootFollowsTheCaseMode) {
  StrPtr::CaseUse old = StrPtr::CaseUsage();
  StrPtr::SetCaseFolding(StrPtr::ST_UNIX);
  PathUNIX p;
  p.Set("/ws/a/b");
  EXPECT_TRUE(p.IsUnderRoot(StrRef("/ws")));
  EXPECT_TRUE(p.IsUnderRoot(StrRef("/ws/")));
  EXPECT_FALSE(p.IsUnderRoot(StrRef("/w")));
  p.Set("/WS/a");
  EXPECT_FALSE(p.IsUnderRoot(StrRef("/ws")));
  StrPtr::SetCaseFolding(StrPtr::ST_WINDOWS);
  EXPECT_TRUE(p.IsUnderRoot(StrRef("/ws")));
  StrPtr::SetCaseFolding(old);

  PathNT nt;
  nt.Set("c:/WS\\sub");
  EXPECT_TRUE(nt.IsUnderRoot(StrRef("C:\\ws")));
  EXPECT_FALSE(nt.IsUnderRoot(StrRef("C:\\w")));
  PathVMS vms;
  vms.Set("DKA0:[A]x.y");
  EXPECT_FALSE(vms.IsUnderRoot(StrRef("DKA0:[A]")));
}

// Names are matched by case: "unix" is refused although "UNIX" is the host's own name. The numbers
// 0 to 3 each give an object and 4 gives null. The caller owns what `Create` returns, hence the
// `unique_ptr` wrappers.
TEST(PathSys, CreateByName) {
  Error e;
  EXPECT_EQ(PathSys::Create(StrRef("unix"), &e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgSupp::BadOS));
  StrBuf text;
  e.Fmt(text);
  EXPECT_STREQ(text.Text(), "Don't know how to translate paths for OS 'unix'!");
  EXPECT_STREQ(PathSys::GetOS(), "UNIX");
  for (int i = 0; i < 4; ++i) EXPECT_NE(std::unique_ptr<PathSys>(PathSys::Create(i)), nullptr) << i;
  EXPECT_EQ(PathSys::Create(4), nullptr);
  std::unique_ptr<PathSys> host(PathSys::Create());
  EXPECT_NE(dynamic_cast<PathUNIX*>(host.get()), nullptr);
}

// %40 becomes '@' and %25 becomes '%', and the percent sign so produced stays in the text as an
// ordinary character before the 'c'.
TEST(PathSys, ExpandTurnsEscapesBack) {
  PathUNIX p;
  p.Set("/ws/a%40b%25c");
  p.Expand();
  EXPECT_STREQ(p.Text(), "/ws/a@b%c");
}

// Each hostile path goes through both checked joins, so it must be refused as canonical and as
// local text alike. "a/../../x" starts harmlessly and climbs out later, while "a/" and "" fail for
// their empty element.
TEST(PathSys, CheckedJoinsRefuseWhatCouldLeaveTheRoot) {
  const struct {
    const char* os;
    const char* rel;
  } hostile[] = {
      {"UNIX", "../etc/passwd"},
      {"UNIX", "a/../../x"},
      {"UNIX", "/etc/passwd"},
      {"UNIX", "a//b"},
      {"UNIX", "a/./b"},
      {"UNIX", ""},
      {"UNIX", "a/"},
      {"UNIX", ".."},
      {"NT", "a\\..\\..\\x"},
      {"NT", "C:x"},
      {"NT", "a\\"},
      {"Mac", "a:b"},
      {"Mac", "::x"},
      {"vms", "[-]x"},
      {"vms", "a]x"},
  };
  for (const auto& h : hostile) {
    for (int canon = 0; canon < 2; ++canon) {
      auto p = Make(h.os);
      p->Set("unchanged");
      // A new `Error` for each join keeps an earlier refusal from passing for this one.
      Error e;
      if (canon) {
        p->SetCanon(StrRef("/ws"), StrRef(h.rel), &e);
      } else {
        p->SetLocal(StrRef("/ws"), StrRef(h.rel), &e);
      }
      EXPECT_TRUE(e.CheckId(MsgSupp::PathEscapes)) << h.os << " " << h.rel << (canon ? " canon" : " local");
      EXPECT_STREQ(p->Text(), "unchanged") << h.os << " " << h.rel;
    }
  }
  // A NUL inside the text is refused too.
  PathUNIX p;
  Error e;
  // The length is given because a plain C string would end at the NUL and only "a" would be
  // tested.
  p.SetCanon(StrRef("/ws"), StrRef("a\0b", 3), &e);
  EXPECT_TRUE(e.Test());

  // Plain relative paths pass, and a backslash is an ordinary UNIX character.
  const struct {
    const char* os;
    const char* rel;
    const char* want;
  } fine[] = {
      {"UNIX", "a/b.txt", "/ws/a/b.txt"}, {"UNIX", "a\\b", "/ws/a\\b"}, {"UNIX", "..a/b..", "/ws/..a/b.."},
      {"NT", "a/b", "/ws\\a\\b"},         {"Mac", "a/b", "/ws:a:b"},
  };
  // Only an element that is exactly ".." is refused, so "..a" and "b.." pass. The root is taken as
  // it stands: NT turns the slashes of the relative part into backslashes but leaves the one in
  // "/ws".
  for (const auto& f : fine) {
    auto q = Make(f.os);
    Error ok;
    q->SetCanon(StrRef("/ws"), StrRef(f.rel), &ok);
    EXPECT_FALSE(ok.Test()) << f.rel;
    EXPECT_STREQ(q->Text(), f.want) << f.rel;
  }
  StrBuf text;
  Error shown;
  PathUNIX r;
  r.SetCanon(StrRef("/ws"), StrRef("../x"), &shown);
  shown.Fmt(text);
  EXPECT_STREQ(text.Text(),
               "Path '../x' cannot be placed under /ws: only a relative path "
               "without empty, '.' or '..' elements may "
               "be.");
}

}  // namespace
