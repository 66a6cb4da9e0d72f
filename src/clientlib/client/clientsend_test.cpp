// Sending files against the scripted server: unchanged files answered by
// digest, whole files in buffer-size messages, the final reply by protocol
// level, delta sends of only the chunks the server lacks, and files
// outside the workspace never read.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "clientlib/client/clientwrite_testutil.h"
#include "clientlib/support/digest.h"
#include "clientlib/sys/chunkmap.h"

namespace {

using namespace clienttest;

// The level has to reach the client before the file request, since the replies these tests check
// depend on it.
json Protocol(int level) { return Send("protocol", {{"server2", std::to_string(level)}}); }

// Builds the request with the variables the tests share. An entry in extra replaces the default of
// the same name, so {"type", "4"} overrides the "1" set here, and a new name is simply added.
json SendFileMessage(const std::string &path, json extra = json::object()) {
  json vars = {{"path", path},       {"handle", "h1"},
               {"open", "dm-Open"},  {"write", "dm-Write"},
               {"confirm", "dm-Ok"}, {"decline", "dm-No"},
               {"type", "1"}};
  vars.update(extra);
  return Send("client-SendFile", vars);
}

// Looks for the name alone, so a variable sent with an empty value counts as present; the tests
// use it where the presence of a variable is the point.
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

// 200000 bytes make three full buffers of 65536, together 196608, and a last message of 3392. A
// file of exactly one buffer must not be followed by an empty write, and an empty file is opened
// and confirmed with no write at all.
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
    // The letters repeat every 26 bytes, which does not divide 65536, so the four messages of the
    // largest case start with a, q, g and w. A buffer sent twice or out of order therefore changes
    // the joined text.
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
    // ASSERT leaves the whole test, not just this case, when the count is wrong; open[0] is read
    // next and must exist.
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
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of up to 200000
    // bytes.
    EXPECT_TRUE(received == content) << c.name;
    auto done = w.Sent("dm-Ok");
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(FrameVar(done[0], "fileSize"), std::to_string(c.size));
    EXPECT_EQ(FrameVar(done[0], "digest"), Md5(content)) << c.name;
    EXPECT_TRUE(Has(done[0], "time")) << c.name;
    EXPECT_EQ(w.ui.errors, std::vector<std::string>{}) << c.name;
  }
}

// The expected variables change at two levels. At 16 the time goes out with the open and the final
// reply has none of the three; from 17 the time moves to the final reply, joined by the digest;
// from 19 that reply has the file size too.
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

// Each case gives the client a different reason to answer "same" at once, so the confirm is the
// first and sole reply expected. The sha256 digest comes back as "sha", the others as "digest".
// "ABC" is not the digest of the content: with skipDigestCheck the given value is returned as it
// came, without being compared.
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

