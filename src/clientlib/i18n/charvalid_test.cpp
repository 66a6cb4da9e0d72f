/*
 * Checks the UTF-8 validator with a table of border cases, with characters cut across two calls,
 * and with random bytes judged by Python. State left by an unfinished character would change the
 * next verdict, so unrelated inputs in the table and the random test each get a validator of their
 * own.
 */
#include "clientlib/i18n/charvalid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

int ValidWhole(const std::string& s) {
  CharSetUTF8Valid v;
  return v.Valid(s.data(), static_cast<int>(s.size()), nullptr);
}

TEST(Utf8Valid, AcceptsExactlyWellFormedSequences) {
  // `stop` is the offset expected in *retp. For "a\xE0\x80" it is 1, the lead byte, though 0x80 at
  // offset 2 breaks the rule. The last entry passes its length because a bare literal would end at
  // the NUL.
  struct {
    std::string in;
    int want;
    size_t stop;
  } cases[] = {
      {"plain", 1, 5},          {"\xE2\x82\xAC", 1, 3},    {"\xF4\x8F\xBF\xBF", 1, 4}, {"a\xE0\x80", 0, 1},
      {"\xF4\x90\x80\x80", 0, 0}, {"\xED\xA0\x80", 0, 0},  {"\xC0\xAF", 0, 0},        {"\xC1\xBF", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0}, {"ab\x80", 0, 2},        {"ab\xE2\x82", 3, 2},      {"\xED\x9F\xBF", 1, 3},
      {"\xE0\xA0\x80", 1, 3},    {"\xF0\x8F\xBF\xBF", 0, 0}, {std::string("a\0b", 3), 1, 3},
  };
  for (const auto& c : cases) {
    CharSetUTF8Valid v;
    const char* stop = nullptr;
    EXPECT_EQ(v.Valid(c.in.data(), static_cast<int>(c.in.size()), &stop), c.want) << c.in;
    EXPECT_EQ(static_cast<size_t>(stop - c.in.data()), c.stop) << c.in;
  }
}

TEST(Utf8Valid, ACharacterMaySpanTwoCalls) {
  CharSetUTF8Valid v;
  EXPECT_EQ(v.Valid("\xE2\x82", 2, nullptr), 3);
  EXPECT_EQ(v.Valid("\xAC", 1, nullptr), 1);
  // The restriction of a lead byte carries over too.
  EXPECT_EQ(v.Valid("\xE0", 1, nullptr), 3);
  // If only the number of pending bytes carried over, both would pass; 0xE0 wants 0xA0-0xBF first.
  EXPECT_EQ(v.Valid("\x80\x80", 2, nullptr), 0);
  v.Reset();
  EXPECT_EQ(v.Valid("\x80", 1, nullptr), 0);
}

// Fuzzed bytes, mostly near UTF-8's structure, judged by Python's strict
// UTF-8 decoder; every input is also split at every point to check that
// the carried state gives the same verdict.
TEST(Utf8Valid, AgreesWithPythonsStrictDecoderOnFuzzedBytes) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  std::mt19937 rng(20261214);
  const unsigned char interesting[] = {0x00, 0x2F, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                       0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 6);
    // About two bytes in three come from the list, the rest from all 256 values.
    for (int k = 0; k < n; ++k)
      s += static_cast<char>(rng() % 3 ? interesting[rng() % sizeof interesting] : rng() % 256);
    inputs.push_back(s);
  }
  char dir[] = "/tmp/utf8validXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  {
    // The scope closes the file, so everything is on disk before Python reads it. Hexadecimal
    // keeps a newline or NUL byte from breaking the one-input-per-line layout.
    std::ofstream f(in);
    for (const std::string& s : inputs) {
      for (unsigned char c : s) f << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      f << "\n";
    }
  }
  std::string cmd = "python3 -c 'import sys\nfor l in open(sys.argv[1]):\n"
                    "  b=bytes.fromhex(l.strip())\n  try: b.decode(\"utf-8\",\"strict\"); print(1)\n"
                    "  except UnicodeDecodeError: print(0)' " + in + " > " + out;
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream verdicts(out);
  for (const std::string& s : inputs) {
    // Neither verdict equals -1, so output that ends early shows up as a mismatch.
    int python = -1;
    verdicts >> python;
    // An unfinished character (3) counts as a failure here, as the strict decoder also rejects
    // truncated input.
    int ours = ValidWhole(s) == 1;
    EXPECT_EQ(ours, python) << testing::PrintToString(s);
    for (size_t cut = 1; cut < s.size(); ++cut) {
      CharSetUTF8Valid v;
      int first = v.Valid(s.data(), static_cast<int>(cut), nullptr);
      // A failed first part decides the verdict; 1 and 3 both go on to the second.
      int split = first == 0 ? 0 : v.Valid(s.data() + cut, static_cast<int>(s.size() - cut), nullptr) == 1;
      EXPECT_EQ(split, python) << testing::PrintToString(s) << " cut at " << cut;
    }
  }
  remove(in.c_str());
  remove(out.c_str());
  rmdir(dir);
}

}  // namespace
