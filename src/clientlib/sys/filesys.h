// The file abstraction of the client library.
//
// `FileSys` is the one abstract file through which the library reads,
// writes, inspects, renames and deletes every workspace file. A caller asks
// `FileSys::Create` for an object of a `FileSysType`, sets the path, and
// drives the object through the virtual operations; it never names a
// concrete class.
//
// Invariants:
// - A new object is closed, read-only by default (`perms` FPM_RO), with no
//   modification time: a file written with FOM_WRITE ends read-only unless
//   the caller set `Perms`. Permissions and time are applied at `Close`
//   after FOM_WRITE only; FOM_RW and FOM_UWRITE keep what the file has.
// - A delete-on-close object removes its file when it is destroyed, and,
//   while it is registered with the signaler, when the process is
//   interrupted. A successful `Rename` clears the mark (the file now lives
//   under a name that must stay), and so does a failed exclusive create (the
//   file that exists belongs to someone else).
// - Opens that write never follow a symbolic link at the last element;
//   names made by `MakeLocalTemp` and `MakeGlobalTemp` are unpredictable and
//   are created exclusively the first time they are opened for writing.
//
// The file utilities (digests, copy, compare, directory trees, temporary
// names, lock files) are written once on this interface in fileutil.cpp.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clientlib/support/strbuf.h"

class CharSetCvt;
class DateTimeHighPrecision;
class DirHandle;
class Error;
class MD5;
class StrArray;
class StrBufDict;
class StrDict;

using offL_t = int64_t;

enum FileSysType {
  // Base type (the low four bits).
  FST_TEXT = 0x0001,
  FST_BINARY = 0x0002,
  FST_DIRECTORY = 0x0005,
  FST_SYMLINK = 0x0006,
  FST_RESOURCE = 0x0007,
  FST_SPECIAL = 0x0008,
  FST_MISSING = 0x0009,
  FST_CANTTELL = 0x000A,
  FST_EMPTY = 0x000B,
  FST_UNICODE = 0x000C,
  FST_UTF16 = 0x000E,
  FST_UTF8 = 0x000F,
  FST_MASK = 0x000F,

  // Modifiers.
  FST_M_APPEND = 0x0010,
  FST_M_EXCL = 0x0020,
  FST_M_SYNC = 0x0040,
  FST_M_EXEC = 0x0100,
  FST_M_APPLE = 0x0200,
  FST_M_COMP = 0x0400,
  FST_M_MASK = 0x0FF0,

  // Compression: as is, gzip on disk, or gzip seen through the object.
  FST_C_ASIS = 0x0400,
  FST_C_GZIP = 0x0800,
  FST_C_GUNZIP = 0x0C00,
  FST_C_MASK = 0x0C00,

  // Line ending on disk.
  FST_L_LOCAL = 0x0000,
  FST_L_LF = 0x1000,
  FST_L_CR = 0x2000,
  FST_L_CRLF = 0x3000,
  FST_L_LFCRLF = 0x4000,
  FST_L_MASK = 0xF000,

  // Named combinations.
  FST_ATEXT = 0x0011,
  FST_XTEXT = 0x0101,
  FST_RTEXT = 0x1001,
  FST_RXTEXT = 0x1101,
  FST_CBINARY = 0x0402,
  FST_XBINARY = 0x0102,
  FST_APPLETEXT = 0x0201,
  FST_APPLEFILE = 0x0202,
  FST_XAPPLEFILE = 0x0302,
  FST_XUNICODE = 0x010C,
  FST_XUTF16 = 0x010E,
  FST_XUTF8 = 0x010F,
  FST_RCS = 0x1041,
  FST_GZIP = 0x0802,
  FST_GUNZIP = 0x0C02,
  FST_GZIPTEXT = 0x0801,
};

enum FileOpenMode {
  FOM_READ = 0,
  FOM_WRITE = 1,   // create or truncate
  FOM_RW = 2,      // read-write, create if missing
  FOM_UWRITE = 3,  // as FOM_WRITE; Close applies no permissions or time
};

enum FilePerm {
  FPM_RO = 0,
  FPM_RW = 1,
  FPM_ROO = 2,
  FPM_RXO = 3,
  FPM_RWO = 4,
  FPM_RWXO = 5,
};

enum FileDigestType {
  FS_DIGEST_UNKNOWN = 0,
  FS_DIGEST_MD5 = 1,
  FS_DIGEST_GIT_TEXT_SHA1 = 2,
  FS_DIGEST_GIT_BINARY_SHA1 = 3,
  FS_DIGEST_SHA256 = 4,
};

