/*
 * Translates between LF and the file's line endings through one buffer, iobuf, shared by reading
 * and writing. WriteText puts translated text into it, with snd counting the bytes that wait, and
 * FlushBuffer sends them on. FillBuffer brings bytes in, and ReadText or ReadLine take them from
 * ptr, with rcv counting what is left. In FIOC_GUNZIP mode Read and Write go to the gzip layer
 * first, which comes back to ReadText and WriteLoop for the plain text.
 */
#include "clientlib/sys/filebuffer.h"

#include <string.h>

#include <cstring>

#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"

namespace {

// Copies up to n bytes and stops after the first `stop` byte; the count
// copied.
inline int CopyThrough(char* to, const char* from, int n, char stop) {
  // memccpy returns the position after the stop byte, or null when the n bytes hold none: "ab\ncd"
  // with n = 5 and an LF stop gives 3.
  void* end = ::memccpy(to, from, stop, static_cast<size_t>(n));
  return end ? static_cast<int>(static_cast<char*>(end) - to) : n;
}

}  // namespace

FileIOBuffer::FileIOBuffer(LineType lt) : lineType(lt), iobuf(FileSys::BufferSize()) { ptr = iobuf.Text(); }

FileIOBuffer::~FileIOBuffer() = default;

LineType FileIOBuffer::LineTypeOf(int t) {
  switch (t & FST_L_MASK) {
    case FST_L_CR:
      return LineTypeCr;
    case FST_L_CRLF:
      return LineTypeCrLf;
    case FST_L_LFCRLF:
      return LineTypeLfcrlf;
    default:
      return LineTypeRaw;
  }
}

void FileIOBuffer::Open(FileOpenMode m, Error* e) {
  FileIOCompress::Open(m, e);
  rcv = 0;
  snd = 0;
  ptr = iobuf.Text();
}

void FileIOBuffer::Write(const char* buf, int len, Error* e) {
  if (compMode == FIOC_GUNZIP) {
    FileIOCompress::Write(buf, len, e);
    return;
  }
  WriteText(buf, len, e);
}

void FileIOBuffer::WriteText(const char* buf, int len, Error* e) {
  if (!buf || len <= 0) return;
  const int size = iobuf.Length();
  char* base = iobuf.Text();
  bool lfOwed = false;
  for (;;) {
    // A full buffer is flushed before anything else, so below this snd < size holds and n is at
    // least 1, which to[n - 1] relies on.
    if (snd == size) {
      FlushBuffer(e);
      if (e->Test()) return;
    }
    if (lfOwed) {
      // The LF of a CR LF whose CR filled the buffer opens the next one.
      base[snd++] = '\n';
      lfOwed = false;
      continue;
    }
    // Tested only after lfOwed, so the LF still follows when its CR came from the last byte of
    // buf.
    if (len == 0) return;
    int n = len < size - snd ? len : size - snd;
    char* to = base + snd;
    switch (lineType) {
      case LineTypeCr:
        n = CopyThrough(to, buf, n, '\n');
        if (to[n - 1] == '\n') to[n - 1] = '\r';
        break;
      case LineTypeCrLf:
        n = CopyThrough(to, buf, n, '\n');
        // With an empty 4-byte buffer, "abc\nd" is stored as "abc\r", flushed, and followed by
        // "\nd" in the emptied buffer.
        if (to[n - 1] == '\n') {
          to[n - 1] = '\r';
          lfOwed = true;
        }
        break;
      // The mixed form differs from raw only in reading; it writes plain LF.
      default:
        std::memcpy(to, buf, static_cast<size_t>(n));
        break;
    }
    snd += n;
    buf += n;
    len -= n;
  }
}

void FileIOBuffer::WriteLoop(const char* buf, int len, bool flush, Error* e) {
  WriteText(buf, len, e);
  if (flush) {
    while (snd > 0 && !e->Test()) FlushBuffer(e);
  }
  if (loopChecksum && len > 0 && buf) {
    loopChecksum->Update(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(len));
  }
}

