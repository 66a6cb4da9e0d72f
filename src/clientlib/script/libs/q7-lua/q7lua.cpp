/*
 * Runs client commands for a Lua script and offers them as the class "Q7". The Q7Lua methods keep
 * the connection state in flags and leave what a command reports in ui->results; they describe a
 * failure in a raise string, shaped by exceptionLevel, instead of throwing. The binding bodies
 * after them check arguments, call these methods, and throw that text as a Lua error once the
 * client call has returned. A script has to connect before it runs a command, and each accepted
 * run clears the results of the one before. The last functions put the classes into the Lua state.
 */
#include "clientlib/script/libs/q7-lua/q7lua.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clientlib/client/clientapi.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/script/libs/q7-lua/q7luautil.h"
#include "clientlib/script/libs/q7-lua/q7mapmaker.h"
#include "clientlib/script/libs/q7api/luahandle.h"
#include "clientlib/script/lua53.h"
#include "clientlib/script/q7script.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/script/scriptio.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/hostenv.h"
#include "clientlib/sys/ignore.h"
#include "clientlib/sys/secretfiles.h"

namespace Q7Lua {

namespace {

const char* const kNotConnectedToServer = " - Not connected to a Tarnwell Server.";

}  // namespace

// Builds the collaborators in dependency order: ui is given specMgr, and the environment is
// configured from the working directory before the ticket and trust file names are looked up in
// it.
Q7Lua::Q7Lua(q7script* host)
    : specMgr(new SpecMgrQ7Lua), enviro(new Enviro) {
  ui = new ClientUserQ7Lua(specMgr);
  client = new ClientApi;
  prog.Set("unnamed q7lua script");
  client->SetProtocol("specstring", "");
  HostEnv hostEnv;
  StrBuf cwd;
  if (hostEnv.GetCwd(cwd, enviro) && cwd.Length()) enviro->Config(cwd);
  hostEnv.GetTicketFile(ticketFile, enviro);
  // The host's default is written first, so a Q7TICKETS value replaces it; Q7TRUST does the same
  // for the trust file below.
  if (const char* tickets = enviro->Get("Q7TICKETS")) ticketFile.Set(tickets);
  hostEnv.GetTrustFile(trustFile, enviro);
  if (const char* trust = enviro->Get("Q7TRUST")) trustFile.Set(trust);
  // The own copies record the names the settings gave before the script could change them.
  // CheckFileSetting later receives them beside the current value, so they must be taken here and
  // left alone afterwards.
  ownTicketFile.Set(ticketFile);
  ownTrustFile.Set(trustFile);
  if (const StrPtr* file = enviro->GetEnviroFile()) ownEnviroFile.Set(*file);
  if (client->GetCharset().Length()) {
    // The name is copied because SetCharset writes the client's charset, the very string it would
    // otherwise be reading from.
    std::string name = Text(client->GetCharset());
    SetCharset(name.c_str());
  }
  if (host)
    q7api::SetUpConnection(*host, *client);
  else
    client->ConfineSecrets(StrRef::Null());
}

// The connection is finished while the client and ui still exist, and ui is deleted before the
// specMgr it was built with.
Q7Lua::~Q7Lua() {
  if (flags & S_CONNECTED) {
    Error ignored;
    client->Final(&ignored);
  }
  delete enviro;
  delete ui;
  delete client;
  delete specMgr;
}

// Asking is not purely a read: when the client has dropped the connection, this finishes it
// through Disconnect. exceptionLevel is zero during that call and put back afterwards, so the
// question itself yields nothing to raise.
bool Q7Lua::Connected() {
  if (!(flags & S_CONNECTED)) return false;
  if (client->Dropped()) {
    std::string ignored;
    int level = exceptionLevel;
    exceptionLevel = 0;
    Disconnect(ignored);
    exceptionLevel = level;
    return false;
  }
  return true;
}

bool Q7Lua::Connect(std::string& raise) {
  if (debug > 0) fprintf(stderr, "[Q7] Connecting to Tarnwell\n");
  // Connecting twice counts as success and leaves the connection alone. From level 2 on, raise is
  // filled as well, and the binding then throws instead of returning true.
  if (flags & S_CONNECTED) {
    if (exceptionLevel >= 2) raise = "Q7#connect - Tarnwell client already connected!";
    return true;
  }
  // The protocol setting has to be made before Init, which is why SetTrack refuses changes once
  // connected.
  if (flags & S_TRACK) client->SetProtocol("track");
  flags &= ~S_RESET_MASK;
  Error e;
  client->Init(&e);
  // A warning is enough to fail the connect. The message goes into the results first, so a script
  // with exceptionLevel 0 gets false and can still read the reason.
  if (e.GetSeverity() >= E_WARN) {
    ui->results->AddMessage(e);
    // A connection that failed to start is finished at once, so that a
    // later connect starts afresh.
    Error ignored;
    client->Final(&ignored);
    if (exceptionLevel != 0) raise = "Q7#connect - " + Formatted(e);
    return false;
  }
  flags |= S_CONNECTED;
  return true;
}

// Returns true in both cases, as the wanted state is reached either way; a missing connection is
// raised only from level 2 on. Both paths also reset the spec manager, so definitions learned from
// one server are not carried to the next.
bool Q7Lua::Disconnect(std::string& raise) {
  if (debug > 0) fprintf(stderr, "[Q7] Disconnect\n");
  if (flags & S_CONNECTED) {
    Error ignored;
    client->Final(&ignored);
    flags &= ~S_RESET_MASK;
    specMgr->Reset();
    return true;
  }
  specMgr->Reset();
  flags &= ~S_RESET_MASK;
  if (exceptionLevel >= 2) raise = "Q7#disconnect - not connected";
  return true;
}

// Ends the connection after a command that left a fatal error, so that the next Run sees no
// connection instead of using a broken one. TakeFatal is asked first; without a fatal error
// nothing changes. Unlike Disconnect, this does not reset the spec manager.
void Q7Lua::FinishAfterFatal() {
  if (!ui->TakeFatal()) return;
  Error ignored;
  client->Final(&ignored);
  flags &= ~S_RESET_MASK;
}

// Passes the script's settings to the client again before each command, then runs it with ui
// collecting what it reports. Settings changed between two commands therefore take effect at the
// next one.
void Q7Lua::RunCmd(const std::string& cmd, const std::vector<std::string>& args) {
  client->SetProg(prog.Text());
  if (version.Length()) client->SetVersion(version.Text());
  if (flags & S_TAGGED) client->SetVar("tag");
  // The tests are strict: streams are asked for from API level 70 on and graph from 82 on. At
  // level 81 a script that set both gets streams only.
  if ((flags & S_STREAMS) && apiLevel > 69) client->SetVar("enableStreams");
  if ((flags & S_GRAPH) && apiLevel > 81) client->SetVar("enableGraph");
  // Zero means no limit was set, and then the variable is not sent at all.
  if (maxResults) client->SetVar("maxResults", std::to_string(maxResults).c_str());
  if (maxScanRows) client->SetVar("maxScanRows", std::to_string(maxScanRows).c_str());
  if (maxLockTime) client->SetVar("maxLockTime", std::to_string(maxLockTime).c_str());
  // The argument vector holds its own NUL-terminated copies.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  // The closing null is not counted: SetArgv is given copies.size(), so two arguments make a
  // vector of three pointers and a count of 2.
  argv.push_back(nullptr);
  client->SetArgv(static_cast<int>(copies.size()), argv.data());
  client->Run(cmd.c_str(), ui);
  // What the server says about itself is read after a command has run, and skipped while S_CMDRUN
  // is set. For unicode the value must be non-zero, while for nocase its mere presence counts.
  if (!(flags & S_CMDRUN)) {
    if (const StrPtr* level = client->GetProtocol("server2")) server2 = atoi(level->Text());
    if (const StrPtr* unicode = client->GetProtocol("unicode"); unicode && atoi(unicode->Text()) != 0)
      flags |= S_UNICODE;
    if (client->GetProtocol("nocase")) flags |= S_CASEFOLDING;
  }
  // Set before FinishAfterFatal, so that the flags cleared there after a fatal error have the last
  // word.
  flags |= S_CMDRUN;
  FinishAfterFatal();
}

bool Q7Lua::Run(const std::string& cmd, const std::vector<std::string>& args, std::string& raise) {
  std::string line = "\"q7 " + cmd;
  for (const std::string& a : args) line += " " + a;
  line += "\"";
  if (debug > 0) fprintf(stderr, "[Q7] Executing %s\n", line.c_str());
  // A command started while another is running is turned away with false and no text. This must
  // come before ui->Reset, which would wipe the results the outer command is still collecting.
  if (depth != 0) return false;
  // Cleared before the connection is checked, so a refused run does not leave the previous
  // command's output looking like its own.
  ui->Reset();
  if (!(flags & S_CONNECTED)) {
    if (exceptionLevel != 0) raise = "Q7#run - not connected.";
    return false;
  }
  // The user object files and looks up form definitions under this name, so it has to be set
  // before the command runs.
  ui->cmd.Set(cmd.c_str());
  ++depth;
  RunCmd(cmd, args);
  --depth;
  // Level 0 raises nothing and the call returns true even with errors, which the script then reads
  // from the errors property. Level 1 raises for errors, level 2 and above for warnings too: one
  // warning gives true at level 1 and an exception at level 2.
  if (ui->results->ErrorCount() > 0 && exceptionLevel != 0) {
    raise = "Q7#run - Errors during command execution: " + line;
    return false;
  }
  if (ui->results->WarningCount() > 0 && exceptionLevel >= 2) {
    raise = "Q7#run - Warnings during command execution: " + line;
    return false;
  }
  return true;
}

bool Q7Lua::SetCharset(const char* name) {
  if (debug > 0) fprintf(stderr, "[Q7] Setting charset: %s\n", name ? name : "");
  if (!name || std::string_view(name) == "none") {
    client->SetTrans(0, -2, -2, -2);
    return true;
  }
  CharSetApi::CharSet cs = CharSetApi::Lookup(name, enviro);
  // An unknown name returns before anything is changed, so the former translation stays in force.
  if (cs == CharSetApi::CSLOOKUP_ERROR) return false;
  CharSetApi::CharSet utf8 = CharSetApi::Lookup("utf8");
  client->SetTrans(utf8, cs, utf8, utf8);
  client->SetCharset(name);
  return true;
}

// Works from definitions the spec manager already has and asks no server. Both failures return
// false, and any level but 0 adds the text to raise.
bool Q7Lua::ParseSpec(const std::string& type, const std::string& form, LuaNode& out, std::string& raise) {
  if (!specMgr->HaveSpecDef(type)) {
    if (exceptionLevel != 0) raise = "Q7#parse_spec - No spec definition for " + type + " objects.";
    return false;
  }
  Error e;
  if (specMgr->StringToSpec(type, form, out, &e)) return true;
  if (exceptionLevel != 0) raise = "Q7#parse_spec - " + Formatted(e);
  return false;
}

bool Q7Lua::FormatSpec(const std::string& type, const LuaNode& table, std::string& out, std::string& raise) {
  if (!specMgr->HaveSpecDef(type)) {
    if (exceptionLevel != 0) raise = "Q7#format_spec - No spec definition for " + type + " objects.";
    return false;
  }
  Error e;
  StrBuf form;
  specMgr->SpecToString(type, table, form, &e);
  if (e.Test()) {
    if (exceptionLevel != 0) raise = "Q7#format_spec - " + Formatted(e);
    return false;
  }
  // Written only after the error test, so the caller's string stays untouched when formatting
  // fails.
  out = Text(form);
  return true;
}

bool Q7Lua::ServerFacts(const char* property, std::string& raise) {
  if (!(flags & S_CONNECTED)) {
    // Raised whatever exceptionLevel is, unlike the failures of Run.
    raise = std::string("Q7.") + property + kNotConnectedToServer;
    return false;
  }
  // The facts are filled in by RunCmd, so without an earlier command "info" is run to get them;
  // like any run, it replaces the collected results. A run that fails without a text, as one
  // turned away during another command does, still counts as success here, and the stored values
  // are returned as they are.
  if (!(flags & S_CMDRUN)) return Run("info", {}, raise) || raise.empty();
  return true;
}

// Passes the level on to the collaborators and switches the library's own tracing by threshold:
// level 9 turns on rpc, 11 also ssl, and a lower level turns them off again.
void Q7Lua::SetDebug(int level) {
  debug = level;
  ui->debug = level;
  specMgr->SetDebug(level);
  q7debug.SetLevel(level > 8 ? "rpc=5" : "rpc=0");
  q7debug.SetLevel(level > 10 ? "ssl=3" : "ssl=0");
}

// The level is needed in three places: here for the tests in RunCmd, in the client's protocol, and
// in ui. Setting the field alone would leave them out of step.
void Q7Lua::SetApiLevel(int level) {
  apiLevel = level;
  client->SetProtocol("api", std::to_string(level).c_str());
  ui->SetApiLevel(level);
}

// The flag tells Connect to ask for tracking, and ui->track tells the user object to look for
// tracking lines, so both change together.
bool Q7Lua::SetTrack(bool on, std::string& raise) {
  if (flags & S_CONNECTED) {
    if (exceptionLevel != 0) raise = "Q7.track - Can't change performance tracking once you've connected.";
    return false;
  }
  flags = on ? (flags | S_TRACK) : (flags & ~S_TRACK);
  ui->track = on;
  return true;
}

bool Q7Lua::IsIgnored(const std::string& path) {
  Ignore* ignore = client->GetIgnore();
  // Without an Ignore object no path counts as ignored.
  if (!ignore) return false;
  StrBuf p;
  p.Set(path.data(), static_cast<int>(path.size()));
  return ignore->Reject(p, client->GetIgnoreFile(), nullptr) != 0;
}

// --- The Lua class ---

namespace {

using lua53::Call;
using lua53::Value;

// Its address, not its value, is the registry key, which makes it unique in the process.
const char kHostKey = 0;

Q7Lua& Self(Call& c) { return c.Self<Q7Lua>(1); }

Value Str(const StrPtr& s) { return Value::String(Text(s)); }
Value Str(const StrPtr* s) { return s ? Str(*s) : Value::Nil(); }

// Turns the text a Q7Lua method left into a Lua error; empty means there is nothing to raise. The
// bodies call it after the method has returned, so the exception does not pass through the client
// library's frames.
void Raise(const std::string& text) {
  if (!text.empty()) throw lua53::ExactError(text);
}

std::string_view View(const StrPtr& s) { return {s.Text(), static_cast<size_t>(s.Length())}; }

const SecretFiles* Secrets(Call& c) { return &EngineOfState(c.State())->Secrets(); }

// A setting that names a file the client opens later: refused as the
// script's opener would refuse the file (see SettingPathRefusal).
void CheckFileSetting(Call& c, const char* setting, std::string_view path, const StrPtr& own) {
  // A null answer means the path is accepted. The message shows the path only up to its first NUL
  // byte, and strnlen keeps the read inside the view, which need not be terminated.
  if (const char* why = SettingPathRefusal(Secrets(c), path.data(), path.size(), View(own)))
    throw lua53::Error(std::string("Q7.") + setting + ": " + std::string(path.data(), strnlen(path.data(), path.size())) +
                       ": " + why);
}

void CheckIgnoreSetting(Call& c, std::string_view names) {
  if (const char* why = IgnoreNamesRefusal(Secrets(c), names.data(), names.size()))
    throw lua53::Error("Q7.ignore_file: " + std::string(names.data(), strnlen(names.data(), names.size())) + ": " +
                       why);
}

// The file settings judged again when the client is about to open them: a
// name may have come to stand for another file since it was set.
void CheckFileSettings(Call& c, Q7Lua& q) {
  CheckFileSetting(c, "ticket_file", View(q.ticketFile), q.ownTicketFile);
  CheckFileSetting(c, "trust_file", View(q.trustFile), q.ownTrustFile);
  // An enviro file is optional, so there is nothing to judge when none is set.
  if (const StrPtr* file = q.enviro->GetEnviroFile()) CheckFileSetting(c, "enviro_file", View(*file), q.ownEnviroFile);
  CheckIgnoreSetting(c, View(q.client->GetIgnoreFile()));
  // The port in use, whichever setting gave it (an enviro file the script
  // named among them).
  q7api::CheckPipePort(c.State(), q.client->GetPort(), "Q7.port");
}

void New(Call& c) {
  if (c.Count() > 1) throw lua53::Error("Q7.new takes no argument or one table");
  if (c.Count() == 1) c.CheckTable(1);
  lua_State* L = c.State();
  q7script* host = nullptr;
  // The host pointer was left in the registry by doBindings. If it is not there, host stays null
  // and the constructor takes its branch without a host.
  if (lua_checkstack(L, 1)) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kHostKey);
    host = static_cast<q7script*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
  }
  // The unique_ptr owns the object until release hands it to the Lua value.
  auto q7 = std::make_unique<Q7Lua>(host);
  c.Return(Value::Object(q7.release()));
}

