// Delta transfer of received files: the answer to the server's chunk map
// of a path (which chunks the local copy lacks) and the assembly of the new
// file from the local copy's chunks and the chunks the server sends.
//
// The local copy a chunk map is made of is looked up like every other path
// the server names, a final link followed by the kernel beneath the root,
// so a chunk map never reads a file outside the workspace. The assembly
// reads the workspace file its handle opened, through the descriptor the
// handle holds, never by its name again.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/chunkmap.h"
#include "clientlib/sys/signaler.h"

namespace {

constexpr int kHashLength = 64;

std::string Text(const StrPtr &s) {
  return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// The chunk map of the file f names, read as binary.
bool LocalMap(FileSys *f, ChunkMap &map, Error *e) {
  clientServiceRace("chunk-map-read");
  f->Open(FOM_READ, e);
  if (e->Test())
    return false;
  map.Create(f, e);
  Error closeErr;
  f->Close(&closeErr);
  return !e->Test();
}

// Sends the missing hashes in messages of at most one buffer of hash text;
// the last carries the digest of the whole list.
void AnswerMissing(Client *client, VVarArray &missing, const StrPtr *index,
                   const StrPtr *confirm) {
  int n = missing.Count();
  int perMessage = std::max(1, FileSys::BufferSize() / kHashLength);
  MD5 listDigest;
  for (int first = 0; first < n; first += perMessage) {
    int count = std::min(perMessage, n - first);
    StrBuf data;
    for (int i = first; i < first + count; ++i)
      data.Append(&static_cast<ChunkMap::Chunk *>(missing.Get(i))->hash);
    listDigest.Update(data);
    client->SetVar("data", data);
    client->SetVar("total", StrNum(n));
    client->SetVar("count", StrNum(count));
    client->SetVar("status", "exists");
    client->SetVar("index", *index);
    if (first + count == n) {
      StrBuf digest;
      listDigest.Final(digest);
      client->SetVar("digest", digest);
    }
    if (confirm)
      client->Confirm(confirm);
  }
}

// The largest file assembled from chunks when the open declared no size.
constexpr int64_t kMaxUndeclaredFile = int64_t{4} << 30;

void ChunksDoNotFit(Client *client, ClientFile *cf, const StrBuf &reason,
                    Error *e) {
  e->Set(MsgClient::ChunksDoNotFit)
      << clientServerName(client) << cf->named << reason;
}

// The size of the local copy the handle holds, which its assembly reuses.
int64_t LocalCopySize(const ClientFile *cf) {
  struct stat copied {};
  return fstat(cf->localFd, &copied) == 0 ? copied.st_size : 0;
}

// Whether the server's map can make the file: every chunk within the
// chunker's sizes (only the last may be shorter than the minimum), one
// digest never with two sizes, and the whole exactly the declared size (or
// within kMaxUndeclaredFile without one). So no message of chunk data can
// be written past the file's end, nor more bytes than the map promised.
bool MapFits(Client *client, ClientFile *cf, ChunkMap &serverMap,
             int64_t declared, Error *e) {
  std::unordered_map<std::string, uint32_t> sizes;
  ChunkMap::Chunk c;
  int64_t total = 0;
  size_t index = 0, count = serverMap.ChunkCount();
  StrBuf reason;
  serverMap.ResetIterator();
  while (!reason.Length() && serverMap.GetNextChunk(c)) {
    bool last = ++index == count;
    auto [known, fresh] = sizes.emplace(Text(c.hash), c.size);
    total += c.size;
    if (!c.size || c.size > ChunkMap::GetCDCMaxSize() ||
        (!last && c.size < ChunkMap::GetCDCMinSize()))
      reason << "chunk " << StrNum(static_cast<int64_t>(index)) << " has "
             << StrNum(static_cast<int64_t>(c.size)) << " bytes";
    else if (!fresh && known->second != c.size)
      reason << "one chunk is named with two sizes";
    else if (total > (declared > 0 ? declared : kMaxUndeclaredFile))
      reason << "the chunks hold more than "
             << StrNum(declared > 0 ? declared : kMaxUndeclaredFile)
             << " bytes";
  }
  serverMap.ResetIterator();
  if (!reason.Length() && declared > 0 && total != declared)
    reason << "the chunks hold " << StrNum(total) << " bytes, not "
           << StrNum(declared);
  if (!reason.Length())
    return true;
  ChunksDoNotFit(client, cf, reason, e);
  return false;
}

// Fills the new file with every chunk of the server's map that the local
// copy holds, and records where each missing chunk goes. Every byte goes
// in through the file's budget (ClientFile::Put), a chunk repeated in the
// file written wherever it occurs within it.
void AssembleKnown(Client *client, ClientFile *cf, ChunkMap &serverMap,
                   Error *e) {
  cf->chunkOffsets =
      std::make_unique<std::map<std::string, ClientFile::MissingChunk>>();
  ChunkMap localMap;
  clientServiceRace("assembly-read");
  std::unique_ptr<FileSys> held = ClientSvc::ReadHeld(cf->localFd, cf->named);
  if (!held || !LocalMap(held.get(), localMap, e))
    return;
  // Reused already in this command, the local copy buys nothing again:
  // its chunks are then charged to the data received alone.
  cf->ReusesOnce(client, LocalCopySize(cf));
  std::unordered_map<std::string, ChunkMap::Chunk> local;
  ChunkMap::Chunk c;
  localMap.ResetIterator();
  while (localMap.GetNextChunk(c))
    local.emplace(Text(c.hash), c);
  clientServiceRace("assembly-read");
  std::unique_ptr<FileSys> copy = ClientSvc::ReadHeld(cf->localFd, cf->named);
  copy->Open(FOM_READ, e);
  if (e->Test())
    return;
  serverMap.ResetIterator();
  // What is recorded counts toward the command's memory limit as it grows.
  constexpr int kChunksPerMeasure = 4096;
  for (int n = 1; !e->Test() && serverMap.GetNextChunk(c); ++n) {
    auto have = local.find(Text(c.hash));
    if (have != local.end()) {
      cf->CopyIn(client, *copy, have->second.offset, have->second.size,
                 c.offset, e);
    } else {
      ClientFile::MissingChunk &missing = (*cf->chunkOffsets)[Text(c.hash)];
      missing.size = c.size;
      missing.offsets.push_back(c.offset);
    }
    if (n % kChunksPerMeasure == 0)
      client->HeldTooMuch(e);
  }
  Error closeErr;
  copy->Close(&closeErr);
}

// The whole local copy, unchanged, becomes the new file: only into a file
// nothing was written into yet, once, and through the file's budget like
// every other byte (so never past the size its open declared); the bytes
// copied.
int64_t CopyLocal(Client *client, ClientFile *cf, Error *e) {
  if (!cf->Untouched()) {
    e->Set(MsgClient::WriteOverBudget)
        << clientServerName(client) << cf->named
        << "the local copy is reused whole only into an empty file";
    return 0;
  }
  if (!cf->ReusesOnce(client, LocalCopySize(cf))) {
    e->Set(MsgClient::WriteOverBudget)
        << clientServerName(client) << cf->named
        << "the local copy is reused whole once per file in a command";
    return 0;
  }
  clientServiceRace("assembly-read");
  std::unique_ptr<FileSys> copy = ClientSvc::ReadHeld(cf->localFd, cf->named);
  if (!copy)
    return 0;
  copy->Open(FOM_READ, e);
  if (e->Test())
    return 0;
  cf->Assembled();
  int64_t copied = cf->CopyIn(client, *copy, 0, -1, 0, e);
  Error closeErr;
  copy->Close(&closeErr);
  return copied;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

CDCStats::~CDCStats() {
  if (q7debug.GetLevel(DT_DLTXFER) >= 3) {
    std::string text = Report();
    q7debug.printf("%s", text.c_str());
  }
}

CDCStats *CDCStats::GetHandle(Client *client, Error *e) {
  if (q7debug.GetLevel(DT_DLTXFER) < 1)
    return nullptr;
  StrRef name("cdcStats");
  Handlers *handles = client->GetHandlers();
  LastChance *held = handles->Get(&name, nullptr);
  if (auto *found = dynamic_cast<CDCStats *>(held))
    return found;
  // A server's handle of that name may be the very file this request
  // writes: it stays, and the statistics go uncounted.
  if (held)
    return nullptr;
  auto *made = new CDCStats;
  handles->Install(&name, made, e);
  if (e->Test()) {
    delete made;
    return nullptr;
  }
  return made;
}

std::string CDCStats::Report() const {
  // Sizes are printed whole: a transfer of several GiB must not wrap.
  int64_t saved = fileSize - (chunkMapSize + chunkSize);
  StrMs seconds(elapse_time);
  return "Delta Transfer stats:\n"
         "files/chunkmaps/chunks count+bytes:\n" +
         std::to_string(fileCount) + "+" + std::to_string(fileSize) + " " +
         std::to_string(chunkMapCount) + "+" + std::to_string(chunkMapSize) +
         " " + std::to_string(chunkCount) + "+" + std::to_string(chunkSize) +
         "\n" + std::to_string(saved < 0 ? -saved : saved) +
         (saved > 0 ? " fewer" : " more") +
         " bytes transferred\n"
         "Processing time: " +
         std::string(seconds.Text(), static_cast<size_t>(seconds.Length())) +
         "s\n";
}

CDCTimer::CDCTimer() : startMs(NowMs()) {}

CDCTimer::~CDCTimer() {
  if (stats)
    stats->elapse_time += NowMs() - startMs;
}

void clientChunksWhole(Client *client, ClientFile *cf, Error *e) {
  if (!cf->chunkOffsets)
    return;
  int64_t missing = 0;
  for (const auto &[hash, chunk] : *cf->chunkOffsets)
    missing += chunk.written ? 0 : 1;
  if (!missing)
    return;
  StrBuf reason;
  reason << StrNum(missing) << " of the "
         << StrNum(static_cast<int64_t>(cf->chunkOffsets->size()))
         << " chunks its map lacked locally never arrived";
  ChunksDoNotFit(client, cf, reason, e);
}

std::unique_ptr<ChunkMap> clientReceiveChunkMap(Client *client, Error *e) {
  StrPtr *handleName = client->GetVar("chunkMapHandle");
  StrPtr *bytes = client->GetVar("chunkMap");
  if (!handleName && !bytes) {
    client->GetVar("chunkMap", e);
    return nullptr;
  }
  std::unique_ptr<ClientVarHandle> parted;
  if (handleName) {
    LastChance *held = client->GetHandlers()->Get(handleName, e);
    if (e->Test())
      return nullptr;
    parted.reset(dynamic_cast<ClientVarHandle *>(held));
    // A map read from parts must be whole: every announced part, every
    // byte, nothing failed on the way.
    if (!bytes && (!parted || parted->IsError() || !parted->Complete())) {
      if (!parted)
        delete held;
      e->Set(MsgClient::DataOutOfBounds);
      return nullptr;
    }
  }
  StrPtr *source = bytes ? bytes : &parted->memStore;
  auto map = std::make_unique<ChunkMap>(source, e);
  if (e->Test())
    return nullptr;
  return map;
}

void clientChunkMap(Client *client, Error *e) {
  client->NewHandler();
  StrPtr *path = client->GetTransFname()->GetVar("path", e);
  StrPtr *index = client->GetVar("index", e);
  if (e->Test())
    return;
  CDCTimer timer;
  CDCStats *stats = CDCStats::GetHandle(client, e);
  if (e->Test())
    return;
  timer.Bind(stats);
  if (stats && q7debug.GetLevel(DT_DLTXFER) == 5)
    q7debug.printf("clientChunkMap: %s\n", path->Text());
  StrPtr *confirm = client->GetVar("confirm");
  std::unique_ptr<ChunkMap> serverMap = clientReceiveChunkMap(client, e);
  if (!serverMap)
    return;
  if (stats) {
    ++stats->chunkMapCount;
    stats->chunkMapSize += serverMap->GetBuf()->Length();
  }
  StrBuf status;
  int threshold = q7tunable.GetLevel("net.delta.transfer.threshold");
  ClientTempFiles *temps = nullptr;
  ClientSvc::Resolved local;
  std::unique_ptr<FileSys> localFile;
  struct stat found {};
  if (!q7tunable.GetLevel("net.delta.transfer.minsize") || !threshold) {
    status.Set("Delta Transfer disabled");
  } else if (!ClientSvc::Resolve(client, *path, ClientSvc::ThroughHeld, local,
                                 e) ||
             !(localFile.reset(ClientSvc::FileFor(client, local, FST_BINARY,
                                                  ClientSvc::ThroughLink, e)),
               localFile)) {
    // The error text becomes the answer; the error stays for the
    // dispatcher to report.
  } else if ((local.entry ? fstat(local.entry->Fd(), &found)
                          : fstatat(local.dir->Fd(), local.name.c_str(),
                                    &found, AT_SYMLINK_NOFOLLOW)) != 0) {
    status.Set("missing");
  } else if ((temps = ClientTempFiles::GetHandle(client, e, true))) {
    StrBuf verify;
    serverMap->GetVerifyHash(verify);
    if (!verify.Length()) {
      status.Set("Empty chunk map veryfy hash");
    } else {
      FileSys *kept =
          temps->Put(client, *path, serverMap->GetBuf()->Length(), e);
      if (kept) {
        // Written by the object that removes it (an interrupt too), made
        // exclusively and readable by the user alone: the map tells what
        // a workspace file holds.
        kept->Perms(FPM_RWO);
        kept->Open(FOM_WRITE, e);
        if (!e->Test())
          kept->Write(serverMap->GetBuf(), e);
        Error closeErr;
        kept->Close(e->Test() ? &closeErr : e);
      }
      ChunkMap localMap;
      if (!e->Test() && LocalMap(localFile.get(), localMap, e)) {
        std::unique_ptr<VVarArray> missing(serverMap->Diff(localMap, e));
        int64_t n = missing->Count();
        int64_t t = static_cast<int64_t>(serverMap->ChunkCount());
        if (e->Test()) {
        } else if (n == 0) {
          client->SetVar("status", "same");
          client->SetVar("index", *index);
          if (confirm)
            client->Confirm(confirm);
          return;
        } else if (t * threshold < n * 100) {
          status << "net.delta.transfer.threshold set/actual " << threshold
                 << "/" << StrNum(n * 100 / t);
        } else {
          AnswerMissing(client, *missing, index, confirm);
          return;
        }
      }
    }
  }
  if (!status.Length()) {
    if (e->Test())
      e->Fmt(status);
    else
      status.Set("Client error");
    // One line: the formatted error ends with a newline.
    while (status.Length() && status.Text()[status.Length() - 1] == '\n')
      status.SetLength(status.Length() - 1);
  }
  client->SetVar("index", *index);
  client->SetVar("status", status);
  if (confirm)
    client->Confirm(confirm);
}

void clientWriteFileChunks(Client *client, Error *e) {
  StrPtr *handle = client->GetVar("handle", e);
  StrPtr *path = client->GetTransFname()->GetVar("path", e);
  ClientFile *cf = nullptr;
  if (!e->Test())
    cf = dynamic_cast<ClientFile *>(client->GetHandlers()->Get(handle, e));
  if (e->Test() || !cf || cf->IsError() || !cf->HasFile()) {
    if (e->Test()) {
      if (cf)
        cf->SetError();
      client->OutputError(e);
    }
    return;
  }
  CDCTimer timer;
  CDCStats *stats = CDCStats::GetHandle(client, e);
  if (e->Test()) {
    cf->SetError();
    client->OutputError(e);
    return;
  }
  timer.Bind(stats);
  StrPtr *hash = client->GetVar("hash");
  StrPtr *data = client->GetVar("data");
  if (hash && data) {
    if (stats) {
      ++stats->chunkCount;
      stats->chunkSize += data->Length();
    }
    client->AddRecvStats(0, data->Length());
    if (q7tunable.GetLevel("filesys.client.nullsync"))
      return;
    cf->Received(data->Length());
    if (!cf->localCopy) {
      // Chunks are asked for only against a local copy: without one they
      // cannot make the file, which is refused rather than committed
      // without them.
      StrBuf reason("there is no local copy to assemble it from");
      ChunksDoNotFit(client, cf, reason, e);
    } else if (!cf->chunkOffsets) {
      ClientTempFiles *temps = ClientTempFiles::GetHandle(client, e, false);
      std::unique_ptr<FileSys> kept =
          temps ? temps->GetRemove(*path) : nullptr;
      if (!kept) {
        // Chunks with no map to place them by cannot make the file; it is
        // refused rather than committed with holes.
        e->Set(MsgClient::DataOutOfBounds);
      } else {
        ChunkMap serverMap;
        serverMap.Read(kept->Path(), e);
        kept.reset();
        cf->Assembled();
        // Every chunk lands inside the announced size, so the file is never
        // cut after assembly: cutting at the last position written would
        // drop the chunks placed after it.
        offL_t hint = cf->Declared();
        if (!e->Test() && stats) {
          ++stats->fileCount;
          stats->fileSize += serverMap.GetFileSize();
        }
        if (!e->Test() && MapFits(client, cf, serverMap, hint, e))
          AssembleKnown(client, cf, serverMap, e);
      }
    }
    if (!e->Test() && cf->chunkOffsets) {
      auto where = cf->chunkOffsets->find(Text(*hash));
      if (where != cf->chunkOffsets->end() &&
          data->Length() != static_cast<int64_t>(where->second.size)) {
        StrBuf reason;
        reason << StrNum(static_cast<int64_t>(data->Length()))
               << " bytes of data for a chunk of "
               << StrNum(static_cast<int64_t>(where->second.size));
        ChunksDoNotFit(client, cf, reason, e);
      } else if (where != cf->chunkOffsets->end()) {
        for (int64_t offset : where->second.offsets) {
          cf->Seek(offset, e);
          if (e->Test() ||
              !cf->Put(client, data->Text(), data->Length(), e))
            break;
        }
        if (!e->Test())
          where->second.written = true;
      }
    }
  } else if (cf->localCopy) {
    int64_t copied = CopyLocal(client, cf, e);
    if (stats) {
      ++stats->fileCount;
      stats->fileSize += copied;
    }
  }
  if (e->Test()) {
    cf->SetError();
    client->OutputError(e);
  }
}
