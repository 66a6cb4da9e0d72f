// Buffered text files with line-ending translation.
//
// Callers always see LF at the end of each line; the file on disk uses the
// convention named by the line-ending field of the type (LF, CR, CR LF, or
// the mixed form whose reader takes both CR LF and a lone CR as an end).
// Reads and writes go through one I/O buffer of `filesys.bufsize` bytes and
// are translated on the fly, in whole runs, however the caller cuts them:
// a CR LF pair that falls across two buffers or two one-byte reads still
// reads back as one LF, and a CR LF written across a buffer boundary lands
// on disk in that order.
//
// The compression field of the type adds a gzip layer below the
// translation: with FST_C_GZIP the file on disk is gzip (translated text is
// compressed on its way out and decompressed before translation on its way
// in), with FST_C_GUNZIP callers write and read gzip while the disk holds
// plain translated text.
//
// Converting subclasses (other character sets) replace `FillBuffer` and
// `FlushBuffer`, and reach the disk through `FillFromFile` and
// `FlushToFile`, which apply the gzip layer where the type asks for it.
#pragma once

#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filecompress.h"

class MD5;

class FileIOBuffer : public FileIOCompress {
 public:
  explicit FileIOBuffer(LineType lineType);
  ~FileIOBuffer() override;

  // The translation the line-ending field of a type asks for.
  static LineType LineTypeOf(int type);

  void Open(FileOpenMode mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int len, Error* e) override;
  void Close(Error* e) override;
  void Seek(offL_t offset, Error* e) override;
  offL_t Tell() override;
  void SetBufferSize(size_t size) override;
  void SetDigest(MD5* m) override;
  MD5* GetDigest() override;
  // 1 a whole line (without its ending), 0 at the end with nothing read,
  // -1 a piece: the last line without an ending, or a line that reached the
  // buffer size (its rest comes with the next call).
  int ReadLine(StrBuf* line, Error* e) override;

  // Writes `iobuf`'s waiting bytes to the file.
  virtual void FlushBuffer(Error* e);
  // Refills `iobuf` from the file; `rcv` is the count, 0 at the end.
  virtual void FillBuffer(Error* e);

  // Translates content (LF line ends) into the buffer, flushing it as it
  // fills.
  void WriteText(const char* buf, int len, Error* e);
  // Decompressed bytes of gzip input come back here for translation;
  // `flush` empties the buffer afterwards.
  void WriteLoop(const char* buf, int len, bool flush, Error* e);
  LineType GetLineType() const { return lineType; }

  using FileSys::Write;

 protected:
  int ReadPlain(char* buf, int len, Error* e) override { return ReadText(buf, len, e); }
  void WritePlain(const char* buf, int len, bool flush, Error* e) override { WriteLoop(buf, len, flush, e); }

  // Reads translated content out of the buffer, refilling it as needed.
  int ReadText(char* buf, int len, Error* e);
  // The file's bytes for a fill: decompressed for FST_C_GZIP, raw
  // otherwise.
  int FillFromFile(char* buf, int len, Error* e);
  // The bytes of a flush to the file: compressed for FST_C_GZIP, raw
  // otherwise.
  void FlushToFile(const char* buf, int len, Error* e);
  int BufSize() const { return iobuf.Length(); }
  char* BufStart() { return iobuf.Text(); }

  char* ptr = nullptr;
  int rcv = 0;
  int snd = 0;
  LineType lineType;
  StrFixed iobuf;
  // The digester of the decompressed content in FST_C_GUNZIP mode (the
  // file's own digester sees the bytes on disk).
  MD5* loopChecksum = nullptr;
};
