/*
 * Pins down the forms of a program error that others depend on: its hash, its texts, its JSON and
 * protobuf bodies, and the file lists for sync errors. Expected values are written out literally,
 * so a changed key, key order or heading shows up as a failure. Cases built on the fixture start
 * with colours off, and a test that needs colour turns it on itself.
 */
#include "core/tavix_errors/tavix_errors.h"

#include <gtest/gtest.h>

#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/utils/record_json.h"

namespace tavix_errors {
namespace {

// The colour switch outlives a single test, so it is reset before each one to keep the compared
// texts free of escape sequences.
class TavixErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { builtins::SetColorEnabled(false); }
};

TEST_F(TavixErrorTest, ToHashIsFnv1aOfCategoryThenDecimalCode) {
  struct Case {
    std::string_view category;
    Int code;
    uint32_t hash;
  };
  // The first two cases share one hash because both feed the bytes "sync11" to it. The last shows
  // that an empty category adds nothing and that a negative code is hashed with its sign, as "-1".
  for (const Case& c : {Case{"sync", 11, 984374784u}, Case{"sync1", 1, 984374784u}, Case{"files", 2, 2819276550u},
                        Case{"unknown", 0, 1126835371u}, Case{"", -1, 0x14cd0a2bu}}) {
    EXPECT_EQ(BuildTavixError(c.category, c.code, "", "").ToHash(), c.hash) << c.category << c.code;
  }
}

TEST_F(TavixErrorTest, TextsOfTheError) {
  TavixError err = BuildTavixError(CategoryFiles, ErrorCodeFiles_OutOfSync, "out of sync", "//depot/a.psd is stale");
  EXPECT_EQ(err.Message(), "//depot/a.psd is stale");
  EXPECT_EQ(err.FullError(), "[files:2](out of sync) //depot/a.psd is stale");
}

TEST_F(TavixErrorTest, TravelsAsAnErrorValue) {
  TavixError built = BuildTavixError(CategoryAuth, ErrorCodeAuth_PasswordNotSet, "no password", "set a password");
  built.HumanReadableOutput = "ready-made";
  builtins::Error err = built.ToError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "set a password");
  const TavixError* found = err.As<TavixError>();
  // Stops here on null, as the checks below dereference the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Category, "auth");
  EXPECT_EQ(found->Code, 3);
  EXPECT_EQ(found->HumanReadableOutput, "ready-made");
  // Wrapped as a cause it is still found, and so it is through trace steps.
  EXPECT_NE(builtins::Throwf("while syncing: {}", err).As<TavixError>(), nullptr);
  // Tracing is on only for the ThrowErr check and is switched off again, so that later tests do
  // not run with it.
  builtins::SetTraceEnabled(true);
  EXPECT_NE(builtins::ThrowErr(err).As<TavixError>(), nullptr);
  builtins::SetTraceEnabled(false);
}

