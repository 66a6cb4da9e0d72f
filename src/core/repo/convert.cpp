#include "core/repo/convert.h"

#include "core/builtins/log.h"

namespace repo {

const std::map<std::string, RestoreOperation> RestoreOperations = {
    {"None", RestoreOperation_None},
    {"Restored", RestoreOperation_Restored},
    {"Deleted", RestoreOperation_Deleted},
};

namespace {

int64_t millis(const TimeMs& time) { return time.time_since_epoch().count(); }

void fillVersionExchange(const VersionExchange& exchange, protoapi::ProtoVersionExchange* out) {
  out->set_hash(exchange.Hash);
  out->set_change(exchange.Change);
  out->set_exchangetype(static_cast<protoapi::ProtoEnumExchangeType>(exchange.ExchangeType));
}

}  // namespace

protoapi::ProtoStatusDeltaInfo StatusDeltaInfoToProto(const StatusDeltaInfo& info) {
  protoapi::ProtoStatusDeltaInfo out;
  out.set_type(info.Type);
  out.set_size(info.Size);
  out.set_mode(int64_t(info.Mode));
  out.set_mtime(StatusTimeToMillis(info.Mtime));
  out.set_symlink(info.Symlink);
  return out;
}

protoapi::ProtoStatusItem StatusItemToProtoStatusItem(const StatusItem& item) {
  protoapi::ProtoStatusItem out;
  out.set_path(item.Path.String());
  // Combined bits name no single enumerator; proto3 enumerations are open, so
  // the value passes through as it is.
  out.set_status(static_cast<protoapi::ProtoEnumStatusFlag>(item.Status));
  protoapi::ProtoStatusDelta* delta = out.mutable_statusdelta();
  *delta->mutable_headtostage() = StatusDeltaInfoToProto(item.StatusDelta.HeadToStage);
  *delta->mutable_stagetoworkdir() = StatusDeltaInfoToProto(item.StatusDelta.StageToWorkdir);
  protoapi::ProtoRestoreInfo* restore = delta->mutable_restoreinfo();
  restore->set_origin(item.StatusDelta.RestoreInfo.Origin);
  restore->set_revision(item.StatusDelta.RestoreInfo.Revision);
  return out;
}

protoapi::ProtoCmdStatus StatusItemsToProtoCmdStatus(const StatusItems& items) {
  protoapi::ProtoCmdStatus out;
  auto* statuses = out.mutable_statuses();
  for (const auto& [path, item] : items) (*statuses)[path.String()] = StatusItemToProtoStatusItem(item);
  return out;
}

protoapi::ProtoVersion VersionToProtoVersion(const Version& version) {
  protoapi::ProtoVersion out;
  out.set_hash(version.Hash);
  out.set_message(version.Message);
  out.set_date(millis(version.Date));
  auto* items = out.mutable_items();
  for (const auto& [key, item] : version.Items) {
    protoapi::ProtoVersionItem& converted = (*items)[key.String()];
    converted.set_hash(item.Hash);
    converted.set_path(item.Path.String());
    converted.set_revision(item.Revision);
    converted.mutable_stats()->set_size(item.Stats.Size);
    converted.mutable_stats()->set_mtime(item.Stats.Mtime);
    converted.set_symlink(item.Symlink);
    converted.set_type(item.Type);
  }
  return out;
}

protoapi::ProtoVersionExchange VersionExchange::ToProto() const {
  protoapi::ProtoVersionExchange out;
  fillVersionExchange(*this, &out);
  return out;
}

protoapi::ProtoCmdGetExchanges CmdGetExchanges::ToProto() const {
  protoapi::ProtoCmdGetExchanges out;
  for (const VersionExchange& exchange : Exchanges) fillVersionExchange(exchange, out.add_exchanges());
  for (const VersionExchange& exchange : Pending) fillVersionExchange(exchange, out.add_pending());
  return out;
}

protoapi::ProtoGenericProgress GenericProgress::ToProto() const {
  protoapi::ProtoGenericProgress out;
  out.set_isdeterminate(IsDeterminate);
  out.set_progress(Progress);
  out.set_label(Label);
  return out;
}

bool statusFlagWord(StatusFlag status, std::string* word) {
  if (status & (StatusWdAdded | StatusStageAdded)) {
    *word = "added";
  } else if (status & (StatusWdModified | StatusStageModified)) {
    *word = "modified";
  } else if (status & (StatusWdDeleted | StatusStageDeleted)) {
    *word = "deleted";
  } else if (status & StatusWdExcluded) {
    *word = "excluded";
  } else if (status & StatusWdIgnored) {
    *word = "ignored";
  } else {
    return false;
  }
  return true;
}

std::string StatusFlagToString(StatusFlag status) {
  std::string word;
  if (!statusFlagWord(status, &word)) builtins::Fatal(fmt::format("illegal status flag: {}", status));
  return word;
}

StatusDeltaInfo FsFileInfoToStatusItemInfo(const ioutils::FileInfo& info) {
  StatusDeltaInfo side;
  uint32_t mode = FileModeFromStat(info.Mode);
  if (info.IsDir) {
    side.Type = ItemTypeDir;
  } else if (mode & FileModeSymlink) {
    side.Type = ItemTypeSymlink;
  } else {
    side.Type = ItemTypeFile;
  }
  side.Size = side.Type == ItemTypeSymlink ? 0 : info.Size;
  side.Mode = mode & FileModeSymlink;
  side.Mtime = StatusTimeFromTimespec(info.ModTime);
  if (info.HasSys) side.Sys = SysStatFromStat(info.Sys);
  return side;
}

}  // namespace repo
