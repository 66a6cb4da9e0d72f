// Machine output as the desktop front end reads it: exact bytes of a result
// and an error in each of the seven formats, decoding by tools we did not
// write, progress before the result, errors and the exit status.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/print/decode_test_util.h"
#include "harness/run.h"

namespace {

using print::testing::DecodeMessage;
using print::testing::DecodeText;

// Runs sample_records with the given arguments and returns its output and exit status. The three
// variables are removed so that the developer's own shell cannot add colour or an execution log to
// exact comparisons. Tests that pass TAVIX_EXEC_LOG in env need that value to win over the same
// name in unsetEnv.
harness::RunResult sample(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  harness::RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.unsetEnv = {"TAVIX_EXEC_LOG", "NO_COLOR", "FORCE_COLOR"};
  return harness::RunProgram(harness::BuiltProgram("tests/output/sample_records"), options);
}

// Two lower-case digits for each byte, so a failed comparison of binary output stays readable. The
// loop variable is unsigned: as a signed char, a byte such as 0x86 would be negative and c >> 4
// would index before the table.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads four bytes, lowest first: 26 00 00 00 gives 0x26 = 38. The cast to uint8_t comes before
// the widening, otherwise a byte of 0x80 or more could be sign-extended and spoil the higher bits.
uint32_t lengthAt(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16 |
         uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// The header and body messages of "proto" output; fails the test unless the
// two frames cover the output exactly.
std::pair<std::string, std::string> frames(const std::string& out) {
  // Two length fields of four bytes are the least possible output, with both messages empty.
  // ASSERT_GE cannot be used in a function that returns a value, so the check records the failure
  // and the next line leaves with two empty strings.
  EXPECT_GE(out.size(), 8u);
  if (out.size() < 8) return {};
  uint32_t headerLength = lengthAt(out, 0);
  // The second length follows the header directly. For the record sample the header has 38 bytes,
  // so the body length is at 42 and the body starts at 46.
  uint32_t bodyLength = lengthAt(out, 4 + headerLength);
  // For the record sample this is 8 + 38 + 20 = 66 bytes. The body returned below is simply the
  // rest of the output, so it has the announced length only if this check holds.
  EXPECT_EQ(out.size(), 8u + headerLength + bodyLength) << "nothing may follow the body";
  return {out.substr(4, headerLength), out.substr(8 + headerLength)};
}

// One expected standard output, with the format name as sample_records takes it on its command
// line.
struct Golden {
  std::string format;
  std::string out;  // hexadecimal for the binary formats
};

// Runs the sample once for each format and compares all of standard output. Standard error must
// stay empty for failed commands too, since their error is a result on standard output; only the
// exit status tells the two apart for a caller that does not decode.
void expectGolden(const std::vector<Golden>& cases, const std::string& what, int status) {
  for (const Golden& c : cases) {
    harness::RunResult r = sample({c.format, what});
    bool binary = c.format == "bson" || c.format == "msgpack" || c.format == "proto";
    // A new binary format must be added to the condition above, or its raw bytes are compared with
    // the hexadecimal text.
    EXPECT_EQ(binary ? hex(r.out) : r.out, c.out) << c.format;
    EXPECT_EQ(r.err, "") << c.format;
    EXPECT_EQ(r.status, status) << c.format;
  }
}

// The endings differ and are part of the contract: JSON ends with one newline, YAML with an empty
// line, BSON and MessagePack with an extra 0x0a after the document, and proto with the last byte
// of its body, because its lengths already mark the end.
TEST(Output, GoldenResultInEveryFormat) {
  const std::vector<Golden> cases = {
      {"human", "track main created\n"},
      {"json",
       R"({"header":{"name":"tavix_errors.CmdGenericAction","type":"response","exitCode":0},)"
       R"("body":{"message":"track main created"}})"
       "\n"},
      {"json-pretty",
       "{\n  \"header\": {\n    \"name\": \"tavix_errors.CmdGenericAction\",\n    \"type\": \"response\",\n"
       "    \"exitCode\": 0\n  },\n  \"body\": {\n    \"message\": \"track main created\"\n  }\n}\n"},
      {"yaml",
       "header:\n    name: tavix_errors.CmdGenericAction\n    type: response\n    exitCode: 0\n"
       "body:\n    message: track main created\n\n"},
      // document of 0x86 bytes: "header" {name, type, exitCode int32 0}, "body" {message}; then 0x0a
      {"bson",
       "8600000003686561646572004e000000026e616d65001e00000074617669785f6572726f72732e436d6447656e657269634163"
       "74696f6e0002747970650009000000726573706f6e7365001065786974436f646500000000000003626f64790025000000026d"
       "6573736167650013000000747261636b206d61696e20637265617465640000000a"},
      // {"Header": {"Name", "Type", "ExitCode": 0xd3 + 8 bytes}, "Body": {"Message"}}; then 0x0a
      {"msgpack",
       "82a648656164657283a44e616d65bd74617669785f6572726f72732e436d6447656e65726963416374696f6ea454797065a872"
       "6573706f6e7365a845786974436f6465d30000000000000000a4426f647981a74d657373616765b2747261636b206d61696e20"
       "637265617465640a"},
      // 38, header {Name: "*protoreflect.ProtoMessage", Type: "response"}, 20, body {Message}
      {"proto",
       "26000000121a2a70726f746f7265666c6563742e50726f746f4d6573736167651a08726573706f6e7365140000000a12747261"
       "636b206d61696e2063726561746564"},
  };
  expectGolden(cases, "record", 0);
}

// The same envelope around a TavixError. The human line puts the short description in parentheses
// before the message. The proto body has 0x3a = 58 bytes: 7 for the category, 2 for the code, 6
// for the payload text "null", 30 for the message and 13 for the short description.
TEST(Output, GoldenErrorInEveryFormat) {
  const std::vector<Golden> cases = {
      {"human", "(out of sync) //depot/a.psd is out of sync\n"},
      {"json",
       R"({"header":{"name":"tavix_errors.TavixError","type":"error","exitCode":1},)"
       R"("body":{"category":"files","code":2,"shortDesc":"out of sync","message":"//depot/a.psd is out of sync",)"
       R"("trace":""}})"
       "\n"},
      {"json-pretty",
       "{\n  \"header\": {\n    \"name\": \"tavix_errors.TavixError\",\n    \"type\": \"error\",\n"
       "    \"exitCode\": 1\n  },\n  \"body\": {\n    \"category\": \"files\",\n    \"code\": 2,\n"
       "    \"shortDesc\": \"out of sync\",\n    \"message\": \"//depot/a.psd is out of sync\",\n"
       "    \"trace\": \"\"\n  }\n}\n"},
      {"yaml",
       "header:\n    name: tavix_errors.TavixError\n    type: error\n    exitCode: 1\n"
       "body:\n    category: files\n    code: 2\n    shortDesc: out of sync\n"
       "    message: //depot/a.psd is out of sync\n    trace: \"\"\n\n"},
      // code and exitCode as int32; no jsonPayload, payload or human text
      {"bson",
       "cc000000036865616465720045000000026e616d65001800000074617669785f6572726f72732e54617669784572726f720002"
       "7479706500060000006572726f72001065786974436f646500010000000003626f647900740000000263617465676f72790006"
       "00000066696c65730010636f646500020000000273686f727444657363000c0000006f7574206f662073796e6300026d657373"
       "616765001d0000002f2f6465706f742f612e707364206973206f7574206f662073796e6300027472616365000100000000000"
       "00a"},
      // every field by name, Payload nil, HumanReadableOutput ""
      {"msgpack",
       "82a648656164657283a44e616d65b774617669785f6572726f72732e54617669784572726f72a454797065a56572726f72a845"
       "786974436f6465d30000000000000001a4426f647988a843617465676f7279a566696c6573a4436f6465d30000000000000002"
       "a953686f727444657363ab6f7574206f662073796e63a74d657373616765bc2f2f6465706f742f612e707364206973206f7574"
       "206f662073796e63a55472616365a0ab4a736f6e5061796c6f6164a0a75061796c6f6164c0b348756d616e5265616461626c65"
       "4f7574707574a00a"},
      // 35, header {ExitCode 1, Name "*tavix_errors.TavixError", Type "error"}, 58, ProtoTavixError
      {"proto",
       "23000000080112182a74617669785f6572726f72732e54617669784572726f721a056572726f723a0000000a0566696c657310"
       "021a046e756c6c221c2f2f6465706f742f612e707364206973206f7574206f662073796e63320b6f7574206f662073796e63"},
  };
  expectGolden(cases, "error", 1);
}

// The golden bytes only prove that the output did not change; here independent decoders prove that
// it means the right thing.
TEST(Output, OtherReadersDecodeTextEnvelopes) {
  const std::string result =
      R"({"header":{"name":"tavix_errors.CmdGenericAction","type":"response","exitCode":0},)"
      R"("body":{"message":"track main created"}})";
  const std::string error =
      R"({"header":{"name":"tavix_errors.TavixError","type":"error","exitCode":1},"body":{"category":"files",)"
      R"("code":2,"shortDesc":"out of sync","message":"//depot/a.psd is out of sync","trace":""}})";
  // These four formats use the same lower-case field names and leave out the same fields, so after
  // decoding to compact JSON one expected string serves them all.
  for (std::string format : {"json", "json-pretty", "yaml", "bson"}) {
    EXPECT_EQ(DecodeText(format, sample({format, "record"}).out), result) << format;
    EXPECT_EQ(DecodeText(format, sample({format, "error"}).out), error) << format;
  }
  // MessagePack needs its own strings: its keys are capitalised, and its error also writes
  // JsonPayload, Payload and HumanReadableOutput when they are empty.
  EXPECT_EQ(DecodeText("msgpack", sample({"msgpack", "record"}).out),
            R"({"Header":{"Name":"tavix_errors.CmdGenericAction","Type":"response","ExitCode":0},)"
            R"("Body":{"Message":"track main created"}})");
  EXPECT_EQ(DecodeText("msgpack", sample({"msgpack", "error"}).out),
            R"({"Header":{"Name":"tavix_errors.TavixError","Type":"error","ExitCode":1},"Body":{"Category":"files",)"
            R"("Code":2,"ShortDesc":"out of sync","Message":"//depot/a.psd is out of sync","Trace":"",)"
            R"("JsonPayload":"","Payload":null,"HumanReadableOutput":""}})");
}

TEST(Output, ProtocDecodesFramedOutput) {
  auto [header, body] = frames(sample({"proto", "record"}).out);
  // Name takes 2 + 26 bytes and Type 2 + 8, which makes 38. An exit code of 0 is not written at
  // all, so ExitCode is missing from the decoded header here and appears only in the error header
  // below.
  EXPECT_EQ(header.size(), 38u);
  EXPECT_EQ(DecodeMessage("ProtoHeader", header), "Name: \"*protoreflect.ProtoMessage\"\nType: \"response\"\n");
  EXPECT_EQ(DecodeMessage("ProtoCmdGenericAction", body), "Message: \"track main created\"\n");

  auto [errorHeader, errorBody] = frames(sample({"proto", "error"}).out);
  EXPECT_EQ(DecodeMessage("ProtoHeader", errorHeader),
            "ExitCode: 1\nName: \"*tavix_errors.TavixError\"\nType: \"error\"\n");
  // An error without a payload still carries JsonPayload, as the text "null".
  EXPECT_EQ(DecodeMessage("ProtoTavixError", errorBody),
            "Category: \"files\"\nCode: 2\nJsonPayload: \"null\"\nMessage: \"//depot/a.psd is out of sync\"\n"
            "ShortDesc: \"out of sync\"\n");
}

// A message with no fields set encodes to nothing, yet its length field must be there, or a reader
// would wait for four more bytes. The output is 4 + 38 + 4 = 46 bytes, so everything from 42 on is
// the zero length.
TEST(Output, EmptyProtoBodyIsFramedWithLengthZero) {
  harness::RunResult r = sample({"proto", "empty"});
  auto [header, body] = frames(r.out);
  EXPECT_EQ(header.size(), 38u);
  EXPECT_EQ(body, "");
  EXPECT_EQ(hex(r.out.substr(42)), "00000000");
}

// The header name shows the shape of the result: "*" for a shared pointer and "[]" for a vector. A
// reference changes only the name and its body stays a plain object, while a list becomes one
// array under a single header, not one envelope for each item.
TEST(Output, BodyNamesOfReferencesAndLists) {
  EXPECT_EQ(sample({"json", "pointer"}).out,
            R"({"header":{"name":"*tavix_errors.CmdGenericAction","type":"response","exitCode":0},)"
            R"("body":{"message":"track main created"}})"
            "\n");
  EXPECT_EQ(sample({"json", "list"}).out,
            R"({"header":{"name":"[]tavix_errors.CmdGenericAction","type":"response","exitCode":0},)"
            R"("body":[{"message":"track main created"},{"message":"second"}]})"
            "\n");
}

// The sample creates its progress with an interval of zero seconds, so no report is held back and
// the count is exact. With a count of 2 the progress values are 1/2 = 0.5 and 2/2 = 1.0, each in
// an envelope of its own before the response.
TEST(Output, ProgressPrecedesTheResult) {
  harness::RunResult json = sample({"json", "progress", "2"});
  EXPECT_EQ(json.out,
            R"({"header":{"name":"tavix.CmdProgressFileTransferCount","type":"progress","exitCode":0},)"
            R"("body":{"currentFile":"f1.psd","isDeterminate":true,"processedFileCount":1,"progress":0.5,)"
            R"("totalFileCount":2}})"
            "\n"
            R"({"header":{"name":"tavix.CmdProgressFileTransferCount","type":"progress","exitCode":0},)"
            R"("body":{"currentFile":"f2.psd","isDeterminate":true,"processedFileCount":2,"progress":1.0,)"
            R"("totalFileCount":2}})"
            "\n"
            R"({"header":{"name":"tavix_errors.CmdGenericAction","type":"response","exitCode":0},)"
            R"("body":{"message":"track main created"}})"
            "\n");
  // proto and human write no progress at all.
  EXPECT_EQ(sample({"proto", "progress", "3"}).out, sample({"proto", "record"}).out);
  EXPECT_EQ(sample({"human", "progress", "3"}).out, "track main created\n");
  // Each binary envelope ends with its own newline byte.
  harness::RunResult msgpack = sample({"msgpack", "progress", "1"});
  // Cuts out the first envelope including its newline. The search is for a newline followed by
  // 0x82, the two-entry map that opens the next envelope. If there is no second envelope, npos + 1
  // wraps to 0, first is empty and the comparison below fails.
  std::string first = msgpack.out.substr(0, msgpack.out.find("\n\x82") + 1);
  EXPECT_EQ(DecodeText("msgpack", first),
            R"({"Header":{"Name":"tavix.CmdProgressFileTransferCount","Type":"progress","ExitCode":0},)"
            R"("Body":{"CurrentFile":"f1.psd","IsDeterminate":true,"ProcessedFileCount":1,"Progress":1.0,)"
            R"("TotalFileCount":1}})");
}

// With --trace every error from the Throw functions is a traced error: it
// prints as category "unknown", code 0, the inner text, and the trace.
TEST(Output, TracedErrorPrintsAsUnknownWithTrace) {
  // The sample's loadStatus rethrows the error of openRepository, so the trace has two entries,
  // the outer function first, and ends with the message.
  harness::RunResult r = sample({"--trace", "json", "plain-error"});
  EXPECT_EQ(r.status, 1);
  std::smatch match;
  // The whole output must match. In the raw string \\n stands for the two characters backslash and
  // n, the JSON escape inside the trace, while the real line break at the end is the envelope's
  // newline. Directory and line numbers are left open, so edits to sample_records.cpp do not break
  // the test.
  ASSERT_TRUE(std::regex_match(
      r.out, match,
      std::regex(R"(\{"header":\{"name":"tavix_errors.TavixError","type":"error","exitCode":1\},)"
                 R"("body":\{"category":"unknown","code":0,"shortDesc":"","message":"cannot open repository /w: )"
                 R"(no .tavix folder","trace":"Error in \[[^\]]*sample_records.cpp:[0-9]+\]\\n  [^"]*loadStatus\(\.\.\)\\n)"
                 R"(Error in \[[^\]]*sample_records.cpp:[0-9]+\]\\n  [^"]*openRepository\(\.\.\)\\n)"
                 R"(cannot open repository /w: no .tavix folder"\}\}
)")))
      << r.out;

  // With colour on the trace is styled for a terminal, never in machine
  // output.
  for (std::string format : {"json", "yaml", "msgpack"}) {
    harness::RunResult colored = sample({"--trace", "--color", format, "plain-error"});
    EXPECT_EQ(colored.status, 1);
    // Looks at the raw bytes for the escape character that starts each colour sequence.
    EXPECT_EQ(colored.out.find('\x1b'), std::string::npos) << format << ": " << colored.out;
    // The trace must still be present, otherwise the check for escapes would pass on output that
    // merely lost it.
    EXPECT_NE(DecodeText(format, colored.out).find("Error in ["), std::string::npos) << format << ": " << colored.out;
  }
  // The counterpart to the loop: the same switches do produce colour for a person, so the machine
  // formats above were tested with styling really on.
  EXPECT_NE(sample({"--trace", "--color", "human", "plain-error"}).out.find("\x1b[36m"), std::string::npos);

  // Without --trace there is no trace.
  EXPECT_EQ(sample({"json", "plain-error"}).out,
            R"({"header":{"name":"tavix_errors.TavixError","type":"error","exitCode":1},"body":{"category":"unknown",)"
            R"("code":0,"shortDesc":"","message":"cannot open repository /w: no .tavix folder","trace":""}})"
            "\n");

  // The proto error never carries the trace.
  auto [header, body] = frames(sample({"--trace", "proto", "plain-error"}).out);
  // Code is 0 for an unknown error and therefore missing from the decoded text.
  EXPECT_EQ(DecodeMessage("ProtoTavixError", body),
            "Category: \"unknown\"\nJsonPayload: \"null\"\nMessage: \"cannot open repository /w: no .tavix folder\"\n");
}

