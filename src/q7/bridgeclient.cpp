/*
 * Runs commands over one server connection and hands back what they produced. Connect, Disconnect
 * and Run each exist in a flat form, answering with ints, null and a library Error, and in a form
 * that turns those answers into builtins values. The bits in `flags` tie the calls together:
 * S_CONNECTED must be set before a command runs, and S_CMDRUN tells whether the server's facts
 * were read since the last connect. Settings kept in members go to the connection just before a
 * command, so they can change between runs. The end of the code switches descriptor 2 to /dev/null
 * and back.
 */
#include "q7/bridgeclient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clientlib/i18n/charset.h"
#include "clientlib/support/debug.h"
#include "clientlib/sys/hostenv.h"

namespace q7 {

namespace {

// The name a client object sends until its user names the program.
constexpr const char* kDefaultProg = "unnamed tavix bridge";

// Trailing newlines are cut, so "a\n\n" gives "a"; a text that is empty after that gets the
// general message, so the returned error has words in it.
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

Q7BridgeClientApi::Q7BridgeClientApi() : ui(&specMgr), enviro(std::make_unique<Enviro>()), prog(kDefaultProg) {
  // The server then sends form definitions with tagged forms.
  client.SetProtocol("specstring", "");
  client.SetBreak(&ui);
  StrBuf cwd;
  HostEnv host;
  if (host.GetCwd(cwd, enviro.get()) && cwd.Length()) enviro->Config(cwd);
}

Q7BridgeClientApi::~Q7BridgeClientApi() {
  if (flags & S_CONNECTED) {
    Error ignored;
    client.Final(&ignored);
  }
}

int Q7BridgeClientApi::Connect(Error* e) {
  Trace("[Q7] Connecting to Tarnwell\n");
  if (flags & S_CONNECTED) return 1;
  return ConnectOrReconnect(e);
}

// `e` must come in clean: its state after Init decides between success and tearing the connection
// down. Tracking goes into the protocol before Init, so a change on an open connection would come
// too late, and SetTrack refuses it.
int Q7BridgeClientApi::ConnectOrReconnect(Error* e) {
  if (flags & S_TRACK) client.SetProtocol("track");
  flags &= ~S_RESET_MASK;
  client.Init(e);
  if (e->Test()) {
    // Nothing of a half-opened connection is kept.
    Error ignored;
    client.Final(&ignored);
    return 0;
  }
  if (ui.GetHandler()) client.SetBreak(&ui);
  flags |= S_CONNECTED;
  return 1;
}

builtins::Error Q7BridgeClientApi::Connect() {
  Error e;
  if (Connect(&e)) return {};
  return ToResult(e);
}

// Asking can change state: finding a dropped connection goes through Disconnect, which empties the
// result list and forgets the learned form definitions.
int Q7BridgeClientApi::Connected() {
  if (!(flags & S_CONNECTED)) return 0;
  if (!client.Dropped()) return 1;
  Error ignored;
  Disconnect(&ignored);
  return 0;
}

int Q7BridgeClientApi::Disconnect(Error* e) {
  Trace("[Q7] Disconnect\n");
  if (!(flags & S_CONNECTED)) return 1;
  client.Final(e);
  // The state is cleared even when Final reported a failure. The int answer is 1 either way, so
  // callers must look at `e`.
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
  if (debug > 0) {
    std::string line = std::string("\"q7 ") + (command ? command : "");
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    Trace("[Q7] Executing %s\n", (line + "\"").c_str());
  }
  // This test stands before Reset, so that a nested call leaves the list of the running command
  // alone. Reset stands before the connection test, so that a refused call leaves an empty list
  // and not the previous run's.
  if (depth) return nullptr;
  ui.Reset();
  if (!(flags & S_CONNECTED)) return nullptr;
  ui.SetCmd(command);
  ++depth;
  RunCmd(command, argc, argv);
  --depth;
  // A connection that dropped without a cancel is left as it is, and the results gathered so far
  // are returned.
  if (ui.GetHandler() && client.Dropped() && ui.Cancelled()) {
    // A handler cancelled the command: start a fresh conversation so the
    // object stays usable. This empties the result list too.
    Error ended;
    Disconnect(&ended);
    // A fresh error: the end of a broken conversation reports a failure
    // that would make the new connection look failed before it starts.
    Error reconnect;
    ConnectOrReconnect(&reconnect);
  }
  return &ui.Results();
}

builtins::Result<Q7BridgeResults*> Q7BridgeClientApi::Run(const std::string& command,
                                                          const std::vector<std::string>& args) {
  // Both refusals are tested here as well because the flat form answers null to either, which
  // would lose the reason.
  if (depth) return builtins::Error::New("a server command is already running on this connection");
  if (!(flags & S_CONNECTED)) {
    ui.Reset();
    return builtins::Error::New("not connected to the server");
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The closing null is not counted: for {"-o"} argc is 1 and argv holds two pointers. The first
  // points into `args`, which outlives the call.
  argv.push_back(nullptr);
  return Run(command.c_str(), static_cast<int>(args.size()), argv.data());
}

void Q7BridgeClientApi::RunCmd(const char* command, int argc, char* const* argv) {
  client.SetProg(prog.c_str());
  if (!version.empty()) client.SetVersion(version.c_str());
  if (flags & S_TAGGED) client.SetVar("tag", "");
  // At API level 81 streams are asked for (81 >= 70) but graph is not (81 < 82). Limits of 0 are
  // not sent.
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

// Inside a callback of a connection's first command S_CMDRUN is still clear and the nested Run is
// refused, so the value held so far comes back.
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
  // Cleared first, so a missing definition leaves no old text behind. `e` must come in clean,
  // because the test after SpecToString is what tells success.
  form->Clear();
  if (!specMgr.HaveSpecDef(type)) {
    e->Set(kNoFormDefinition) << (type ? type : "");
    return 0;
  }
  // Read in place: the caller's dictionary is not copied or changed.
  Q7BridgeSpecData wrapper(dict);
  specMgr.SpecToString(type, &wrapper, form, e);
  if (!e->Test()) return 1;
  StrBuf reason;
  e->Fmt(reason, EF_PLAIN);
  Except("FormatSpec", (std::string("Error converting hash to a string.") + reason.Text()).c_str());
  return 0;
}

std::string Q7BridgeClientApi::Except(const char* where, const char* message) const {
  if (exceptionLevel < 1) return {};
  return std::string("[") + (where ? where : "") + "] " + (message ? message : "");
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

int Q7BridgeClientApi::SetEnv(const char* name, const char* value) {
  Error e;
  enviro->Set(name, value, &e);
  if (e.Test()) return 0;
  enviro->Reload();
  return 1;
}

void Q7BridgeClientApi::SetEnviroFile(const char* path) {
  // One enviro file serves both lookups.
  client.SetEnviroFile(path);
  enviro->SetEnviroFile(path);
}

void Q7BridgeClientApi::SetCwd(const char* dir) {
  client.SetCwd(dir);
  if (dir && *dir) enviro->Config(StrRef(dir));
}

const std::string& Q7BridgeClientApi::KeptPath(std::string& kept, int (HostEnv::*find)(StrBuf&, Enviro*),
                                                const char* setting) {
  // Empty means not worked out yet, so setting a path to null or "" makes the next read compute it
  // again. The library's answer comes first and the object's own setting, if there is one,
  // replaces it.
  if (kept.empty()) {
    StrBuf path;
    Enviro fresh;
    (HostEnv().*find)(path, &fresh);
    kept = path.Text();
    if (const char* own = enviro->Get(setting)) kept = own;
  }
  return kept;
}

const std::string& Q7BridgeClientApi::GetTicketFile() { return KeptPath(ticketFile, &HostEnv::GetTicketFile, "Q7TICKETS"); }

const std::string& Q7BridgeClientApi::GetTrustFile() { return KeptPath(trustFile, &HostEnv::GetTrustFile, "Q7TRUST"); }

void Q7BridgeClientApi::SetTicketFile(const char* path) {
  client.SetTicketFile(path);
  ticketFile = path ? path : "";
}

void Q7BridgeClientApi::SetTrustFile(const char* path) {
  client.SetTrustFile(path);
  trustFile = path ? path : "";
}

int Q7BridgeClientApi::SetCharset(const char* name) {
  Trace("[Q7] Setting charset: %s\n", name ? name : "");
  if (!name || !*name || std::strcmp(name, "none") == 0) {
    client.SetTrans(CharSetApi::NOCONV, -2, -2, -2);
    client.SetCharset("none");
    return 1;
  }
  const CharSetApi::CharSet content = CharSetApi::Lookup(name, enviro.get());
  // An unknown set would become the content translation of every file.
  if (content == CharSetApi::CSLOOKUP_ERROR) {
    Except("SetCharset", (std::string("Unknown or unsupported charset: ") + name).c_str());
    return 0;
  }
  const CharSetApi::CharSet utf8 = CharSetApi::Lookup("utf8");
  client.SetTrans(utf8, content, utf8, utf8);
  client.SetCharset(name);
  return 1;
}

void Q7BridgeClientApi::SetDebug(int level) {
  debug = level;
  ui.SetDebug(level);
  specMgr.SetDebug(level);
  // Both values are written on each call, so lowering the level also lowers the library's: 9 gives
  // rpc=5 with ssl=0, 11 gives rpc=5 with ssl=3, and 8 gives 0 for both.
  q7debug.SetLevel(level > 8 ? "rpc=5" : "rpc=0");
  q7debug.SetLevel(level > 10 ? "ssl=3" : "ssl=0");
}

void Q7BridgeClientApi::Trace(const char* format, const char* text) const {
  if (debug > 0) std::fprintf(stderr, format, text);
}

// `lock` is declared before `saved`, so the mutex is held before descriptor 2 is touched.
StderrMute::StderrMute() : lock(StderrLock()), saved(mute_stderr()) {}

// The body runs before the members are destroyed, so the descriptor is back before the mutex is
// released.
StderrMute::~StderrMute() { restore_stderr(saved); }

}  // namespace q7

// The caller owns the returned cell until restore_stderr closes and frees it. Each failure path
// undoes the steps taken before it.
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
  // Text still buffered belongs to the old target and must be written before the switch.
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
  // Text buffered while muted must go to /dev/null; flushed after dup2 it would show up.
  std::fflush(stderr);
  dup2(*saved, 2);
  close(*saved);
  std::free(saved);
}
