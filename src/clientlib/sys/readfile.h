// Random-access reading of a file opened through any FileSys.
//
// A file of up to filesys.maxmap bytes with a descriptor is mapped whole;
// anything else is read through one buffer of filesys.bufsize bytes. The
// scanning operations work on the window in block operations and refill it
// as needed, so callers (the text diff) never care which way is in use.
//
// A read error ends the stream where it happened (later reads give 0), and
// the error stays in the reader: `Failed` and `GetError` tell it apart from
// a real end of file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"

class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  void Open(FileSys* f, Error* err);
  // Refills the window; the bytes now in it (0 at the end).
  offL_t Read();
  void Seek(offL_t o);
  // 0 when the next n bytes of both readers are equal; otherwise the order
  // of the first differing chunk, or 1 (-1) when this reader has more (less)
  // bytes left than the other within n.
  int Memcmp(ReadFile* other, offL_t n);
  offL_t Memcpy(char* buf, offL_t n);
  offL_t Memccpy(char* buf, int c, offL_t n);
  // Moves to the first c within n bytes (-1: the rest of the file); the
  // number of bytes passed.
  offL_t Memchr(int c, offL_t n);
  offL_t Textcpy(char* dst, offL_t dstlen, offL_t srclen, LineType type);
  void Close();

  int Char() const { return *mptr; }
  int Get() { return *mptr++; }
  void Next() { ++mptr; }
  void Prev() { --mptr; }
  offL_t Size() const { return size; }
  offL_t Tell() const { return offset - (mend - mptr); }
  // No byte left.
  bool Eof() {
    if (mptr < mend) return false;
    return Read() == 0;
  }
  bool InMem() const { return mapped != 0; }

  bool Failed() const { return e.Test() != 0; }
  const Error& GetError() const { return e; }

 private:
  // Bytes left in the window, refilled when empty.
  offL_t Avail();

  unsigned char* mptr = nullptr;
  unsigned char* maddr = nullptr;
  unsigned char* mend = nullptr;
  offL_t size = 0;
  offL_t offset = 0;
  int mapped = 0;
  size_t mlen = 0;
  FileSys* fp = nullptr;
  Error e;
};
