#include "core/repo/convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(StatusWordsDeathTest, AStatusWithoutWordEndsTheProcess) {
  EXPECT_EXIT(StatusFlagToString(StatusWdRestored), testing::ExitedWithCode(1), "illegal status flag: 4\n");
}

StatusItem sampleItem() {
  StatusItem item;
  item.Path = NewRelPath("Assets/hero.png");
  item.Status = StatusWdAdded | StatusWdModified_Size | StatusWdRestored;
  item.StatusDelta.HeadToStage.Mtime = ZeroStatusTime;
  item.StatusDelta.StageToWorkdir.Type = "F";
  item.StatusDelta.StageToWorkdir.Size = 30;
  item.StatusDelta.StageToWorkdir.Mode = FileModeSymlink;
  item.StatusDelta.StageToWorkdir.Mtime = StatusTimeFromTimespec({1700000000, 123456789});
  item.StatusDelta.StageToWorkdir.NodeId = 42;
  item.StatusDelta.StageToWorkdir.Symlink = "target";
  item.StatusDelta.RestoreInfo = {"abc", 7};
  return item;
}

TEST(ConvertStatus, StatusItemToMessage) {
  protoapi::ProtoStatusItem message = StatusItemToProtoStatusItem(sampleItem());
  EXPECT_EQ(message.path(), "Assets/hero.png");
  EXPECT_EQ(int(message.status()), StatusWdAdded | StatusWdModified_Size | StatusWdRestored);
  EXPECT_EQ(message.statusdelta().headtostage().mtime(), -62135596800000);
  const protoapi::ProtoStatusDeltaInfo& wd = message.statusdelta().stagetoworkdir();
  EXPECT_EQ(wd.type(), "F");
  EXPECT_EQ(wd.size(), 30);
  EXPECT_EQ(wd.mode(), 134217728);
  EXPECT_EQ(wd.mtime(), 1700000000123);
  EXPECT_EQ(wd.nodeid(), 0u);
  EXPECT_EQ(wd.symlink(), "target");
  EXPECT_EQ(message.statusdelta().restoreinfo().origin(), "abc");
  EXPECT_EQ(message.statusdelta().restoreinfo().revision(), 7);

  protoapi::ProtoCmdStatus all = StatusItemsToProtoCmdStatus({{NewRelPath("Assets/hero.png"), sampleItem()}});
  ASSERT_EQ(all.statuses().count("Assets/hero.png"), 1u);
}

TEST(ConvertStatus, TimesRoundTowardEarlierMilliseconds) {
  struct Case {
    timespec time;
    int64_t millis;
  };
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
  EXPECT_EQ(StatusTimeToMillis(ZeroStatusTime), -62135596800000);
}

TEST(ConvertStatus, TextFormatsCarryKeysTimesAndThePlatformRecord) {
  ZoneForTest utc("UTC");
  StatusItem item = sampleItem();
  struct stat st {};
  st.st_ino = 99;
  item.StatusDelta.StageToWorkdir.Sys = SysStatFromStat(st);
  utils::Json json = utils::ToJson(item);
  EXPECT_EQ(json["path"], "Assets/hero.png");
  EXPECT_EQ(json["statusDelta"]["headToStage"]["mtime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json["statusDelta"]["headToStage"]["sys"], nullptr);
  const utils::Json& wd = json["statusDelta"]["stageToWorkdir"];
  EXPECT_EQ(wd["mtime"], "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(wd["nodeId"], 42);  // the record keeps it; only messages drop it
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
  JsonStatusItem sample = StatusToJsonStatus(sampleItem());
  EXPECT_EQ(sample.StatusDelta.StageToWorkdir.Mtime, 1700000000123);
  EXPECT_EQ(sample.StatusDelta.StageToWorkdir.Mode, FileModeSymlink);
  EXPECT_EQ(sample.StatusDelta.RestoreInfo.Origin, "abc");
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
  for (const Case& c : std::vector<Case>{
           {S_IFLNK | 0777, 30, "L", 0, FileModeSymlink},
           {S_IFREG | 0644, 30, "F", 30, 0},
           {S_IFREG | S_ISUID | 0755, 5, "F", 5, 0},
           {S_IFDIR | 0755, 4096, "D", 4096, 0},
       }) {
    ioutils::FileInfo info;
    info.Mode = c.statMode;
    info.Size = c.size;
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

TEST(ConvertRecords, VersionExchangesAndProgress) {
  Version version;
  version.Hash = "v1";
  version.Message = "first";
  version.Date = TimeMs(std::chrono::milliseconds(1700000000123));
  VersionItem item{"F", "h.png", NewRelPath("a/h.png"), {12, 1700000000000}, 3, ""};
  version.Items[item.Path] = item;
  protoapi::ProtoVersion message = VersionToProtoVersion(version);
  EXPECT_EQ(message.hash(), "v1");
  EXPECT_EQ(message.message(), "first");
  EXPECT_EQ(message.date(), 1700000000123);
  ASSERT_EQ(message.items().count("a/h.png"), 1u);
  const protoapi::ProtoVersionItem& converted = message.items().at("a/h.png");
  EXPECT_EQ(converted.hash(), "h.png");
  EXPECT_EQ(converted.path(), "a/h.png");
  EXPECT_EQ(converted.revision(), 3);
  EXPECT_EQ(converted.stats().size(), 12);
  EXPECT_EQ(converted.stats().mtime(), 1700000000000);
  EXPECT_EQ(converted.type(), "F");

  VersionExchange sync{"h1", "12", ExchangeType_Sync};
  EXPECT_EQ(sync.ToProto().exchangetype(), protoapi::ProtoEnumExchangeType(ExchangeType_Sync));
  CmdGetExchanges exchanges{{sync, {"h2", "13", ExchangeType_Submit}}, {{"h3", "14", ExchangeType_Pending}}};
  protoapi::ProtoCmdGetExchanges converted2 = exchanges.ToProto();
  ASSERT_EQ(converted2.exchanges_size(), 2);
  EXPECT_EQ(converted2.exchanges(1).hash(), "h2");
  EXPECT_EQ(converted2.exchanges(1).change(), "13");
  ASSERT_EQ(converted2.pending_size(), 1);
  EXPECT_EQ(int(converted2.pending(0).exchangetype()), ExchangeType_Pending);
  EXPECT_EQ(utils::ToJson(exchanges)["pending"][0]["exchangeType"], ExchangeType_Pending);

  GenericProgress progress{true, 0.5f, "copying"};
  protoapi::ProtoGenericProgress progressMessage = progress.ToProto();
  EXPECT_TRUE(progressMessage.isdeterminate());
  EXPECT_FLOAT_EQ(progressMessage.progress(), 0.5f);
  EXPECT_EQ(progressMessage.label(), "copying");
  EXPECT_EQ(utils::ToJson(progress).dump(), R"({"isDeterminate":true,"progress":0.5,"label":"copying"})");
}

TEST(ConvertRecords, NameTables) {
  EXPECT_EQ(StatusFilterFlags, (std::map<std::string, StatusFilter>{{"Default", 0}, {"Directories", 1}}));
  EXPECT_EQ(RestoreOperations, (std::map<std::string, RestoreOperation>{
                                   {"None", RestoreOperation(0)}, {"Restored", RestoreOperation(1)}, {"Deleted", RestoreOperation(2)}}));
  EXPECT_EQ(ExchangeTypeFlags.at("ExchangeType_Shelved"), 3);
}

}  // namespace
}  // namespace repo