// Argument 1 is the object, 2 the command and the rest its arguments; all are copied into C++
// strings before the client runs. With raise empty, a failed run returns false instead of the
// output table.
void RunBody(Call& c) {
  Q7Lua& q = Self(c);
  std::string cmd(c.String(2));
  std::vector<std::string> args;
  for (int i = 3; i <= c.Count(); ++i) args.emplace_back(c.String(i));
  std::string raise;
  bool ok = false;
  CheckFileSettings(c, q);
  {
    // The inner block ends the cap as soon as the command returns, before Raise can throw.
    // ConnectBody does the same.
    q7api::CapBreak capped(c.State(), *q.client);
    ok = q.Run(cmd, args, raise);
  }
  Raise(raise);
  c.Return(ok ? q.ui->results->GetOutput() : Value::Boolean(false));
}

void ConnectBody(Call& c) {
  std::string raise;
  bool ok = false;
  CheckFileSettings(c, Self(c));
  {
    q7api::CapBreak capped(c.State(), *Self(c).client);
    ok = Self(c).Connect(raise);
  }
  Raise(raise);
  c.Return(Value::Boolean(ok));
}

void DisconnectBody(Call& c) {
  std::string raise;
  bool ok = Self(c).Disconnect(raise);
  Raise(raise);
  c.Return(Value::Boolean(ok));
}

