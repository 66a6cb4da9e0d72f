/*
 * Checks the clock's text forms against literal texts and second counts, mostly by running the
 * same calls under three time zones. A table row holds what one zone should give; a test walks the
 * rows, and an InZone object switches the process to that zone for one pass and back again at its
 * end. The zone lives in the TZ environment variable, which all threads share, so nothing else may
 * convert local times while such a test runs. Tests without an InZone expect results that don't
 * depend on the zone.
 */
#include "clientlib/support/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"

namespace {

// 2024-03-01 12:30:45 UTC, a Friday, before daylight saving in Los Angeles.
constexpr int64_t kMoment = 1709296245;
// 2024-07-01 12:00:00 UTC, in daylight saving in Los Angeles.
constexpr int64_t kSummer = 1719835200;

// Runs the test body's conversions in a zone, restoring the previous one.
class InZone {
 public:
  explicit InZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag records which it was; the
    // string alone couldn't tell them apart.
    hadOld_ = old != nullptr;
    // The text must be copied before setenv below, since getenv's pointer may go stale once the
    // variable changes.
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r isn't required to reread TZ, so without this call conversions could go on using
    // the previous zone.
    tzset();
  }
  // Runs at the end of each loop pass or block, also when an ASSERT or exception leaves it early,
  // so a zone doesn't leak into the next test.
  ~InZone() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Lends a formatter a buffer of the size the class asks for and copies the result up to its NUL,
// so the returned string outlives the buffer.
template <typename F>
std::string Text(F format) {
  char buf[DateTime::DateTimeBufSize];
  format(buf);
  return buf;
}

struct ZoneCase {
  const char* zone;
  const char* local;        // Fmt
  const char* tz;           // FmtTz
  const char* unifiedDiff;  // FmtUnifiedDiff
  const char* git;          // FmtGit
  // The same wall clock names a different instant in each zone: Kolkata is 19800 seconds ahead of
  // UTC, so its 12:30:45 comes that much before kMoment, while Los Angeles, 28800 behind, reaches
  // it later.
  int64_t localNoonParsed;  // Set("2024/03/01 12:30:45")
  const char* summerTz;     // FmtTz in July
};

// The unified diff form drops the plus sign of an offset but keeps the minus, hence "0530" beside
// "-0800". FmtTz and FmtGit write both signs.
const ZoneCase kZones[] = {
    {"UTC", "2024/03/01 12:30:45", "+0000 UTC", "2024-03-01 12:30:45.000000000 0000", "1709296245 +0000",
     kMoment, "+0000 UTC"},
    {"Asia/Kolkata", "2024/03/01 18:00:45", "+0530 IST", "2024-03-01 18:00:45.000000000 0530",
     "1709296245 +0530", kMoment - 19800, "+0530 IST"},
    {"America/Los_Angeles", "2024/03/01 04:30:45", "-0800 PST", "2024-03-01 04:30:45.000000000 -0800",
     "1709296245 -0800", kMoment + 28800, "-0700 PDT"},
};

TEST(DateTime, FormatsInEachZone) {
  for (const auto& z : kZones) {
    InZone zone(z.zone);
    DateTime t(kMoment);
    EXPECT_EQ(Text([&](char* b) { t.Fmt(b); }), z.local) << z.zone;
    EXPECT_EQ(Text([&](char* b) { t.FmtUTC(b); }), "2024/03/01 12:30:45") << z.zone;
    // Kolkata's 18:00 and Los Angeles's 04:30 still fall on the UTC date, so the local and UTC day
    // texts agree in all rows.
    EXPECT_EQ(Text([&](char* b) { t.FmtDay(b); }), "2024/03/01") << z.zone;
    EXPECT_EQ(Text([&](char* b) { t.FmtDayUTC(b); }), "2024/03/01") << z.zone;
    EXPECT_EQ(Text([&](char* b) { t.FmtTz(b); }), z.tz) << z.zone;
    EXPECT_EQ(Text([&](char* b) { t.FmtUnifiedDiff(b); }), z.unifiedDiff) << z.zone;
    EXPECT_EQ(Text([&](char* b) { t.FmtISO8601(b); }), "2024-03-01T12:30:45+00:00") << z.zone;
    EXPECT_EQ(Text([&](char* b) { t.FmtISO8601Min(b); }), "20240301T123045Z") << z.zone;
    EXPECT_EQ(Text([&](char* b) { t.FmtRFC5322(b); }), "Fri, 01 Mar 2024 12:30:45 GMT") << z.zone;
    StrBuf git;
    t.FmtGit(git);
    EXPECT_STREQ(git.Text(), z.git) << z.zone;
    // The offset has to come from the moment being formatted, not from today's: Los Angeles gives
    // -0800 for March and -0700 for July within one pass.
    DateTime summer(kSummer);
    EXPECT_EQ(Text([&](char* b) { summer.FmtTz(b); }), z.summerTz) << z.zone;
  }
}

TEST(DateTime, ParsesInEachZone) {
  for (const auto& z : kZones) {
    InZone zone(z.zone);
    // Texts without a zone follow the row's zone. Those with an offset, and the plain count, must
    // give one value in all three: 10:00 at -0800 is 18:00 UTC, 1709316000.
    struct Case {
      const char* text;
      int64_t want;
    } cases[] = {
        {"2024/03/01 12:30:45", z.localNoonParsed},
        {"2024-03-01 12:30:45", z.localNoonParsed},
        {"2024/03/01:12:30:45", z.localNoonParsed},
        {"03/01/2024 12:30:45", z.localNoonParsed},
        {"2024/03/01 12:30:45 -0800 PST", kMoment + 28800},
        {"2024/03/01 12:30:45 +0530", kMoment - 19800},
        {"2024/03/01 12:30:45 0530 IST", kMoment - 19800},
        {"2024/03/01 10:00 -0800", 1709316000},
        {"2024/03/01 10:00 -0800 X", 1709316000},
        {"1709296245", kMoment},
    };
    for (const auto& c : cases) {
      Error e;
      DateTime t;
      t.Set(c.text, &e);
      EXPECT_FALSE(e.Test()) << z.zone << ": " << c.text;
      EXPECT_EQ(t.Value(), c.want) << z.zone << ": " << c.text;
      EXPECT_EQ(t.IsWholeDay(), 0) << c.text;
    }
    // A date without a time sets the whole-day flag and means local midnight, which is why
    // formatting it locally gives 00:00:00 in each zone.
    Error e;
    DateTime day("2024/03/01", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(day.IsWholeDay(), 1);
    EXPECT_EQ(Text([&](char* b) { day.Fmt(b); }), "2024/03/01 00:00:00") << z.zone;
  }
}

TEST(DateTime, RFC5322RoundTripKeepsTheInstant) {
  for (const auto& z : kZones) {
    InZone zone(z.zone);
    // Moment 0 is included because it is also a fresh DateTime's value; the error check beside it
    // tells a parsed zero from a failed parse.
    for (int64_t moment : {kMoment, kSummer, int64_t{0}}) {
      char text[DateTime::DateTimeBufSize];
      DateTime(moment).FmtRFC5322(text);
      Error e;
      DateTime back;
      back.SetRFC5322(text, &e);
      EXPECT_FALSE(e.Test()) << text;
      EXPECT_EQ(back.Value(), moment) << z.zone << ": " << text;
    }
    Error e;
    DateTime t;
    // Day and month names match in any letter case, and the -0800 is applied, which puts the
    // instant 28800 seconds after kMoment.
    t.SetRFC5322("fri, 01 mar 2024 12:30:45 -0800", &e);
    EXPECT_EQ(t.Value(), kMoment + 28800) << z.zone;
    t.SetRFC5322("Fri, 01 Mar 2024 12:30:45", &e);  // no zone: local time
    EXPECT_EQ(t.Value(), z.localNoonParsed) << z.zone;
    EXPECT_FALSE(e.Test());
  }
}

TEST(DateTime, RejectsMalformedTexts) {
  InZone zone("UTC");
  // In order: no date at all, trailing text that is no zone, a count past the 64-bit range, an
  // offset with two digits instead of four, and a year too early.
  const char* bad[] = {
      "abc", "2024/03/01 12:30:45 junk", "99999999999999999999", "2024/03/01 12:30:45 -08",
      "24/1/2",  // year 1924: before the epoch
  };
  for (const char* text : bad) {
    Error e;
    DateTime t;
    t.Set(text, &e);
    EXPECT_TRUE(e.CheckId(MsgSupp::InvalidDate)) << text;
  }
  // Each text breaks one part of the layout: the missing time, the missing comma, the month name,
  // the short offset, the weekday name.
  const char* badRfc[] = {"Fri, 01 Mar 2024", "Fri 01 Mar 2024 12:30:45 GMT", "Fri, 01 Mat 2024 12:30:45 GMT",
                          "Fri, 01 Mar 2024 12:30:45 +08", "Xyz, 01 Mar 2024 12:30:45 GMT"};
  for (const char* text : badRfc) {
    Error e;
    DateTime t;
    t.SetRFC5322(text, &e);
    EXPECT_TRUE(e.CheckId(MsgSupp::InvalidDate)) << text;
  }
  Error e;
  DateTime t;
  // A null text is accepted and leaves the value at 0; it isn't reported as an invalid date.
  t.Set(nullptr, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(t.Value(), 0);
  t.Set("now", &e);
  EXPECT_GT(t.Value(), kMoment);
}

TEST(DateTime, GitForm) {
  // The offset needs exactly four digits, so "+05" and "+05000" both fail, but its sign may be
  // left out.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1709296245 +0530", true}, {"1709296245 -0800", true}, {"1709296245 0000", true},
      {"1709296245", false},      {"x +0000", false},          {"17 +05", false},
      {"17 +05000", false},
  };
  for (const auto& c : cases) {
    Error e;
    DateTime t;
    t.SetGit(StrRef(c.text), &e);
    EXPECT_EQ(!e.Test(), c.ok) << c.text;
    if (c.ok) {
      // One value fits all accepted rows because the offset is checked and then ignored.
      EXPECT_EQ(t.Value(), 1709296245) << c.text;
    }
  }
}

TEST(DateTime, OffsetsElapsedAndCentralTime) {
  {
    InZone zone("America/Los_Angeles");
    // Starts at -1, which is neither answer, so the 0 expected below proves that TzOffset wrote
    // it.
    int dst = -1;
    EXPECT_EQ(DateTime(kMoment).TzOffset(&dst), -28800);
    EXPECT_EQ(dst, 0);
    EXPECT_EQ(DateTime(kSummer).TzOffset(&dst), -25200);
    EXPECT_EQ(dst, 1);
    EXPECT_EQ(DateTime::Centralize(kMoment), kMoment);
    EXPECT_EQ(DateTime::Localize(kMoment), kMoment);
  }
  {
    InZone zone("Asia/Kolkata");
    EXPECT_EQ(DateTime(kMoment).TzOffset(), 19800);
  }
  char buf[DateTime::DateTimeBufSize];
  // 3723 seconds are 1 hour (3600), 2 minutes (120) and 3 seconds.
  DateTime(0).FmtElapsed(buf, DateTime(3723));
  EXPECT_STREQ(buf, "01:02:03");
}

// Moments at the ends of the range: the difference is worked out whole,
// never wrapped (the sanitizer stops on signed overflow).
TEST(DateTime, ElapsedBetweenTheEndsOfTheRange) {
  // A negative difference carries its sign in each nonzero part, as in "-1:-2:-3". From INT64_MIN
  // to INT64_MAX is 2^64 - 1 seconds, more than int64_t holds: 5124095576030431 hours and 15
  // seconds.
  const struct {
    int64_t from, to;
    const char* out;
  } cases[] = {
      {0, 3723, "01:02:03"},
      {3723, 0, "-1:-2:-3"},
      {INT64_MIN, INT64_MAX, "5124095576030431:00:15"},
      {INT64_MAX, INT64_MIN, "-5124095576030431:00:-15"},
      {1, INT64_MIN, "-2562047788015215:-30:-9"},
      {INT64_MIN, 0, "2562047788015215:30:08"},
  };
  for (const auto& c : cases) {
    char buf[DateTime::DateTimeBufSize];
    DateTime(c.from).FmtElapsed(buf, DateTime(c.to));
    EXPECT_STREQ(buf, c.out) << c.from << " to " << c.to;
  }
}

TEST(DateTime, UnconvertibleMomentsWriteTheFallbacks) {
  // The year of this moment doesn't fit the system's calendar struct, so the conversion fails and
  // fixed texts are expected, the same in any zone.
  DateTime far(INT64_MAX);
  EXPECT_EQ(Text([&](char* b) { far.Fmt(b); }), "1970/01/01");
  EXPECT_EQ(Text([&](char* b) { far.FmtUnifiedDiff(b); }), "1970/01/01 00:00:01.000000000 -0000");
  EXPECT_EQ(Text([&](char* b) { far.FmtISO8601(b); }), "1970-01-01T00:00:01+00:00");
  DateTimeHighPrecision hp(INT64_MAX, 0);
  EXPECT_EQ(Text([&](char* b) { hp.FmtISO8601(b); }), "1970-01-01T00:00:01.000000000Z");
}

TEST(DateTimeHighPrecision, Arithmetic) {
  DateTimeHighPrecision a(1, 900000000);
  // 1.9 s minus 0.95 s needs a borrow from the seconds: 0 s and 950000000 ns.
  a -= DateTimeHighPrecision(0, 950000000);
  EXPECT_EQ(a.Seconds(), 0);
  EXPECT_EQ(a.Nanos(), 950000000);
  DateTimeHighPrecision b(0, 0);
  // Both parts carry the sign: -1.5 s is -1 and -500000000, not -2 and +500000000.
  b -= DateTimeHighPrecision(1, 500000000);
  EXPECT_EQ(b.Seconds(), -1);
  EXPECT_EQ(b.Nanos(), -500000000);
  DateTimeHighPrecision c(1, 600000000);
  // 600000000 twice is 1200000000 ns, so one second carries over and 200000000 remain.
  c += DateTimeHighPrecision(0, 600000000);
  EXPECT_EQ(c.Seconds(), 2);
  EXPECT_EQ(c.Nanos(), 200000000);
  EXPECT_LT(DateTimeHighPrecision(1, 5), DateTimeHighPrecision(1, 6));
  EXPECT_EQ(DateTimeHighPrecision(2, 0).Compare(DateTimeHighPrecision(1, 999)), 1);
  EXPECT_EQ(DateTimeHighPrecision(1, 10).Compare(DateTimeHighPrecision(1, 4)), 6);
  EXPECT_EQ(DateTimeHighPrecision(3, 5).ToNanos(), 3000000005);
  EXPECT_EQ(DateTimeHighPrecision(3, 5000000).ToMs(), 3005);
  // Total nanoseconds of this value exceed 64 bits, so ToNanos has to stop at INT64_MAX.
  DateTimeHighPrecision huge(INT64_MAX, 999999999);
  EXPECT_EQ(huge.ToNanos(), INT64_MAX);
  huge += DateTimeHighPrecision(INT64_MAX, 0);  // saturates instead of overflowing
  EXPECT_EQ(huge.Seconds(), INT64_MAX);
}

TEST(DateTimeHighPrecision, FormatsElapsedAndStamps) {
  // Starts with text in it to show that FmtElapsed replaces the buffer's content and doesn't
  // append.
  StrBuf buf("old");
  DateTimeHighPrecision start(10, 0);
  start.FmtElapsed(buf, DateTimeHighPrecision(10, 950000000));
  EXPECT_STREQ(buf.Text(), "950ms");
  // 2.5 s is cut to whole seconds, not rounded.
  start.FmtElapsed(buf, DateTimeHighPrecision(12, 500000000));
  EXPECT_STREQ(buf.Text(), "2s");
  EXPECT_EQ(start.ElapsedNanos(DateTimeHighPrecision(11, 1)), 1000000001);
  DateTimeHighPrecision stamp(kMoment, 123456789);
  EXPECT_EQ(Text([&](char* b) { stamp.FmtISO8601(b); }), "2024-03-01T12:30:45.123456789Z");
  // Set only after the ISO check, which is in UTC; the local form below needs a known zone.
  InZone zone("Asia/Kolkata");
  EXPECT_EQ(Text([&](char* b) { stamp.Fmt(b); }), "2024/03/01 18:00:45 123456789");
  DateTimeHighPrecision now = DateTimeHighPrecision::Now();
  // The clock counts in microseconds, so the last three digits of the nanoseconds are zero.
  EXPECT_EQ(now.Nanos() % 1000, 0);
  EXPECT_GT(now.Seconds(), kMoment);
}

}  // namespace
