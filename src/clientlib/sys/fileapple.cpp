/*
 * Translates between one AppleSingle or AppleDouble stream and a pair of files, the data file and
 * a header file whose name has "%" in front. On writing, the splitter parses the stream and hands
 * each entry to the first handler that accepts it; entries given to the combiner are held until
 * `Close` writes them to the header file. On reading, `Open` loads the header file and, if that
 * holds no data entry, the data file into the combiner, and `Read` then serves the joined stream.
 * The combiner must have received its entries in full before its first `Read`, which fixes the
 * index.
 */
#include "clientlib/sys/fileapple.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "clientlib/support/datetime.h"
#include "clientlib/support/error.h"

namespace {

const ErrorId kBadHeader = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "Bad AppleSingle/Double header."};
const ErrorId kCorrupted = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "AppleSingle/Double corrupted."};
const ErrorId kNoHandler = {ErrorId::Pack(E_FATAL, 0, 0, 0, 0), "Missing AppleSingle/Double handler."};
const ErrorId kPremature = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "Premature end of AppleSingle/Double data."};
const ErrorId kWriteHeader = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "Unable to write AppleDouble Header."};
const ErrorId kReadHeader = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "Unable to read AppleDouble Header."};
const ErrorId kReadData = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "Unable to read AppleDouble Data."};

// Falls back to 4096 when no positive size is configured, since an empty buffer would make the
// copy loops stop at once.
int PieceSize() {
  int n = FileSys::BufferSize();
  return n > 0 ? n : 4096;
}

}  // namespace

// AppleData

