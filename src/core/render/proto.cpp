/*
 * Copies a graph and its nodes field by field into protobuf messages, with the graph using the
 * node conversion for each of its nodes.
 */
#include "core/protoapi/tavix.pb.h"
#include "core/render/graph.h"

namespace render {

protoapi::ProtoGraphNode GraphNode::ToProto() const {
  protoapi::ProtoGraphNode message;
  message.set_hash(Hash);
  message.set_parent(Parent);
  // Milliseconds since 1970, negative for earlier dates.
  message.set_date(Date.time_since_epoch().count());
  message.set_x(X);
  message.set_y(Y);
  message.set_branchname(BranchName);
  message.set_isexchanged(IsExchanged);
  return message;
}

// RightMostLane is not copied, nor RightMostX for a node, so both read as 0 in the message.
protoapi::ProtoGraphStructure GraphStructure::ToProto() const {
  protoapi::ProtoGraphStructure message;
  message.set_startnode(StartNode);
  message.set_endnode(EndNode);
  message.set_nextnode(NextNode);
  message.mutable_nodes()->Reserve(static_cast<int>(Nodes.size()));
  for (const GraphNode& node : Nodes) *message.add_nodes() = node.ToProto();
  message.mutable_branches()->Add(Branches.begin(), Branches.end());
  message.set_head(Head);
  message.set_encoding(Encoding);
  message.set_graph(Graph);
  message.set_path(Path);
  return message;
}

}  // namespace render
