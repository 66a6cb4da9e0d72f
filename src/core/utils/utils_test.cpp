#include "core/utils/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

TEST(IsTrue, AcceptsTheTruthWordsInAnyCase) {
  for (const char* yes : {"true", "TRUE", "1", "YES", "y", "On"}) EXPECT_TRUE(IsTrue(yes)) << yes;
  for (const char* no : {"", "enabled", "false", "0", "no", "t"}) EXPECT_FALSE(IsTrue(no)) << no;
}

TEST(ByteToString, UsesDecimalUnitsAndRoundsHalfToEven) {
  struct Case {
    int64_t size;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, "0B"},
                                         {999, "999B"},
                                         {1000, "1K"},
                                         {1500, "2K"},
                                         {2500, "2K"},
                                         {999999, "1000K"},
                                         {1499999, "1M"},
                                         {999999999999, "1000G"},
                                         {-5, "-5B"}}) {
    EXPECT_EQ(ByteToString(c.size), c.want) << c.size;
  }
}

TEST(Hashes, StringToHashAndUniqueHash) {
  EXPECT_EQ(StringToHash("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string a = GetUniqueHash().value();
  std::string b = GetUniqueHash().value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsSha256String("track-" + a + "-x"));
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(IsSha256String(upper.find_first_of("ABCDEF") == std::string::npos ? "short" : upper));
  EXPECT_FALSE(IsSha256String(a.substr(0, 63)));
}

TEST(JsonMarshal, KeepsOrderAndEscapesMarkup) {
  Json doc = Json::object();
  doc["Zeta"] = "<a&b>";
  doc["Alpha"] = 1;
  doc["List"] = Json::array({true, nullptr});
  EXPECT_EQ(JsonMarshal(doc, false).value(), R"({"Zeta":"\u003ca\u0026b\u003e","Alpha":1,"List":[true,null]})");
  EXPECT_EQ(JsonMarshal(doc, true).value(),
            "{\n  \"Zeta\": \"\\u003ca\\u0026b\\u003e\",\n  \"Alpha\": 1,\n  \"List\": [\n    true,\n    null\n  ]\n}");
  // Invalid UTF-8 is replaced, not a failure.
  EXPECT_TRUE(JsonMarshal(Json(std::string("\xff")), false).ok());
}

// Sets the local time zone for one test.
class ZoneForTest {
 public:
  explicit ZoneForTest(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~ZoneForTest() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The writer that remembers the zone's offset by the hour writes what
// FormatTimeRFC3339 writes: across changes to and from summer time,
// historical offsets of odd minutes and seconds that changed off the hour,
// leap seconds, the zero time of year 1 and years beyond four digits; and
// its date and time of day alone are what strftime makes of them.
TEST(TimeTextWriter, WritesWhatFormatTimeRFC3339Writes) {
  struct Span {
    int64_t from, to, step;
  };
  const std::vector<Span> spans = {
      {1767225600, 1798761600, 3001},   // 2026, both changes of summer time
      {-2422656000, -2421446400, 301},  // Berlin leaves its local mean time at 1893-03-31T23:06:32Z
      {63072000, 64281600, 301},        // 1972-01: Monrovia leaves -00:44:30
      {1483225200, 1483232400, 7},      // the leap second at the end of 2016
  };
  std::vector<int64_t> seconds = {0,           -1,          1,           -62135596800, 253402300799,
                                  253402300800, 1483228799, 1483228800, 1483228801,   -62135596801};
  for (const Span& span : spans) {
    for (int64_t at = span.from; at <= span.to; at += span.step) seconds.push_back(at);
  }
  const int32_t nanos[] = {0, 896210239, 1, 120000000, 999999999, 500};
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe",
                           "Africa/Monrovia", "right/UTC", "right/Europe/Berlin"}) {
    ZoneForTest inZone(zone);
    TimeTextWriter writer, dates;
    size_t n = 0;
    for (int64_t at : seconds) {
      int32_t fraction = nanos[n++ % std::size(nanos)];
      std::string written;
      writer.Append(at, fraction, written);
      ASSERT_EQ(written, FormatTimeRFC3339(at, fraction)) << zone << " " << at << " " << fraction;
    }
    // The date and time of day alone: what strftime makes of the local
    // time, for every year of four digits.
    std::vector<int64_t> dated = seconds;
    dated.push_back(99999999999999999);
    for (int64_t at : dated) {
      std::time_t when = std::time_t(at);
      std::tm fields{};
      bool shown = localtime_r(&when, &fields) && fields.tm_year >= 1000 - 1900 && fields.tm_year <= 9999 - 1900;
      std::string written = "x";
      ASSERT_EQ(dates.AppendDateTime(at, written), shown) << zone << " " << at;
      if (!shown) {
        EXPECT_EQ(written, "x");
        continue;
      }
      char text[32];
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
      ASSERT_EQ(written, std::string("x") + text) << zone << " " << at;
    }
  }
  ZoneForTest berlin("Europe/Berlin");
  TimeTextWriter writer;
  std::string written;
  for (int64_t at : {int64_t(1797297926), int64_t(1782000000), int64_t(0)}) {
    writer.Append(at, at == 0 ? 0 : 896210239, written);
    written += ' ';
  }
  EXPECT_EQ(written,
            "2026-12-15T02:25:26.896210239+01:00 2026-06-21T02:00:00.896210239+02:00 1970-01-01T01:00:00+01:00 ");
}

TEST(ReadLinesFromFile, SplitsLinesAndReportsMissingFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("utils_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"a\r\nb", {"a", "b"}},
                                         {"", {}},
                                         {"a\n\nb\n", {"a", "", "b"}},
                                         {"x", {"x"}}}) {
    std::ofstream(dir / "f") << c.content;
    auto lines = ReadLinesFromFile(builtins::NewAbsPath((dir / "f").string()));
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(*lines, c.want) << c.content;
  }
  auto missing = ReadLinesFromFile(builtins::NewAbsPath((dir / "missing").string()));
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  std::filesystem::remove_all(dir);
}

