// Text files in another character set.
//
// The library's form of text is UTF-8 with LF line ends. These classes put a
// character-set converter between the line-ending buffer of `FileIOBuffer`
// and the disk: on writes the content is line-translated into the I/O
// buffer, then converted a buffer at a time into a second buffer that goes
// to the file; on reads the file's bytes are converted into the I/O buffer,
// then line-translated. A character cut by the end of one read waits in
// the second buffer for the next, so it is delivered whole.
//
// - `FileIOUnicode` (FST_UNICODE): the client's character set, through a
//   converter the caller gives with `Translator` before each `Open` (it
//   stays the caller's); without one it is a plain text file.
// - `FileIOUTF16` (FST_UTF16): UTF-16, little-endian with a byte-order mark
//   when written; read in the order its mark says (little-endian without).
// - `FileIOUTF8` (FST_UTF8): UTF-8, checked for validity when read; a mark
//   is written when `filesys.utf8bom` is 1 and dropped from the content.
//
// A conversion failure is reported as "Translation of file content failed
// near line N file P"; a character cut at the very end of written content
// is dropped with an informational "Partial character in translation".
#pragma once

#include <memory>

#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filebuffer.h"

class CharSetCvt;

class FileIOUnicode : public FileIOBuffer {
 public:
  explicit FileIOUnicode(LineType lineType);
  ~FileIOUnicode() override;

  // Installs cvt (null: no translation) in its start-of-data state.
  void Translator(CharSetCvt* cvt) override;
  void FillBuffer(Error* e) override;
  void FlushBuffer(Error* e) override;
  void Close(Error* e) override;

 protected:
  void ReportNoTrans(Error* e);

  CharSetCvt* trans = nullptr;
  StrFixed tbuf;
  int tsz = 0;
};

class FileIOUTF16 : public FileIOUnicode {
 public:
  explicit FileIOUTF16(LineType lineType);
  ~FileIOUTF16() override;

  void Open(FileOpenMode mode, Error* e) override;
  void Close(Error* e) override;
  // A converter from outside is ignored: the file owns its own.
  void Translator(CharSetCvt*) override {}
  void Set(const StrPtr& name) override;
  void Set(const StrPtr& name, Error* e) override;

 protected:
  // Opens with cvt as the file's own converter.
  void OpenWith(CharSetCvt* cvt, FileOpenMode mode, Error* e);
  virtual void SetContentCharSet();

 private:
  std::unique_ptr<CharSetCvt> own;
};

class FileIOUTF8 : public FileIOUTF16 {
 public:
  explicit FileIOUTF8(LineType lineType);

  void Open(FileOpenMode mode, Error* e) override;
  // content_charSet from `filesys.utf8bom`: 1 a mark, 0 or 2 none.
  void SetCharSetPriv();

 protected:
  void SetContentCharSet() override { SetCharSetPriv(); }
};
