// Registration of the program's commands, one function per family.
#pragma once

#include <map>
#include <string>

#include "cmd/root.h"
#include "core/builtins/paths.h"
#include "core/protoapi/tavix.pb.h"

namespace cmd {

// The result of a command that acts on paths (unstage, include, exclude):
// each path with its remark, empty when the action applied to it, and the
// summary line.
struct CmdPathsAction {
  std::map<builtins::RelPath, std::string> Items;
  std::string Message;
  template <class V>
  void Fields(V& v) {
    v("Items", "items", Items);
    v("Message", "message", Message);
  }
  protoapi::ProtoCmdPathsAction ToProto() const {
    protoapi::ProtoCmdPathsAction message;
    message.set_message(Message);
    for (const auto& [path, remark] : Items) (*message.mutable_items())[path.String()] = remark;
    return message;
  }
};

void registerWorkdirCommands(Tree& tree);
void registerStatusCommands(Tree& tree);
void registerQueryCommands(Tree& tree);
void registerRenderCommands(Tree& tree);
void registerWorkspaceCommands(Tree& tree);
void registerVersionCommands(Tree& tree);
void registerIncludeCommands(Tree& tree);
void registerRestoreCommands(Tree& tree);
void registerServerFileCommands(Tree& tree);
void registerServerInfoCommands(Tree& tree);
void registerServerStreamCommands(Tree& tree);
void registerServerListingCommands(Tree& tree);
void registerDiscoveryCommands(Tree& tree);
void registerLoginCommands(Tree& tree);
void registerReleaseCommands(Tree& tree);
void registerQ7StatusCommands(Tree& tree);
void registerPassThroughCommands(Tree& tree);
void registerServerCreateCommands(Tree& tree);
void registerServerLockCommands(Tree& tree);
void registerChangelistEditCommands(Tree& tree);
void registerServerChangelistCommands(Tree& tree);
void registerServerPreviewCommands(Tree& tree);

}  // namespace cmd
