/*
 * Checks what a run prints: the accepted format names, the name and envelope given to a body, the
 * throttling of progress, and the body and human text made from an error. The outputs here have no
 * sink, so their bytes go to the real standard output. A CaptureStdout must therefore exist before
 * the first print, and Take hands back what was written for an exact comparison. The error tests
 * call errorBody and humanErrorText directly and compare what they return. Tracing and colour are
 * switches of the whole process, which the fixture turns off after each test.
 */
#include "core/print/print.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/print/decode_test_util.h"
#include "harness/run.h"

namespace print {
namespace {

using tavix_errors::CmdGenericAction;
using testing::DecodeText;

// PrintProgress takes no name argument, so a body needs a kTypeName for TypeName to compile. The
// field carries two names: MessagePack writes "Label", the other text formats "label".
struct Progress {
  static constexpr std::string_view kTypeName = "tavix.GenericProgress";
  std::string Label;
  template <class V>
  void Fields(V& v) {
    v("Label", "label", Label);
  }
};

// An output in the named format, writing to standard output.
Output in(std::string_view format) { return Output(*ParseFormat(format)); }

// Puts the process switches back after each test.
class PrintTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that stops halfway cannot leave traces or colour in
  // the texts the next test compares.
  void TearDown() override {
    builtins::SetTraceEnabled(false);
    builtins::SetColorEnabled(false);
  }
};

TEST_F(PrintTest, FormatSetting) {
  EXPECT_EQ(Output().format(), Format::Human);
  // The empty name parses to None instead of failing, yet IsValidFormat refuses it below; only an
  // unknown name gives nullopt.
  EXPECT_EQ(ParseFormat(""), Format::None);
  EXPECT_EQ(ParseFormat("xml"), std::nullopt);
  for (std::string_view name : {"human", "json", "json-pretty", "yaml", "bson", "msgpack", "proto"}) {
    EXPECT_TRUE(IsValidFormat(name)) << name;
  }
  // Names are compared whole, with no trimming or case folding, so "json " and "JSON" both fail.
  for (std::string_view name : {"", "JSON", "Human", "xml", "json ", "jsonpretty"}) {
    EXPECT_FALSE(IsValidFormat(name)) << name;
  }
  struct Case {
    std::string_view format;
    bool json;
    bool machine;
  };
  // "json-pretty" is the telling row: it is machine output, but IsJson holds for plain "json"
  // alone.
  for (const Case& c : {Case{"human", false, false}, Case{"json", true, true}, Case{"json-pretty", false, true},
                        Case{"proto", false, true}, Case{"msgpack", false, true}}) {
    Output out = in(c.format);
    EXPECT_EQ(out.FormatText(), c.format);
    EXPECT_EQ(out.IsJson(), c.json) << c.format;
    EXPECT_EQ(out.IsMachine(), c.machine) << c.format;
  }
}

TEST_F(PrintTest, TypeNames) {
  EXPECT_EQ(TypeName<CmdGenericAction>(), "tavix_errors.CmdGenericAction");
  // Pointee drops the const of what is pointed to, so a const pointer and a shared_ptr get the
  // same "*" name.
  EXPECT_EQ(TypeName<const CmdGenericAction*>(), "*tavix_errors.CmdGenericAction");
  EXPECT_EQ(TypeName<std::shared_ptr<CmdGenericAction>>(), "*tavix_errors.CmdGenericAction");
  EXPECT_EQ(TypeName<std::vector<CmdGenericAction>>(), "[]tavix_errors.CmdGenericAction");
  // Names are built from the outside in: "[]" for the vector, "*" for the unique_ptr, then the
  // record's kTypeName.
  EXPECT_EQ(TypeName<std::vector<std::unique_ptr<Progress>>>(), "[]*tavix.GenericProgress");
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((TypeName<std::map<std::string, std::vector<std::string>>>()), "map[string][]string");
}

TEST_F(PrintTest, PrintObjectWritesOneEnvelopeLine) {
  CmdGenericAction action{"track main created"};
  harness::CaptureStdout capture;
  EXPECT_TRUE(in(FormatJson).PrintObject(action).ok());
  EXPECT_EQ(capture.Take(),
            R"({"header":{"name":"tavix_errors.CmdGenericAction","type":"response","exitCode":0},)"
            R"("body":{"message":"track main created"}})"
            "\n");
}

TEST_F(PrintTest, HumanAndProtoWriteNoEnvelope) {
  for (std::string_view format : {FormatHuman, FormatProto}) {
    Output out = in(format);
    harness::CaptureStdout capture;
    EXPECT_TRUE(out.PrintObject(CmdGenericAction{"x"}).ok());
    EXPECT_TRUE(out.PrintProgress(Progress{"copying"}).ok());
    ExchangeProgress throttle = CreateExchangeProgress(std::chrono::seconds(0));
    // The format comes back although nothing was printed; "" is kept for a report that was
    // throttled. These two formats return before due() is asked, so lastPrint stays unset.
    EXPECT_EQ(*throttle.PrintThrottledProgress(out, Progress{"copying"}), format);
    EXPECT_EQ(capture.Take(), "") << format;
  }
}

TEST_F(PrintTest, ReferencesListsAndExplicitNames) {
  Output out = in(FormatJson);
  auto shared = std::make_shared<CmdGenericAction>(CmdGenericAction{"a"});
  // A typed null pointer: printBody puts an empty optional in its place, so the body is null while
  // the name keeps its "*".
  const CmdGenericAction* none = nullptr;
  // Added out of order on purpose: std::map keeps its keys sorted, so "a" is written before "b".
  std::map<std::string, builtins::Int> counts{{"b", 2}, {"a", 1}};
  harness::CaptureStdout capture;
  EXPECT_TRUE(out.PrintObject(shared).ok());
  EXPECT_TRUE(out.PrintObject(none).ok());
  EXPECT_TRUE(out.PrintObject(std::vector<CmdGenericAction>{}).ok());
  EXPECT_TRUE(out.PrintObject(counts, "map[string]int").ok());
  EXPECT_EQ(capture.Take(),
            R"({"header":{"name":"*tavix_errors.CmdGenericAction","type":"response","exitCode":0},)"
            R"("body":{"message":"a"}})"
            "\n"
            R"({"header":{"name":"*tavix_errors.CmdGenericAction","type":"response","exitCode":0},"body":null})"
            "\n"
            R"({"header":{"name":"[]tavix_errors.CmdGenericAction","type":"response","exitCode":0},"body":[]})"
            "\n"
            R"({"header":{"name":"map[string]int","type":"response","exitCode":0},"body":{"a":1,"b":2}})"
            "\n");
}

// In every text format an envelope ends with exactly one newline byte of its
// own; YAML's document newline before it leaves an empty line.
TEST_F(PrintTest, EnvelopeEndings) {
  struct Case {
    std::string_view format;
    std::string_view ending;
  };
  // The BSON ending needs an explicit length, since a literal read up to its first zero byte would
  // be empty. Its two zeros close the body document and the envelope around it.
  for (const Case& c : {Case{"json", "}}\n"}, Case{"json-pretty", "}\n}\n"}, Case{"yaml", "x\n\n"},
                        Case{"bson", std::string_view("\0\0\n", 3)}, Case{"msgpack", "\xa1x\n"}}) {
    harness::CaptureStdout capture;
    EXPECT_TRUE(in(c.format).PrintProgress(Progress{"x"}).ok());
    std::string out = capture.Take();
    // Must end the test on failure: with a shorter output the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(out.size(), c.ending.size());
    EXPECT_EQ(out.substr(out.size() - c.ending.size()), c.ending) << c.format;
    std::string label = c.format == "msgpack" ? "Label" : "label";
    std::string header = c.format == "msgpack" ? R"({"Name":"tavix.GenericProgress","Type":"progress","ExitCode":0})"
                                               : R"({"name":"tavix.GenericProgress","type":"progress","exitCode":0})";
    std::string top = c.format == "msgpack" ? R"({"Header":)" : R"({"header":)";
    std::string body = c.format == "msgpack" ? R"(,"Body":{"Label":"x"}})" : R"(,"body":{"label":"x"}})";
    EXPECT_EQ(DecodeText(std::string(c.format), out), top + header + body) << c.format;
  }
}

TEST_F(PrintTest, ThrottledProgress) {
  Output out = in(FormatJson);
  // With a zero interval the elapsed time is never less than the interval, so each report prints.
  ExchangeProgress every = CreateExchangeProgress(std::chrono::seconds(0));
  ExchangeProgress hourly = CreateExchangeProgress(std::chrono::hours(1));
  harness::CaptureStdout capture;
  EXPECT_EQ(*every.PrintThrottledProgress(out, Progress{"1"}), "json");
  EXPECT_EQ(*every.PrintThrottledProgress(out, Progress{"2"}), "json");
  EXPECT_EQ(*hourly.PrintThrottledProgress(out, Progress{"3"}), "json");  // nothing printed yet: prints
  EXPECT_EQ(*hourly.PrintThrottledProgress(out, Progress{"4"}), "");      // within the hour: skipped
  // Moves the last print back instead of waiting: at least two hours then seem to have passed,
  // more than the interval of one.
  hourly.lastPrint -= std::chrono::hours(2);
  EXPECT_EQ(*hourly.PrintThrottledProgress(out, Progress{"5"}), "json");
  std::string written = capture.Take();
  // The quotes are part of the search, so a bare digit elsewhere in the envelopes cannot count as
  // a label.
  for (std::string_view label : {"\"1\"", "\"2\"", "\"3\"", "\"5\""}) {
    EXPECT_NE(written.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(written.find("\"4\""), std::string::npos);
}

TEST_F(PrintTest, PrintJsonWritesTheValueAlone) {
  CmdGenericAction action{"a<b"};
  struct Case {
    std::string_view format;
    std::string want;
  };
  // PrintJson writes JSON whatever the format, compact even for "yaml"; only "json-pretty"
  // indents. The exact comparison also shows that no newline is added.
  for (const Case& c : {Case{"json", R"({"message":"a\u003cb"})"}, Case{"json-pretty", "{\n  \"message\": \"a\\u003cb\"\n}"},
                        Case{"yaml", R"({"message":"a\u003cb"})"}}) {
    harness::CaptureStdout capture;
    EXPECT_TRUE(in(c.format).PrintJson(action).ok());
    EXPECT_EQ(capture.Take(), c.want) << c.format;
  }
}

TEST_F(PrintTest, ErrorBodyOfEachKindOfError) {
  tavix_errors::TavixError own =
      tavix_errors::BuildTavixError(tavix_errors::CategoryFiles, tavix_errors::ErrorCodeFiles_NotOpen, "not open", "a.psd");
  own.HumanReadableOutput = "ready";
  own.Payload = tavix_errors::TavixErrorPayload_VersionSubmitted{"h", "7"};

  tavix_errors::TavixError copied = errorBody(own.ToError());
  EXPECT_EQ(copied.FullError(), "[files:1](not open) a.psd");
  EXPECT_EQ(copied.HumanReadableOutput, "ready");
  EXPECT_EQ(std::get<tavix_errors::TavixErrorPayload_VersionSubmitted>(copied.Payload).Change, "7");

  struct Case {
    std::string_view name;
    Error err;
  };
  // The second error holds a TavixError only as wrapped context, so it is reported like the plain
  // one: category unknown, code 0, and its whole text as the message.
  const Case others[] = {
      {"plain", Error::New("disk full")},
      {"wrapping a TavixError", builtins::Throwf("disk full: {}", own.ToError())},
  };
  for (const Case& c : others) {
    tavix_errors::TavixError body = errorBody(c.err);
    EXPECT_EQ(body.FullError(), "[unknown:0]() " + c.err.Message()) << c.name;
    EXPECT_EQ(body.Trace, "") << c.name;
    EXPECT_EQ(body.HumanReadableOutput, "") << c.name;
  }
}

// With tracing on, a program error passed on by the Throw functions is still
// that program error: tracing adds the trace and changes nothing else.
TEST_F(PrintTest, TracedErrorBody) {
  builtins::SetTraceEnabled(true);
  Error own = tavix_errors::BuildTavixError(tavix_errors::CategoryAuth, 0, "expired", "log in again").ToError();
  // Two trace steps, so the program error must be found beneath more than one layer.
  Error traced = builtins::ThrowErr(builtins::ThrowErr(own));
  tavix_errors::TavixError body = errorBody(traced);
  EXPECT_EQ(body.Category, "auth");
  EXPECT_EQ(body.ShortDesc, "expired");
  EXPECT_EQ(body.Msg, "log in again");
  EXPECT_NE(traced.As<tavix_errors::TavixError>(), nullptr);
  EXPECT_EQ(body.Trace, builtins::TraceOf(traced));
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(body.Trace.rfind("Error in [", 0), 0u) << body.Trace;

  // Found through the chain of wrapped errors too.
  EXPECT_EQ(errorBody(Error::Wrap("while syncing", traced)).Trace, builtins::TraceOf(traced));

  // errorBody reads the switch on each call, so an error that already carries a trace is printed
  // without it once tracing is off.
  builtins::SetTraceEnabled(false);
  EXPECT_EQ(errorBody(traced).Trace, "");
}

TEST_F(PrintTest, HumanErrorText) {
  builtins::SetColorEnabled(true);
  tavix_errors::TavixError own = tavix_errors::BuildTavixError("files", 2, "out of sync", "a.psd is stale");
  EXPECT_EQ(humanErrorText(own.ToError()), builtins::Red("(out of sync) a.psd is stale") + "\n");
  EXPECT_EQ(humanErrorText(Error::New("disk full")), builtins::Red("disk full") + "\n");
  // Ready-made text replaces the red line and is not coloured. Its own last newline and the one
  // humanErrorText appends give the two at the end.
  own.HumanReadableOutput = "\nfiles open:\n\n  a\n";
  EXPECT_EQ(humanErrorText(own.ToError()), "\nfiles open:\n\n  a\n\n");

  builtins::SetTraceEnabled(true);
  Error traced = builtins::Throw("disk full");
  EXPECT_EQ(humanErrorText(traced),
            builtins::Red("disk full") + "\n\n" + builtins::Gray(builtins::TraceOf(traced)) + "\n");
}

}  // namespace
}  // namespace print
