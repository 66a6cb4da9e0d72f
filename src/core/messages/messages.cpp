/*
 * Turns repository records and graph data into protobuf messages, and writes status entries
 * directly as wire bytes. Shared records go through fill helpers that write into the caller's
 * message, while the converters return a new one. A status item has two routes that must give the
 * same bytes: fillStatusItem builds a message, and StatusEntryEncoder writes without one. The
 * encoder first works out sizes from the innermost message outward, because a length stands before
 * its content, then writes in one forward pass. A status field changed in one route must change in
 * the other.
 */
#include "core/messages/messages.h"

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace messages {
namespace {

int64_t millis(const repo::TimeMs& time) { return time.time_since_epoch().count(); }

void fillVersionExchange(const repo::VersionExchange& exchange, protoapi::ProtoVersionExchange* out) {
  out->set_hash(exchange.Hash);
  out->set_change(exchange.Change);
  // The cast carries the number over unchanged, so the two enumerations have to use the same
  // values for the same meaning.
  out->set_exchangetype(static_cast<protoapi::ProtoEnumExchangeType>(exchange.ExchangeType));
}

void fillHead(const repo::Head& head, protoapi::ProtoHead* out) {
  out->set_hash(head.Hash);
  out->set_isdetached(head.IsDetached);
  out->set_target(head.Target);
}

// The messages of the items that pick takes from the list's entries, in list
// order. The items taken from one list have distinct paths, so they convert
// as the items of one version.
template <class List, class Pick>
std::vector<protoapi::ProtoVersionItem> itemsToProto(const List& list, Pick pick) {
  // Going through a Version reuses the item conversion of VersionToProtoVersion; the holder's
  // other fields keep their defaults and are dropped.
  repo::Version holder;
  // emplace keeps the first item of a path. With a repeated path the second lookup below would
  // find a message already moved from, hence the need for distinct paths.
  for (const auto& entry : list) holder.Items.emplace(pick(entry).Path, pick(entry));
  protoapi::ProtoVersion converted = VersionToProtoVersion(holder);
  auto& messages = *converted.mutable_items();
  std::vector<protoapi::ProtoVersionItem> items;
  items.reserve(list.size());
  // The message map has its own order, so walking the list again and looking up by path restores
  // the list's order.
  for (const auto& entry : list) items.push_back(std::move(messages[pick(entry).Path.String()]));
  return items;
}

const repo::VersionItem& itself(const repo::VersionItem& item) { return item; }

}  // namespace

namespace {

// Every field is set, so a message filled before is filled anew.
void fillStatusDeltaInfo(const repo::StatusDeltaInfo& info, protoapi::ProtoStatusDeltaInfo* out) {
  out->set_type(info.Type);
  out->set_size(info.Size);
  out->set_mode(int64_t(info.Mode));
  out->set_mtime(repo::StatusTimeToMillis(info.Mtime));
  out->set_symlink(info.Symlink);
}

void fillStatusItem(const repo::StatusItem& item, protoapi::ProtoStatusItem* out) {
  out->set_path(item.Path.String());
  // Combined bits name no single enumerator; proto3 enumerations are open, so
  // the value passes through as it is.
  out->set_status(static_cast<protoapi::ProtoEnumStatusFlag>(item.Status));
  // The mutable_ calls mark a sub-message as present even if its fields are all zero. The encoder
  // has to match this and writes an empty one with length 0 instead of leaving it out.
  protoapi::ProtoStatusDelta* delta = out->mutable_statusdelta();
  fillStatusDeltaInfo(item.StatusDelta.HeadToStage, delta->mutable_headtostage());
  fillStatusDeltaInfo(item.StatusDelta.StageToWorkdir, delta->mutable_stagetoworkdir());
  protoapi::ProtoRestoreInfo* restore = delta->mutable_restoreinfo();
  restore->set_origin(item.StatusDelta.RestoreInfo.Origin);
  restore->set_revision(item.StatusDelta.RestoreInfo.Revision);
}

using google::protobuf::io::CodedOutputStream;


}  // namespace

protoapi::ProtoStatusDeltaInfo StatusDeltaInfoToProto(const repo::StatusDeltaInfo& info) {
  protoapi::ProtoStatusDeltaInfo out;
  fillStatusDeltaInfo(info, &out);
  return out;
}

protoapi::ProtoStatusItem StatusItemToProtoStatusItem(const repo::StatusItem& item) {
  protoapi::ProtoStatusItem out;
  fillStatusItem(item, &out);
  return out;
}

// The map key comes from the collection's key, the path inside the message from the item. Append
// uses the item's path for both, so the two routes agree only when they are equal.
protoapi::ProtoCmdStatus StatusItemsToProtoCmdStatus(const repo::StatusItems& items) {
  protoapi::ProtoCmdStatus out;
  auto* statuses = out.mutable_statuses();
  for (const auto& [path, item] : items) (*statuses)[path.String()] = StatusItemToProtoStatusItem(item);
  return out;
}

bool AppendEncodedStatusEntry(const repo::StatusItem& item, std::string& encoded) {
  return StatusEntryEncoder().Append(item, encoded);
}

namespace {

// The entry of one item written field by field, as protobuf writes the
// message fillStatusItem fills: fields in number order, zeros and empty
// texts left out, every sub-message present (fillStatusItem sets them all),
// the node number never set.
constexpr uint8_t lengthDelimited(uint32_t field) { return uint8_t((field << 3) | 2); }
// The low three bits hold the wire type, 0 for a varint and 2 for length-delimited: field 2 gives
// 16 here and 18 above. The tag fits one byte only for fields up to 15, which the size functions
// count on with their 1.
constexpr uint8_t varintField(uint32_t field) { return uint8_t(field << 3); }

// A varint holds seven bits a byte: 127 takes one byte, 128 takes two, and a negative number cast
// to uint64_t takes ten.
size_t varintSize(uint64_t value) { return CodedOutputStream::VarintSize64(value); }
size_t textFieldSize(std::string_view text) { return text.empty() ? 0 : 1 + varintSize(text.size()) + text.size(); }
size_t numberFieldSize(uint64_t value) { return value == 0 ? 0 : 1 + varintSize(value); }
// Unlike the two above, it has no zero case: an empty message still costs 2 bytes, its tag and a
// length of 0.
size_t messageFieldSize(size_t size) { return 1 + varintSize(size) + size; }

// The values of one side as they go on the wire, and its message's size.
struct sideWire {
  uint64_t mode, mtime, size;
  // Views into the item's own strings, so the item must stay alive and unchanged until the bytes
  // are written.
  std::string_view symlink, type;
  size_t bytes;
};

sideWire sideOnWire(const repo::StatusDeltaInfo& info) {
  // The initializers follow the declaration order of the members. Three of them are uint64_t, so a
  // swap would compile and put values under wrong field numbers.
  sideWire side{uint64_t(int64_t(info.Mode)), uint64_t(repo::StatusTimeToMillis(info.Mtime)), uint64_t(info.Size),
                info.Symlink, info.Type, 0};
  // Must sum exactly the fields putSide writes. An unset mtime is -62135596800000, not zero, so it
  // counts 11 bytes: one of tag and ten of varint.
  side.bytes = numberFieldSize(side.mode) + numberFieldSize(side.mtime) + numberFieldSize(side.size) +
               textFieldSize(side.symlink) + textFieldSize(side.type);
  return side;
}

// Every size of one item's entry, outermost last.
struct entryWire {
  sideWire head, work;
  uint64_t status;
  // Content sizes, each without its own tag and length; the enclosing sum adds those.
  size_t restore, delta, value, entry;
};

entryWire entryOnWire(const repo::StatusItem& item) {
  entryWire wire{sideOnWire(item.StatusDelta.HeadToStage), sideOnWire(item.StatusDelta.StageToWorkdir), 0, 0, 0, 0, 0};
  // An enumeration is an int32 on the wire: a negative one is sign-extended.
  wire.status = uint64_t(int64_t(int32_t(item.Status)));
  const repo::RestoreInfo& restore = item.StatusDelta.RestoreInfo;
  wire.restore = textFieldSize(restore.Origin) + numberFieldSize(uint64_t(restore.Revision));
  // An item with no restore info has restore 0 and still adds 2 bytes here, matching the message
  // that fillStatusItem makes present.
  wire.delta = messageFieldSize(wire.head.bytes) + messageFieldSize(wire.restore) + messageFieldSize(wire.work.bytes);
  const std::string& path = item.Path.String();
  // Inside the value an empty path is left out, while the key below is written even if empty and
  // then costs 2 bytes.
  wire.value = textFieldSize(path) + numberFieldSize(wire.status) + messageFieldSize(wire.delta);
  // In the entry the key and the value are always written.
  wire.entry = 1 + varintSize(path.size()) + path.size() + messageFieldSize(wire.value);
  return wire;
}

uint8_t* putVarint(uint64_t value, uint8_t* at) { return CodedOutputStream::WriteVarint64ToArray(value, at); }

// Takes a whole tag byte and writes even an empty text, as the map key needs; putTextField is the
// variant that skips one. The put functions check no bounds and return the position after their
// last byte, so the buffer must be sized beforehand.
uint8_t* putText(uint8_t tag, std::string_view text, uint8_t* at) {
  *at++ = tag;
  at = putVarint(text.size(), at);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

uint8_t* putTextField(uint32_t field, std::string_view text, uint8_t* at) {
  return text.empty() ? at : putText(lengthDelimited(field), text, at);
}

uint8_t* putNumberField(uint32_t field, uint64_t value, uint8_t* at) {
  if (value == 0) return at;
  *at++ = varintField(field);
  return putVarint(value, at);
}

uint8_t* putMessageStart(uint32_t field, size_t size, uint8_t* at) {
  *at++ = lengthDelimited(field);
  return putVarint(size, at);
}

// Field numbers rise from 1 to 7 with gaps, the order in which protobuf serializes; byte equality
// with the message route depends on it.
uint8_t* putSide(uint32_t field, const sideWire& side, uint8_t* at) {
  at = putMessageStart(field, side.bytes, at);
  at = putNumberField(1, side.mode, at);
  at = putNumberField(2, side.mtime, at);
  at = putNumberField(4, side.size, at);
  at = putTextField(5, side.symlink, at);
  return putTextField(7, side.type, at);
}

// What AppendToString refuses: a message beyond protobuf's 2 GiB limit.
bool encodable(const entryWire& wire) { return wire.value <= size_t(INT_MAX); }

}  // namespace

bool StatusEntryEncoder::Append(const repo::StatusItem& item, std::string& encoded) {
  const entryWire wire = entryOnWire(item);
  // Refused before the buffer is touched, so on false the caller's bytes are unchanged.
  if (!encodable(wire)) return false;
  const size_t start = encoded.size();
  const size_t total = messageFieldSize(wire.entry);
  // Grows the string once to its final length, keeping the earlier entries. The pointer is taken
  // afterwards because resize may move the storage.
  encoded.resize(start + total);
  uint8_t* at = reinterpret_cast<uint8_t*>(encoded.data() + start);
  // Field 1 of ProtoCmdStatus (the map); in the entry the key is field 1 and
  // the value field 2.
  at = putMessageStart(1, wire.entry, at);
  const std::string& path = item.Path.String();
  at = putText(lengthDelimited(1), path, at);
  at = putMessageStart(2, wire.value, at);
  at = putTextField(1, path, at);
  at = putNumberField(2, wire.status, at);
  at = putMessageStart(3, wire.delta, at);
  at = putSide(1, wire.head, at);
  at = putMessageStart(2, wire.restore, at);
  at = putTextField(1, item.StatusDelta.RestoreInfo.Origin, at);
  at = putNumberField(2, uint64_t(item.StatusDelta.RestoreInfo.Revision), at);
  putSide(3, wire.work, at);
  return true;
}

size_t StatusEntryEncoder::Size(const repo::StatusItem& item) {
  const entryWire wire = entryOnWire(item);
  return encodable(wire) ? messageFieldSize(wire.entry) : 0;
}

protoapi::ProtoVersion VersionToProtoVersion(const repo::Version& version) {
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

protoapi::ProtoVersionExchange ToProto(const repo::VersionExchange& exchange) {
  protoapi::ProtoVersionExchange out;
  fillVersionExchange(exchange, &out);
  return out;
}

protoapi::ProtoCmdGetExchanges ToProto(const repo::CmdGetExchanges& exchanges) {
  protoapi::ProtoCmdGetExchanges out;
  for (const repo::VersionExchange& exchange : exchanges.Exchanges) fillVersionExchange(exchange, out.add_exchanges());
  for (const repo::VersionExchange& exchange : exchanges.Pending) fillVersionExchange(exchange, out.add_pending());
  return out;
}

protoapi::ProtoGenericProgress ToProto(const repo::GenericProgress& progress) {
  protoapi::ProtoGenericProgress out;
  out.set_isdeterminate(progress.IsDeterminate);
  out.set_progress(progress.Progress);
  out.set_label(progress.Label);
  return out;
}

protoapi::ProtoCmdCreateVersion ToProto(const repo::CmdCreateVersion& created) {
  protoapi::ProtoCmdCreateVersion message;
  *message.mutable_version() = VersionToProtoVersion(created.Version);
  return message;
}

protoapi::ProtoCmdCreateTrack ToProto(const repo::CmdCreateTrack& created) {
  protoapi::ProtoCmdCreateTrack message;
  fillHead(created.NewHead, message.mutable_newhead());
  return message;
}

protoapi::ProtoCmdGetVersions ToProto(const repo::CmdGetVersions& listing) {
  protoapi::ProtoCmdGetVersions message;
  fillHead(listing.Head, message.mutable_head());
  for (const repo::VersionListEntry& entry : listing.Versions) {
    protoapi::ProtoVersionListEntry* out = message.add_versions();
    out->set_hash(entry.Hash);
    for (const repo::Hash& parent : entry.Parents) out->add_parents(parent);
    for (const std::string& track : entry.Tracks) out->add_tracks(track);
    for (const repo::VersionExchange& exchange : entry.Exchanges) *out->add_exchanges() = ToProto(exchange);
  }
  return message;
}

protoapi::ProtoVersionItemComparison ToProto(const repo::VersionItemComparison& comparison) {
  protoapi::ProtoVersionItemComparison message;
  using Field = google::protobuf::RepeatedPtrField<protoapi::ProtoVersionItem>;
  for (auto [list, field] :
       {std::pair<const std::vector<repo::VersionItem>*, Field*>{&comparison.Added, message.mutable_added()},
        {&comparison.Modified, message.mutable_modified()},
        {&comparison.Removed, message.mutable_removed()},
        {&comparison.Untouched, message.mutable_untouched()}}) {
    for (protoapi::ProtoVersionItem& item : itemsToProto(*list, itself)) *field->Add() = std::move(item);
  }
  // The two sides are converted apart, so a path found on both could not collide. Both results
  // keep the order of Renamed, so index i is the same pair in each. The written return type keeps
  // the lambda from returning a copy of the item.
  std::vector<protoapi::ProtoVersionItem> from = itemsToProto(
      comparison.Renamed, [](const repo::VersionItemRenamed& pair) -> const repo::VersionItem& { return pair.From; });
  std::vector<protoapi::ProtoVersionItem> to = itemsToProto(
      comparison.Renamed, [](const repo::VersionItemRenamed& pair) -> const repo::VersionItem& { return pair.To; });
  for (size_t i = 0; i < comparison.Renamed.size(); ++i) {
    protoapi::ProtoVersionItemRenamed* pair = message.add_renamed();
    *pair->mutable_from() = std::move(from[i]);
    *pair->mutable_to() = std::move(to[i]);
  }
  return message;
}

protoapi::ProtoCmdGet ToProto(const repo::CmdGet& result) {
  protoapi::ProtoCmdGet out;
  out.mutable_dirinfo()->set_workdir(result.DirInfo.Workdir.String());
  out.mutable_dirinfo()->set_commondir(result.DirInfo.Commondir.String());
  out.mutable_head()->set_hash(result.Head.Hash);
  out.mutable_head()->set_target(result.Head.Target);
  out.mutable_head()->set_isdetached(result.Head.IsDetached);
  for (const auto& [hash, version] : result.Versions) (*out.mutable_versions())[hash] = VersionToProtoVersion(version);
  for (const auto& [name, ref] : result.References) {
    protoapi::ProtoReference& converted = (*out.mutable_references())[name];
    converted.set_name(ref.Name);
    converted.set_hash(ref.Hash);
  }
  for (const auto& [hash, list] : result.Parents) {
    // A protobuf map value cannot be a repeated field, so the list sits in a wrapper message. A
    // hash with no parents still gets an entry, since the lookup creates it.
    auto* parents = (*out.mutable_parents())[hash].mutable_parents();
    parents->Assign(list.Parents.begin(), list.Parents.end());
  }
  return out;
}

// RightMostX is not carried, so that message field keeps its default of 0.
protoapi::ProtoGraphNode ToProto(const render::GraphNode& node) {
  protoapi::ProtoGraphNode message;
  message.set_hash(node.Hash);
  message.set_parent(node.Parent);
  message.set_date(node.Date.time_since_epoch().count());
  message.set_x(node.X);
  message.set_y(node.Y);
  message.set_branchname(node.BranchName);
  message.set_isexchanged(node.IsExchanged);
  return message;
}

protoapi::ProtoGraphStructure ToProto(const render::GraphStructure& graph) {
  protoapi::ProtoGraphStructure message;
  message.set_startnode(graph.StartNode);
  message.set_endnode(graph.EndNode);
  message.set_nextnode(graph.NextNode);
  message.mutable_nodes()->Reserve(static_cast<int>(graph.Nodes.size()));
  for (const render::GraphNode& node : graph.Nodes) *message.add_nodes() = ToProto(node);
  message.mutable_branches()->Add(graph.Branches.begin(), graph.Branches.end());
  message.set_head(graph.Head);
  message.set_encoding(graph.Encoding);
  message.set_graph(graph.Graph);
  message.set_path(graph.Path);
  return message;
}

}  // namespace messages
