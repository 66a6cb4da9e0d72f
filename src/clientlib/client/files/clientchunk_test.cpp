// Delta transfer against the scripted server: the answer to a chunk map
// (same, missing, disabled, too much missing, the hash lists in batches)
// and the assembly of a file from the local copy's chunks and the chunks
// the server sends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/gate/clientwrite_testutil.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/chunkmap.h"

namespace {

using namespace clienttest;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char &c : out)
    c = static_cast<char>(gen() & 0xff);
  return out;
}

struct Record {
  uint32_t size;
  std::string hash; // 32 raw bytes
};

std::vector<Record> Records(const std::string &path) {
  ChunkMap map;
  Error e;
  StrRef p(path.c_str());
  map.Create(&p, &e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  const StrPtr *buf = map.GetBuf();
  std::vector<Record> out;
  for (size_t i = 0; i < map.ChunkCount(); ++i) {
    const char *rec = buf->Text() + 1 + i * ChunkMap::kRecordSize;
    Record r{};
    std::memcpy(&r.size, rec, 4);
    r.hash.assign(rec + 4, ChunkMap::kDigestSize);
    out.push_back(r);
  }
  return out;
}

// A map in the wire form built from records (which need not describe any
// real file: only hashes matter to the answer).
std::string MapBytes(const std::vector<Record> &records) {
  std::string bytes(1, '\x01');
  {
    ChunkMap real;
    Error e;
    harness::TempDir d;
    std::string x = d / "x";
    harness::WriteFile(x, "x");
    StrRef p(x.c_str());
    real.Create(&p, &e);
    bytes[0] = static_cast<char>(real.GetVersion());
  }
  for (const Record &r : records) {
    bytes.append(reinterpret_cast<const char *>(&r.size), 4);
    bytes += r.hash;
  }
  unsigned char digest[ChunkMap::kDigestSize];
  BLAKE3::Digest(bytes.data(), static_cast<int>(bytes.size()), digest);
  bytes.append(reinterpret_cast<const char *>(digest), sizeof digest);
  return bytes;
}

std::string Hex(const std::string &raw) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Record Fake(int i) {
  std::string h(ChunkMap::kDigestSize, '\0');
  std::snprintf(h.data(), h.size(), "fake chunk %d", i);
  return {200000, h};
}

json ChunkMapMessage(const std::string &mapFile, const std::string &path) {
  return Send("client-ChunkMap", {{"path", path},
                                  {"index", "7"},
                                  {"confirm", "dm-ChunkAnswer"},
                                  {"chunkMap", {{"file", mapFile}}}});
}

// Sets a tunable for the life of the object.
struct Tunable {
  std::string name;
  Tunable(const std::string &n, int value) : name(n) {
    q7tunable.Set((n + "=" + std::to_string(value)).c_str());
  }
  ~Tunable() { q7tunable.Unset(name.c_str()); }
};

TEST(ChunkMapAnswer, StatusForEachKindOfMap) {
  Workspace probe;
  const std::string local = RandomBytes(1500000, 1);
  harness::WriteFile(probe.dir / "local", local);
  std::vector<Record> real = Records(probe.dir / "local");
  ASSERT_GE(real.size(), 2u);
  auto withFakes = [&](int realCount, int fakes) {
    std::vector<Record> out;
    for (int i = 0; i < realCount; ++i)
      out.push_back(real[static_cast<size_t>(i) % real.size()]);
    for (int i = 0; i < fakes; ++i)
      out.push_back(Fake(i));
    return out;
  };
  struct Case {
    const char *name;
    std::vector<Record> serverMap;
    bool localExists;
    int threshold; // 0: leave the default
    std::string status;
    int hashes; // hashes listed when the status is "exists"
  } cases[] = {
      {"same content", real, true, -1, "same", 0},
      {"no local file", real, false, -1, "missing", 0},
      {"delta disabled", real, true, 0, "Delta Transfer disabled", 0},
      {"95 of 100 missing", withFakes(5, 95), true, -1,
       "net.delta.transfer.threshold set/actual 90/95", 0},
      {"90 of 100 missing", withFakes(10, 90), true, -1, "exists", 90},
  };
  for (const Case &c : cases) {
    Workspace w;
    std::string path = w.ws + "/f";
    if (c.localExists)
      harness::WriteFile(path, local);
    harness::WriteFile(w.dir / "map", MapBytes(c.serverMap));
    std::unique_ptr<Tunable> off;
    if (c.threshold == 0)
      off = std::make_unique<Tunable>("net.delta.transfer.threshold", 0);
    EXPECT_EQ(w.Run({ChunkMapMessage(w.dir / "map", path),
                     "expect func=dm-ChunkAnswer"}),
              "")
        << c.name;
    auto answers = w.Sent("dm-ChunkAnswer");
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(FrameVar(answers[0], "status"), c.status) << c.name;
    EXPECT_EQ(FrameVar(answers[0], "index"), "7") << c.name;
    EXPECT_EQ(FrameVar(answers[0], "data").size(),
              static_cast<size_t>(c.hashes) * 64)
        << c.name;
  }
}

TEST(ChunkMapAnswer, LongListsGoInBatchesOfABuffer) {
  Workspace w;
  std::string path = w.ws + "/f";
  harness::WriteFile(path, "local copy");
  std::vector<Record> fakes;
  std::string all;
  for (int i = 0; i < 2500; ++i) {
    fakes.push_back(Fake(i));
    all += Hex(fakes.back().hash);
  }
  harness::WriteFile(w.dir / "map", MapBytes(fakes));
  Tunable everything("net.delta.transfer.threshold", 100);
  EXPECT_EQ(w.Run({ChunkMapMessage(w.dir / "map", path),
                   "expect func=dm-ChunkAnswer", "expect func=dm-ChunkAnswer",
                   "expect func=dm-ChunkAnswer"}),
            "");
  auto answers = w.Sent("dm-ChunkAnswer");
  ASSERT_EQ(answers.size(), 3u);
  std::string listed;
  const char *counts[] = {"1024", "1024", "452"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(FrameVar(answers[i], "count"), counts[i]) << i;
    EXPECT_EQ(FrameVar(answers[i], "total"), "2500") << i;
    EXPECT_EQ(FrameVar(answers[i], "status"), "exists") << i;
    bool hasDigest = false;
    for (const json &v : answers[i]["vars"])
      hasDigest |= v["name"] == "digest";
    EXPECT_EQ(hasDigest, i == 2) << i;
    listed += FrameVar(answers[i], "data");
  }
  EXPECT_EQ(listed, all);
  EXPECT_EQ(FrameVar(answers[2], "digest"), Md5(all));
}

// The server's chunk maps wait between the map and the file's chunks; what
// waits at once for one command counts against its memory limit
// (cmd.memory.limit), and a map past it is answered with that error
// instead of being kept. A map that replaces one kept for the same path
// takes that one's share.
TEST(ChunkMapAnswer, ChunkMapsKeptForACommandCountAgainstItsMemoryLimit) {
  // 1.5 MB of map: one chunk named 42000 times.
  std::vector<Record> big(42000, Fake(1));
  struct Case {
    const char *name;
    std::vector<std::string> paths; // one map each, in order
    int limitMiB;                   // 0: none
    std::vector<bool> kept;
  } cases[] = {
      {"three paths", {"a", "b", "c"}, 4, {true, true, false}},
      {"one path three times", {"a", "a", "a"}, 4, {true, true, true}},
      {"three paths, no limit", {"a", "b", "c"}, 0, {true, true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    Tunable limit("cmd.memory.limit", c.limitMiB);
    harness::WriteFile(w.dir / "map", MapBytes(big));
    std::vector<json> steps;
    for (const std::string &name : c.paths) {
      harness::WriteFile(w.ws + "/" + name, "local copy");
      steps.push_back(ChunkMapMessage(w.dir / "map", w.ws + "/" + name));
      steps.push_back("expect func=dm-ChunkAnswer");
    }
    EXPECT_EQ(w.Run(steps), "");
    auto answers = w.Sent("dm-ChunkAnswer");
    ASSERT_EQ(answers.size(), c.paths.size());
    size_t refused = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
      std::string status = FrameVar(answers[i], "status");
      bool over = status.find("cmd.memory.limit: 4 MiB") != std::string::npos;
      EXPECT_EQ(!over, c.kept[i]) << i << ": " << status;
      refused += over ? 1 : 0;
    }
    EXPECT_EQ(w.ui.errors.size(), refused);
  }
}

TEST(ChunkMapAnswer, ALocalCopyOutsideTheWorkspaceIsNeverRead) {
  Workspace w;
  harness::WriteFile(w.out + "/big", RandomBytes(400000, 2));
  symlink((w.out + "/big").c_str(), (w.ws + "/link").c_str());
  // A link to that link: the second one is followed by nobody but the
  // kernel, which keeps it beneath the root.
  symlink("link", (w.ws + "/second").c_str());
  harness::WriteFile(w.dir / "map", MapBytes(Records(w.out + "/big")));
  for (const std::string &path :
       {w.out + "/big", w.ws + "/../out/big", w.ws + "/link", w.ws + "/second"}) {
    w.ui.errors.clear();
    EXPECT_EQ(w.Run({ChunkMapMessage(w.dir / "map", path),
                     "expect func=dm-ChunkAnswer"}),
              "")
        << path;
    auto answers = w.Sent("dm-ChunkAnswer");
    ASSERT_EQ(answers.size(), 1u) << path;
    // Anything but "same" or "exists": the server sends the file whole,
    // and the client learnt nothing about the outside file.
    EXPECT_NE(FrameVar(answers[0], "status").find("not inside permitted"),
              std::string::npos)
        << FrameVar(answers[0], "status");
  }
}

// The modes of the files in the global temporary folder, seen while a
// local copy is read for its chunk map (the server's map is kept by then).
std::string tempFolder;
std::vector<std::string> tempModes;
void SeeTempFiles(const char *point) {
  if (std::string(point) != "chunk-map-read")
    return;
  for (const auto &entry : std::filesystem::directory_iterator(tempFolder)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    tempModes.push_back(mode);
  }
}

// The server's chunk map kept for the command is the user's alone: made
// exclusively, readable by the user only, and gone when the command ends.
TEST(ChunkMapAnswer, TheKeptMapIsTheUsersAloneAndGoesWithTheCommand) {
  Workspace w;
  const std::string local = RandomBytes(400000, 3);
  harness::WriteFile(w.ws + "/f", local);
  harness::WriteFile(w.dir / "map", MapBytes(Records(w.ws + "/f")));
  tempFolder = w.dir / "tmp";
  mkdir(tempFolder.c_str(), 0777);
  const char *before = std::getenv("TEMP");
  std::string saved = before ? before : "";
  setenv("TEMP", tempFolder.c_str(), 1);
  tempModes.clear();
  SetServiceRacer(SeeTempFiles);
  std::string run = w.Run({ChunkMapMessage(w.dir / "map", w.ws + "/f"), "expect func=dm-ChunkAnswer"});
  SetServiceRacer(nullptr);
  if (before)
    setenv("TEMP", saved.c_str(), 1);
  else
    unsetenv("TEMP");
  EXPECT_EQ(run, "");
  EXPECT_EQ(tempModes, std::vector<std::string>{"600"});
  EXPECT_TRUE(std::filesystem::is_empty(tempFolder));
}

TEST(ChunkMapAnswer, AMapInPartsIsReadOnlyWhole) {
  Workspace w;
  const std::string local = RandomBytes(600000, 3);
  std::string path = w.ws + "/f";
  harness::WriteFile(path, local);
  std::string map = MapBytes(Records(path));
  size_t half = map.size() / 2;
  harness::WriteFile(w.dir / "p1", map.substr(0, half));
  harness::WriteFile(w.dir / "p2", map.substr(half));
  auto part = [&](int seq, size_t offset, const std::string &file) {
    return Send("client-WriteVarPartial",
                {{"handle", "cm"},
                 {"data", {{"file", file}}},
                 {"offset", std::to_string(offset)},
                 {"size", std::to_string(map.size())},
                 {"sequence", std::to_string(seq)},
                 {"count", "2"}});
  };
  json ask = Send("client-ChunkMap", {{"path", path},
                                      {"index", "1"},
                                      {"confirm", "dm-ChunkAnswer"},
                                      {"chunkMapHandle", "cm"}});
  EXPECT_EQ(w.Run({part(0, 0, w.dir / "p1"), part(1, half, w.dir / "p2"), ask,
                   "expect func=dm-ChunkAnswer"}),
            "");
  auto answers = w.Sent("dm-ChunkAnswer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(FrameVar(answers[0], "status"), "same");

  // One part short: no answer, and the failure is shown.
  w.ui.errors.clear();
  EXPECT_EQ(w.Run({part(0, 0, w.dir / "p1"), ask}), "");
  EXPECT_EQ(w.Sent("dm-ChunkAnswer").size(), 0u);
  ASSERT_EQ(w.ui.errors.size(), 1u);
  EXPECT_NE(w.ui.errors[0].find("out of boundaries"), std::string::npos);
}

// The server's side of a delta sync of path from old to new content: the
// chunk map, then only the chunks the client lacks, in the order given.
struct DeltaSync {
  std::vector<json> steps;
  int64_t chunkBytes = 0;
  int chunkCount = 0;
  int64_t mapBytes = 0;
};

DeltaSync Delta(Workspace &w, const std::string &path,
                const std::string &newContent, bool reverse) {
  DeltaSync d;
  harness::WriteFile(w.dir / "new", newContent);
  std::vector<Record> oldMap = Records(path);
  std::vector<Record> newMap = Records(w.dir / "new");
  harness::WriteFile(w.dir / "map", MapBytes(newMap));
  d.mapBytes = static_cast<int64_t>(MapBytes(newMap).size());
  d.steps.push_back(ChunkMapMessage(w.dir / "map", path));
  d.steps.push_back("expect func=dm-ChunkAnswer");
  d.steps.push_back(Send("client-OpenFile",
                         {{"handle", "sync"},
                          {"path", path},
                          {"type", "1"},
                          {"perms", "rw"},
                          {"fileSize", std::to_string(newContent.size())},
                          {"digest", Md5(newContent)}}));
  std::vector<json> chunks;
  std::set<std::string> have, sent;
  for (const Record &r : oldMap)
    have.insert(r.hash);
  int64_t offset = 0;
  for (const Record &r : newMap) {
    if (!have.count(r.hash) && sent.insert(r.hash).second) {
      std::string file = w.dir / ("chunk" + std::to_string(chunks.size()));
      harness::WriteFile(file, newContent.substr(static_cast<size_t>(offset),
                                                 r.size));
      chunks.push_back(Send("client-WriteFileChunks",
                            {{"handle", "sync"},
                             {"path", path},
                             {"hash", Hex(r.hash)},
                             {"data", {{"file", file}}}}));
      d.chunkBytes += r.size;
      ++d.chunkCount;
    }
    offset += r.size;
  }
  if (reverse)
    std::reverse(chunks.begin(), chunks.end());
  d.steps.insert(d.steps.end(), chunks.begin(), chunks.end());
  d.steps.push_back(
      Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}));
  d.steps.push_back(Send("client-Ack", {{"handle", "sync"},
                                        {"confirm", "dm-Ok"},
                                        {"decline", "dm-Failed"}}));
  d.steps.push_back("expect func=dm-Ok");
  return d;
}

TEST(ChunkAssembly, TheNewFileIsBuiltFromLocalAndReceivedChunks) {
  const std::string old = RandomBytes(3000000, 4);
  std::string middle = old;
  for (size_t i = 1400000; i < 1410000; ++i)
    middle[i] = static_cast<char>(~middle[i]);
  std::string tail = old.substr(0, 2900000) + RandomBytes(150000, 5);
  struct Case {
    const char *name;
    std::string content;
    bool reverse; // the middle chunk written last
  } cases[] = {
      {"changed middle", middle, false},
      // The last chunk written is not the file's last: the file must keep
      // its tail.
      {"changed middle, chunks in reverse", middle, true},
      {"changed tail", tail, false},
      {"changed tail, chunks in reverse", tail, true},
  };
  for (const Case &c : cases) {
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, old);
    DeltaSync d = Delta(w, path, c.content, c.reverse);
    EXPECT_EQ(w.Run(d.steps), "") << c.name;
    EXPECT_TRUE(harness::ReadFile(path) == c.content) << c.name;
    EXPECT_LT(d.chunkBytes * 2, static_cast<int64_t>(c.content.size()))
        << c.name;
    EXPECT_EQ(w.ui.errors, std::vector<std::string>{}) << c.name;
  }
}

