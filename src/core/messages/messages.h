// Records of the repository and of the history graph as messages of the
// "proto" output format. The records themselves know nothing of the
// generated message code; this package is the one place that converts them.
// Every conversion makes a new message and copies values; points in time
// become whole milliseconds since the Unix epoch, rounded toward earlier
// times (the zero point in time, an unset time, becomes -62135596800000).
#pragma once

#include "core/protoapi/tavix.pb.h"
#include "core/render/graph.h"
#include "core/repo/compare.h"
#include "core/repo/convert.h"
#include "core/repo/query.h"
#include "core/repo/refs.h"
#include "core/repo/status.h"
#include "core/repo/version.h"
#include "core/repo/versionrecords.h"

namespace messages {

protoapi::ProtoStatusItem StatusItemToProtoStatusItem(const repo::StatusItem& item);
// The side of a status item; the node number is not carried.
protoapi::ProtoStatusDeltaInfo StatusDeltaInfoToProto(const repo::StatusDeltaInfo& info);
protoapi::ProtoVersion VersionToProtoVersion(const repo::Version& version);
protoapi::ProtoCmdStatus StatusItemsToProtoCmdStatus(const repo::StatusItems& items);
// Appends the entry of one item to an encoded ProtoCmdStatus. Map entries are
// fields of their own on the wire, so items appended one after the other
// encode the message of all of them (in their order, where
// StatusItemsToProtoCmdStatus leaves the order to the map). False when the
// message cannot be encoded.
bool AppendEncodedStatusEntry(const repo::StatusItem& item, std::string& encoded);
// The same for many items, the bytes protobuf writes for each item's map
// entry (key, then value, both always present), written field by field
// without a message. An encoder holds nothing between items; one serves one
// thread.
class StatusEntryEncoder {
 public:
  bool Append(const repo::StatusItem& item, std::string& encoded);
  // The number of bytes Append would add for the item, without encoding it;
  // 0 when it cannot be encoded (an entry is never empty).
  size_t Size(const repo::StatusItem& item);
};

protoapi::ProtoVersionExchange ToProto(const repo::VersionExchange& exchange);
protoapi::ProtoCmdGetExchanges ToProto(const repo::CmdGetExchanges& exchanges);
protoapi::ProtoGenericProgress ToProto(const repo::GenericProgress& progress);
protoapi::ProtoCmdCreateVersion ToProto(const repo::CmdCreateVersion& created);
protoapi::ProtoCmdCreateTrack ToProto(const repo::CmdCreateTrack& created);
protoapi::ProtoCmdGetVersions ToProto(const repo::CmdGetVersions& listing);
protoapi::ProtoVersionItemComparison ToProto(const repo::VersionItemComparison& comparison);
protoapi::ProtoCmdGet ToProto(const repo::CmdGet& result);
protoapi::ProtoGraphNode ToProto(const render::GraphNode& node);
protoapi::ProtoGraphStructure ToProto(const render::GraphStructure& graph);

}  // namespace messages
