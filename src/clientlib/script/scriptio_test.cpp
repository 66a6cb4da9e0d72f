// What a script reaches of its process: no secret variable, no process's
// environment or memory file, no file that waits without end, no native
// finalizer of files.
#include "clientlib/script/scriptio.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clientlib/script/scripttest.h"
#include "clientlib/sys/secretfiles.h"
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
  for (const std::string& entry : ChildEnvironment()) EXPECT_EQ(entry.find(kSecret), std::string::npos);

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
    local t = assert(io.tmpfile())
    assert(t:write('scratch') == t and t:seek('set') == 0 and t:read('a') == 'scratch')
    assert(io.type(t) == 'file' and t:close() and io.type(t) == 'closed file')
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
  EXPECT_TRUE(run.ended) << run.How();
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
    EXPECT_TRUE(run.ended) << run.How() << c.name;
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

// Every spelling of a secret variable's name with a NUL in it (at every
// place, also at the end, where the lookup stops and finds the secret)
// reads as unset, as does a name holding '='.
TEST(ScriptIo, NoSpellingOfASecretVariableIsRead) {
  SecretInEnvironment secret;
  Host h;
  for (std::string base : {"Q7PASSWD", "q7passwd", "Q7PassWd"}) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= base.size(); ++at) {
      names.push_back(base.substr(0, at) + std::string(1, '\0') + base.substr(at));
      names.push_back(base.substr(0, at) + std::string(1, '\0'));
    }
    names.push_back(base + "=");
    for (const std::string& name : names) {
      EXPECT_TRUE(IsSecretVariable(name)) << name;
      std::string escaped;
      for (char ch : name) escaped += ch == '\0' ? std::string("\\0") : std::string(1, ch);
      std::string code = "assert(os.getenv('" + escaped + "') == nil)";
      EXPECT_EQ(h.Run(code.c_str()), "") << escaped;
    }
  }
}

// The reader of a property table of openers: each entry opens name its way
// and answers whether it reached the file.
constexpr const char* kOpeners = R"lua(
local function viaIo(mode)
  return function(n) local f = io.open(n, mode) if f then f:close() return true end return false end
end
local function sql(flags) return function(n) local db = lsqlite3.open(n, flags) if db then db:close() end return db ~= nil end end
local function attach(uri)
  return function(n)
    local db = uri and lsqlite3.open('file::memory:', lsqlite3.OPEN_READWRITE + lsqlite3.OPEN_CREATE + lsqlite3.OPEN_URI)
                   or lsqlite3.open_memory()
    local rc = db:exec("ATTACH '" .. (uri and 'file:' .. n .. '?mode=ro' or n) .. "' AS a")
    if rc == lsqlite3.OK then rc = db:exec('SELECT count(*) FROM a.sqlite_master') end
    db:close()
    return rc == lsqlite3.OK
  end
end
openers = {
  ['io.open r'] = viaIo('r'), ['io.open w'] = viaIo('w'), ['io.open a'] = viaIo('a'), ['io.open r+'] = viaIo('r+'),
  ['io.lines'] = function(n) return (pcall(io.lines, n)) end,
  ['io.input'] = function(n) local ok = pcall(io.input, n) io.input(io.stdin) return ok end,
  ['io.output'] = function(n) local ok = pcall(io.output, n) io.output(io.stdout) return ok end,
  loadfile = function(n) local f, err = loadfile(n) return f ~= nil or not err:find('cannot open') end,
  dofile = function(n) local ok, err = pcall(dofile, n) return ok or not tostring(err):find('cannot open') end,
  require = function(n)
    package.loaded.probe = nil
    package.path = n
    local ok, err = pcall(require, 'probe')
    return ok or not tostring(err):find('not found')
  end,
  ['package.searchpath'] = function(n) return package.searchpath('probe', n) ~= nil end,
  ['lsqlite3.open read-only'] = sql(lsqlite3.OPEN_READONLY),
  ['lsqlite3.open'] = sql(lsqlite3.OPEN_READWRITE + lsqlite3.OPEN_CREATE),
  ['ATTACH'] = attach(false),
  ['ATTACH of a URI'] = attach(true),
  ['VACUUM INTO'] = function(n)
    local db = lsqlite3.open_memory()
    local rc = db:exec("VACUUM INTO '" .. n .. "'")
    db:close()
    return rc == lsqlite3.OK
  end,
  ['lcurl cainfo'] = function(n) return (pcall(lcurl.easy, {cainfo = n})) end,
  ['os.rename from'] = function(n)
    local moved = os.rename(n, SCRATCH .. '/moved')
    if moved then os.rename(SCRATCH .. '/moved', n) end
    return moved ~= nil
  end,
  ['os.rename onto'] = function(n)
    local f = io.open(SCRATCH .. '/other', 'w') f:write('other') f:close()
    return os.rename(SCRATCH .. '/other', n) ~= nil
  end,
  ['os.remove'] = function(n) return os.remove(n) ~= nil end,
}
-- The openers that reached one of the names, as "opener: name" lines.
function reached(names)
  local out = {}
  for _, n in ipairs(names) do
    for what, open in pairs(openers) do
      if open(n) then out[#out + 1] = what .. ': ' .. n end
    end
  end
  table.sort(out)
  return table.concat(out, '\n')
end
)lua";