TEST(ChunkAssembly, NoChunkDataReusesTheLocalCopyWhole) {
  Workspace w;
  const std::string old = RandomBytes(500000, 6);
  std::string path = w.ws + "/f";
  harness::WriteFile(path, old);
  EXPECT_EQ(w.Run({Send("client-OpenFile", {{"handle", "sync"},
                                            {"path", path},
                                            {"type", "1"},
                                            {"perms", "rw"},
                                            {"digest", Md5(old)}}),
                   Send("client-WriteFileChunks",
                        {{"handle", "sync"}, {"path", path}}),
                   Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}),
                   Send("client-Ack", {{"handle", "sync"},
                                       {"confirm", "dm-Ok"},
                                       {"decline", "dm-Failed"}}),
                   "expect func=dm-Ok"}),
            "");
  EXPECT_TRUE(harness::ReadFile(path) == old);
}

// The entries a folder holds, by name.
std::set<std::string> Entries(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Whatever way bytes come into a received file (the local copy reused
// whole, plain writes), they are charged against one budget for it: never
// past the size its open declared, the local copy reused at most once, and
// a file made from the local copy committed only at the size declared. A
// server that names the local copy again and again, in messages of a
// hundred bytes, gets a refusal instead of a file many times its size.
// The commit of the handle "sync", and whether the client keeps the file.
void CommitExpecting(std::vector<json> &steps, bool kept) {
  steps.push_back(
      Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}));
  steps.push_back(Send("client-Ack", {{"handle", "sync"},
                                      {"confirm", "dm-Ok"},
                                      {"decline", "dm-Failed"}}));
  steps.push_back(std::string("expect func=") + (kept ? "dm-Ok" : "dm-Failed"));
}

