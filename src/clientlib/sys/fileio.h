// Operating-system files.
//
// `FileIO` holds everything that works on a path: status, owner, times,
// permissions, truncation, deletion, renaming with its fall-backs, and
// extended attributes. `FileIOBinary` adds an open descriptor with
// unbuffered reads and writes; it is the base of every class that reads or
// writes bytes. `FileIODir` stands for a directory, `FileIOResource` is a
// binary file of the resource type.
//
// Platform notes:
// - The user-immutable flag is the file system's FS_IMMUTABLE_FL (read and
//   cleared through FS_IOC_GETFLAGS/SETFLAGS); where the file system has no
//   flags a file has none.
// - Extended attribute names live in the "user." namespace: a name given
//   here is stored as "user.<name>", and listings give the names back
//   without the prefix (attributes of other namespaces are not listed).
// - Writes loop until every byte is written (retrying interrupted calls); a
//   write that makes no progress is reported, never dropped.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "clientlib/sys/filesys.h"

class FileIO : public FileSys {
 public:
  FileIO();
  ~FileIO() override;

  int Stat() override;
  int GetOwner() override;
  bool HasOnlyPerm(FilePerm perm) override;
  int64_t StatModTime() override;
  int64_t StatAccessTime() override;
  void StatModTimeHP(DateTimeHighPrecision* t) override;
  void Truncate(Error* e) override;
  void Truncate(offL_t offset, Error* e) override;
  void Unlink(Error* e = nullptr) override;
  void Rename(FileSys* target, Error* e) override;
  void Chmod(FilePerm perm, Error* e) override;
  void ChmodTime(Error* e) override;
  void ChmodTimeHP(const DateTimeHighPrecision& t, Error* e) override;
  void SetExtendedAttribute(StrPtr* name, StrPtr* value, Error* e) override;
  void SetExtendedAttributes(StrDict* attrs, Error* e) override;
  void GetExtendedAttribute(StrPtr* name, StrBuf* value, Error* e) override;
  void GetExtendedAttributes(StrBufDict* attrs, Error* e) override;
  void DepotSize(offL_t&, Error*) override {}

  virtual void ChmodTime(long long modTime, Error* e);
  // The two fall-backs of Rename: a file becoming a directory of its own
  // name (a to a/b) and a directory's only file taking the directory's
  // place (a/b to a).
  virtual void RenameSourceSubstrInTargetSubdir(StrBuf& currentName, FileSys* target, Error* e);
  virtual void RenameTargetSubStrSubdirInSource(StrBuf& currentName, FileSys* target, Error* e);
  virtual int OsRename(StrPtr* source, StrPtr* target, FileSys* file);

  using FileSys::Chmod;
  using FileSys::ChmodTime;
  using FileSys::Truncate;

  // The process's creation mask, read once (-1 until read).
  static int global_umask;

  // Whether the file system marks the path user-immutable; Clear removes the
  // mark (false when it cannot).
  static bool IsImmutable(const char* path, bool follow = false);
  static bool ClearImmutable(const char* path);
  // The same for the entry name in the folder dir; same, when given, is the
  // file the flag may be cleared of (another file there keeps its flag).
  static bool IsImmutableAt(int dir, const char* name, bool follow = false);
  static bool ClearImmutableAt(int dir, const char* name, const struct stat* same = nullptr);
  // The mode and the times of the file open as fd, a path descriptor
  // (O_PATH) among them: by the descriptor itself, never by a name. 0 or
  // -1 with errno set.
  static int ChangeModeOf(int fd, mode_t m);
  static int ChangeTimesOf(int fd, const struct timespec ts[2]);

  // The mode bits a permission gives this kind of file, the creation mask
  // applied.
  mode_t PermMode(FilePerm perm) const { return PermModeOf(type, perm); }
  static mode_t PermModeOf(FileSysType type, FilePerm perm);

 protected:
  // For a file a server named: true (with op's failure in e) when it is a
  // regular file with more than one link, whose mode and times stay.
  bool SharedElsewhere(Error* e, const char* op);
  // The status the status calls report (size, times, mode, owner): of the
  // entry itself for an object that follows no link, so that a link there
  // tells nothing of where it leads; else of what the name leads to. False
  // when there is nothing.
  bool StatusOf(struct stat& st);

 private:
  // Puts the source back under its own name after a fall-back moved it to
  // a temporary name and a later step failed.
  void UndoFallback(bool sourceShorter, const StrBuf& currentName, const StrBuf& source, const StrBuf& target);
};

class FileIOBinary : public FileIO {
 public:
  struct OpenMode {
    const char* modeName;
    int bflags;
    int aflags;
    int standard;
  };
  static const OpenMode openModes[4];

  FileIOBinary() = default;
  ~FileIOBinary() override;

  void Open(FileOpenMode mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int len, Error* e) override;
  void Close(Error* e) override;
  offL_t GetSize() override;
  void Seek(offL_t offset, Error* e) override;
  offL_t Tell() override { return tellpos; }
  int LinkCount() override;
  void DepotSize(offL_t& len, Error*) override { len = GetSize(); }
  int GetFd() override { return fd; }
  void Fsync(Error* e) override;
  bool RetryCreate() override { return lastOSError == EEXIST; }
  bool CreatesExclusively() override { return delegate == nullptr; }
  int64_t KnownModTime() override;
  void SetDiskCap(offL_t cap) override {
    diskCap = cap;
    diskCapHit = false;
  }
  bool DiskCapHit() const override { return diskCapHit; }

  using FileSys::Write;

 protected:
  // Opens with the given flags (the mode's, plus the caller's), applying the
  // rules every open follows: close-on-exec, no link followed when writing,
  // exclusive creation of a fresh temporary name, never descriptors 0-2.
  void OpenWithFlags(FileOpenMode mode, int flags, Error* e);

  int fd = -1;
  int isStd = 0;
  offL_t tellpos = 0;
  int lastOSError = 0;
  // The modification time last read through the descriptor (0: none).
  int64_t knownModTime = 0;

 private:
  // Whether len more bytes written where the file stands would pass the
  // disk cap (and so are refused, with e set).
  bool PassesDiskCap(int len, Error* e);

  offL_t diskCap = -1;
  bool diskCapHit = false;
  offL_t delegated = 0;  // bytes handed to a delegate (it has no position)
};

class FileIODir : public FileIOBinary {
 public:
  ~FileIODir() override;
  void Open(FileOpenMode, Error*) override {}
  void Write(const char*, int, Error*) override {}
  int Read(char*, int, Error*) override { return 0; }
  void Close(Error*) override {}
  bool CreatesExclusively() override { return false; }
  void Seek(offL_t, Error*) override {}
  void Fsync(Error*) override {}
  int GetFd() override { return -1; }
  offL_t GetSize() override { return 0; }
  offL_t Tell() override { return 0; }
  // Removes the whole tree when delete-on-close is set.
  void Cleanup() override;
  // The tree the name holds now is what an interrupt removes.
  void SetDeleteOnClose() override;
  using FileSys::Write;
};

class FileIOResource : public FileIOBinary {};

// Stands in for the file kinds this build does not have yet: path
// operations work, opening reports that the kind is not available.
class FileIOUnavailable : public FileIOBinary {
 public:
  void Open(FileOpenMode mode, Error* e) override;
};