// Checks the layout around the trace and not its entries: the message in red with the reset before
// the newline, an empty line, then the gray trace.
TEST(Output, HumanErrorGoesToStandardOutputInRedWithGrayTrace) {
  harness::RunResult r = sample({"--trace", "--color", "human", "plain-error"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const std::string red = "\x1b[31mcannot open repository /w: no .tavix folder\x1b[0m\n";
  // Must be fatal: substr in the next line throws if the output is shorter than the red line.
  ASSERT_EQ(r.out.substr(0, red.size()), red);
  std::string rest = r.out.substr(red.size());
  // 16 is the length of the expected start: one newline, five characters of colour sequence and
  // ten of "Error in [".
  EXPECT_EQ(rest.substr(0, 16), "\n\x1b[90mError in [");
  // 48 is the message of 43 characters, the four of the reset sequence and the newline, so the
  // trace repeats the message last and nothing follows it.
  EXPECT_EQ(rest.substr(rest.size() - 48), "cannot open repository /w: no .tavix folder\x1b[0m\n");

  // Without --trace the red line is the whole output. The short description in parentheses is
  // coloured along with the message.
  harness::RunResult own = sample({"--color", "human", "error"});
  EXPECT_EQ(own.out, "\x1b[31m(out of sync) //depot/a.psd is out of sync\x1b[0m\n");
}

// The sample fills HumanReadableOutput itself before it fails. In human format that text is
// printed as it is, in place of "(files open) cannot sync".
TEST(Output, ReadyMadeHumanTextReplacesTheMessage) {
  harness::RunResult human = sample({"human", "consolidated"});
  EXPECT_EQ(human.out,
            "\nThe following files are opened in the client and cannot be overwritten:\n\n"
            "  //depot/a.psd\n  //depot/b.psd\n\n");
  EXPECT_EQ(human.status, 1);
  // Never in JSON; the payload is.
  EXPECT_EQ(sample({"json", "consolidated"}).out,
            R"({"header":{"name":"tavix_errors.TavixError","type":"error","exitCode":1},"body":{"category":"sync",)"
            R"("code":0,"shortDesc":"files open","message":"cannot sync","trace":"",)"
            R"("payload":{"depotPaths":["//depot/a.psd","//depot/b.psd"]}}})"
            "\n");
  auto [header, body] = frames(sample({"proto", "consolidated"}).out);
  // Proto has the payload as JSON inside a string field. The backslashes come from the decoder's
  // text form, which escapes the inner quotes.
  EXPECT_NE(DecodeMessage("ProtoTavixError", body)
                .find(R"(JsonPayload: "{\"depotPaths\":[\"//depot/a.psd\",\"//depot/b.psd\"]}")"),
            std::string::npos);
}

// An empty --format passes validation; every output then fails to encode and
// ends with the fatal log line on standard error, standard output untouched.
TEST(Output, UnsupportedFormatIsAFatalLogLine) {
  // The three samples fail at different places: record in its envelope, error in PrintError,
  // progress in its first report, which also ends the loop. All of them must reach the same single
  // fatal line, with only the time stamp left open.
  for (std::string what : {"record", "error", "progress"}) {
    harness::RunResult r = sample({"", what});
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error marshalling error: )"
                          R"(unsupported print format
)")))
        << what << ": " << r.err;
  }
}

// A result that cannot be written (standard output on a full device) is a
// failure: status 1 and a fatal line on standard error, in every machine
// format, also when the command hands the write error to the error printer.
TEST(Output, AFailedWriteOfTheResultIsAnError) {
  for (std::string format : {"json", "json-pretty", "yaml", "bson", "msgpack", "proto"}) {
    for (std::string what : {"record", "error"}) {
      harness::RunOptions options;
      // The shell takes the first argument after the script as $0 and the others as "$@", so it
      // runs the program with format and what. With exec the program replaces the shell, and the
      // status is its own. Every write to /dev/full fails for lack of space.
      options.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", harness::BuiltProgram("tests/output/sample_records"), format,
                      what};
      options.unsetEnv = {"TAVIX_EXEC_LOG", "NO_COLOR", "FORCE_COLOR"};
      harness::RunResult r = harness::RunProgram("/bin/sh", options);
      EXPECT_EQ(r.status, 1) << format << " " << what << ": " << r.err;
      // The system's reason is left open, but a dot does not match a newline here, so a second
      // line on standard error fails the test.
      EXPECT_TRUE(std::regex_match(r.err, std::regex(R"([0-9/]{10} [0-9:]{8} cannot write the result to standard )"
                                                     R"(output: write standard output: .*\n)")))
          << format << " " << what << ": " << r.err;
    }
  }
}

