// Helpers shared by the client connection's tests: a user object that
// records what a command shows, capture of the console streams, scripts
// for the test server and a connection set up against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientlib/client/clientapi.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/enviro.h"
#include "harness/run.h"
#include "q7server/launcher.h"

namespace clienttest {

// The MD5 digest of data as the protocol carries it (32 upper-case hex digits).
inline std::string Md5(const std::string& data) {
  MD5 m;
  m.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  StrBuf out;
  m.Final(out);
  return out.Text();
}

inline std::string ErrText(const Error& e) {
  StrBuf b;
  e.Fmt(b);
  return b.Text();
}

inline std::string WriteScript(const harness::TempDir& dir, const nlohmann::json& script,
                               const std::string& name = "script.json") {
  std::string path = dir / name;
  std::ofstream(path) << script.dump();
  return path;
}

// An executable shell script (a stand-in for an editor, opener or tool).
inline std::string WriteProgram(const std::string& path, const std::string& body) {
  harness::WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// Records everything a command shows.
class Recorder : public ClientUser {
 public:
  using ClientUser::OutputBinary;
  using ClientUser::OutputError;
  using ClientUser::OutputInfo;
  using ClientUser::OutputText;
  using ClientUser::Prompt;

  void HandleError(Error* err) override {
    errors.push_back(ErrText(*err));
    severities.push_back(err->GetSeverity());
  }
  void Message(Error* err) override {
    if (err->IsInfo()) {
      infos.push_back(ErrText(*err));
    } else {
      errors.push_back(ErrText(*err));
      severities.push_back(err->GetSeverity());
    }
  }
  void OutputError(const char* text) override { errors.push_back(text); }
  void OutputInfo(char level, const char* data) override { infos.push_back(std::string(1, level) + ":" + data); }
  void OutputText(const char* data, int length) override { text.append(data, static_cast<size_t>(length)); }
  void OutputBinary(const char* data, int length) override { binary.append(data, static_cast<size_t>(length)); }
  void OutputStat(StrDict* dict) override {
    std::vector<std::pair<std::string, std::string>> rec;
    StrRef var, val;
    for (int i = 0; dict->GetVar(i, var, val); ++i)
      rec.emplace_back(std::string(var.Text(), static_cast<size_t>(var.Length())),
                       std::string(val.Text(), static_cast<size_t>(val.Length())));
    stats.push_back(rec);
  }
  void Prompt(const StrPtr& msg, StrBuf& rsp, int noEcho, int, Error* e) override {
    prompts.push_back(std::string(msg.Text()) + (noEcho ? " [noecho]" : ""));
    static const char* const kUses[] = {"plain", "challenge", "scrambled"};
    uses.push_back(std::string(kUses[GetPromptUse()]) + " from " + GetPromptServer().Text());
    if (answers.empty()) {
      e->Set(MsgClient::Eof);
      return;
    }
    rsp.Set(answers.front().c_str());
    answers.erase(answers.begin());
  }
  void HandleUrl(const StrPtr* url) override { urls.push_back(url->Text()); }
  void Finished() override { ++finished; }

  // The value of var in the n-th tagged record, "" when absent.
  std::string Stat(size_t n, const std::string& var) const {
    if (n >= stats.size()) return "";
    for (const auto& [k, v] : stats[n])
      if (k == var) return v;
    return "";
  }

  std::vector<std::string> errors, infos, prompts, answers, urls;
  // Per prompt: what its answer becomes on the wire, and the server asking.
  std::vector<std::string> uses;
  std::vector<int> severities;
  std::vector<std::vector<std::pair<std::string, std::string>>> stats;
  std::string text, binary;
  int finished = 0;
};

// What a process writes to one of its descriptors, from construction to
// Take.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    fflush(nullptr);
    char name[] = "/tmp/clientcapXXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~CaptureFd() { Take(); }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  std::string Take() {
    if (saved_ < 0) return taken_;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) taken_.append(buf, static_cast<size_t>(n));
    close(file_);
    return taken_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string taken_;
};

// The steps a server takes to serve one command: it reads "user-<cmd>",
// then sends the given messages and "release".
inline nlohmann::json Serve(const std::string& cmd, const std::vector<nlohmann::json>& replies = {}) {
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back("expect func=user-" + cmd);
  for (const auto& r : replies) steps.push_back(r);
  steps.push_back("send release");
  return steps;
}

inline nlohmann::json Send(const std::string& func, const nlohmann::json& vars = nlohmann::json::object()) {
  return {{"op", "send"}, {"func", func}, {"vars", vars}};
}

