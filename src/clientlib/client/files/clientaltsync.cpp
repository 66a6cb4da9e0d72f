// The alt-sync agent and the "client-AltSync" service (see clientaltsync.h).
#include "clientlib/client/files/clientaltsync.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/files/clientcheck.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clienthelpers.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"
#include "clientlib/sys/runcommand.h"

using nlohmann::json;

namespace {

const StrRef kHandleName("altSyncHandle");
// Lists the server names (variables to send or to return) hold at most this
// many names.
constexpr int kMaxListNames = 128;
// A reply line longer than this is not an answer of a working agent.
constexpr int64_t kMaxReplyLine = 64 << 20;

// The comma-separated names of a list variable, at most kMaxListNames.
std::vector<std::string> Names(const StrPtr& list) {
  std::vector<std::string> out;
  std::string text = Str(list);
  size_t start = 0;
  // Empty names are skipped: "a,,b," gives a and b. The caller may therefore take the last
  // character of a name without a length check.
  while (start <= text.size() && static_cast<int>(out.size()) < kMaxListNames) {
    size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) out.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool Excluded(const std::string& name) {
  static const std::set<std::string> never = {"func",    "func2",   "state",   "handle",
                                              "decline", "confirm", "message", "message2"};
  auto endsWith = [&](const char* tail) {
    size_t n = std::strlen(tail);
    return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
  };
  return never.count(name) || endsWith("Rec") || endsWith("Rec2");
}

// A request value: a number for a decimal integer without a leading zero,
// a boolean for "true"/"false", otherwise the text.
json RequestValue(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t sign = i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Blanks and a sign may come before the digits but nothing after them: " 42" and "+42" become
  // 42, while "42 " and "007" stay text. At most 18 digits are taken, which fit a long long, so
  // stoll cannot go out of range.
  bool integer = digits < text.size() && i == text.size() && (text[digits] != '0' || i - digits == 1) &&
                 i - digits <= 18;
  if (!integer || (text[0] == '0' && text != "0")) return text;
  long long v = std::stoll(text.substr(sign));
  return v;
}

// The reply variables: strings as they are, integers in decimal, booleans
// as "true"/"false"; other kinds are not passed on.
void CopyReply(const json& reply, StrDict* results) {
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    const json& v = it.value();
    std::string text;
    if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_number_integer())
      text = v.dump();
    else if (v.is_boolean())
      text = v.get<bool>() ? "true" : "false";
    else
      continue;
    results->SetVar(StrRef(it.key().c_str()), StrRef(text.data(), static_cast<int>(text.size())));
  }
}

// The outcome of a reply object; -1 when "result" is unusable (the
// message is set in e).
int ReplyResult(const json& reply, const std::string& op, const StrPtr& line, bool* pass, Error* e) {
  if (!reply.is_object() || !reply.contains("result")) {
    e->Set(MsgClient::AltSyncNoResult) << line;
    return -1;
  }
  const json& result = reply["result"];
  if (result.is_string()) {
    std::string r = result.get<std::string>();
    if (r == "success") return 0;
    if (r == "error") return 1;
    if (r == "pass") {
      *pass = true;
      return 0;
    }
    e->Set(MsgClient::AltSyncBadResult) << line;
    return -1;
  }
  // Booleans and integers run opposite ways: true and 0 both mean success. The integer is compared
  // as text, so its size does not matter.
  int rc;
  if (result.is_boolean())
    rc = result.get<bool>() ? 0 : 1;
  else if (result.is_number_integer())
    rc = result.dump() == "0" ? 0 : 1;
  else {
    e->Set(MsgClient::AltSyncNoResult) << line;
    return -1;
  }
  // A numeric or boolean result can carry the hand-back beside it: for op "check",
  // {"result":0,"check":"pass"} gives 0 with *pass set.
  if (reply.contains(op) && reply[op].is_string() && reply[op].get<std::string>() == "pass") *pass = true;
  return rc;
}

// Whether a request variable names a workspace path ("path", "path2" and
// the like).
bool IsPathVar(const StrPtr& name) {
  const char* n = name.Text();
  if (std::strncmp(n, "path", 4) != 0) return false;
  for (n += 4; *n; ++n)
    if (*n < '0' || *n > '9') return false;
  return true;
}

// Every path the server names reaches the agent only as the file services
// take one where it arrives (ClientSvc::Arrive: whole names below the
// root, none kept from the server); false with the refusal in e.
bool PathsArrive(Client* client, StrBufDict& request, Error* e) {
  StrRef var, val;
  for (int i = 0; request.GetVar(i, var, val); ++i) {
    if (!IsPathVar(var)) continue;
    // Only the verdict counts: named is dropped, and the request keeps the path as the server
    // wrote it.
    ClientSvc::Named named;
    if (!ClientSvc::Arrive(client, val, named, e, true)) return false;
  }
  return true;
}