TEST(ReceivedFileBudget, NoWayOfWritingPassesTheFilesBudget) {
  const std::string local = RandomBytes(100000, 7);
  json reuse = Send("client-WriteFileChunks", {{"handle", "sync"}, {"path", ""}});
  struct Case {
    const char *name;
    int64_t declared; // -1: none
    int reuses;       // messages without chunk data
    std::string data; // one plain write, when not empty
    bool kept;
    std::string says; // in the error when refused
  } cases[] = {
      {"the local copy reused 32 times, its size declared", 100000, 32, "",
       false, "the local copy is reused whole only into an empty file"},
      {"the local copy reused twice, no size declared", -1, 2, "", false,
       "the local copy is reused whole only into an empty file"},
      {"the local copy reused once, a smaller size declared", 50000, 1, "",
       false, "it would write past the 50000 bytes its open declared"},
      {"the local copy reused once, a larger size declared", 150000, 1, "",
       false, "it holds 100000 bytes, not the 150000 its open declared"},
      {"the local copy reused once, its size declared", 100000, 1, "", true,
       ""},
      {"a plain write past the size declared", 10, 0, "eleven byte", false,
       "it would write past the 10 bytes its open declared"},
      {"a plain write of the size declared", 11, 0, "eleven byte", true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, local);
    json open = {{"handle", "sync"}, {"path", path}, {"type", "1"},
                 {"perms", "rw"}};
    if (c.declared >= 0)
      open["fileSize"] = std::to_string(c.declared);
    std::vector<json> steps = {Send("client-OpenFile", open)};
    reuse["vars"]["path"] = path;
    for (int i = 0; i < c.reuses; ++i)
      steps.push_back(reuse);
    if (!c.data.empty())
      steps.push_back(
          Send("client-WriteFile", {{"handle", "sync"}, {"data", c.data}}));
    CommitExpecting(steps, c.kept);
    EXPECT_EQ(w.Run(steps), "");
    EXPECT_EQ(Entries(w.ws), std::set<std::string>{"f"});
    std::string errors;
    for (const std::string &e : w.ui.errors)
      errors += e + "\n";
    if (c.kept) {
      EXPECT_TRUE(harness::ReadFile(path) ==
                  (c.data.empty() ? local : c.data));
      EXPECT_EQ(errors, "");
      continue;
    }
    EXPECT_TRUE(harness::ReadFile(path) == local);
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    EXPECT_NE(errors.find("127.0.0.1:"), std::string::npos) << errors;
  }
}

