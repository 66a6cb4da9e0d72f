// Apple files: a data fork plus resource fork and Finder information.
//
// Such a file travels as one AppleSingle stream; on disk it is two plain
// files: the data file, and beside it an AppleDouble header file named
// "%" followed by the data file's name, holding every other entry.
// `AppleForkSplit` parses a stream arriving in pieces of any size and hands
// each entry to the first handler that takes it; `AppleForkCombine` gathers
// entries and hands them back as one stream; `DataFork` puts the data fork
// into a file. `FileIOApple` ties them to the two files.
//
// The streams come from outside: the parser holds at most the header and an
// index of at most 1000 entries, passes entry data straight through, and
// reports a stream that is malformed, has bytes after its last entry, or
// ends early. The gatherer keeps up to 100 KiB of entry data in memory and
// moves larger data to a temporary file that disappears with it.
//
// Layout (all numbers big-endian): magic (4), version 0x00020000 (4),
// 16 filler bytes, entry count (2), then per entry id, offset and length
// (4 each), then the entries' data, directly after the index in index
// order.
#pragma once

#include <cstdint>
#include <memory>

#include "clientlib/support/strbuf.h"
#include "clientlib/sys/fileio.h"

using EntryId = uint32_t;

enum AppleFormat : uint32_t {
  SizeHeader = 26,
  SizeEntry = 12,
  OffHeaderMagic = 0,
  OffHeaderVersion = 4,
  OffHeaderNumEntries = 24,
  OffEntryId = 0,
  OffEntryOff = 4,
  OffEntryLength = 8,
  MagicVersion = 0x00020000,
  MagicAppleSingle = 0x00051600,
  MagicAppleDouble = 0x00051607,
  EntryIdData = 1,
};

// A header buffer with big-endian accessors.
class AppleData : public StrBuf {
 public:
  uint32_t Get16(int off) const;
  void Set16(int off, uint32_t v);
  uint32_t Get32(int off) const;
  void Set32(int off, uint32_t v);

  uint32_t GetMagic() const { return Get32(OffHeaderMagic); }
  void SetMagic(uint32_t v) { Set32(OffHeaderMagic, v); }
  uint32_t GetVersion() const { return Get32(OffHeaderVersion); }
  void SetVersion(uint32_t v) { Set32(OffHeaderVersion, v); }
  int GetNumEntries() const { return static_cast<int>(Get16(OffHeaderNumEntries)); }
  void SetNumEntries(int n) { Set16(OffHeaderNumEntries, static_cast<uint32_t>(n)); }
  EntryId GetEntryId(int i) const { return Get32(Entry(i) + OffEntryId); }
  void SetEntryId(int i, EntryId id) { Set32(Entry(i) + OffEntryId, id); }
  uint32_t GetEntryLen(int i) const { return Get32(Entry(i) + OffEntryLength); }
  void SetEntryLen(int i, uint32_t v) { Set32(Entry(i) + OffEntryLength, v); }
  void SetEntryOff(int i, uint32_t v) { Set32(Entry(i) + OffEntryOff, v); }
  // A fresh AppleDouble header with no entries.
  void AllocHeader();
  // Appends index entry i with the id, offset and length 0.
  void AllocEntry(int i, EntryId id);

 private:
  static int Entry(int i) { return SizeHeader + SizeEntry * i; }
};

class AppleFork {
 public:
  virtual ~AppleFork() = default;
  virtual int WillHandle(EntryId id) = 0;
  virtual void WriteOpen(EntryId id, Error* e) = 0;
  virtual void Write(const char* buf, int len, Error* e) = 0;
  virtual void WriteClose(Error* e) = 0;
};

class AppleForkSplit {
 public:
  enum State { BeforeEndOfHeader = 0, BeforeEndOfIndex = 1, StartingFork = 2, InFork = 3 };
  static constexpr int kMaxHandlers = 5;
  static constexpr int kMaxEntries = 1000;

  AppleForkSplit();
  void AddHandler(AppleFork* h);
  void Write(const char* buf, int len, Error* e);
  // Ends the stream: an entry, header or index cut short is an error.
  // Otherwise the splitter is ready for another stream, with no handlers.
  void Done(Error* e);

 private:
  void Reset();

  AppleFork* handler[kMaxHandlers] = {};
  int numHandlers = 0;
  AppleData header;
  uint32_t needed = SizeHeader;
  int numEntries = 0;
  int currentEntry = 0;
  AppleFork* currentHandler = nullptr;
  State state = BeforeEndOfHeader;
};

class AppleForkCombine : public AppleFork {
 public:
  enum State { Start = 0, Header = 1, Data = 2, Done = 3 };
  // Entry data beyond this many bytes moves from memory to a file.
  static constexpr int kMemoryLimit = 102400;

  AppleForkCombine();
  ~AppleForkCombine() override;
  int WillHandle(EntryId) override { return 1; }
  void WriteOpen(EntryId id, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  void WriteClose(Error* e) override;
  // The gathered entries as one stream: AppleSingle when a data fork is
  // among them, else AppleDouble.
  int Read(char* buf, int len, Error* e);
  bool IsSingle() const { return isSingle; }

 private:
  AppleData header;
  StrBuf data;
  int numEntries = 0;
  uint64_t dataLength = 0;
  bool isSingle = false;
  std::unique_ptr<FileSys> dataBack;
  State state = Start;
};

class DataFork : public AppleFork {
 public:
  explicit DataFork(FileIO* f) : file(f) {}
  int WillHandle(EntryId id) override { return id == EntryIdData; }
  void WriteOpen(EntryId, Error* e) override { file->Open(FOM_WRITE, e); }
  void Write(const char* buf, int len, Error* e) override { file->Write(buf, len, e); }
  void WriteClose(Error* e) override { file->Close(e); }

 private:
  FileIO* file;
};

class FileIOApple : public FileIO {
 public:
  FileIOApple();
  ~FileIOApple() override;

  void Set(const StrPtr& name) override;
  void Set(const StrPtr& name, Error* e) override;
  void SetIn(const std::shared_ptr<DirHandle>& dir, const std::string& name, Error* e = nullptr) override;
  void Open(FileOpenMode mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int len, Error* e) override;
  void Close(Error* e) override;
  int Stat() override;
  int64_t StatModTime() override;
  int64_t StatAccessTime() override;
  void StatModTimeHP(DateTimeHighPrecision* t) override;
  void Truncate(Error* e) override;
  void Truncate(offL_t, Error*) override {}
  void Chmod(FilePerm perm, Error* e) override;
  void ChmodTime(long long t, Error* e) override;
  void ChmodTimeHP(const DateTimeHighPrecision& t, Error* e) override;
  void Unlink(Error* e = nullptr) override;
  void Rename(FileSys* target, Error* e) override;
  bool HasOnlyPerm(FilePerm perm) override;

  // The two files on disk.
  FileIO* DataFile() { return data.get(); }
  FileIO* HeaderFile() { return header.get(); }

  using FileIO::ChmodTime;
  using FileSys::Chmod;
  using FileSys::Set;
  using FileSys::Write;

 private:
  // The data and header files take the settings a caller made on this one.
  void PassSettings();
  // And the limits of a file a server named (before any change or status
  // call of them).
  void PassLimits();

  std::unique_ptr<AppleForkSplit> split;
  std::unique_ptr<AppleForkCombine> combine;
  std::unique_ptr<DataFork> dataFork;
  std::unique_ptr<FileIO> data;
  std::unique_ptr<FileIO> header;
};
