// The visual client's connection map and the enviro file read by server
// discovery: the first part of the input is the map, the second the enviro
// file.
#include "cmd/discovery.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& home = fuzz::Scratch();
  std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  std::string map = home + "/connectionmap.xml";
  fuzz::WriteFile(map, parts[0]);
  fuzz::WriteFile(home + "/.q7enviro", parts[1]);
  cmd::ServerInfo info;
  (void)cmd::AddXmlServers(map, info);
  (void)cmd::AddEnviroServer(home, info);
  return 0;
}