// The local copy is reused whole once per file in a command, however many
// opens or handles ask for it: a server that reopens a file, or holds many
// handles open on one name, gets the copy once and a refusal for the rest.
TEST(ReceivedFileBudget, TheLocalCopyIsReusedWholeOncePerFileInACommand) {
  const std::string local = RandomBytes(100000, 8);
  struct Case {
    const char *name;
    std::vector<std::string> handles; // one reuse each, in this order
    bool closeEach; // each handle committed before the next opens
  } cases[] = {
      {"reopened and reused four times", {"a", "a", "a", "a"}, true},
      {"four handles open at once on one name", {"a", "b", "c", "d"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, local);
    std::vector<json> steps;
    auto open = [&](const std::string &h) {
      steps.push_back(Send("client-OpenFile", {{"handle", h},
                                               {"path", path},
                                               {"type", "1"},
                                               {"perms", "rw"},
                                               {"fileSize", "100000"}}));
      steps.push_back(
          Send("client-WriteFileChunks", {{"handle", h}, {"path", path}}));
    };
    auto close = [&](const std::string &h) {
      steps.push_back(Send("client-CloseFile", {{"handle", h}, {"commit", ""}}));
    };
    for (const std::string &h : c.handles) {
      open(h);
      if (c.closeEach)
        close(h);
    }
    if (!c.closeEach)
      for (const std::string &h : c.handles)
        close(h);
    EXPECT_EQ(w.Run(steps), "");
    EXPECT_TRUE(harness::ReadFile(path) == local);
    EXPECT_EQ(Entries(w.ws), std::set<std::string>{"f"});
    size_t refusals = 0;
    for (const std::string &e : w.ui.errors)
      refusals += e.find("reused whole once per file in a command") !=
                  std::string::npos;
    EXPECT_EQ(refusals, c.handles.size() - 1);
  }
}

// The largest regular file in the folder the racer watches, at each write
// into a received file: what the file being written held on disk.
std::string watchedFolder;
int64_t largestOnDisk = 0;
void MeasureOnDisk(const char *point) {
  if (std::string(point) != "assembly-write" || watchedFolder.empty())
    return;
  for (const auto &entry : std::filesystem::directory_iterator(watchedFolder)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      largestOnDisk = std::max<int64_t>(largestOnDisk, st.st_size);
  }
}

// The bytes of a gzip stream of plain.
std::string Packed(const std::string &plain) {
  harness::TempDir d;
  std::string at = d / "packed";
  std::unique_ptr<FileSys> f =
      FileSys::CreateUPtr(static_cast<FileSysType>(FST_BINARY | FST_C_GZIP));
  f->Set(at.c_str());
  Error e;
  f->Open(FOM_WRITE, &e);
  f->Write(plain.data(), static_cast<int>(plain.size()), &e);
  f->Close(&e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  return harness::ReadFile(at);
}

// The budget is in bytes on disk, after unpacking and translation: a
// gzip-packed file is held to its declared size where that is its
// unpacked size, else to 64 times the bytes received (a real server's
// packed files land either way); a translated text to four times its
// declared size; with nothing declared, 64 times the bytes received. The
// sizes are measured on disk at every write, the refused ones too.
TEST(ReceivedFileBudget, TheBudgetIsInBytesOnDisk) {
  const std::string text = RandomBytes(20000, 9);
  const std::string zeros(4 << 20, '\0');
  const std::string packedText = Packed(text), packedZeros = Packed(zeros);
  const std::string lines(3000, '\n');
  struct Case {
    const char *name;
    std::string type;
    std::string sent;
    int64_t declared; // -1: none
    int64_t bound;    // most bytes on disk
    bool kept;
  } cases[] = {
      {"packed, its unpacked size declared", "101", packedText, 20000, 20000,
       true},
      {"packed, its packed size declared", "101", packedText,
       static_cast<int64_t>(packedText.size()), 64 * 20000, true},
      {"packed, nothing declared", "101", packedText, -1,
       64 * static_cast<int64_t>(packedText.size()), true},
      {"packed many times over, its packed size declared", "101",
       packedZeros, static_cast<int64_t>(packedZeros.size()),
       64 * static_cast<int64_t>(packedZeros.size()), false},
      {"packed many times over, nothing declared", "101", packedZeros, -1,
       64 * static_cast<int64_t>(packedZeros.size()), false},
      {"line ends translated, their size on disk declared", "03", lines,
       6000, 6000, true},
      {"line ends translated, a quarter of their size declared", "03",
       lines, 1000, 4000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string path = w.ws + "/f";
    json open = {{"handle", "sync"}, {"path", path}, {"type", c.type},
                 {"perms", "rw"}};
    if (c.declared >= 0)
      open["fileSize"] = std::to_string(c.declared);
    // Sent in pieces, so that what is on disk is measured between them.
    std::vector<json> steps = {Send("client-OpenFile", open)};
    for (size_t at = 0; at < c.sent.size(); at += 1024) {
      std::string piece = w.dir / ("piece" + std::to_string(at));
      harness::WriteFile(piece, c.sent.substr(at, 1024));
      steps.push_back(Send("client-WriteFile",
                           {{"handle", "sync"}, {"data", {{"file", piece}}}}));
    }
    CommitExpecting(steps, c.kept);
    watchedFolder = w.ws;
    largestOnDisk = 0;
    SetServiceRacer(MeasureOnDisk);
    EXPECT_EQ(w.Run(steps), "");
    SetServiceRacer(nullptr);
    watchedFolder.clear();
    struct stat st {};
    if (c.kept) {
      EXPECT_EQ(stat(path.c_str(), &st), 0) << "not kept";
      EXPECT_LE(st.st_size, c.bound);
      EXPECT_EQ(w.ui.errors, std::vector<std::string>{});
    } else {
      EXPECT_NE(stat(path.c_str(), &st), 0) << "a refused file was kept";
      EXPECT_EQ(Entries(w.ws), std::set<std::string>{});
      EXPECT_FALSE(w.ui.errors.empty());
    }
    EXPECT_LE(largestOnDisk, c.bound);
  }
}

// A value the open declares as the size that is not a size refuses the
// open; it is never taken as no size declared (no bound).
TEST(ReceivedFileBudget, ADeclaredSizeThatIsNoSizeRefusesTheOpen) {
  for (const char *junk : {"junk", "-5", "12abc", ""}) {
    SCOPED_TRACE(junk);
    Workspace w;
    std::string path = w.ws + "/f";
    EXPECT_EQ(w.Run({Send("client-OpenFile", {{"handle", "sync"},
                                              {"path", path},
                                              {"type", "1"},
                                              {"fileSize", junk}}),
                     Send("client-WriteFile", {{"handle", "sync"}, {"data", "x"}}),
                     Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}),
                     Send("client-Ack", {{"handle", "sync"},
                                         {"confirm", "dm-Ok"},
                                         {"decline", "dm-Failed"}}),
                     "expect func=dm-Failed"}),
              "");
    EXPECT_EQ(Entries(w.ws), std::set<std::string>{});
    ASSERT_FALSE(w.ui.errors.empty());
    EXPECT_NE(w.ui.errors[0].find("fileSize"), std::string::npos);
  }
}

// A link is judged on the bytes it is made of, whatever put them there:
// a plain write, the local copy reused whole, a chunk of the server's map.
// One that would lead out is never made; one that stays inside is.
TEST(ChunkAssembly, ALinkIsJudgedOnTheBytesItIsMadeOf) {
  struct Case {
    const char *name;
    std::string route; // "write", "local copy" or "chunk"
    std::string target;
    bool made;
  } cases[] = {
      {"written, leading out", "write", "/etc/passwd", false},
      {"the local copy reused, leading out", "local copy", "/etc/passwd",
       false},
      {"the local copy reused, climbing out", "local copy",
       "../../../../../../../../../etc/passwd", false},
      {"a chunk, leading out", "chunk", "/etc/passwd", false},
      {"a chunk, climbing out", "chunk",
       "../../../../../../../../../etc/passwd", false},
      {"a chunk leading out, then a write staying inside", "chunk+write",
       "/etc/passwd", false},
      {"the local copy leading out, then a write staying inside",
       "local copy+write", "/etc/passwd", false},
      {"the local copy reused, staying inside", "local copy", "g", true},
      {"a chunk, staying inside", "chunk", "g", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string path = w.ws + "/l";
    harness::WriteFile(w.ws + "/g", "inside");
    std::vector<json> steps;
    const bool chunk = c.route.rfind("chunk", 0) == 0;
    const bool thenWrite = c.route.find("+write") != std::string::npos;
    if (c.route.rfind("local copy", 0) == 0)
      harness::WriteFile(path, c.target + "\n");
    if (chunk) {
      // Chunks are assembled over a local copy; its bytes are not the
      // link's.
      harness::WriteFile(path, "old\n");
      harness::WriteFile(w.dir / "content", c.target + "\n");
      std::vector<Record> map = Records(w.dir / "content");
      harness::WriteFile(w.dir / "map", MapBytes(map));
      steps.push_back(ChunkMapMessage(w.dir / "map", path));
      steps.push_back("expect func=dm-ChunkAnswer");
    }
    steps.push_back(Send("client-OpenFile",
                         {{"handle", "sync"}, {"path", path}, {"type", "4"}}));
    if (c.route == "write")
      steps.push_back(Send("client-WriteFile",
                           {{"handle", "sync"}, {"data", c.target + "\n"}}));
    else if (chunk)
      steps.push_back(Send("client-WriteFileChunks",
                           {{"handle", "sync"},
                            {"path", path},
                            {"hash", Hex(Records(w.dir / "content")[0].hash)},
                            {"data", {{"file", w.dir / "content"}}}}));
    else
      steps.push_back(
          Send("client-WriteFileChunks", {{"handle", "sync"}, {"path", path}}));
    // A plain write after them, of a target that stays inside: the text a
    // judgement of the written data alone would see.
    if (thenWrite)
      steps.push_back(
          Send("client-WriteFile", {{"handle", "sync"}, {"data", "g\n"}}));
    steps.push_back(Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}));
    steps.push_back(Send("client-Ack", {{"handle", "sync"},
                                        {"confirm", "dm-Ok"},
                                        {"decline", "dm-Failed"}}));
    steps.push_back(std::string("expect func=") + (c.made ? "dm-Ok" : "dm-Failed"));
    EXPECT_EQ(w.Run(steps), "");
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    std::string made = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    if (c.made) {
      EXPECT_EQ(made, c.target);
      for (const std::string &e : w.ui.errors)
        ADD_FAILURE() << e;
    } else {
      EXPECT_EQ(made, "") << "a link leading out was made";
      EXPECT_FALSE(w.ui.errors.empty());
    }
  }
}

