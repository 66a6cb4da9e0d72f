// Script debug tracing: the records of the trace file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clientlib/script/scripttest.h"

namespace {

using scripttest::Text;

// Runs small Lua files under tracing and compares the whole trace with an expected list of lines.
// A TraceDir gives each test a folder of its own that holds both the scripts and the trace, and is
// deleted with it. RunTraced sets up a host, runs the files in order and reads the trace back
// through Trace, which strips the varying time and pid. The last test drives a host directly,
// because there the run must fail.
struct TraceDir {
  TraceDir() {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/q7trace-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TraceDir() { std::filesystem::remove_all(path); }
  std::string Write(const char* name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  // The trace file's lines with the time and pid prefix cut down to the id.
  std::vector<std::string> Trace() const {
    std::ifstream in(path + "/.q7-debug-tracing.txt");
    std::vector<std::string> out;
    // The id stays in place: "12.5 77 t Start of script" becomes "t Start of script". The empty
    // line that closes a trace has no prefix.
    std::regex prefix(R"(^[0-9]+\.[0-9]+ [0-9]+ )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(line.empty() || std::regex_search(line, prefix)) << line;
      out.push_back(std::regex_replace(line, prefix, ""));
    }
    return out;
  }
  std::string path;
};

// The inner block ends the host before the trace is read, since the end record is written only
// when its Debug is destroyed. The host keeps the address of id, so id must outlive it.
std::vector<std::string> RunTraced(const TraceDir& dir, const StrBuf& id, const std::vector<std::string>& files) {
  {
    Error e;
    q7script host(Q7SCRIPT_LUA_53, 2, &e);
    StrBuf folder;
    folder.Set(dir.path.c_str());
    host.SetDebug(q7script::DEBUG::TRACING, &id, folder, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    // One host runs all the files, so globals set by an earlier file are visible to later ones.
    for (const std::string& f : files) {
      Error run;
      EXPECT_TRUE(host.doFile(f.c_str(), &run)) << Text(run);
    }
  }
  return dir.Trace();
}

TEST(ScriptTrace, FunctionsAreTracedMainChunksAndModulesAreNot) {
  TraceDir dir;
  std::string main = dir.Write("main.lua",
                               "x = 1\n"
                               "local function add(a, b)\n"
                               "  return a + b\n"
                               "end\n"
                               "y = add(1, 2)\n"
                               "local c = require 'cURL.utils'\n"
                               "z = c.split('a,b', ',')\n");
  StrBuf id;
  id.Set("script-7");
  std::vector<std::string> trace = RunTraced(dir, id, {main});
  std::vector<std::string> expected = {
      "script-7 Start of script",
      "script-7 " + main,
      "script-7     2 >>>  local function add(a, b)",
      "script-7     3 >>>    return a + b",
      "script-7     4 >>>  end",
      "script-7 End of script",
      "",
  };
  EXPECT_EQ(trace, expected);
}

TEST(ScriptTrace, FileChangesNestingAndUnknownLines) {
  TraceDir dir;
  std::string lib = dir.Write("lib.lua", "function inner()\n  return 1\nend\n");
  std::string main = dir.Write("main.lua",
                               "function outer()\n"
                               "  return inner() + 1\n"
                               "end\n"
                               "outer()\n"
                               "load('local f = function() return 2 end return f()')()\n");
  StrBuf id;
  id.Set("t");
  // lib only defines inner, so its own run leaves no record. Adding 1 in outer keeps the call to
  // inner from being a tail call, so outer resumes at level 1 and its return is traced.
  std::vector<std::string> trace = RunTraced(dir, id, {lib, main});
  std::vector<std::string> expected = {
      "t Start of script",
      "t " + main,
      "t     1 >>>  function outer()",
      "t     2 >>>    return inner() + 1",
      "t " + lib,
      "t     1 >>> >>>  function inner()",
      "t     2 >>> >>>    return 1",
      "t     3 >>> >>>  end",
      "t " + main,
      "t     3 >>>  end",
      // A string chunk's name is its text; the path drops its first character.
      "t ocal f = function() return 2 end return f()",
      "t     1 >>>  unknown",
      "t     1 >>>  unknown",
      "t     1 >>>  unknown",
      "t End of script",
      "",
  };
  EXPECT_EQ(trace, expected);
}

TEST(ScriptTrace, AppendsAcrossRuns) {
  TraceDir dir;
  std::string main = dir.Write("m.lua", "x = 1\n");
  StrBuf id;
  id.Set("a");
  RunTraced(dir, id, {main});
  std::vector<std::string> trace = RunTraced(dir, id, {main});
  std::vector<std::string> expected = {"a Start of script", "a End of script", "", "a Start of script",
                                       "a End of script", ""};
  EXPECT_EQ(trace, expected);
}

TEST(ScriptTrace, UnreadableSourceStopsTheScript) {
  TraceDir dir;
  std::string main = dir.Write("gone.lua", "function f()\n  return 1\nend\nf()\n");
  StrBuf id;  // outlives the host, which keeps its address
  id.Set("g");
  Error e;
  q7script host(Q7SCRIPT_LUA_53, 2, &e);
  StrBuf folder;
  folder.Set(dir.path.c_str());
  host.SetDebug(q7script::DEBUG::TRACING, &id, folder, &e);
  // The file is read for the trace only when its first function runs.
  std::ifstream in(main);
  std::stringstream code;
  code << in.rdbuf();
  std::filesystem::remove(main);
  // The leading '@' makes the tracer treat the chunk as a file and open it; without it the lines
  // would be traced as "unknown" and the script would run on.
  std::string chunk = "assert(load(" + std::string("[[") + code.str() + "]], '@" + main + "'))()";
  Error run;
  EXPECT_FALSE(host.doStr(chunk.c_str(), &run));
  EXPECT_EQ(Text(run), "Script error:  q7script::impl53::Debug::TraceCB() could not open source file '" + main +
                           "': No such file or directory.");
  // A failed trace cancels the host itself, not just this run.
  EXPECT_TRUE(host.IsCancelled());
}

}  // namespace
