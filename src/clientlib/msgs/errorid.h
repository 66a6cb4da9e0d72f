// The identity of one message of the client library.
//
// An `ErrorId` is a packed 32-bit code and the message's text. The code packs
// five fields:
//   bits 0-9    sub-code: the message's number within its subsystem
//   bits 10-15  subsystem (each catalog has its own)
//   bits 16-23  generic code: the kind of failure
//   bits 24-27  argument count: the slots the text declares (informational)
//   bits 28-31  severity
// The low 16 bits, subsystem x 1024 + sub-code, are the unique code by which
// a message is recognised, here and by peers.
//
// Texts use the message syntax: `%name%` is an argument slot, `%%` a percent
// sign, `%'text'%` literal text, `[before%name%after|alternative]` an optional
// segment, and `%!%` a slot that consumes an argument and prints nothing.
#pragma once

#include <cstdint>

enum ErrorSeverity : int {
  E_EMPTY = 0,  // no error
  E_INFO = 1,
  E_WARN = 2,
  E_FAILED = 3,
  E_FATAL = 4,
};

struct ErrorId {
  int code;
  const char* fmt;

  int SubCode() const { return code & 0x3ff; }
  int Subsystem() const { return (code >> 10) & 0x3f; }
  int Generic() const { return (code >> 16) & 0xff; }
  int ArgCount() const { return (code >> 24) & 0x0f; }
  // A code received from a peer may carry any value in the severity bits;
  // everything above fatal reads as fatal.
  ErrorSeverity Severity() const {
    unsigned s = static_cast<uint32_t>(code) >> 28;
    return s > E_FATAL ? E_FATAL : static_cast<ErrorSeverity>(s);
  }
  int UniqueCode() const { return code & 0xffff; }

  static constexpr int Pack(int severity, int generic, int argCount, int subsystem, int subCode) {
    return static_cast<int>((static_cast<uint32_t>(severity) << 28) |
                            (static_cast<uint32_t>(argCount & 0x0f) << 24) |
                            (static_cast<uint32_t>(generic & 0xff) << 16) |
                            (static_cast<uint32_t>(subsystem & 0x3f) << 10) |
                            static_cast<uint32_t>(subCode & 0x3ff));
  }

  // The number of argument slots in a text, as binding walks it: `%%` and
  // `%'text'%` are no slots, `%name%` (also `%!%`) is one. At most 15 count.
  static constexpr int CountSlots(const char* t) {
    int n = 0;
    while (*t) {
      if (*t != '%') {
        ++t;
        continue;
      }
      if (t[1] == '%') {
        t += 2;
        continue;
      }
      if (t[1] == '\'') {
        const char* p = t + 2;
        while (*p && !(p[0] == '\'' && p[1] == '%')) ++p;
        if (!*p) break;
        t = p + 2;
        continue;
      }
      const char* close = t + 1;
      while (*close && *close != '%') ++close;
      if (!*close) break;
      ++n;
      t = close + 1;
    }
    return n > 15 ? 15 : n;
  }

  // The id with code 0 and an empty text.
  static const ErrorId NullErrorId;
};

// A pair of ids: when an error holds `incomingError` (all 32 bits of the
// code equal), `Error::MapError` answers `outgoingError`. A table of pairs
// ends with an entry whose incoming code has zero low 16 bits.
struct ErrorIdMap {
  ErrorId incomingError;
  ErrorId outgoingError;
};