// One chunk for the file open under "sync", then its commit, which the
// client must decline.
std::vector<json> ChunkThenFailure(const std::string &path,
                                   const std::string &hash, json data) {
  return {Send("client-WriteFileChunks", {{"handle", "sync"},
                                          {"path", path},
                                          {"hash", hash},
                                          {"data", std::move(data)}}),
          Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}),
          Send("client-Ack", {{"handle", "sync"},
                              {"confirm", "dm-Ok"},
                              {"decline", "dm-Failed"}}),
          "expect func=dm-Failed"};
}

TEST(ChunkAssembly, ChunksWithoutAMapAreRefusedAndTheFileKept) {
  Workspace w;
  std::string path = w.ws + "/f";
  harness::WriteFile(path, "old");
  std::vector<json> steps = {Send("client-OpenFile", {{"handle", "sync"},
                                                      {"path", path},
                                                      {"type", "1"},
                                                      {"perms", "rw"}})};
  for (json &step : ChunkThenFailure(path, Hex(Fake(1).hash), "new"))
    steps.push_back(std::move(step));
  EXPECT_EQ(w.Run(steps), "");
  EXPECT_EQ(harness::ReadFile(path), "old");
}

// A map that cannot make the file the open announced, or chunk data that
// is not its chunk's size, fails the file with an error naming the server;
// nothing is written past what the map and the declared size allow, and the
// workspace file stays as it was.
TEST(ChunkAssembly, ChunksThatDoNotFitTheFileFailItNamingTheServer) {
  auto sized = [](int i, uint32_t size) {
    Record r = Fake(i);
    r.size = size;
    return r;
  };
  std::vector<Record> overUndeclared(4300, sized(1, 1000000));
  struct Case {
    const char *name;
    std::vector<Record> map;
    int64_t fileSize; // -1: the open declares none
    std::string data;
    std::string says;
  } cases[] = {
      {"data shorter than its chunk", {sized(1, 200000)}, 200000,
       std::string(100, 'd'), "100 bytes of data for a chunk of 200000"},
      {"data longer than its chunk", {sized(1, 200000)}, 200000,
       std::string(200001, 'd'), "200001 bytes of data for a chunk of 200000"},
      {"a chunk of 4 GiB", {sized(1, 0xFFFFFFFFu)}, -1, "d",
       "chunk 1 has 4294967295 bytes"},
      {"an empty chunk", {sized(1, 0), sized(2, 200000)}, 200000, "d",
       "chunk 1 has 0 bytes"},
      {"a short chunk before the last", {sized(1, 1000), sized(2, 200000)},
       201000, "d", "chunk 1 has 1000 bytes"},
      {"one chunk with two sizes", {sized(1, 200000), sized(1, 300000)},
       500000, "d", "one chunk is named with two sizes"},
      {"more than the declared size",
       {sized(1, 200000), sized(1, 200000), sized(1, 200000)}, 400000, "d",
       "the chunks hold more than 400000 bytes"},
      {"less than the declared size", {sized(1, 200000)}, 1000000, "d",
       "the chunks hold 200000 bytes, not 1000000"},
      {"over 4 GiB with no declared size", overUndeclared, -1, "d",
       "the chunks hold more than 4294967296 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, "old");
    harness::WriteFile(w.dir / "map", MapBytes(c.map));
    harness::WriteFile(w.dir / "data", c.data);
    json open = {{"handle", "sync"}, {"path", path}, {"type", "1"},
                 {"perms", "rw"}};
    if (c.fileSize >= 0)
      open["fileSize"] = std::to_string(c.fileSize);
    std::vector<json> steps = {ChunkMapMessage(w.dir / "map", path),
                               "expect func=dm-ChunkAnswer",
                               Send("client-OpenFile", open)};
    for (json &step : ChunkThenFailure(path, Hex(c.map[0].hash),
                                       {{"file", w.dir / "data"}}))
      steps.push_back(std::move(step));
    EXPECT_EQ(w.Run(steps), "");
    EXPECT_EQ(harness::ReadFile(path), "old");
    std::string errors;
    for (const std::string &e : w.ui.errors)
      errors += e + "\n";
    EXPECT_NE(errors.find("sent chunks that do not make file"), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    EXPECT_NE(errors.find("127.0.0.1:"), std::string::npos) << errors;
  }
}

// The byte the data of the chunk at place i of a map is made of: the
// letter of the first place of that chunk.
char ChunkLetter(const std::vector<Record> &records, size_t i) {
  size_t first = 0;
  while (records[first].hash != records[i].hash)
    ++first;
  return static_cast<char>('a' + first % 26);
}

// A sync of path by chunks: the server's map of records, the open
// (declaring the map's size), the data of the chunks named by sent (index
// into records, each sent once), the commit and the acknowledgement the
// client answers, "dm-Ok" or "dm-Failed".
std::vector<json> ChunkedSync(Workspace &w, const std::string &path,
                              const std::vector<Record> &records,
                              const std::vector<size_t> &sent,
                              const std::string &answer,
                              const std::string &digest = "") {
  int64_t size = 0;
  for (const Record &r : records)
    size += r.size;
  harness::WriteFile(w.dir / "map", MapBytes(records));
  json open = {{"handle", "sync"}, {"path", path}, {"type", "1"},
               {"perms", "rw"}, {"fileSize", std::to_string(size)}};
  if (!digest.empty())
    open["digest"] = digest;
  std::vector<json> steps = {ChunkMapMessage(w.dir / "map", path),
                             "expect func=dm-ChunkAnswer",
                             Send("client-OpenFile", open)};
  for (size_t i : sent) {
    std::string file = w.dir / ("chunk" + std::to_string(i));
    harness::WriteFile(file, std::string(records[i].size, ChunkLetter(records, i)));
    steps.push_back(Send("client-WriteFileChunks",
                         {{"handle", "sync"}, {"path", path},
                          {"hash", Hex(records[i].hash)},
                          {"data", {{"file", file}}}}));
  }
  steps.push_back(Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}));
  steps.push_back(Send("client-Ack", {{"handle", "sync"},
                                      {"confirm", "dm-Ok"},
                                      {"decline", "dm-Failed"}}));
  steps.push_back("expect func=" + answer);
  return steps;
}