void FileIOBuffer::FlushBuffer(Error* e) {
  FlushToFile(iobuf.Text(), snd, e);
  // Bytes that could not be written stay for the next flush (Close retries).
  if (!e->Test()) snd = 0;
}

// Overwrites iobuf from its start, so call it only with rcv at 0 and ptr reset. A failed read also
// leaves rcv at 0, and only e tells it from the end of the file.
void FileIOBuffer::FillBuffer(Error* e) {
  int n = FillFromFile(iobuf.Text(), iobuf.Length(), e);
  rcv = n > 0 && !e->Test() ? n : 0;
}

int FileIOBuffer::FillFromFile(char* buf, int len, Error* e) {
  // Plain text on disk under a gzip view is read as it is; the gzip layer
  // compresses what the translation makes of it.
  if (compMode == FIOC_GUNZIP) return FileIOBinary::Read(buf, len, e);
  return FileIOCompress::Read(buf, len, e);
}

void FileIOBuffer::FlushToFile(const char* buf, int len, Error* e) {
  if (len <= 0) return;
  // A gzip file on disk gets the translated text compressed, so that it
  // reads back as what was written.
  if (compMode == FIOC_GZIP) {
    FileIOCompress::Write(buf, len, e);
  } else {
    WriteThrough(buf, len, e);
  }
}

int FileIOBuffer::Read(char* buf, int len, Error* e) {
  if (compMode == FIOC_GUNZIP) return FileIOCompress::Read(buf, len, e);
  return ReadText(buf, len, e);
}

int FileIOBuffer::ReadText(char* buf, int len, Error* e) {
  if (len <= 0) return 0;
  char* out = buf;
  int room = len;
  bool soak = false;
  // With room for one byte and "\r\n" on disk as LineTypeCrLf, the CR fills buf, soak forces
  // another pass, and that pass drops the LF and turns the CR into '\n'.
  while (room > 0 || soak) {
    if (rcv == 0) {
      ptr = iobuf.Text();
      FillBuffer(e);
      if (e->Test()) return -1;
      if (rcv == 0) break;
    }
    if (soak) {
      // A CR delivered last: an LF right after it belongs to it, even across
      // a refill or past the end of the caller's buffer.
      soak = false;
      if (*ptr == '\n') {
        ++ptr;
        --rcv;
        // soak is set only after a byte was delivered in this same call, so out[-1] lies within
        // buf.
        out[-1] = '\n';
        continue;
      }
    }
    if (room == 0) break;
    int n = rcv < room ? rcv : room;
    switch (lineType) {
      case LineTypeRaw:
        std::memcpy(out, ptr, static_cast<size_t>(n));
        break;
      case LineTypeCr:
        n = CopyThrough(out, ptr, n, '\r');
        if (out[n - 1] == '\r') out[n - 1] = '\n';
        break;
      case LineTypeCrLf:
        n = CopyThrough(out, ptr, n, '\r');
        if (out[n - 1] == '\r') soak = true;
        break;
      case LineTypeLfcrlf:
        n = CopyThrough(out, ptr, n, '\r');
        if (out[n - 1] == '\r') {
          out[n - 1] = '\n';
          soak = true;
        }
        break;
    }
    out += n;
    ptr += n;
    rcv -= n;
    room -= n;
  }
  return len - room;
}