enum FileSysAttr { FSA_HIDDEN = 1 };

enum LineType {
  LineTypeRaw = 0,
  LineTypeCr = 1,
  LineTypeCrLf = 2,
  LineTypeLfcrlf = 3,
};

// The bits `Stat` answers.
enum FileStatus {
  FSS_EXISTS = 0x01,     // exists (after following a link)
  FSS_WRITEABLE = 0x02,  // the owner may write it and it is not immutable
  FSS_DIRECTORY = 0x04,
  FSS_SYMLINK = 0x08,     // the path itself is a link
  FSS_SPECIAL = 0x10,     // not a regular file (directories included)
  FSS_EXECUTABLE = 0x20,  // the owner may execute it
  FSS_EMPTY = 0x40,       // size 0
};

// Where a file's bytes go instead of the operating system, when a caller
// hands one to `Create`.
class FileSysBuffer {
 public:
  virtual ~FileSysBuffer() = default;
  virtual void Release() = 0;
  virtual void Open(StrPtr* path, FileOpenMode mode, Error* e) = 0;
  virtual void Write(const char* buf, int len, Error* e) = 0;
  virtual int Read(char* buf, int len, Error* e) = 0;
  virtual void Close(Error* e) = 0;
  virtual void Seek(offL_t, Error*) {}
  virtual void SizeHint(offL_t) {}
};

class FileSys {
 public:
  // A new object of the type (null for a type no class serves); the caller
  // owns it.
  static FileSys* Create(FileSysType type, FileSysBuffer* buf = nullptr);
  static std::unique_ptr<FileSys> CreateUPtr(FileSysType type);
  // Delete-on-close, with a fresh name in the temporary directory.
  static std::unique_ptr<FileSys> CreateGlobalTempUPtr(FileSysType type);
  // Takes the lock file of f (its path plus ".lck"); null when it cannot.
  static FileSys* CreateLock(FileSys* f, Error* e);
  // A fresh temporary name ("tmp.<pid>.<thread>.<n>") into buf (64 bytes).
  static void TempName(char* buf);
  // The tunable filesys.bufsize at this moment.
  static int BufferSize();
  // FPM_RW for exactly "rw", else FPM_RO.
  static FilePerm Perm(const char* perm);
  // Whether something exists at path (a link only when its target does).
  static bool FileExists(const char* path);
  static bool IsRelative(const StrPtr& path);
  // The current folder by the name the shell knows it ($PWD), when that
  // name still leads to this folder; otherwise the system's own name. A
  // stale $PWD never decides what lies under a root.
  static std::string CurrentFolder();

  FileSys();
  FileSys(const FileSys&) = delete;
  FileSys& operator=(const FileSys&) = delete;

  virtual void SetBufferSize(size_t) {}
  virtual void SetCacheHint() { cacheHint = 1; }
  virtual void SetDigest(MD5* m) { checksum = m; }
  virtual MD5* GetDigest() { return checksum; }
  virtual ~FileSys();
  virtual void SetAtomicRename() {}
  // Names the object by a path the system resolves (no held folder).
  virtual void Set(const StrPtr& name);
  virtual void Set(const StrPtr& name, Error* e);
  // Names the entry `name` in the held folder `dir`: every act on the
  // object goes through the folder's descriptor and the name (the *at
  // calls), never through a path text. The path becomes the name a person
  // knows the folder by, then the name, and serves messages alone. A name
  // that is not one name of the folder (empty, ".", "..", holding a slash
  // or a NUL) is refused (in e) and the object names nothing.
  virtual void SetIn(const std::shared_ptr<DirHandle>& dir, const std::string& name, Error* e = nullptr);
  // The same folder and name as other: its held folder, or its path. What
  // holds for other's name holds here too: a name a server gave, or one
  // whose links are not followed, stays so (never the other way).
  void SetSame(FileSys& other);
  virtual StrPtr* Path() { return &path; }
  virtual int DoIndirectWrites() { return delegate == nullptr; }
  virtual void Translator(CharSetCvt*) {}

  virtual void Open(FileOpenMode mode, Error* e) = 0;
  virtual void Write(const char* buf, int len, Error* e) = 0;
  // Up to len bytes; 0 at the end; -1 after a reported error.
  virtual int Read(char* buf, int len, Error* e) = 0;
  virtual void Close(Error* e) = 0;