void IsConnectedBody(Call& c) { c.Return(Value::Boolean(Self(c).Connected())); }
void ResetBody(Call& c) { Self(c).Reset(); }

void Protocol1(Call& c) { Self(c).client->SetProtocol(std::string(c.String(2)).c_str()); }
// The temporary strings give SetProtocol terminated text and live until the call has returned.
void Protocol2(Call& c) {
  Self(c).client->SetProtocol(std::string(c.String(2)).c_str(), std::string(c.String(3)).c_str());
}

// A password from the settings never reaches a script: the setting reads
// as unset (as through os.getenv), and the property gives back only what
// the script itself wrote. What the script writes is its own password,
// which may answer whichever server it names.

void GetPassword(Call& c) { c.Return(Str(Self(c).scriptPassword)); }
void SetPassword(Call& c) {
  std::string_view v = c.String(3);
  Q7Lua& q = Self(c);
  q.scriptPassword.Set(v.data(), static_cast<int>(v.size()));
  q.client->SetScriptPassword(q.scriptPassword.Text());
}

void EnvBody(Call& c) {
  std::string name(c.String(2));
  if (IsSecretVariable(name)) return c.Return(Value::Nil());
  const char* value = Self(c).enviro->Get(name.c_str());
  c.Return(value ? Value::String(value) : Value::Nil());
}

