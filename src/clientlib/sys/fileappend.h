// Text files that several processes append to at once.
//
// Each write takes an exclusive advisory lock on the file, appends the
// bytes as given (no buffering, no line-ending translation) and releases
// the lock, so the lines of different processes never interleave. The lock
// is never held between calls.
//
// Rotation: `Rename` moves the file away under the lock and makes the moved
// file read-only. A writer that finds its open file without the owner-write
// bit knows it was rotated away, reopens the path (creating a fresh file)
// and writes there; no line written before or after a rotation is lost.
// When the rename cannot be done (another device), the content is copied to
// the target and the file emptied instead.
#pragma once

#include "clientlib/sys/filebuffer.h"

class FileIOAppend : public FileIOBuffer {
 public:
  explicit FileIOAppend(LineType lineType) : FileIOBuffer(lineType) {}
  ~FileIOAppend() override;

  void Open(FileOpenMode mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  void Close(Error* e) override;
  offL_t GetSize() override;
  offL_t GetCurrentSize() override;
  void Rename(FileSys* target, Error* e) override;

  using FileSys::Write;
};
