/*
 * Compares the fast reader of version files with the record decoder, which serves as the
 * reference. One test feeds texts that both must read alike, the other feeds texts the fast reader
 * must decline by returning false. In the second test the record decoder is not run, so a case
 * there says nothing about whether it would take the text.
 */
#include "core/repo/versiondecode.h"

#include <gtest/gtest.h>

#include "core/utils/record_json.h"

namespace repo {
namespace {

// What the record decoder makes of the text, as compact JSON; empty when it
// refuses the text.
std::string viaRecordDecoder(const std::string& text) {
  // The last argument turns off exceptions, so bad text gives a discarded value to test for.
  utils::Json json = utils::Json::parse(text, nullptr, false);
  if (json.is_discarded()) return "";
  JsonVersion version;
  if (utils::FromJson(json, version)) return "";
  return utils::ToJson(version).dump();
}

TEST(VersionDecode, GivesWhatTheRecordDecoderGives) {
  const std::string hash(64, 'a');
  for (const std::string& text : std::vector<std::string>{
           R"({"hash":"h","message":"m","date":1700000000000,"items":[]})",
           R"({"hash":"h","message":"first","date":1,"items":[{"type":"F","path":"a/b.png","hash":")" + hash +
               R"(.png","stats":{"size":12,"mtime":1700000000000},"Revision":3},{"type":"L","path":"l","hash":"l | t","stats":{"size":0,"mtime":-5},"symlink":"t","Revision":1}]})",
           // Any order, blanks, unknown keys with values of every kind.
           " {\n \"items\" : [ { \"Revision\" : 2 , \"extra\" : [1, -2.5e3, true, false, null, {\"x\": [\"y\"]}],"
           " \"path\" : \"p\" , \"stats\" : { \"mtime\" : 0 , \"other\" : 1 } } ] , \"date\" : -0 } \n",
           // Escapes, the other planes and raw UTF-8.
           R"({"message":"tab\t\"q\" \/ \u00e9 \ud83d\ude00 caf\u00C9","items":[{"path":"d\u00e9j\u00e0/ü.txt"}]})",
           // Labels and user data; a key given twice counts with its last value.
           R"({"labels":{"k":"v"},"userdata":{"a":"1","b":""},"items":[{"path":"x","labels":{"l":"1"},"stats":{"size":1,"mtime":2},"stats":{"mtime":3}}],"date":5,"date":6})",
           R"({"items":null,"labels":null})",
           "{}",
       }) {
    SCOPED_TRACE(text);
    JsonVersion fast;
    ASSERT_TRUE(decodeVersionFast(text, fast));
    // Comparing the dumped records checks the fields that ToJson writes. A text the reference
    // refused would give an empty string here, which no dump equals, so it could not pass
    // unnoticed.
    EXPECT_EQ(utils::ToJson(fast).dump(), viaRecordDecoder(text));
  }
}

TEST(VersionDecode, LeavesEverythingElseToTheRecordDecoder) {
  // The cases mix invalid JSON, such as 01 or a raw control byte, with valid JSON the fast reader
  // leaves alone, such as 1.5 as a date or a storage list. The last one nests 300 arrays, past the
  // depth limit of 256.
  for (const std::string& text : std::vector<std::string>{
           "",
           "[]",
           R"({"items":[})",
           R"({"items":[],})",
           R"({"items":[]} x)",
           R"({"date":1.5})",
           R"({"date":1e3})",
           R"({"date":"1"})",
           R"({"date":99999999999999999999})",
           R"({"date":01})",
           R"({"hash":null})",
           R"({"items":[{"stats":{"size":"1"}}]})",
           R"({"items":[{"storage":[]}]})",
           "{\"message\":\"\x01\"}",
           "{\"message\":\"\xff\"}",
           "{\"message\":\"\xc0\xaf\"}",
           "{\"message\":\"\xed\xa0\x80\"}",
           R"({"message":"\ud800"})",
           R"({"message":"\udc00"})",
           R"({"message":"\x"})",
           std::string(300, '[') + std::string(300, ']'),
           "{\"x\":" + std::string(300, '[') + std::string(300, ']') + "}",
       }) {
    SCOPED_TRACE(text);
    JsonVersion fast;
    EXPECT_FALSE(decodeVersionFast(text, fast));
  }
}

}  // namespace
}  // namespace repo
