/*
 * Tests the message table, the glob matcher, the view mapping, the type codes and the JSON
 * fixtures of the in-memory depot, with no connection or client process involved. Each test builds
 * its own Depot or table of cases, so no state passes between tests and their order does not
 * matter. Table-driven checks print the case's name or text on failure, because one loop covers
 * many rows.
 */
#include "q7server/depot.h"

#include <gtest/gtest.h>

#include "q7server/messages.h"

namespace q7server {
namespace {

// Pins the bit layout of a message code: bits 0-9 hold sub, bits 0-15 unique, 16-23 generic, 24-27
// the argument count and 28-31 the severity. For Msg::ExFILE, 6519 & 0x3FF is 375, so sub and
// unique must agree with each other in every row.
TEST(Messages, CodesCarryTheNumbersClientsTellApart) {
  struct Case {
    Msg id;
    uint32_t argc, sub, unique, severity;
  };
  const Case cases[] = {
      {Msg::ExFILE, 1, 375, 6519, kWarn},         {Msg::ExOPENCLIENT, 1, 382, 6526, kWarn},
      {Msg::OpenCantExists, 2, 294, 6438, kWarn}, {Msg::OpenXOpenedWarn, 3, 980, 7124, kWarn},
      {Msg::OpenUpToDate, 3, 293, 6437, kWarn},   {Msg::OpenBadChange, 3, 290, 6434, kWarn},
      {Msg::ExSTREAM, 1, 508, 6652, kFailed},     {Msg::SubmitFailed, 1, 42, 7210, kFailed},
      {Msg::NoSubmit, 0, 46, 7214, kFailed},      {Msg::SyncIntegUpdate, 2, 347, 6491, kInfo},
      {Msg::SyncResolve, 4, 351, 6495, kInfo},    {Msg::BadPassword, 0, 21, 7189, kFailed},
      {Msg::BadPassword0, 0, 38, 7206, kFailed},  {Msg::MustSetPassword, 0, 307, 7475, kFailed},
      {Msg::LoginExpired, 0, 312, 7480, kFailed},
  };
  for (const Case& c : cases) {
    const MessageId& m = Lookup(c.id);
    uint32_t code = MessageCode(m, c.argc);
    EXPECT_EQ(code & 0x3FF, c.sub) << m.name;
    EXPECT_EQ(code & 0xFFFF, c.unique) << m.name;
    EXPECT_EQ(code >> 28, c.severity) << m.name;
    EXPECT_EQ((code >> 24) & 0xF, c.argc) << m.name;
    EXPECT_EQ((code >> 16) & 0xFF, m.generic) << m.name;
  }
}

TEST(Messages, DictionaryFormAndText) {
  auto vars = MessageVars({{Msg::SubmitFailed, {{"change", "7"}}}, {Msg::MergesPending, {}}});
  // Two messages give two variables each, code and text, and the one argument follows them all: 2
  // * 2 + 1 = 5, with "change" last at index 4.
  ASSERT_EQ(vars.size(), 5u);
  EXPECT_EQ(vars[0].name, "code0");
  EXPECT_EQ(vars[1].value, Lookup(Msg::SubmitFailed).text);
  EXPECT_EQ(vars[2].name, "code1");
  EXPECT_EQ(vars[4].name, "change");
  EXPECT_EQ(FormatMessage(Msg::SubmitFailed, {{"change", "7"}}),
            "Submit failed -- fix problems above then use 'q7 submit -c 7'.");
  EXPECT_EQ(FormatMessage(Msg::ExFILE, {{"argc", "//x/..."}}), "//x/... - no such file(s).");
  EXPECT_EQ(FormatMessage(Msg::ExFILE), "No such file(s).");
}

TEST(Depot, GlobMatch) {
  struct Case {
    const char *pattern, *text;
    bool match;
  };
  const Case cases[] = {
      {"//depot/...", "//depot/a/b/c.txt", true}, {"//depot/*", "//depot/a.txt", true},
      {"//depot/*", "//depot/a/b.txt", false},    {"//depot/.../*.txt", "//depot/a/b.txt", true},
      {"//depot/a.txt", "//depot/a.txt", true},   {"//depot/a.txt", "//depot/a.txtx", false},
      {"//depot/...", "//other/a", false},        {"...", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Depot, ViewsMapBothWaysAndExclusionsWin) {
  Depot depot;
  ClientSpec c;
  c.name = "ws";
  c.root = "/r";
  // Order matters here: //depot/x.txt matches the first line and the third, and the expected
  // /r/y.txt shows that the later line wins. The exclusion likewise comes after the line it cuts a
  // hole in.
  c.view = {"//depot/... //ws/...", "-//depot/secret/... //ws/secret/...", "//depot/x.txt //ws/y.txt"};
  EXPECT_EQ(depot.ToLocal(c, "//depot/a/b.txt"), "/r/a/b.txt");
  EXPECT_EQ(depot.ToLocal(c, "//depot/secret/k"), std::nullopt);
  EXPECT_EQ(depot.ToLocal(c, "//depot/x.txt"), "/r/y.txt");
  EXPECT_EQ(depot.ToDepot(c, "/r/a/b.txt"), "//depot/a/b.txt");
  EXPECT_EQ(depot.ToDepot(c, "/r/dir/..."), "//depot/dir/...");
  EXPECT_EQ(depot.ToDepot(c, "/elsewhere/a"), std::nullopt);
  // The view lines are still set at this point, so the next check shows that a client's stream
  // takes precedence over its own view.
  c.stream = "//streams/main";
  EXPECT_EQ(depot.ToLocal(c, "//streams/main/a"), "/r/a");
}

TEST(Depot, TypeCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"text", "0"}, {"binary", "1"}, {"text+x", "2"},  {"xbinary", "3"}, {"symlink", "4"},
      {"utf8", "k"}, {"utf16", "o"},  {"binary+l", "1"}, {"text+lw", "0"}, {"unicode+x", "a"},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(TypeCode(name), code) << name;
}

TEST(Depot, FixturesLoadAndDump) {
  Depot depot;
  std::string error;
  // Two entries for one path become two revisions of one history. Root carries a trailing slash
  // that loading must strip.
  auto doc = nlohmann::ordered_json::parse(R"({
    "users": [{"User": "u", "Password": "p"}],
    "files": [{"depotFile": "//d/a", "content": "abc"}, {"depotFile": "//d/a", "action": "delete", "change": 2}],
    "clients": [{"Client": "ws", "Root": "/r/", "have": {"//d/a": 1}}]})");
  ASSERT_TRUE(depot.Load(doc, error)) << error;
  EXPECT_EQ(depot.lastChange, 2);
  EXPECT_EQ(depot.files["//d/a"].At(1)->digest, "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_TRUE(depot.files["//d/a"].At(0)->Deleted());
  EXPECT_EQ(depot.clients["ws"].root, "/r");
  auto dump = depot.Dump();
  EXPECT_EQ(dump["files"][0]["size"], 3);
  EXPECT_EQ(dump["clients"][0]["have"]["//d/a"], 1);

  // One malformed document per rule: a top-level array, a depot path without its leading slashes,
  // a user without a name, and an empty "repeat" with a size to fill.
  const char* bad[] = {R"([])", R"({"files": [{"depotFile": "d/a"}]})", R"({"users": [{"Password": "x"}]})",
                       R"({"files": [{"depotFile": "//d/a", "repeat": "", "size": 3}]})"};
  for (const char* text : bad) {
    Depot other;
    EXPECT_FALSE(other.Load(nlohmann::ordered_json::parse(text), error)) << text;
  }
}

}  // namespace
}  // namespace q7server