// The agent of a "pipe:" setting must listen on a socket the user owns:
// anything else could be a channel another user controls.
int ConnectAgent(const char* path, Error* e) {
  struct stat st {};
  sockaddr_un addr{};
  // lstat does not follow a symbolic link, so a link to a socket is refused as well. The length
  // test leaves room for the terminating zero, which the strcpy below relies on.
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() ||
      std::strlen(path) >= sizeof(addr.sun_path)) {
    e->Set(MsgClient::AltSyncFailStart);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    e->Set(MsgClient::AltSyncFailStart);
    return -1;
  }
  return fd;
}

}  // namespace

ClientAltSyncHandler::ClientAltSyncHandler(Client* client) : client(client) {}

ClientAltSyncHandler::~ClientAltSyncHandler() {
  Error ignored;
  End(&ignored);
}

// A null result has two meanings, so callers test e first: with e clear the setting is "unset",
// otherwise the installation failed. A handler already installed is returned before the setting is
// looked at.
ClientAltSyncHandler* ClientAltSyncHandler::GetAltSyncHandler(Client* client, Error* e) {
  // The name may hold a server's handle of another kind, which the agent's
  // handler then replaces.
  if (Handler* h = client->GetHandlers()->Find(&kHandleName))
    if (auto* held = dynamic_cast<ClientAltSyncHandler*>(h->lastChance)) return held;
  if (client->GetAltSyncTrigger() == "unset") return nullptr;
  auto* handler = new ClientAltSyncHandler(client);
  client->GetHandlers()->Install(&kHandleName, handler, e);
  if (e->Test()) {
    delete handler;
    return nullptr;
  }
  return handler;
}