  virtual int Stat() = 0;
  virtual int LinkCount() { return -1; }
  virtual int64_t StatModTime() = 0;
  // The modification time this object last read through its descriptor
  // (at the close of a write, or with the size of an open file); asked of
  // the file system when it has none.
  virtual int64_t KnownModTime() { return StatModTime(); }
  virtual int64_t StatAccessTime() = 0;
  virtual void StatModTimeHP(DateTimeHighPrecision* t);
  virtual void Truncate(Error* e) = 0;
  virtual void Truncate(offL_t offset, Error* e) = 0;
  virtual void Unlink(Error* e = nullptr) = 0;
  virtual void UnlinkNoRetry(Error* e) { Unlink(e); }
  virtual void Rename(FileSys* target, Error* e) = 0;
  virtual void Chmod(FilePerm perms, Error* e) = 0;
  virtual void ChmodTime(Error* e) = 0;
  virtual void ChmodTimeHP(const DateTimeHighPrecision&, Error*) {}
  virtual void SetAttribute(FileSysAttr, Error*) {}
  virtual void SetExtendedAttribute(StrPtr*, StrPtr*, Error*) {}
  virtual void SetExtendedAttributes(StrDict*, Error*) {}
  virtual void GetExtendedAttribute(StrPtr*, StrBuf*, Error*) {}
  virtual void GetExtendedAttributes(StrBufDict*, Error*) {}
  virtual void Fsync(Error*) {}
  virtual bool HasOnlyPerm(FilePerm) { return true; }
  virtual int GetFd() { return -1; }
  virtual int GetOwner() { return 0; }
  virtual offL_t GetSize() { return 0; }
  virtual offL_t GetCurrentSize() { return 0; }
  virtual void Seek(offL_t, Error*) {}
  virtual offL_t Tell() { return 0; }
  // The most bytes a write may leave on disk, counted where they reach the
  // file (after gzip unpacking, line-end and character set translation),
  // as the furthest byte written; -1: no such limit. A write that would
  // pass it writes nothing and fails (DiskCapHit then true, until the cap
  // is set again). Files that
  // write through no descriptor of their own keep no such count.
  virtual void SetDiskCap(offL_t) {}
  virtual bool DiskCapHit() const { return false; }
  // A link being written: the target its close would make it with (the
  // first line of every byte written into it, however they came); false
  // for any other kind of file.
  virtual bool LinkTarget(StrBuf&) const { return false; }
  virtual void DepotSize(offL_t& len, Error*) { len = -1; }
  virtual void MakeLocalTemp(char* file);
  // Names a temporary file beside file without looking whether the name is
  // taken, for a file whose creation is exclusive: a taken name makes the
  // open fail (RetryCreate then true) and the caller names again with
  // MakeLocalTemp. Saves a look at the disk per temporary file.
  void NameLocalTemp(const char* file);
  // A temporary name beside other: in its held folder when it has one.
  void NameLocalTempBeside(FileSys& other);
  void MakeLocalTempBeside(FileSys& other);
  // Whether opening to write creates the file exclusively when it holds a
  // temporary name not yet created (so NameLocalTemp may be used).
  virtual bool CreatesExclusively() { return false; }
  virtual void SetDeleteOnClose() {
    isTemp = 1;
    removeOnIntr.store(true);
  }
  virtual void ClearDeleteOnClose() {
    isTemp = 0;
    removeOnIntr.store(false);
  }
  virtual bool RetryCreate() { return false; }
  virtual StrArray* ScanDir(Error* e);
  virtual void MkDir(const StrPtr& p, Error* e);
  virtual void PurgeDir(const char* p, Error* e);
  // The same for the folder name in the folder dirFd.
  static void PurgeDirIn(int dirFd, const char* name, Error* e);
  // Records the entry now at the object's name (a folder whose tree is to
  // go, a file made by other means) for an interrupt's clean-up, as the
  // object's own opens record what they create (CreateEntry).
  void RecordEntry();
  virtual void RmDir(const StrPtr& p, Error* e);
  // 1 a line ended by LF, 0 at the end, -1 a last line without LF (or one
  // cut at the buffer size).
  virtual int ReadLine(StrBuf* buf, Error* e);
  // MD5 of the content as upper-case hex; nothing stored after an error.
  virtual void Digest(StrBuf* digest, Error* e);
  // Close, then remove the file when delete-on-close is set.
  virtual void Cleanup();
  virtual void ComputeDigest(FileDigestType type, StrBuf* digest, Error* e);

