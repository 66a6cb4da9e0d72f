/*
 * Checks how server messages are turned into program errors, first rule by rule and then over a
 * whole run. A small builder makes a raw message from a severity, a unique code and a text. The
 * rule tests convert it with ToTavixMessage and call the predicates, the capture rule, the merge
 * rule or the trimmers directly. The HandleResults tests pass raw results to handleQ7Results
 * instead, so they also cover severities and which kind of error wins when several are present.
 */
#include "interop/tavix/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/tavix/runner.h"

namespace tavix {
namespace {

namespace te = tavix_errors;

// A one-line message of the given codes: subsystem × 1024 + sub-code is the
// unique code, the severity sits in the top bits as the server sends it.
q7::Q7Message message(int severity, int uniqueCode, const std::string& text) {
  q7::Q7Message m;
  m.severity = severity;
  // The unique code must fit in 16 bits, or it would spill into the bits set above it. For 7480,
  // which is 7 × 1024 + 312, the mask 0x3ff gives 312 and 0xffff gives 7480 back, whatever the
  // severity.
  uint32_t code = static_cast<uint32_t>(severity) << 28 | 0x00030000u | static_cast<uint32_t>(uniqueCode);
  m.lines.push_back({severity, code, text});
  return m;
}

// The severity defaults to a failure, but the capture and merge rules compare only the two codes,
// so it matters here only as part of a realistic message.
TavixMessage tavixMessage(int uniqueCode, const std::string& text, int severity = q7::Q7MESSAGE_FAILED) {
  return ToTavixMessage(message(severity, uniqueCode, text));
}

TEST(Predicates, EachHoldsForItsOwnPairOnly) {
  struct Case {
    const char* name;
    bool (*predicate)(int64_t, int64_t);
    int64_t sub, unique;
  };
// Expands the same list that generates the predicates, so a message added there is tested here
// without a new row. The two client library predicates are defined outside that list and get no
// row.
#define TAVIX_CASE(Name, Sub, Unique) {#Name, Name, Sub, Unique},
  const Case cases[] = {TAVIX_Q7_MESSAGES(TAVIX_CASE)};
#undef TAVIX_CASE
  // Adding or removing a named message means updating this count.
  ASSERT_EQ(std::size(cases), 23u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.unique & 0x3ff, c.sub) << "the unique code holds the sub-code";
    for (const Case& other : cases) {
      // Both loops bind references into the same array, so equal addresses mean the same row. Two
      // names sharing one code pair would fail here.
      EXPECT_EQ(c.predicate(other.sub, other.unique), &c == &other) << other.name;
    }
    // Keeps the sub-code and shifts only the unique code, so a predicate that compared the
    // sub-code alone would be caught.
    EXPECT_FALSE(c.predicate(c.sub, c.unique + 1)) << "the sub-code alone is not enough";
  }
}

// The codes are mostly written as plain numbers, so renumbering a constant breaks the test. Zero
// is a real code in several categories, which is why a hit is reported by the separate bool and
// not by the code.
TEST(Capture, CodePairsBecomeTheirTypedErrors) {
  struct Case {
    int unique;
    std::string text;
    std::string_view category;
    te::Int code;
    std::string shortDesc;
    std::string message;  // empty: the server's text
  };
  // The rows with 7210 share one code pair and differ only in their second line. That line is
  // matched by a case-sensitive prefix, so "merges still pending" in lower case falls through to
  // the general submit failure, as does a text with no second line.
  const Case cases[] = {
      {7480, "Your session has expired, please login again.", te::CategoryAuth, 0, "session expired",
       "Your session has expired. Please call `tavix login` to sign in."},
      {7189, "Password invalid.", te::CategoryAuth, 1, "Q7PASS invalid",
       "You have no active ticket. Please call `tavix login` to sign in."},
      {7206, "Password invalid.", te::CategoryAuth, 2, "password invalid", "The password you entered is incorrect."},
      {7475, "Password must be set.", te::CategoryAuth, 3, "password not set",
       "Please create or update your password via `tavix update password` to gain access."},
      {6170, "Change 12 unknown.", te::CategoryChangelists, 0, "cl unknown", ""},
      {6172, "Change 12 belongs to client x.", te::CategoryChangelists, 1, "wrong client", ""},
      {7214, "No files to submit.", te::CategorySubmit, 4, "cl empty", ""},
      {6244, "//s/x - must refer to client ws.", te::CategoryStreams, 1, "no such depot or client", ""},
      {6178, "Client 'x' doesn't exist.", te::CategoryClients, 0, "client not found", ""},
      {6215, "Client ws has files opened.", te::CategoryClients, 1, "open files", ""},
      {6346, "Change 2 has 1 open file(s) associated with it and can't be deleted.", te::CategoryChangelists, 2,
       "has open files", ""},
      {7210, "Submit failed -- fix problems above.\nFile(s) couldn't be locked because they are locked by a workspace "
             "on the Commit Server.",
       te::CategorySubmit, 1, "files locked",
       "Somebody else locked some files you tried to submit.\n\nRun `tavix fetch locks` to retrieve the current lock "
       "information."},
      {7210, "Submit failed.\nOut of date files must be resolved or reverted.", te::CategorySubmit, 2, "must resolve",
       "You are submitting outdated files.\nSomebody else pushed changes or you synced from an earlier changelist.\n\n"
       "Run `tavix get conflicts` to see what files need to be resolved."},
      {7210, "Submit failed.\nMerges still pending -- use 'resolve' to merge files.", te::CategorySubmit, 3,
       "merges pending",
       "Could not submit due to file collisions.\n\nRun `tavix get conflicts` to see what files need to be resolved."},
      // Unknown reasons, and none at all, stay submit failures.
      {7210, "Submit failed.\nmerges still pending", te::CategorySubmit, ErrorCodeSubmit_Failed, "submit failed", ""},
      {7210, "Submit failed.", te::CategorySubmit, ErrorCodeSubmit_Failed, "submit failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [captured, error] = captureTavixError(tavixMessage(c.unique, c.text));
    ASSERT_TRUE(captured);
    EXPECT_EQ(error.Category, c.category);
    EXPECT_EQ(error.Code, c.code);
    EXPECT_EQ(error.ShortDesc, c.shortDesc);
    // With an empty expected message the server's text must come through whole, including both
    // lines of a submit failure whose reason is unknown.
    EXPECT_EQ(error.Msg, c.message.empty() ? c.text : c.message);
  }
}

TEST(Capture, OtherMessagesAreNotCaptured) {
  // 7481 is one past the expired session code, 6491 and 6495 belong to the merge rule, and 6438 is
  // a named message that neither rule takes.
  for (int unique : {7481, 6491, 6495, 6438, 0}) {
    EXPECT_FALSE(captureTavixError(tavixMessage(unique, "x")).first) << unique;
  }
}

TEST(Merge, SyncMessagesFoldIntoOneErrorPerKindWithTheirDepotPaths) {
  MergeTable table;
  // The explanation has to be cut before the revision. For r1.txt, cutting at the last "#" first
  // would stop inside the explanation and finally leave "//depot/r1.txt#2". The path "//depot/b -
  // c.txt" keeps its own dash because only the last " - " is cut, and c.txt shows that a missing
  // revision is accepted.
  const std::vector<std::pair<int, std::string>> messages = {
      {6491, "//depot/a.txt#3 - is opened and not being changed"},
      {6495, "//depot/r1.txt#2 - must resolve //depot/r1.txt#4 before submitting"},
      {6491, "//depot/b - c.txt#1 - is opened and not being changed"},
      {6495, "//depot/r2.txt#2 - must resolve"},
      {6491, "//depot/c.txt - is opened and not being changed"},
  };
  for (const auto& [unique, text] : messages) {
    EXPECT_TRUE(consolidateTavixError(tavixMessage(unique, text, q7::Q7MESSAGE_INFO), table));
  }
  // A message of another kind must return false and add no entry, so the table still holds just
  // the two sync kinds.
  EXPECT_FALSE(consolidateTavixError(tavixMessage(6438, "//depot/x - can't add existing file"), table));
  ASSERT_EQ(table.size(), 2u);
  for (const auto& [key, error] : table) {
    EXPECT_EQ(error.Category, te::CategorySync);
    // The key is computed before the payload is attached, so this holds only while the hash does
    // not depend on the collected paths.
    EXPECT_EQ(key, error.ToHash());
    if (error.Code == te::ErrorCodeSync_FileOpen) {
      EXPECT_EQ(error.Msg, "The client has open files and cannot by synced.");
      const auto* open = std::get_if<te::TavixErrorPayload_FilesOpen>(&error.Payload);
      ASSERT_NE(open, nullptr);
      // Paths keep the order of arrival, even with messages of the other kind in between: each
      // fold copies the paths stored so far and appends the new one.
      EXPECT_EQ(open->DepotPaths, (std::vector<std::string>{"//depot/a.txt", "//depot/b - c.txt", "//depot/c.txt"}));
    } else {
      EXPECT_EQ(error.Code, te::ErrorCodeSync_MustResolve);
      EXPECT_EQ(error.Msg, "Resolve files to submit or sync");
      const auto* unresolved = std::get_if<te::TavixErrorPayload_UnresolvedFiles>(&error.Payload);
      ASSERT_NE(unresolved, nullptr);
      EXPECT_EQ(unresolved->DepotPaths, (std::vector<std::string>{"//depot/r1.txt", "//depot/r2.txt"}));
    }
  }
}

TEST(Trimmers, DropTheLastPart) {
  struct Case {
    std::string text, noDash, noRevision;
  };
  // Both trimmers get the same raw text and are not chained here. In "x - - y" the scan from the
  // left finds " - " at index 1 and resumes at 4, so the overlapping match at 3 is not seen and
  // "x" remains; a search from the right would leave "x -".
  const Case cases[] = {
      {"//d/a.txt#3 - can't add existing file", "//d/a.txt#3", "//d/a.txt"},
      {"a - b - c", "a - b", "a - b - c"},
      {"no separators", "no separators", "no separators"},
      {"//d/a#b#2", "//d/a#b#2", "//d/a#b"},
      {"x - - y", "x", "x - - y"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveTrailingDashContent(c.text), c.noDash) << c.text;
    EXPECT_EQ(RemoveRevisionFromFilepath(c.text), c.noRevision) << c.text;
  }
}

// --- the runner's classification of a whole run ------------------------------

TEST(HandleResults, InfoAndWarningsNeverFailTheCall) {
  // None of these codes belongs to the capture or merge rule, so severity alone decides, and the
  // messages stay in the returned list beside the dictionary.
  std::vector<q7::Q7Result> results = {message(q7::Q7MESSAGE_WARN, 6438, "//d/a - can't add existing file"),
                                       q7::Dictionary{{"depotFile", "//d/b"}},
                                       message(q7::Q7MESSAGE_INFO, 6249, "Change 5 created.")};
  auto handled = handleQ7Results(results);
  ASSERT_TRUE(handled.ok()) << handled.error().Message();
  EXPECT_EQ(handled->size(), 3u);
}

TEST(HandleResults, UncapturedFailuresBecomeOnePlainErrorInOrder) {
  struct Case {
    std::vector<int> severities;
    std::string text;
  };
  // The plain error joins the failing texts, each ended by a newline, and leaves out the warning:
  // m0 and m2 remain of three. A lone message of the empty severity fails the call too.
  const Case cases[] = {
      {{q7::Q7MESSAGE_FAILED}, "m0\n"},
      {{q7::Q7MESSAGE_FAILED, q7::Q7MESSAGE_WARN, q7::Q7MESSAGE_FATAL}, "m0\nm2\n"},
      {{q7::Q7MESSAGE_EMPTY}, "m0\n"},
  };
  for (const Case& c : cases) {
    std::vector<q7::Q7Result> results;
    for (size_t i = 0; i < c.severities.size(); ++i) {
      // Codes counted up from 6000 match no named message, so these failures stay plain. The index
      // in the text shows which ones were kept and in what order.
      results.push_back(message(c.severities[i], 6000 + int(i), "m" + std::to_string(i)));
    }
    auto handled = handleQ7Results(results);
    ASSERT_FALSE(handled.ok());
    EXPECT_EQ(handled.error().As<te::TavixError>(), nullptr);
    EXPECT_EQ(handled.error().Message(), c.text);
  }
}

// A failure the caller repairs stays among the results; every other failure
// still fails the call.
TEST(HandleResults, RepairedFailuresStayAmongTheResults) {
  // 8195 is 8 × 1024 + 3. The last row uses 6147, which is 6 × 1024 + 3, so it shares the sub-code
  // 3 but must not count as repaired.
  const q7::Q7Result refused = message(q7::Q7MESSAGE_FAILED, 8195, "Can't clobber writable file /w/a.txt");
  struct Case {
    const char* name;
    std::vector<q7::Q7Result> results;
    RepairedMessage repaired;
    std::string error;  // empty: the call succeeds with every result
  } cases[] = {
      {"repaired", {refused, q7::Dictionary{{"depotFile", "//d/a"}}}, Is<WritableFileNotClobbered>, ""},
      {"not asked for", {refused}, nullptr, "Can't clobber writable file /w/a.txt\n"},
      {"another failure beside it", {refused, message(q7::Q7MESSAGE_FAILED, 6001, "plain")},
       Is<WritableFileNotClobbered>, "plain\n"},
      {"same sub-code, other subsystem", {message(q7::Q7MESSAGE_FAILED, 6147, "other")}, Is<WritableFileNotClobbered>,
       "other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handled = handleQ7Results(c.results, c.repaired);
    if (c.error.empty()) {
      ASSERT_TRUE(handled.ok()) << handled.error().Message();
      // The repaired refusal is counted as well: it is handed back to the caller, not dropped.
      EXPECT_EQ(handled->size(), c.results.size());
      continue;
    }
    ASSERT_FALSE(handled.ok());
    if (handled.error().As<te::TavixError>() == nullptr) {
      EXPECT_EQ(handled.error().Message(), c.error);
    }
  }
}

TEST(HandleResults, WithTracingEachMessageShowsItsSeverityAndCodes) {
  builtins::SetTraceEnabled(true);
  auto handled = handleQ7Results({message(q7::Q7MESSAGE_FAILED, 6 * 1024 + 7, "bad")});
  // Tracing is switched off before the first ASSERT, because a failing ASSERT returns from the
  // test and would leave it on for later ones.
  builtins::SetTraceEnabled(false);
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(builtins::Untraced(handled.error()).Message(), "[failed] (subcode: 7 uniquecode: 6151) bad\n");
}

TEST(HandleResults, ACapturedErrorWinsOverMergedAndPlainOnes) {
  // The captured message comes last on purpose: it must win by its kind, not by its position after
  // a mergeable message and a plain failure.
  auto handled = handleQ7Results({message(q7::Q7MESSAGE_INFO, 6491, "//d/a#1 - is opened and not being changed"),
                                  message(q7::Q7MESSAGE_FAILED, 6001, "plain"),
                                  message(q7::Q7MESSAGE_FAILED, 6170, "Change 9 unknown.")});
  ASSERT_FALSE(handled.ok());
  const auto* error = handled.error().As<te::TavixError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Category, te::CategoryChangelists);
}

TEST(HandleResults, MergedSyncErrorCarriesItsHumanText) {
  // Messages of info severity do fail the call when the merge rule takes them. Looking for the
  // second path shows that the readable text covers paths folded in after the first.
  auto handled = handleQ7Results({message(q7::Q7MESSAGE_INFO, 6491, "//d/a#1 - is opened and not being changed"),
                                  message(q7::Q7MESSAGE_INFO, 6491, "//d/b#1 - is opened and not being changed")});
  ASSERT_FALSE(handled.ok());
  const auto* error = handled.error().As<te::TavixError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Code, te::ErrorCodeSync_FileOpen);
  EXPECT_NE(error->HumanReadableOutput.find("//d/b"), std::string::npos);
}

}  // namespace
}  // namespace tavix
