/*
 * Puts a gzip stream between callers and a binary file, compressing or decompressing as bytes
 * pass. Open picks the direction from the type and creates the stream; without one, calls go
 * straight to the base class. One buffer, gzbuf, serves both ways: it holds input from disk while
 * reading and staged output while writing. Written data may therefore stay in memory until Close,
 * which must run for the file to be complete. Position is counted in the caller's bytes, and Seek
 * reaches a new one by reading and discarding.
 */
#include "clientlib/sys/filecompress.h"

#include <cstring>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/gzip.h"

namespace {

// A gzip file that ends before its stream does.
const ErrorId kUnexpectedEnd = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "Unexpected end of file"};

FileIOCompressMode ModeOf(FileSysType type) {
  switch (type & FST_C_MASK) {
    case FST_C_GZIP:
      return FIOC_GZIP;
    case FST_C_GUNZIP:
      return FIOC_GUNZIP;
    default:
      return FIOC_PASS;
  }
}

}  // namespace

FileIOCompress::FileIOCompress() = default;

// Defined here because destroying the unique_ptr needs the full Gzip type, which the header only
// declares.
FileIOCompress::~FileIOCompress() = default;

void FileIOCompress::StartStream() {
  gzip = std::make_unique<Gzip>();
  gzbuf.assign(static_cast<size_t>(FileSys::BufferSize() > 0 ? FileSys::BufferSize() : 4096), '\0');
  // Equal pointers mean empty input, so the first Read fetches from disk before it decodes.
  gzip->is = gzip->ie = gzbuf.data();
  ResetOutput();
  pos = 0;
  inputDone = false;
  failed = false;
}

void FileIOCompress::ResetOutput() {
  gzip->os = gzbuf.data();
  gzip->oe = gzbuf.data() + gzbuf.size();
}

void FileIOCompress::Open(FileOpenMode m, Error* e) {
  compMode = ModeOf(type);
  pos = 0;
  // Opening again forgets the remembered size, since the content may have changed.
  size = -1;
  if (compMode != FIOC_PASS) StartStream();
  FileIOBinary::Open(m, e);
  if (e->Test()) {
    gzip.reset();
    gzbuf.clear();
  }
}

void FileIOCompress::WritePlain(const char* buf, int len, bool, Error* e) {
  if (len > 0) FileIOBinary::Write(buf, len, e);
}

// In FIOC_GUNZIP mode WritePlain is called even with zero bytes, so that an override still learns
// that the stream has ended.
void FileIOCompress::FlushStaged(Error* e, bool last) {
  int n = static_cast<int>(gzip->os - gzbuf.data());
  if (compMode == FIOC_GUNZIP) {
    WritePlain(gzbuf.data(), n, last, e);
  } else if (n > 0) {
    FileIOBinary::Write(gzbuf.data(), n, e);
  }
  ResetOutput();
}

void FileIOCompress::Write(const char* buf, int len, Error* e) {
  if (compMode == FIOC_PASS || !gzip) {
    FileIOBinary::Write(buf, len, e);
    if (!e->Test()) pos += len;
    return;
  }
  if (failed) return;
  if (compMode == FIOC_GZIP) {
    // A null buffer is the request to finish the stream, so an ordinary empty write must not reach
    // the compressor.
    if (buf && len == 0) return;
    gzip->is = buf;
    gzip->ie = buf ? buf + len : nullptr;
    for (;;) {
      if (gzip->OutputFull()) {
        FlushStaged(e);
        if (e->Test()) break;
      }
      if (!gzip->Compress(e) || e->Test()) break;
      // Running out of input ends an ordinary write, but not the finishing call: that one goes on
      // until Compress has nothing more to give, or the tail of the stream would be lost.
      if (buf && gzip->InputEmpty()) break;
    }
  } else {
    if (!buf || len == 0) return;
    gzip->is = buf;
    gzip->ie = buf + len;
    for (;;) {
      if (gzip->OutputFull()) {
        FlushStaged(e);
        if (e->Test()) break;
      }
      if (!gzip->Uncompress(e) || e->Test()) break;
      if (gzip->InputEmpty()) break;
    }
  }
  if (e->Test()) {
    failed = true;
    return;
  }
  if (buf) pos += len;
}

