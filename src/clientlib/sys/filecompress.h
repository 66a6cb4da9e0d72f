// A binary file with an optional gzip layer.
//
// The compression field of the type chooses the direction: FST_C_GZIP keeps
// gzip on disk while callers read and write plain bytes; FST_C_GUNZIP keeps
// plain bytes on disk while callers read and write gzip; anything else
// passes bytes through. `Tell` counts the bytes callers have read or written,
// not the position on disk.
//
// A compressed stream can only move forward. Reading, a backward `Seek`
// starts the stream again from the top of the file; writing, it is refused
// with an error. A truncated or corrupt gzip stream is always an error, also
// when it is noticed only at `Close`.
#pragma once

#include <memory>
#include <vector>

#include "clientlib/sys/fileio.h"

class Gzip;

enum FileIOCompressMode { FIOC_PASS = 0, FIOC_GZIP = 1, FIOC_GUNZIP = 2 };

class FileIOCompress : public FileIOBinary {
 public:
  FileIOCompress();
  ~FileIOCompress() override;

  void Open(FileOpenMode mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int len, Error* e) override;
  void Close(Error* e) override;
  void Seek(offL_t offset, Error* e) override;
  offL_t Tell() override;
  // The size of the content as callers see it; -1 when the file cannot be
  // examined. Counted once, then remembered.
  offL_t GetRealSize();
  // The plain binary write, bypassing compression.
  void WriteThrough(const char* buf, int len, Error* e) { FileIOBinary::Write(buf, len, e); }

  using FileSys::Write;

 protected:
  // Where plain bytes come from when the object hands out gzip (reading in
  // FST_C_GUNZIP mode): the file itself here; a text file gives its
  // translated content.
  virtual int ReadPlain(char* buf, int len, Error* e) { return FileIOBinary::Read(buf, len, e); }
  // Where decompressed bytes go when the object is given gzip (writing in
  // FST_C_GUNZIP mode): the file itself here; a text file translates them.
  // `flush` is set for the last bytes of the stream.
  virtual void WritePlain(const char* buf, int len, bool flush, Error* e);

  FileIOCompressMode compMode = FIOC_PASS;

 private:
  void StartStream();
  void ResetOutput();
  // Hands the staged bytes on: to the file in FST_C_GZIP mode, to
  // WritePlain in FST_C_GUNZIP mode.
  void FlushStaged(Error* e, bool last = false);

  std::unique_ptr<Gzip> gzip;
  std::vector<char> gzbuf;
  offL_t pos = 0;
  offL_t size = -1;
  bool inputDone = false;  // the plain file on disk has been read to its end
  bool failed = false;     // the stream reported an error; it is not used again
};
