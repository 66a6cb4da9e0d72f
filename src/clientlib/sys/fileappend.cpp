#include "clientlib/sys/fileappend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "clientlib/msgs/msgos.h"
#include "clientlib/support/error.h"

namespace {

const ErrorId kTired = {ErrorId::Pack(E_FAILED, 0, 1, 0, 0), "Tired of waiting for %file% to be writeable."};

// Reopens of a file found rotated away before a write gives up.
constexpr int kReopens = 9;

}  // namespace

FileIOAppend::~FileIOAppend() {
  // Closed here, as an append file: the plain close of the base would give
  // the shared file this object's permissions, read-only by default, which
  // every other writer takes for a rotation.
  Deregister();
  Cleanup();
  isTemp = 0;
}

void FileIOAppend::Open(FileOpenMode m, Error* e) {
  mode = m;
  isStd = 0;
  rcv = 0;
  snd = 0;
  ptr = BufStart();
  if (path == "-" && !IsHeld()) {
    int standard = openModes[m].standard;
    checkStdio(standard);
    fd = standard;
    isStd = 1;
    return;
  }
  OpenWithFlags(m, openModes[m].aflags, e);
  if (e->Test()) ClearDeleteOnClose();
}

void FileIOAppend::Write(const char* buf, int len, Error* e) {
  if (!buf || len <= 0) return;
  if (isStd) {
    FileIOBinary::Write(buf, len, e);
    return;
  }
  for (int reopened = 0; reopened < kReopens; ++reopened) {
    if (lockFile(fd, 2) < 0) {
      e->Sys("Write() lock", Name());
      return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      e->Sys("Write() fstat", Name());
      if (lockFile(fd, 0) < 0) e->Sys("Write() unlock", Name());
      return;
    }
    if (st.st_mode & S_IWUSR) {
      FileIOBinary::Write(buf, len, e);
      if (lockFile(fd, 0) < 0) e->Sys("Write() unlock", Name());
      return;
    }
    // Rotated away: this descriptor holds the old file. Closing drops the
    // lock; the path now holds, or will hold, the file to write to.
    int old = fd;
    fd = -1;
    if (close(old) != 0) {
      e->Sys("Write() close", Name());
      return;
    }
    Open(mode, e);
    if (e->Test()) return;
  }
  e->Set(kTired) << path;
}

void FileIOAppend::Close(Error* e) {
  // Closing never changes the permissions or times of a shared file.
  mode = FOM_READ;
  FileIOBuffer::Close(e);
}

offL_t FileIOAppend::GetSize() {
  struct stat st {};
  if (fd < 0) return StatusOf(st) ? static_cast<offL_t>(st.st_size) : -1;
  bool locked = !isStd && lockFile(fd, 1) == 0;
  int rc = fstat(fd, &st);
  if (locked) lockFile(fd, 0);
  return rc == 0 ? static_cast<offL_t>(st.st_size) : -1;
}

offL_t FileIOAppend::GetCurrentSize() {
  FileIOBinary now;
  now.SetSame(*this);
  return now.GetSize();
}

void FileIOAppend::Rename(FileSys* target, Error* e) {
  Open(FOM_WRITE, e);
  if (e->Test()) return;
  if (lockFile(fd, 2) < 0) {
    e->Sys("Rename() lock", Name());
    Close(e);
    return;
  }
  if (renameat(AtDir(), AtName(), target->AtDir(), target->AtName()) != 0) {
    mode = FOM_READ;
    if (lockFile(fd, 0) < 0) e->Sys("Rename() UNLOCK for copying", Name());
    Close(e);
    if (e->Test()) return;
    // Copied byte for byte, whatever the line ending of the type says.
    FileIOBinary raw;
    raw.SetSame(*this);
    raw.Copy(target, FPM_RO, e);
    if (!e->Test()) FileIO::Truncate(e);
    return;
  }
  // Made read-only before the lock is released: a writer waiting for it
  // then sees the rotation.
  target->Chmod(FPM_RO, e);
  if (lockFile(fd, 0) < 0) e->Sys("Rename() UNLOCK", Name());
  mode = FOM_READ;
  if (!e->Test()) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      e->Sys("Rename() fstat", Name());
    } else if (st.st_mode & S_IWUSR) {
      e->Set(MsgOs::ChmodBetrayal) << path << *target->Path() << static_cast<long long>(st.st_mode)
                                   << static_cast<long long>(st.st_ino);
    }
  }
  Error closeErr;
  Close(e->Test() ? &closeErr : e);
}
