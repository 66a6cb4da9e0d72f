/*
 * Exercises the cache and action files through their public templates, mostly by writing a file,
 * comparing its exact text and reading it back. Each test that touches files makes its own
 * TestRepo, so none depends on what another left behind. The error tests compare whole messages,
 * so rewording a message in the code means changing it here too. Cache and action files differ in
 * one point the tests pin down: an undecodable cache looks missing, an undecodable action file
 * does not.
 */
#include "core/repo/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "core/builtins/throw.h"
#include "core/repo/testrepo_test.h"

namespace repo {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// The value stored in the caches here: one text and one whole number, enough to test escaping and
// a field of the wrong kind.
struct ServerInfo {
  std::string Name;
  builtins::Int Port = 0;
  template <class V>
  void Fields(V& v) {
    v("Name", "name", Name);
    v("Port", "port", Port);
  }
};

TEST(Cache, PendingChangelistFileNames) {
  // An empty error means the name is expected; otherwise only the error is compared.
  struct Case {
    std::string change;
    std::string name;
    std::string error;
  };
  // Only the first "#" is optional: "##5" is reported as "#5", and a lone "#" as an empty number.
  // The case with slashes shows that no path can get into the file name.
  const Case cases[] = {
      {"#1234", "pending_cl1234", ""},
      {"1234", "pending_cl1234", ""},
      {"##5", "", "invalid changelist number \"#5\": only decimal digits are allowed"},
      {"", "", "invalid changelist number \"\": only decimal digits are allowed"},
      {"#", "", "invalid changelist number \"\": only decimal digits are allowed"},
      {"1/../../x", "", "invalid changelist number \"1/../../x\": only decimal digits are allowed"},
  };
  for (const Case& c : cases) {
    Result<std::string> name = GetPendingChangelistActionFilename(c.change);
    if (c.error.empty()) {
      EXPECT_EQ(*name, c.name) << c.change;
    } else {
      EXPECT_EQ(name.error().Message(), c.error) << c.change;
    }
  }
}

TEST(Cache, WritesTheEnvelopeWithTheTimeOfWriting) {
  // In UTC the offset is written as "Z", which the pattern below requires.
  ZoneForTest zone("UTC");
  TestRepo t;
  CacheInformation passed;
  passed.Timestamp = std::chrono::sys_time<nanoseconds>(nanoseconds(123));  // ignored
  passed.TTL = 0;
  // 30 minutes are 1800000000000 nanoseconds, the number expected in the file and after reading
  // back.
  passed.TTW = nanoseconds(minutes(30)).count();
  // The two clock readings enclose the write, so the stored time can be checked without knowing it
  // exactly.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(WriteCachedJsonFile("info.json", ServerInfo{"srv <1>", 1666}, passed, t.repo).ok());
  auto after = std::chrono::system_clock::now();

  std::string text = t.Read("cache/info.json");
  std::regex form(
      "\\{\"meta\":\\{\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z\","
      "\"ttl\":0,\"ttw\":1800000000000\\},\"data\":\\{\"name\":\"srv \\\\u003c1\\\\u003e\",\"port\":1666\\}\\}");
  EXPECT_TRUE(std::regex_match(text, form)) << text;

  ServerInfo back;
  Result<CacheInformation> meta = ReadCachedJsonFile("info.json", back, t.repo);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(back.Name, "srv <1>");
  EXPECT_EQ(back.Port, 1666);
  EXPECT_EQ(meta->TTL, 0);
  EXPECT_EQ(meta->TTW, 1800000000000);
  // The lower bound is floored so that a stamp cut to microseconds still passes; cutting only
  // makes a time earlier, so the upper bound needs no slack.
  EXPECT_GE(meta->Timestamp, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(meta->Timestamp, after);
}

TEST(Cache, TimestampsUseTheLocalOffsetAndDropTrailingZeros) {
  // The sign in a POSIX zone text is reversed: minus means east.
  ZoneForTest zone("XST-2");  // two hours east of UTC
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string text;
  };
  // 1700000000 is 22:13:20 UTC on 14 November 2023, so two hours east it is already the 15th.
  // 120000000 nanoseconds shorten to ".12", while a single nanosecond needs all nine digits.
  const Case cases[] = {
      {0, 0, "1970-01-01T02:00:00+02:00"},
      {1700000000, 120000000, "2023-11-15T00:13:20.12+02:00"},
      {1700000000, 1, "2023-11-15T00:13:20.000000001+02:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::FormatTimeRFC3339(c.seconds, c.nanos), c.text);
    // Starting from -1 shows that the parser sets both results, even when they are zero.
    int64_t seconds = -1;
    int32_t nanos = -1;
    ASSERT_TRUE(utils::ParseTimeRFC3339(c.text, &seconds, &nanos).ok()) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
    EXPECT_EQ(nanos, c.nanos) << c.text;
  }
  int64_t seconds = 0;
  int32_t nanos = 0;
  // The offset in the text decides, not the local zone, so this is second 0 although the zone is
  // two hours east.
  ASSERT_TRUE(utils::ParseTimeRFC3339("1970-01-01T00:00:00Z", &seconds, &nanos).ok());
  EXPECT_EQ(seconds, 0);
  // In order: nothing, no time, month 13, 30 February, no offset, a point without digits, ten
  // fraction digits, hour 24, a one-digit offset hour, and text after the end.
  for (const char* bad : {"", "1970-01-01", "1970-13-01T00:00:00Z", "1970-02-30T00:00:00Z", "1970-01-01T00:00:00",
                          "1970-01-01T00:00:00.Z", "1970-01-01T00:00:00.1234567891Z", "1970-01-01T24:00:00Z",
                          "1970-01-01T00:00:00+2:00", "1970-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(utils::ParseTimeRFC3339(bad, &seconds, &nanos).ok()) << bad;
  }
}

TEST(Cache, AMissingCacheIsThePlainNotExistError) {
  TestRepo t;
  // Tracing is on during the read so that a trace added on the way would show; the error is
  // expected to carry none.
  builtins::SetTraceEnabled(true);
  ServerInfo value;
  Result<CacheInformation> meta = ReadCachedJsonFile("never.json", value, t.repo);
  // Switched off before the assertions, because a failing ASSERT leaves the test at once and would
  // keep tracing on for later tests.
  builtins::SetTraceEnabled(false);
  ASSERT_FALSE(meta.ok());
  EXPECT_TRUE(meta.error().IsNotExist());
  EXPECT_EQ(builtins::TraceOf(meta.error()), "");
  EXPECT_EQ(meta.error().Message(), "open " + t.Path("cache/never.json") + ": No such file or directory");
}

TEST(Cache, ACacheThatCannotBeDecodedCountsAsAbsent) {
  TestRepo t;
  struct Case {
    std::string name;
    std::string content;
    std::string reason;
  };
  // Valid meta data, so that the cases using it can fail only on their data.
  const std::string meta = R"({"timestamp":"2024-01-02T03:04:05Z","ttl":1,"ttw":2})";
  // The cases fail at different stages: parsing, the check for an object with data, the conversion
  // of the data, and the conversion of the meta data. The field path in the reason, as in "meta:
  // ttl", tells where.
  const Case cases[] = {
      {"truncated", R"({"meta":{"timestamp":"2024)", "not valid JSON"},
      {"empty file", "", "not valid JSON"},
      {"no data", R"({"meta":)" + meta + "}", "it holds no data"},
      {"an array", "[1,2]", "it holds no data"},
      {"data of the wrong kind", R"({"meta":)" + meta + R"(,"data":[1]})", "expected an object"},
      {"field of the wrong kind", R"({"meta":)" + meta + R"(,"data":{"port":"x"}})", "port: expected a whole number"},
      {"bad timestamp", R"({"meta":{"timestamp":"yesterday"},"data":{}})",
       "meta: timestamp: cannot read time \"yesterday\": not an RFC 3339 date-time"},
      {"ttl of the wrong kind", R"({"meta":{"ttl":"1h"},"data":{}})", "meta: ttl: expected a whole number"},
  };
  for (const Case& c : cases) {
    t.Write("cache/c.json", c.content);
    ServerInfo value;
    Result<CacheInformation> read = ReadCachedJsonFile("c.json", value, t.repo);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_TRUE(read.error().IsNotExist()) << c.name;
    EXPECT_EQ(read.error().Message(), "cache " + t.Path("cache/c.json") + " cannot be decoded and counts as absent: " + c.reason)
        << c.name;
    EXPECT_EQ(t.Read("cache/c.json"), c.content) << c.name;  // left as it was
  }
  // Rewriting replaces the corrupt cache.
  ASSERT_TRUE(WriteCachedJsonFile("c.json", ServerInfo{"again", 1}, {}, t.repo).ok());
  ServerInfo value;
  ASSERT_TRUE(ReadCachedJsonFile("c.json", value, t.repo).ok());
  EXPECT_EQ(value.Name, "again");
}

TEST(Cache, ActionFilesAppearWithTheirFolder) {
  TestRepo t;
  // Neither TestRepo nor anything else has made the folder yet, so the first write has to.
  EXPECT_FALSE(fs::exists(t.Path("actions")));
  std::string name = *GetPendingChangelistActionFilename("#12");
  ASSERT_TRUE(WriteActionJsonFile(name, PendingChangelistAction{"12", "abc", 3}, t.repo).ok());
  // The keys follow the order in Fields, without spaces or a line end.
  EXPECT_EQ(t.Read("actions/pending_cl12"), R"({"change":"12","hash":"abc","fileCount":3})");

  PendingChangelistAction back;
  ASSERT_TRUE(ReadActionJsonFile(name, back, t.repo).ok());
  EXPECT_EQ(back.Change, "12");
  EXPECT_EQ(back.FileCount, 3);

  // No file was written for 13, so this is the missing case; 14 below exists but holds a text
  // where a number belongs.
  EXPECT_TRUE(ReadActionJsonFile("pending_cl13", back, t.repo).IsNotExist());
  t.Write("actions/pending_cl14", "{\"fileCount\":\"many\"}");
  Error err = ReadActionJsonFile("pending_cl14", back, t.repo);
  // A damaged action record must stay distinguishable from a missing one, unlike a damaged cache.
  EXPECT_FALSE(err.IsNotExist());
  EXPECT_EQ(err.Message(),
            "cannot decode action file " + t.Path("actions/pending_cl14") + ": fileCount: expected a whole number");
}

// Writing and reading refuse the name alike, and the message names the kind of file. From the
// cache folder, "../HEAD" would lead to HEAD in the common folder.
TEST(Cache, FileNamesMustStayInTheirFolder) {
  TestRepo t;
  ServerInfo value;
  EXPECT_EQ(WriteCachedJsonFile("../info.json", value, {}, t.repo).Message(),
            "invalid cache file name \"../info.json\": it holds \"/\"");
  EXPECT_EQ(ReadCachedJsonFile("../HEAD", value, t.repo).error().Message(),
            "invalid cache file name \"../HEAD\": it holds \"/\"");
  EXPECT_EQ(WriteActionJsonFile("../../x", value, t.repo).Message(),
            "invalid action file name \"../../x\": it holds \"/\"");
  EXPECT_EQ(t.Read("info.json").find("srv"), std::string::npos);
}

}  // namespace
}  // namespace repo
