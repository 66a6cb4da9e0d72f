#include "clientlib/support/digest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/support/error.h"

namespace {

template <typename Digester>
std::string TextOf(const std::string& bytes) {
  Digester d;
  d.Update(StrRef(bytes.data(), static_cast<int>(bytes.size())));
  StrBuf out("stale");
  d.Final(out);
  return out.Text();
}

std::string Blake3Of(const std::string& bytes) {
  BLAKE3 d;
  d.Update(bytes.data(), static_cast<int>(bytes.size()));
  StrBuf out("stale");
  d.Final(out);
  return out.Text();
}

// The system's digest tools are the reference: md5sum, sha1sum, sha256sum
// and b3sum on the same bytes.
std::string Tool(const char* tool, const std::string& bytes, bool upper) {
  char path[] = "/tmp/tavix-digest-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  FILE* f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  std::string command = std::string(tool) + " " + path;
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  int c;
  while (p && (c = fgetc(p)) != EOF && c != ' ' && c != '\n') out.push_back(static_cast<char>(upper ? toupper(c) : c));
  if (p) pclose(p);
  remove(path);
  return out;
}

TEST(Digests, MatchTheSystemToolsInTheirLetterCase) {
  std::vector<std::string> inputs{"", "abc", std::string(1000, 'x'), std::string(200000, '\0')};
  std::string mixed;
  for (int i = 0; i < 70000; ++i) mixed.push_back(static_cast<char>(i * 7919 >> 3));
  inputs.push_back(mixed);
  for (const auto& in : inputs) {
    EXPECT_EQ(TextOf<MD5>(in), Tool("md5sum", in, true)) << in.size();
    EXPECT_EQ(TextOf<Sha1Digester>(in), Tool("sha1sum", in, false)) << in.size();
    EXPECT_EQ(TextOf<Sha256Digester>(in), Tool("sha256sum", in, false)) << in.size();
    EXPECT_EQ(Blake3Of(in), Tool("b3sum --no-names", in, true)) << in.size();
  }
  EXPECT_EQ(TextOf<MD5>("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(TextOf<Sha1Digester>("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Digests are made per file on every transfer thread, each algorithm
// looked up once and kept: any order of algorithms on any number of
// threads gives each its own values, and a second digest of a kind, or
// one started again, is as right as the first.
TEST(Digests, EveryThreadGetsTheAlgorithmItAsksFor) {
  const std::string md5 = TextOf<MD5>("abc"), sha1 = TextOf<Sha1Digester>("abc"),
                    sha256 = TextOf<Sha256Digester>("abc");
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Each thread asks for the kinds in its own order.
        for (int k = 0; k < 3; ++k) {
          switch ((t + k) % 3) {
            case 0: seen[t] += TextOf<Sha256Digester>("abc") == sha256 ? "" : "sha256 "; break;
            case 1: seen[t] += TextOf<MD5>("abc") == md5 ? "" : "md5 "; break;
            default: seen[t] += TextOf<Sha1Digester>("abc") == sha1 ? "" : "sha1 "; break;
          }
        }
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(seen[t], "") << "thread " << t;
  MD5 again;
  again.Update(StrRef("ab"));
  again.Init(nullptr);
  again.Update(StrRef("abc"));
  StrBuf out;
  again.Final(out);
  EXPECT_EQ(out.Text(), md5);
}

TEST(Digests, LengthsPastTwoGiB) {
  // Lengths past 2^31 bytes: counts and offsets must not be 32-bit. The bytes
  // are those of a sparse file of 2^31 + 5 bytes, zero but for "xyz" at its
  // start, middle and end, made in memory chunk by chunk. The expected values
  // are what md5sum, sha1sum, sha256sum and b3sum print for that file (and
  // Python's hashlib for the first three); running the tools here would hash
  // the 2 GiB four more times.
  const int64_t size = (int64_t{1} << 31) + 5;
  const int64_t marks[] = {0, size / 2, size - 3};

  MD5 md5;
  Sha1Digester sha1;
  Sha256Digester sha256;
  BLAKE3 blake3;
  std::vector<char> chunk(8 << 20, '\0');
  for (int64_t at = 0; at < size;) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - at);
    for (int64_t mark : marks)
      for (int64_t k = 0; k < 3; ++k)
        if (mark + k >= at && mark + k < at + n) chunk[static_cast<size_t>(mark + k - at)] = "xyz"[k];
    StrRef bytes(chunk.data(), static_cast<int>(n));
    md5.Update(bytes);
    sha1.Update(bytes);
    sha256.Update(bytes);
    blake3.Update(bytes);
    std::fill(chunk.begin(), chunk.end(), '\0');
    at += n;
  }
  EXPECT_EQ(md5.Count(), size);
  StrBuf text;
  md5.Final(text);
  EXPECT_STREQ(text.Text(), "CA1900D359C3006AD88F9ABD1D8B3483");
  sha1.Final(text);
  EXPECT_STREQ(text.Text(), "f5d3edbbd147884de20a1b7ef0a7b8982dba4eea");
  sha256.Final(text);
  EXPECT_STREQ(text.Text(), "005411d42296f63b067f6451e9f837021af36324eb751e507d428fcb422734fd");
  blake3.Final(text);
  EXPECT_STREQ(text.Text(), "AC606286C599C7A08B9A5DCDCD93DED23011AF59F235215FAA7AD849A16FDEFD");
}

TEST(Digests, RawFormsValuesAndCounts) {
  MD5 md5;
  md5.Update(StrRef("abc"));
  md5.Update(reinterpret_cast<const unsigned char*>("defgh"), 5);
  EXPECT_EQ(md5.Count(), 8);
  MD5 copy;
  copy = md5;
  EXPECT_EQ(copy.Count(), 8);
  StrBuf a, b;
  md5.Final(a);
  copy.Final(b);
  EXPECT_STREQ(a.Text(), b.Text());

  Sha256Digester sha;
  sha.Update(StrRef("abc"));
  Sha256 value;
  EXPECT_FALSE(value.IsSet());
  sha.Final(value);
  StrBuf text;
  value.Fmt(text);
  EXPECT_STREQ(text.Text(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 parsed;
  parsed.FromString(&text);
  EXPECT_EQ(parsed.Compare(value), 0);
  StrRef wrongLength("ba78");
  parsed.FromString(&wrongLength);
  EXPECT_FALSE(parsed.IsSet());

  Sha1 sha1;
  unsigned char last[20] = {};
  sha1.Import(last);
  EXPECT_EQ(sha1.IsSet(), 0);
  last[19] = 1;
  sha1.Import(last);
  EXPECT_EQ(sha1.IsSet(), 1);

  unsigned char raw[32];
  BLAKE3::Digest("abc", 3, raw);
  BLAKE3 streamed;
  streamed.Update("a", 1);
  streamed.Update("bc", 2);
  unsigned char raw2[32];
  streamed.Final(raw2);
  EXPECT_EQ(memcmp(raw, raw2, 32), 0);
}

TEST(Random, RangesAndStrings) {
  EXPECT_EQ(Random::Integer(7, 7), 7);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int v = Random::Integer(-3, 3);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);  // 2000 draws miss a value with odds below 1e-130
  int wide = Random::Integer(INT32_MIN, INT32_MAX);
  (void)wide;
  StrBuf s("old");
  Random::String(&s, 12, 'a', 'z');
  ASSERT_EQ(s.Length(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(s.Text()[i] >= 'a' && s.Text()[i] <= 'z');
  Random::String(&s, 0, 'a', 'z');
  EXPECT_STREQ(s.Text(), "");
}

}  // namespace
