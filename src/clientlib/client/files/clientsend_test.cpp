// Sending files against the scripted server: unchanged files answered by
// digest, whole files in buffer-size messages, the final reply by protocol
// level, delta sends of only the chunks the server lacks, and files
// outside the workspace never read.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clientlib/client/clientscript.h"
#include "clientlib/client/gate/clientwrite_testutil.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/support/digest.h"
#include "clientlib/sys/chunkmap.h"
#include "harness/forks.h"

namespace {

using namespace clienttest;

json Protocol(int level) { return Send("protocol", {{"server2", std::to_string(level)}}); }

json SendFileMessage(const std::string &path, json extra = json::object()) {
  json vars = {{"path", path},       {"handle", "h1"},
               {"open", "dm-Open"},  {"write", "dm-Write"},
               {"confirm", "dm-Ok"}, {"decline", "dm-No"},
               {"type", "1"}};
  vars.update(extra);
  return Send("client-SendFile", vars);
}

std::string Numbered(std::string prefix, size_t n) {
  prefix += std::to_string(n);
  return prefix;
}

bool Has(const json &frame, const std::string &name) {
  for (const json &v : frame["vars"])
    if (v["name"] == name)
      return true;
  return false;
}

std::string Sha256(const std::string &data) {
  Sha256Digester d;
  d.Update(reinterpret_cast<const unsigned char *>(data.data()), data.size());
  StrBuf out;
  d.Final(out);
  return out.Text();
}

TEST(SendFile, WholeFilesInBufferSizeMessages) {
  struct Case {
    const char *name;
    size_t size;
    std::vector<size_t> writes;
  } cases[] = {
      {"200000 bytes", 200000, {65536, 65536, 65536, 3392}},
      {"one buffer exactly", 65536, {65536}},
      {"empty", 0, {}},
  };
  for (const Case &c : cases) {
    Workspace w;
    std::string path = w.ws + "/f";
    std::string content(c.size, 'x');
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>('a' + i % 26);
    harness::WriteFile(path, content);
    std::vector<json> steps{Protocol(57), SendFileMessage(path),
                            "expect func=dm-Open"};
    for (size_t i = 0; i < c.writes.size(); ++i)
      steps.push_back("expect func=dm-Write");
    steps.push_back("expect func=dm-Ok");
    EXPECT_EQ(w.Run(steps), "") << c.name;
    auto open = w.Sent("dm-Open");
    ASSERT_EQ(open.size(), 1u) << c.name;
    EXPECT_EQ(FrameVar(open[0], "fileSize"), std::to_string(c.size));
    auto writes = w.Sent("dm-Write");
    ASSERT_EQ(writes.size(), c.writes.size()) << c.name;
    std::string received;
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(FrameVar(writes[i], "data").size(), c.writes[i]) << c.name;
      EXPECT_EQ(FrameVar(writes[i], "handle"), "h1");
      received += FrameVar(writes[i], "data");
    }
    EXPECT_TRUE(received == content) << c.name;
    auto done = w.Sent("dm-Ok");
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(FrameVar(done[0], "fileSize"), std::to_string(c.size));
    EXPECT_EQ(FrameVar(done[0], "digest"), Md5(content)) << c.name;
    EXPECT_TRUE(Has(done[0], "time")) << c.name;
    EXPECT_EQ(w.ui.errors, std::vector<std::string>{}) << c.name;
  }
}

