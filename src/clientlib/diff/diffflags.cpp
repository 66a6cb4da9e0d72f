/*
 * Turns an option string into four fields in one pass, after resetting them so that an object can
 * be reused. Later letters override earlier ones that set the same field, while digits accumulate
 * across the string.
 */
#include "clientlib/diff/diffflags.h"

#include "clientlib/support/strbuf.h"

void DiffFlags::Init(const StrPtr* f) { Init(f ? f->Text() : nullptr); }

void DiffFlags::Init(const char* f) {
  type = Normal;
  sequence = Line;
  grid = Optimal;
  contextCount = 0;
  if (!f) return;

  bool sawDigit = false;
  int n = 0;
  char lastGrid = 0;
  for (; *f; ++f) {
    switch (*f) {
      case 'c':
      case 'C':
        type = Context;
        break;
      case 'u':
      case 'U':
        type = Unified;
        break;
      case 'n':
        type = Rcs;
        break;
      case 's':
        type = Summary;
        break;
      case 'h':
      case 'H':
        type = HTML;
        // This sets the element rule too, so order counts: "hb" ends with DashB, "bh" with Word.
        sequence = Word;
        break;
      case 'v':
        type = HTML;
        sequence = WClass;
        break;
      case 'b':
        sequence = DashB;
        break;
      case 'l':
        sequence = DashL;
        break;
      case 'w':
        sequence = DashW;
        break;
      case 'g':
      case 'G':
        // g and x combine in either order, even with other letters between them; a t in between
        // breaks the pair, so "gtx" gives Diff3.
        grid = (lastGrid == 'x') ? GuardedDiff3 : Guarded;
        lastGrid = 'g';
        break;
      case 't':
      case 'T':
        grid = TwoWay;
        lastGrid = 't';
        break;
      case 'x':
      case 'X':
        grid = (lastGrid == 'g') ? GuardedDiff3 : Diff3;
        lastGrid = 'x';
        break;
      default:
        if (*f >= '0' && *f <= '9') {
          // One number from all digits; a huge count saturates instead of
          // overflowing.
          if (n < 100000000) n = n * 10 + (*f - '0');
          contextCount = n;
          sawDigit = true;
        }
        break;
    }
  }
  if (!sawDigit) contextCount = -1;
}