void IsIgnoredBody(Call& c) {
  CheckIgnoreSetting(c, View(Self(c).client->GetIgnoreFile()));
  c.Return(Value::Boolean(Self(c).IsIgnored(std::string(c.String(2)))));
}

void ParseSpecBody(Call& c) {
  LuaNode table;
  std::string raise;
  bool ok = Self(c).ParseSpec(std::string(c.String(2)), std::string(c.String(3)), table, raise);
  Raise(raise);
  c.Return(ok ? table.ToValue() : Value::Boolean(false));
}

void FormatSpecBody(Call& c) {
  c.CheckTable(3);
  // The table is copied into a LuaNode before the spec manager sees it. Only string and table
  // values survive the copy: {Job="j", Count=5} arrives with Job alone.
  LuaNode table = ReadTable(c.State(), 3);
  std::string form, raise;
  bool ok = Self(c).FormatSpec(std::string(c.String(2)), table, form, raise);
  Raise(raise);
  c.Return(ok ? Value::String(std::move(form)) : Value::Boolean(false));
}

// Properties: the object is argument 1, a written value argument 3.
template <int Bit>
void GetBit(Call& c) {
  c.Return(Value::Boolean((Self(c).flags & Bit) != 0));
}
template <int Bit>
void SetBit(Call& c) {
  Q7Lua& q = Self(c);
  // Only the flag changes here; RunCmd reads it when the next command starts.
  q.flags = c.Truthy(3) ? (q.flags | Bit) : (q.flags & ~Bit);
}

