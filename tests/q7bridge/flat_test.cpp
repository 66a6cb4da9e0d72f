// Runs the C conversation program against the scripted server and checks
// what it read through the flat interface.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "buildroot/buildroot.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace {

using nlohmann::json;

// One scripted step in object form, which makes the server send func with these variables. Every
// inner pair starts with a string, so the braces build a JSON object and not an array of arrays.
json Send(const std::string& func, const json& vars) { return {{"op", "send"}, {"func", func}, {"vars", vars}}; }

TEST(FlatInterface, OneWholeConversationFromC) {
  harness::TempDir dir;
  // The steps run in order, each expectation holding back the sends after it. The second entry is
  // replaced by index below, so a step added before it must move that index too.
  json steps = json::array({
      "expect func=protocol",
      "expect func=user-mixed prog=tavix/development\\ build",
      Send("client-FstatInfo", {{"depotFile", "//d/a"}, {"rev", "3"}}),
      Send("client-OutputText", {{"data", "plain"}}),
      Send("client-Message", {{"code0", std::to_string(0x30000000)}, {"fmt0", "broken"}}),
      Send("client-FstatInfo", {{"specdef", "Client;code:301;rq;;Root;code:307;type:line;;"},
                                {"specFormatted", ""},
                                {"Root", "/w"},
                                {"Client", "ws"},
                                {"Stray", "kept apart"},
                                {"extraTag0", "Stray"}}),
      Send("client-Prompt", {{"data", "Q? "}, {"confirm", "dm-Answer"}}),
      "expect func=dm-Answer",
      Send("client-Progress", {{"handle", "p"}, {"type", "2"}, {"desc", "send"}, {"units", "5"}, {"total", "2048"}}),
      Send("client-Progress", {{"handle", "p"}, {"update", "1024"}}),
      Send("client-Progress", {{"handle", "p"}, {"done", "0"}}),
      "send release",
  });
  // The line form has no quoting: match the program name with the object form.
  steps[1] = {{"op", "expect"}, {"func", "user-mixed"}, {"vars", {{"prog", "tavix/development build"}}}};
  // The temporary stream is destroyed at the end of the next statement, which flushes and closes
  // the script before the server is started on it.
  std::string script = dir / "script.json";
  std::ofstream(script) << json{{"limit_seconds", 60}, {"steps", steps}}.dump();
  auto server = q7server::ServerProcess::Start({.script = script, .logDir = dir.path()});
  // The program takes the port and a directory. It gets the same temporary directory as the
  // server, and places its enviro, tickets and trust paths there, away from the user's own files.
  harness::RunResult r = harness::RunProgram(buildroot::Built(Q7BRIDGE_FLAT), {.args = {server.PortString(), dir.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // PrintForms writes each newline of a form as "|", so "ws2||Root" is an empty line between two
  // fields. The text after "none=" is empty because the program asks for the message one past the
  // last.
  EXPECT_EQ(r.out,
            "adapters 1 1 1 h\n"
            "detached 1\n"
            "debug 0 ignored 0\n"
            "identify 1\n"
            "map 2 //d/tmp/... //ws/tmp/... 1\n"
            "translate //ws/a.txt\n"
            "excluded (none)\n"
            "array none=1 count=7\n"
            "array 1 //ws/b.txt last=1\n"
            "reversed //d/c\n"
            "back //ws/c\n"
            "joined //x/c\n"
            "cleared 0\n"
            "2 depotFile=//d/a rev=3\n"
            "0 plain\n"
            "3 broken [sev 3 lines 1 code 3] first=broken none=\n"
            "4 Client=ws Root=/w\n"
            "dict Client=ws2 Root=/x\n"
            "form Client:\tws2||Root:\t/x|\n"
            "parsed Client=ws2 Root=/x\n"
            "init 2 ctx\n"
            "desc send 5\n"
            "total 2048\n"
            "update 1024\n"
            "done 1\n"
            "connected 1\n"
            "connected 0\n");
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  bool answered = false;
  // The prompt names dm-Answer as its confirm function, so the queued input must come back to the
  // server under that name.
  for (const json& f : server.Frames("in"))
    if (f["func"] == "dm-Answer") answered = true;
  EXPECT_TRUE(answered);
}

}  // namespace