  // Conveniences over the operations above.
  void Set(const char* name) { Set(StrRef(name)); }
  void Set(const char* name, Error* e) { Set(StrRef(name), e); }
  void Write(const StrPtr& buf, Error* e) { Write(buf.Text(), buf.Length(), e); }
  void Write(const StrPtr* buf, Error* e) { Write(buf->Text(), buf->Length(), e); }
  void Chmod(Error* e) { Chmod(perms, e); }
  void Chmod(const char* perm, Error* e) { Chmod(Perm(perm), e); }
  void Chmod2(const char* perm, Error* e) { Chmod2(Perm(perm), e); }
  void MkDir(Error* e) { MkDir(path, e); }
  void RmDir(Error* e = nullptr) { RmDir(path, e); }

  // Whole-file and content operations (fileutil.cpp).
  void ReadWhole(StrBuf* buf, Error* e);
  void ReadFile(StrBuf* buf, Error* e);
  void WriteFile(const StrPtr* buf, Error* e);
  // Non-zero when the contents differ, or when they cannot be compared.
  int Compare(FileSys* other, Error* e);
  void Copy(FileSys* target, FilePerm perm, Error* e);
  void CopyRange(offL_t offIn, size_t len, FileSys* target, offL_t offOut, Error* e);
  // The mode, else a copy with it renamed over the name: for the user's
  // own files only; a server's mode change goes through the client's one
  // door of mode changes, which never copies around a failure.
  void Chmod2(FilePerm perm, Error* e);
  void MakeGlobalTemp();

  // 1 when the path has no ".." element and lies under one of the
  // ';'-separated roots (always 1 for an empty list).
  int IsUnderPath(const StrPtr& roots);
  // Whether the parent directory of the path is missing.
  bool NeedMkDir();
  // When oldFile cannot be opened for writing: its last component into
  // newFile, and true.
  bool MakePathWriteable(const StrPtr& oldFile, StrBuf& newFile, Error* e);
  void LowerCasePath();
  void CheckForAtomicRename(Error*) {}
  // The type a file should be added as, from its status and a sample of its
  // first bytes (filecheck.cpp): text, binary, compressed binary, Unicode
  // in the content character set, UTF-8 or UTF-16, with the executable
  // modifier. scan is the sample size unless negative or unless
  // `filesys.binaryscan` was set. May change content_charSet to UTF-16.
  FileSysType CheckType(int scan = -1);

  // Accessors.
  void Perms(FilePerm p) { perms = p; }
  void ModTime(long long t) { modTime = t; }
  void ModTime(StrPtr* text);
  long long GetModTime() const { return modTime; }
  void SetSizeHint(offL_t s) { sizeHint = s; }
  offL_t GetSizeHint() const { return sizeHint; }
  void PreserveCWD() { preserveCWD = 1; }
  void PreserveRoot(const StrPtr& root) { preserveRoot.Set(root); }
  FileSysType GetType() const { return type; }
  int IsDeleteOnClose() const { return isTemp; }
  void SetDelegate(FileSysBuffer* d) { delegate = d; }
  void SetCharSetPriv(int c) { charSet = c; }
  int GetCharSetPriv() const { return charSet; }
  void SetContentCharSetPriv(int c) { content_charSet = c; }
  int GetContentCharSetPriv() const { return content_charSet; }
  const char* Name() const { return path.Text(); }
  // What the system calls on this object's entry take: the held folder's
  // descriptor and the entry's name, or AT_FDCWD and the path.
  bool IsHeld() const { return heldDir != nullptr; }
  int AtDir() const;
  const char* AtName() const { return heldDir ? heldName.c_str() : path.Text(); }

  bool IsExec() const { return (type & FST_M_EXEC) != 0; }
  bool IsTextual() const {
    int base = type & FST_MASK;
    return base == FST_TEXT || base == FST_UNICODE || base == FST_UTF16 || base == FST_UTF8;
  }
  bool IsUnicode() const {
    int base = type & FST_MASK;
    return base == FST_UNICODE || base == FST_UTF16 || base == FST_UTF8;
  }
  bool IsSymlink() const { return (type & FST_MASK) == FST_SYMLINK; }

