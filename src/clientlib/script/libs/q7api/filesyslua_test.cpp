// Script-defined files as the library drives them.
#include "clientlib/script/libs/q7api/filesyslua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/libs/q7api/q7api.h"
#include "clientlib/script/libs/q7api/q7api_test.h"
#include "clientlib/script/scripttest.h"
#include "clientlib/support/strbuf.h"

namespace {

using scripttest::Host;
using scripttest::Text;

// Runs setup (which leaves the file object in the global f) and hands the
// object to the caller, as a ClientUser File callback does.
struct Script {
  // FS and f are globals on purpose, so setup code and later checks can reach them. TakeOwnership
  // leaves the stack as it was, hence the single pop for the value pushed by lua_getglobal.
  explicit Script(const char* setup, int api = 2) : host(api) {
    EXPECT_EQ(host.Run((std::string("FS = Orlith.Core.Q7API.FileSys\nf = FS.new(1)\n") + setup).c_str()), "");
    lua_getglobal(host.L(), "f");
    file.reset(FileSysLua::TakeOwnership(host.L(), -1));
    lua_pop(host.L(), 1);
    EXPECT_NE(file, nullptr);
  }
  std::string Global(const char* name) { return host.Global(name); }
  // Declared before file, so that file is destroyed first, while the Lua state its handles refer
  // to still exists.
  Host host;
  std::unique_ptr<FileSysLua> file;
};

// One Error is shared by all the calls up to Write, so a message from any of them would show in
// the checks that follow.
TEST(FileSysLua, WithoutHandlersOperationsSucceedQuietlyButWriteFails) {
  Script s("");
  Error e;
  s.file->Open(FOM_READ, &e);
  s.file->Close(&e);
  s.file->Truncate(&e);
  s.file->Truncate(5, &e);
  s.file->Chmod(FPM_RW, &e);
  s.file->ChmodTime(&e);
  s.file->Unlink(&e);
  EXPECT_FALSE(e.Test()) << Text(e);
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(s.file->Read(buf, 8, &e), 0);
  StrBuf line;
  EXPECT_EQ(s.file->ReadLine(&line, &e), 0);
  EXPECT_EQ(s.file->Stat(), 0);
  EXPECT_EQ(s.file->StatModTime(), 0);
  EXPECT_EQ(s.file->StatAccessTime(), 0);
  EXPECT_FALSE(e.Test());
  // The server's content would be lost: the write fails.
  s.file->Write("data", 4, &e);
  EXPECT_TRUE(e.Test());
  EXPECT_NE(Text(e).find("no Write handler"), std::string::npos) << Text(e);
}

// The rows sit on both sides of the two limits: a count above the request or below zero gives
// nothing, while a count above the string's length is cut to that length.
TEST(FileSysLua, ReadTakesNoMoreThanAskedOrGiven) {
  struct Case {
    const char* name;
    const char* handler;
    int asked;
    int expected;
    std::string bytes;
  };
  const Case cases[] = {
      {"fewer than asked", "return 'abc', 3", 10, 3, "abc"},
      {"more than asked", "return 'abcdef', 6", 4, 0, ""},
      {"a negative count", "return 'abc', -1", 4, 0, ""},
      {"a count beyond the string is clamped", "return 'ab', 5", 10, 2, "ab"},
      {"zero bytes kept whole", "return 'a\\0b', 3", 10, 3, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    Script s((std::string("f.Read = function(self, n, err) ") + c.handler + " end").c_str());
    Error e;
    char buf[16] = {};
    EXPECT_EQ(s.file->Read(buf, c.asked, &e), c.expected) << c.name;
    // Built with an explicit length so that the row with an embedded zero compares all three
    // bytes.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(c.expected > 0 ? c.expected : 0)), c.bytes) << c.name;
    EXPECT_FALSE(e.Test()) << c.name << ": " << Text(e);
  }
}

// Each block takes a different way to fail: a message set by the handler, an error present
// beforehand, a raised Lua error, a wrong result type, and the two operations without an Error.
TEST(FileSysLua, FailuresReachTheCallersError) {
  {
    Script s("f.Read = function(self, n, err) err:Set(2, 'careful') return 'abc', 3 end");
    Error e;
    char buf[8];
    // A warning (severity 2) is enough to discard the three bytes the handler returned.
    EXPECT_EQ(s.file->Read(buf, 8, &e), 0);
    EXPECT_EQ(Text(e), "careful");
  }
  {
    Script s("f.Read = function(self, n, err) return 'abc', 3 end");
    Error e;
    e.Set(MsgScript::GenericFatal) << "before";
    char buf[8];
    // The handler itself succeeds; the error already in e makes the read count as failed.
    EXPECT_EQ(s.file->Read(buf, 8, &e), 0);
  }
  {
    Script s("f.Open = function(self, mode, err) error('no way') end");
    Error e;
    s.file->Open(FOM_WRITE, &e);
    EXPECT_NE(Text(e).find("FileSysLua::Open: "), std::string::npos) << Text(e);
    EXPECT_NE(Text(e).find("no way"), std::string::npos) << Text(e);
  }
  {
    Script s("f.Close = function(self, err) error('late') end");
    Error e;
    s.file->Close(&e);
    EXPECT_NE(Text(e).find("FileSysLua::close: "), std::string::npos) << Text(e);
  }
  {
    Script s("f.Read = function(self, n, err) return {}, 3 end");
    Error e;
    char buf[8];
    EXPECT_EQ(s.file->Read(buf, 8, &e), 0);
    EXPECT_NE(Text(e).find("FileSysLua::Read"), std::string::npos) << Text(e);
  }
  {
    // Neither operation can report a message, so a raised error and a result with a fraction both
    // come back as 0.
    Script s("f.Stat = function(self) error('x') end\nf.StatModeTime = function(self) return 2.5 end");
    EXPECT_EQ(s.file->Stat(), 0);
    EXPECT_EQ(s.file->StatModTime(), 0);
  }
}

// The handlers count their arguments with select('#', ...), which also counts nils, so a missing
// or extra argument changes the text.
TEST(FileSysLua, HandlersReceiveTheirArgumentsByApiLevel) {
  {
    Script s("got = ''\nf.Write = function(...) local a = {...}\n"
             "got = tostring(select('#', ...)) .. ':' .. tostring(a[1] == f) .. ':' .. a[2] .. ':' .. a[3] end",
             2);
    Error e;
    s.file->Write("hi", 2, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    // Four arguments: self, the data, the length and the error. The second part shows that self is
    // the very object the script made.
    EXPECT_EQ(s.Global("got"), "4:true:hi:2");
  }
  {
    Script s("got = ''\nf.Write = function(...) local a = {...}\ngot = tostring(select('#', ...)) .. ':' .. a[1] end\n"
             "f.Stat = function(self) return self == f and 5 or 0 end",
             1);
    Error e;
    s.file->Write("hi", 2, &e);
    // At level 1 self is dropped and the data comes first, yet Stat below still receives self.
    EXPECT_EQ(s.Global("got"), "3:hi");
    EXPECT_EQ(s.file->Stat(), 5);
  }
  {
    Script s("f.ReadLine = function(self, err) return 1, 'ab\\0cd' end\n"
             "f.StatModeTime = function(self) return 1700000000123 end\n"
             "sizes = ''\nf.Truncate = function(self, ...) sizes = sizes .. select('#', ...) end");
    Error e;
    StrBuf line;
    EXPECT_EQ(s.file->ReadLine(&line, &e), 1);
    EXPECT_STREQ(line.Text(), "ab");
    EXPECT_EQ(s.file->StatModTime(), 1700000000123);
    s.file->Truncate(&e);
    s.file->Truncate(9, &e);
    // The digits are the argument counts after self: 1 for the whole-file form (err), then 2 for
    // the sized form (size, err).
    EXPECT_EQ(s.Global("sizes"), "12");
  }
}

// Covers what a script sees before any handover: handlers read back as the same function, nil
// empties them, and a wrong type raises.
TEST(FileSysLua, PropertiesAndConstruction) {
  Host h;
  EXPECT_EQ(h.Run("local FS = Orlith.Core.Q7API.FileSys\nlocal f = FS.new(1)\nassert(f.Open == nil)\n"
                  "local fn = function() end\nf.Open = fn\nassert(f.Open == fn)\nf.Open = nil\nassert(f.Open == nil)\n"
                  "local t = {}\nassert(FS.new(1, t).data == t)\nassert(FS.new(1, t, 3).data == nil)\n"
                  "assert(f:Path() == '')\nassert(Orlith.Core.Q7API.FileOpenMode.FOM_UWRITE == 3)\n"
                  "assert(not pcall(FS.new, 'text'))\nassert(not pcall(function() f.Open = 5 end))"),
            "");
}

TEST(FileSysLua, AHandedOverFileOutlivesItsScriptReferences) {
  Script s("got = ''\nf.Write = function(self, data, n, err) got = got .. data .. self:Path() end");
  // With the global gone, luaSelf is the strong reference left; without it the collector would
  // take the object and self would reach the handler as nil.
  s.host.Run("f = nil\ncollectgarbage()\ncollectgarbage()");
  // The path is set from C++ after the handover, so "xp" shows that self still leads to the live
  // file.
  s.file->Set(StrRef("p"));
  Error e;
  s.file->Write("x", 1, &e);
  EXPECT_FALSE(e.Test()) << Text(e);
  EXPECT_EQ(s.Global("got"), "xp");
}

}  // namespace

namespace {

TEST(FileSysLua, AFileHeldByTheLibraryOutlivesItsEngine) {
  std::unique_ptr<FileSysLua> file;
  {
    Script s("f.Write = function() end\nf.Stat = function() return 1 end");
    // The file leaves the Script before the block ends, so the host is destroyed while the file
    // lives on.
    file = std::move(s.file);
  }
  // The engine is gone: the handlers read as empty, and nothing is touched.
  Error e;
  EXPECT_EQ(file->Stat(), 0);
  // A handler was assigned, but its handle reads as empty now, so Write reports the missing
  // handler instead of entering a closed state.
  file->Write("x", 1, &e);
  EXPECT_TRUE(e.Test());
  // Destroying the file must not release references in the closed state; Handle::Reset skips that
  // when State() is null.
  file.reset();
}

}  // namespace
