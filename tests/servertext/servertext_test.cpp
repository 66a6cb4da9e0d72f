// A server's text on a person's terminal, through the program: messages,
// output lines, a failure and a synced depot path that hold terminal control
// sequences (a window title, the clipboard, a cleared screen, a line
// overwritten with carriage return and erase-line). Human output shows them
// escaped, never obeyed; JSON carries the server's bytes as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serverflow/flow.h"

namespace servertext_test {
namespace {

using serverflow::Json;
using serverflow::RunResult;

// What a hostile server puts in its text, and how a person must see it.
const std::string kHostile = "ok\x1b]0;pwned\x07\x1b]52;c;aGk=\x07\x1b[2J\r\x1b[2KUser admin logged in";
const std::string kShown = "ok\\x1b]0;pwned\\a\\x1b]52;c;aGk=\\a\\x1b[2J\\r\\x1b[2KUser admin logged in";
const std::string kHostilePath = "//depot/a\x1b]0;pwned\x07.txt";
const std::string kShownPath = "//depot/a\\x1b]0;pwned\\a.txt";
// A server's colours, and rendition that hides (conceal) or fakes (reverse
// video) text.
const std::string kStyled = "\x1b[1;31mred\x1b[0m \x1b[8mhidden\x1b[0m \x1b[7mreversed";

Json send(const std::string& func, const Json& vars) { return Json{{"op", "send"}, {"func", func}, {"vars", vars}}; }

// A message of the given severity whose only text is `text`.
Json message(int severity, const std::string& text) {
  return send("client-Message", {{"code0", std::to_string(severity << 28)}, {"fmt0", text}});
}

class ServerText : public serverflow::DepotFixture {
 protected:
  void Start() {
    Json file{{"depotFile", kHostilePath}, {"change", 1}, {"content", "alpha\n"}};
    // The depot path maps to a plain file name in the workspace.
    Json client{{"Client", "ws"},
                {"Root", root("ws")},
                {"View", {"//depot/... //ws/...", kHostilePath + " //ws/a.txt"}}};
    Json script{{"commands",
                 {{{"command", "logout"},
                   {"steps", {message(1, kHostile), send("client-OutputInfo", {{"data", kHostile}})}}},
                  {{"command", "flush"}, {"steps", {message(3, kHostile)}}},
                  {{"command", "counters"}, {"steps", {message(3, kStyled)}}}}}};
    StartServer(Json::array({file}), Json::array({client}), script);
  }

  // No raw control character but line feeds reaches the terminal.
  static void expectNothingObeyed(const std::string& out) {
    for (char c : out) {
      EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
          << "control character " << int(c) << " in:\n" << out;
    }
  }
};

TEST_F(ServerText, HumanOutputEscapesWhatJsonKeeps) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string shown;  // in human output
  };
  const Case cases[] = {
      {"a message and an output line", {"logout"}, 0, kShown + "\n" + kShown + "\n"},
      {"a failure", {"q7", "flush"}, 1, kShown},
      {"a synced path", {"sync"}, 0, "[added] " + kShownPath + " (6 B)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--no-color");
    RunResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    expectNothingObeyed(r.out);
  }

  // The machine formats keep the server's bytes (JSON escapes them itself).
  Json logout = RunJson({"logout"});
  ASSERT_TRUE(logout.is_array()) << logout.dump();
  ASSERT_EQ(logout.size(), 2u) << logout.dump();
  EXPECT_EQ(logout[0]["message"], kHostile);
  EXPECT_EQ(logout[1]["message"], kHostile);
  RunResult failure = Run({"q7", "--format", "json", "flush"});
  EXPECT_EQ(failure.status, 1);
  Json error = Json::parse(failure.out, nullptr, false);
  ASSERT_FALSE(error.is_discarded()) << failure.out;
  EXPECT_NE(error["body"]["message"].get<std::string>().find(kHostile), std::string::npos) << failure.out;
}

// NO_COLOR holds for a server's colours as for the program's own (here in
// a failure it reports); with colour on, only colour and weight are obeyed.
TEST_F(ServerText, AServersColoursFollowTheColourSwitch) {
  Start();
  const std::string allShown = "\\x1b[1;31mred\\x1b[0m \\x1b[8mhidden\\x1b[0m \\x1b[7mreversed\n";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool forceColour;
    std::string shown;
  };
  const Case cases[] = {
      {"NO_COLOR", {}, false, allShown},
      {"--no-color", {"--no-color"}, false, allShown},
      {"FORCE_COLOR", {}, true, "\x1b[1;31mred\x1b[0m \\x1b[8mhidden\x1b[0m \\x1b[7mreversed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    if (c.forceColour) env_["FORCE_COLOR"] = "1";
    std::vector<std::string> args{"q7"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("counters");
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    if (!c.forceColour) expectNothingObeyed(r.out);
  }
}

TEST_F(ServerText, JsonKeepsASyncedPathAsTheServerSentIt) {
  Start();
  Json synced = RunJson({"sync"});
  std::string paths;
  for (const Json& file : synced.value("files", Json::array())) paths += file.value("depotFile", "") + "\n";
  EXPECT_EQ(paths, kHostilePath + "\n") << synced.dump();
}

}  // namespace
}  // namespace servertext_test