TEST_F(TavixErrorTest, ToProtoCarriesPayloadAsJsonAndNoTrace) {
  TavixError err = BuildTavixError(CategorySync, ErrorCodeSync_FileOpen, "files open", "cannot sync");
  // Set only to prove that the conversion leaves the trace out.
  err.Trace = "Error in [a.cpp:1]";
  protoapi::ProtoTavixError none = err.ToProto();
  EXPECT_EQ(none.category(), "sync");
  EXPECT_EQ(none.code(), 0);
  EXPECT_EQ(none.shortdesc(), "files open");
  EXPECT_EQ(none.message(), "cannot sync");
  // An error without a payload gives the JSON text "null", not an empty string.
  EXPECT_EQ(none.jsonpayload(), "null");
  EXPECT_EQ(none.trace(), "");

  err.Payload = TavixErrorPayload_FilesOpen{{"//depot/<a>.psd", "//depot/b.psd"}};
  EXPECT_EQ(err.ToProto().jsonpayload(), R"({"depotPaths":["//depot/\u003ca\u003e.psd","//depot/b.psd"]})");
  // Assigning another type replaces the held alternative, so nothing of the earlier path list may
  // appear.
  err.Payload = TavixErrorPayload_VersionSubmitted{"abc", "42"};
  EXPECT_EQ(err.ToProto().jsonpayload(), R"({"hash":"abc","change":"42"})");
}

TEST_F(TavixErrorTest, JsonBodyKeysInOrderWithOmitMarks) {
  TavixError err = BuildTavixError(CategorySubmit, ErrorCodeSubmit_VersionSubmitted, "submitted", "already there");
  err.HumanReadableOutput = "never in JSON";
  // The empty jsonPayload and payload are left out, while the empty trace stays because it has no
  // omit mark. The human text is missing although it was set.
  EXPECT_EQ(utils::ToJson(err).dump(),
            R"({"category":"submit","code":0,"shortDesc":"submitted","message":"already there","trace":""})");
  err.JsonPayload = R"({"x":1})";
  err.Payload = TavixErrorPayload_VersionSubmitted{"abc", "42"};
  // jsonPayload is a string that holds JSON, so its quotes are escaped; payload is a nested
  // object.
  EXPECT_EQ(utils::ToJson(err).dump(),
            R"({"category":"submit","code":0,"shortDesc":"submitted","message":"already there","trace":"",)"
            R"("jsonPayload":"{\"x\":1}","payload":{"hash":"abc","change":"42"}})");
}

TEST_F(TavixErrorTest, ConsolidateHumanReadableError) {
  struct Case {
    std::string_view name;
    std::string_view category;
    Int code;
    ErrorPayload payload;
    std::string want;
  };
  // The first case lists b before a to show that paths keep the payload's order and are not
  // sorted. The last three must give an empty text: a payload of the wrong type, no payload, and a
  // category other than sync.
  const Case cases[] = {
      {"files open", CategorySync, ErrorCodeSync_FileOpen, TavixErrorPayload_FilesOpen{{"//d/b", "//d/a"}},
       "\nThe following files are opened in the client and cannot be overwritten:\n\n  //d/b\n  //d/a\n"},
      {"unresolved", CategorySync, ErrorCodeSync_MustResolve, TavixErrorPayload_UnresolvedFiles{{"//d/x"}},
       "\nThe following files need to be resolved in order to submit or sync:\n\n  //d/x\n"},
      {"payload of the other code", CategorySync, ErrorCodeSync_FileOpen, TavixErrorPayload_UnresolvedFiles{{"//d/x"}},
       ""},
      {"no payload", CategorySync, ErrorCodeSync_MustResolve, std::monostate{}, ""},
      {"other category", CategorySubmit, ErrorCodeSubmit_FilesLocked, TavixErrorPayload_FilesOpen{{"//d/x"}}, ""},
  };
  for (const Case& c : cases) {
    TavixError err = BuildTavixError(c.category, c.code, "", "");
    err.Payload = c.payload;
    EXPECT_EQ(ConsolidateHumanReadableError(err), c.want) << c.name;
  }
}

TEST_F(TavixErrorTest, ConsolidatedTextIsColoured) {
  builtins::SetColorEnabled(true);
  TavixError err = BuildTavixError(CategorySync, ErrorCodeSync_FileOpen, "", "");
  err.Payload = TavixErrorPayload_FilesOpen{{"//d/a"}};
  std::string text = ConsolidateHumanReadableError(err);
  // The heading is coloured as a whole, line breaks included, while the indent and the final line
  // break of each path stay outside the gray.
  EXPECT_EQ(text, builtins::Red("\nThe following files are opened in the client and cannot be overwritten:\n\n") +
                      "  " + builtins::Gray("//d/a") + "\n");
  // The comparison above would also pass if Red and Gray returned plain text, so this looks for a
  // real escape sequence.
  EXPECT_NE(text.find("\x1b["), std::string::npos);
}

TEST(CmdGenericAction, ToProtoAndJson) {
  CmdGenericAction action{"track main created"};
  EXPECT_EQ(action.ToProto().message(), "track main created");
  EXPECT_EQ(utils::ToJson(action).dump(), R"({"message":"track main created"})");
}

}  // namespace
}  // namespace tavix_errors
