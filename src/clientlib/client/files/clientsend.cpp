// Sending a workspace file to the server: the unchanged check by digest,
// then the file whole in buffer-size messages or, for a large file the
// server holds an earlier revision of, only the chunks the server lacks.
//
// The file is read only after the confinement check; a link in the last
// component is followed by the kernel beneath the root unless the file is
// sent as a link (its target text). Everything sent is read from the file
// opened once: the chunk map and the chunks through that open file's own
// descriptor, never by its name again.
#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientscript.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/chunkmap.h"

namespace {

constexpr int kEarlyReturn =
    static_cast<int>(ClientScriptAction::EARLY_RETURN);

// The variables every chunk-map and chunk message carries.
constexpr const char *kDepotVars[] = {"depotFile", "depotRev", "depotChange",
                                      "lbrChange", "chunkToken", "index"};

struct DepotVars {
  StrBuf values[std::size(kDepotVars)];

  bool Read(Client *client, Error *e) {
    for (size_t i = 0; i < std::size(kDepotVars); ++i)
      if (StrPtr *v = client->GetVar(kDepotVars[i], e))
        values[i].Set(*v);
    return !e->Test();
  }
  void Set(Client *client) const {
    for (size_t i = 0; i < std::size(kDepotVars); ++i)
      client->SetVar(kDepotVars[i], values[i]);
  }
};

// The file the send's lookup found, as a mode change expects it: the
// change reaches that file only, never what took its name since.
struct stat SentFile(FileSys *f) {
  struct stat st {};
  st.st_dev = static_cast<dev_t>(f->heldDev);
  st.st_ino = static_cast<ino_t>(f->heldIno);
  return st;
}

// A mode change after a send, through the one door of mode changes.
void ChangeSentMode(Client *client, FileSys *f, const StrPtr &perms,
                    const StrPtr *time, Error *e) {
  struct stat sent = SentFile(f);
  ClientSvc::ModeAsk ask;
  ask.shown.Set(*f->Path());
  if (!f->heldDir) {
    e->Set(MsgClient::NotUnderPath) << ask.shown << client->GetClientPath();
    return;
  }
  ask.dir = f->heldDir;
  ask.name = f->AtName();
  ask.type = f->GetType();
  ask.expect = f->heldFile ? &sent : nullptr;
  ask.time = time;
  ask.times = e;
  ClientSvc::ChangeMode(client, ask, perms, e);
}

// Applies "perms" after a send or an unchanged answer; "reopen" makes
// the file writable instead (servers of level 42 and above).
void AfterSend(Client *client, FileSys *f, Error *e) {
  StrPtr *perms = client->GetVar("perms");
  bool reopen = client->GetVar("reopen") != nullptr;
  int level = client->GetServerProtocol();
  if (perms && (level <= 41 || !reopen))
    ChangeSentMode(client, f, *perms, nullptr, e);
  else if (level >= 42 && reopen)
    ChangeSentMode(client, f, StrRef("rw"), nullptr, e);
}

// The server already holds this content: digest text to answer with and
// the variable it goes in; empty when the file changed or cannot be read.
std::pair<StrBuf, const char *> Unchanged(Client *client, FileSys *f,
                                          Error *e) {
  StrPtr *serverDigest = client->GetVar("serverDigest");
  if (StrPtr *digestType = client->GetVar("digestType")) {
    StrBuf digest;
    Error own;
    f->ComputeDigest(clientFileDigestType(digestType), &digest, &own);
    if (!own.Test() && serverDigest && digest == *serverDigest)
      return {digest, "sha"};
  }
  StrPtr *pending = client->GetVar("pendingDigest");
  if (!serverDigest && !pending)
    return {};
  // The server holds Unicode text in UTF-8: it is digested in that form.
  f->Translator(ClientSvc::XCharset(client, ClientSvc::FromClient));
  StrBuf digest;
  f->Digest(&digest, e);
  if (e->Test())
    return {};
  if ((serverDigest && digest == *serverDigest) ||
      (pending && digest == *pending))
    return {digest, "digest"};
  return {};
}

// The client's chunk map of the file, sent to the server in buffer-size
// pieces; md5 sees every byte of the file on the way. False when an
// extension's debug hook skipped it (nothing sent, md5 untouched).
bool SendChunkMap(Client *client, FileSys *opened, const StrPtr *func,
                  ChunkMap &map, MD5 *md5, int64_t fileSize, Error *e) {
  if (chunkSendDebugHook(client, "ClientSendFileChunkMapBegin",
                         "clientSendFileChunkMap", e) == kEarlyReturn)
    return false;
  if (e->Test())
    return true;
  DepotVars vars;
  if (!vars.Read(client, e))
    return true;
  std::unique_ptr<FileSys> f = ClientSvc::ReadHeld(opened->GetFd(), *client->GetVar("path"));
  f->Open(FOM_READ, e);
  if (e->Test())
    return true;
  map.Create(f.get(), e, md5);
  Error closeErr;
  f->Close(&closeErr);
  if (e->Test())
    return true;
  const StrPtr *bytes = map.GetBuf();
  MD5 mapDigest;
  mapDigest.Update(*bytes);
  int piece = FileSys::BufferSize();
  for (int at = 0; at < bytes->Length() && !e->Test(); at += piece) {
    int n = std::min(piece, bytes->Length() - at);
    client->SetVar("data", StrRef(bytes->Text() + at, n));
    vars.Set(client);
    if (at + n == bytes->Length()) {
      client->SetVar("fileSize", StrNum(fileSize));
      StrBuf digest;
      mapDigest.Final(digest);
      client->SetVar("digest", digest);
    }
    client->Invoke(func->Text());
  }
  return true;
}

// The chunks of the client's map that the server lacks; false (and
// nothing sent) when too many are missing for a delta to pay.
bool SendChunks(Client *client, FileSys *opened, ChunkMap &clientMap,
                ChunkMap &serverMap, std::unique_ptr<ClientProgressReport> &progress,
                Error *e) {
  int threshold = q7tunable.GetLevel("net.delta.transfer.threshold");
  std::unique_ptr<VVarArray> missing(clientMap.Diff(serverMap, e));
  int64_t t = static_cast<int64_t>(clientMap.ChunkCount());
  int64_t n = e->Test() ? t : missing->Count();
  if (!threshold || n * 100 > t * threshold)
    return false;
  chunkSendDebugHook(client, "ClientSendFileChunkedBegin",
                     "clientSendFileChunked", e);
  if (e->Test())
    return true;
  DepotVars vars;
  StrPtr *func = client->GetVar("chunkWrite");
  StrPtr *handle = client->GetVar("handle");
  if (!vars.Read(client, e))
    return true;
  if (ClientProgress *indicator = client->GetUi()->CreateProgress(1, n)) {
    progress = std::make_unique<ClientProgressReport>(indicator);
    progress->Description(*client->GetVar("path"));
    progress->Units(5);
    progress->Total(static_cast<long>(n));
  }
  std::unique_ptr<FileSys> f = ClientSvc::ReadHeld(opened->GetFd(), *client->GetVar("path"));
  f->Open(FOM_READ, e);
  StrBuf data;
  for (int i = 0; i < n && !e->Test() && !client->Dropped(); ++i) {
    if (chunkSendDebugHook(client, "ClientSendFileChunkedLoop",
                           "clientSendFileChunked", e) == kEarlyReturn ||
        e->Test())
      break;
    auto *chunk = static_cast<ChunkMap::Chunk *>(missing->Get(i));
    f->Seek(chunk->offset, e);
    if (e->Test())
      break;
    data.Clear();
    char *into = data.Alloc(static_cast<int>(chunk->size));
    int got = 0;
    while (got < static_cast<int>(chunk->size) && !e->Test()) {
      int r = f->Read(into + got, static_cast<int>(chunk->size) - got, e);
      if (r <= 0)
        break;
      got += r;
    }
    data.SetLength(got);
    if (e->Test())
      break;
    client->SetVar("data", data);
    vars.Set(client);
    client->SetVar("offset", StrNum(chunk->offset));
    client->SetVar("size", StrNum(static_cast<int64_t>(chunk->size)));
    client->SetVar("hash", chunk->hash);
    client->SetVar("hashType", "0");
    client->SetVar("compression", "0");
    if (handle)
      client->SetVar("handle", *handle);
    client->Invoke(func->Text());
    client->AddSendStats(0, got);
    if (progress)
      progress->Position(i, e->Test() ? CPP_FAILDONE : CPP_NORMAL);
  }
  Error closeErr;
  f->Close(&closeErr);
  if (progress)
    progress->Position(static_cast<long>(n), CPP_DONE);
  return true;
}

void clientSendFileWhole(Client *client,
                         std::unique_ptr<ClientProgressReport> &progress,
                         FileSys *f, MD5 *md5, int64_t &sent, int64_t size,
                         bool sendDigest, const StrPtr &handle,
                         const StrPtr &write, const StrPtr &path, Error *e) {
  if (ClientProgress *indicator = client->GetUi()->CreateProgress(1, size)) {
    progress = std::make_unique<ClientProgressReport>(indicator);
    progress->Description(path);
    progress->Units(3);
    progress->Total(static_cast<long>(size / 1024));
  }
  int bufSize = FileSys::BufferSize();
  std::unique_ptr<char[]> buf(new char[bufSize]);
  while (!client->Dropped()) {
    int n = f->Read(buf.get(), bufSize, e);
    if (e->Test()) {
      if (progress)
        progress->Increment(0, CPP_FAILDONE);
      break;
    }
    sent += n;
    if (progress)
      progress->Position(static_cast<long>((n ? sent : size) / 1024),
                         n ? CPP_NORMAL : CPP_DONE);
    if (n <= 0)
      break;
    if (sendDigest && md5)
      md5->Update(reinterpret_cast<unsigned char *>(buf.get()),
                  static_cast<size_t>(n));
    client->AddSendStats(0, n);
    client->SetVar("data", StrRef(buf.get(), n));
    client->SetVar("handle", handle);
    client->Invoke(write.Text());
  }
  // The pass that ends the loop leaves an empty "data" in the next
  // message, the final reply; servers read it there.
  client->SetVar("data", "");
}

} // namespace

