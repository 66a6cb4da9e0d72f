/*
 * Checks that the quick bucket decoder and the general cache reader agree. Bucket texts, either
 * written through the cache writer or spelled out by hand, go to DecodeClBucketQuickly to see
 * whether it takes them, and then as files through both ReadClBucket and the general reader, whose
 * results are compared as JSON text. One test also reads pairs of buckets through the same
 * buffers, since reused records must not leak old values into new ones.
 */
#include "cmd/changelist_bucket.h"

#include <gtest/gtest.h>

#include "core/repo/cache.h"
#include "core/repo/testrepo_test.h"
#include "core/utils/record_json.h"

namespace cmd {
namespace {

using Entries = std::vector<tavix::CmdGetChangelist>;

// Two lists count as equal when they serialise to the same text, which also makes a failed
// comparison readable.
std::string jsonOf(const Entries& entries) { return utils::ToJson(entries).dump(); }

// Builds a record the writer can put in the quick form: Exchanges stays empty, as that form
// demands, and the number appears twice, so 7 gives Change 7 and the text "7".
tavix::CmdGetChangelist sample(int64_t change, std::string desc, std::vector<tavix::Q7FileResponse> files) {
  tavix::CmdGetChangelist entry;
  entry.Change = change;
  entry.Changelist = {.Change = std::to_string(change), .ChangeType = "public", .Client = "ws", .Desc = std::move(desc),
                      .OldChange = "", .Path = "//depot/...", .Status = "submitted", .Time = "1700000000",
                      .User = "ann"};
  entry.Files = std::move(files);
  return entry;
}

// The general reader's verdict on cache/<name>: the records, or "absent".
std::string generalRead(const repo::Repository& repository, const std::string& name) {
  Entries entries;
  auto meta = repo::ReadCachedJsonFile(name, entries, repository);
  // Only a not-exist error becomes "absent"; another error keeps its message, so it cannot pass
  // for a missing bucket.
  if (!meta.ok()) return meta.error().IsNotExist() ? "absent" : "error: " + meta.error().Message();
  return jsonOf(entries);
}

// Gives what a caller of ReadClBucket gets, fallback included. It cannot tell which decoder did
// the work, so the tests ask DecodeClBucketQuickly about that separately.
std::string quickRead(const repo::Repository& repository, const std::string& name) {
  auto entries = ReadClBucket(repository, name);
  if (!entries.ok()) return entries.error().IsNotExist() ? "absent" : "error: " + entries.error().Message();
  return jsonOf(*entries);
}

// Whatever the fetch writes, the quick reader takes, and reads as the general
// reader does.
TEST(ClBucket, WhatTheFetchWritesIsReadQuicklyAndAlike) {
  struct Case {
    std::string label;
    Entries entries;
    bool quick;  // the quick reader takes it (the general one reads the rest)
  };
  // The last case spans a negative number, zero and the largest int64, the edge of what the
  // scanner's integer() accepts.
  const std::vector<Case> cases = {
      {"empty bucket", {}, true},
      {"no files", {sample(1, "nothing\n", {})}, true},
      {"files with and without the optional keys",
       {sample(7, "two files\n",
               {{.Action = "add", .ClientFile = "", .DepotFile = "//depot/a.bin", .Rev = "1", .Type = "binary+l"},
                {.Action = "edit", .ClientFile = "/w/b.txt", .DepotFile = "//depot/b.txt", .Rev = "3", .Type = ""}}),
        sample(9, "", {{.Action = "delete", .ClientFile = "", .DepotFile = "//depot/c", .Rev = "2", .Type = ""}})},
       true},
      {"short escapes and UTF-8",
       {sample(12, "quote \" back \\ slash / tab\t cr\r lf\n feed\f back\b", {}),
        sample(13, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa8 \xe4\xb8\xad",
               {{.Action = "add", .ClientFile = "", .DepotFile = "//depot/\xc3\xa9t\xc3\xa9.png", .Rev = "1",
                 .Type = "binary"}})},
       true},
      // Written as \u00XX, which the quick reader leaves to the general one.
      {"other control bytes", {sample(14, "bell\x07 unit\x1f", {})}, false},
      {"extreme change numbers",
       {sample(-3, "negative\n", {}), sample(0, "zero", {}), sample(9223372036854775807, "largest", {})}, true},
  };
  repo::TestRepo t;
  for (const Case& c : cases) {
    ASSERT_TRUE(repo::WriteCachedJsonFile("cls_64.json", c.entries, {.TTL = 0, .TTW = 0}, t.repo).ok()) << c.label;
    // Kept in a variable because meta comes back as a view into this text.
    std::string text = t.Read("cache/cls_64.json");
    Entries quick;
    std::string_view meta;
    EXPECT_EQ(DecodeClBucketQuickly(text, quick, meta), c.quick) << c.label << ": " << text;
    // After a refusal the entries are unspecified, so they are compared only when the text was
    // taken.
    if (c.quick) {
      EXPECT_EQ(jsonOf(quick), jsonOf(c.entries)) << c.label;
    }
    EXPECT_EQ(quickRead(t.repo, "cls_64.json"), jsonOf(c.entries)) << c.label;
    EXPECT_EQ(quickRead(t.repo, "cls_64.json"), generalRead(t.repo, "cls_64.json")) << c.label;
  }

  // Read into buffers that held another bucket, each is read as it stands:
  // nothing of the earlier records (a client file, a type, files, entries)
  // shows through.
  for (const Case& before : cases) {
    // Every ordered pair is tried, 6 by 6, because leftovers depend on the order: two entries
    // followed by one leave a stale second record in the vector, which the reverse order does not.
    for (const Case& after : cases) {
      // Fresh for each pair, so that only `before` can leave something behind.
      ClBucketBuffers buffers;
      for (const Case* c : {&before, &after}) {
        ASSERT_TRUE(repo::WriteCachedJsonFile("cls_64.json", c->entries, {.TTL = 0, .TTW = 0}, t.repo).ok());
        ASSERT_FALSE(ReadClBucketInto(t.repo, "cls_64.json", buffers)) << c->label;
      }
      // Only the first `count` records belong to the bucket just read; the vector may be longer.
      Entries read(buffers.entries.begin(), buffers.entries.begin() + static_cast<ptrdiff_t>(buffers.count));
      EXPECT_EQ(jsonOf(read), jsonOf(after.entries)) << before.label << ", then " << after.label;
    }
  }
}

// Anything off the exact form is declined and read by the general reader,
// so the records (or the verdict "absent") are the same either way.
TEST(ClBucket, TextsOffTheFormAreLeftToTheGeneralReader) {
  // Stops right after the "data" key, so each case adds its own array and closing brace.
  const std::string meta = R"({"meta":{"timestamp":"2026-12-15T10:00:00Z","ttl":0,"ttw":0},"data":)";
  // The cases below edit copies of this by searching for the first match: ":5," finds the numeric
  // change and not the quoted one, "[]" finds exchanges before files, and "d" in its quotes finds
  // the desc value. Reordering or changing these values can shift an edit to another field.
  const std::string entry =
      R"({"change":5,"exchanges":[],"changelist":{"change":"5","changeType":"public","client":"ws","desc":"d",)"
      R"("oldChange":"","path":"//depot/...","status":"submitted","time":"1","user":"ann"},"files":[]})";
  struct Case {
    std::string label;
    std::string text;
    bool quick;  // the quick reader takes it
  };
  // `quick` speaks of the decoder alone. It takes the timestamp "soon" as a string like another,
  // and ReadClBucketInto checks the meta object only afterwards. The number in "too large" is one
  // above the int64 maximum, and the cut at 150 bytes falls inside the entry's "client" key.
  const std::vector<Case> cases = {
      {"exact", meta + "[" + entry + "]}", true},
      {"exact, empty", meta + "[]}", true},
      {"exact form, but a timestamp the general reader refuses",
       R"({"meta":{"timestamp":"soon","ttl":0,"ttw":0},"data":[]})", true},
      {"white space", meta + "[ " + entry + "]}", false},
      {"line end after", meta + "[" + entry + "]}\n", false},
      {"unicode escape", meta + "[" + std::string(entry).replace(entry.find("\"d\""), 3, R"("\u00e9")") + "]}", false},
      {"leading zero", meta + "[" + std::string(entry).replace(entry.find(":5,"), 3, ":05,") + "]}", false},
      {"fraction", meta + "[" + std::string(entry).replace(entry.find(":5,"), 3, ":5.0,") + "]}", false},
      {"too large", meta + "[" + std::string(entry).replace(entry.find(":5,"), 3, ":9223372036854775808,") + "]}",
       false},
      {"number as text", meta + "[" + std::string(entry).replace(entry.find(":5,"), 3, ":\"5\",") + "]}", false},
      {"keys reordered", R"({"data":[],"meta":{"timestamp":"2026-12-15T10:00:00Z","ttl":0,"ttw":0}})", false},
      {"exchanges", meta + "[" + std::string(entry).replace(entry.find("[]"), 2, "[{}]") + "]}", false},
      {"invalid UTF-8", meta + "[" + std::string(entry).replace(entry.find("\"d\""), 3, "\"\xc3\x28\"") + "]}", false},
      {"surrogate in UTF-8", meta + "[" + std::string(entry).replace(entry.find("\"d\""), 3, "\"\xed\xa0\x80\"") + "]}",
       false},
      {"raw control byte", meta + "[" + std::string(entry).replace(entry.find("\"d\""), 3, "\"\x01\"") + "]}", false},
      {"truncated", (meta + "[" + entry + "]}").substr(0, 150), false},
      {"trailing comma", meta + "[" + entry + ",]}", false},
      {"empty file", "", false},
      {"not JSON", "cls", false},
  };
  repo::TestRepo t;
  ASSERT_TRUE(repo::WriteCachedJsonFile("cls_64.json", Entries{}, {}, t.repo).ok());  // makes the folder
  for (const Case& c : cases) {
    t.Write("cache/cls_128.json", c.text);
    Entries quick;
    std::string_view metaText;
    EXPECT_EQ(DecodeClBucketQuickly(c.text, quick, metaText), c.quick) << c.label;
    // The expected value is whatever the general reader says, records or "absent", so no case
    // spells out its result.
    EXPECT_EQ(quickRead(t.repo, "cls_128.json"), generalRead(t.repo, "cls_128.json")) << c.label;
  }
  // This name was never written, so opening it fails and the general reader supplies the not-exist
  // error.
  EXPECT_EQ(quickRead(t.repo, "cls_192.json"), "absent");
}

}  // namespace
}  // namespace cmd