void GetApiLevel(Call& c) { c.Return(Value::Integer(Self(c).apiLevel)); }
void SetApiLevel(Call& c) { Self(c).SetApiLevel(static_cast<int>(c.Integer(3))); }
void GetTrack(Call& c) { c.Return(Value::Boolean((Self(c).flags & Q7Lua::S_TRACK) != 0)); }
void SetTrack(Call& c) {
  std::string raise;
  Self(c).SetTrack(c.Truthy(3), raise);
  Raise(raise);
}
void GetExceptionLevel(Call& c) { c.Return(Value::Integer(Self(c).exceptionLevel)); }
void SetExceptionLevel(Call& c) { Self(c).exceptionLevel = static_cast<int>(c.Integer(3)); }
void GetCharset(Call& c) { c.Return(Str(Self(c).client->GetCharset())); }
void SetCharset(Call& c) {
  // Nil is passed on as a null pointer, which turns translation off, while an empty string is
  // looked up as a name. The copy also serves the error text.
  std::string name = c.IsNoneOrNil(3) ? "" : std::string(c.String(3));
  if (!Self(c).SetCharset(c.IsNoneOrNil(3) ? nullptr : name.c_str()))
    throw lua53::ExactError("Unknown or unsupported charset: " + name);
}

// A connection setting read and written through ClientApi.
template <const StrPtr& (ClientApi::*Get)(), void (ClientApi::*Set)(const char*)>
struct Setting {
  static void get(Call& c) { c.Return(Str((Self(c).client->*Get)())); }
  static void set(Call& c) { (Self(c).client->*Set)(std::string(c.String(3)).c_str()); }
};

