/*
 * Checks how setting texts turn into values and how those values are read back, by name, by index,
 * through a kept reference and through the debug levels built on them. The tables belong to the
 * whole process, so the fixture resets them around each test. Overrides for one thread are made
 * only in short-lived worker threads, because a reset does not clear them and they end with their
 * thread.
 */
#include "clientlib/support/tunable.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"

namespace {

// Resets before a test as well as after it, so that a test does not depend on what ran earlier in
// the process.
class Tunables : public ::testing::Test {
 protected:
  void SetUp() override { q7tunable.UnsetAll(); }
  void TearDown() override {
    q7tunable.UnsetAll();
    // UnsetAll restores only rows marked as set, and a plain debug level changes the categories
    // without marking them. The levels are therefore put back by hand, and track, protect and elog
    // get their own values because their defaults are not 0.
    q7debug.SetLevel(0);
    q7debug.SetActive(DT_TRACK, -1);
    q7debug.SetActive(DT_PROTECT, 1);
    q7debug.SetActive(DT_ELOG, 1);
  }
};

// Each text is read with its unit, then clamped, then rounded to the step. "1km" multiplies by k
// and again by k squared, far beyond the row's maximum, and so ends at 10485760. Empty items
// between commas are skipped.
TEST_F(Tunables, SettingTextsTable) {
  struct Case {
    const char* set;
    const char* name;
    int want;
  } cases[] = {
      {"net.bufsize=64k", "net.bufsize", 65536},
      {"net.rcvbufsize=2m", "net.rcvbufsize", 2097152},
      {"net.rcvbufsize=2M", "net.rcvbufsize", 2097152},
      {"rpc.himark=5", "rpc.himark", 2000},            // raised to the minimum
      {"net.tcpsize=1500", "net.tcpsize", 2048},        // rounded up to the step
      {"map.maxwild=50", "map.maxwild", 9},             // lowered to the maximum
      {"diff.sthresh=3k", "diff.sthresh", 3000},        // this row counts in thousands
      {"zlib.compression.level=-1", "zlib.compression.level", -1},
      {"zlib.compression.level=-7", "zlib.compression.level", -1},
      {"net.bufsize=12x", "net.bufsize", 12},           // trailing text ignored
      {"net.bufsize=abc", "net.bufsize", 1},            // no digits read as 0, clamped
      {"net.bufsize", "net.bufsize", 1},                // no value read as 0, clamped
      {"filesys.bufsize=1km", "filesys.bufsize", 10485760},
      {",,db=3,,", "db", 3},
  };
  for (const auto& c : cases) {
    // Without this reset a text that had no effect could pass on the value left by the case before
    // it.
    q7tunable.UnsetAll();
    q7tunable.Set(c.set);
    EXPECT_EQ(q7tunable.GetLevel(c.name), c.want) << c.set;
    // A value that had to be clamped or was read as 0 still counts as set.
    EXPECT_EQ(q7tunable.IsSet(c.name), 1) << c.set;
  }
}

TEST_F(Tunables, ValuesThatDoNotFitAreRefusedNotWrapped) {
  const char* refused[] = {
      "net.bufsize=3000m",                   // 3 145 728 000 > 2^31 - 1
      "net.bufsize=2147483648",              // one past the 32-bit range
      "net.bufsize=99999999999999999999999", // past the 64-bit range
      "net.bufsize=4096km",                  // k then m: 4096 * 1024^3
      "net.bufsize=-2147483649",
  };
  for (const char* set : refused) {
    // Puts a known 8192 in place before each refused text, so that wrapping, clamping and keeping
    // the old value give different results. 4096km, for instance, is 2^42: it fits 64 bits but not
    // the tunable, and must not be lowered to the maximum either.
    q7tunable.Set("net.bufsize=8k");
    q7tunable.Set(set);
    EXPECT_EQ(q7tunable.GetLevel("net.bufsize"), 8192) << set;
  }
  // The largest 32-bit value is still accepted, which places the limit exactly between this text
  // and the 2147483648 refused above.
  q7tunable.Set("net.bufsize=2147483647");
  EXPECT_EQ(q7tunable.GetLevel("net.bufsize"), 2147483647);
}

TEST_F(Tunables, ItemsAreIndependent) {
  q7tunable.Set("db=3,net=2");
  EXPECT_EQ(q7tunable.GetLevel("db"), 3);
  EXPECT_EQ(q7tunable.GetLevel("net"), 2);
  // The unknown name in the middle is skipped without ending the scan, so the item after it still
  // takes effect.
  q7tunable.Set("rpc=2,bogus=1,map=4");
  EXPECT_EQ(q7tunable.GetLevel("rpc"), 2);
  EXPECT_EQ(q7tunable.GetLevel("map"), 4);
  EXPECT_EQ(q7tunable.IsKnown("bogus"), 0);
  EXPECT_EQ(q7tunable.GetLevel("bogus"), 0);
}

TEST_F(Tunables, UnsetRestoresTheOriginal) {
  q7tunable.Set("map.maxwild=3");
  // The original value is saved only when the row is not yet set. This second Set must not save
  // the 3 left by the first one, or Unset would bring back 3 and not 9.
  q7tunable.Set("map.maxwild=50");
  EXPECT_EQ(q7tunable.GetLevel("map.maxwild"), 9);
  q7tunable.Unset("map.maxwild");
  EXPECT_EQ(q7tunable.GetLevel("map.maxwild"), 9);
  EXPECT_EQ(q7tunable.IsSet("map.maxwild"), 0);
  // Unset cleared the mark, so this Set saves the original afresh and the cycle works a second
  // time.
  q7tunable.Set("map.maxwild=2");
  q7tunable.Unset("map.maxwild");
  EXPECT_EQ(q7tunable.GetLevel("map.maxwild"), 9);
}

TEST_F(Tunables, ANamedReferenceReadsWhatTheNameReads) {
  // Kept across reads, as the network code keeps its references: a
  // reference found once must still follow every later set and unset, a
  // thread's own debug level, and read 0 for a name that is no tunable.
  static const Q7TunableRef numeric("net.maxwait");
  static const Q7TunableRef category("rpc");
  static const Q7TunableRef unknown("net.nosuchtunable");
  // A string tunable has no numeric row, so a reference to it reads 0 just as an unknown name
  // does.
  static const Q7TunableRef text("ssl.client.ca.path");
  // The first pass changes nothing and makes each reference look up its row; later passes read
  // through the row already found. The settings add up from pass to pass, so net.maxwait is 0 and
  // rpc is 3 when the loop ends.
  for (const char* set : {"", "net.maxwait=7", "net.maxwait=0", "rpc=3"}) {
    SCOPED_TRACE(set);
    if (*set) q7tunable.Set(set);
    EXPECT_EQ(numeric.Get(), q7tunable.GetLevel("net.maxwait"));
    EXPECT_EQ(category.Get(), q7tunable.GetLevel("rpc"));
    EXPECT_EQ(unknown.Get(), 0);
    EXPECT_EQ(text.Get(), 0);
  }
  EXPECT_EQ(numeric.Get(), 0);
  q7tunable.Unset("net.maxwait");
  EXPECT_EQ(numeric.Get(), q7tunable.GetLevel("net.maxwait"));
  // Starts at a value the worker cannot produce, so a read that never happened fails the check.
  int inThread = -1;
  std::thread worker([&] {
    q7tunable.SetTLocal("rpc=6");
    inThread = category.Get();
  });
  worker.join();
  EXPECT_EQ(inThread, 6);
  // The worker's level of 6 was its own: the same reference reads the process's 3 again in this
  // thread.
  EXPECT_EQ(category.Get(), 3);
}

// The debug categories fill 0 to 44 and 45 is the first ordinary row. Index 417 belongs to neither
// table, and the string rows follow from 418.
TEST_F(Tunables, IndexSpace) {
  EXPECT_EQ(q7tunable.GetIndex("db"), 0);
  EXPECT_EQ(q7tunable.GetIndex("dltxfer"), 44);
  EXPECT_EQ(q7tunable.GetIndex("cluster.journal.shared"), 45);
  EXPECT_EQ(q7tunable.GetIndex("zlib.disable.optim"), 415);
  EXPECT_EQ(q7tunable.GetIndex("security.digest"), 418);
  EXPECT_EQ(q7tunable.GetIndex("ssl.client.ca.path"), 419);
  EXPECT_EQ(q7tunable.GetIndex("ssl.keylog.file"), 420);
  EXPECT_EQ(q7tunable.GetIndex("no.such"), -1);
  EXPECT_NE(q7tunable.GetTunable(416), nullptr);
  EXPECT_EQ(q7tunable.GetTunable(417), nullptr);
  // This accessor counts string rows from 0 and not from 418, so 3 is the first position past the
  // end.
  EXPECT_EQ(q7tunable.GetStringTunable(3), nullptr);
  EXPECT_EQ(q7tunable.IsKnown("net.bufsize"), 1);
  EXPECT_EQ(q7tunable.IsKnown("ssl.keylog.file"), 2);
}

TEST_F(Tunables, EveryNumericRowIsFoundByItsNameAndNothingNearIt) {
  // emplace keeps the first row when a name occurs twice, which is also the row a lookup by name
  // must return.
  std::map<std::string, int> firstByName;
  for (int i = 0; i < Q7Tunable::NumericCount; ++i) firstByName.emplace(q7tunable.GetTunable(i)->name, i);
  for (const auto& [name, index] : firstByName) EXPECT_EQ(q7tunable.GetIndex(name.c_str()), index) << name;
  // A shortened name, an added character, another letter case and a leading space all have to
  // miss, because a match needs the whole name byte for byte.
  const char* nearMisses[] = {"", "d", "dbx", "net.bufsiz", "net.bufsize.", "Net.bufsize", " db", "zzz", "a"};
  for (const char* name : nearMisses) EXPECT_EQ(q7tunable.GetIndex(name), -1) << '"' << name << '"';
}

TEST_F(Tunables, DebugCategoryDefaults) {
  EXPECT_EQ(q7tunable.GetLevel("track"), -1);
  EXPECT_EQ(q7tunable.GetLevel("protect"), 1);
  EXPECT_EQ(q7tunable.GetLevel("elog"), 1);
  // 25 is within the bounds of stg, while 9 is lowered to the maximum of 5 for elog and -5 is
  // raised to the minimum of -1 for track.
  q7tunable.Set("stg=25,elog=9,track=-5");
  EXPECT_EQ(q7tunable.GetLevel("stg"), 25);
  EXPECT_EQ(q7tunable.GetLevel("elog"), 5);
  EXPECT_EQ(q7tunable.GetLevel("track"), -1);
}

TEST_F(Tunables, StringTunables) {
  EXPECT_STREQ(q7tunable.GetString(418).Text(), "sha256");
  // A string tunable with neither a set text nor a default reads as empty text.
  EXPECT_STREQ(q7tunable.GetString("ssl.keylog.file").Text(), "");
  q7tunable.Set("ssl.keylog.file=/tmp/keys,security.digest=blake3");
  EXPECT_STREQ(q7tunable.GetString("ssl.keylog.file").Text(), "/tmp/keys");
  EXPECT_STREQ(q7tunable.GetString(418).Text(), "blake3");
  // The numeric lookup does not find string rows, so the level is 0 whatever text is set.
  EXPECT_EQ(q7tunable.GetLevel("security.digest"), 0);
  q7tunable.Unset("security.digest");
  EXPECT_STREQ(q7tunable.GetString(418).Text(), "sha256");
  // 417 lies just before the string rows and gives empty text, not a neighbour's value.
  EXPECT_STREQ(q7tunable.GetString(417).Text(), "");
}

// This check is stricter than Set: "12x" and "5kk" fail, as nothing may follow a single suffix.
// The limits do not depend on a row: a count may be at most 2047 before m, since 2048m would be
// 2^31, and at most 2097150 before k.
TEST_F(Tunables, IsNumericTable) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"64k", 1},   {"3000m", 0}, {"12x", 0},        {"", 0},          {"-", 0},
      {"-5", 1},    {"2047M", 1}, {"2048m", 0},      {"2097150K", 1},  {"2097151k", 0},
      {"2147483647", 1},          {"2147483648", 0}, {"5kk", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Q7Tunable::IsNumeric(c.text), c.want) << c.text;
}

