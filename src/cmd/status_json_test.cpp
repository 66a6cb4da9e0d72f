#include "cmd/status_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/print/marshal.h"

namespace cmd {
namespace {

using builtins::NewRelPath;
using namespace repo;

StatusItem fileItem(std::string_view path) {
  StatusItem item;
  item.Path = NewRelPath(path);
  item.StatusDelta.StageToWorkdir.Type = "F";
  item.StatusDelta.StageToWorkdir.Size = 202;
  item.StatusDelta.StageToWorkdir.Mtime = StatusTimeFromTimespec({1797362935, 72485906});
  item.StatusDelta.StageToWorkdir.Sys =
      SysStat{27, 2611839, 1, 0100644, 0, 0, 0, 202, 4096, 8, {1797362946, 850231181}, {1797362935, 72485906},
              {1797362935, 72485906}};
  return item;
}

// The entries one writer makes, item after item, are what the record writer
// makes of the key and the record: the untouched file of a walk, an item
// with nothing set, texts that need escapes (quotes, markup, control
// characters, other scripts, bytes that are not UTF-8), times with and
// without nanoseconds, before 1970 and the zero time, the extremes of every
// number, and texts longer than the writer's first buffer.
TEST(StatusJsonWriter, WritesWhatTheRecordWriterWrites) {
  std::vector<StatusItem> items;
  items.push_back(fileItem("dir00/sub0/file000.bin"));
  items.push_back(StatusItem{});
  items.push_back(fileItem("q\"uote\\/<a&b>/tab\there\x01/\u00e9t\u00e9 \u6587\u4ef6"));
  StatusItem link = fileItem("links/l");
  link.Status = StatusWdAdded | StatusWdModified_Size | StatusWdRestored;
  link.StatusDelta.StageToWorkdir.Type = "L";
  link.StatusDelta.StageToWorkdir.Mode = FileModeSymlink | 0777;
  link.StatusDelta.StageToWorkdir.Symlink = "../t\xff\xfe\x80rget";
  link.StatusDelta.StageToWorkdir.Sys.reset();
  link.StatusDelta.RestoreInfo = {std::string(64, 'a'), 7};
  items.push_back(link);
  StatusItem extremes = fileItem("x");
  extremes.Status = std::numeric_limits<StatusFlag>::min();
  extremes.StatusDelta.HeadToStage.Type = "D";
  extremes.StatusDelta.HeadToStage.Size = std::numeric_limits<int64_t>::min();
  extremes.StatusDelta.HeadToStage.Mode = std::numeric_limits<uint32_t>::max();
  extremes.StatusDelta.HeadToStage.Mtime = ZeroStatusTime;
  extremes.StatusDelta.HeadToStage.NodeId = std::numeric_limits<uint64_t>::max();
  extremes.StatusDelta.StageToWorkdir.Mtime = StatusTimeFromTimespec({-86400 * 365, 5});
  extremes.StatusDelta.StageToWorkdir.Sys =
      SysStat{~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint32_t(0), ~uint32_t(0), ~uint32_t(0), ~uint64_t(0),
              std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), -1,
              {std::numeric_limits<int64_t>::min(), 999999999}, {-1, 0}, {std::numeric_limits<int64_t>::max(), -1}};
  extremes.StatusDelta.RestoreInfo.Revision = std::numeric_limits<int64_t>::max();
  items.push_back(extremes);
  StatusItem whole = fileItem(std::string(5000, 'p') + "/" + std::string(3000, '<'));
  whole.StatusDelta.StageToWorkdir.Mtime = StatusTimeFromTimespec({1700000000, 0});
  whole.StatusDelta.HeadToStage.Symlink = std::string(9000, '\n');
  items.push_back(whole);
  items.push_back(fileItem("dir00/sub0/file001.bin"));

  StatusJsonWriter writer;
  std::string all;
  std::string expectedAll;
  for (const StatusItem& item : items) {
    SCOPED_TRACE(item.Path.String().substr(0, 40));
    std::string expected;
    print::JsonWriter records;
    records.Append(item.Path, expected);
    expected += ':';
    records.Append(item, expected);
    std::string written = "kept";
    writer.AppendEntry(item, written);
    EXPECT_EQ(written, "kept" + expected);
    writer.AppendEntry(item, all);
    expectedAll += expected;
  }
  EXPECT_EQ(all, expectedAll);
}

}  // namespace
}  // namespace cmd