  FileOpenMode mode = FOM_READ;
  FilePerm perms = FPM_RO;
  long long modTime = 0;
  offL_t sizeHint = 0;
  StrBuf path;
  FileSysType type = FST_TEXT;
  MD5* checksum = nullptr;
  int cacheHint = 0;
  FileSysBuffer* delegate = nullptr;
  int isTemp = 0;
  int preserveCWD = 0;
  StrBuf preserveRoot;
  int charSet;
  int content_charSet;
  // Set by MakeLocalTemp/MakeGlobalTemp until the name has been created:
  // the first writing open creates it exclusively.
  int tempUnclaimed = 0;
  // The held folder the object is named in (SetIn), and its name there.
  std::shared_ptr<DirHandle> heldDir;
  std::string heldName;
  // Opens for reading, mode and time changes and the status calls (size,
  // times, mode, owner) do not follow a link in the last component either
  // (writes never do): a link there is asked of itself.
  int noFollowLinks = 0;
  // A file a server named: an open for reading takes a regular file only
  // (opened without waiting, so a FIFO put there never blocks the command),
  // and a mode or time change refuses a regular file with more than one
  // link (another name of it may lie outside the workspace).
  int serverNamed = 0;
  // The file a lookup found under this object's name, by device and
  // inode: an open for reading takes that very file only, and refuses
  // whatever has taken its name since (heldFile false: no such check).
  bool heldFile = false;
  uint64_t heldDev = 0;
  uint64_t heldIno = 0;
  void HoldIdentity(uint64_t dev, uint64_t ino) {
    heldFile = true;
    heldDev = dev;
    heldIno = ino;
  }

 protected:
  // Feeds the attached digester (when any) with bytes read or written.
  void FeedChecksum(const char* buf, int len);
  // Removes the registration made by Create, so an interrupt never reaches
  // an object being destroyed; destructors that run Cleanup call it first.
  void Deregister();

 public:
  // Makes the entry of this object's name with make (an openat or a
  // symlinkat in the folder descriptor it is given) and returns what make
  // returned. An object registered by Create keeps the folder of its name
  // (the folder it is named in, or the folder of its path opened first),
  // with the entry's name, for an interrupt, which removes a delete-on-close
  // object's entry by that folder and name: never by a path looked up
  // again, never closing the object's descriptor, which another thread may
  // be writing. -1 with errno set when the folder cannot
  // be opened, or EINTR when the process is ending.
  int CreateEntry(const std::function<int(int dirFd, const char* name)>& make);

 private:
  friend void FileSysCleanup(void* f);

  int registered = 0;
  // The entry this object made last, for the interrupt's clean-up; set with
  // the clean-ups held off (Signaler::WhileNoCleanup), read by them.
  int entryDir = -1;
  // The held folder whose descriptor entryDir is, when it is one (then
  // entryDir is not this object's to close).
  std::shared_ptr<DirHandle> entryHeld;
  std::string entryName;
  // isTemp, as the clean-up thread may read it.
  std::atomic<bool> removeOnIntr{false};
};

// The interrupt callback: removes the entry a delete-on-close object made.
void FileSysCleanup(void* f);

// Process-wide switch (on from start-up): objects made by Create while it is
// on register for removal on interrupt.
extern bool Q7FileSysCreateOnIntr;

// Does nothing; stands for an absent file.
class FileIOEmpty : public FileSys {
 public:
  FileIOEmpty() = default;
  ~FileIOEmpty() override;
  void Open(FileOpenMode, Error*) override {}
  void Write(const char*, int, Error*) override {}
  int Read(char*, int, Error*) override { return 0; }
  void Close(Error*) override {}
  int Stat() override { return FSS_EMPTY; }
  int64_t StatModTime() override { return 0; }
  int64_t StatAccessTime() override { return 0; }
  void Truncate(Error*) override {}
  void Truncate(offL_t, Error*) override {}
  void Unlink(Error* = nullptr) override {}
  void Rename(FileSys*, Error*) override {}
  void Chmod(FilePerm, Error*) override {}
  void ChmodTime(Error*) override {}
  using FileSys::Chmod;
  using FileSys::Write;
};

// Advisory whole-file locks: 0 unlock, 1 shared, 2 exclusive, 3 and 4 the
// same without waiting. With a callback, each wait is bounded by
// filesys.locktimeout milliseconds and the callback decides whether to go
// on. 0 on success, -1 on failure.
int lockFile(int fd, int flag, int (*callback)(void*) = nullptr, void* argument = nullptr);
// A descriptor that is never 0, 1 or 2 (those point at /dev/null instead).
int checkFd(int fd);
// Makes sure standard descriptors exist before they are used.
void checkStdio(int fd = -1);
