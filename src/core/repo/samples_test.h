// Sample records for tests of their encodings: a status item with every
// field set, and a small history of three versions.
#pragma once

#include <string>

#include "core/repo/snapshot.h"
#include "core/repo/status.h"

namespace testing_items {

inline repo::StatusItem SampleStatusItem() {
  using namespace repo;
  using builtins::NewRelPath;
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

// Versions a (first), b and c (both on a); tracks main and side at b, old at
// a; a submitted as change 7 and synced as 8; HEAD on main.
inline const std::string kVersionA(64, 'a'), kVersionB(64, 'b'), kVersionC(64, 'c');

inline repo::RepositorySnapshot SampleHistory() {
  using namespace repo;
  RepositorySnapshot snapshot;
  snapshot.OrderedVersions = {kVersionA, kVersionB, kVersionC};
  snapshot.Parents = {{kVersionA, {""}}, {kVersionB, {kVersionA}}, {kVersionC, {kVersionA}}};
  snapshot.References = {{"main", {"main", kVersionB}}, {"side", {"side", kVersionB}}, {"old", {"old", kVersionA}}};
  snapshot.ExchangesByVersion[kVersionA] = {{kVersionA, "7", ExchangeType_Submit},
                                            {kVersionA, "8", ExchangeType_Sync}};
  snapshot.Head = "main";
  return snapshot;
}

}  // namespace testing_items