// A server that asks for each file only once the last one's confirm has
// arrived: the client's open, data and confirm of a file may leave in one
// write, but never wait in its buffer while it waits for the next request.
// A server that sends every ask at once (streaming its asks ahead of the
// answers) gets the same files, whole and in the order asked.
TEST(SendFile, FilesAskedOneAfterAnotherOrAllAtOnceArriveWholeAndInOrder) {
  const size_t sizes[] = {100, 4096, 0, 70000, 4096, 65536};
  for (bool allAtOnce : {false, true}) {
    SCOPED_TRACE(allAtOnce ? "asked all at once" : "asked one after another");
    Workspace w;
    std::vector<json> asks, answers;
    std::vector<std::string> contents, expected;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::string content(sizes[i], '\0');
      for (size_t j = 0; j < content.size(); ++j)
        content[j] = static_cast<char>('a' + (i + j) % 26);
      std::string folder = Numbered(w.ws + "/d", i % 2);
      std::string path = Numbered(folder + "/f", i);
      std::filesystem::create_directories(folder);
      harness::WriteFile(path, content);
      contents.push_back(content);
      asks.push_back(SendFileMessage(path, {{"handle", Numbered("h", i)}}));
      if (!allAtOnce) {
        answers.push_back(asks.back());
        asks.pop_back();
      }
      answers.push_back("expect func=dm-Open");
      expected.push_back("dm-Open");
      for (size_t at = 0; at < content.size(); at += 65536) {
        answers.push_back("expect func=dm-Write");
        expected.push_back("dm-Write");
      }
      answers.push_back("expect func=dm-Ok");
      expected.push_back("dm-Ok");
    }
    std::vector<json> steps{Protocol(57)};
    steps.insert(steps.end(), asks.begin(), asks.end());
    steps.insert(steps.end(), answers.begin(), answers.end());
    ASSERT_EQ(w.Run(steps), "");
    std::vector<std::string> order;
    for (const json &f : w.sent)
      if (f.value("func", "").rfind("dm-", 0) == 0)
        order.push_back(f.value("func", ""));
    EXPECT_EQ(order, expected);
    auto writes = w.Sent("dm-Write");
    auto done = w.Sent("dm-Ok");
    ASSERT_EQ(done.size(), std::size(sizes));
    size_t next = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::string received;
      for (std::string handle = Numbered("h", i); next < writes.size() && FrameVar(writes[next], "handle") == handle;
           ++next)
        received += FrameVar(writes[next], "data");
      EXPECT_TRUE(received == contents[i]) << "file " << i;
      EXPECT_EQ(FrameVar(done[i], "fileSize"), std::to_string(sizes[i])) << "file " << i;
      EXPECT_EQ(FrameVar(done[i], "digest"), Md5(contents[i])) << "file " << i;
    }
    EXPECT_EQ(next, writes.size());
    EXPECT_EQ(w.ui.errors, std::vector<std::string>{});
  }
}

TEST(SendFile, TheFinalReplyFollowsTheServersLevel) {
  struct Case {
    int level;
    bool timeOnOpen, fileSize, digest, time;
  } cases[] = {
      {16, true, false, false, false},
      {17, false, false, true, true},
      {18, false, false, true, true},
      {19, false, true, true, true},
  };
  for (const Case &c : cases) {
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, "content");
    EXPECT_EQ(w.Run({Protocol(c.level), SendFileMessage(path),
                     "expect func=dm-Open", "expect func=dm-Write",
                     "expect func=dm-Ok"}),
              "")
        << c.level;
    auto open = w.Sent("dm-Open");
    auto done = w.Sent("dm-Ok");
    ASSERT_EQ(open.size(), 1u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(Has(open[0], "time"), c.timeOnOpen) << c.level;
    EXPECT_EQ(Has(done[0], "fileSize"), c.fileSize) << c.level;
    EXPECT_EQ(Has(done[0], "digest"), c.digest) << c.level;
    EXPECT_EQ(Has(done[0], "time"), c.time) << c.level;
  }
}

TEST(SendFile, AnUnchangedFileIsAnsweredWithoutData) {
  const std::string content = "same content\n";
  struct Case {
    const char *name;
    json vars;
    const char *var;
    std::string value;
  } cases[] = {
      {"digestType", {{"digestType", "sha256"}, {"serverDigest", Sha256(content)}},
       "sha", Sha256(content)},
      {"serverDigest", {{"serverDigest", Md5(content)}}, "digest", Md5(content)},
      {"pendingDigest", {{"pendingDigest", Md5(content)}}, "digest", Md5(content)},
      {"skipDigestCheck", {{"skipDigestCheck", "ABC"}}, "digest", "ABC"},
  };
  for (const Case &c : cases) {
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, content);
    EXPECT_EQ(w.Run({Protocol(57), SendFileMessage(path, c.vars),
                     "expect func=dm-Ok"}),
              "")
        << c.name;
    EXPECT_EQ(w.Sent("dm-Open").size(), 0u) << c.name;
    EXPECT_EQ(w.Sent("dm-Write").size(), 0u) << c.name;
    auto done = w.Sent("dm-Ok");
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(FrameVar(done[0], "status"), "same") << c.name;
    EXPECT_EQ(FrameVar(done[0], c.var), c.value) << c.name;
  }
}