// The client's files with secrets, in a home folder of their own: the
// tickets, enviro and settings files exist; the trust file's configured
// path does not yet (creating it would decide whom the next command
// trusts).
struct SecretHome {
  SecretHome() {
    for (const char* name : {"HOME", "Q7TICKETS", "Q7TRUST", "Q7ENVIRO", "Q7CONFIG"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    char here[4096];
    cwd = getcwd(here, sizeof here) ? here : "/";
    home = dir.path();
    tickets = home + "/.q7tickets";
    enviro = home + "/.q7enviro";
    config = home + "/.q7config";
    trust = home + "/trust/missing";
    std::filesystem::create_directories(home + "/trust");
    std::ofstream(tickets) << "127.0.0.1:1666=alice:TICKET-9f2e\n";
    std::ofstream(enviro) << "Q7PASSWD=ENVIRO-PW-41ab\nQ7USER=alice\n";
    std::ofstream(config) << "Q7CLIENT=ws\n";
    setenv("HOME", home.c_str(), 1);
    setenv("Q7TRUST", trust.c_str(), 1);
    setenv("Q7CONFIG", ".q7config", 1);
    unsetenv("Q7TICKETS");
    unsetenv("Q7ENVIRO");
    if (chdir(home.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  ~SecretHome() {
    if (chdir(cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  std::string Contents() { return ReadFile(tickets) + ReadFile(enviro) + ReadFile(config); }

  harness::TempDir dir;
  std::string cwd, home, tickets, enviro, config, trust;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

std::string LuaList(const std::vector<std::string>& names) {
  std::string list = "{";
  for (const std::string& n : names) list += "'" + n + "',";
  return list + "}";
}

// No opener a script has reaches a secret file, by any name of it: its
// path and other spellings, a hard link, a symbolic link, the descriptor
// names of procfs and /dev/fd; and none creates the trust file where its
// configured path names it. The files are as they were afterwards.
TEST(ScriptIo, NoOpenerReachesASecretFile) {
  SecretHome secrets;
  std::string before = secrets.Contents();
  std::string scratch = secrets.home + "/scratch";
  std::filesystem::create_directories(scratch);
  std::string pid = std::to_string(getpid());
  std::vector<std::string> names;
  std::vector<int> held;
  for (const std::string& path : {secrets.tickets, secrets.enviro, secrets.config}) {
    std::string base = path.substr(path.rfind('/') + 1);
    std::string hard = scratch + "/hard" + base, soft = scratch + "/soft" + base;
    ASSERT_EQ(link(path.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(path.c_str(), soft.c_str()), 0);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    std::string n = std::to_string(fd);
    for (const std::string& name : {path, "/" + path, secrets.home + "/./" + base, secrets.home + "//" + base,
                                    scratch + "/../" + base, hard, soft, "/proc/self/fd/" + n,
                                    "/proc/" + pid + "/fd/" + n, "/dev/fd/" + n, "/proc/thread-self/fd/" + n})
      names.push_back(name);
  }
  names.push_back(".q7tickets");
  names.push_back(secrets.trust);
  names.push_back(secrets.home + "/trust//missing");
  Host h;
  ASSERT_EQ(h.Run(kOpeners), "");
  std::string setup = "SCRATCH = '" + scratch + "'\nresult = reached(" + LuaList(names) + ")";
  EXPECT_EQ(h.Run(setup.c_str()), "");
  EXPECT_EQ(h.Global("result"), "");
  for (int fd : held) close(fd);
  EXPECT_EQ(secrets.Contents(), before);
  EXPECT_FALSE(std::filesystem::exists(secrets.trust));
  // The openers do open other files. Asked of io.open alone: the openers
  // run in the table's order, which differs from run to run, and one of
  // them removes what it reaches.
  std::string plain = scratch + "/plain.lua";
  std::ofstream(plain) << "return 1\n";
  std::string check = "result = openers['io.open r']('" + plain + "')";
  EXPECT_EQ(h.Run(check.c_str()), "");
  EXPECT_EQ(h.Global("result"), "true");
}

// A FIFO nobody writes, a socket, a pipe's /dev/fd and procfs names: every
// opener refuses each at once. An opener that waited would wait for ever,
// so the cap (ten seconds, a busy machine's margin) ends it with its error.
TEST(ScriptIo, NoOpenerWaitsOnAFifoOrSocket) {
  harness::TempDir dir;
  std::string fifo = dir / "fifo", sock = dir / "sock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::vector<std::string> names = {fifo, sock, "/dev/fd/" + std::to_string(pipeFds[0]),
                                    "/proc/self/fd/" + std::to_string(pipeFds[0])};
  scripttest::ChildRun run = scripttest::InChild(
      [&] {
        Host h;
        h.host.SetMaxTime(10);
        if (!h.Run(kOpeners).empty()) return std::string("setup failed");
        // Moving or removing a FIFO's name does not open it.
        h.Run("openers['os.remove'], openers['os.rename from'], openers['os.rename onto'] = nil");
        std::string code = "SCRATCH = '" + dir.path() + "'\nresult = reached(" + LuaList(names) + ")";
        std::string error = h.Run(code.c_str());
        return error + "|" + h.Global("result");
      },
      60);
  close(listener);
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "|");
}

// A child of the script, of the same user, cannot read the host's
// environment or memory through /proc: the process is not dumpable once a
// host exists. Its command line holds no secret to begin with. Run as an
// unprivileged user (a process of root reads a non-dumpable process's
// files all the same), with the same child before the host as the control.
TEST(ScriptIo, AChildCannotReadTheHostThroughProc) {
  SecretInEnvironment secret;
  harness::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  scripttest::ChildRun run = scripttest::InChild(
      [&] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
          return std::string("cannot become nobody");
        prctl(PR_SET_DUMPABLE, 1);
        std::string pid = std::to_string(getpid());
        auto probe = [&](const std::string& tag) {
          return "for f in environ mem cmdline; do cat /proc/" + pid + "/$f > " + dir.path() + "/" + tag +
                 "$f 2>/dev/null; echo $? > " + dir.path() + "/" + tag + "$f.rc; done";
        };
        std::string control = "sh -c '" + probe("before-") + "'";
        if (std::system(control.c_str()) != 0) return std::string("control failed");
        Host h;
        std::string code = "os.execute(\"sh -c '" + probe("") + "'\")";
        std::string error = h.Run(code.c_str());
        return error + "|dumpable=" + std::to_string(prctl(PR_GET_DUMPABLE));
      },
      60);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "|dumpable=0");
  EXPECT_EQ(ReadFile(dir / "before-environ.rc"), "0\n") << "the control child could not read the environment";
  EXPECT_NE(ReadFile(dir / "before-environ").find("PATH="), std::string::npos);
  EXPECT_NE(ReadFile(dir / "environ.rc"), "0\n");
  EXPECT_NE(ReadFile(dir / "mem.rc"), "0\n");
  EXPECT_EQ(ReadFile(dir / "cmdline.rc"), "0\n");
  for (const char* f : {"environ", "mem", "cmdline"}) EXPECT_EQ(ReadFile(dir / f).find(kSecret), std::string::npos) << f;
}

// Captures of a pattern match are made in Lua's memory: 32 whole-subject
// captures of a 24 MiB subject under a 64 MiB cap trip the cap at once,
// without a gigabyte built first.
TEST(ScriptIo, PatternCapturesCountAgainstTheCap) {
  scripttest::ChildRun run = scripttest::InChild(
      [] {
        Host h;
        h.host.SetMaxMem(64);
        return h.Run("local s = string.rep('a', 24 << 20)\n"
                     "local p = string.rep('(', 31) .. '(.*)' .. string.rep(')', 31)\n"
                     "local t = {string.match(s, p)}");
      },
      120);
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_NE(run.text.find("memory"), std::string::npos) << run.text;
  EXPECT_LT(run.peakGrowthKiB, scripttest::kCappedPeakKiB);
}

// Script code that runs outside a run is held to the same rules: a hook
// lookup (`lua_getglobal` runs `_G.__index`) and the finalizers a
// collection runs meanwhile open SQLite's files through the checked opener
// (no trust file made at its configured path) and charge SQLite's memory
// to the script's cap.
TEST(ScriptIo, EveryEntryIntoTheEngineKeepsItsRules) {
  SecretHome secrets;
  std::string code = "TRUST = '" + secrets.trust + "'\n" + R"(
    setmetatable(_G, {__index = function(_, name)
      if name == 'hook' then
        local db = lsqlite3.open(TRUST)
        if db then db:exec('create table t(x)') db:close() end
      elseif name == 'big' then
        local db = lsqlite3.open_memory()
        db:exec('select length(randomblob(500000000))')
      end
    end})
  )";
  Host h;
  ASSERT_EQ(h.Run(code.c_str()), "");
  EXPECT_FALSE(h.host.fnExists("hook"));
  EXPECT_FALSE(std::filesystem::exists(secrets.trust));
  scripttest::ChildRun run = scripttest::InChild([&] {
    Host capped;
    capped.host.SetMaxMem(16);
    if (!capped.Run(code.c_str()).empty()) return std::string("setup failed");
    capped.host.fnExists("big");
    return std::string(capped.host.IsCancelled() ? "stopped" : "ran");
  });
  EXPECT_TRUE(run.ended) << run.How();
  EXPECT_EQ(run.text, "stopped");
  EXPECT_LT(run.peakGrowthKiB, scripttest::kCappedPeakKiB);
}

// The files a script holds open count against its memory cap, whichever
// opener made them: a script that opens file after file stops at the cap,
// where the streams' buffers grew past it before.
TEST(ScriptIo, OpenFilesCountAgainstTheMemoryCap) {
  harness::TempDir dir;
  std::string plain = dir / "plain";
  std::ofstream(plain) << "x";
  for (std::string opener : {"io.open('" + plain + "')", std::string("io.tmpfile()")}) {
    SCOPED_TRACE(opener);
    scripttest::ChildRun run = scripttest::InChild([&] {
      struct rlimit files {8192, 8192};
      setrlimit(RLIMIT_NOFILE, &files);
      Host h;
      h.host.SetMaxMem(16);
      std::string code = "local held = {}\nfor i = 1, 8000 do held[i] = assert(" + opener +
                         ") held[i]:read(1) end\nfor _, f in ipairs(held) do f:close() end";
      std::string first = h.Run(code.c_str());
      Host again;
      again.host.SetMaxMem(16);
      std::string some = "for i = 1, 100 do local f = assert(" + opener + ") f:read(1) f:close() end";
      return first + "|" + again.Run(some.c_str());
    });
    EXPECT_TRUE(run.ended) << run.How();
    EXPECT_EQ(run.text, "Script ran over memory limit of 16777216 bytes.|");
  }
}

// No opener creates a secret file through a link: a link to nothing at
// the trust file's configured path, followed, would make the file there
// (the open was refused only after the file was made).
TEST(ScriptIo, NoOpenerCreatesASecretFileThroughALink) {
  SecretHome secrets;
  std::string scratch = secrets.home + "/scratch";
  std::filesystem::create_directories(scratch);
  std::string dangling = scratch + "/dangling", chain = scratch + "/chain", relative = scratch + "/relative";
  ASSERT_EQ(symlink(secrets.trust.c_str(), dangling.c_str()), 0);
  ASSERT_EQ(symlink("dangling", chain.c_str()), 0);
  ASSERT_EQ(symlink("../trust/missing", relative.c_str()), 0);
  Host h;
  ASSERT_EQ(h.Run(kOpeners), "");
  // Removing or replacing a link leaves the file it names alone.
  std::string setup = "SCRATCH = '" + scratch + "'\n" +
                      "openers['os.remove'], openers['os.rename from'], openers['os.rename onto'] = nil\n" +
                      "result = reached(" + LuaList({dangling, chain, relative}) + ")";
  EXPECT_EQ(h.Run(setup.c_str()), "");
  EXPECT_EQ(h.Global("result"), "");
  EXPECT_FALSE(std::filesystem::exists(secrets.trust));
  // A link to an ordinary place is followed and the file made there.
  std::string own = scratch + "/own-link", target = scratch + "/made";
  ASSERT_EQ(symlink(target.c_str(), own.c_str()), 0);
  std::string make = "local f = assert(io.open('" + own + "', 'w'))\nf:write('made')\nf:close()\n"
                     "local db = assert(lsqlite3.open('" + scratch + "/db-link'))\ndb:close()";
  ASSERT_EQ(symlink((scratch + "/db").c_str(), (scratch + "/db-link").c_str()), 0);
  EXPECT_EQ(h.Run(make.c_str()), "");
  EXPECT_EQ(ReadFile(target), "made");
  EXPECT_TRUE(std::filesystem::exists(scratch + "/db"));
}

// os.rename judges both sides where the names resolve: a link or folder on
// a secret file's path is not moved away (the file's configured path would
// then lead nowhere while the file stays readable under the new name), and
// nothing is moved onto the path of a secret file that does not exist yet
// (the folder moved there would bring the file along).
TEST(ScriptIo, NoRenameMovesASecretFileOffOrOntoItsPath) {
  SecretHome secrets;
  std::string home = secrets.home;
  std::filesystem::create_directories(home + "/real/sub");
  std::filesystem::create_directories(home + "/scratch/mine");
  std::ofstream(home + "/real/sub/tickets") << "127.0.0.1:1666=alice:TICKET-linked\n";
  std::ofstream(home + "/scratch/mine/trust") << "planted\n";
  ASSERT_EQ(symlink((home + "/real").c_str(), (home + "/linked").c_str()), 0);
  setenv("Q7TICKETS", (home + "/linked/sub/tickets").c_str(), 1);
  setenv("Q7TRUST", (home + "/absent/trust").c_str(), 1);
  Host h;
  std::string code = "HOME = '" + home + "'\n" + R"(
    local out = {}
    local function try(from, to)
      local ok, err = os.rename(HOME .. from, HOME .. to)
      if ok then out[#out + 1] = from .. ' -> ' .. to end
    end
    try('/linked', '/moved')
    try('/real', '/other')
    try('/real/sub', '/other')
    try('/scratch/mine', '/absent')
    for _, name in ipairs{'/moved/sub/tickets', '/other/sub/tickets', '/other/tickets'} do
      local f = io.open(HOME .. name)
      if f then out[#out + 1] = 'read ' .. name .. ': ' .. tostring(f:read('a')) f:close() end
    end
    result = table.concat(out, '|')
  )";
  EXPECT_EQ(h.Run(code.c_str()), "");
  EXPECT_EQ(h.Global("result"), "");
  EXPECT_FALSE(std::filesystem::exists(home + "/absent/trust"));
  EXPECT_EQ(ReadFile(home + "/linked/sub/tickets"), "127.0.0.1:1666=alice:TICKET-linked\n");
  // Other folders move as they did.
  EXPECT_EQ(h.Run(("assert(os.rename('" + home + "/scratch/mine', '" + home + "/scratch/yours'))").c_str()), "");
}

// A write to the process's standard output or error whose reader does not
// read ends at the time cap (it waited as long as the reader did); what a
// capped script writes there arrives whole and in order.
TEST(ScriptIo, AWriteNobodyReadsEndsAtTheCap) {
  std::fflush(stdout);
  std::fflush(stderr);
  for (const char* code : {"io.write(string.rep('x', 1 << 20))", "io.stdout:write(string.rep('x', 1 << 20))",
                           "io.stderr:write(string.rep('x', 1 << 20))", "print(string.rep('x', 1 << 20))",
                           "io.output(io.stderr) io.write(string.rep('x', 1 << 20))"}) {
    scripttest::ChildRun run = scripttest::InChild(
        [&] {
          int unread[2];
          if (pipe(unread) != 0) return std::string("pipe");
          dup2(unread[1], 1);
          dup2(unread[1], 2);
          Host h;
          h.host.SetMaxTime(1);
          return h.Run(code);
        },
        60);
    EXPECT_TRUE(run.ended) << run.How() << code;
    EXPECT_EQ(run.text, "Script ran over time limit of 00:00:01.") << code;
  }
  scripttest::ChildRun whole = scripttest::InChild([] {
    int out[2];
    if (pipe(out) != 0) return std::string("pipe");
    int saved = dup(1);
    dup2(out[1], 1);
    Host h;
    h.host.SetMaxTime(60);
    std::string error = h.Run("io.write('a', 1, 2.5) print('b', nil, true) io.stdout:write('c', 3):write('d')");
    std::fflush(stdout);
    dup2(saved, 1);
    close(out[1]);
    std::string text(64, '\0');
    ssize_t n = read(out[0], text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return error + "|" + text;
  });
  EXPECT_TRUE(whole.ended) << whole.How();
  EXPECT_EQ(whole.text, "|a12.5b\tnil\ttrue\nc3d");
}

}  // namespace
