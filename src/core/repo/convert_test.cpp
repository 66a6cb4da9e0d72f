/*
 * Checks the conversions from bits, times and stat records to the values the package reports, and
 * the text those values become. Most tests are tables that print the failing input. The status
 * tests follow one sample item through two forms: the full record, with nanosecond times and the
 * platform record, and the query form, with milliseconds. The last tests pin the shape of the
 * exchange and progress records and the numbers behind the name tables.
 */
#include "core/repo/convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/repo/samples_test.h"
#include "core/repo/testrepo_test.h"
#include "core/utils/record_json.h"

namespace repo {
namespace {

using builtins::NewRelPath;

TEST(StatusWords, FirstMatchingGroupWins) {
  struct Case {
    StatusFlag status;
    std::string word;
  };
  // Rows with bits of two groups check the precedence, such as modified before deleted. Rows with
  // a single stage bit check that the stage side gives the same word as the working side.
  for (const Case& c : std::vector<Case>{
           {StatusWdAdded | StatusWdModified_Type, "added"},
           {StatusStageAdded, "added"},
           {StatusWdModified_Hash | StatusWdDeleted, "modified"},
           {StatusStageModified_Symlink, "modified"},
           {StatusWdDeleted | StatusWdExcluded, "deleted"},
           {StatusStageDeleted, "deleted"},
           {StatusWdExcluded | StatusWdIgnored, "excluded"},
           {StatusWdIgnored, "ignored"},
       }) {
    EXPECT_EQ(StatusFlagToString(c.status), c.word) << c.status;
  }
  for (StatusFlag noWord : {StatusUntouched, StatusWdRestored, StatusRemoteOutdated}) {
    std::string word;
    EXPECT_FALSE(statusFlagWord(noWord, &word)) << noWord;
  }
}

TEST(StatusWords, AStatusWithoutWordHasTheEmptyWord) {
  EXPECT_EQ(StatusFlagToString(StatusWdRestored), "");
}

TEST(ConvertStatus, TimesRoundTowardEarlierMilliseconds) {
  struct Case {
    timespec time;
    int64_t millis;
  };
  // The time before 1970 is stored as second -1 plus 999999999 nanoseconds, which is -0.000001 ms.
  // Rounding down gives -1, where cutting off the fraction would give 0. After 1970 both agree:
  // 999999 ns is still 0 ms.
  for (const Case& c : std::vector<Case>{
           {{0, 0}, 0},
           {{0, 999999}, 0},
           {{-1, 999999999}, -1},  // one nanosecond before 1970
           {{-1, 0}, -1000},
           {{1700000000, 999999999}, 1700000000999},
       }) {
    EXPECT_EQ(StatusTimeToMillis(StatusTimeFromTimespec(c.time)), c.millis) << c.time.tv_sec << " " << c.time.tv_nsec;
  }
  EXPECT_EQ(StatusTimeToMillis(StatusTimeFromMillis(-5)), -5);
  // This is the first instant of year 1, far before the epoch, so an unset time of this kind is
  // not 0 in milliseconds.
  EXPECT_EQ(StatusTimeToMillis(ZeroStatusTime), -62135596800000);
}

// A walk keeps the stat record compactly; the record the machine formats
// carry is the platform's own, field for field.
TEST(ConvertStatus, ThePlatformRecordKeepsEveryFieldOfStat) {
  struct stat st {};
  // The values are too large for narrower fields: the device and node numbers need more than 32
  // bits, 70000 links more than 16, and the user number is above the signed 32-bit maximum. A
  // field narrowed on the way through FileInfoFromStat or SysStatOf would come back changed.
  st.st_dev = 0x1234'5678'9abcULL;
  st.st_ino = 0xffff'ffff'ffffULL;
  st.st_nlink = 70000;
  st.st_mode = S_IFREG | 0640;
  st.st_uid = 4'000'000'000u;
  st.st_gid = 65534;
  st.st_rdev = 0x8'0001;
  st.st_size = int64_t(5) << 40;
  st.st_blksize = 4096;
  st.st_blocks = int64_t(11) << 30;
  // The three times differ in both parts, so swapped fields would show. The first lies before 1970
  // and the last is the final second of year 9999.
  st.st_atim = {-86'400, 999'999'999};
  st.st_mtim = {1'700'000'000, 123'456'789};
  st.st_ctim = {253'402'300'799, 1};
  SysStat sys = SysStatOf(ioutils::FileInfoFromStat("f", st));
  EXPECT_EQ(sys.Dev, uint64_t(st.st_dev));
  EXPECT_EQ(sys.Ino, uint64_t(st.st_ino));
  EXPECT_EQ(sys.Nlink, uint64_t(st.st_nlink));
  EXPECT_EQ(sys.Mode, uint32_t(st.st_mode));
  EXPECT_EQ(sys.Uid, st.st_uid);
  EXPECT_EQ(sys.Gid, st.st_gid);
  EXPECT_EQ(sys.Rdev, uint64_t(st.st_rdev));
  EXPECT_EQ(sys.Size, int64_t(st.st_size));
  EXPECT_EQ(sys.Blksize, int64_t(st.st_blksize));
  EXPECT_EQ(sys.Blocks, int64_t(st.st_blocks));
  EXPECT_EQ(sys.Atim.Sec, -86'400);
  EXPECT_EQ(sys.Atim.Nsec, 999'999'999);
  EXPECT_EQ(sys.Mtim.Sec, 1'700'000'000);
  EXPECT_EQ(sys.Mtim.Nsec, 123'456'789);
  EXPECT_EQ(sys.Ctim.Sec, 253'402'300'799);
  EXPECT_EQ(sys.Ctim.Nsec, 1);
}

TEST(ConvertStatus, TextFormatsCarryKeysTimesAndThePlatformRecord) {
  // The expected times end in Z, so they depend on the zone being UTC.
  ZoneForTest utc("UTC");
  StatusItem item = testing_items::SampleStatusItem();
  struct stat st {};
  // Only the node number is set, to 99, so it can't be confused with the 42 that the sample side
  // carries as its own nodeId.
  st.st_ino = 99;
  item.StatusDelta.StageToWorkdir.Sys = SysStatOf(ioutils::FileInfoFromStat("hero.png", st));
  utils::Json json = utils::ToJson(item);
  EXPECT_EQ(json["path"], "Assets/hero.png");
  EXPECT_EQ(json["statusDelta"]["headToStage"]["mtime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json["statusDelta"]["headToStage"]["sys"], nullptr);
  const utils::Json& wd = json["statusDelta"]["stageToWorkdir"];
  EXPECT_EQ(wd["mtime"], "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(wd["nodeId"], 42);  // the record keeps it; only messages drop it
  // Keys inside the platform record are capitalised, unlike the camel case keys around it.
  EXPECT_EQ(wd["sys"]["Ino"], 99);
  EXPECT_EQ(json["statusDelta"]["restoreInfo"]["revision"], 7);
  // An empty side's time is the epoch.
  EXPECT_EQ(utils::ToJson(StatusDeltaInfo{})["mtime"], "1970-01-01T00:00:00Z");
}

TEST(ConvertStatus, QueryFormHasMillisecondsAndNoPlatformRecord) {
  StatusItem empty;
  empty.Path = NewRelPath("a");
  JsonStatusItem json = StatusToJsonStatus(empty);
  EXPECT_EQ(json.StatusDelta.HeadToStage.Mtime, 0);
  EXPECT_EQ(json.StatusDelta.StageToWorkdir.Mtime, 0);
  JsonStatusItem sample = StatusToJsonStatus(testing_items::SampleStatusItem());
  // The sample's time ends in .123456789 seconds; the query form keeps 123 ms and drops the rest.
  EXPECT_EQ(sample.StatusDelta.StageToWorkdir.Mtime, 1700000000123);
  EXPECT_EQ(sample.StatusDelta.StageToWorkdir.Mode, FileModeSymlink);
  EXPECT_EQ(sample.StatusDelta.RestoreInfo.Origin, "abc");
  // The query form writes its keys wholly in lower case, "statusdelta" where the full record has
  // "statusDelta".
  EXPECT_EQ(utils::ToJson(sample)["statusdelta"]["stagetoworkdir"]["symlink"], "target");
}

TEST(ConvertStatus, FileFactsToOneSide) {
  struct Case {
    uint32_t statMode;
    int64_t size;
    std::string type;
    int64_t sideSize;
    uint32_t sideMode;
  };
  // The link loses its 30 bytes and keeps only the link bit. The folder keeps its size of 4096,
  // but its folder bit is dropped from the mode, so only the type tells what it is. The setuid bit
  // is dropped too.
  for (const Case& c : std::vector<Case>{
           {S_IFLNK | 0777, 30, "L", 0, FileModeSymlink},
           {S_IFREG | 0644, 30, "F", 30, 0},
           {S_IFREG | S_ISUID | 0755, 5, "F", 5, 0},
           {S_IFDIR | 0755, 4096, "D", 4096, 0},
       }) {
    ioutils::FileInfo info;
    info.Mode = c.statMode;
    info.Size = c.size;
    // The type "D" comes from this flag and not from the mode, so a folder row needs both set.
    info.IsDir = S_ISDIR(c.statMode);
    info.ModTime = {1700000000, 5};
    StatusDeltaInfo side = FsFileInfoToStatusItemInfo(info);
    EXPECT_EQ(side.Type, c.type) << c.statMode;
    EXPECT_EQ(side.Size, c.sideSize) << c.statMode;
    EXPECT_EQ(side.Mode, c.sideMode) << c.statMode;
    EXPECT_EQ(side.Mtime, StatusTimeFromTimespec({1700000000, 5}));
    EXPECT_EQ(side.NodeId, 0u);
    EXPECT_EQ(side.Symlink, "");
  }
}

TEST(ConvertStatus, FileModeLayout) {
  struct Case {
    uint32_t statMode;
    uint32_t mode;
  };
  // Permissions keep their low nine bits, while the file kind and the setuid, setgid and sticky
  // bits move to flags of their own. A character device carries two flags, a block device only the
  // general device one.
  for (const Case& c : std::vector<Case>{
           {S_IFREG | 0644, 0644},
           {S_IFDIR | 0755, FileModeDir | 0755},
           {S_IFLNK | 0777, FileModeSymlink | 0777},
           {S_IFREG | S_ISUID | S_ISGID | 0755, FileModeSetuid | FileModeSetgid | 0755},
           {S_IFDIR | S_ISVTX | 0777, FileModeDir | FileModeSticky | 0777},
           {S_IFIFO | 0600, FileModeNamedPipe | 0600},
           {S_IFSOCK | 0600, FileModeSocket | 0600},
           {S_IFCHR | 0600, FileModeDevice | FileModeCharDevice | 0600},
           {S_IFBLK | 0600, FileModeDevice | 0600},
       }) {
    EXPECT_EQ(FileModeFromStat(c.statMode), c.mode) << std::oct << c.statMode;
  }
}

TEST(ConvertRecords, ExchangesAndProgressInTextFormats) {
  VersionExchange sync{"h1", "12", ExchangeType_Sync};
  // The braces fill the fields by position: two exchanges go to the first list and one to Pending,
  // so index 0 below is h3.
  CmdGetExchanges exchanges{{sync, {"h2", "13", ExchangeType_Submit}}, {{"h3", "14", ExchangeType_Pending}}};
  EXPECT_EQ(utils::ToJson(exchanges)["pending"][0]["exchangeType"], ExchangeType_Pending);
  GenericProgress progress{true, 0.5f, "copying"};
  // Comparing the whole text also fixes the key order. The fraction 0.5 is exact in binary, so its
  // printed form has no rounding digits.
  EXPECT_EQ(utils::ToJson(progress).dump(), R"({"isDeterminate":true,"progress":0.5,"label":"copying"})");
}

TEST(ConvertRecords, NameTables) {
  EXPECT_EQ(StatusFilterFlags, (std::map<std::string, StatusFilter>{{"Default", 0}, {"Directories", 1}}));
  // The values are built from plain numbers rather than the named constants, so renumbering an
  // operation fails here even if its name stays.
  EXPECT_EQ(RestoreOperations, (std::map<std::string, RestoreOperation>{
                                   {"None", RestoreOperation(0)}, {"Restored", RestoreOperation(1)}, {"Deleted", RestoreOperation(2)}}));
  // A missing name makes at() throw, which fails the test.
  EXPECT_EQ(ExchangeTypeFlags.at("ExchangeType_Shelved"), 3);
}

}  // namespace
}  // namespace repo
