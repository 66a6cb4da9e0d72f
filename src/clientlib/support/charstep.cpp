/*
 * Walks text a character at a time; Create picks the stepper, and the loops here run on its
 * virtual Next.
 */
#include "clientlib/support/charstep.h"

int GlobalCharSet::globCharSet = 0;

CharStep::Factory CharStep::factory = nullptr;

char* CharStep::Next(int cnt) {
  while (cnt-- > 0)
    if (!*Next()) break;
  return ptr;
}

// A last character that runs past end still counts.
int CharStep::CountChars(char* end) {
  int n = 0;
  while (ptr < end) {
    Next();
    ++n;
  }
  return n;
}

CharStep* CharStep::Create(char* p, int charset) {
  if (charset == kUtf8) return new CharStepUTF8(p);
  // Sets the factory declines fall through to one-byte steps.
  if (charset != 0 && factory)
    if (CharStep* s = factory(p, charset)) return s;
  return new CharStep(p);
}

char* CharStepUTF8::Next() {
  unsigned char lead = static_cast<unsigned char>(*ptr);
  int n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : lead < 0xFE ? 6 : 1;
  ++ptr;
  while (--n > 0 && *ptr) ++ptr;
  return ptr;
}
