// Discovery of the servers a user has used before (get q7servers).
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/builtins/error.h"
#include "interop/tavix/records.h"

namespace cmd {

// The servers found so far. A server is its port and user as a pair, so two
// servers whose texts would run together ("ab" + "c", "a" + "bc") stay apart.
struct ServerInfo {
  std::set<std::pair<std::string, std::string>> servers;
  std::vector<tavix::Q7ServerInfo> Q7Servers;
};

builtins::Result<std::string> HomeFolder();
// The visual client's connection map: in its folder of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::string ConnectionMapPath(const std::string& home);

// Adds the entries of the connection map at `path` (missing: nothing) in
// document order, skipping those with an empty port or user and those listed
// already. A file that is not such an XML document is an error; entries
// added before a failure stay.
builtins::Error AddXmlServers(const std::string& path, ServerInfo& info);
// Adds the port and user of home's .q7enviro when both are set and new.
builtins::Error AddEnviroServer(const std::string& home, ServerInfo& info);

}  // namespace cmd