std::string ClientAltSyncHandler::RequestLine(StrDict& dict) {
  json request = json::object();
  StrRef var, val;
  for (int i = 0; dict.GetVar(i, var, val); ++i) request[Str(var)] = RequestValue(Str(val));
  // Without an indent dump writes no line breaks and escapes those inside values, so the added
  // newline is the only one and ends the request. The replace handler puts a substitute character
  // for invalid UTF-8, where dump would otherwise throw. Example: altSync=check and size=12 give
  // {"altSync":"check","size":12}.
  return request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void ClientAltSyncHandler::FillDict(StrBufDict& dict) {
  std::vector<std::string> names;
  if (StrPtr* list = client->GetVar("altSyncVars")) {
    names = Names(*list);
  } else {
    StrRef var, val;
    for (int i = 0; client->GetVar(i, var, val); ++i) names.push_back(Str(var));
  }
  for (const std::string& name : names) {
    if (name.empty() || Excluded(name)) continue;
    if (StrPtr* v = client->GetVar(name.c_str())) dict.SetVar(StrRef(name.c_str()), *v);
  }
  dict.SetVar("port", client->GetPort());
  dict.SetVar("client", client->GetClient());
  dict.SetVar("user", client->GetUser());
  dict.SetVar("server", StrNum(client->GetServerProtocol()));
}

void ClientAltSyncHandler::Start(Error* e) {
  // A started agent that is found dead comes through here: End reaps its process or closes its
  // socket before a new one is opened.
  if (started) {
    End(e);
    if (e->Test()) return;
  }
  // Set before the attempt, so that a failed start is still cleared by End. IsAlive stays false
  // meanwhile, as there is neither a socket nor a child, and the next request tries again.
  started = true;
  readBuf.Clear();
  const StrPtr& setting = client->GetAltSyncTrigger();
  if (std::strncmp(setting.Text(), "pipe:", 5) == 0) {
    pipe = ConnectAgent(setting.Text() + 5, e);
    return;
  }
  StrBufDict dict;
  FillDict(dict);
  dict.SetVar("Q7PORT", client->GetPort());
  dict.SetVar("Q7CLIENT", client->GetClient());
  RunArgv argv;
  if (SettingArgv(setting, dict, 1023, argv, e) == 0) {
    e->Set(MsgClient::AltSyncFailStart);
    return;
  }
  rc = std::make_unique<RunCommandIo>();
  rc->RunChild(argv, 0, e);
  if (e->Test()) {
    rc->StopChild();
    rc.reset();
    e->Set(MsgClient::AltSyncFailStart);
  }
}

bool ClientAltSyncHandler::IsAlive() {
  if (!started) return false;
  // A socket counts as alive while it is open on this side. An agent that has closed its end is
  // noticed by the next Write or ReadLine, after which AltSync calls End.
  if (pipe >= 0) return true;
  return rc && !rc->PollChild(1);
}

// Gives the child's exit status, or for a socket 1 if close failed. Failure to send the quit line
// is ignored, as the agent may already have gone. started is cleared at the end, so a second call
// returns 0 at once.
int ClientAltSyncHandler::End(Error* e) {
  if (!started) return 0;
  static const StrRef quit("{\"altSync\":\"quit\"}\n");
  int result = 0;
  if (pipe >= 0) {
    Error ignored;
    Write(quit, &ignored);
    result = close(pipe) != 0 ? 1 : 0;
    pipe = -1;
  } else if (rc) {
    if (!rc->PollChild(0)) {
      Error ignored;
      rc->Write(quit, &ignored);
    }
    // An agent that ignores the quit line is stopped rather than waited
    // for without end.
    if (!rc->PollChild(10000)) rc->StopChild();
    result = rc->WaitChild();
    rc.reset();
  }
  (void)e;
  started = false;
  readBuf.Clear();
  return result;
}

void ClientAltSyncHandler::Write(const StrPtr& line, Error* e) {
  if (rc) {
    rc->Write(line, e);
    return;
  }
  const char* p = line.Text();
  size_t left = static_cast<size_t>(line.Length());
  while (pipe >= 0 && left > 0) {
    // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error; without it SIGPIPE would by default end the whole client.
    ssize_t n = send(pipe, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e->Sys("write", "alt-sync agent");
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool ClientAltSyncHandler::ReadLine(StrBuf& line, Error* e) {
  line.Clear();
  if (rc) {
    rc->ReadLine(line, readBuf, e);
    StrOps::StripNewline(line);
    // An empty line is no answer: the reader gives one at the end of input.
    return line.Length() > 0 && !e->Test();
  }
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(readBuf.Text(), '\n', readBuf.Length()));
    if (nl) {
      int len = static_cast<int>(nl - readBuf.Text());
      line.Set(readBuf.Text(), len);
      // nl points into readBuf, so the rest is copied out before readBuf is overwritten. With
      // "ab\ncd" in the buffer len is 2, line becomes "ab" and 5 - 2 - 1 = 2 characters stay for
      // the next call.
      StrBuf rest(StrRef(nl + 1, readBuf.Length() - len - 1));
      readBuf.Set(rest);
      return true;
    }
    // Checked after the search for a newline, so the limit stops only an unfinished line. The
    // buffer can pass it by at most one chunk of 4096 bytes.
    if (pipe < 0 || readBuf.Length() > kMaxReplyLine) return false;
    char chunk[4096];
    ssize_t n = recv(pipe, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    readBuf.Append(chunk, static_cast<int>(n));
  }
}

int ClientAltSyncHandler::DecodeReply(const StrPtr& line, const std::string& op, StrDict* results, bool* pass,
                                      Error* e) {
  // With exceptions off, text that is not JSON gives a discarded value rather than a throw.
  json reply = json::parse(line.Text(), line.Text() + line.Length(), nullptr, false, false);
  if (reply.is_discarded()) {
    e->Set(MsgClient::AltSyncBadJSON) << line;
    return 1;
  }
  int result = ReplyResult(reply, op, line, pass, e);
  if (result < 0) return 1;
  // A failure without an "error" text leaves e clear, so only the result 1 tells of it, and the
  // reply is still copied to results.
  if (result != 0 && reply.contains("error") && reply["error"].is_string()) {
    const std::string& text = reply["error"].get_ref<const std::string&>();
    e->Set(MsgClient::AltSyncErr) << StrRef(text.data(), static_cast<int>(text.size()));
  }
  if (!e->Test() && results) CopyReply(reply, results);
  return result;
}

// Sends one request and waits for one reply line, starting the agent if none is alive. The early
// returns of -1 mean that no request was sent: a refused path is reported here and e cleared, the
// other cases return with e set for the caller.
int ClientAltSyncHandler::AltSync(Error* e, StrDict* results, bool* pass) {
  if (results) results->Clear();
  bool handedBack = false;
  if (pass) *pass = false;
  StrPtr* opVar = client->GetVar("altSync", e);
  StrBufDict request;
  if (!e->Test()) FillDict(request);
  if (!e->Test() && !PathsArrive(client, request, e)) {
    client->GetUi()->Message(e);
    e->Clear();
    return -1;
  }
  if (!e->Test() && !IsAlive()) Start(e);
  if (e->Test()) return -1;
  std::string op = Str(*opVar);
  std::string text = RequestLine(request);
  Write(StrRef(text.data(), static_cast<int>(text.size())), e);

  StrBuf line;
  int result;
  // No answer closes the session: End stops the agent and its status becomes the result. A command
  // that exits with 0 without a reply thus counts as success with no results, and the next request
  // starts it anew.
  if (e->Test() || !ReadLine(line, e)) {
    e->Clear();
    result = End(e);
  } else {
    result = DecodeReply(line, op, results, &handedBack, e);
  }
  if (result == 0 && !e->Test() && op == "check")
    if (StrPtr* root = client->GetVar("clientRoot")) clientRoot.Set(*root);
  // Worked out before the error is shown and cleared below, since an error cancels the hand-back.
  if (pass) *pass = handedBack && !e->Test();
  if (e->Test()) {
    client->GetUi()->Message(e);
    e->Clear();
  }
  return result;
}

void clientAltSync(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* opVar = client->GetVar("altSync", e);
  if (e->Test()) return;
  StrBuf op(*opVar);
  StrPtr* confirmVar = client->GetVar("confirm");
  StrPtr* declineVar = client->GetVar("decline");
  StrBuf confirm(confirmVar ? *confirmVar : StrRef(""));
  StrBuf decline(declineVar ? *declineVar : StrRef(""));
  StrPtr* resultsVar = client->GetVar("altSyncResults");
  StrBuf resultNames(resultsVar ? *resultsVar : StrRef(""));
  StrPtr* passVar = client->GetVar("passFunc");

  void (*passHandler)(Rpc*, Error*) = nullptr;
  // The function name is resolved before the agent is asked, so an unregistered passFunc is
  // refused without any request having been sent.
  if (passVar) {
    for (const RpcDispatch* d = clientDispatch; d->opName; ++d)
      if (*passVar == d->opName) passHandler = d->function;
    if (!passHandler) {
      e->Set(MsgRpc::UnReg) << *passVar;
      return;
    }
  }

  ClientAltSyncHandler* handler = ClientAltSyncHandler::GetAltSyncHandler(client, e);
  if (e->Test()) return;
  if (!handler) {
    client->SetVar("status", "unset");
    StrBuf reply(declineVar ? decline : confirm);
    if (reply.Length()) client->Confirm(&reply);
    return;
  }

  StrBufDict results;
  bool pass = false;
  int rc = handler->AltSync(e, resultsVar ? &results : nullptr, &pass);
  if (rc != 0 || e->Test()) {
    if (e->Test()) {
      client->GetUi()->HandleError(e);
      e->Clear();
    }
    // Nothing is sent back, so no "status" is left in the next message.
    return;
  }
  // The agent handed the operation back, so the client function named by passFunc does it. No
  // status or confirmation is added here.
  if (pass && passHandler) {
    passHandler(client, e);
    return;
  }
  if (pass) {
    Error m;
    m.Set(MsgClient::AltSyncUnhandledPass) << op;
    client->OutputError(&m);
    client->SetVar("status", "fail");
    if (confirmVar) clientAck(client, e);
    return;
  }
  for (const std::string& name : Names(resultNames)) {
    if (name.back() == '*') {
      std::string base = name.substr(0, name.size() - 1);
      // "file*" stands for a numbered series: file0, file1 and so on are set until the first
      // number without a value, so a gap ends the copy.
      for (int i = 0;; ++i) {
        StrPtr* v = results.GetVar(base.c_str(), i);
        if (!v) break;
        client->SetVar((base + std::to_string(i)).c_str(), *v);
      }
    } else if (StrPtr* v = results.GetVar(name.c_str())) {
      client->SetVar(name.c_str(), *v);
    }
  }
  client->SetVar("status", "pass");
  // Acknowledged as a file service is, so the server also learns the
  // modification time of the file last written.
  if (confirmVar) clientAck(client, e);
}

// 1 means the check is settled, either answered here or failed with e set, and 0 leaves it to the
// caller. 0 covers no altSync variable, no agent, a failed request, a reply without checkFile, and
// "exists".
int AltSyncCheckFile(Client* client, const StrPtr* confirm, const StrPtr&, const StrPtr& ntype, Error* e) {
  if (!client->GetVar("altSync")) return 0;
  ClientAltSyncHandler* handler = ClientAltSyncHandler::GetAltSyncHandler(client, e);
  if (e->Test()) return 1;
  if (!handler) return 0;
  StrBufDict results;
  if (handler->AltSync(e, &results, nullptr) != 0) return 0;
  StrPtr* check = results.GetVar("checkFile");
  if (!check) return 0;
  if (*check == "exists") return 0;
  // An answer outside the three words below is reported as "exists": "same" gives the status same,
  // "other" gives exists.
  const char* status = "exists";
  for (const char* known : {"same", "missing", "virtual"})
    if (*check == known) status = known;
  // Copied before SetVar, as both may refer to variables of the client that it changes.
  StrBuf type(ntype);
  StrBuf func(confirm ? *confirm : StrRef(""));
  client->SetVar("type", type);
  client->SetVar("status", status);
  if (func.Length()) client->Confirm(&func);
  return 1;
}
