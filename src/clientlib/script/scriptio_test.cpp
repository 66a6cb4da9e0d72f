// What a script reaches of its process: no secret variable, no process's
// environment or memory file, no file that waits without end, no native
// finalizer of files.
#include "clientlib/script/scriptio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "clientlib/script/scripttest.h"
#include "harness/run.h"

namespace {

using scripttest::Host;

constexpr const char* kSecret = "pw-7c1e9a-never-in-a-script";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets Q7PASSWD for the life of a test.
struct SecretInEnvironment {
  SecretInEnvironment() { setenv("Q7PASSWD", kSecret, 1); }
  ~SecretInEnvironment() { unsetenv("Q7PASSWD"); }
};

TEST(ScriptIo, SecretVariablesAreHidden) {
  EXPECT_TRUE(IsSecretVariable("Q7PASSWD"));
  EXPECT_TRUE(IsSecretVariable("q7passwd"));
  EXPECT_FALSE(IsSecretVariable("Q7PASSWDX"));
  EXPECT_FALSE(IsSecretVariable("Q7USER"));
  SecretInEnvironment secret;
  for (const std::string& entry : ScriptChildEnvironment()) EXPECT_EQ(entry.find(kSecret), std::string::npos);

  harness::TempDir dir;
  Host h;
  std::string out = dir / "child-env";
  std::string code = "assert(os.getenv('Q7PASSWD') == nil and os.getenv('q7PassWd') == nil)\n"
                     "assert(os.getenv('HOME') == os.getenv('HOME') and os.getenv('PATH') ~= nil)\n"
                     "os.execute(\"sh -c 'env > " + out + "'\")";
  EXPECT_EQ(h.Run(code.c_str()), "");
  std::string childEnv = ReadFile(out);
  EXPECT_NE(childEnv.find("PATH="), std::string::npos);
  EXPECT_EQ(childEnv.find(kSecret), std::string::npos) << "a child of os.execute got the password";
}

// However its name is spelled, a process's environment (or memory) file is
// refused by every opener of the io library; other procfs files still open.
TEST(ScriptIo, TheEnvironmentFileIsRefusedByWhatWasOpened) {
  SecretInEnvironment secret;
  harness::TempDir dir;
  std::string link = dir / "link";
  ASSERT_EQ(symlink("/proc/self/environ", link.c_str()), 0);
  int held = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string pid = std::to_string(getpid()), tid = std::to_string(syscall(SYS_gettid));
  const std::string names[] = {
      "/proc/self/environ",
      "/proc/" + pid + "/environ",
      "/proc/thread-self/environ",
      "/proc/self/task/" + tid + "/environ",
      "/proc/" + pid + "/task/" + pid + "/environ",
      "//proc/self/environ",
      "/proc/self/../self/environ",
      "/proc/./self//environ",
      link,
      "/proc/self/fd/" + std::to_string(held),
      "/proc/self/mem",
  };
  Host h;
  for (const std::string& name : names) {
    std::string code = "local name = '" + name + "'\n" +
                       "local f, err = io.open(name)\n"
                       "assert(f == nil and err:find('not open to scripts'), tostring(err))\n"
                       "local openers = {io.lines, io.input, loadfile, dofile, function(n) return io.open(n, 'r+') end}\n"
                       "for _, opener in ipairs(openers) do\n"
                       "  local ok, r = pcall(opener, name)\n"
                       "  assert(not ok or r == nil, 'opened')\n"
                       "end\n"
                       "assert(io.input() == io.stdin)";
    EXPECT_EQ(h.Run(code.c_str()), "") << name;
  }
  close(held);
  EXPECT_EQ(h.Run("local f = assert(io.open('/proc/self/status'))\nassert(f:read('l'):find('Name'))\nf:close()"), "");
}

// The same as a property: random spellings of the environment file's path,
// through folders, dots, doubled slashes and links, are all refused.
TEST(ScriptIo, NoSpellingOfTheEnvironmentFileOpens) {
  SecretInEnvironment secret;
  harness::TempDir dir;
  std::string selfLink = dir / "self", procLink = dir / "proc";
  ASSERT_EQ(symlink("/proc/self", selfLink.c_str()), 0);
  ASSERT_EQ(symlink("/proc", procLink.c_str()), 0);
  std::string pid = std::to_string(getpid()), tid = std::to_string(syscall(SYS_gettid));
  const std::vector<std::string> roots = {"/proc", "//proc", "/./proc", "/proc/../proc", procLink, "/proc/."};
  const std::vector<std::string> processes = {"self", pid, "thread-self", "self/task/" + tid, pid + "/task/" + tid,
                                              "self/../self", "self/.", "thread-self/../../../self"};
  const std::vector<std::string> slashes = {"/", "//", "/./", "///"};
  std::mt19937 random(79);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::string list = "names = {";
  for (int i = 0; i < 200; ++i) {
    std::string name = random() % 8 == 0 ? selfLink + pick(slashes) + "environ"
                                         : pick(roots) + pick(slashes) + pick(processes) + pick(slashes) + "environ";
    list += "'" + name + "',";
  }
  list += "}";
  Host h;
  ASSERT_EQ(h.Run(list.c_str()), "");
  EXPECT_EQ(h.Run("for _, name in ipairs(names) do\n"
                  "  local f, err = io.open(name)\n"
                  "  assert(f == nil and err:find('not open to scripts'), name .. ': ' .. tostring(err))\n"
                  "end"),
            "");
}

// Files a script opens work as Lua's do.
TEST(ScriptIo, FilesWorkAsLuasDo) {
  harness::TempDir dir;
  Host h;
  std::string path = dir / "notes";
  std::string code = "local path, dir = '" + path + "', '" + dir.path() + "'\n" + R"(
    local f = assert(io.open(path, 'w'))
    assert(f:write('one\n', 2, '\nthree\n') == f)
    f:close()
    assert(tostring(f) == 'file (closed)' and io.type(f) == 'closed file')
    local lines = {}
    for l in io.lines(path) do lines[#lines + 1] = l end
    assert(table.concat(lines, ',') == 'one,2,three')
    for a, b in io.lines(path, 1, 'l') do assert(a == 'o' and b == 'ne') break end
    local g = assert(io.open(path, 'a+'))
    g:write('four')
    g:seek('set')
    assert(g:read('a') == 'one\n2\nthree\nfour')
    g:close()
    io.input(path)
    assert(io.read('l') == 'one')
    io.input():close()
    io.input(io.stdin)
    io.output(path)
    io.write('replaced')
    io.output():close()
    io.output(io.stdout)
    assert(io.open(path):read('a') == 'replaced')
    local none, err, code = io.open(path .. '/missing')
    assert(none == nil and err:find('Not a directory') and type(code) == 'number')
    assert(not pcall(io.open, path, 'rw'))
    local ok, lerr = pcall(io.lines, path .. '-missing')
    assert(not ok and lerr:find("cannot open file '" .. path .. "-missing' (No such file or directory", 1, true), lerr)
    assert(io.open('/dev/null', 'w'):write('x'))
    assert(#io.open('/dev/zero'):read(4) == 4)
    assert(io.open(dir))
  )";
  EXPECT_EQ(h.Run(code.c_str()), "");

  // Chunks from files: a first '#' line and a byte-order mark are skipped,
  // line numbers hold, an environment applies, modules are found.
  std::ofstream(dir / "shebang.lua") << "#!/usr/bin/env lua\nlocal x = ...\nerror('at three')\n";
  std::ofstream(dir / "marked.lua") << "\xEF\xBB\xBFreturn 5";
  std::ofstream(dir / "partial.lua") << "\xEF\xBBreturn 5";
  std::ofstream(dir / "env.lua") << "return value";
  std::ofstream(dir / "mymodule.lua") << "return {answer = 42}";
  std::string chunks = "local dir = '" + dir.path() + "'\n" + R"(
    local ok, err = pcall(dofile, dir .. '/shebang.lua')
    assert(not ok and err:find('shebang.lua:3: at three', 1, true), err)
    assert(dofile(dir .. '/marked.lua') == 5)
    local f, perr = loadfile(dir .. '/partial.lua')
    assert(f == nil and perr:find('partial.lua:1:'), perr)
    assert(loadfile(dir .. '/env.lua', 't', {value = 'from env'})() == 'from env')
    local none, nerr = loadfile(dir .. '/missing.lua')
    assert(none == nil and nerr == 'cannot open ' .. dir .. '/missing.lua: No such file or directory', nerr)
    package.path = dir .. '/?.lua;' .. package.path
    assert(require('mymodule').answer == 42)
    assert(package.searchpath('mymodule', package.path) == dir .. '/mymodule.lua')
    local found, tried = package.searchpath('x.y', dir .. '/?.lua;' .. dir .. '/?/init.lua')
    assert(found == nil and tried == "\n\tno file '" .. dir .. "/x/y.lua'\n\tno file '" .. dir .. "/x/y/init.lua'",
           tried)
  )";
  EXPECT_EQ(h.Run(chunks.c_str()), "");
}

// Lua runs the __gc of files natively, with the hook off: a script that
// reached the file metatable could run an endless finalizer past every cap,
// also while the host closes.
TEST(ScriptIo, TheFileMetatableIsOutOfReach) {
  Host h;
  EXPECT_EQ(h.Run("assert(getmetatable(io.stdout) == false)\n"
                  "assert(io.stdout.__index == nil and io.stdout.__gc == nil and io.stdout.__name == nil)\n"
                  "assert(type(io.stdout.write) == 'function' and tostring(io.stdout):find('^file %('))"),
            "");
  scripttest::ChildRun run = scripttest::InChild(
      [] {
        std::string text;
        {
          Host capped;
          capped.host.SetMaxTime(1);
          text = capped.Run(
              "local endless = function() while true do end end\n"
              "local mt = getmetatable(io.stdout)\n"
              "if type(mt) == 'table' then mt.__gc = endless end\n"
              "local index = io.stdout.__index\n"
              "if type(index) == 'table' then index.__gc = endless end\n"
              "keep = io.open('/dev/null')\n"
              "io.open('/dev/null')\ncollectgarbage()\nwhile true do end");
        }
        return text + "|closed";
      },
      60);
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.|closed");
}

// Under a one-second cap nothing a script opens or fetches waits without
// end: a FIFO nobody writes, /dev/zero read through curl.
TEST(ScriptIo, NoFileWaitsPastTheCap) {
  harness::TempDir dir;
  std::string fifo = dir / "fifo.lua";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string code;
    const char* answer;  // a part of the refusal
  } cases[] = {
      {"io.open, read", "return select(2, io.open(FIFO))", "not open to scripts"},
      {"io.open, write", "return select(2, io.open(FIFO, 'w'))", "No such device or address"},
      {"io.lines", "return select(2, pcall(io.lines, FIFO))", "not open to scripts"},
      {"io.input", "return select(2, pcall(io.input, FIFO))", "not open to scripts"},
      {"loadfile", "return select(2, loadfile(FIFO))", "not open to scripts"},
      {"dofile", "return select(2, pcall(dofile, FIFO))", "not open to scripts"},
      {"require", "package.path = FIFO:gsub('fifo', '?') return select(2, pcall(require, 'fifo'))", "no file"},
      {"package.searchpath", "return select(2, package.searchpath('fifo', (FIFO:gsub('fifo', '?'))))", "no file"},
      {"curl of a FIFO", "return select(2, pcall(function() return lcurl.easy{url = 'file://' .. FIFO}:perform() end))",
       "Unsupported protocol"},
      {"curl of /dev/zero", "return select(2, pcall(function() return lcurl.easy{url = 'file:///dev/zero'}:perform() end))",
       "Unsupported protocol"},
  };
  for (const auto& c : cases) {
    scripttest::ChildRun run = scripttest::InChild(
        [&] {
          Host h;
          h.host.SetMaxTime(1);
          std::string code = "FIFO = '" + fifo + "'\nfunction probe() " + c.code + " end";
          if (!h.Run(code.c_str()).empty()) return std::string("setup failed");
          Error e;
          q7_any answer = h.host.doScriptFn("probe", &e);
          std::string text;
          if (auto* ref = std::any_cast<lua53::Ref>(&answer)) ref->GetString(text);
          return text + "|" + scripttest::Text(e);
        },
        60);
    EXPECT_TRUE(run.ended) << c.name;
    EXPECT_NE(run.text.find(c.answer), std::string::npos) << c.name << ": " << run.text;
  }
}

// A child that ignores SIGTERM is killed within one cycle of the wait
// after the cap (it held the script two seconds past it): the run ends
// well before that, with the cap's error, and the child is gone.
TEST(ScriptIo, AChildIgnoringSigtermIsKilledAtTheCap) {
  harness::TempDir dir;
  std::string pidFile = dir / "pid";
  Host h;
  h.host.SetMaxTime(1);
  std::string code = "os.execute(\"sh -c 'trap \\\"\\\" TERM; echo $$ > " + pidFile + "; exec sleep 60'\")";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Run(code.c_str()), "Script ran over time limit of 00:00:01.");
  auto took = std::chrono::steady_clock::now() - start;
  // The cap plus one 150 ms cycle is the promise; the margin is wide.
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  pid_t pid = std::atoi(ReadFile(pidFile).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);
}

}  // namespace