int FileIOCompress::Read(char* buf, int len, Error* e) {
  if (compMode == FIOC_PASS || !gzip) {
    int n = FileIOBinary::Read(buf, len, e);
    if (n > 0) pos += n;
    return n;
  }
  if (failed) {
    e->Set(kUnexpectedEnd);
    return -1;
  }
  // Output goes directly into the caller's buffer, leaving gzbuf free for input from disk.
  gzip->os = buf;
  gzip->oe = buf + len;
  while (!gzip->Finished() && !gzip->OutputFull()) {
    // The mode names what is on disk, so FIOC_GZIP decompresses here and compresses in Write.
    if (compMode == FIOC_GZIP) {
      if (gzip->InputEmpty()) {
        int n = FileIOBinary::Read(gzbuf.data(), static_cast<int>(gzbuf.size()), e);
        if (e->Test()) break;
        // The disk ran out before the stream finished. An empty file ends here too, because even
        // empty content needs a header and trailer.
        if (n <= 0) {
          e->Set(kUnexpectedEnd);
          break;
        }
        gzip->is = gzbuf.data();
        gzip->ie = gzbuf.data() + n;
      }
      if (!gzip->Uncompress(e) || e->Test()) break;
    } else {
      if (!inputDone && gzip->InputEmpty()) {
        int n = ReadPlain(gzbuf.data(), static_cast<int>(gzbuf.size()), e);
        if (e->Test()) break;
        if (n <= 0) {
          // Null input tells Compress to finish, as in Write; the flag stops further reads while
          // the remaining output drains over several calls.
          inputDone = true;
          gzip->is = gzip->ie = nullptr;
        } else {
          gzip->is = gzbuf.data();
          gzip->ie = gzbuf.data() + n;
        }
      }
      if (!gzip->Compress(e) || e->Test()) break;
    }
  }
  if (e->Test()) {
    failed = true;
    return -1;
  }
  // Short only when the stream finishes inside this call, and 0 once there is nothing left.
  int n = static_cast<int>(gzip->os - buf);
  pos += n;
  return n;
}

void FileIOCompress::Close(Error* e) {
  if (gzip && (mode == FOM_WRITE || mode == FOM_UWRITE || mode == FOM_RW) && !failed) {
    if (compMode == FIOC_GZIP) {
      // The finishing call can leave its last bytes staged, so a flush has to follow. After an
      // earlier failure both are skipped.
      FileIOCompress::Write(nullptr, 0, e);
      if (!e->Test()) FlushStaged(e);
    } else if (compMode == FIOC_GUNZIP) {
      FlushStaged(e, true);
      // Gzip input that stopped before its trailer is a transfer cut short;
      // saying so keeps a partial file from passing as complete.
      if (!e->Test() && !gzip->Finished()) e->Set(kUnexpectedEnd);
    }
  }
  gzip.reset();
  gzbuf.clear();
  gzbuf.shrink_to_fit();
  // The file is closed whatever happened before, but a second error must not replace the first,
  // which tells the caller more.
  Error closeErr;
  FileIOBinary::Close(e->Test() ? &closeErr : e);
}

void FileIOCompress::Seek(offL_t offset, Error* e) {
  if (compMode == FIOC_PASS || !gzip) {
    FileIOBinary::Seek(offset, e);
    if (!e->Test()) pos = offset;
    return;
  }
  // Moving to the current position is no move, and is accepted while writing as well.
  if (offset == pos) return;
  if (mode != FOM_READ) {
    e->Set(MsgSupp::GzipSeekBack) << path;
    return;
  }
  if (offset < pos) {
    // The stream only runs forward: start it again from the top.
    FileIOBinary::Seek(0, e);
    if (e->Test()) return;
    StartStream();
  }
  std::vector<char> discard(gzbuf.size());
  // With a 4096-byte buffer, going from 0 to 10000 discards 4096, 4096 and 1808 bytes. An offset
  // past the end stops at the end of the content without an error.
  while (pos < offset) {
    offL_t want = offset - pos;
    int n = FileIOCompress::Read(discard.data(), want < static_cast<offL_t>(discard.size()) ? static_cast<int>(want)
                                                                            : static_cast<int>(discard.size()),
                 e);
    if (n <= 0 || e->Test()) break;
  }
}

offL_t FileIOCompress::Tell() { return compMode == FIOC_PASS || !gzip ? FileIOBinary::Tell() : pos; }

offL_t FileIOCompress::GetRealSize() {
  if (size >= 0) return size;
  offL_t disk = GetSize();
  if (disk < 0) return -1;
  FileIOCompressMode m = ModeOf(type);
  if (m == FIOC_PASS) {
    size = disk;
    return size;
  }
  // A separate reader of the same direction counts what the stream gives.
  FileIOCompress counter;
  counter.type = type;
  counter.Set(path);
  Error e;
  counter.Open(FOM_READ, &e);
  if (e.Test()) return -1;
  std::vector<char> out(static_cast<size_t>(FileSys::BufferSize() > 0 ? FileSys::BufferSize() : 4096));
  offL_t total = 0;
  for (;;) {
    int n = counter.Read(out.data(), static_cast<int>(out.size()), &e);
    if (n <= 0 || e.Test()) break;
    total += n;
  }
  Error closeErr;
  counter.Close(&closeErr);
  size = total;
  return size;
}
