// Stepping over the characters of multibyte text.
//
// Text inside the library is UTF-8, but paths and arguments may be in the
// process's current character set (`GlobalCharSet`). Code that must not cut
// a character in two steps with a `CharStep` made for that set. The one-byte
// base stepper serves single-byte sets (0); UTF-8 (1) has its own; the
// character-set converters register steppers for the other multibyte sets
// with `SetFactory`, so callers never change when they arrive.
#pragma once

// The process-wide current character set: a `CharSetApi::CharSet` value, 0
// (single-byte text) by default, 1 for UTF-8. Written by the client
// connection when it starts or stops translating; read without a lock.
class GlobalCharSet {
 public:
  static void Set(int x) { globCharSet = x; }
  static int Get() { return globCharSet; }
  static int globCharSet;
};

class CharStep {
 public:
  // The value of `CharSetApi::UTF_8`.
  static constexpr int kUtf8 = 1;

  explicit CharStep(char* p) : ptr(p) {}
  virtual ~CharStep() = default;

  // Advances one character; returns the new position.
  virtual char* Next() { return ++ptr; }
  // Advances up to cnt characters, stopping after a step that lands on a
  // zero byte.
  char* Next(int cnt);
  char* Ptr() const { return ptr; }
  // Steps until the position reaches end (0 when it is there already).
  int CountChars(char* end);

  // A new stepper for charset starting at p; the caller frees it.
  static CharStep* Create(char* p, int charset);
  // Steppers for the sets this unit does not know: the factory returns null
  // for a set it does not know either (the one-byte stepper is used then).
  using Factory = CharStep* (*)(char* p, int charset);
  static void SetFactory(Factory f) { factory = f; }

 protected:
  char* ptr;

 private:
  static Factory factory;
};

// UTF-8 by its lead byte: below 0xC0 one byte, 0xC0-0xDF two, 0xE0-0xEF
// three, 0xF0-0xF7 four, 0xF8-0xFB five, 0xFC-0xFD six, 0xFE-0xFF one. A
// sequence cut short by a zero byte ends at that byte.
class CharStepUTF8 : public CharStep {
 public:
  explicit CharStepUTF8(char* p) : CharStep(p) {}
  char* Next() override;
};