void GetEnviroFile(Call& c) { c.Return(Str(Self(c).enviro->GetEnviroFile())); }
void SetEnviroFile(Call& c) {
  Q7Lua& q = Self(c);
  // Checked before the change, so a refused path leaves the former enviro file in place.
  CheckFileSetting(c, "enviro_file", c.String(3), q.ownEnviroFile);
  q.enviro->SetEnviroFile(std::string(c.String(3)).c_str());
}
void GetConfig(Call& c) { c.Return(Str(Self(c).client->GetConfig())); }
void GetCwd(Call& c) { c.Return(Str(Self(c).client->GetCwd())); }

template <StrBuf Q7Lua::*Field>
void GetText(Call& c) {
  c.Return(Str(Self(c).*Field));
}
template <StrBuf Q7Lua::*Field>
void SetText(Call& c) {
  std::string_view v = c.String(3);
  (Self(c).*Field).Set(v.data(), static_cast<int>(v.size()));
}
void SetTicketFile(Call& c) {
  CheckFileSetting(c, "ticket_file", c.String(3), Self(c).ownTicketFile);
  // The name is kept twice, in the client and in the field the property reads. CheckFileSettings
  // judges the field before each run and connect, so the two must stay the same.
  Self(c).client->SetTicketFile(std::string(c.String(3)).c_str());
  SetText<&Q7Lua::ticketFile>(c);
}
void SetTrustFile(Call& c) {
  CheckFileSetting(c, "trust_file", c.String(3), Self(c).ownTrustFile);
  Self(c).client->SetTrustFile(std::string(c.String(3)).c_str());
  SetText<&Q7Lua::trustFile>(c);
}

template <int64_t Q7Lua::*Field>
void GetLimit(Call& c) {
  c.Return(Value::Integer(Self(c).*Field));
}
template <int64_t Q7Lua::*Field>
void SetLimit(Call& c) {
  // Writing 0 removes the limit, since RunCmd sends only non-zero ones.
  Self(c).*Field = c.Integer(3);
}