uint32_t AppleData::Get16(int off) const {
  if (off < 0 || off + 2 > Length()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(Text()) + off;
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

// Space is never added here: a write outside the buffer is dropped, so the header or entry has to
// be allocated first.
void AppleData::Set16(int off, uint32_t v) {
  if (off < 0 || off + 2 > Length()) return;
  auto* p = reinterpret_cast<unsigned char*>(Text()) + off;
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

uint32_t AppleData::Get32(int off) const {
  if (off < 0 || off + 4 > Length()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(Text()) + off;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         p[3];
}

void AppleData::Set32(int off, uint32_t v) {
  if (off < 0 || off + 4 > Length()) return;
  auto* p = reinterpret_cast<unsigned char*>(Text()) + off;
  // The shift runs 24, 16, 8, 0, which puts the highest byte first.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Starts out as AppleDouble; the combiner changes the magic number later if a data entry turns up.
void AppleData::AllocHeader() {
  Clear();
  std::memset(Alloc(SizeHeader), 0, SizeHeader);
  SetMagic(MagicAppleDouble);
  SetVersion(MagicVersion);
}

// Entries have to be allocated in rising order. A gap before entry i is filled with zeros, but
// anything from its position onwards is cut off, so allocating an earlier entry again drops the
// later ones.
void AppleData::AllocEntry(int i, EntryId id) {
  int at = SizeHeader + SizeEntry * i;
  if (Length() < at) std::memset(Alloc(at - Length()), 0, static_cast<size_t>(at - Length()));
  SetLength(at);
  std::memset(Alloc(SizeEntry), 0, SizeEntry);
  SetEntryId(i, id);
}

// AppleForkSplit

AppleForkSplit::AppleForkSplit() = default;

// Order counts, because the first handler that accepts an entry gets it. A handler beyond
// `kMaxHandlers` is not added.
void AppleForkSplit::AddHandler(AppleFork* h) {
  if (numHandlers < kMaxHandlers) handler[numHandlers++] = h;
}

// The handlers go too, so they must be added again before the next stream.
void AppleForkSplit::Reset() {
  numHandlers = 0;
  state = BeforeEndOfHeader;
  needed = SizeHeader;
  header.Clear();
  numEntries = 0;
  currentEntry = 0;
  currentHandler = nullptr;
}

// A state machine that accepts the stream in pieces of any size and keeps its place in `state` and
// `needed` between calls. Entry bodies are taken back to back in index order; the offsets in the
// index are not consulted.
void AppleForkSplit::Write(const char* buf, int len, Error* e) {
  if (e->Test() || len < 0) return;
  for (;;) {
    switch (state) {
      case BeforeEndOfHeader:
      case BeforeEndOfIndex: {
        // With no entries the index needs 0 bytes, so this step is passed without waiting for
        // input.
        if (needed > 0) {
          if (len == 0) return;
          // Compared as unsigned 32-bit values, since `needed` can exceed the range of an `int`;
          // the result is at most `len` and so fits.
          int n = static_cast<int>(std::min<uint32_t>(needed, static_cast<uint32_t>(len)));
          header.Append(buf, n);
          buf += n;
          len -= n;
          needed -= static_cast<uint32_t>(n);
          if (needed > 0) return;
        }
        if (state == BeforeEndOfHeader) {
          numEntries = header.GetNumEntries();
          uint32_t magic = header.GetMagic();
          // The entry count is checked before it is used to size the index, which limits how much
          // the header buffer can grow.
          if (header.GetVersion() != MagicVersion || (magic != MagicAppleSingle && magic != MagicAppleDouble) ||
              numEntries > kMaxEntries) {
            e->Set(kBadHeader);
            return;
          }
          needed = static_cast<uint32_t>(SizeEntry * numEntries);
          state = BeforeEndOfIndex;
        } else {
          currentEntry = 0;
          state = StartingFork;
        }
        break;
      }
      case StartingFork: {
        // All entries are complete, so a byte that still follows belongs to none of them.
        if (currentEntry >= numEntries) {
          if (len > 0) e->Set(kCorrupted);
          return;
        }
        EntryId id = header.GetEntryId(currentEntry);
        currentHandler = nullptr;
        for (int i = 0; i < numHandlers && !currentHandler; ++i) {
          if (handler[i]->WillHandle(id)) currentHandler = handler[i];
        }
        if (!currentHandler) {
          e->Set(kNoHandler);
          return;
        }
        currentHandler->WriteOpen(id, e);
        if (e->Test()) return;
        needed = header.GetEntryLen(currentEntry);
        state = InFork;
        break;
      }
      // Runs even when no input is left, so an entry of length 0 is opened and closed within the
      // same call. Staying in this state after `Write` therefore means that bytes are missing,
      // which `Done` relies on.
      case InFork: {
        int n = static_cast<int>(std::min<uint32_t>(needed, static_cast<uint32_t>(len)));
        if (n > 0) {
          currentHandler->Write(buf, n, e);
          if (e->Test()) return;
          buf += n;
          len -= n;
          needed -= static_cast<uint32_t>(n);
        }
        if (needed > 0) return;
        currentHandler->WriteClose(e);
        if (e->Test()) return;
        ++currentEntry;
        state = StartingFork;
        break;
      }
    }
  }
}

// Must follow the last `Write`, as only here can a short stream be noticed. Success ends in
// `Reset`, which also forgets the handlers.
void AppleForkSplit::Done(Error* e) {
  if (e->Test()) return;
  if (state == InFork) {
    // The handler was opened for this entry, so it gets its close call before the failure is
    // recorded.
    currentHandler->WriteClose(e);
    e->Set(kPremature);
    return;
  }
  // A stream that stopped inside its header or index is cut short too; one
  // that never started is simply empty.
  if (header.Length() > 0 && state != StartingFork) {
    e->Set(kPremature);
    return;
  }
  Reset();
}

// AppleForkCombine

AppleForkCombine::AppleForkCombine() { header.AllocHeader(); }

AppleForkCombine::~AppleForkCombine() = default;

// A data entry turns the result into AppleSingle, since the stream then carries the data itself.
// The entry takes slot `numEntries`, which moves on only in `WriteClose`.
void AppleForkCombine::WriteOpen(EntryId id, Error*) {
  if (id == EntryIdData) isSingle = true;
  header.AllocEntry(numEntries, id);
  dataLength = 0;
}

// Appends the bytes of all entries to one common store, first in memory and later in a temporary
// file. The index alone tells where one entry ends and the next begins.
void AppleForkCombine::Write(const char* buf, int len, Error* e) {
  if (len <= 0) return;
  // The limit is tested before the new piece is added, so memory may exceed it by one piece; the
  // next write then moves everything to the file. From there on later entries go to the file as
  // well.
  if (!dataBack && data.Length() > kMemoryLimit) {
    dataBack = FileSys::CreateUPtr(FST_BINARY);
    dataBack->SetDeleteOnClose();
    dataBack->MakeGlobalTemp();
    dataBack->Perms(FPM_RWO);
    dataBack->Open(FOM_WRITE, e);
    if (e->Test()) return;
    dataBack->Write(data.Text(), data.Length(), e);
    data.Clear();
  }
  if (dataBack) {
    dataBack->Write(buf, len, e);
  } else {
    data.Append(buf, len);
  }
  // Counted in 64 bits so that an entry too long for the format is noticed in `WriteClose` instead
  // of wrapping round.
  dataLength += static_cast<uint64_t>(len);
}

void AppleForkCombine::WriteClose(Error* e) {
  if (dataLength > 0xFFFFFFFFu) {
    // The format holds 32-bit lengths; a longer entry cannot be described.
    e->Set(kCorrupted);
    return;
  }
  header.SetEntryLen(numEntries, static_cast<uint32_t>(dataLength));
  ++numEntries;
}

// Fills the buffer across state changes, so a result shorter than `len` means the end of the
// stream or an error. The first call with a positive `len` finishes the header, so no entry may be
// added after it.
int AppleForkCombine::Read(char* buf, int len, Error* e) {
  int done = 0;
  while (done < len) {
    switch (state) {
      case Start: {
        // The first body starts right after the index and each further one where the previous
        // ends: if header and index took 50 bytes, lengths 10 and 5 would give offsets 50 and 60.
        uint64_t off = SizeHeader + static_cast<uint64_t>(SizeEntry) * numEntries;
        for (int i = 0; i < numEntries; ++i) {
          if (off > 0xFFFFFFFFu) {
            e->Set(kCorrupted);
            return 0;
          }
          header.SetEntryOff(i, static_cast<uint32_t>(off));
          off += header.GetEntryLen(i);
        }
        header.SetNumEntries(numEntries);
        if (isSingle) header.SetMagic(MagicAppleSingle);
        if (dataBack) {
          // The temporary file was open for writing; it is closed and opened again to read from
          // its start.
          dataBack->Close(e);
          if (!e->Test()) dataBack->Open(FOM_READ, e);
          if (e->Test()) return 0;
        }
        // While writing, this counted the bytes of an entry; from here on it is the read position,
        // first in the header and then, from zero again, in the memory store.
        dataLength = 0;
        state = Header;
        break;
      }
      case Header: {
        int n = std::min(len - done, header.Length() - static_cast<int>(dataLength));
        std::memcpy(buf + done, header.Text() + dataLength, static_cast<size_t>(n));
        done += n;
        dataLength += static_cast<uint64_t>(n);
        if (static_cast<int>(dataLength) >= header.Length()) {
          state = Data;
          dataLength = 0;
        }
        break;
      }
      case Data: {
        int n;
        if (dataBack) {
          n = dataBack->Read(buf + done, len - done, e);
          // The error outweighs bytes already copied in this call, such as the end of the header:
          // they are not reported.
          if (e->Test()) return -1;
        } else {
          n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(len - done), data.Length() - dataLength));
          std::memcpy(buf + done, data.Text() + dataLength, static_cast<size_t>(n));
          dataLength += static_cast<uint64_t>(n);
        }
        if (n <= 0) {
          state = Done;
          break;
        }
        done += n;
        break;
      }
      // The state is never left again, so later reads return 0.
      case Done:
        return done;
    }
  }
  return done;
}

// FileIOApple

FileIOApple::FileIOApple()
    : split(std::make_unique<AppleForkSplit>()),
      combine(std::make_unique<AppleForkCombine>()),
      data(std::make_unique<FileIOBinary>()),
      header(std::make_unique<FileIOBinary>()) {}

// Cleaned up here because both member files are destroyed before a base class destructor runs.
FileIOApple::~FileIOApple() {
  Deregister();
  Cleanup();
}

void FileIOApple::Set(const StrPtr& name) {
  FileSys::Set(name);
  data->Set(path);
  // Named by nothing: the header is nothing either, never a "%" of the
  // current folder.
  if (path.Length() == 0) {
    header->Set(path);
    return;
  }
  const char* s = path.Text();
  const char* slash = std::strrchr(s, '/');
  // Counts the slash as part of the folder: for "a/b.txt" it is 2, which gives the header name
  // "a/%b.txt". Without a slash it is 0 and the "%" comes first.
  int dirLen = slash ? static_cast<int>(slash - s) + 1 : 0;
  StrBuf h(StrRef(s, dirLen));
  h.Append("%", 1);
  h.Append(s + dirLen, path.Length() - dirLen);
  header->Set(h);
}

void FileIOApple::Set(const StrPtr& name, Error* e) {
  FileSys::Set(name, e);
  // Goes through the other form so that both file names are derived in one place.
  if (!e->Test()) Set(path);
}

void FileIOApple::SetIn(const std::shared_ptr<DirHandle>& dir, const std::string& name, Error* e) {
  FileIO::SetIn(dir, name, e);
  // Without a held folder there is no entry to look up, so the two files keep the names they have.
  if (!IsHeld()) return;
  // Both files are entries of the same held folder: the header is found
  // there by its own name, never by editing a path text.
  data->SetIn(dir, name, e);
  header->SetIn(dir, "%" + name, e);
}

// Called at each `Open`, so that type, permissions and time set on this object after naming still
// reach both files.
void FileIOApple::PassSettings() {
  int exec = type & FST_M_EXEC;
  for (FileIO* f : {data.get(), header.get()}) {
    f->type = static_cast<FileSysType>(FST_BINARY | exec);
    f->Perms(perms);
    f->ModTime(modTime);
  }
  // The header file is data, never a program.
  header->type = FST_BINARY;
  PassLimits();
}

void FileIOApple::PassLimits() {
  // What holds for a file named by a server holds for both of its files: a
  // mode or time change never reaches a file shared under another name.
  for (FileIO* f : {data.get(), header.get()}) {
    f->serverNamed = serverNamed;
    f->noFollowLinks = noFollowLinks;
  }
  // The file a lookup found is the data file; its header is found beside
  // it by its own name.
  if (heldFile) data->HoldIdentity(heldDev, heldIno);
}

// Opening for writing touches neither file itself and only lines up the handlers. Opening for
// reading does all the file input at once, so failures in either file appear here and not in
// `Read`.
void FileIOApple::Open(FileOpenMode m, Error* e) {
  mode = m;
  PassSettings();
  if (m != FOM_READ) {
    if (!dataFork) dataFork = std::make_unique<DataFork>(data.get());
    // Added before the combiner so that it is asked first about each entry.
    split->AddHandler(dataFork.get());
    split->AddHandler(combine.get());
    return;
  }
  split->AddHandler(combine.get());
  std::vector<char> buf(static_cast<size_t>(PieceSize()));
  header->Open(FOM_READ, e);
  if (e->Test()) {
    e->Set(kReadHeader);
    return;
  }
  for (;;) {
    int n = header->Read(buf.data(), static_cast<int>(buf.size()), e);
    if (n <= 0 || e->Test()) break;
    split->Write(buf.data(), n, e);
    if (e->Test()) break;
  }
  // Finds a header file that was cut short, and resets the splitter for its next use.
  split->Done(e);
  Error closeErr;
  header->Close(&closeErr);
  // If the header file already held a data entry, the stream is complete and the data file is left
  // unread.
  if (e->Test() || combine->IsSingle()) return;
  data->Open(FOM_READ, e);
  if (e->Test()) {
    e->Set(kReadData);
    return;
  }
  // The data file has no index of its own, so its bytes are added as one more entry, the last one.
  // That also makes the joined stream AppleSingle.
  combine->WriteOpen(EntryIdData, e);
  for (;;) {
    int n = data->Read(buf.data(), static_cast<int>(buf.size()), e);
    if (n <= 0 || e->Test()) break;
    combine->Write(buf.data(), n, e);
    if (e->Test()) break;
  }
  if (!e->Test()) combine->WriteClose(e);
  data->Close(&closeErr);
}

void FileIOApple::Write(const char* buf, int len, Error* e) { split->Write(buf, len, e); }

int FileIOApple::Read(char* buf, int len, Error* e) { return combine->Read(buf, len, e); }

void FileIOApple::Close(Error* e) {
  // After reading there is nothing to close, as `Open` closed the files it read. Setting the mode
  // below makes a second `Close` end here too.
  if (mode == FOM_READ) return;
  mode = FOM_READ;
  // A stream that failed or stopped short gets no header file: what is
  // there would describe entries that never fully arrived.
  if (e->Test()) return;
  // Has to come before the header file is opened, because a stream that stopped short is only
  // detected here.
  split->Done(e);
  if (e->Test()) return;
  header->Open(FOM_WRITE, e);
  if (e->Test()) {
    e->Set(kWriteHeader);
    return;
  }
  std::vector<char> buf(static_cast<size_t>(PieceSize()));
  for (;;) {
    int n = combine->Read(buf.data(), static_cast<int>(buf.size()), e);
    if (n <= 0 || e->Test()) break;
    header->Write(buf.data(), n, e);
    if (e->Test()) break;
  }
  Error closeErr;
  // A failed close counts only if nothing failed before; otherwise the earlier error is the one
  // the caller gets.
  header->Close(e->Test() ? &closeErr : e);
}

int FileIOApple::Stat() {
  PassLimits();
  // The flags of both files are merged, so a flag set for either one is set in the result.
  return header->Stat() | data->Stat();
}

int64_t FileIOApple::StatModTime() {
  PassLimits();
  // The pair is as new as its newer file: times 100 and 250 give 250.
  return std::max(header->StatModTime(), data->StatModTime());
}

int64_t FileIOApple::StatAccessTime() {
  PassLimits();
  return std::max(header->StatAccessTime(), data->StatAccessTime());
}

void FileIOApple::StatModTimeHP(DateTimeHighPrecision* t) {
  PassLimits();
  DateTimeHighPrecision a, b;
  header->StatModTimeHP(&a);
  data->StatModTimeHP(&b);
  *t = a.Compare(b) >= 0 ? a : b;
}

void FileIOApple::Truncate(Error* e) {
  PassLimits();
  header->Truncate(e);
  data->Truncate(e);
}

void FileIOApple::Chmod(FilePerm perm, Error* e) {
  PassLimits();
  header->Chmod(perm, e);
  data->Chmod(perm, e);
}

void FileIOApple::ChmodTime(long long t, Error* e) {
  PassLimits();
  header->ChmodTime(t, e);
  data->ChmodTime(t, e);
}

void FileIOApple::ChmodTimeHP(const DateTimeHighPrecision& t, Error* e) {
  PassLimits();
  header->ChmodTimeHP(t, e);
  data->ChmodTimeHP(t, e);
}

void FileIOApple::Unlink(Error* e) {
  PassLimits();
  header->Unlink(e);
  data->Unlink(e);
}

// One file with other permissions is enough to make the answer false.
bool FileIOApple::HasOnlyPerm(FilePerm perm) {
  PassLimits();
  return header->HasOnlyPerm(perm) && data->HasOnlyPerm(perm);
}

// Moves the header first and the data second, and takes the first move back if the second fails.
void FileIOApple::Rename(FileSys* target, Error* e) {
  FileIOApple* other = (target->GetType() & FST_M_APPLE) ? dynamic_cast<FileIOApple*>(target) : nullptr;
  std::unique_ptr<FileIOApple> temp;
  // A target of another class has no header file of its own, so a temporary object derives one
  // from the target's name.
  if (!other) {
    temp = std::make_unique<FileIOApple>();
    temp->SetSame(*target);
    other = temp.get();
  }
  // Noted before the move so that the setting can be put back if the header has to return.
  bool headerTemp = header->IsDeleteOnClose() != 0;
  header->Rename(other->header.get(), e);
  if (e->Test()) return;
  data->Rename(other->data.get(), e);
  if (e->Test()) {
    // Never half a file: the header goes back under its own name, with
    // its data (and, for a temporary file, to go as its data does).
    Error back;
    // Uses its own error object, so the caller still sees why the data could not be moved.
    other->header->Rename(header.get(), &back);
    if (headerTemp) header->SetDeleteOnClose();
    return;
  }
  ClearDeleteOnClose();
}