// A file assembled from chunks is committed only when every chunk its map
// recorded was written: otherwise the commit fails, the server is declined,
// the workspace keeps what it had and no temporary file stays behind.
TEST(ChunkAssembly, AFileIsCommittedOnlyWithEveryChunkItsMapRecorded) {
  std::vector<Record> thousand;
  for (int i = 0; i < 1000; ++i) {
    Record r = Fake(i);
    r.size = 263168;
    thousand.push_back(r);
  }
  std::vector<Record> three(thousand.begin(), thousand.begin() + 3);
  struct Case {
    const char *name;
    bool localCopy;
    std::vector<Record> map;
    std::vector<size_t> sent;
    bool whole;
  } cases[] = {
      {"one of 1000 distinct chunks sent", true, thousand, {0}, false},
      {"two of three sent", true, three, {0, 2}, false},
      {"chunks with no local copy to assemble from", false, three, {0, 1, 2}, false},
      {"every chunk sent", true, three, {2, 0, 1}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string path = w.ws + "/f";
    if (c.localCopy)
      harness::WriteFile(path, "old");
    EXPECT_EQ(w.Run(ChunkedSync(w, path, c.map, c.sent,
                                c.whole ? "dm-Ok" : "dm-Failed")),
              "");
    if (c.whole) {
      std::string expected;
      for (size_t i = 0; i < c.map.size(); ++i)
        expected += std::string(c.map[i].size, ChunkLetter(c.map, i));
      EXPECT_TRUE(harness::ReadFile(path) == expected);
      EXPECT_EQ(w.ui.errors, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(Entries(w.ws), c.localCopy ? std::set<std::string>{"f"}
                                         : std::set<std::string>{});
    if (c.localCopy)
      EXPECT_EQ(harness::ReadFile(path), "old");
    std::string errors;
    for (const std::string &e : w.ui.errors)
      errors += e + "\n";
    EXPECT_NE(errors.find("sent chunks that do not make file"), std::string::npos) << errors;
  }
}

// A chunk that occurs several times in a file is sent once and written at
// each of its places, as long as what is written stays within the bound:
// 64 times the chunk data received and the local copy. A map that names
// one chunk a thousand times fails the file instead of turning one chunk
// on the wire into a thousand on disk.
TEST(ChunkAssembly, ARepeatedChunkIsWrittenWithinTheBoundOfAssembly) {
  struct Case {
    size_t repeats;
    bool whole;
  } cases[] = {{3, true}, {64, true}, {65, false}, {1000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.repeats) + " times");
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, "old"); // 3 bytes of local copy
    Record chunk = Fake(1);
    chunk.size = 200000;
    std::vector<Record> map(c.repeats, chunk);
    std::string expected;
    for (size_t i = 0; i < c.repeats; ++i)
      expected += std::string(chunk.size, 'a');
    EXPECT_EQ(w.Run(ChunkedSync(w, path, map, {0}, c.whole ? "dm-Ok" : "dm-Failed",
                                Md5(expected))),
              "");
    EXPECT_EQ(Entries(w.ws), std::set<std::string>{"f"});
    if (c.whole) {
      EXPECT_TRUE(harness::ReadFile(path) == expected);
      EXPECT_EQ(w.ui.errors, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(harness::ReadFile(path), "old");
    std::string errors;
    for (const std::string &e : w.ui.errors)
      errors += e + "\n";
    EXPECT_NE(errors.find("assembling it would write more than 12800192 bytes"),
              std::string::npos)
        << errors;
  }
}

// The promise of assembly as a property, over maps and sends drawn at
// random: a file is committed exactly when every chunk its map lacked
// arrived and no write passed the bound (64 times the chunk data received
// and the local copy, counted as written), and then it holds the map's
// bytes; otherwise the workspace file is what it was and nothing of the
// transfer stays beside it.
TEST(ChunkAssembly, AFileIsCommittedWholeOrNotAtAll) {
  std::mt19937 random(92);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    size_t distinct = 1 + random() % 4;
    std::vector<Record> chunks;
    for (size_t i = 0; i < distinct; ++i) {
      Record r = Fake(100 * trial + static_cast<int>(i));
      r.size = 128000 + random() % 2000;
      chunks.push_back(r);
    }
    // The map: each chunk once at least, some many times, in any order.
    std::vector<size_t> order;
    for (size_t i = 0; i < distinct; ++i)
      order.push_back(i);
    size_t extra = random() % 3 == 0 ? 60 + random() % 80 : random() % 8;
    for (size_t i = 0; i < extra; ++i)
      order.push_back(random() % distinct);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<Record> map;
    for (size_t i : order)
      map.push_back(chunks[i]);
    // What is sent: each chunk, unless left out, in any order.
    std::vector<size_t> sent;
    for (size_t i = 0; i < distinct; ++i)
      if (random() % 5 != 0)
        sent.push_back(i);
    std::shuffle(sent.begin(), sent.end(), random);
    // The model: every place of a chunk written as its data arrives.
    std::map<size_t, int64_t> places;
    for (size_t i : order)
      ++places[i];
    int64_t received = 0, written = 0;
    bool within = true;
    for (size_t i : sent) {
      received += chunks[i].size;
      for (int64_t n = 0; n < places[i] && within; ++n) {
        written += chunks[i].size;
        within = written <= 64 * (received + 3);
      }
    }
    bool whole = within && sent.size() == distinct;
    std::string expected;
    for (size_t place = 0; place < map.size(); ++place)
      expected += std::string(map[place].size, ChunkLetter(map, place));

    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, "old");
    // Each chunk sent by the first place it has in the map.
    std::vector<size_t> sentPlaces;
    for (size_t i : sent)
      sentPlaces.push_back(static_cast<size_t>(
          std::find(order.begin(), order.end(), i) - order.begin()));
    EXPECT_EQ(w.Run(ChunkedSync(w, path, map, sentPlaces,
                                whole ? "dm-Ok" : "dm-Failed")),
              "");
    EXPECT_EQ(Entries(w.ws), std::set<std::string>{"f"});
    if (whole)
      EXPECT_TRUE(harness::ReadFile(path) == expected);
    else
      EXPECT_EQ(harness::ReadFile(path), "old");
  }
}

// Collects the calling thread's debug output.
class DebugText {
public:
  DebugText() {
    config.SetOutputHook(this, [](void *self, const StrPtr *text) {
      static_cast<DebugText *>(self)->text += text->Text();
    });
    config.Install();
  }
  ~DebugText() {
    if (q7debughelp == &config)
      q7debughelp = nullptr;
  }
  std::string text;

private:
  Q7DebugConfig config;
};

TEST(ChunkAssembly, DeltaStatisticsGoToTheDebugOutputByLevel) {
  const std::string old = RandomBytes(3000000, 4);
  std::string changed = old;
  for (size_t i = 1400000; i < 1410000; ++i)
    changed[i] = static_cast<char>(~changed[i]);
  for (int level : {0, 1, 3, 5}) {
    Workspace w;
    std::string path = w.ws + "/f";
    harness::WriteFile(path, old);
    DeltaSync d = Delta(w, path, changed, false);
    DebugText debug;
    q7debug.SetLevel(("dltxfer=" + std::to_string(level)).c_str());
    std::string fault = w.Run(d.steps);
    q7debug.Unset("dltxfer");
    EXPECT_EQ(fault, "") << level;
    EXPECT_TRUE(harness::ReadFile(path) == changed) << level;
    std::string want;
    if (level == 5)
      want = "clientChunkMap: " + path + "\n";
    int64_t size = static_cast<int64_t>(changed.size());
    if (level >= 3)
      want += "Delta Transfer stats:\n"
              "files/chunkmaps/chunks count+bytes:\n"
              "1+" + std::to_string(size) + " 1+" + std::to_string(d.mapBytes) + " " +
              std::to_string(d.chunkCount) + "+" + std::to_string(d.chunkBytes) + "\n" +
              std::to_string(size - d.mapBytes - d.chunkBytes) +
              " fewer bytes transferred\nProcessing time: ";
    EXPECT_EQ(debug.text.substr(0, want.size()), want) << level;
    if (level >= 3)
      EXPECT_EQ(debug.text.substr(debug.text.size() - 2), "s\n") << level;
    else
      EXPECT_EQ(debug.text, want) << level;
  }
}

TEST(CDCStats, MoreBytesThanTheFileAreSaidSo) {
  CDCStats stats;
  stats.fileCount = 1;
  stats.fileSize = 100;
  stats.chunkMapCount = 1;
  stats.chunkMapSize = 69;
  stats.chunkCount = 1;
  stats.chunkSize = 5000000000;
  stats.elapse_time = 1230;
  EXPECT_EQ(stats.Report(), "Delta Transfer stats:\n"
                            "files/chunkmaps/chunks count+bytes:\n"
                            "1+100 1+69 1+5000000000\n"
                            "4999999969 more bytes transferred\n"
                            "Processing time: 1.23s\n");
}

} // namespace