int FileIOBuffer::ReadLine(StrBuf* line, Error* e) {
  line->Clear();
  const int size = iobuf.Length();
  bool done = false;
  bool soak = false;
  int result;
  for (;;) {
    if (done && !soak) {
      result = 1;
      break;
    }
    // Tested between appends, so a piece can exceed size: a few bytes left over from before plus a
    // whole refill.
    if (!done && line->Length() >= size) {
      result = -1;
      break;
    }
    if (rcv == 0) {
      ptr = iobuf.Text();
      FillBuffer(e);
      if (e->Test() || rcv == 0) {
        rcv = 0;
        // done here means the file ended right after a CR that had already closed the line.
        result = done ? 1 : line->Length() == 0 ? 0 : -1;
        break;
      }
    }
    if (soak) {
      // The line ended at a CR that closed the last buffer; its LF opens
      // this one.
      if (*ptr == '\n') {
        ++ptr;
        --rcv;
      }
      result = 1;
      break;
    }
    const char* lf = static_cast<const char*>(std::memchr(ptr, '\n', static_cast<size_t>(rcv)));
    int take = rcv;  // bytes appended to the line
    int eat = rcv;   // bytes consumed from the buffer
    switch (lineType) {
      case LineTypeRaw:
        if (lf) {
          take = static_cast<int>(lf - ptr);
          eat = take + 1;
          done = true;
        }
        break;
      case LineTypeCr: {
        // The search for a CR stops at the first LF, so whichever comes first ends the line:
        // "a\r\nb\n" gives "a", an empty line, then "b".
        int scan = lf ? static_cast<int>(lf - ptr) : rcv;
        const char* cr = static_cast<const char*>(std::memchr(ptr, '\r', static_cast<size_t>(scan)));
        const char* end = cr ? cr : lf;
        if (end) {
          take = static_cast<int>(end - ptr);
          eat = take + 1;
          done = true;
        }
        break;
      }
      case LineTypeCrLf:
      case LineTypeLfcrlf:
        if (lf) {
          take = static_cast<int>(lf - ptr);
          eat = take + 1;
          if (take > 0 && ptr[take - 1] == '\r') --take;
          done = true;
        } else if (ptr[rcv - 1] == '\r') {
          // eat stays at rcv, so the CR is consumed but not appended; soak then looks for its LF
          // after the refill.
          take = rcv - 1;
          done = true;
          soak = true;
        }
        break;
    }
    line->Append(ptr, take);
    ptr += eat;
    rcv -= eat;
  }
  line->Terminate();
  return result;
}

void FileIOBuffer::Close(Error* e) {
  // In FIOC_GUNZIP mode the flush is left to the gzip layer, which may still have text to pass to
  // WriteLoop.
  if (compMode != FIOC_GUNZIP) {
    while (snd > 0 && !e->Test()) FlushBuffer(e);
  }
  FileIOCompress::Close(e);
  rcv = 0;
  snd = 0;
}

void FileIOBuffer::Seek(offL_t offset, Error* e) {
  if (mode == FOM_WRITE && snd > 0) FlushBuffer(e);
  if (!e->Test()) FileIOCompress::Seek(offset, e);
  rcv = 0;
  snd = 0;
  ptr = iobuf.Text();
}

offL_t FileIOBuffer::Tell() {
  if (compMode == FIOC_GUNZIP) return FileIOCompress::Tell();
  // The file position is ahead of the reader by rcv and behind the writer by snd: 12 bytes read in
  // with 8 not yet taken gives 4.
  return mode == FOM_READ ? FileIOCompress::Tell() - rcv : FileIOCompress::Tell() + snd;
}

void FileIOBuffer::SetBufferSize(size_t size) {
  // Ignored while the file is open, when iobuf may hold bytes. A size of 0 would leave WriteText
  // flushing forever.
  if (fd != -1 || size == 0) return;
  iobuf.SetBufferSize(static_cast<int>(size));
  ptr = iobuf.Text();
}

void FileIOBuffer::SetDigest(MD5* m) {
  if ((type & FST_C_MASK) == FST_C_GUNZIP) {
    loopChecksum = m;
  } else {
    FileSys::SetDigest(m);
  }
}

MD5* FileIOBuffer::GetDigest() {
  return (type & FST_C_MASK) == FST_C_GUNZIP ? loopChecksum : FileSys::GetDigest();
}
