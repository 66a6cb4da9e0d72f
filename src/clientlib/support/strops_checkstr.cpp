// The identifier check of StrOps.
#include <cstring>

#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgdm2.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"

namespace {

enum CheckFlags {
  kSpaceToUnderscore = 0x1,
  kAllowEmpty = 0x2,
  kAllowSlash = 0x4,
  kAllowAnySlash = 0x8,
  kAllowRev = 0x10,
  kAllowWild = 0x20,
  kAllowDash = 0x40,
  kOnlyLength = 0x80,
  kRejectPercentWild = 0x100,
  kRejectComma = 0x200,
  kRejectPercent = 0x400,
  kAllowNumeric = 0x800,
  kIgnoreNul = 0x1000,
  kRejectSpace = 0x2000,
  kRejectEquals = 0x4000,
};

// A "/" at the end of the text closes an element just as one before another "/" does, so the slash
// rules in CheckStr treat "a/.." like "a/../b". The NUL test also stops their look-ahead at the
// terminator.
bool EndsElement(char c) { return c == '/' || c == 0; }

}  // namespace

// Rules in order; the first that fails reports (a null directory is reported
// and the scan goes on, so a later rule may add its message).
void StrOps::CheckStr(StrPtr& text, int flags, Error* e) {
  const int maxKey = q7tunable.GetLevel("dm.maxkey");
  if (text.Length() > maxKey) {
    e->Set(MsgDm::IdTooLong) << maxKey;
    return;
  }
  // The test is equality, not a bit test: combined with any other flag, 0x80 has no effect and the
  // remaining rules still run.
  if (flags == kOnlyLength) return;
  if (text.Text()[0] == '-' && !(flags & kAllowDash)) {
    e->Set(MsgDm::IdHasDash) << text;
    return;
  }
  if (text.Length() == 0 && !(flags & kAllowEmpty)) {
    e->Set(MsgDm::IdEmpty);
    return;
  }
  bool allDigits = true;
  // The scan ends at the first NUL, so bytes behind an embedded one are seen only by the length
  // comparison at the end.
  for (char* p = text.Text(); *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up pass, which lets UTF-8 through. A tab is refused here whatever the space
    // flags say.
    if (c < 0x80 && (c < 0x20 || c == 0x7F)) {
      e->Set(MsgDm::IdNonPrint) << text;
      return;
    }
    if (c < '0' || c > '9') allDigits = false;
    switch (c) {
      case ' ':
        if (flags & kRejectSpace) {
          e->Set(MsgDm2::IdHasWhitespace) << text;
          return;
        }
        // This writes into the caller's text at once, so if a later character fails, the text has
        // already changed: "a b@" is reported as "a_b@".
        if (flags & kSpaceToUnderscore) *p = '_';
        continue;
      case '@':
      case '#':
        if (!(flags & kAllowRev)) {
          e->Set(MsgDm::IdHasRev) << text;
          return;
        }
        break;
      case '/':
        if (flags & kAllowAnySlash) break;
        if (!(flags & kAllowSlash)) {
          e->Set(MsgDm::IdHasSlash) << text;
          return;
        }
        // The first character is exempt so that "//depot/x" passes, while "a//b" and "a/" do not.
        // Without a return here, "a//." sets IdNullDir at the first slash and then IdRelPath at
        // the second.
        if (p != text.Text() && EndsElement(p[1])) e->Set(MsgDm::IdNullDir) << text;
        if (p[1] == '.' && (EndsElement(p[2]) || (p[2] == '.' && EndsElement(p[3])))) {
          e->Set(MsgDm::IdRelPath) << text;
          return;
        }
        break;
      case '*':
        if (!(flags & kAllowWild)) {
          e->Set(MsgDm::IdWild) << text;
          return;
        }
        break;
      case '.':
        // Only three dots in a row form a wildcard; "a..b" passes.
        if (!(flags & kAllowWild) && p[1] == '.' && p[2] == '.') {
          e->Set(MsgDm::IdWild) << text;
          return;
        }
        break;
      case '%':
        if (flags & kRejectPercent) {
          e->Set(MsgDm::IdHasPercent) << text;
          return;
        }
        if ((flags & kRejectPercentWild) && p[1] == '%') {
          e->Set(MsgDm::IdWild) << text;
          return;
        }
        break;
      case ',':
        if (flags & kRejectComma) {
          e->Set(MsgDm::IdHasComma) << text;
          return;
        }
        break;
      case '=':
        if (flags & kRejectEquals) {
          e->Set(MsgDm2::IdHasEquals) << text;
          return;
        }
        break;
      default:
        break;
    }
  }
  // An empty text that the caller allowed is not a number.
  bool emptyAllowed = text.Length() == 0 && (flags & kAllowEmpty);
  // Allowing a leading dash also lifts the ban on all-digit names, so "123" passes with 0x40 as
  // well as with 0x800.
  if (allDigits && !emptyAllowed && !(flags & (kAllowDash | kAllowNumeric))) {
    e->Set(MsgDm::IdNumber) << text;
    return;
  }
  if (!(flags & kIgnoreNul) && strlen(text.Text()) < static_cast<size_t>(text.Length()))
    e->Set(MsgDm::IdEmbeddedNul) << text;
}