// Both runs share one file, so this also checks that the second appends to the first. Each line
// holds the program path and arguments as given, joined by spaces, and the exit status.
TEST(Output, ExecutionLogLineOfEachRun) {
  harness::TempDir dir;
  std::string log = dir / "exec.log";
  EXPECT_EQ(sample({"json", "error"}, {{"TAVIX_EXEC_LOG", log}}).status, 1);
  EXPECT_EQ(sample({"yaml", "record"}, {{"TAVIX_EXEC_LOG", log}}).status, 0);
  std::string program = harness::BuiltProgram("tests/output/sample_records");
  EXPECT_EQ(harness::ReadFile(log),
            program + " json error (exitcode =>1)\n" + program + " yaml record (exitcode =>0)\n");
}

// A failing execution log must not corrupt machine output: its complaint goes
// to standard error in the machine formats.
TEST(Output, ExecutionLogProblemsStayOutOfMachineOutput) {
  harness::TempDir dir;
  // The directory "missing" is never created, so the log file cannot be opened.
  std::map<std::string, std::string> env{{"TAVIX_EXEC_LOG", dir / "missing/exec.log"}};
  for (std::string format : {"json", "yaml", "bson", "msgpack", "proto"}) {
    harness::RunResult r = sample({format, "error"}, env);
    // Compared with a run that has no log at all: the output must be equal byte for byte, and the
    // status stays that of the command.
    EXPECT_EQ(r.out, sample({format, "error"}).out) << format;
    EXPECT_NE(r.err.find("Error with TAVIX_EXEC_LOG: "), std::string::npos) << format;
    EXPECT_EQ(r.status, 1) << format;
  }
  harness::RunResult human = sample({"human", "error"}, env);
  // For a person the complaint goes to standard output, next to the error itself.
  EXPECT_NE(human.out.find("Error with TAVIX_EXEC_LOG: "), std::string::npos);
}

}  // namespace
