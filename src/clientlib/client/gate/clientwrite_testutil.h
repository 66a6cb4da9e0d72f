// Helpers of the file services' tests: a workspace beside an outside
// folder, one scripted sync against the test server, and a picture of a
// whole folder tree to compare before and after.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clientlib/client/client_testutil.h"
#include "clientlib/support/digest.h"
#include "clientlib/sys/enviro.h"
#include "harness/run.h"

namespace clienttest {

using nlohmann::json;
using q7server::FrameVar;
using q7server::ServerProcess;

// Every entry under root: path -> kind and content (link target for links).
inline std::map<std::string, std::string> Tree(const std::string &root) {
  std::map<std::string, std::string> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    DIR *d = opendir((root + rel).c_str());
    if (!d)
      continue;
    while (dirent *ent = readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..")
        continue;
      // The test server's own files.
      if (rel.empty() && (name == "q7server.log" || name == "script.json"))
        continue;
      std::string path = rel + "/" + name;
      struct stat st {};
      lstat((root + path).c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        out[path] = "dir";
        todo.push_back(path);
      } else if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink((root + path).c_str(), buf, sizeof buf);
        out[path] =
            "link:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
      } else if (S_ISREG(st.st_mode)) {
        out[path] = "file:" + harness::ReadFile(root + path) +
                    ((st.st_mode & 0100) ? " +x" : "");
      } else {
        out[path] = "special";
      }
    }
    closedir(d);
  }
  return out;
}

// One sync of a single file: open, one write, close, then the acknowledgement
// the server reads back ("dm-Ok" or "dm-Failed").
inline std::vector<json> SyncOne(const std::string &path, const std::string &type,
                          const json &data,
                          json openExtra = json::object(),
                          json closeExtra = {{"commit", ""}}) {
  json open = {
      {"handle", "sync"}, {"path", path}, {"type", type}, {"perms", "rw"}};
  open.update(openExtra);
  json close = {{"handle", "sync"}};
  close.update(closeExtra);
  return {Send("client-OpenFile", open),
          Send("client-WriteFile", {{"handle", "sync"}, {"data", data}}),
          Send("client-CloseFile", close),
          Send("client-Ack", {{"handle", "sync"},
                              {"confirm", "dm-Ok"},
                              {"decline", "dm-Failed"}})};
}

// A workspace "ws" and an outside folder "out" (with one file) in a fresh
// folder; the connection's client root is the workspace.
struct Workspace {
  harness::TempDir dir;
  std::string ws = dir / "ws";
  std::string out = dir / "out";
  Recorder ui;
  // Called on the connection after it is set up, before the command.
  std::function<void(ClientApi *)> setup;
  Workspace() {
    mkdir(ws.c_str(), 0755);
    mkdir(out.c_str(), 0755);
    harness::WriteFile(out + "/secret", "keep");
  }
  // Runs "sync" with these server messages; the last message the client
  // sent before release, as the server read it.
  std::string Run(const std::vector<json> &messages,
                  const std::string &ack = "") {
    json steps = Serve("sync", messages);
    if (!ack.empty())
      steps.insert(steps.end() - 1, "expect func=" + ack);
    ServerProcess server = ServerProcess::Start(
        {.script = WriteScript(dir, Script({steps})), .logDir = dir.path()});
    auto api = NewConnection(dir, server.PortString());
    api->GetEnviro()->Update("Q7CLIENTPATH", ws.c_str());
    Error e;
    api->Init(&e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    if (setup)
      setup(api.get());
    api->Run("sync", &ui);
    api->Final(&e);
    int status = server.Wait();
    sent = server.Frames("in");
    std::string errs;
    for (const auto &s : server.Errors())
      errs += s + "\n";
    return status == 0 ? "" : errs;
  }
  // Runs cmd for the given user with these server messages; the server's
  // exit status.
  int RunAs(ClientUser *user, const std::vector<json> &messages,
            const std::string &cmd = "sync") {
    ServerProcess server = ServerProcess::Start(
        {.script = WriteScript(dir, Script({Serve(cmd, messages)})),
         .logDir = dir.path()});
    auto api = NewConnection(dir, server.PortString());
    api->GetEnviro()->Update("Q7CLIENTPATH", ws.c_str());
    Error e;
    api->Init(&e);
    api->Run(cmd.c_str(), user);
    api->Final(&e);
    return server.Wait();
  }
  // The frames the client sent in the last run whose function is func.
  std::vector<json> Sent(const std::string &func) const {
    std::vector<json> out;
    for (const json &f : sent)
      if (f.value("func", "") == func)
        out.push_back(f);
    return out;
  }
  std::vector<json> sent;
};

// Swaps the workspace folder "d" for a link to the outside folder when the
// first message reaches the user, as another program might between two
// files of one command.
struct FolderSwapper : Recorder {
  std::string folder, outside;
  void Message(Error *err) override {
    Recorder::Message(err);
    if (swapped++ == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      symlink(outside.c_str(), folder.c_str());
    }
  }
  int swapped = 0;
};

}  // namespace clienttest
