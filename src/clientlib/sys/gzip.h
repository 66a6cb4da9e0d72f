// A streaming gzip compressor and decompressor over zlib's raw deflate.
//
// The caller sets the input window (`is`..`ie`; a null `is` means no more
// input will come) and the output window (`os`..`oe`) and calls `Compress`
// or `Uncompress` until it returns 0 or a window is used up; the stream keeps
// all its state between calls, so data may come in pieces of any size, down
// to one byte. A stream runs through its states once and is not reused.
//
// Decompression skips the optional header fields (extra field, file name,
// comment, header CRC) and checks the trailer: a CRC-32 or length that does
// not match the data is an error, so corrupt data never passes as good.
#pragma once

#include <cstdint>

struct z_stream_s;
class Error;

class Gzip {
 public:
  Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;
  ~Gzip();

  // 1: call again with more input or output room; 0: finished or failed.
  int Compress(Error* e);
  int Uncompress(Error* e);

  bool InputEmpty() const { return is == ie; }
  bool OutputFull() const { return os == oe; }
  // The whole stream, trailer included, has been produced or consumed.
  bool Finished() const { return state == kDone; }

  const char* is = nullptr;
  const char* ie = nullptr;
  char* os = nullptr;
  char* oe = nullptr;

 private:
  static constexpr int kDone = 12;
  // Copies waiting header or trailer bytes out; false when the output
  // window filled first.
  bool HandOut();
  // Gathers header or trailer bytes in; false when the input ran out first.
  bool GatherIn();
  void Gather(int n);

  z_stream_s* zstream = nullptr;
  bool isInflate = false;
  bool isDeflate = false;
  int state = 0;
  const unsigned char* ws = nullptr;  // bytes waiting to be handed out
  const unsigned char* we = nullptr;
  unsigned char* gs = nullptr;  // room still to be gathered into
  unsigned char* ge = nullptr;
  uint32_t crc = 0;
  uint32_t length = 0;  // bytes of plain data, modulo 2^32
  unsigned char tmpbuf[10] = {};
  int hflags = 0;
  int hxlen = 0;
};