// A tagged record as "info" answers it.
inline nlohmann::json InfoRecord(const std::string& tag) {
  return Send("client-FstatInfo", {{"userName", "alice"}, {"clientName", tag}, {"serverAddress", "here:1666"}});
}

// A server message: "code0" and "fmt0" plus its arguments.
inline nlohmann::json MessageVars(int code, const std::string& fmt, const nlohmann::json& args = nlohmann::json::object()) {
  nlohmann::json v = args;
  v["code0"] = std::to_string(code);
  v["fmt0"] = fmt;
  return v;
}

// Joins step lists into one script.
inline nlohmann::json Script(std::initializer_list<nlohmann::json> parts, int limit = 60) {
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back("expect func=protocol");
  for (const auto& part : parts)
    for (const auto& s : part) steps.push_back(s);
  return {{"limit_seconds", limit}, {"steps", steps}};
}

// A connection whose settings keep it away from the user's own files: its
// enviro, tickets and trust files live in dir, and the charset is fixed, so
// no "discover" command runs unless a test asks for one.
inline std::unique_ptr<ClientApi> NewConnection(const harness::TempDir& dir, const std::string& port,
                                                bool fixedCharset = true) {
  auto api = std::make_unique<ClientApi>();
  api->SetEnviroFile((dir / "enviro").c_str());
  api->SetTicketFile((dir / "tickets").c_str());
  api->SetTrustFile((dir / "trust").c_str());
  api->SetPort(port.c_str());
  api->SetUser("alice");
  api->SetClient("ws");
  api->SetHost("testhost");
  if (fixedCharset) api->SetCharset("none");
  return api;
}

// A depot server whose user alice proves herself with the password
// kAlicePassword or the ticket kAliceTicket, for `connections` connections:
// for the tests of which servers the user's secrets answer.
inline constexpr char kAlicePassword[] = "alice-pw-5e1d";
inline constexpr char kAliceTicket[] = "5E1D0C0FFEE0123456789ABCDEF01234";

inline q7server::ServerProcess StartProvingDepot(const harness::TempDir& dir, int connections = 1) {
  nlohmann::json alice = {{"User", "alice"},
                          {"Password", kAlicePassword},
                          {"tickets", {{{"ticket", kAliceTicket}, {"expires", 2000000000}}}}};
  nlohmann::json fixture = {
      {"now", 1000}, {"users", {alice}}, {"clients", {{{"Client", "ws"}, {"Root", dir.path()}, {"Owner", "alice"}}}}};
  std::string fixturePath = dir / "depot.json";
  harness::WriteFile(fixturePath, fixture.dump());
  nlohmann::json script = {{"steps", nlohmann::json::array()}, {"limit_seconds", 300}};
  return q7server::ServerProcess::Start({.script = WriteScript(dir, script, "depot-script.json"),
                                         .logDir = dir.path(),
                                         .depot = fixturePath,
                                         .accept = connections});
}

// The tickets file dir/tickets, holding alice's ticket for port.
inline void StoreAlicesTicket(const harness::TempDir& dir, const std::string& port) {
  harness::WriteFile(dir / "tickets", port + "=alice:" + kAliceTicket + "\n");
  chmod((dir / "tickets").c_str(), 0600);
}

// The answers to the server's login challenges ("token", "token2") that
// carry a digest, in the order sent.
inline std::vector<std::string> DigestsSent(const q7server::ServerProcess& server) {
  std::vector<std::string> digests;
  for (const auto& f : server.Frames("in")) {
    if (f.value("func", "") != "dm-Crypto") continue;
    for (const char* var : {"token", "token2"})
      if (std::string d = q7server::FrameVar(f, var); !d.empty()) digests.push_back(d);
  }
  return digests;
}

// Runs cmd on a fresh connection confined to ws, in a forked child that then
// ends with status 0; the child's pid, for a test that stops it midway.
inline pid_t RunInChild(const harness::TempDir& dir, const std::string& port, const std::string& ws, ClientUser* ui,
                        const char* cmd = "sync") {
  pid_t child = fork();
  if (child != 0) return child;
  auto api = NewConnection(dir, port);
  api->GetEnviro()->Update("Q7CLIENTPATH", ws.c_str());
  Error e;
  api->Init(&e);
  api->Run(cmd, ui);
  _exit(0);
}

// How a process ended, as a test names it: "exit N" or "signal N".
inline std::string Ending(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
  return "neither";
}

// How the library promises a process ends on sig once its clean-ups ran:
// status 255 after an interrupt, by the signal itself after the others.
inline std::string EndingBy(int sig) { return sig == SIGINT ? "exit 255" : "signal " + std::to_string(sig); }

}  // namespace clienttest