TEST_F(Tunables, IsValidReportsBounds) {
  Error e;
  EXPECT_EQ(q7tunable.IsValid("net.tcpsize", "64k", &e), 1);
  EXPECT_FALSE(e.Test());
  // String tunables accept any text here; only the name is looked up.
  EXPECT_EQ(q7tunable.IsValid("ssl.keylog.file", "anything", &e), 1);

  EXPECT_EQ(q7tunable.IsValid("nope", "1", &e), 0);
  EXPECT_TRUE(e.CheckId(MsgSupp::UnknownTunable));
  // The error is emptied between cases so that each check sees only the report of its own call.
  e.Clear();
  EXPECT_EQ(q7tunable.IsValid("net.tcpsize", "10", &e), 0);
  EXPECT_TRUE(e.CheckId(MsgSupp::TunableValueTooLow));
  StrBuf text;
  e.Fmt(text);
  EXPECT_STREQ(text.Text(), "Configurable 'net.tcpsize' cannot be set to a value less than '1024'.");
  e.Clear();
  EXPECT_EQ(q7tunable.IsValid("map.maxwild", "11", &e), 0);
  EXPECT_TRUE(e.CheckId(MsgSupp::TunableValueTooHigh));
  e.Clear();
  // 3000m is 3145728000, which can be read in 64 bits and is then reported as above the row's
  // maximum. Set drops the same text without a report.
  EXPECT_EQ(q7tunable.IsValid("net.bufsize", "3000m", &e), 0);
  EXPECT_TRUE(e.CheckId(MsgSupp::TunableValueTooHigh));
}

