/*
 * Checks the generated declaration as text, without compiling it. The fixture switches colour off
 * before a test so that literal comparisons hold; the one test that needs colour turns it on and
 * puts it back itself.
 */
#include "interop/tavix/structgen.h"

#include <gtest/gtest.h>

#include "core/builtins/color.h"

namespace tavix {
namespace {

class StructFromDictTest : public ::testing::Test {
 protected:
  // Colour is a process-wide setting, so it is set here and not left to whatever ran earlier.
  void SetUp() override { builtins::SetColorEnabled(false); }
};

TEST_F(StructFromDictTest, OneTextFieldPerKeySortedWithBothKeyLists) {
  // The keys are given out of name order on purpose, and one has a dash, so sorting and the
  // difference between output key and server key both show in the result.
  auto text = StructFromDict("Q7InfoResponse0", {{"serverLicense-ip", "x"}, {"clientName", "ws"}, {"User", "a"}});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "struct Q7InfoResponse0 {\n"
            "  std::string ClientName;\n"
            "  std::string ServerLicenseip;\n"
            "  std::string User;\n"
            "  template <class V>\n"
            "  void Fields(V& v) {\n"
            "    v(\"ClientName\", \"clientName\", ClientName);\n"
            "    v(\"ServerLicenseip\", \"serverLicenseip\", ServerLicenseip);\n"
            "    v(\"User\", \"user\", User);\n"
            "  }\n"
            "  template <class V>\n"
            "  void Q7Fields(V& v) {\n"
            "    v(\"clientName\", ClientName);\n"
            "    v(\"serverLicense-ip\", ServerLicenseip);\n"
            "    v(\"User\", User);\n"
            "  }\n"
            "};\n"
            "\n"
            "// Populate the struct with UnmarshalQ7(..). Example:\n"
            "Q7InfoResponse0 record;\n"
            "if (builtins::Error err = tavix::UnmarshalQ7(dict, record)) return err;\n");
}

TEST_F(StructFromDictTest, AnEmptyDictionaryGivesAnEmptyRecord) {
  auto text = StructFromDict("Q7ChangesResponse3", {});
  ASSERT_TRUE(text.ok());
  // A match at position 0 means the template line directly follows the opening brace, with no
  // member between them.
  EXPECT_EQ(text->find("struct Q7ChangesResponse3 {\n  template"), 0u) << *text;
}

TEST_F(StructFromDictTest, KeysThatMakeNoFieldNameAreRefused) {
  struct Case {
    // Labels the case in the failure message.
    const char* name;
    q7::Dictionary dict;
  };
  for (const Case& c : std::vector<Case>{
           {"only dashes", {{"--", "x"}}},
           {"empty key", {{"", "x"}}},
           {"leading digit", {{"0abc", "x"}}},
           {"a dot", {{"a.b", "x"}}},
           {"a quote", {{"a\"b", "x"}}},
           {"two keys, one name", {{"a-b", "1"}, {"ab", "2"}}},
       }) {
    auto text = StructFromDict("Q7InfoResponse0", c.dict);
    EXPECT_FALSE(text.ok()) << c.name;
  }
  // The dictionary is a good one here, so the refusal can only come from the blank in the record
  // name.
  EXPECT_FALSE(StructFromDict("Q7 Bad", {{"a", "1"}}).ok());
}

TEST_F(StructFromDictTest, ColoursWhenColourIsOn) {
  builtins::SetColorEnabled(true);
  auto text = StructFromDict("R", {{"a", "1"}});
  // Switched back before the assertions, since a failing ASSERT_TRUE leaves the test at once.
  builtins::SetColorEnabled(false);
  ASSERT_TRUE(text.ok());
  // The decimal numbers are the bytes of kTypeColour: 0x71 is 113, 0xC6 is 198 and 0xB1 is 177.
  EXPECT_NE(text->find("\x1b[38;2;113;198;177mR\x1b[0m"), std::string::npos) << *text;
  EXPECT_NE(text->find("\x1b[38;2;170;218;250mA\x1b[0m"), std::string::npos);
  EXPECT_NE(text->find("\x1b[38;2;197;148;124m\"a\"\x1b[0m"), std::string::npos);
  // Removing the styles must bring back the plain text, so colour adds escapes and changes nothing
  // else.
  EXPECT_EQ(builtins::StripStyles(*text).find("struct R {"), 0u);
}

}  // namespace
}  // namespace tavix
