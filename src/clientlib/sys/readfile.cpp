/*
 * Serves a file through a window of memory, `mptr` to `mend`, that is either the whole mapped file
 * or one reusable buffer. `offset` is the file position of `mend`, from which the current position
 * and the start of the window are worked out. The scanning methods loop over `Avail`, which calls
 * `Read` once the window is used up, and they stop when it gives 0. `Open` must succeed before
 * anything else gives data, and `Close` releases the memory according to how it was obtained.
 */
#include "clientlib/sys/readfile.h"

#include <sys/mman.h>

#include <cstring>

#include "clientlib/support/tunable.h"

ReadFile::~ReadFile() { Close(); }

// `err` must come in clear, since an error already in it is taken for a failed open. Closing comes
// before `e.Clear` so that a close error of the previous file is not carried over to this one.
void ReadFile::Open(FileSys* f, Error* err) {
  Close();
  fp = f;
  e.Clear();
  fp->Open(FOM_READ, err);
  if (err->Test()) {
    fp = nullptr;
    return;
  }
  size = fp->GetSize();
  if (size < 0) size = 0;
  offset = 0;
  offL_t maxmap = q7tunable.GetLevel("filesys.maxmap");
  // An empty file is excluded because mmap refuses a length of 0. If mapping fails, control falls
  // through to the buffer.
  if (fp->GetFd() > 0 && size > 0 && size <= maxmap) {
    void* m = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fp->GetFd(), 0);
    if (m != MAP_FAILED) {
      maddr = static_cast<unsigned char*>(m);
      mptr = maddr;
      mend = maddr + size;
      mlen = static_cast<size_t>(size);
      offset = size;
      mapped = 1;
      return;
    }
  }
  mlen = static_cast<size_t>(FileSys::BufferSize());
  maddr = new unsigned char[mlen];
  mptr = mend = maddr;
}

// Overwrites the buffer, so unread bytes in the window are lost; `Avail` calls it only when there
// are none.
offL_t ReadFile::Read() {
  if (!fp || mapped || offset >= size) return 0;
  int n = fp->Read(reinterpret_cast<char*>(maddr), static_cast<int>(mlen), &e);
  if (n <= 0 || e.Test()) {
    // The stream ends where the file could not be read; the error stays.
    size = offset;
    mptr = mend = maddr;
    return 0;
  }
  mptr = maddr;
  mend = maddr + n;
  offset += n;
  return n;
}

offL_t ReadFile::Avail() {
  if (mptr < mend) return mend - mptr;
  return Read();
}

// With 200000 bytes and a 65536 buffer the last window starts at 196608, so seeking to 199900 only
// moves `mptr` to index 3292. Outside the window it is emptied, and the next `Avail` reads from
// the new position.
void ReadFile::Seek(offL_t o) {
  if (!fp) return;
  offL_t windowStart = offset - (mend - maddr);
  if (o >= windowStart && o <= offset) {
    mptr = maddr + (o - windowStart);
    return;
  }
  Error ignored;
  fp->Seek(o, &ignored);
  mptr = mend = maddr;
  offset = o;
}

int ReadFile::Memcmp(ReadFile* other, offL_t n) {
  while (n > 0) {
    offL_t a = Avail();
    offL_t b = other->Avail();
    // One reader ending before the other within n: the contents differ.
    if (a == 0 || b == 0) return a == b ? 0 : (a > b ? 1 : -1);
    offL_t len = a < b ? a : b;
    if (len > n) len = n;
    int d = std::memcmp(mptr, other->mptr, static_cast<size_t>(len));
    // Returns before advancing, so both readers stay at the start of the differing chunk.
    if (d) return d;
    mptr += len;
    other->mptr += len;
    n -= len;
  }
  return 0;
}

offL_t ReadFile::Memcpy(char* buf, offL_t n) {
  offL_t done = 0;
  while (n > 0) {
    offL_t a = Avail();
    if (a == 0) break;
    offL_t len = a < n ? a : n;
    std::memcpy(buf + done, mptr, static_cast<size_t>(len));
    mptr += len;
    done += len;
    n -= len;
  }
  return done;
}

offL_t ReadFile::Memccpy(char* buf, int c, offL_t n) {
  offL_t done = 0;
  while (n > 0) {
    offL_t a = Avail();
    if (a == 0) break;
    offL_t len = a < n ? a : n;
    const void* hit = std::memchr(mptr, c, static_cast<size_t>(len));
    if (hit) len = static_cast<const unsigned char*>(hit) - mptr + 1;
    std::memcpy(buf + done, mptr, static_cast<size_t>(len));
    mptr += len;
    done += len;
    n -= len;
    if (hit) break;
  }
  return done;
}

// When `c` is not found the result is simply the bytes passed, so the caller has to look at the
// current byte or `Eof` to tell.
offL_t ReadFile::Memchr(int c, offL_t n) {
  offL_t done = 0;
  while (n != 0) {
    offL_t a = Avail();
    if (a == 0) break;
    offL_t len = (n < 0 || a < n) ? a : n;
    const void* hit = std::memchr(mptr, c, static_cast<size_t>(len));
    if (hit) {
      offL_t k = static_cast<const unsigned char*>(hit) - mptr;
      mptr += k;
      return done + k;
    }
    mptr += len;
    done += len;
    if (n > 0) n -= len;
  }
  return done;
}

offL_t ReadFile::Textcpy(char* dst, offL_t dstlen, offL_t srclen, LineType type) {
  offL_t stored = 0;
  while (srclen > 0 && stored < dstlen) {
    offL_t a = Avail();
    if (a == 0) break;
    offL_t len = a < srclen ? a : srclen;
    if (len > dstlen - stored) len = dstlen - stored;
    if (type != LineTypeRaw) {
      const void* cr = std::memchr(mptr, '\r', static_cast<size_t>(len));
      // Copies up to the CR; when the CR is the very next byte the length is 0 and the code below
      // handles it.
      if (cr) len = static_cast<const unsigned char*>(cr) - mptr;
    }
    if (len > 0) {
      std::memcpy(dst + stored, mptr, static_cast<size_t>(len));
      mptr += len;
      stored += len;
      srclen -= len;
      continue;
    }
    // At a CR.
    ++mptr;
    --srclen;
    // The CR is kept in a local because `Avail` may refill the buffer while looking for the LF.
    char ch = '\r';
    if (type == LineTypeCr) {
      ch = '\n';
    } else if (srclen > 0 && Avail() > 0 && *mptr == '\n') {
      // CR LF becomes LF, also when the LF starts the next window.
      ++mptr;
      --srclen;
      ch = '\n';
    }
    dst[stored++] = ch;
  }
  return stored;
}

void ReadFile::Close() {
  if (maddr) {
    if (mapped) {
      munmap(maddr, mlen);
    } else {
      delete[] maddr;
    }
  }
  maddr = mptr = mend = nullptr;
  mapped = 0;
  if (fp) {
    // The file object is closed but not deleted, as it belongs to the caller.
    fp->Close(&e);
    fp = nullptr;
  }
}
