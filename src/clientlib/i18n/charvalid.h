// Incremental validation of character data.
//
// `CharSetUTF8Valid` accepts exactly the well-formed UTF-8 byte sequences:
// no overlong forms, no surrogates, nothing above U+10FFFF. Its state
// carries over between calls, so a character may span two buffers.
#pragma once

class CharSetValid {
 public:
  virtual ~CharSetValid() = default;
  virtual void Reset() = 0;
  // 1: all of buf is valid (and *retp is its end); 3: valid but the last
  // character is unfinished (*retp at its start); 0: invalid (*retp at the
  // start of the offending character).
  virtual int Valid(const char* buf, int len, const char** retp) = 0;
};

class CharSetUTF8Valid : public CharSetValid {
 public:
  void Reset() override {
    followcnt = 0;
    magic = 0;
  }
  int Valid(const char* buf, int len, const char** retp) override;

  // One flag byte per byte value: 0x80 continuation byte; 0x40 may start a
  // character; 0x07 continuation bytes after this lead; 0x38 on a lead the
  // restriction on its first continuation byte; 0x20 / 0x10 on a
  // continuation byte: it is within 0x80-0x8F / 0x80-0x9F.
  static const unsigned char validmap[256];

 private:
  int followcnt = 0;
  int magic = 0;
};