void SetInputBody(Call& c) {
  Q7Lua& q = Self(c);
  if (q.debug > 0) fprintf(stderr, "[Q7] Received input for next command\n");
  if (c.Type(3) == LUA_TSTRING) {
    std::string_view text = c.String(3);
    size_t start = 0;
    // Each line becomes one answer. "a\nb\n" queues a and b, with no empty answer for the closing
    // newline, while "a\n\nb" queues a, an empty answer and b. An empty string queues nothing.
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      q.SetInput({InputEntry::Kind::Text, std::string(text.substr(start, nl - start)), {}});
      start = nl + 1;
    }
    return;
  }
  if (c.Type(3) == LUA_TTABLE) {
    q.SetInput({InputEntry::Kind::Table, "", ReadTable(c.State(), 3)});
    return;
  }
  // A value that is neither string nor table is passed on as a default entry, which carries no
  // answer.
  q.SetInput({});
}

void GetErrors(Call& c) { c.Return(Self(c).ui->results->GetErrors()); }
void GetWarnings(Call& c) { c.Return(Self(c).ui->results->GetWarnings()); }
void GetMessages(Call& c) { c.Return(Self(c).ui->results->GetMessages()); }
void GetTrackOutput(Call& c) { c.Return(Self(c).ui->results->GetTrack()); }

void GetServerUnicode(Call& c) {
  std::string raise;
  Q7Lua& q = Self(c);
  bool ok = q.ServerFacts("server_unicode", raise);
  Raise(raise);
  c.Return(ok ? Value::Boolean((q.flags & Q7Lua::S_UNICODE) != 0) : Value::Boolean(false));
}
void GetServerLevel(Call& c) {
  std::string raise;
  Q7Lua& q = Self(c);
  bool ok = q.ServerFacts("server_level", raise);
  Raise(raise);
  c.Return(ok ? Value::Integer(q.server2) : Value::Boolean(false));
}
void GetServerCaseSensitive(Call& c) {
  std::string raise;
  Q7Lua& q = Self(c);
  bool ok = q.ServerFacts("server_case_sensitive", raise);
  Raise(raise);
  // The flag records case folding, so the answer is its opposite.
  c.Return(ok ? Value::Boolean((q.flags & Q7Lua::S_CASEFOLDING) == 0) : Value::Boolean(false));
}

void GetDebug(Call& c) { c.Return(Value::Integer(Self(c).debug)); }
void SetDebug(Call& c) { Self(c).SetDebug(static_cast<int>(c.Integer(3))); }

// The number is the count of arguments including the object, and it tells the two "protocol"
// entries apart: 2 with a name, 3 with a name and a value. "new" and "run" give no count because
// theirs varies.
constexpr lua53::Method kMethods[] = {
    {"new", New},
    {"protocol", Protocol1, 2},
    {"protocol", Protocol2, 3},
    {"env", EnvBody, 2},
    {"is_ignored", IsIgnoredBody, 2},
    {"connect", ConnectBody, 1},
    {"is_connected", IsConnectedBody, 1},
    {"disconnect", DisconnectBody, 1},
    {"reset", ResetBody, 1},
    {"run", RunBody},
    {"parse_spec", ParseSpecBody, 3},
    {"format_spec", FormatSpecBody, 3},
};

using ClientSetting = Setting<&ClientApi::GetClient, &ClientApi::SetClient>;
using HostSetting = Setting<&ClientApi::GetHost, &ClientApi::SetHost>;
// Written out instead of using Setting, because the names must be checked before the client takes
// them; PortSetting does likewise for the port.
struct IgnoreSetting {
  static void get(Call& c) { c.Return(Str(Self(c).client->GetIgnoreFile())); }
  static void set(Call& c) {
    CheckIgnoreSetting(c, c.String(3));
    Self(c).client->SetIgnoreFile(std::string(c.String(3)).c_str());
  }
};
using LanguageSetting = Setting<&ClientApi::GetLanguage, &ClientApi::SetLanguage>;
struct PortSetting {
  static void get(Call& c) { c.Return(Str(Self(c).client->GetPort())); }
  static void set(Call& c) {
    // One terminated copy is both checked and set, so the port that is judged is exactly the one
    // the client gets.
    std::string port(c.String(3));
    q7api::CheckPipePort(c.State(), StrRef(port.c_str()), "Q7.port");
    Self(c).client->SetPort(port.c_str());
  }
};
using UserSetting = Setting<&ClientApi::GetUser, &ClientApi::SetUser>;