// Files of every size are read whole, into a fresh or a reused buffer, and
// so are a pipe and a file that reports no size (a /proc file) or one that
// grows while it is read.
TEST(ReadFd, ReadsRegularFilesPipesAndUnsizedFilesWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("utils_test_fd_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto patterned = [](size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
  };
  for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(300000)}) {
    std::string content = patterned(size);
    std::ofstream(dir / "f", std::ios::binary) << content;
    auto read = ReadFile(builtins::NewAbsPath((dir / "f").string()));
    ASSERT_TRUE(read.ok()) << size;
    EXPECT_TRUE(*read == content) << size << " bytes read as " << read->size();
  }
  // One buffer reused from file to file holds each file exactly, a short one
  // after a long one included.
  std::string reused;
  for (size_t size : {size_t(300000), size_t(5), size_t(0), size_t(65537), size_t(70000)}) {
    std::string content = patterned(size);
    std::ofstream(dir / "f", std::ios::binary) << content;
    int in = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_FALSE(ReadFdInto(in, "f", reused)) << size;
    close(in);
    EXPECT_TRUE(reused == content) << size << " bytes read as " << reused.size();
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string piped = patterned(200000);
  std::thread writer([&] {
    for (size_t at = 0; at < piped.size();) {
      at += size_t(write(fds[1], piped.data() + at, std::min<size_t>(4096, piped.size() - at)));
    }
    close(fds[1]);
  });
  auto fromPipe = ReadFd(fds[0], "pipe");
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(fromPipe.ok());
  EXPECT_TRUE(*fromPipe == piped) << fromPipe->size();

  // A file that grows between its size being taken and its end being read.
  std::ofstream(dir / "g", std::ios::binary) << patterned(1000);
  int fd = open((dir / "g").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  std::ofstream(dir / "g", std::ios::binary | std::ios::app) << patterned(5000);
  auto grown = ReadFd(fd, "g");
  close(fd);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown->size(), 6000u);

  auto status = ReadFile(builtins::NewAbsPath("/proc/self/status"));
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("Name:"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The hint leaves a buffer as it is, whatever its size and alignment.
TEST(AdviseHugePages, LeavesBuffersOfAnySizeAsTheyAre) {
  AdviseHugePages(nullptr, 0);
  for (size_t size : {size_t(1), size_t(4096), size_t(3) << 20, size_t(9) << 20}) {
    std::string buffer;
    buffer.reserve(size);
    AdviseHugePages(buffer.data(), buffer.capacity());
    for (size_t i = 0; i < size; ++i) buffer.push_back(static_cast<char>(i % 251));
    ASSERT_EQ(buffer.size(), size);
    bool same = true;
    for (size_t i = 0; i < size && same; ++i) same = buffer[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(same) << size;
  }
}

TEST(RemoveItemFromSliceUnordered, MovesLastIntoPlace) {
  EXPECT_EQ(RemoveItemFromSliceUnordered<std::string>({"a", "b", "c"}, 0).value(),
            (std::vector<std::string>{"c", "b"}));
  auto out = RemoveItemFromSliceUnordered<std::string>({"a", "b", "c"}, 3);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "Index out of range");
  EXPECT_FALSE(RemoveItemFromSliceUnordered<int>({1}, -1).ok());
}

TEST(Preferences, FollowsXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-prefs", 1);
  EXPECT_EQ(GetQuillmorePrefsPath().value().String(), "/tmp/xdg-prefs");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(GetQuillmorePrefsPath().value().String(), "/home/someone/.config");
}

TEST(RandomWord, HasThreeWordsAndSuffix) {
  std::string word = GetRandomWord();
  EXPECT_TRUE(word.ends_with("-track")) << word;
  EXPECT_EQ(std::count(word.begin(), word.end(), '-'), 3) << word;
}

}  // namespace
}  // namespace utils

