// Every reader of a repository file takes damaged input without crashing:
// each one gets mutations of a valid file and must answer with a result or an
// error (the sanitizers catch what a plain run would not).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/repo/cache.h"
#include "core/repo/refs.h"
#include "core/repo/snapshot.h"
#include "core/repo/stagefiles.h"
#include "core/repo/testrepo_test.h"

namespace repo {
namespace {

// Returns a damaged copy of text. The generator is taken by reference, so successive calls go on
// through one sequence and damage the same seed differently.
std::string mutate(std::string text, std::mt19937& random) {
  // Fragments likely to upset a parser: separators, broken UTF-8, JSON pieces, and numbers outside
  // the 64-bit integer and double ranges. The NUL is built by count because the literal "\0" would
  // convert to an empty string.
  static const std::string kInteresting[] = {":", "\n", "\r\n", std::string(1, '\0'), "..", "/", "\\", "*",
                                             "-9223372036854775809", "99999999999999999999", "{", "\"", "[]",
                                             "\xff\xfe", "1e400", "null"};
  int edits = 1 + int(random() % 4);
  for (int i = 0; i < edits; ++i) {
    // The position may equal the size, where an insertion appends and a truncation changes
    // nothing.
    size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    // Inserts a fragment, cuts the text off, replaces one byte, or repeats the beginning: "abcd"
    // at 2 becomes "ababcd".
    switch (random() % 4) {
      case 0:
        text.insert(at, kInteresting[random() % std::size(kInteresting)]);
        break;
      case 1:
        text.resize(at);
        break;
      case 2:
        // At the end of the text there is no byte to replace, so this edit does nothing.
        if (at < text.size()) text[at] = char(random() % 256);
        break;
      default:
        text.insert(at, text.substr(0, at));
        break;
    }
  }
  return text;
}

// Ties a file to valid content for it and to the call that reads it. The call drops its result,
// since an error is as good an answer as a value.
struct Reader {
  std::string file;  // relative to the common folder
  std::string seed;
  std::function<void(const TestRepo&)> read;
};

TEST(Parsers, DamagedFilesNeverCrashAReader) {
  TestRepo t;
  const std::string hash(64, 'a');
  // Two of the readers below work on files of this stage.
  ASSERT_TRUE(MkStageDir("main", t.repo).ok());
  // A seed must be valid for its reader, or the mutations would not get past the first checks. The
  // hash also names the version file, so readVersions is asked for the very file that is damaged.
  const std::vector<Reader> readers = {
      {"HEAD", "main\n" + hash + ":a/b:1:2:3\n" + hash + ":c:4:5:6", [](const TestRepo& r) { (void)ReadHeadFile(r.repo); }},
      {"refs/main", "{\"hash\":\"" + hash + "\"}", [](const TestRepo& r) { (void)readRefs(std::nullopt, r.repo); }},
      {"revs.list", "a/b:1\nc:22\n", [](const TestRepo& r) { (void)ReadGlobalRevisionList(r.repo); }},
      {"parents.list", hash + ":\nb:" + hash + "\n", [](const TestRepo& r) { (void)ReadParentsList(r.repo); }},
      {"exchange.list", "0:" + hash + ":12\n2:b:13\n", [](const TestRepo& r) { (void)ReadExchangeList(r.repo); }},
      {"stages/main/stage.list", "F:f.png:a/b.png:1:2:-:\nL:f:l:0:0:deleted:t\n",
       [](const TestRepo& r) { (void)ReadStageList(r.repo.Commondir.Join("stages", "main")); }},
      {"stages/main/stage.hashes", "f.png:a/b.png:" + hash + ":1:2\n",
       [](const TestRepo& r) { (void)ReadOrCreateStageHashes(r.repo, "main"); }},
      {"includes.list", "1:a/b\n0:c\n", [](const TestRepo& r) { (void)ReadIncludes(r.repo); }},
      {"versions/" + hash,
       "{\"hash\":\"" + hash + "\",\"message\":\"m\",\"date\":5,\"items\":[{\"type\":\"F\",\"path\":\"a/b\",\"hash\":"
       "\"h\",\"stats\":{\"size\":1,\"mtime\":2},\"Revision\":3}]}",
       [hash](const TestRepo& r) { (void)readVersions({hash}, std::nullopt, true, r.repo); }},
      {"cache/c.json", "{\"meta\":{\"timestamp\":\"2024-01-02T03:04:05.5+01:00\",\"ttl\":1,\"ttw\":2},\"data\":{}}",
       [](const TestRepo& r) {
         utils::Json value;
         (void)ReadCachedJsonFile("c.json", value, r.repo);
       }},
      {"info.json", "{\"creator\":{\"name\":\"n\"},\"features\":{\"requireInclude\":true}}",
       [](const TestRepo& r) { (void)ReadInfo(r.repo.Commondir); }},
  };
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced. Adding or
  // reordering readers, or changing the number of rounds, shifts the sequence for whatever
  // follows.
  std::mt19937 random(20240611);
  for (const Reader& reader : readers) {
    const std::string original = t.Read(reader.file);
    for (int round = 0; round < 150; ++round) {
      // Mutates the seed afresh, so damage does not pile up over the rounds.
      t.Write(reader.file, mutate(reader.seed, random));
      reader.read(t);
    }
    // Puts the earlier content back, so the next reader meets damage in its own file only.
    t.Write(reader.file, original);
  }
  // Target resolution over a damaged parents list.
  for (int round = 0; round < 150; ++round) {
    // The undamaged text links the hash and b to each other, so following the links can go round
    // without end. Resolution must still return, even for "*999".
    t.Write("parents.list", mutate(hash + ":b\nb:" + hash + "\n", random));
    Result<RepositorySnapshot> snapshot = t.repo.TakeSnapshotOnlyMeta({});
    // A snapshot refused because of the damage is a valid outcome, and it must not be
    // dereferenced.
    if (snapshot.ok()) (void)ResolveTargets({"HEAD*3", hash + "*999", "b*1"}, *snapshot);
  }
}

}  // namespace
}  // namespace repo