TEST(SendFile, AFileOutsideTheWorkspaceIsNeverRead) {
  Workspace w;
  symlink((w.out + "/secret").c_str(), (w.ws + "/link").c_str());
  for (const std::string &path :
       {w.out + "/secret", w.ws + "/../out/secret", w.ws + "/link"}) {
    w.ui.errors.clear();
    EXPECT_EQ(w.Run({Protocol(57), SendFileMessage(path),
                     "expect func=dm-Open", "expect func=dm-No"}),
              "")
        << path;
    EXPECT_EQ(w.Sent("dm-Write").size(), 0u) << path;
    auto declined = w.Sent("dm-No");
    ASSERT_EQ(declined.size(), 1u) << path;
    EXPECT_FALSE(Has(declined[0], "fileSize")) << path;
    ASSERT_EQ(w.ui.errors.size(), 1u) << path;
    EXPECT_NE(w.ui.errors[0].find("not inside permitted"), std::string::npos);
  }
  // A link sent as a link sends its target text, not the file it names.
  w.ui.errors.clear();
  EXPECT_EQ(w.Run({Protocol(57), SendFileMessage(w.ws + "/link", {{"type", "4"}}),
                   "expect func=dm-Open", "expect func=dm-Write",
                   "expect func=dm-Ok"}),
            "");
  auto writes = w.Sent("dm-Write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(FrameVar(writes[0], "data").find("keep"), std::string::npos);
}

// What a file of two forks travels as (resource fork 2, Finder information
// 9, data fork 1: the order a client sends one back in) and what it is on
// disk: the data file, and the header "%name" beside it holding the rest.
struct TwoForks {
  std::string data, resource, finder;
  std::string Single() const {
    return harness::ForkStream(harness::kAppleSingle, {{2, resource}, {9, finder}, {1, data}});
  }
  std::string Header() const {
    return harness::ForkStream(harness::kAppleDouble, {{2, resource}, {9, finder}});
  }
};

// A file of two forks the client received (or that a user made: a data
// file with its header beside it) is read back whole by every service
// that reads content: the send, its unchanged check and the safe update
// of a new revision.
TEST(SendFile, AFileOfTwoForksIsSentWholeWithItsHeader) {
  const TwoForks first{"data fork\n", std::string(300, 'r'), "finder info!"};
  const TwoForks second{"second data\n", "new resource", "finder info!"};
  struct Case {
    const char *name;
    bool received; // by a sync first, else made by the user
  } cases[] = {{"received by a sync", true}, {"made beside its header", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string path = w.ws + "/sub/f";
    std::vector<json> steps{Protocol(57)};
    if (c.received) {
      for (json &m : SyncOne(path, "d", first.Single(),
                             {{"digest", Md5(first.Single())}}))
        steps.push_back(std::move(m));
      steps.push_back("expect func=dm-Ok");
    } else {
      harness::WriteFile(w.ws + "/sub/f", first.data);
      harness::WriteFile(w.ws + "/sub/%f", first.Header());
    }
    steps.push_back(SendFileMessage(path, {{"type", "d"}}));
    steps.push_back("expect func=dm-Open");
    steps.push_back("expect func=dm-Write");
    steps.push_back("expect func=dm-Ok");
    // Unchanged: answered by the digest of the whole stream.
    steps.push_back(SendFileMessage(
        path, {{"type", "d"}, {"handle", "h2"}, {"confirm", "dm-Same"},
               {"serverDigest", Md5(first.Single())}}));
    steps.push_back("expect func=dm-Same");
    // A new revision over it, safely: the file under the name is the one
    // the server last sent.
    for (json &m : SyncOne(path, "d", second.Single(),
                           {{"digestType", "md5"},
                            {"digest", Md5(first.Single())}}))
      steps.push_back(std::move(m));
    steps.push_back("expect func=dm-Ok");
    EXPECT_EQ(w.Run(steps), "");
    EXPECT_EQ(w.ui.errors, std::vector<std::string>{});
    std::string sent;
    for (const json &write : w.Sent("dm-Write"))
      sent += FrameVar(write, "data");
    EXPECT_TRUE(sent == first.Single()) << sent.size();
    auto done = w.Sent("dm-Ok");
    ASSERT_FALSE(done.empty());
    auto same = w.Sent("dm-Same");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(FrameVar(same[0], "status"), "same");
    EXPECT_EQ(harness::ReadFile(w.ws + "/sub/f"), second.data);
    EXPECT_TRUE(harness::ReadFile(w.ws + "/sub/%f") == second.Header());
  }
}

// The header of a file of two forks is judged as the file itself is: in
// the place of the client's tickets file it is neither written nor read.
TEST(SendFile, AHeaderInASecretFilesPlaceIsNeitherWrittenNorSent) {
  const TwoForks forks{"data", "resource", "finder"};
  Workspace w;
  std::string tickets = w.ws + "/%f";
  harness::WriteFile(tickets, "ticket text");
  harness::WriteFile(w.ws + "/f", "data");
  w.setup = [&](ClientApi *api) { api->SetTicketFile(tickets.c_str()); };
  std::vector<json> steps{Protocol(57), SendFileMessage(w.ws + "/f", {{"type", "d"}}),
                          "expect func=dm-Open", "expect func=dm-No"};
  for (json &m : SyncOne(w.ws + "/f", "d", forks.Single()))
    steps.push_back(std::move(m));
  steps.push_back("expect func=dm-Failed");
  EXPECT_EQ(w.Run(steps), "");
  for (const json &frame : w.sent)
    EXPECT_EQ(frame.dump().find("ticket text"), std::string::npos);
  EXPECT_EQ(harness::ReadFile(tickets), "ticket text");
  EXPECT_EQ(harness::ReadFile(w.ws + "/f"), "data");
  EXPECT_EQ(w.ui.errors.size(), 2u);
}

// The folders a send resolved are remembered for the next send of the same
// command, and forgotten at any other service: a folder swapped for a link
// leading out in between is checked again.
TEST(SendFile, AFolderCheckedForASendIsCheckedAgainAfterOtherServices) {
  Workspace w;
  std::filesystem::create_directories(w.ws + "/d");
  harness::WriteFile(w.ws + "/d/a", "first");
  harness::WriteFile(w.ws + "/d/c", "second");
  harness::WriteFile(w.out + "/b", "outside");
  FolderSwapper ui;
  ui.folder = w.ws + "/d";
  ui.outside = w.out;
  std::vector<json> steps{Protocol(57)};
  for (const char *name : {"a", "c"})
    for (const json &m : {json(SendFileMessage(w.ws + "/d/" + name)), json("expect func=dm-Open"),
                          json("expect func=dm-Write"), json("expect func=dm-Ok")})
      steps.push_back(m);
  steps.push_back(Send("client-Message", MessageVars(MsgClient::GotoUrl.code, MsgClient::GotoUrl.fmt, {{"url", "u"}})));
  steps.push_back(SendFileMessage(w.ws + "/d/b"));
  steps.push_back("expect func=dm-Open");
  steps.push_back("expect func=dm-No");
  EXPECT_EQ(w.RunAs(&ui, steps), 0);
  EXPECT_EQ(ui.swapped, 1);
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_NE(ui.errors[0].find("not inside permitted"), std::string::npos) << ui.errors[0];
}

std::string RandomContent(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// 3 MB the server holds, and the same with 10,000 bytes in its middle
// changed: a delta send carries a few chunks of it.
const std::string &DeltaOld() {
  static const std::string bytes = RandomContent(3000000, 7);
  return bytes;
}

std::string ChangedInTheMiddle(std::string bytes) {
  for (size_t i = 1500000; i < 1510000; ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

// A delta send's set-up: the changed file at "f", the server's chunk map of
// the old bytes where the send's variables say, the client's own map and the
// chunks the server lacks; e holds what failed.
struct DeltaSend {
  std::string path;
  ChunkMap serverMap, clientMap;
  std::unique_ptr<VVarArray> missing;
  json vars;
  Error e;
};

void PrepareDeltaSend(Workspace &w, const std::string &old, const std::string &changed, DeltaSend *d) {
  d->path = w.ws + "/f";
  harness::WriteFile(d->path, changed);
  std::string oldPath = w.dir / "old";
  harness::WriteFile(oldPath, old);
  StrRef op(oldPath.c_str()), cp(d->path.c_str());
  d->serverMap.Create(&op, &d->e);
  d->clientMap.Create(&cp, &d->e);
  d->missing.reset(d->clientMap.Diff(d->serverMap, &d->e));
  const StrPtr *mapBytes = d->serverMap.GetBuf();
  harness::WriteFile(w.dir / "map", std::string(mapBytes->Text(), static_cast<size_t>(mapBytes->Length())));
  d->vars = {{"chunkWrite", "dm-Chunk"}, {"chunkMapWrite", "dm-Map"},
             {"chunkMap", {{"file", w.dir / "map"}}},
             {"depotFile", "//depot/f"}, {"depotRev", "2"},
             {"depotChange", "5"},       {"lbrChange", "5"},
             {"chunkToken", "tok"},      {"index", "3"}};
}

TEST(SendFile, ADeltaSendCarriesOnlyTheChunksTheServerLacks) {
  Workspace w;
  const std::string changed = ChangedInTheMiddle(DeltaOld());
  DeltaSend d;
  PrepareDeltaSend(w, DeltaOld(), changed, &d);
  ASSERT_FALSE(d.e.Test()) << ErrText(d.e);
  const std::unique_ptr<VVarArray> &missing = d.missing;
  ChunkMap &clientMap = d.clientMap;
  ASSERT_GT(missing->Count(), 0);
  std::vector<json> steps{Protocol(57), SendFileMessage(d.path, d.vars),
                          "expect func=dm-Open", "expect func=dm-Map"};
  for (int i = 0; i < missing->Count(); ++i)
    steps.push_back("expect func=dm-Chunk");
  steps.push_back("expect func=dm-Ok");
  EXPECT_EQ(w.Run(steps), "");
  EXPECT_EQ(w.Sent("dm-Write").size(), 0u);
  auto map = w.Sent("dm-Map");
  ASSERT_EQ(map.size(), 1u);
  const StrPtr *ownMap = clientMap.GetBuf();
  std::string ownMapBytes(ownMap->Text(), static_cast<size_t>(ownMap->Length()));
  EXPECT_TRUE(FrameVar(map[0], "data") == ownMapBytes);
  EXPECT_EQ(FrameVar(map[0], "digest"), Md5(ownMapBytes));
  EXPECT_EQ(FrameVar(map[0], "fileSize"), std::to_string(changed.size()));
  EXPECT_EQ(FrameVar(map[0], "chunkToken"), "tok");
  int64_t chunkBytes = 0;
  auto chunks = w.Sent("dm-Chunk");
  ASSERT_EQ(static_cast<int>(chunks.size()), missing->Count());
  for (int i = 0; i < missing->Count(); ++i) {
    auto *want = static_cast<ChunkMap::Chunk *>(missing->Get(i));
    std::string data = FrameVar(chunks[static_cast<size_t>(i)], "data");
    EXPECT_TRUE(data == changed.substr(static_cast<size_t>(want->offset), want->size)) << i;
    EXPECT_EQ(FrameVar(chunks[static_cast<size_t>(i)], "hash"), want->hash.Text());
    EXPECT_EQ(FrameVar(chunks[static_cast<size_t>(i)], "offset"), std::to_string(want->offset));
    chunkBytes += static_cast<int64_t>(data.size());
  }
  EXPECT_LT(chunkBytes * 4, static_cast<int64_t>(changed.size()));
  auto done = w.Sent("dm-Ok");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(Has(done[0], "chunking"));
  EXPECT_EQ(FrameVar(done[0], "digest"), Md5(changed));
  EXPECT_EQ(FrameVar(done[0], "fileSize"), std::to_string(changed.size()));
}

// Debug hooks that answer each hook name with a set action and record the
// hooks run.
class SendHooks : public ClientScript {
public:
  explicit SendHooks(Client *c) : ClientScript(c) {}
  ClientScriptAction Run(const char *hook, const char *name, ClientUser *,
                         bool noReplace, Error *e, int *ran) override {
    ran && (*ran = 1);
    if (std::string(hook).rfind("ClientSendFile", 0) != 0)
      return ClientScriptAction::PASS;
    run.push_back(std::string(hook) + " " + name + (noReplace ? "" : " replace"));
    auto set = actions.find(hook);
    if (set == actions.end())
      return ClientScriptAction::PASS;
    // A failure of the extension's run is fatal; UNKNOWN stands here for
    // a hook that fails with an ordinary error.
    if (set->second == ClientScriptAction::FAIL)
      e->Set(MsgScript::ExtClientRuntimeFail) << "test" << hook;
    if (set->second == ClientScriptAction::UNKNOWN) {
      e->Set(MsgClient::NoSuchFile) << hook;
      return ClientScriptAction::FAIL;
    }
    return set->second;
  }
  std::map<std::string, ClientScriptAction> actions;
  std::vector<std::string> run;
};

TEST(SendFile, DebugHooksOfADeltaSendCanSkipItsSteps) {
  const std::string &old = DeltaOld();
  const std::string changed = ChangedInTheMiddle(old);
  const std::string mapBegin = "ClientSendFileChunkMapBegin clientSendFileChunkMap";
  const std::string chunkedBegin = "ClientSendFileChunkedBegin clientSendFileChunked";
  const std::string loop = "ClientSendFileChunkedLoop clientSendFileChunked";
  struct Case {
    const char *name;
    bool debugHooks;
    std::map<std::string, ClientScriptAction> actions;
    bool mapSent;
    int chunks;  // chunks sent (-1: every missing one)
    int loops;   // loop hooks run (-1: one per missing chunk)
    bool wholeSent;
    const char *final;
    size_t errors;
  } cases[] = {
      {"debug hooks off", false, {}, true, -1, 0, false, "dm-Ok", 0},
      {"every hook passes", true, {}, true, -1, -1, false, "dm-Ok", 0},
      {"the map step skipped: the file goes whole", true,
       {{"ClientSendFileChunkMapBegin", ClientScriptAction::EARLY_RETURN}}, false, 0, 0, true, "dm-Ok", 0},
      {"the chunk loop stopped", true,
       {{"ClientSendFileChunkedLoop", ClientScriptAction::EARLY_RETURN}}, true, 0, 1, false, "dm-Ok", 0},
      {"an ordinary failure is reported and the send goes on", true,
       {{"ClientSendFileChunkedBegin", ClientScriptAction::UNKNOWN}}, true, -1, -1, false, "dm-Ok", 1},
      {"a fatal failure ends the send", true,
       {{"ClientSendFileChunkedBegin", ClientScriptAction::FAIL}}, true, 0, 0, false, "dm-No", 1},
  };
  for (const Case &c : cases) {
    Workspace w;
    DeltaSend d;
    PrepareDeltaSend(w, old, changed, &d);
    ASSERT_FALSE(d.e.Test()) << ErrText(d.e);
    const std::unique_ptr<VVarArray> &missing = d.missing;
    std::vector<json> steps{Protocol(57), SendFileMessage(d.path, d.vars), "expect func=dm-Open"};
    if (c.mapSent)
      steps.push_back("expect func=dm-Map");
    int chunks = c.chunks < 0 ? static_cast<int>(missing->Count()) : c.chunks;
    for (int i = 0; i < chunks; ++i)
      steps.push_back("expect func=dm-Chunk");
    size_t writes = c.wholeSent ? (changed.size() + 65535) / 65536 : 0;
    for (size_t i = 0; i < writes; ++i)
      steps.push_back("expect func=dm-Write");
    steps.push_back(std::string("expect func=") + c.final);
    // Kept by the test: the connection is gone when the run ends.
    std::unique_ptr<SendHooks> hooks;
    w.setup = [&](ClientApi *api) {
      hooks = std::make_unique<SendHooks>(api->GetConnection());
      hooks->actions = c.actions;
      Error he;
      api->SetExtension(hooks.get(), &he, true);
      if (c.debugHooks)
        api->EnableDebugHooks();
    };
    EXPECT_EQ(w.Run(steps), "") << c.name;
    ASSERT_NE(hooks, nullptr);
    if (!c.debugHooks) {
      EXPECT_EQ(hooks->run, std::vector<std::string>{}) << c.name;
    } else {
      std::vector<std::string> want{mapBegin};
      if (c.mapSent)
        want.push_back(chunkedBegin);
      int loops = c.loops < 0 ? static_cast<int>(missing->Count()) : c.loops;
      for (int i = 0; i < loops; ++i)
        want.push_back(loop);
      EXPECT_EQ(hooks->run, want) << c.name;
    }
    EXPECT_EQ(w.ui.errors.size(), c.errors) << c.name;
    auto done = w.Sent(c.final);
    ASSERT_EQ(done.size(), 1u) << c.name;
    if (std::string(c.final) == "dm-Ok") {
      EXPECT_EQ(FrameVar(done[0], "digest"), Md5(changed)) << c.name;
    }
  }
}

} // namespace