int chunkSendDebugHook(Client *client, const char *hook, const char *function,
                       Error *e) {
  if (!client->ExtensionsEnabled() || !client->ExtensionsDebugHooksEnabled() ||
      !client->GetExtensions())
    return static_cast<int>(ClientScriptAction::PASS);
  Error hookErr;
  ClientScriptAction action = client->GetExtensions()->Run(
      hook, function, client->GetUi(), true, &hookErr);
  if (!hookErr.Test() && action != ClientScriptAction::FAIL)
    return static_cast<int>(action);
  // A fatal failure ends the service; any other is reported and the
  // transfer goes on.
  if (hookErr.IsFatal())
    *e = hookErr;
  else if (hookErr.Test())
    client->OutputError(&hookErr);
  return static_cast<int>(ClientScriptAction::FAIL);
}

void clientSendFile(Client *client, Error *e) {
  client->NewHandler();
  StrPtr *path = client->GetTransFname()->GetVar("path", e);
  StrPtr *handle = client->GetVar("handle", e);
  StrPtr *open = client->GetVar("open", e);
  StrPtr *write = client->GetVar("write", e);
  StrPtr *confirm = client->GetVar("confirm", e);
  StrPtr *decline = client->GetVar("decline", e);
  if (e->Test()) {
    if (!e->IsFatal())
      client->OutputError(e);
    return;
  }
  // A link in the last component is sent as a link when its kind says so,
  // otherwise what it leads to, which must be inside too. The send reads
  // the file the lookup found (by device and inode), never what its name
  // holds by the time the file is opened.
  std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(
      client, "path", "type", e, ClientSvc::ThroughHeld));
  if (e->Test())
    return;
  if (!f) {
    client->Confirm(open);
    client->Confirm(decline);
    return;
  }
  // Whatever stands under the name from here on, the send reads what the
  // lookup found.
  clientServiceRace("send-open");
  int level = client->GetServerProtocol();
  if (StrPtr *skip = client->GetVar("skipDigestCheck")) {
    client->SetVar("status", "same");
    client->SetVar("digest", *skip);
    client->Confirm(confirm);
    Error ignored;
    AfterSend(client, f.get(), client->GetVar("reopen") ? e : &ignored);
    return;
  }
  bool sendDigest = level >= 17;

  auto [digest, digestVar] = Unchanged(client, f.get(), e);
  if (digestVar) {
    client->SetVar("status", "same");
    client->SetVar(digestVar, digest);
    client->Confirm(confirm);
    StrPtr *depotTime = client->GetVar("depotTime");
    if (!e->Test() && client->GetVar("perms") &&
        client->GetVar("revertUnchanged"))
      ChangeSentMode(client, f.get(), *client->GetVar("perms"), depotTime, e);
    return;
  }

  int64_t size = 0;
  if (!e->Test()) {
    f->Open(FOM_READ, e);
    if (!e->Test()) {
      size = f->GetSize();
      client->SetVar("fileSize", StrNum(size));
      // Unicode text leaves in the server's form, UTF-8.
      f->Translator(ClientSvc::XCharset(client, ClientSvc::FromClient));
    }
  }
  // Read with the size where the open file tells both at once.
  int64_t modTime = f->KnownModTime();
  if (modTime && level <= 16)
    client->SetVar("time", StrNum(modTime));
  client->AddSendStats(1, 0);
  client->Confirm(open);

  int minsize = q7tunable.GetLevel("net.delta.transfer.minsize");
  int threshold = q7tunable.GetLevel("net.delta.transfer.threshold");
  StrPtr *chunkWrite = client->GetVar("chunkWrite");
  StrPtr *chunkMapWrite = client->GetVar("chunkMapWrite");
  bool chunked = false;
  if (chunkWrite && chunkMapWrite && minsize && minsize <= size && threshold) {
    if (StrPtr *mapHandle = client->GetVar("chunkMapHandle")) {
      LastChance *held = client->GetHandlers()->Get(mapHandle, e);
      chunked = held && !held->IsError();
    } else {
      chunked = client->GetVar("chunkMap") != nullptr;
    }
  }
  // The chunk map is read through the open file's descriptor; a kind of
  // file object that has none goes whole.
  bool sendMap = chunkMapWrite && size >= minsize && threshold && f->GetFd() >= 0;

  MD5 md5;
  int64_t sent = 0;
  std::unique_ptr<ClientProgressReport> progress;
  if (!e->Test()) {
    ChunkMap clientMap;
    bool mapSent = false;
    if (sendMap)
      mapSent = SendChunkMap(client, f.get(), chunkMapWrite, clientMap, &md5,
                             size, e) &&
                !e->Test();
    bool deltaSent = false;
    if (!e->Test() && chunked && mapSent) {
      std::unique_ptr<ChunkMap> serverMap = clientReceiveChunkMap(client, e);
      if (serverMap)
        deltaSent = SendChunks(client, f.get(), clientMap, *serverMap, progress, e);
      else
        e->Clear(); // a map the client cannot read: the file goes whole
      if (deltaSent)
        sent = size;
    }
    if (!e->Test() && !deltaSent)
      clientSendFileWhole(client, progress, f.get(), mapSent ? nullptr : &md5,
                          sent, size, sendDigest, *handle, *write, *path, e);
    if (!e->Test()) {
      Error closeErr;
      f->Close(&closeErr);
      AfterSend(client, f.get(), e);
    }
  }
  f.reset();
  progress.reset();
  if (sendDigest) {
    if (level >= 19)
      client->SetVar("fileSize", StrNum(sent));
    StrBuf whole;
    md5.Final(whole);
    client->SetVar("digest", whole);
    if (modTime)
      client->SetVar("time", StrNum(modTime));
  }
  if (chunked) {
    client->SetVar("chunking");
    if (StrPtr *index = client->GetVar("index"))
      client->SetVar("index", *index);
  }
  client->Confirm(e->Test() ? decline : confirm);
  if (e->Test())
    client->OutputError(e);
}
