/*
 * Collects up to ErrorMax messages under one overall severity and formats them with named
 * arguments. Set appends a message and points walk at its format; each << then fills the next
 * %name% slot, so arguments must follow their Set in slot order. The state lives in an
 * ErrorPrivate created on first need. Formats may be constant texts or lie in a buffer, which
 * fmtSource records, and arguments may sit in another dictionary through whichDict; copying,
 * merging and Snap bring such data into the error's own storage.
 */
#include "clientlib/support/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "clientlib/msgs/msgos.h"
#include "clientlib/support/errorpriv.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"

// Indexed by severity, so the entries must stay in the order of its values; the two highest share
// one word.
const char* const Error::severityText[] = {"empty", "info", "warning", "error", "error"};

namespace {

// The GNU and the POSIX strerror_r return different types; both write into
// the buffer or return a static text, never a shared mutable one.
[[maybe_unused]] const char* ErrnoText(int r, const char* buf) { return r == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* ErrnoText(const char* r, const char*) { return r; }

}  // namespace

void ErrorPrivate::Empty() {
  errorCount = 0;
  errorDict.Clear();
  whichDict = &errorDict;
  fmtSource = isConst;
  walk = nullptr;
}

// The position as an offset into the newest message, or -1 when no slot can be filled. An offset
// survives copying the text elsewhere, where the pointer itself would not.
int ErrorPrivate::WalkOffset() const {
  if (!walk || errorCount == 0) return -1;
  return static_cast<int>(walk - ids[errorCount - 1].fmt);
}

// Packs all formats, each with its terminator, into fmtbuf: "ab" and "c" start at 0 and 3. The
// texts are gathered in a separate buffer because the ids may already point into fmtbuf, and only
// offsets are kept while it grows, since growth can move it.
void ErrorPrivate::OwnTexts() {
  int walkOffset = WalkOffset();
  int starts[Error::ErrorMax];
  StrBuf copy;
  for (int i = 0; i < errorCount; ++i) {
    starts[i] = copy.Length();
    copy.Append(ids[i].fmt);
    copy.Extend('\0');
  }
  fmtbuf = std::move(copy);
  for (int i = 0; i < errorCount; ++i) ids[i].fmt = fmtbuf.Text() + starts[i];
  walk = walkOffset >= 0 ? ids[errorCount - 1].fmt + walkOffset : nullptr;
  fmtSource = isFmtBuf;
}

void ErrorPrivate::CopyArgsFrom(StrDict& from) {
  // Copying a dictionary onto itself would change it while it is being walked.
  if (&from == &errorDict) return;
  StrRef name, value;
  for (int i = 0; from.GetVar(i, name, value); ++i) errorDict.SetVar(name, value);
}

void ErrorPrivate::OwnArgs() {
  if (whichDict == &errorDict) return;
  errorDict.Clear();
  CopyArgsFrom(*whichDict);
  whichDict = &errorDict;
}

Error::~Error() { delete ep; }

ErrorPrivate& Error::Private() {
  if (!ep) ep = new ErrorPrivate;
  return *ep;
}

Error& Error::operator=(const Error& s) {
  if (this == &s) return *this;
  severity = s.severity;
  // Copying an empty error changes only the severity. Old messages may remain in ep, but the next
  // Set or Merge sees the empty severity and calls Empty before adding anything.
  if (s.severity == E_EMPTY) return *this;
  genericCode = s.genericCode;
  ErrorPrivate& p = Private();
  p.Empty();
  if (!s.ep) return *this;
  p.errorCount = s.ep->errorCount;
  for (int i = 0; i < p.errorCount; ++i) p.ids[i] = s.ep->ids[i];
  p.CopyArgsFrom(*s.ep->whichDict);
  int walkOffset = s.ep->WalkOffset();
  p.walk = walkOffset >= 0 ? p.ids[p.errorCount - 1].fmt + walkOffset : nullptr;
  // The copied ids still point into the source's buffer, so the texts must be taken over before
  // the source changes or dies. Constant texts can be shared.
  if (s.ep->fmtSource != ErrorPrivate::isConst) p.OwnTexts();
  return *this;
}

Error& Error::Set(const ErrorId& id) {
  ErrorPrivate& p = Private();
  if (severity == E_EMPTY) p.Empty();
  // The highest severity wins, and on a tie the later message supplies the generic code.
  if (id.Severity() >= severity) {
    severity = id.Severity();
    genericCode = id.Generic();
  }
  // When all slots are taken, the new message replaces the last one, so the earlier ones and the
  // newest survive.
  int slot = p.errorCount < ErrorMax ? p.errorCount++ : ErrorMax - 1;
  p.ids[slot] = id;
  if (!p.ids[slot].fmt) p.ids[slot].fmt = "";
  p.walk = p.ids[slot].fmt;
  return *this;
}

Error& Error::Set(const ErrorId& id, StrDict* args) {
  Set(id);
  // Clearing the own dictionary would destroy the arguments if they were passed in from there.
  if (args && args != &ep->errorDict) {
    ep->errorDict.Clear();
    ep->whichDict = &ep->errorDict;
    ep->CopyArgsFrom(*args);
  }
  return *this;
}

// Finds the next slot from walk on, stores the argument under its name and moves walk past it. In
// "100%% of %file%" the "%%" is skipped and the argument is stored as "file"; a second argument
// finds no slot and is dropped.
Error& Error::Bind(const StrPtr& arg) {
  if (!ep || !ep->walk) return *this;
  const char* w = ep->walk;
  for (;;) {
    const char* pct = std::strchr(w, '%');
    const char* close = pct ? std::strchr(pct + 1, '%') : nullptr;
    if (!close) {
      ep->walk = nullptr;  // no slot left: the argument is dropped
      return *this;
    }
    if (close == pct + 1) {  // "%%"
      w = close + 1;
      continue;
    }
    if (pct[1] == '\'') {  // a literal section ends at the next '%'
      w = close + 1;
      continue;
    }
    StrRef name(pct + 1, static_cast<int>(close - (pct + 1)));
    // A name starting with '!' uses up its argument without storing it.
    if (name[0] != '!') ep->whichDict->SetVar(name, arg);
    ep->walk = close + 1;
    return *this;
  }
}

Error& Error::operator<<(const StrPtr& arg) { return Bind(arg); }
Error& Error::operator<<(const StrPtr* arg) { return Bind(arg ? *arg : StrRef::Null()); }
// A null text is bound as an empty one, so it still takes its slot and later arguments stay
// aligned.
Error& Error::operator<<(const char* arg) { return Bind(StrRef(arg ? arg : "")); }
Error& Error::operator<<(int arg) { return Bind(StrNum(arg)); }
// Widened so that values above the int range stay positive.
Error& Error::operator<<(unsigned int arg) { return Bind(StrNum(static_cast<long long>(arg))); }
Error& Error::operator<<(long arg) { return Bind(StrNum(arg)); }
Error& Error::operator<<(long long arg) { return Bind(StrNum(arg)); }

void Error::Sys(const char* op, const char* arg) {
  // Saved first, because the calls below may change errno before it is turned into text.
  int err = errno;
  StrBuf text;
  StrError(text, err);
  Set(MsgOs::Sys) << op << arg << text;
}

void Error::Net2(const char* op, const char* arg) {
  int err = errno;
  StrBuf text;
  StrError(text, err);
  Set(MsgOs::Sys2) << op << arg << text;
}

StrBuf& Error::StrError(StrBuf& buf) { return StrError(buf, errno); }

StrBuf& Error::StrError(StrBuf& buf, int errnum) {
  char text[256] = "";
  buf.Set(ErrnoText(strerror_r(errnum, text, sizeof(text)), text));
  return buf;
}

int Error::IsSysError() { return errno != 0; }
int Error::GetNetError() { return errno; }
void Error::SetNetError(int err) { errno = err; }

int Error::GetErrorCount() const { return ep ? ep->errorCount : 0; }

const ErrorId* Error::GetId(int i) const {
  if (!ep || i < 0 || i >= ep->errorCount) return nullptr;
  return &ep->ids[i];
}

StrDict* Error::GetDict() const { return ep ? ep->whichDict : nullptr; }

int Error::CheckId(const ErrorId& id) const {
  if (severity == E_EMPTY || !ep || ep->errorCount == 0) return 0;
  // Only the oldest message is compared, and only by subsystem and subcode; CheckIds searches all
  // of them.
  const ErrorId& first = ep->ids[0];
  return first.Subsystem() == id.Subsystem() && first.SubCode() == id.SubCode();
}

int Error::CheckIds(const ErrorId& id) const {
  if (severity == E_EMPTY || !ep) return 0;
  for (int i = 0; i < ep->errorCount; ++i)
    if (ep->ids[i].UniqueCode() == id.UniqueCode()) return 1;
  return 0;
}

const ErrorId* Error::MapError(const ErrorIdMap* map) const {
  if (!ep) return nullptr;
  // The map ends at an entry whose unique code is 0. Map order decides, not message order: with
  // entries for A and then B, an error holding B and then A yields A's mapping. The result points
  // into the map.
  for (const ErrorIdMap* m = map; m->incomingError.UniqueCode() != 0; ++m)
    for (int i = 0; i < ep->errorCount; ++i)
      if (ep->ids[i].code == m->incomingError.code) return &m->outgoingError;
  return nullptr;
}

void Error::LimitErrorCount() {
  if (ep && ep->errorCount > OldErrorMax) {
    ep->errorCount = OldErrorMax;
    // walk belongs to the newest message, which has just been cut off.
    ep->walk = nullptr;
  }
}

// Writes the newest message first. eno counts from 1 in the order of adding, and -1 selects all; a
// single message gets no newline, even with EF_NEWLINE. Informational text is appended to buf,
// while other severities replace its content.
void Error::Fmt(int eno, StrBuf& buf, int opts) const {
  if (severity == E_EMPTY) return;
  if (severity != E_INFO) buf.Clear();
  if (!ep) return;
  for (int i = ep->errorCount - 1; i >= 0; --i) {
    if (eno != -1 && i != eno - 1) continue;
    const ErrorId& id = ep->ids[i];
    if (opts & EF_CODE) buf << id.UniqueCode() << ":";
    if (opts & EF_INDENT) buf.Append("\t");
    const char* text = id.fmt;
    if (!(opts & EF_NOXLATE)) {
      // An argument named "lfmt" plus the message's index, such as "lfmt0" for the oldest,
      // replaces the built-in format.
      StrBuf lfmt;
      lfmt << "lfmt" << i;
      if (StrPtr* localized = ep->whichDict->GetVar(lfmt)) text = localized->Text();
    }
    StrOps::Expand2(buf, StrRef(text), *ep->whichDict);
    if (eno == -1 && (i > 0 || (opts & EF_NEWLINE))) buf.Append("\n");
  }
}

void Error::Snap() {
  if (!ep) return;
  ep->OwnArgs();
  ep->OwnTexts();
}

Error& Error::Merge(const Error& s, int igndups) {
  if (&s == this || s.severity == E_EMPTY) return *this;
  if (!ep) return *this = s;
  ErrorPrivate& p = *ep;
  if (severity == E_EMPTY) {
    p.Empty();
  } else {
    // Arguments still living in a received message are kept: the merged
    // messages join them in the error's own dictionary.
    p.OwnArgs();
  }
  // Duplicates are sought only among the messages held before the merge, so repeats within s
  // itself are all kept.
  int heldBefore = p.errorCount;
  bool appended = false;
  bool lastAppended = false;
  int sCount = s.ep ? s.ep->errorCount : 0;
  for (int j = 0; j < sCount; ++j) {
    // Reset before the full check, so that it ends true only if the last message of s was added.
    // The walk position of s refers to that message and is worthless for any other.
    lastAppended = false;
    if (p.errorCount == ErrorMax) break;
    const ErrorId& id = s.ep->ids[j];
    bool dup = false;
    for (int k = 0; igndups && k < heldBefore && !dup; ++k)
      dup = p.ids[k].code == id.code && p.ids[k].fmt == id.fmt;
    if (dup) continue;
    p.ids[p.errorCount++] = id;
    appended = lastAppended = true;
  }
  if (appended) {
    p.CopyArgsFrom(*s.ep->whichDict);
    int walkOffset = lastAppended ? s.ep->WalkOffset() : -1;
    p.walk = walkOffset >= 0 ? p.ids[p.errorCount - 1].fmt + walkOffset : nullptr;
    // One fmtSource describes all the ids, so a mix of constant and buffered texts is repacked
    // into the error's own buffer.
    if (s.ep->fmtSource != ErrorPrivate::isConst || p.fmtSource != ErrorPrivate::isConst) p.OwnTexts();
  }
  // Applies even when every message was a duplicate.
  if (s.severity >= severity) {
    severity = s.severity;
    genericCode = s.genericCode;
  }
  return *this;
}

void Error::Dump(const char* trace) const {
  // Diagnostics never go to standard output, which carries machine output.
  std::fprintf(stderr, "Error %s %p\n", trace, static_cast<const void*>(this));
  std::fprintf(stderr, "\tSeverity %d (%s)\n", severity, severityText[severity]);
  if (severity == E_EMPTY || !ep) return;
  std::fprintf(stderr, "\tGeneric %d\n", genericCode);
  std::fprintf(stderr, "\tCount %d\n", ep->errorCount);
  for (int i = 0; i < ep->errorCount; ++i) {
    const ErrorId& id = ep->ids[i];
    std::fprintf(stderr, "\t\t%d: %d (sub %d sys %d gen %d args %d sev %d code %d)\n", i, id.code,
                 id.SubCode(), id.Subsystem(), id.Generic(), id.ArgCount(), id.Severity(),
                 id.UniqueCode());
    std::fprintf(stderr, "\t\t%d: %s\n", i, id.fmt);
  }
  StrRef name, value;
  // Lengths are passed explicitly, so the output does not depend on terminated strings.
  for (int i = 0; ep->whichDict->GetVar(i, name, value); ++i)
    std::fprintf(stderr, "\t\t%.*s = %.*s\n", name.Length(), name.Text(), value.Length(),
                 value.Text());
}
