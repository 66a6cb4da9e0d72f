// The error object of the client library.
//
// Every fallible operation takes an `Error*` and reports into it; the caller
// tests `Test()` afterwards. An error holds up to 20 messages, each an
// `ErrorId` (a catalog record or one received from a peer) whose text has
// named argument slots. Arguments are bound with `<<` in the order of the
// slots of the message set last, and substituted when the error is formatted.
//
// Invariants:
// - The severity is the highest severity among the messages set since the
//   error was last empty; the generic code is that of the last message set
//   whose severity was at least the error's at that moment.
// - `Clear` only resets the severity: the next `Set` or `Merge` discards the
//   old messages and arguments, so an error object is reused cheaply.
// - Message texts are static catalog texts, private copies owned by the
//   error, or views into a received message (valid only while that message
//   lives; `Snap` or a copy makes them the error's own).
//
// The wire forms (dictionary, packed text, packed binary) are declared here
// and built in errorwire.cpp; everything a peer sends through them is
// bounded (severity 0..4, at most 20 messages, lengths inside the input).
#pragma once

#include "clientlib/msgs/errorid.h"

class StrBuf;
class StrDict;
class StrPtr;
class ErrorPrivate;

// Option bits of `Error::Fmt`.
enum ErrorFmtOpts {
  EF_PLAIN = 0,
  EF_INDENT = 1,   // a tab before each message
  EF_NEWLINE = 2,  // a newline after the last message too
  EF_NOXLATE = 4,  // ignore localized texts sent along with the messages
  EF_CODE = 8,     // the unique code and ":" before each message
};

class Error {
 public:
  enum { ErrorMax = 20, OldErrorMax = 8 };

  Error() = default;
  Error(const Error& s) { *this = s; }
  virtual ~Error();

  // Resets the severity only; see the invariants above.
  virtual void Clear() { severity = E_EMPTY; }
  // True from E_WARN up.
  virtual int Test() const { return severity >= E_WARN; }

  Error& operator=(const Error& s);

  // Adds a message; arguments for its slots follow with `<<`.
  Error& Set(const ErrorId& id);
  // As Set(id), then the argument dictionary becomes a copy of args
  // (arguments bound for earlier messages are lost).
  Error& Set(const ErrorId& id, StrDict* args);

  Error& operator<<(const StrPtr& arg);
  Error& operator<<(const StrPtr* arg);
  Error& operator<<(const char* arg);
  Error& operator<<(int arg);
  Error& operator<<(unsigned int arg);
  Error& operator<<(long arg);
  Error& operator<<(long long arg);

  // A failed system call: "%operation%: %arg%: %errmsg%" with errno's text.
  void Sys(const char* op, const char* arg);
  void Net(const char* op, const char* arg) { Sys(op, arg); }
  void Net2(const char* op, const char* arg);

  static StrBuf& StrError(StrBuf& buf);
  static StrBuf& StrError(StrBuf& buf, int errnum);
  static StrBuf& StrNetError(StrBuf& buf) { return StrError(buf); }
  static int IsSysError();
  static int IsNetError() { return IsSysError(); }
  static int IsSysNetError() { return IsSysError(); }
  static int GetNetError();
  static void SetNetError(int err);

  int IsInfo() const { return severity == E_INFO; }
  int IsWarning() const { return severity == E_WARN; }
  int IsError() const { return severity >= E_FAILED; }
  int IsFatal() const { return severity == E_FATAL; }
  ErrorSeverity GetSeverity() const { return severity; }
  int GetGeneric() const { return genericCode; }

  int GetErrorCount() const;
  // The i-th message (0 = the first set), or null.
  const ErrorId* GetId(int i) const;
  // The argument dictionary, or null before the first Set.
  StrDict* GetDict() const;

  // The first message has id's subsystem and sub-code.
  int CheckId(const ErrorId& id) const;
  // Any message has id's unique code.
  int CheckIds(const ErrorId& id) const;
  const ErrorId* MapError(const ErrorIdMap* map) const;
  // Keeps the first 8 messages, for peers that take no more.
  void LimitErrorCount();

  // Formats the messages from the most recently set to the first; `eno`
  // 1..count formats that one message only. An empty error leaves buf as it
  // is, an informational one appends, any other replaces buf's content.
  void Fmt(StrBuf& buf, int opts = EF_PLAIN) const { Fmt(-1, buf, opts); }
  void Fmt(int eno, StrBuf& buf, int opts) const;

  // Makes the error independent of outside storage (texts and arguments).
  void Snap();
  // Appends s's messages and arguments (at most 20 messages in all); with
  // igndups a message equal in code and text to one held before is skipped.
  Error& Merge(const Error& s, int igndups = 0);

  // A readable picture of the error on standard error.
  void Dump(const char* trace) const;

  // Wire forms.
  void Marshall0(StrBuf& out) const;
  void UnMarshall0(const StrPtr& in);
  void Marshall1(StrDict& out, int uniquote = 0) const;
  void UnMarshall1(StrDict& in);
  void Marshall2(StrBuf& out) const;
  void UnMarshall2(const StrPtr& in);
  static void EscapePercents(StrBuf& buf, int offset);

  static const char* const severityText[];

 protected:
  ErrorSeverity severity = E_EMPTY;
  int genericCode = 0;
  ErrorPrivate* ep = nullptr;

 private:
  ErrorPrivate& Private();
  Error& Bind(const StrPtr& arg);
};