namespace utils {
namespace {

// A document `depth` levels deep whose every level also holds scalars of
// each MessagePack encoding, so the scanner must step over all of them.
Json nestedDocument(int depth) {
  Json inner = nullptr;
  for (int level = 0; level < depth; ++level) {
    Json holder = Json::object();
    holder["strings"] = Json::array({"", "x", std::string(40, 's'), std::string(300, 'm'), std::string(70000, 'l')});
    holder["numbers"] = Json::array({0, -1, -100, 200, -200, 70000, -70000, int64_t(1) << 40, -(int64_t(1) << 40),
                                     uint64_t(-1), 1.5, true, false, nullptr});
    holder["binary"] = Json::binary({1, 2, 3});
    holder["binary typed"] = Json::array({Json::binary({1}, 5), Json::binary({1, 2, 3, 4}, 5),
                                          Json::binary(std::vector<uint8_t>(16, 7), 5),
                                          Json::binary(std::vector<uint8_t>(300, 7), 5)});
    holder["empty"] = Json::array();
    holder["next"] = std::move(inner);
    inner = level % 2 == 0 ? std::move(holder) : Json::array({std::move(holder)});
  }
  return inner;
}

// Depth of the deepest array or object.
int depthOf(const Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const Json& child : value) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
  }
  return 0;
}

TEST(DocumentNesting, MessagePackDepthIsCountedOverEveryEncoding) {
  for (int levels : {1, 2, 5, 9}) {
    Json document = nestedDocument(levels);
    std::vector<uint8_t> packed = Json::to_msgpack(document);
    std::string bytes(packed.begin(), packed.end());
    int depth = depthOf(document);
    EXPECT_TRUE(MsgpackNestingWithin(bytes, depth)) << levels;
    EXPECT_FALSE(MsgpackNestingWithin(bytes, depth - 1)) << levels;
  }
}

TEST(DocumentNesting, RefusesCraftedDepthAndLeavesShortInputToTheReader) {
  EXPECT_FALSE(MsgpackNestingWithin(std::string(200000, '\x91') + '\xc0'));
  EXPECT_FALSE(JsonNestingWithin(std::string(150000, '[')));
  EXPECT_TRUE(JsonNestingWithin(std::string(kMaxDocumentDepth, '[') + std::string(kMaxDocumentDepth, ']')));
  EXPECT_FALSE(JsonNestingWithin("{\"a\":[{\"b\":[]}]}", 3));
  EXPECT_TRUE(JsonNestingWithin("{\"a\":[{\"b\":[]}]}", 4));
  // Brackets inside texts, escaped quotes included, do not count.
  EXPECT_TRUE(JsonNestingWithin("[\"" + std::string(1000, '[') + "\\\"[[[\"]", 1));
  // Truncated input: the reader, not the scanner, reports it.
  EXPECT_TRUE(MsgpackNestingWithin(std::string("\x92\x01", 2)));
  EXPECT_TRUE(MsgpackNestingWithin(std::string("\xdc\x00", 2)));
  EXPECT_TRUE(MsgpackNestingWithin(std::string("\xdb\xff\xff\xff\xff", 5)));
  EXPECT_TRUE(MsgpackNestingWithin(""));
}

}  // namespace
}  // namespace utils
