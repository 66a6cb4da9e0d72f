/*
 * Converts file content between its character set on disk and the UTF-8 text in the I/O buffer,
 * whenever that buffer is filled or flushed. `tbuf` holds the disk-side bytes in both directions,
 * and `tsz` counts those read but not yet converted. Closing lets go of the converter, so it has
 * to be installed anew for each open: the base class borrows its caller's, while the UTF-16 and
 * UTF-8 classes make and own one per open.
 */
#include "clientlib/sys/fileunicode.h"

#include <cstring>

#include "clientlib/i18n/charcvt.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

FileIOUnicode::FileIOUnicode(LineType lt) : FileIOBuffer(lt), tbuf(FileSys::BufferSize()) {}

FileIOUnicode::~FileIOUnicode() = default;

void FileIOUnicode::Translator(CharSetCvt* cvt) {
  trans = cvt;
  if (!cvt) return;
  cvt->ResetCnt();
  cvt->IgnoreBOM();
}

void FileIOUnicode::ReportNoTrans(Error* e) { e->Set(MsgSupp::NoTrans) << trans->LineCnt() << Path(); }

// Leaves `rcv` at 0 without setting `e` only when no bytes are left to convert.
void FileIOUnicode::FillBuffer(Error* e) {
  if (!trans) {
    FileIOBuffer::FillBuffer(e);
    return;
  }
  rcv = 0;
  ptr = BufStart();
  for (;;) {
    int want = tbuf.Length() - tsz;
    int got = want > 0 ? FillFromFile(tbuf.Text() + tsz, want, e) : 0;
    if (e->Test()) return;
    if (got > 0) tsz += got;
    if (tsz == 0) return;
    bool atEnd = got < want;

    trans->ResetErr();
    const char* s = tbuf.Text();
    char* t = BufStart();
    trans->Cvt(&s, tbuf.Text() + tsz, &t, BufStart() + BufSize());
    rcv = static_cast<int>(t - BufStart());
    int err = trans->LastErr();
    // A character takes at most 4 bytes in UTF-8, so with that much room free at the end of the
    // file the input itself is cut. With less room the rest waits in `tbuf` for the next call.
    if (err == CharSetCvt::CvtUnmappable || (err == CharSetCvt::CvtNeedMore && atEnd && BufSize() - rcv >= 4)) {
      rcv = 0;
      ReportNoTrans(e);
      return;
    }
    // With 4096 bytes held and 4094 converted, the last 2 move to the front and the next read asks
    // for 4094.
    tsz = static_cast<int>(tbuf.Text() + tsz - s);
    memmove(tbuf.Text(), s, static_cast<size_t>(tsz));
    if (rcv > 0) return;
    // Nothing came out: a mark alone, or the start of a character whose
    // rest is still to be read.
    if (err != CharSetCvt::CvtNeedMore || atEnd || want == 0) {
      e->Set(MsgSupp::PartialChar);
      return;
    }
  }
}

void FileIOUnicode::FlushBuffer(Error* e) {
  if (!trans) {
    FileIOBuffer::FlushBuffer(e);
    return;
  }
  trans->ResetErr();
  const char* s = BufStart();
  char* t = tbuf.Text();
  trans->Cvt(&s, BufStart() + snd, &t, tbuf.Text() + tbuf.Length());
  if (trans->LastErr() == CharSetCvt::CvtUnmappable) {
    ReportNoTrans(e);
    snd = 0;
    return;
  }
  if (t == tbuf.Text()) {
    e->Set(MsgSupp::PartialChar);
    snd = 0;
    return;
  }
  FlushToFile(tbuf.Text(), static_cast<int>(t - tbuf.Text()), e);
  // A character cut at the end of the buffer moves to its front, so that content added after `snd`
  // completes it.
  int rest = static_cast<int>(BufStart() + snd - s);
  memmove(BufStart(), s, static_cast<size_t>(rest));
  snd = rest;
}

void FileIOUnicode::Close(Error* e) {
  // Goes first, while `trans` is still set, so that anything it flushes is still converted.
  FileIOBuffer::Close(e);
  tsz = 0;
  trans = nullptr;
}

FileIOUTF16::FileIOUTF16(LineType lt) : FileIOUnicode(lt) { content_charSet = CharSetApi::UTF_16_BOM; }

FileIOUTF16::~FileIOUTF16() = default;

void FileIOUTF16::SetContentCharSet() { content_charSet = CharSetApi::UTF_16_BOM; }

void FileIOUTF16::Open(FileOpenMode m, Error* e) {
  // Reading follows a mark in either order (little-endian without one);
  // writing puts a little-endian mark first.
  OpenWith(m == FOM_READ ? static_cast<CharSetCvt*>(new CharSetCvtUTF168(-1, 0)) : new CharSetCvtUTF816(-1, 1), m, e);
}

void FileIOUTF16::OpenWith(CharSetCvt* cvt, FileOpenMode m, Error* e) {
  // Ownership passes here, before the open, so `cvt` is freed even if opening fails.
  own.reset(cvt);
  FileIOBuffer::Open(m, e);
  tsz = 0;
  // Named by class because this class's own override ignores the call.
  FileIOUnicode::Translator(own.get());
}

void FileIOUTF16::Close(Error* e) {
  // `trans` points at `own`, so it is cleared before the converter is freed.
  FileIOUnicode::Close(e);
  own.reset();
}

void FileIOUTF16::Set(const StrPtr& name) {
  FileSys::Set(name);
  SetContentCharSet();
}

void FileIOUTF16::Set(const StrPtr& name, Error* e) {
  FileSys::Set(name, e);
  SetContentCharSet();
}

FileIOUTF8::FileIOUTF8(LineType lt) : FileIOUTF16(lt) { SetCharSetPriv(); }

void FileIOUTF8::SetCharSetPriv() {
  content_charSet = q7tunable.GetLevel("filesys.utf8bom") == 1 ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8;
}

// The mark follows `content_charSet`, fixed at construction or naming, so a later change of the
// tunable does not reach this open.
void FileIOUTF8::Open(FileOpenMode m, Error* e) {
  // Read: validated, a leading mark dropped. Written: a mark in the
  // content is dropped, and one is written only when the set asks for it.
  int writeMark = content_charSet == CharSetApi::UTF_8_BOM ? 1 : 0;
  OpenWith(m == FOM_READ ? new CharSetCvtUTF8UTF8(-1, 3) : new CharSetCvtUTF8UTF8(1, writeMark), m, e);
}