// Tries three ways out of the workspace: a plain outside path, a path that climbs out through
// "..", and a link inside that points outside. The open is still sent each time, but it must be
// followed by the decline, with no write between them.
TEST(SendFile, AFileOutsideTheWorkspaceIsNeverRead) {
  Workspace w;
  symlink((w.out + "/secret").c_str(), (w.ws + "/link").c_str());
  for (const std::string &path :
       {w.out + "/secret", w.ws + "/../out/secret", w.ws + "/link"}) {
    // The same workspace serves all three paths, so the errors of the previous pass must go before
    // exactly one is expected again.
    w.ui.errors.clear();
    EXPECT_EQ(w.Run({Protocol(57), SendFileMessage(path),
                     "expect func=dm-Open", "expect func=dm-No"}),
              "")
        << path;
    EXPECT_EQ(w.Sent("dm-Write").size(), 0u) << path;
    auto declined = w.Sent("dm-No");
    ASSERT_EQ(declined.size(), 1u) << path;
    // The decline must not even tell the size of the outside file.
    EXPECT_FALSE(Has(declined[0], "fileSize")) << path;
    ASSERT_EQ(w.ui.errors.size(), 1u) << path;
    EXPECT_NE(w.ui.errors[0].find("not inside permitted"), std::string::npos);
  }
  // A link sent as a link sends its target text, not the file it names.
  w.ui.errors.clear();
  // The link that was refused above under the default type "1" is accepted here, because type "4"
  // replaces it in the request.
  EXPECT_EQ(w.Run({Protocol(57), SendFileMessage(w.ws + "/link", {{"type", "4"}}),
                   "expect func=dm-Open", "expect func=dm-Write",
                   "expect func=dm-Ok"}),
            "");
  auto writes = w.Sent("dm-Write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(FrameVar(writes[0], "data").find("keep"), std::string::npos);
}

// A xorshift generator: the same seed gives the same bytes on every run, so a failure can be
// repeated. The state must not start at zero, as it would stay zero and yield a constant string;
// seed 7 starts it at 1401181144. Each output byte is the low eight bits of the state.
std::string RandomBytes(size_t n, unsigned seed) {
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

// The server's copy and the workspace file have the same 3000000 bytes except for a run of 10000
// in the middle. The test computes both chunk maps itself and takes their difference as the
// expected answer, so no chunk sizes or counts are fixed here.
TEST(SendFile, ADeltaSendCarriesOnlyTheChunksTheServerLacks) {
  Workspace w;
  const std::string old = RandomBytes(3000000, 7);
  std::string changed = old;
  // The complement of a byte differs from it in every bit, so each of the 10000 positions really
  // changes while the length stays the same.
  for (size_t i = 1500000; i < 1510000; ++i)
    changed[i] = static_cast<char>(~changed[i]);
  std::string path = w.ws + "/f";
  harness::WriteFile(path, changed);
  std::string oldPath = w.dir / "old";
  harness::WriteFile(oldPath, old);
  ChunkMap serverMap, clientMap;
  Error e;
  StrRef op(oldPath.c_str()), cp(path.c_str());
  serverMap.Create(&op, &e);
  clientMap.Create(&cp, &e);
  ASSERT_FALSE(e.Test()) << ErrText(e);
  // The direction matters: this yields the chunks of the changed file that the old one lacks, with
  // offsets into the changed file, which is why they are compared with changed below.
  std::unique_ptr<VVarArray> missing(clientMap.Diff(serverMap, &e));
  ASSERT_GT(missing->Count(), 0);
  const StrPtr *mapBytes = serverMap.GetBuf();
  // The map is binary, so its length is passed explicitly; a copy made from the pointer alone
  // would stop at the first zero byte.
  harness::WriteFile(w.dir / "map",
                     std::string(mapBytes->Text(), static_cast<size_t>(mapBytes->Length())));
  json vars = {{"chunkWrite", "dm-Chunk"}, {"chunkMapWrite", "dm-Map"},
               {"chunkMap", {{"file", w.dir / "map"}}},
               {"depotFile", "//depot/f"}, {"depotRev", "2"},
               {"depotChange", "5"},       {"lbrChange", "5"},
               {"chunkToken", "tok"},      {"index", "3"}};
  std::vector<json> steps{Protocol(57), SendFileMessage(path, vars),
                          "expect func=dm-Open", "expect func=dm-Map"};
  // One step for each missing chunk, so a chunk too many or too few breaks the script.
  for (int i = 0; i < missing->Count(); ++i)
    steps.push_back("expect func=dm-Chunk");
  steps.push_back("expect func=dm-Ok");
  EXPECT_EQ(w.Run(steps), "");
  EXPECT_EQ(w.Sent("dm-Write").size(), 0u);
  auto map = w.Sent("dm-Map");
  ASSERT_EQ(map.size(), 1u);
  const StrPtr *ownMap = clientMap.GetBuf();
  std::string ownMapBytes(ownMap->Text(), static_cast<size_t>(ownMap->Length()));
  // The client sends the map of its own new content, not the one it received. The digest covers
  // the bytes of that map, whereas fileSize is that of the workspace file.
  EXPECT_TRUE(FrameVar(map[0], "data") == ownMapBytes);
  EXPECT_EQ(FrameVar(map[0], "digest"), Md5(ownMapBytes));
  EXPECT_EQ(FrameVar(map[0], "fileSize"), std::to_string(changed.size()));
  EXPECT_EQ(FrameVar(map[0], "chunkToken"), "tok");
  int64_t chunkBytes = 0;
  auto chunks = w.Sent("dm-Chunk");
  ASSERT_EQ(static_cast<int>(chunks.size()), missing->Count());
  // The chunks must arrive in the order in which Diff lists them, since they are compared by
  // index.
  for (int i = 0; i < missing->Count(); ++i) {
    auto *want = static_cast<ChunkMap::Chunk *>(missing->Get(i));
    std::string data = FrameVar(chunks[static_cast<size_t>(i)], "data");
    EXPECT_TRUE(data == changed.substr(static_cast<size_t>(want->offset), want->size)) << i;
    EXPECT_EQ(FrameVar(chunks[static_cast<size_t>(i)], "hash"), want->hash.Text());
    EXPECT_EQ(FrameVar(chunks[static_cast<size_t>(i)], "offset"), std::to_string(want->offset));
    chunkBytes += static_cast<int64_t>(data.size());
  }
  // Less than a quarter of the file, 750000 bytes, may travel for a change of 10000; sending
  // everything would match the content but fail here.
  EXPECT_LT(chunkBytes * 4, static_cast<int64_t>(changed.size()));
  auto done = w.Sent("dm-Ok");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(Has(done[0], "chunking"));
  // Digest and size describe the complete new file, not just the chunks that were sent.
  EXPECT_EQ(FrameVar(done[0], "digest"), Md5(changed));
  EXPECT_EQ(FrameVar(done[0], "fileSize"), std::to_string(changed.size()));
}

} // namespace
