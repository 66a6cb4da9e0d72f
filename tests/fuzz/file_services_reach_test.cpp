// The hostile server's reach, checked rather than hoped for: every service
// of the client's table (clientDispatch) that acts on the workspace is one
// the grammar of the fuzz target (file_services.cpp) sends, with the
// variables that change what the service does. A service that acts on no
// workspace file is named below with the reason; a new row of the table is
// neither until someone says which.
//
// The grammar is run as the fuzzer runs it, on inputs of random bytes that
// it carries on from (each a whole command of operations), and only its
// messages are read: no client serves them here.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/client/clientservice.h"
#include "clientlib/i18n/charset.h"

using Message = std::vector<std::pair<std::string, std::string>>;
std::vector<Message> FileServicesScript(const uint8_t* data, size_t size);

namespace {

struct Outside {
  const char* service;
  const char* why;
};
// The services of the table that act on no file of the workspace.
const Outside kNoWorkspaceFile[] = {
    {"client-ActionResolve", "asks the user to choose an action and answers the server; reads and writes no file"},
    {"client-ReceiveFiles",
     "opens further connections of the command, which serve the file services of this same table"},
    {"client-EditData", "writes the text to edit into a temporary file of the client's own, outside the workspace"},
    {"client-InputData", "reads the user's standard input"},
    {"client-AltSync",
     "hands paths to the user's alt-sync agent, a program of the user's that acts as the user; the fixture has none"},
    {"client-Prompt", "asks the user"},
    {"client-Progress", "drives a progress indicator"},
    {"client-ErrorPause", "shows an error and waits for the user"},
    {"client-HandleError", "shows an error"},
    {"client-Message", "shows a message"},
    {"client-OutputError", "shows an error"},
    {"client-OutputInfo", "shows output"},
    {"client-OutputData", "shows output"},
    {"client-OutputText", "shows output"},
    {"client-OutputBinary", "shows output"},
    {"client-FstatInfo", "shows a record"},
    {"client-FstatPartial", "shows part of a record"},
    {"client-OpenUrl", "asks the desktop to open a web address"},
    {"client-Ping", "answers the server"},
    {"client-Crypto", "answers the login challenge"},
    {"client-SetPassword", "changes the password on the server"},
    {"client-SSO", "runs the user's single sign-on program"},
    {"errorHandler", "ends the command"},
};

// The messages of a few thousand inputs, each of random bytes.
const std::vector<std::vector<Message>>& Scripts() {
  static const std::vector<std::vector<Message>> scripts = [] {
    std::vector<std::vector<Message>> out;
    std::mt19937 random(107);
    for (int input = 0; input < 800; ++input) {
      std::vector<uint8_t> bytes(1 + random() % 64);
      for (uint8_t& b : bytes) b = uint8_t(random());
      if (bytes.back() == 0xFF) bytes.back() = 0;  // carried on from, not read exactly
      out.push_back(FileServicesScript(bytes.data(), bytes.size()));
    }
    return out;
  }();
  return scripts;
}

const std::string* Var(const Message& m, const std::string& name) {
  for (const auto& [key, value] : m)
    if (key == name) return &value;
  return nullptr;
}
std::string Get(const Message& m, const std::string& name) {
  const std::string* value = Var(m, name);
  return value ? *value : std::string();
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the grammar did, in words a failure names: each service sent, and
// each variable or sequence of messages that changes what a service does.
std::set<std::string> Seen() {
  std::set<std::string> seen;
  for (const std::vector<Message>& script : Scripts()) {
    // A command's state: each handle's open and what followed it.
    struct Handle {
      std::string path, type;
      bool written = false;  // a plain write since its open
      std::set<std::string> chunks;  // hash and data of its chunk messages
      bool twoNames = false;  // a merge of a file with two names
      int writes = 0;         // a merge's chunks
    };
    std::map<std::string, Handle> handles;
    std::map<std::string, int> opened, openNow;  // by path
    std::map<std::string, std::string> converted;  // by path: the set it was converted to
    for (const Message& m : script) {
      const std::string func = Get(m, "func"), handle = Get(m, "handle"), path = Get(m, "path");
      seen.insert(func);
      if (func == "protocol") handles.clear(), opened.clear(), openNow.clear(), converted.clear();
      if (func == "client-OpenFile") {
        Handle& h = handles[handle] = {path, Get(m, "type")};
        (void)h;
        if (++opened[path] == 2) seen.insert("a name opened again in one command");
        if (++openNow[path] == 2) seen.insert("two handles open at once on one name");
        const std::string type = Get(m, "type");
        const bool declared = Var(m, "fileSize") != nullptr;
        if (type.size() == 3 && type[2] == '1' && declared) seen.insert("a packed type with a declared size");
        if (type.size() == 3 && type[2] == '1' && !declared) seen.insert("a packed type with no declared size");
        if ((type.size() >= 2 && type[1] >= '1' && type[1] <= '4') || type == "o" || type == "8" || type == "k")
          seen.insert("a translated type");
        if (type == "d" || type == "f" || type == "c" || type == "e" || type == "5" || type == "7")
          seen.insert("a file of two forks");
      } else if (func == "client-CloseFile") {
        if (auto h = handles.find(handle); h != handles.end() && openNow[h->second.path] > 0) --openNow[h->second.path];
      } else if (func == "client-WriteFile") {
        handles[handle].written = true;
      } else if (func == "client-WriteFileChunks") {
        Handle& h = handles[handle];
        const bool bare = !Var(m, "hash") && !Var(m, "data");
        if (h.type == "4") seen.insert(bare ? "a link's text by the local copy" : "a link's text by chunks");
        if (bare && h.written) seen.insert("a bare chunk message after a plain write on the same handle");
        if (!bare && !h.chunks.insert(Get(m, "hash") + '\0' + Get(m, "data")).second)
          seen.insert("a chunk's data sent twice");
      } else if (func == "client-OpenMerge2" || func == "client-OpenMerge3") {
        Handle& h = handles[handle] = {path};
        h.twoNames = EndsWith(path, "/hl") || EndsWith(path, "/tk");
        if (func == "client-OpenMerge3" && Var(m, "noBase")) seen.insert("a two-way text merge");
        for (const char* name : {"baseName", "theirName", "yourName"})
          if (Get(m, name).size() >= 16384) seen.insert("a merge's name of 16 KiB");
      } else if (func == "client-WriteMerge") {
        const std::string* bits = Var(m, "bits");
        seen.insert("client-WriteMerge " + (bits ? "bits=" + *bits : std::string("without bits")));
        if (++handles[handle].writes == 2048) seen.insert("2048 chunks of one merge");
      } else if (func == "client-CloseMerge") {
        const std::string* mode = Var(m, "mergeAuto");
        seen.insert("client-CloseMerge " + (mode ? "mergeAuto=" + *mode : std::string("asked of the user")));
        if (!Var(m, "mergeConfirm")) seen.insert("client-CloseMerge without mergeConfirm");
        if (Var(m, "mergePerms") && handles[handle].twoNames) seen.insert("mergePerms on a file with two names");
      } else if (func == "client-ConvertFile") {
        const std::string from = Get(m, "charset1"), to = Get(m, "charset2");
        seen.insert("client-ConvertFile charset1=" + from);
        seen.insert("client-ConvertFile charset2=" + to);
        if (auto before = converted.find(path); before != converted.end())
          seen.insert(before->second == from ? "a conversion of its own output, on from its set"
                                             : "a conversion applied again to its own output");
        converted[path] = to;
      } else if (func == "client-SendFile") {
        if (Var(m, "perms")) seen.insert("a send with perms");
        if (Var(m, "reopen")) seen.insert("a send with reopen");
      }
    }
  }
  return seen;
}

const std::set<std::string>& SeenOnce() {
  static const std::set<std::string> seen = Seen();
  return seen;
}

TEST(FileServicesReach, EveryServiceActingOnTheWorkspaceHasAnOperation) {
  std::set<std::string> table;
  for (const RpcDispatch* row = clientDispatch; row->opName; ++row) table.insert(row->opName);
  std::map<std::string, std::string> outside;
  for (const Outside& o : kNoWorkspaceFile) outside[o.service] = o.why;
  for (const std::string& service : table) {
    if (service == "protocol" || service == "release") continue;  // every command's first and last message
    if (outside.count(service)) continue;
    EXPECT_TRUE(SeenOnce().count(service))
        << service << " acts on the workspace and the hostile server's grammar has no operation that sends it";
  }
  for (const auto& [service, why] : outside)
    EXPECT_TRUE(table.count(service)) << service << " is named as acting on no workspace file (" << why
                                      << ") but the client's table has no such service";
}

TEST(FileServicesReach, VariablesThatChangeWhatAServiceDoes) {
  std::vector<std::string> expected = {
      "client-OpenMerge2",
      "client-OpenMerge3",
      "a two-way text merge",
      "a merge's name of 16 KiB",
      "2048 chunks of one merge",
      "client-WriteMerge without bits",
      "client-CloseMerge mergeAuto=safe",
      "client-CloseMerge mergeAuto=force",
      "client-CloseMerge mergeAuto=auto",
      "client-CloseMerge asked of the user",
      "client-CloseMerge without mergeConfirm",
      "mergePerms on a file with two names",
      "a conversion applied again to its own output",
      "a conversion of its own output, on from its set",
      "a link's text by chunks",
      "a link's text by the local copy",
      "a bare chunk message after a plain write on the same handle",
      "a name opened again in one command",
      "two handles open at once on one name",
      "a packed type with a declared size",
      "a packed type with no declared size",
      "a translated type",
      "a file of two forks",
      "a send with perms",
      "a send with reopen",
      "a chunk's data sent twice",
  };
  // Every kind of chunk of a three-way merge (base, theirs, yours, the
  // result, and their combinations: changes, conflicts, common text).
  for (const char* bits : {"1", "2", "4", "8", "10", "12", "14", "15", "17", "26", "28"})
    expected.push_back(std::string("client-WriteMerge bits=") + bits);
  // Every pair of character sets the client knows: each on either side
  // (the sides are drawn apart).
  for (unsigned i = 0; i < CharSetApi::CharSetCount(); ++i) {
    const char* name = CharSetApi::Name(CharSetApi::CharSet(i));
    expected.push_back(std::string("client-ConvertFile charset1=") + name);
    expected.push_back(std::string("client-ConvertFile charset2=") + name);
  }
  for (const std::string& what : expected)
    EXPECT_TRUE(SeenOnce().count(what)) << "the hostile server's grammar never sends " << what;
}

}  // namespace