TEST_F(Tunables, ConfigurationFilesCannotSetSecurityRelevantValues) {
  // The refused items surround a debug category and end with an ordinary size. Each is judged
  // separately, so the size is applied although the four before it are not, and those keep their
  // defaults.
  q7tunable.SetFromConfigFile(
      "ssl.client.tls.version.min=10,filesys.restrictsymlinks=0,rpc=5,ssl.keylog.file=/tmp/k,net.bufsize=8k");
  EXPECT_EQ(q7tunable.GetLevel("ssl.client.tls.version.min"), 12);
  EXPECT_EQ(q7tunable.GetLevel("filesys.restrictsymlinks"), 1);
  EXPECT_EQ(q7tunable.GetLevel("rpc"), 0);
  EXPECT_STREQ(q7tunable.GetString("ssl.keylog.file").Text(), "");
  EXPECT_EQ(q7tunable.GetLevel("net.bufsize"), 8192);
}

TEST_F(Tunables, ThreadLevelsGateOutputByTheLargerLevel) {
  q7tunable.Set("rpc=1");
  int seenGate = -1, seenLevel = -1, otherLevel = -1;
  std::thread worker([&] {
    // The second item names a tunable that is no debug category, so it must be dropped and leave
    // the process's value alone.
    q7tunable.SetTLocal("rpc=4,net.bufsize=1k");
    seenGate = q7debug.GetLevel(DT_RPC);
    seenLevel = q7tunable.GetLevel("rpc");
  });
  // Joining first makes the values written by the worker safe to read here.
  worker.join();
  otherLevel = q7tunable.GetLevel("rpc");
  EXPECT_EQ(seenGate, 4);
  EXPECT_EQ(seenLevel, 4);
  EXPECT_EQ(otherLevel, 1);
  EXPECT_EQ(q7tunable.GetLevel("net.bufsize"), 65536);  // only categories are thread-local

  // Now the process's level is the larger one. Output is gated by the larger of the two, 5, while
  // the tunable itself still reads as the thread's own 4.
  q7tunable.Set("rpc=5");
  std::thread second([&] {
    q7tunable.SetTLocal("rpc=4");
    seenGate = q7debug.GetLevel(DT_RPC);
    seenLevel = q7tunable.GetLevel("rpc");
  });
  second.join();
  EXPECT_EQ(seenGate, 5);
  EXPECT_EQ(seenLevel, 4);
}