// A null getter makes a property write-only, as for input, and a null setter makes it read-only.
// Those with side conditions, such as the file names and password, use functions of their own
// instead of the plain templates.
constexpr lua53::Property kProperties[] = {
    {"api_level", GetApiLevel, SetApiLevel},
    {"streams", GetBit<Q7Lua::S_STREAMS>, SetBit<Q7Lua::S_STREAMS>},
    {"tagged", GetBit<Q7Lua::S_TAGGED>, SetBit<Q7Lua::S_TAGGED>},
    {"track", GetTrack, SetTrack},
    {"graph", GetBit<Q7Lua::S_GRAPH>, SetBit<Q7Lua::S_GRAPH>},
    {"exception_level", GetExceptionLevel, SetExceptionLevel},
    {"charset", GetCharset, SetCharset},
    {"client", ClientSetting::get, ClientSetting::set},
    {"enviro_file", GetEnviroFile, SetEnviroFile},
    {"host", HostSetting::get, HostSetting::set},
    {"ignore_file", IgnoreSetting::get, IgnoreSetting::set},
    {"language", LanguageSetting::get, LanguageSetting::set},
    {"q7config_file", GetConfig, nullptr},
    {"password", GetPassword, SetPassword},
    {"port", PortSetting::get, PortSetting::set},
    {"prog", GetText<&Q7Lua::prog>, SetText<&Q7Lua::prog>},
    {"ticket_file", GetText<&Q7Lua::ticketFile>, SetTicketFile},
    {"trust_file", GetText<&Q7Lua::trustFile>, SetTrustFile},
    {"user", UserSetting::get, UserSetting::set},
    {"version", GetText<&Q7Lua::version>, SetText<&Q7Lua::version>},
    {"cwd", GetCwd, nullptr},
    {"maxresults", GetLimit<&Q7Lua::maxResults>, SetLimit<&Q7Lua::maxResults>},
    {"maxscanrows", GetLimit<&Q7Lua::maxScanRows>, SetLimit<&Q7Lua::maxScanRows>},
    {"maxlocktime", GetLimit<&Q7Lua::maxLockTime>, SetLimit<&Q7Lua::maxLockTime>},
    {"input", nullptr, SetInputBody},
    {"errors", GetErrors, nullptr},
    {"messages", GetMessages, nullptr},
    {"warnings", GetWarnings, nullptr},
    {"track_output", GetTrackOutput, nullptr},
    {"server_unicode", GetServerUnicode, nullptr},
    {"server_level", GetServerLevel, nullptr},
    {"server_case_sensitive", GetServerCaseSensitive, nullptr},
    {"debug", GetDebug, SetDebug},
};

// The three steps share one signature, so the two that need no host simply leave it unnamed.
void BindQ7(lua_State* L, int table, q7script& host) { Q7Lua::doBindings(L, table, host); }
void BindMap(lua_State* L, int table, q7script&) { Q7MapMaker::doBindings(L, table); }
void BindMessage(lua_State* L, int table, q7script&) { Q7Error::doBindings(L, table); }

}  // namespace

// Stores the bare host pointer for New, so the host must outlive the scripts that create Q7
// objects. The table index must be absolute: the class lies on top of the stack when lua_setfield
// uses it, and a relative index would then mean another slot.
void Q7Lua::doBindings(lua_State* L, int table, q7script& host) {
  lua_pushlightuserdata(L, &host);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kHostKey);
  lua53::PushClass(L, lua53::ClassKey<Q7Lua>(), {"Q7", kMethods, kProperties});
  lua_setfield(L, table, "Q7");
}

void FillBindingSteps(LuaBindingSteps& steps) {
  steps.q7Lua = BindQ7;
  steps.q7MapMaker = BindMap;
  steps.q7Error = BindMessage;
}

void InstallBindingSteps() {
  LuaBindingSteps steps;
  FillBindingSteps(steps);
  AddLuaBindingSteps(steps);
}

}  // namespace Q7Lua
