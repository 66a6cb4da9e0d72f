// Moments in time and their text forms.
//
// `DateTime` is whole seconds since 1970-01-01 00:00:00 UTC; it parses the
// date texts users and the server write and formats the forms the server's
// tools use. `DateTimeHighPrecision` is seconds and nanoseconds, for timing,
// file times and debug stamps.
//
// Every conversion uses the reentrant system calls (localtime_r, gmtime_r,
// timegm), so dates may be formatted on several threads at once. Formatters
// write a NUL-terminated text into a caller's buffer of at least
// `DateTimeBufSize` bytes and never fail.
//
// Zones: a parsed "+HHMM" or "-HHMM" is applied; an RFC 5322 date names
// its zone, so formatting and parsing it back keeps the instant.
#pragma once

#include <cstdint>

class Error;
class StrBuf;
class StrPtr;

class DateTime {
 public:
  enum { DateTimeBufSize = 64 };

  DateTime() = default;
  explicit DateTime(int64_t t) : tval(t) {}
  DateTime(const char* date, Error* e) { Set(date, e); }

  // '2024/03/01', '2024-03-01 12:30:45', '2024/03/01:12:30:45',
  // '03/01/2024 12:30:45', a count of seconds, 'now', and any of these with
  // a zone offset ' -0800' or ' +0530' (a zone name may follow).
  void Set(const char* date, Error* e);
  void Set(int64_t t) { tval = t; }
  void SetNow() { tval = Now(); }
  // The layout FmtRFC5322 writes; "GMT", "UT", "UTC", "Z" and +/-HHMM zones
  // are applied, no zone (or an unknown name) reads as local time.
  void SetRFC5322(const char* text, Error* e);
  // "<seconds> <+/-HHMM>"; the zone must be well formed but is not applied.
  void SetGit(const StrPtr& text, Error* e);

  int64_t Value() const { return tval; }
  int IsWholeDay() const { return wholeDay; }
  static int64_t Now();
  // The local zone's offset from UTC at this moment, in seconds.
  int64_t TzOffset(int* isdst = nullptr) const;

  void Fmt(char* buf) const;        // 2024/03/01 12:30:45, local
  void FmtUTC(char* buf) const;     // the same, UTC
  void FmtDay(char* buf) const;     // 2024/03/01, local
  void FmtDayUTC(char* buf) const;  // the same, UTC
  void FmtTz(char* buf) const;      // +0530 IST
  // 2024-03-01 12:30:45.000000000 0530: the local clock and its offset.
  void FmtUnifiedDiff(char* buf) const;
  void FmtISO8601(char* buf) const;     // 2024-03-01T12:30:45+00:00
  void FmtISO8601Min(char* buf) const;  // 20240301T123045Z
  void FmtRFC5322(char* buf) const;     // Fri, 01 Mar 2024 12:30:45 GMT
  // HH:MM:SS of later minus this.
  void FmtElapsed(char* buf, const DateTime& later) const;
  // Appends "<seconds> +HHMM".
  void FmtGit(StrBuf& buf) const;

  // File times pass through these; the central offset is 0, so both return
  // their argument.
  static int64_t Localize(int64_t centralTime);
  static int64_t Centralize(int64_t localTime);

  static const char* const dow[7];
  static const char* const moy[12];

 private:
  int64_t tval = 0;
  int wholeDay = 0;
};

class DateTimeHighPrecision {
 public:
  DateTimeHighPrecision() = default;
  DateTimeHighPrecision(int64_t s, int n) : seconds(s), nanos(n) {}

  // Sums and differences of total nanoseconds, split again by truncating
  // division: a negative difference has negative seconds and nanos.
  DateTimeHighPrecision& operator+=(const DateTimeHighPrecision& o);
  DateTimeHighPrecision& operator-=(const DateTimeHighPrecision& o);
  bool operator==(const DateTimeHighPrecision& o) const { return seconds == o.seconds && nanos == o.nanos; }
  bool operator!=(const DateTimeHighPrecision& o) const { return !(*this == o); }
  bool operator<(const DateTimeHighPrecision& o) const { return Compare(o) < 0; }
  bool operator<=(const DateTimeHighPrecision& o) const { return Compare(o) <= 0; }
  bool operator>(const DateTimeHighPrecision& o) const { return Compare(o) > 0; }
  bool operator>=(const DateTimeHighPrecision& o) const { return Compare(o) >= 0; }
  // -1 or 1 by seconds, else this nanos minus other nanos.
  int Compare(const DateTimeHighPrecision& o) const;

  // The system clock, microsecond resolution.
  static DateTimeHighPrecision Now();
  int64_t Seconds() const { return seconds; }
  int Nanos() const { return nanos; }
  int64_t ToNanos() const;
  int64_t ToMs() const { return ToNanos() / 1000000; }
  int64_t ElapsedNanos(const DateTimeHighPrecision& later) const;
  // "2s" from one second on, else "950ms".
  void FmtElapsed(StrBuf& buf, const DateTimeHighPrecision& later) const;
  void Fmt(char* buf) const;         // 2024/03/01 12:30:45 123456789, local
  void FmtISO8601(char* buf) const;  // 2024-03-01T12:30:45.123456789Z

 private:
  int64_t seconds = 0;
  int nanos = 0;
};