TEST_F(Tunables, TwoThreadsKeepTheirOwnLevels) {
  q7tunable.Set("net=2");
  // Makes both overrides exist at the same time. If one thread could finish before the other
  // began, a level wrongly shared between them might go unnoticed.
  std::latch bothSet(2);
  // Each thread writes only its own element, so no lock is needed.
  int gate[2] = {-1, -1};
  auto run = [&](int which, const char* set) {
    q7tunable.SetTLocal(set);
    bothSet.arrive_and_wait();  // each reads only after both have set theirs
    gate[which] = q7debug.GetLevel(DT_NET);
  };
  std::thread low(run, 0, "net=1");
  std::thread high(run, 1, "net=7");
  low.join();
  high.join();
  EXPECT_EQ(gate[0], 2);  // the global level is larger
  EXPECT_EQ(gate[1], 7);
  // The main thread has no override and still sees the process's level.
  EXPECT_EQ(q7debug.GetLevel(DT_NET), 2);
}

TEST_F(Tunables, SetLevelTexts) {
  q7debug.SetLevel("rpc=5,ssl=3");
  EXPECT_EQ(q7debug.GetLevel(DT_RPC), 5);
  EXPECT_EQ(q7debug.GetLevel(DT_SSL), 3);
  // A text that is just a number applies to the debug categories as a group, checked here at the
  // first and the last of them. It does not mark them as set.
  q7debug.SetLevel("2");
  EXPECT_EQ(q7debug.GetLevel(DT_DB), 2);
  EXPECT_EQ(q7debug.GetLevel(DT_DLTXFER), 2);
  EXPECT_EQ(q7tunable.IsSet("db"), 0);
}

TEST_F(Tunables, ShowLevelsListsWhatIsSet) {
  q7tunable.Set("net.bufsize=8k,ssl.keylog.file=/k");
  StrBuf buf;
  // With 0 only set rows are listed, numeric ones before strings, and the value shown is the one
  // in effect: 8k appears as 8192.
  q7debug.ShowLevels(0, buf);
  EXPECT_STREQ(buf.Text(), "net.bufsize: 8192\nssl.keylog.file: /k\n");
  StrBuf all;
  // With 1 the listing also includes rows that still have their default, such as the digest.
  q7debug.ShowLevels(1, all);
  EXPECT_NE(std::string(all.Text()).find("security.digest: sha256\n"), std::string::npos);
}

}  // namespace
