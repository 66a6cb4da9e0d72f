/*
 * Turns text into moments and moments into text. The parsers clear tval and wholeDay, read left to
 * right with ReadNumber and ReadZone, and report bad input through the Error object. tval counts
 * seconds since 1970 in UTC, so the local zone matters only while a clock reading is converted or
 * printed. Calendar output goes through Broken, which splits the moment into fields or leaves a
 * fallback text in the buffer. DateTimeHighPrecision adds nanoseconds and does its sums in 128
 * bits, clamping the result.
 */
#include "clientlib/support/datetime.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"

// Indexed by tm_wday, where Sunday is 0, and moy below by tm_mon, where January is 0, so the order
// of both tables is fixed.
const char* const DateTime::dow[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const DateTime::moy[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// The Fmt methods that take a char* are given no size: the caller's buffer must hold at least this
// many bytes.
constexpr size_t kBuf = DateTime::DateTimeBufSize;

bool Local(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

bool Utc(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return gmtime_r(&tt, out) != nullptr;
}

enum Zone { kLocal, kUtc };

// The broken-down time of t; on failure buf gets the fallback text.
bool Broken(int64_t t, Zone zone, struct tm* out, char* buf, const char* fallback) {
  // On false the buffer is already filled, so callers just skip their own formatting.
  if (zone == kLocal ? Local(t, out) : Utc(t, out)) return true;
  std::snprintf(buf, kBuf, "%s", fallback);
  return false;
}

// Year, month, day, hour, minute and second of t, then extra, through form.
void Clock(char* buf, const char* form, const struct tm& t, int extra = 0) {
  // A form that stops early, such as the day-only one, leaves the later arguments unread, which
  // printf allows; extra serves forms with a seventh field.
  std::snprintf(buf, kBuf, form, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, extra);
}

// An offset in seconds as a signed HHMM number: 19800 -> 530, -28800 -> -800.
int OffsetHhmm(int64_t offset) {
  int64_t a = offset < 0 ? -offset : offset;
  // For 19800, 19800 / 3600 * 100 gives 500 and the remaining 1800 / 60 gives 30, together 530.
  // Seconds below a full minute are dropped.
  int hhmm = static_cast<int>(a / 3600 * 100 + a % 3600 / 60);
  return offset < 0 ? -hhmm : hhmm;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at p into v; false (with p at the failing digit) when the value
// leaves the 64-bit range.
bool ReadNumber(const char*& p, int64_t* v) {
  *v = 0;
  // No digit at all counts as success with value 0 and p unmoved, so a caller that requires a
  // number must test for a digit first.
  while (IsDigit(*p)) {
    if (__builtin_mul_overflow(*v, 10, v) || __builtin_add_overflow(*v, *p - '0', v)) return false;
    ++p;
  }
  return true;
}

// "+HHMM" or "-HHMM" (sign optional) as seconds east of UTC.
bool ReadZone(const char*& p, int64_t* seconds) {
  int sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  // The terminator is not a digit, so a short string ends the loop before anything past it is
  // read. On failure p may already be beyond the sign.
  for (int i = 0; i < 4; ++i)
    if (!IsDigit(p[i])) return false;
  int hh = (p[0] - '0') * 10 + (p[1] - '0');
  int mm = (p[2] - '0') * 10 + (p[3] - '0');
  p += 4;
  *seconds = sign * (hh * 3600 + mm * 60);
  return true;
}

bool FitsInt(int64_t v) { return v >= 0 && v <= INT_MAX; }

}  // namespace

int64_t DateTime::Now() { return static_cast<int64_t>(time(nullptr)); }

int64_t DateTime::TzOffset(int* isdst) const {
  // The offset is the one in force at tval, not today, so summer and winter moments can differ. On
  // failure the result is 0 and *isdst is left untouched.
  struct tm lt;
  if (!Local(tval, &lt)) return 0;
  if (isdst) *isdst = lt.tm_isdst;
  return lt.tm_gmtoff;
}

// Takes "now", plain epoch seconds, or a date in year/month/day or month/day/year order with an
// optional clock and zone offset. A null date leaves tval at 0 without an error.
void DateTime::Set(const char* date, Error* e) {
  tval = 0;
  wholeDay = 0;
  if (!date) return;
  if (std::strcmp(date, "now") == 0) {
    tval = Now();
    return;
  }
  const char* p = date;
  int64_t first = 0;
  if (!ReadNumber(p, &first)) {
    e->Set(MsgSupp::InvalidDate) << p;
    return;
  }
  if (*p == '/' || *p == '-') ++p;
  // A number with nothing after it is epoch seconds, not a year: "86400" is the start of 2 January
  // 1970 in UTC.
  if (!*p) {
    tval = first;
    return;
  }
  int64_t second = 0, third = 0;
  if (!ReadNumber(p, &second)) {
    e->Set(MsgSupp::InvalidDate) << p;
    return;
  }
  if (*p == '/' || *p == '-') ++p;
  if (!ReadNumber(p, &third)) {
    e->Set(MsgSupp::InvalidDate) << p;
    return;
  }
  // A blank or a colon may part the day from the clock, as in "2024/05/06:07:08:09".
  if (*p == ' ') ++p;
  if (*p == ':') ++p;

  int64_t year = first, month = second, day = third;
  // No day reaches 32, so a larger third number must be the year: 5/6/2024 becomes month 5, day 6,
  // year 2024.
  if (third >= 32) {  // month/day/year
    month = first;
    day = second;
    year = third;
  }
  int64_t hour = 0, minute = 0, sec = 0;
  if (!*p) {
    wholeDay = 1;
  } else {
    // Minutes and seconds may be left out, since ReadNumber then yields 0: "12:30" is 12:30:00.
    // Text that is no number is left at p for the zone check below to refuse.
    bool ok = ReadNumber(p, &hour);
    if (ok && *p == ':') ++p;
    ok = ok && ReadNumber(p, &minute);
    if (ok && *p == ':') ++p;
    ok = ok && ReadNumber(p, &sec);
    if (!ok) {
      e->Set(MsgSupp::InvalidDate) << p;
      return;
    }
  }

  // The rest: nothing, or an optional blank, a zone offset, and then the
  // end or a blank before a zone name that is not read.
  int64_t offset = 0;
  if (*p) {
    const char* z = p;
    if (*z == ' ') ++z;
    if (!ReadZone(z, &offset) || (*z && *z != ' ')) {
      e->Set(MsgSupp::InvalidDate) << date;
      return;
    }
  }

  // The casts to int below would cut larger values. This is no calendar check: mktime carries
  // excess over, so month 13 of 2023 becomes January 2024.
  if (!FitsInt(year) || !FitsInt(month) || !FitsInt(day) || !FitsInt(hour) || !FitsInt(minute) ||
      !FitsInt(sec)) {
    e->Set(MsgSupp::InvalidDate) << date;
    return;
  }
  struct tm tm = {};
  // Years above 1900 are written in full; a short one such as 99 is already in tm_year's count
  // from 1900 and means 1999.
  tm.tm_year = static_cast<int>(year > 1900 ? year - 1900 : year);
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(sec);
  // -1 lets mktime work out whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  // mktime returns -1 both on failure and for the second before 1970; only errno tells them apart,
  // so it must be 0 before the call.
  errno = 0;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno) {
    e->Set(MsgSupp::InvalidDate) << date;
    return;
  }
  // Must be stored before the shift, because TzOffset reads tval. With local time at +0100, "12:00
  // +0530" is first 11:00 UTC; adding 3600 and taking off 19800 gives 06:30 UTC.
  tval = static_cast<int64_t>(t);
  // The clock time named a moment in the given zone, not the local one.
  if (offset) tval = tval + TzOffset() - offset;
  if (tval < 0) e->Set(MsgSupp::InvalidDate) << date;
}

// Reads the form "Mon, 06 May 2024 07:08:09 +0100" by fixed positions, so day, hour, minute and
// second need two digits each. The weekday must be a known name but is not compared with the date.
void DateTime::SetRFC5322(const char* text, Error* e) {
  tval = 0;
  wholeDay = 0;
  auto fail = [&] { e->Set(MsgSupp::InvalidDate) << (text ? text : ""); };
  // The fixed positions below reach offset 24 at most. In the shortest text let through, 24
  // characters, that is the terminator, which the digit test refuses.
  if (!text || std::strlen(text) <= 23) return fail();
  const char* p = text;
  int weekday = -1;
  for (int i = 0; i < 7; ++i)
    if (StrPtr::CCompareN(p, dow[i], 3) == 0) weekday = i;
  if (weekday < 0 || p[3] != ',' || p[4] != ' ') return fail();
  p += 5;
  auto two = [](const char* q) { return IsDigit(q[0]) && IsDigit(q[1]); };
  if (!two(p) || p[2] != ' ') return fail();
  int day = (p[0] - '0') * 10 + (p[1] - '0');
  p += 3;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (StrPtr::CCompareN(p, moy[i], 3) == 0) month = i;
  if (month < 0 || p[3] != ' ') return fail();
  p += 4;
  if (!two(p) || !two(p + 2) || p[4] != ' ') return fail();
  int year = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
  p += 5;
  if (!two(p) || p[2] != ':' || !two(p + 3) || p[5] != ':' || !two(p + 6)) return fail();
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = (p[0] - '0') * 10 + (p[1] - '0');
  tm.tm_min = (p[3] - '0') * 10 + (p[4] - '0');
  tm.tm_sec = (p[6] - '0') * 10 + (p[7] - '0');
  p += 8;
  while (*p == ' ') ++p;

  int64_t offset = 0;
  // Kept apart from offset because GMT and +0000 both give offset 0 and still must not be read as
  // local time.
  bool zoned = false;
  if (!std::strcmp(p, "GMT") || !std::strcmp(p, "UT") || !std::strcmp(p, "UTC") || !std::strcmp(p, "Z")) {
    zoned = true;
  } else if (*p == '+' || *p == '-') {
    const char* z = p;
    zoned = ReadZone(z, &offset) && (!*z || *z == ' ');
    if (!zoned) return fail();
  }
  if (zoned) {
    // timegm reads the fields as UTC, so the zone's lead is taken off: 12:00 +0100 becomes 11:00
    // UTC.
    tval = static_cast<int64_t>(timegm(&tm)) - offset;
  } else {
    tm.tm_isdst = -1;
    tval = static_cast<int64_t>(mktime(&tm));
  }
}

// Reads "seconds zone", such as "1700000000 +0100". The zone must be well formed but does not
// change tval, since the seconds already count from 1970 in UTC.
void DateTime::SetGit(const StrPtr& text, Error* e) {
  tval = 0;
  wholeDay = 0;
  const char* p = text.Text();
  int64_t seconds = 0;
  int64_t zone = 0;
  // The digit test is needed because ReadNumber accepts an empty number.
  bool ok = IsDigit(*p) && ReadNumber(p, &seconds) && *p == ' ';
  if (ok) {
    ++p;
    // Ending exactly at Length refuses trailing text, including text behind an embedded zero byte.
    ok = ReadZone(p, &zone) && p == text.Text() + text.Length();
  }
  if (!ok) {
    e->Set(MsgSupp::InvalidDate) << text;
    return;
  }
  tval = seconds;
}

void DateTime::Fmt(char* buf) const {
  struct tm t;
  if (Broken(tval, kLocal, &t, buf, "1970/01/01")) Clock(buf, "%04d/%02d/%02d %02d:%02d:%02d", t);
}

void DateTime::FmtUTC(char* buf) const {
  struct tm t;
  if (Broken(tval, kUtc, &t, buf, "1970/01/01")) Clock(buf, "%04d/%02d/%02d %02d:%02d:%02d", t);
}

void DateTime::FmtDay(char* buf) const {
  struct tm t;
  if (Broken(tval, kLocal, &t, buf, "1970/01/01")) Clock(buf, "%04d/%02d/%02d", t);
}

void DateTime::FmtDayUTC(char* buf) const {
  struct tm t;
  if (Broken(tval, kUtc, &t, buf, "1970/01/01")) Clock(buf, "%04d/%02d/%02d", t);
}

void DateTime::FmtTz(char* buf) const {
  struct tm t;
  if (!Broken(tval, kLocal, &t, buf, "+0000")) return;
  // Width 5 includes the forced sign, so 530 prints as "+0530" and -800 as "-0800".
  int n = std::snprintf(buf, kBuf, "%+05d", OffsetHhmm(t.tm_gmtoff));
  const char* zone = t.tm_zone;
  bool printable = zone && *zone;
  // The zone name is added only when it is wholly visible ASCII; a blank or other byte in it
  // leaves the offset alone.
  for (const char* z = zone; printable && *z; ++z) printable = *z > ' ' && *z < 0x7f;
  if (printable) std::snprintf(buf + n, kBuf - static_cast<size_t>(n), " %s", zone);
}

// The local clock beside the local offset: a stamp that names one moment.
void DateTime::FmtUnifiedDiff(char* buf) const {
  struct tm t;
  if (Broken(tval, kLocal, &t, buf, "1970/01/01 00:00:01.000000000 -0000"))
    Clock(buf, "%04d-%02d-%02d %02d:%02d:%02d.000000000 %-.4d", t, OffsetHhmm(t.tm_gmtoff));
}

void DateTime::FmtISO8601(char* buf) const {
  struct tm t;
  // The offset in the form is fixed text, which holds only because the fields were split in UTC.
  if (Broken(tval, kUtc, &t, buf, "1970-01-01T00:00:01+00:00")) Clock(buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", t);
}

void DateTime::FmtISO8601Min(char* buf) const {
  struct tm t;
  if (Broken(tval, kUtc, &t, buf, "19700101T000001Z")) Clock(buf, "%04d%02d%02dT%02d%02d%02dZ", t);
}

void DateTime::FmtRFC5322(char* buf) const {
  struct tm t;
  if (!Broken(tval, kUtc, &t, buf, "Thu, 01 Jan 1970 00:00:01 GMT")) return;
  // The names come from the tables above and stay English whatever the locale, unlike those of
  // strftime.
  std::snprintf(buf, kBuf, "%s, %02d %s %04d %02d:%02d:%02d GMT", dow[t.tm_wday], t.tm_mday, moy[t.tm_mon],
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

void DateTime::FmtElapsed(char* buf, const DateTime& later) const {
  // The difference of two 64-bit moments needs 65 bits; its hours fit 64.
  __int128 d = static_cast<__int128>(later.tval) - tval;
  // Hours do not wrap at a day: 90061 seconds print as 25:01:01.
  std::snprintf(buf, kBuf, "%02lld:%02lld:%02lld", static_cast<long long>(d / 3600),
                static_cast<long long>(d % 3600 / 60), static_cast<long long>(d % 60));
}

void DateTime::FmtGit(StrBuf& buf) const {
  char text[kBuf];
  // The zone written is the local one in force at tval. The text is appended, so what buf already
  // holds is kept.
  std::snprintf(text, sizeof(text), "%lld %+05d", static_cast<long long>(tval), OffsetHhmm(TzOffset()));
  buf.Append(text);
}

namespace {

// Local broken-down 1970-01-02 00:00:00 against the UTC broken-down time of
// second 86400 read as local time: the same calendar time both ways.
int64_t CentralOffset() {
  // Worked out on the first call and kept, so a later change of the process's time zone has no
  // effect here.
  static const int64_t offset = [] {
    struct tm local = {};
    local.tm_year = 70;
    local.tm_mday = 2;
    local.tm_isdst = 0;
    int64_t a = static_cast<int64_t>(mktime(&local));
    struct tm utc;
    if (!Utc(86400, &utc)) return int64_t{0};
    utc.tm_isdst = 0;
    int64_t b = static_cast<int64_t>(mktime(&utc));
    return a - b;
  }();
  return offset;
}

}  // namespace

// Localize and Centralize undo each other because both use the same kept offset.
int64_t DateTime::Localize(int64_t centralTime) { return centralTime - CentralOffset(); }
int64_t DateTime::Centralize(int64_t localTime) { return localTime + CentralOffset(); }

namespace {

constexpr __int128 kGiga = 1000000000;

DateTimeHighPrecision FromNanos(__int128 total) {
  // Division truncates towards zero, so both parts take the total's sign: -1500000000 gives -1
  // second and -500000000 nanoseconds. The clamps keep the cast to 64 bits from wrapping.
  __int128 s = total / kGiga;
  if (s > INT64_MAX) s = INT64_MAX;
  if (s < INT64_MIN) s = INT64_MIN;
  return DateTimeHighPrecision(static_cast<int64_t>(s), static_cast<int>(total % kGiga));
}

// In 64 bits the product would overflow at about 292 years' worth of seconds.
__int128 TotalNanos(int64_t seconds, int nanos) { return static_cast<__int128>(seconds) * kGiga + nanos; }

}  // namespace

DateTimeHighPrecision& DateTimeHighPrecision::operator+=(const DateTimeHighPrecision& o) {
  // Going through one total handles the carry: 1.6 s plus 1.7 s is 3300000000, split again into 3
  // and 300000000.
  return *this = FromNanos(TotalNanos(seconds, nanos) + TotalNanos(o.seconds, o.nanos));
}

DateTimeHighPrecision& DateTimeHighPrecision::operator-=(const DateTimeHighPrecision& o) {
  return *this = FromNanos(TotalNanos(seconds, nanos) - TotalNanos(o.seconds, o.nanos));
}

int DateTimeHighPrecision::Compare(const DateTimeHighPrecision& o) const {
  if (seconds != o.seconds) return seconds < o.seconds ? -1 : 1;
  // Only the sign of the result has a meaning. With nanos within 0 to 999999999 the difference
  // fits an int.
  return nanos - o.nanos;
}

DateTimeHighPrecision DateTimeHighPrecision::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Cut to whole microseconds: 123456789 becomes 123456000.
  return DateTimeHighPrecision(static_cast<int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000 * 1000));
}

int64_t DateTimeHighPrecision::ToNanos() const {
  __int128 total = TotalNanos(seconds, nanos);
  // Moments more than about 292 years from 1970 do not fit and give the nearest limit instead.
  if (total > INT64_MAX) return INT64_MAX;
  if (total < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(total);
}

int64_t DateTimeHighPrecision::ElapsedNanos(const DateTimeHighPrecision& later) const {
  // Subtracts on a copy, leaving later unchanged; the result is negative when later is the earlier
  // of the two.
  DateTimeHighPrecision d = later;
  d -= *this;
  return d.ToNanos();
}

void DateTimeHighPrecision::FmtElapsed(StrBuf& buf, const DateTimeHighPrecision& later) const {
  int64_t ns = ElapsedNanos(later);
  char text[kBuf];
  // From one second up the unit is whole seconds, below that milliseconds, both truncated:
  // 1999999999 gives "1s" and 999999999 gives "999ms".
  if (ns >= 1000000000 || ns <= -1000000000)
    std::snprintf(text, sizeof(text), "%llds", static_cast<long long>(ns / 1000000000));
  else
    std::snprintf(text, sizeof(text), "%lldms", static_cast<long long>(ns / 1000000));
  buf.Set(text);
}

void DateTimeHighPrecision::Fmt(char* buf) const {
  struct tm t;
  if (Broken(seconds, kLocal, &t, buf, "1970/01/01")) Clock(buf, "%04d/%02d/%02d %02d:%02d:%02d %09d", t, nanos);
}

void DateTimeHighPrecision::FmtISO8601(char* buf) const {
  struct tm t;
  // nanos is padded to nine digits because it stands after the decimal point: 5000 must print as
  // .000005000.
  if (Broken(seconds, kUtc, &t, buf, "1970-01-01T00:00:01.000000000Z"))
    Clock(buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", t, nanos);
}
