#include "q7/bridgeclient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace q7 {

namespace {

// The name a client object sends until its user names the program.
constexpr const char* kDefaultProg = "unnamed tavix bridge";

builtins::Error ToResult(const Error& e) {
  StrBuf text;
  e.Fmt(text, EF_PLAIN);
  std::string msg(text.Text(), static_cast<size_t>(text.Length()));
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return builtins::Error::New(msg.empty() ? "the server connection failed" : msg);
}

constexpr ErrorId kNoFormDefinition = {(E_FAILED << 28) | (1 << 24) | (1 << 16) | (45 << 10) | 10,
                                       "No form definition is known for the spec type '%type%'."};

std::mutex& StderrLock() {
  static std::mutex m;
  return m;
}

}  // namespace

Q7BridgeClientApi::Q7BridgeClientApi() : ui(&specMgr), prog(kDefaultProg) {
  // The server then sends form definitions with tagged forms.
  client.SetProtocol("specstring", "");
  client.SetBreak(&ui);
}

Q7BridgeClientApi::~Q7BridgeClientApi() {
  if (flags & S_CONNECTED) {
    Error ignored;
    client.Final(&ignored);
  }
}

int Q7BridgeClientApi::Connect(Error* e) {
  if (flags & S_CONNECTED) {
    Error ignored;
    Disconnect(&ignored);
  }
  flags &= ~S_RESET_MASK;
  if (flags & S_TRACK) client.SetProtocol("track");
  client.Init(e);
  if (e->Test()) {
    Error ignored;
    client.Final(&ignored);
    return 0;
  }
  flags |= S_CONNECTED;
  return 1;
}

builtins::Error Q7BridgeClientApi::Connect() {
  Error e;
  if (Connect(&e)) return {};
  return ToResult(e);
}

int Q7BridgeClientApi::Connected() {
  if (!(flags & S_CONNECTED)) return 0;
  if (!client.Dropped()) return 1;
  Error ignored;
  Disconnect(&ignored);
  return 0;
}

int Q7BridgeClientApi::Disconnect(Error* e) {
  if (!(flags & S_CONNECTED)) return 1;
  client.Final(e);
  flags &= ~S_RESET_MASK;
  // Definitions learned from this server do not apply to the next one.
  specMgr.Reset();
  ui.Reset();
  return 1;
}

builtins::Error Q7BridgeClientApi::Disconnect() {
  Error e;
  Disconnect(&e);
  if (e.Test()) return ToResult(e);
  return {};
}

Q7BridgeResults* Q7BridgeClientApi::Run(const char* command, int argc, char* const* argv) {
  if (depth) return nullptr;
  ui.Reset();
  if (!(flags & S_CONNECTED)) return nullptr;
  ui.SetCmd(command);
  ++depth;
  RunCmd(command, argc, argv);
  --depth;
  return &ui.Results();
}

builtins::Result<Q7BridgeResults*> Q7BridgeClientApi::Run(const std::string& command,
                                                          const std::vector<std::string>& args) {
  if (depth) return builtins::Error::New("a server command is already running on this connection");
  if (!(flags & S_CONNECTED)) {
    ui.Reset();
    return builtins::Error::New("not connected to the server");
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return Run(command.c_str(), static_cast<int>(args.size()), argv.data());
}

void Q7BridgeClientApi::RunCmd(const char* command, int argc, char* const* argv) {
  client.SetProg(prog.c_str());
  if (!version.empty()) client.SetVersion(version.c_str());
  if (flags & S_TAGGED) client.SetVar("tag", "");
  if ((flags & S_STREAMS) && apiLevel >= 70) client.SetVar("enableStreams", "");
  if ((flags & S_GRAPH) && apiLevel >= 82) client.SetVar("enableGraph", "");
  if (maxResults) client.SetVar("maxResults", std::to_string(maxResults).c_str());
  if (maxScanRows) client.SetVar("maxScanRows", std::to_string(maxScanRows).c_str());
  if (maxLockTime) client.SetVar("maxLockTime", std::to_string(maxLockTime).c_str());
  client.SetArgv(argc, argv);
  client.Run(command, &ui);
  if (!(flags & S_CMDRUN)) LearnServer();
}

void Q7BridgeClientApi::LearnServer() {
  if (const StrPtr* s = client.GetProtocol("server2")) server2 = s->Atoi();
  if (const StrPtr* u = client.GetProtocol("unicode"); u && u->Atoi()) flags |= S_UNICODE;
  if (client.GetProtocol("nocase")) flags |= S_CASEFOLDING;
  flags |= S_CMDRUN;
}

int Q7BridgeClientApi::GetServerLevel() {
  if (!(flags & S_CMDRUN)) Run("info", 0, nullptr);
  return server2;
}

int Q7BridgeClientApi::ServerCaseSensitive() {
  if (!(flags & S_CMDRUN)) Run("info", 0, nullptr);
  return (flags & S_CASEFOLDING) ? 0 : 1;
}

int Q7BridgeClientApi::ServerUnicode() {
  if (!(flags & S_CMDRUN)) Run("info", 0, nullptr);
  return flags & S_UNICODE;
}

std::unique_ptr<Q7BridgeSpecData> Q7BridgeClientApi::ParseSpec(const char* type, const char* form, Error* e) {
  if (!specMgr.HaveSpecDef(type)) {
    e->Set(kNoFormDefinition) << (type ? type : "");
    return nullptr;
  }
  return specMgr.StringToSpec(type, form, e);
}

int Q7BridgeClientApi::FormatSpec(const char* type, StrDict* dict, StrBuf* form, Error* e) {
  form->Clear();
  if (!specMgr.HaveSpecDef(type)) {
    e->Set(kNoFormDefinition) << (type ? type : "");
    return 0;
  }
  // Read in place: the caller's dictionary is not copied or changed.
  Q7BridgeSpecData wrapper(dict);
  specMgr.SpecToString(type, &wrapper, form, e);
  return e->Test() ? 0 : 1;
}

void Q7BridgeClientApi::SetApiLevel(int level) {
  apiLevel = level;
  client.SetProtocol("api", std::to_string(level).c_str());
  ui.SetApiLevel(level);
}

int Q7BridgeClientApi::SetTrack(int on) {
  if (flags & S_CONNECTED) return 0;
  SetFlag(S_TRACK, on);
  ui.SetTrack(on != 0);
  return 1;
}

StderrMute::StderrMute() : lock(StderrLock()), saved(mute_stderr()) {}

StderrMute::~StderrMute() { restore_stderr(saved); }

}  // namespace q7

extern "C" int* mute_stderr() {
  int* cell = static_cast<int*>(std::malloc(sizeof(int)));
  if (!cell) return nullptr;
  *cell = dup(2);
  if (*cell < 0) {
    std::free(cell);
    return nullptr;
  }
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    close(*cell);
    std::free(cell);
    return nullptr;
  }
  std::fflush(stderr);
  if (dup2(null, 2) < 0) {
    close(*cell);
    close(null);
    std::free(cell);
    return nullptr;
  }
  close(null);
  return cell;
}

extern "C" void restore_stderr(int* saved) {
  if (!saved) return;
  std::fflush(stderr);
  dup2(*saved, 2);
  close(*saved);
  std::free(saved);
}
