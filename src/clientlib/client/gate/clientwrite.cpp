// The services that write, delete, move and re-permission workspace files,
// the acknowledgement, and the variable sent in parts. The safety rules
// they keep are listed in clientfile.h.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/datetime.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/fileio.h"

namespace {

bool NullSync() { return q7tunable.GetLevel("filesys.client.nullsync") != 0; }

// A flag variable counts when present and not "false".
bool Counts(Client *client, const char *var) {
  StrPtr *v = client->GetVar(var);
  return v && *v != "false";
}

// Kinds whose content is digested as the server sent it (before any line
// ending or compression change on the way to disk).
bool DigestAsSent(FileSysType kind) {
  int base = kind & FST_MASK;
  bool text = base == 0x1 || base == 0xC || base == 0xE || base == 0xF;
  return (text && !(kind & FST_C_MASK)) || kind == FST_RESOURCE ||
         (kind & FST_M_APPLE);
}

// Marks the handle named by "handle" failed.
void FailHandle(Client *client) {
  if (StrPtr *handle = client->GetVar("handle")) {
    Error ignored;
    client->GetHandlers()->SetError(handle, &ignored);
  }
}

// Safe update and delete: true when the local file's digest is not the
// one the server last sent (or cannot be computed).
bool ChangedLocally(Client *client, FileSys *f, const StrPtr *digestType,
                    Error *e) {
  StrBuf local;
  StrPtr *digest = client->GetVar("digest");
  f->ComputeDigest(clientFileDigestType(digestType), &local, e);
  bool changed = e->Test() || !digest || local != *digest;
  e->Clear();
  return changed;
}

// Reverting a move of a file into a folder that took its old name ("d"
// moved to "d/f") deletes "d/f" and then the folder, so that the file can
// go back: the folder may hold nothing but this file. True when the delete
// must not happen (the failure is reported and the handle marked failed,
// so the acknowledgement declines).
bool MoveFolderNotEmpty(Client *client, Error *e) {
  StrPtr *dir = client->GetTransFname()->GetVar("revertmovermdir", e);
  ClientSvc::Resolved at;
  if (dir && ClientSvc::Resolve(client, *dir, ClientSvc::Look, at, e)) {
    if (clientDirectoryEntryCount(at.dir->Fd(), at.name, *dir, e) < 2 &&
        !e->Test())
      return false;
  }
  if (!e->Test())
    e->Set(MsgClient::DirectoryNotEmpty) << *dir;
  FailHandle(client);
  client->OutputError(e);
  return true;
}

void StartProgress(Client *client, ClientFile *cf);
void OpenAndVerify(Client *client, ClientFile *cf, FileSys &f,
                   const StrPtr *digestType, Error *e,
                   FileSys *tempBeside = nullptr);

// The size the open declares for the file ("fileSize", a size on disk);
// 0 for none. A value that is not a size refuses the open (in e): taken
// as none, it would lift the file's bound.
int64_t DeclaredSize(Client *client, Error *e) {
  StrPtr *size = client->GetVar("fileSize");
  int64_t v = 0;
  if (!size)
    return 0;
  if (size->IsNumeric() && StrPtr::Atoi64(size->Text(), &v) && v >= 0)
    return v;
  e->Set(MsgClient::BadServerValue) << "fileSize" << "not a size";
  return 0;
}

// A file received only to be compared with its workspace copy: it goes to
// a temporary file of the client's naming outside the workspace and is
// never committed. The file to receive into.
std::unique_ptr<FileSys> OpenForDiff(Client *client, ClientFile *cf,
                                     std::unique_ptr<FileSys> f, Error *e) {
  cf->isDiff = true;
  cf->diffName.Set(cf->named);
  if (StrPtr *flags = client->GetVar("diffFlags"))
    cf->diffFlags.Set(*flags);
  f->SetDeleteOnClose();
  f->MakeGlobalTemp();
  OpenAndVerify(client, cf, *f, client->GetVar("digestType"), e);
  return f;
}

// Opens the regular file that stands at the resolved entry, never through
// a link and without waiting on anything else: the descriptor, -1 when
// none stands there (or a link does), or -2 when something that is not a
// regular file does (a folder, FIFO, device or socket). st: what the
// lookup's look saw (a link's own status when a link stood there; zero
// when nothing), which the open of the file must find again.
int OpenStanding(const ClientSvc::Resolved &at, struct stat &st) {
  st = at.standing;
  if (!at.stands || S_ISLNK(st.st_mode))
    return -1;
  if (!S_ISREG(st.st_mode))
    return -2;
  int fd = openat(at.dir->Fd(), at.name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      !SameFile(opened, st)) {
    if (fd >= 0)
      close(fd);
    // Gone meanwhile: nothing stands there. Replaced by something else:
    // never written over.
    return fd < 0 && errno == ENOENT ? -1 : -2;
  }
  return fd;
}

// The safe update: whether the file under the name changed since the
// server last sent it. A regular file is the one the handle holds, read in
// its held folder by its name only while that name leads to it (and a
// file of two forks with its header beside it); a link by where the kernel
// takes it beneath the root (a link that leads out counts as changed).
bool ChangedUnder(Client *client, ClientFile *cf, const FileSys &named,
                  const ClientSvc::Resolved &at, const StrPtr *digestType,
                  Error *e) {
  FileSysType kind = named.GetType();
  std::unique_ptr<FileSys> local;
  struct stat held {};
  if (cf->localFd >= 0) {
    Error own;
    local.reset(ClientSvc::FileFor(client, at, kind, ClientSvc::Look, &own));
    if (!local || fstat(cf->localFd, &held) != 0)
      return true;
    local->HoldIdentity(static_cast<uint64_t>(held.st_dev),
                        static_cast<uint64_t>(held.st_ino));
  } else {
    ClientSvc::Resolved through = at;
    Error own;
    if (!ClientSvc::FollowLink(client, through, &own))
      return true;
    local.reset(ClientSvc::FileFor(client, through, kind,
                                   ClientSvc::ThroughLink, &own));
    if (!local)
      return true;
  }
  local->SetContentCharSetPriv(named.GetContentCharSetPriv());
  return ChangedLocally(client, local.get(), digestType, e);
}

// A file received to replace the workspace file named: it is written
// under a temporary name of our own beside it and renamed over the real
// name only at its commit. The file to receive into (on a failure, what
// there is).
std::unique_ptr<FileSys> OpenForWrite(Client *client, ClientFile *cf,
                                      std::unique_ptr<FileSys> named,
                                      const ClientSvc::Resolved &at,
                                      Error *e) {
  StrPtr *digestType = client->GetVar("digestType");
  struct stat standing {};
  int fd = OpenStanding(at, standing);
  // Folders, FIFOs, devices and sockets are never replaced or written.
  if (fd == -2) {
    e->Set(MsgClient::FileOpenError);
    return named;
  }
  cf->localFd = fd;
  // What the one look of OpenStanding saw: a link stood there.
  bool link = fd == -1 && S_ISLNK(standing.st_mode);
  if (digestType && (fd >= 0 || link) &&
      ChangedUnder(client, cf, *named, at, digestType, e)) {
    e->Set(MsgClient::NoModifiedFile) << "update" << cf->named;
    return named;
  }
  if (Counts(client, "noclobber") && fd >= 0 &&
      (named->Stat() & FSS_WRITEABLE)) {
    e->Set(MsgClient::ClobberFile) << cf->named;
    return named;
  }
  cf->localCopy = fd >= 0;
  cf->replacesLink = link;
  // Always through a temporary file of our own naming beside the real one:
  // the real name only ever holds a whole, verified file.
  cf->indirectFile = std::move(named);
  FileSys *beside = cf->indirectFile.get();
  std::unique_ptr<FileSys> temp(client->GetUi()->File(beside->GetType()));
  // Named by the server too: a link it becomes is judged by the service.
  temp->serverNamed = beside->serverNamed;
  // A file created exclusively is named without a look: a taken name fails
  // its open, and OpenAndVerify names it again, looking. Either name is an
  // entry of the real one's held folder.
  if (temp->CreatesExclusively())
    temp->NameLocalTempBeside(*beside);
  else
    temp->MakeLocalTempBeside(*beside);
  // After naming: naming a file of some kinds resets its charset.
  temp->SetContentCharSetPriv(beside->GetContentCharSetPriv());
  temp->SetDeleteOnClose();
  StrPtr *perms = client->GetVar("perms");
  temp->Perms(perms && *perms == "rw" ? FPM_RW : FPM_RO);
  if (StrPtr *t = client->GetVar("time"))
    temp->ModTime(t);
  Error unread; // read and judged at the open already
  temp->SetSizeHint(DeclaredSize(client, &unread));
  StartProgress(client, cf);
  OpenAndVerify(client, cf, *temp, digestType, e, beside);
  return temp;
}

// Receive progress in kilobytes, when the user shows progress.
void StartProgress(Client *client, ClientFile *cf) {
  StrPtr *serverSize = client->GetVar("serverSize");
  if (!serverSize)
    return;
  int64_t size = std::strtoll(serverSize->Text(), nullptr, 10);
  ClientProgress *indicator = client->GetUi()->CreateProgress(2, size);
  if (!indicator)
    return;
  cf->progress = std::make_unique<ClientProgressReport>(indicator);
  cf->progress->Description(*client->GetVar("path"));
  cf->progress->Units(3);
  cf->progress->Total(static_cast<long>(size / 1024));
}

void OpenAndVerify(Client *client, ClientFile *cf, FileSys &f,
                   const StrPtr *digestType, Error *e, FileSys *tempBeside) {
  f.Open(FOM_WRITE, e);
  if (e->Test() && tempBeside && f.RetryCreate()) {
    // The temporary name was taken (a leftover, or planted): another name,
    // checked free this time, still created exclusively.
    e->Clear();
    f.MakeLocalTempBeside(*tempBeside);
    f.SetContentCharSetPriv(tempBeside->GetContentCharSetPriv());
    f.SetDeleteOnClose();
    f.Open(FOM_WRITE, e);
  }
  cf->symTarget.Clear();
  StrPtr *digest = client->GetVar("digest");
  FileSysType kind = f.GetType();
  if (!e->Test() && !digestType && digest &&
      q7tunable.GetLevel("lbr.verify.out") &&
      (kind & FST_MASK) != FST_SYMLINK) {
    cf->serverDigest.Set(*digest);
    cf->checksum = std::make_unique<MD5>(e);
    cf->digestAsSent = DigestAsSent(kind);
    if (!cf->digestAsSent)
      f.SetDigest(cf->checksum.get());
  }
  // Unicode text arrives in UTF-8 and is stored in the client's charset.
  if (!e->Test())
    f.Translator(ClientSvc::XCharset(client, ClientSvc::FromServer));
}

// A received link is made only when its target stays inside the root.
// It is judged on the bytes its close makes it of, whatever service put
// them there (a write, chunks, the local copy).
void CheckLinkTarget(Client *client, ClientFile *cf, Error *e) {
  cf->LinkTarget(cf->symTarget);
  cf->symTarget.Terminate();
  // The target may climb with ".." as long as it stays inside, judged in
  // the folder the link goes into, where that folder stands now; nor may
  // it lead to a secret file, by another name or into its place.
  std::string target(cf->symTarget.Text(),
                     static_cast<size_t>(cf->symTarget.Length()));
  // A refusal names the link where it was to be made, and why.
  std::string why = "the folder it goes into is gone";
  if (!cf->held ||
      !ClientSvc::LinkStaysInside(client, *cf->held, cf->symTarget, &why))
    e->Set(MsgClient::LinkNotMade) << cf->named << cf->symTarget << why.c_str();
  else if (ClientSvc::Secrets(client).LinkReaches(cf->held->Fd(), target))
    e->Set(MsgClient::SecretLink) << cf->named << cf->symTarget;
}

// A commit lands in the folder the handle holds, wherever it stands now:
// where a secret file or a folder on the way to one belongs, as their paths
// resolve now (the folder may have moved onto that way since the open),
// nothing is committed.
void RefuseSecretAtCommit(Client *client, ClientFile *cf, Error *e) {
  // A file of two forks lands its header beside it, under the same rule.
  bool header = cf->held && (cf->Type() & FST_M_APPLE) &&
                ClientSvc::SecretAt(client, cf->held->Fd(), "%" + cf->heldName);
  if (!cf->held || header ||
      ClientSvc::SecretAt(client, cf->held->Fd(), cf->heldName))
    e->Set(MsgClient::SecretPath) << cf->named;
}

// The MD5 of the file written as written (its temporary name in the held
// folder), read there only while that name still leads to the very file
// written.
void DigestOnDisk(FileSys *written, const struct stat &id, StrBuf &out,
                  Error *e) {
  std::unique_ptr<FileSys> f = FileSys::CreateUPtr(FST_BINARY);
  f->SetSame(*written);
  f->noFollowLinks = 1;
  f->serverNamed = 1;
  f->HoldIdentity(static_cast<uint64_t>(id.st_dev),
                  static_cast<uint64_t>(id.st_ino));
  f->Open(FOM_READ, e);
  if (e->Test())
    return;
  MD5 md5;
  std::unique_ptr<char[]> buf(new char[FileSys::BufferSize()]);
  for (int n; (n = f->Read(buf.get(), FileSys::BufferSize(), e)) > 0 &&
              !e->Test();)
    md5.Update(reinterpret_cast<unsigned char *>(buf.get()),
               static_cast<size_t>(n));
  Error closeErr;
  f->Close(&closeErr);
  md5.Final(out);
}

// The received copy against the workspace file, through the user's diff.
void ShowDiff(Client *client, ClientFile *cf, Error *e) {
  // Looked up again from the components the path arrived as (the tree may
  // have changed since the open), never from its text.
  ClientSvc::Named named{cf->parts, cf->diffName};
  ClientSvc::Resolved checked;
  if (!ClientSvc::Resolve(client, named, ClientSvc::ThroughLink, checked, e)) {
    client->OutputError(e);
    return;
  }
  // Shown to the user under its own name: the comparison goes to the
  // user's diff only, never to the server.
  FileSys *received = cf->Written();
  std::unique_ptr<FileSys> local(client->GetUi()->File(received->GetType()));
  local->SetContentCharSetPriv(received->GetContentCharSetPriv());
  local->Set(cf->diffName);
  cf->diffFlags.Terminate();
  client->GetUi()->Diff(received, local.get(), 0,
                        cf->diffFlags.Length() ? cf->diffFlags.Text() : nullptr,
                        e);
}

} // namespace

FileDigestType clientFileDigestType(const StrPtr *name) {
  if (!name)
    return FS_DIGEST_UNKNOWN;
  if (*name == "md5")
    return FS_DIGEST_MD5;
  if (*name == "GitText")
    return FS_DIGEST_GIT_TEXT_SHA1;
  if (*name == "GitBinary")
    return FS_DIGEST_GIT_BINARY_SHA1;
  if (*name == "sha256")
    return FS_DIGEST_SHA256;
  return FS_DIGEST_UNKNOWN;
}

void clientOpenFile(Client *client, Error *e) {
  StrPtr *func = client->GetVar("func");
  client->AddRecvStats(1, 0);
  if (NullSync())
    return;
  client->NewHandler();
  StrPtr *handle = client->GetVar("handle", e);
  if (e->Test())
    return;
  // A handle opened again while still open: the file it was receiving is
  // dropped, with its temporary file and the folders made for it, before
  // this one's folders are looked up.
  Handler *open = client->GetHandlers()->Find(handle);
  if (open && dynamic_cast<ClientFile *>(open->lastChance))
    delete open->lastChance;
  auto *cf = new ClientFile;
  bool diff = func && (*func == "client-OpenDiff" || *func == "client-OpenMatch");
  ClientSvc::Resolved at;
  std::unique_ptr<FileSys> file(ClientSvc::FileFromPath(
      client, "path", "type", e,
      diff ? ClientSvc::Look : ClientSvc::MakeLater, &at));
  if (StrPtr *named = client->GetTransFname()->GetVar("path"))
    cf->named.Set(*named);
  cf->held = at.dir;
  cf->heldSt = at.dirSt;
  cf->heldName = at.name;
  cf->parts = at.parts;
  cf->made = at.made;
  if (e->IsFatal()) {
    delete cf;
    return;
  }
  // A name that does not translate into the local charset fails this
  // file's handle only: the command carries on with the other files.
  if (e->Test())
    client->OutputError(e);
  if (!file)
    cf->SetError();
  client->GetHandlers()->Install(handle, cf, e);
  if (e->Test()) {
    delete cf;
    return;
  }
  if (cf->IsError())
    return;
  if (*handle == "sync")
    client->GetHandlers()->AnyErrors(handle);
  int64_t declared = DeclaredSize(client, e);
  if (!e->Test() && func && *func == "client-OpenMatch")
    clientOpenMatch(client, cf, e);
  if (!e->Test())
    file = diff ? OpenForDiff(client, cf, std::move(file), e)
                : OpenForWrite(client, cf, std::move(file), at, e);
  cf->Receive(std::move(file), declared);
  if (e->Test()) {
    cf->SetError();
    client->OutputError(e);
    ClientSvc::RemoveMade(cf->made);
    cf->made = {};
  }
}

void clientWriteFile(Client *client, Error *e) {
  StrPtr *data = client->GetVar("data");
  if (data)
    client->AddRecvStats(0, data->Length());
  if (NullSync())
    return;
  StrPtr *handle = client->GetVar("handle", e);
  data = client->GetVar("data", e);
  if (e->Test())
    return;
  auto *cf = dynamic_cast<ClientFile *>(client->GetHandlers()->Get(handle, e));
  if (e->Test() || !cf || cf->IsError() || !cf->HasFile())
    return;
  if (cf->checksum && cf->digestAsSent)
    cf->checksum->Update(*data);
  cf->Received(data->Length());
  cf->Put(client, data->Text(), data->Length(), e);
  // Progress follows the bytes received, not each message's whole
  // kilobytes, so a finished file shows all of its size.
  cf->bytesReceived += data->Length();
  if (cf->progress)
    cf->progress->Position(static_cast<long>(cf->bytesReceived / 1024),
                           e->Test() ? CPP_FAILDONE : CPP_NORMAL);
  if (e->Test()) {
    cf->SetError();
    client->OutputError(e);
  }
}

namespace {

// A link is made by its close, under its temporary name: it is judged
// first, where it goes, under the lock of the tree, which stays held until
// its rename. A link refused is never made at all.
ClientSvc::TreeLock JudgeLink(Client *client, ClientFile *cf, Error *e) {
  clientServiceRace("link-commit");
  ClientSvc::TreeLock tree = ClientSvc::LockTree();
  CheckLinkTarget(client, cf, e);
  if (!e->Test())
    RefuseSecretAtCommit(client, cf, e);
  return tree;
}

// Closes the file received. The close of a link makes it: only one judged
// and passed is closed so; any other is closed with a failure standing,
// which makes nothing.
void CloseReceived(Client *client, ClientFile *cf, bool linkJudged,
                   Error *e) {
  Error closeErr;
  if (cf->IsLink() && (!linkJudged || e->Test())) {
    Error unmade;
    unmade.Set(MsgClient::NotUnderPath) << cf->named << client->GetClientPath();
    cf->Close(&unmade);
  } else {
    cf->Close(&closeErr);
  }
  if (!e->Test() && closeErr.Test())
    *e = closeErr;
  FileSys *written = cf->Written();
  long long modTime = written->GetModTime();
  client->SetSyncTime(
      static_cast<int>(modTime ? modTime : written->KnownModTime()));
}

// What a commit needs proved of the file written: the digest the server
// announced is that of what was written (an assembled file's taken from
// the very file on disk, by device and inode), and a file assembled from
// chunks or the local copy is whole, at the size its open declared.
void ProveWritten(Client *client, ClientFile *cf, Error *e) {
  if (!e->Test() && cf->checksum) {
    StrBuf computed;
    struct stat written {};
    if (cf->WrittenId(written))
      DigestOnDisk(cf->Written(), written, computed, e);
    else
      cf->checksum->Final(computed);
    if (computed != cf->serverDigest)
      e->Set(MsgClient::DigestMisMatch)
          << cf->named << computed << cf->serverDigest;
  }
  if (!e->Test())
    clientChunksWhole(client, cf, e);
  if (!e->Test())
    cf->WholeAsDeclared(client, e);
}

// Tells the user object of a regular file about to be put in place, by
// what it is on disk: the device and inode the rename keeps, and the digest
// of its bytes as written (the proven server digest when that one was taken
// of those bytes, else read back through the file's identity).
void ReportWritten(Client *client, ClientFile *cf, const struct stat &id) {
  StrBuf digest;
  if (cf->checksum && (!cf->digestAsSent || cf->assembled)) {
    digest.Set(cf->serverDigest);
  } else {
    Error unread;
    DigestOnDisk(cf->Written(), id, digest, &unread);
    if (unread.Test())
      return;
  }
  StrBuf path;
  for (const std::string &part : cf->parts) {
    if (path.Length())
      path.Append("/");
    path.Append(part.c_str());
  }
  client->GetUi()->FileWritten(path, static_cast<uint64_t>(id.st_dev),
                               static_cast<uint64_t>(id.st_ino), digest);
}

// Renames the file written (a link made under its temporary name
// included) onto its name in the folder the handle holds, and a file of
// two forks' header beside it, under the lock of the tree (a link was
// judged before its close, and the lock held since), through the one
// commit of every entry the services make: judged there, made, and proven
// by the file system's own answer (undone and refused when a kept name
// finds what was made). Kept, the folders made for it stay.
void CommitWritten(Client *client, ClientFile *cf, ClientSvc::TreeLock &tree,
                   Error *e) {
  if (!tree.owns_lock()) {
    clientServiceRace("commit-rename");
    tree = ClientSvc::LockTree();
  }
  if (!cf->held) {
    e->Set(MsgClient::SecretPath) << cf->named;
    return;
  }
  FileSys *written = cf->Written();
  int dir = cf->held->Fd();
  std::vector<std::string> names{cf->heldName};
  if (written->GetType() & FST_M_APPLE)
    names.push_back("%" + cf->heldName);
  // A file of one fork written beside the entry it replaces trades places
  // with it: until the proof passes, the replaced entry waits under the
  // temporary name, so an undo gives it its name back instead of losing it.
  struct stat replaced {};
  bool exchange = dynamic_cast<FileIO *>(written) &&
                  !(written->GetType() & FST_M_APPLE) &&
                  written->IsHeld() && written->AtDir() == dir &&
                  fstatat(dir, cf->heldName.c_str(), &replaced,
                          AT_SYMLINK_NOFOLLOW) == 0 &&
                  !S_ISDIR(replaced.st_mode);
  std::string temp = written->AtName();
  auto act = [&] {
    if (!exchange) {
      written->Rename(cf->indirectFile.get(), e);
      return !e->Test();
    }
    if (renameat2(dir, temp.c_str(), dir, cf->heldName.c_str(),
                  RENAME_EXCHANGE) == 0)
      return true;
    e->Sys("rename", cf->named.Text());
    return false;
  };
  auto undo = [&] {
    if (exchange) {
      renameat2(dir, temp.c_str(), dir, cf->heldName.c_str(),
                RENAME_EXCHANGE);
      return;
    }
    for (const std::string &name : names)
      unlinkat(dir, name.c_str(), 0);
  };
  ClientSvc::Commit(client, dir, names, cf->named, act, undo, e, &cf->heldSt);
  if (e->Test())
    return;
  // Kept: what it replaced goes with its temporary name.
  if (exchange)
    unlinkat(dir, temp.c_str(), 0);
  cf->Written()->ClearDeleteOnClose();
  cf->Kept();
}

} // namespace

// One flow: a link judged before its close makes it; the file closed; what
// a commit needs proved of it (its digest, its chunks, its size); then the
// act (a comparison, or the rename into place under the lock of the tree);
// the report after the unlock. A file not kept goes with its handle, and
// the folders made for it with it (~ClientFile).
void clientCloseFile(Client *client, Error *e) {
  StrPtr *func = client->GetVar("func");
  if (NullSync())
    return;
  StrPtr *handle = client->GetVar("handle", e);
  if (e->Test())
    return;
  auto *cf = dynamic_cast<ClientFile *>(client->GetHandlers()->Get(handle, e));
  if (e->Test() || !cf)
    return;
  std::unique_ptr<ClientFile> owned(cf);
  if (!cf->HasFile())
    return;
  bool commit = client->GetVar("commit") != nullptr && !cf->IsError();
  ClientSvc::TreeLock tree;
  if (commit && !cf->isDiff && cf->IsLink())
    tree = JudgeLink(client, cf, e);
  // The identity a file about to be committed keeps, while it is still
  // open: only a user object that asks for written files is told of them.
  struct stat onDisk {};
  bool report = commit && !cf->isDiff && !cf->IsLink() &&
                client->GetUi()->WantsWrittenFiles() && cf->OnDisk(onDisk);
  CloseReceived(client, cf, tree.owns_lock(), e);
  if (commit)
    ProveWritten(client, cf, e);
  bool match = func && *func == "client-CloseMatch";
  if (!e->Test() && !cf->IsError() && cf->isDiff && match) {
    clientCloseMatch(client, cf, e);
    // Filed until "client-AckMatch" reads the result and drops it.
    if (!e->Test()) {
      owned.release();
      return;
    }
  } else if (!e->Test() && !cf->IsError() && cf->isDiff) {
    ShowDiff(client, cf, e);
  } else if (!e->Test() && commit) {
    // Told before the rename: a process stopped between the two leaves a
    // record of a file that never took the name, never a file in place
    // that no record names.
    if (report)
      ReportWritten(client, cf, onDisk);
    CommitWritten(client, cf, tree, e);
  }
  // Progress and the report reach the user object: never under the lock.
  if (tree.owns_lock())
    tree.unlock();
  if (cf->progress)
    cf->progress->Position(static_cast<long>(cf->bytesReceived / 1024),
                           e->Test() || cf->IsError() ? CPP_FAILDONE
                                                      : CPP_DONE);
  if (e->Test()) {
    cf->SetError();
    client->OutputError(e);
  }
}

namespace {

// The acknowledgement of a service: "decline" (when the server named one)
// when the service failed or was refused, or the handle it names saw a
// failure; "confirm" otherwise.
void Acknowledge(Client *client, Error *e, bool failed) {
  StrPtr *confirm = client->GetVar("confirm", e);
  if (e->Test())
    return;
  StrPtr *handle = client->GetVar("handle");
  bool handleFailed = handle && client->GetHandlers()->AnyErrors(handle);
  bool ok = !failed && !handleFailed;
  StrPtr *reply = confirm;
  if (ok && client->GetSyncTime())
    client->SetVar("syncTime", StrNum(client->GetSyncTime()));
  if (!ok)
    reply = client->GetVar("decline");
  client->SetSyncTime(0);
  if (reply)
    client->Confirm(reply);
}

// A refusal is a failure: the handle (when named) fails, the user is told
// why, and the acknowledgement declines. e holds the reason, or is clear
// when the refusal was reported where it was made.
void Refuse(Client *client, Error *e) {
  FailHandle(client);
  if (e->Test())
    client->OutputError(e);
}

// The refusal of a service the server may ask only of files and links.
void RefuseFolder(Client *client, const char *action, const StrPtr &named,
                  Error *e) {
  e->Set(MsgClient::FolderRefused) << action << named;
  Refuse(client, e);
}

} // namespace

void clientAck(Client *client, Error *e) { Acknowledge(client, e, false); }

void clientDeleteFile(Client *client, Error *e) {
  client->NewHandler();
  client->SetSyncTime(0);
  ClientSvc::Resolved at;
  std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(
      client, "path", "type", e, ClientSvc::Look, &at));
  StrPtr *named = client->GetTransFname()->GetVar("path");
  // Refused where the path arrived (reported there), or a variable
  // missing.
  bool failed = !f || !named;
  if (failed)
    Refuse(client, e);
  if (!failed) {
    int stat = f->Stat();
    StrPtr *digestType = client->GetVar("digestType");
    if ((stat & FSS_DIRECTORY) && !(stat & FSS_SYMLINK)) {
      RefuseFolder(client, "delete", *named, e);
      failed = true;
    } else if (digestType) {
      if (ChangedLocally(client, f.get(), digestType, e)) {
        e->Set(MsgClient::NoModifiedFile) << "delete" << *named;
        Refuse(client, e);
        failed = true;
      }
    }
    if (!failed && Counts(client, "noclobber") && client->GetVar("handle") &&
        (stat & FSS_WRITEABLE) && !(stat & FSS_SYMLINK)) {
      e->Set(MsgClient::ClobberFile) << *named;
      Refuse(client, e);
      failed = true;
    }
    if (!failed && client->GetVar("revertmovermdir"))
      failed = MoveFolderNotEmpty(client, e);
    if (!failed) {
      Error unlinkErr;
      clientServiceRace("delete");
      // The entry and the emptied folders above it go under the lock of
      // the tree: no other connection moves a folder on the way meanwhile.
      // A failure is reported after the unlock.
      ClientSvc::TreeLock tree = ClientSvc::LockTree();
      f->Unlink(&unlinkErr);
      // A file already gone, or a delete without a handle, is no failure.
      failed = unlinkErr.Test() && client->GetVar("handle") &&
               (stat & (FSS_EXISTS | FSS_SYMLINK));
      StrPtr *rmdir = client->GetVar("rmdir");
      if (!failed &&
          (Counts(client, "rmdir") || client->GetVar("revertmovermdir")))
        ClientSvc::RemoveEmptyParents(client, *at.dir,
                                      rmdir && *rmdir == "preserveCWD");
      tree.unlock();
      if (failed)
        Refuse(client, &unlinkErr);
    }
  }
  if (client->GetVar("confirm"))
    Acknowledge(client, e, failed);
}

namespace {

// A mode change: the entry the server's path leads to (through a link in
// its last component, beneath the root) and the file object that acts on
// it, named in the folder that really holds it (for a link, the folder of
// what the link reached).
struct ModeChange {
  ClientSvc::Resolved at;
  std::unique_ptr<FileSys> file;
  StrBuf shown; // the path as the server named it
  // The folder that holds the entry, its name there, and the entry as the
  // lookup saw it (before any window another connection could use).
  std::shared_ptr<DirHandle> dir;
  std::string name;
  struct stat seen {};
  bool found = false;
  // A refused time change: told on its own, and the mode still changes.
  Error times;
};

// Whether the entry's name in its folder is still the file st.
bool StillThere(const ModeChange &m, const struct stat &st) {
  struct stat now {};
  return fstatat(m.dir->Fd(), m.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(now, st);
}

// A private copy of the file open as fd, with mode mode, put in place of
// its name in its own folder: the file's other names keep their mode. Its
// temporary name is made, and the copy takes the name, through the one
// commit of every entry the services make.
void PrivateCopy(Client *client, const ModeChange &m, int fd,
                 const struct stat &st, mode_t mode, Error *e) {
  char temp[64];
  FileSys::TempName(temp);
  // Recorded as it is made: an interrupt's clean-up removes the copy while
  // it stands under its temporary name.
  std::unique_ptr<FileSys> entry(FileSys::Create(FST_BINARY));
  entry->SetIn(m.dir, temp);
  int out = -1;
  auto create = [&] {
    entry->SetDeleteOnClose();
    out = entry->CreateEntry([](int dir, const char *name) {
      return openat(dir, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (out < 0)
      entry->ClearDeleteOnClose();
    return out >= 0;
  };
  auto uncreate = [&] {
    unlinkat(m.dir->Fd(), temp, 0);
    entry->ClearDeleteOnClose();
  };
  if (!ClientSvc::Commit(client, m.dir->Fd(), {temp}, m.shown, create,
                         uncreate, e)) {
    if (out >= 0)
      close(out);
    if (!e->Test())
      e->Sys("open", m.shown.Text());
    return;
  }
  DirHandle copy(out);
  const char *failed = nullptr;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      failed = "read";
      break;
    }
    if (n == 0)
      break;
    for (ssize_t done = 0; done < n && !failed;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR)
        failed = "write";
      done += w > 0 ? w : 0;
    }
    if (failed)
      break;
  }
  if (!failed && fchmod(out, mode) != 0)
    failed = "chmod";
  // The name goes to the copy only while it still holds the file copied.
  if (!failed && !StillThere(m, st)) {
    errno = ESTALE;
    failed = "rename";
  }
  if (failed) {
    int err = errno;
    unlinkat(m.dir->Fd(), temp, 0);
    entry->ClearDeleteOnClose();
    errno = err;
    e->Sys(failed, m.shown.Text());
    return;
  }
  auto rename = [&] {
    return renameat(m.dir->Fd(), temp, m.dir->Fd(), m.name.c_str()) == 0;
  };
  // Proven wrong, the copy goes: the name it took was never the server's.
  auto unrename = [&] { unlinkat(m.dir->Fd(), m.name.c_str(), 0); };
  bool landed = ClientSvc::Commit(client, m.dir->Fd(), {m.name}, m.shown,
                                  rename, unrename, e);
  entry->ClearDeleteOnClose();
  if (landed)
    return;
  int err = errno;
  unlinkat(m.dir->Fd(), temp, 0);
  errno = err;
  if (!e->Test())
    e->Sys("rename", m.shown.Text());
}

// Resolves the path where it arrived, through a link in its last
// component, and notes what the lookup saw; false when refused (reported
// where it was refused) or a variable is missing (left in e).
bool ResolveModeChange(Client *client, ModeChange &m, Error *e) {
  m.file.reset(ClientSvc::FileFromPath(client, "path", "type", e,
                                       ClientSvc::ThroughLink, &m.at));
  if (!m.file)
    return false;
  m.shown.Set(*client->GetTransFname()->GetVar("path"));
  m.dir = m.at.Folder();
  m.name = m.at.Name();
  m.found = m.dir && (m.at.entry ? fstat(m.at.entry->Fd(), &m.seen)
                                 : fstatat(m.dir->Fd(), m.name.c_str(),
                                           &m.seen, AT_SYMLINK_NOFOLLOW)) == 0;
  return true;
}

// Runs change; when it fails on a file marked immutable (only the
// superuser can clear the mark), clears the mark for the change and puts
// it back after, whatever came of it: the server asked for a mode, not
// for the file to lose its protection. fd: the file, open for reading
// (-1: a path descriptor, which takes no flags). 0 or -1 with errno set.
int ChangeThroughImmutable(int fd, const std::function<int()> &change) {
  if (change() == 0)
    return 0;
  int err = errno;
  int flags = 0;
  int cleared = 0;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      !(flags & FS_IMMUTABLE_FL) ||
      ((cleared = flags & ~FS_IMMUTABLE_FL),
       ioctl(fd, FS_IOC_SETFLAGS, &cleared) != 0)) {
    errno = err;
    return -1;
  }
  int got = change();
  err = errno;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  errno = err;
  return got;
}

// One entry's change, under the lock of the tree (ClientSvc::ChangeMode
// says the rules); the failure or refusal in e.
void ChangeEntryMode(Client *client, const ClientSvc::ModeAsk &ask,
                     const std::string &name, const struct stat *expect,
                     mode_t mode, Error *e) {
  const char *shown = ask.shown.Text();
  int dirFd = ask.dir->Fd();
  struct stat seen {};
  if (fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    e->Sys("chmod", shown);
    return;
  }
  if (expect && !SameFile(seen, *expect)) {
    e->Set(MsgClient::NotUnderPath) << ask.shown << client->GetClientPath();
    return;
  }
  if (S_ISDIR(seen.st_mode)) {
    e->Set(MsgClient::FolderRefused) << "re-permission" << ask.shown;
    return;
  }
  if (S_ISLNK(seen.st_mode) && (ask.type & FST_MASK) == FST_SYMLINK)
    return;
  if (!S_ISREG(seen.st_mode)) {
    e->Set(MsgClient::NotRegularRefused) << "re-permission" << ask.shown;
    return;
  }
  bool pathOnly = false;
  int fd = openat(dirFd, name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // An unreadable file: its mode is changed through a path descriptor.
    fd = openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    pathOnly = true;
  }
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !SameFile(st, seen)) {
    if (fd >= 0)
      close(fd);
    e->Set(MsgClient::NotUnderPath) << ask.shown << client->GetClientPath();
    return;
  }
  DirHandle held(fd);
  bool shared = st.st_nlink > 1;
  if (ask.time && (st.st_mode & S_IWUSR)) {
    struct timespec ts[2] = {{0, UTIME_NOW}, {0, 0}};
    ts[1].tv_sec = static_cast<time_t>(DateTime::Localize(ask.time->Atoi64()));
    if (shared)
      errno = EMLINK;
    if ((shared || (pathOnly ? FileIO::ChangeTimesOf(fd, ts)
                             : futimens(fd, ts)) != 0) &&
        ask.times)
      ask.times->Sys("utime", shown);
  }
  if (shared && pathOnly) {
    errno = EACCES;
    e->Sys("open", shown);
  } else if (shared) {
    // Another name of the file may lie outside the root.
    ModeChange m;
    m.dir = ask.dir;
    m.name = name;
    m.shown.Set(ask.shown);
    PrivateCopy(client, m, fd, st, mode, e);
  } else if (ChangeThroughImmutable(pathOnly ? -1 : fd, [&] {
               return pathOnly ? FileIO::ChangeModeOf(fd, mode)
                               : fchmod(fd, mode);
             }) != 0) {
    e->Sys("chmod", shown);
  }
}

} // namespace

void ClientSvc::ChangeMode(Client *client, const ModeAsk &ask,
                           const StrPtr &perms, Error *e) {
  mode_t mode = FileIO::PermModeOf(ask.type, FileSys::Perm(perms.Text()));
  TreeLock tree = LockTree();
  // A file of two forks keeps its header beside it: both change, and a
  // folder standing in the header's place refuses the change as a folder
  // named would.
  if (ask.type & FST_M_APPLE) {
    std::string header = "%" + ask.name;
    struct stat hs {};
    if (fstatat(ask.dir->Fd(), header.c_str(), &hs, AT_SYMLINK_NOFOLLOW) ==
        0) {
      ChangeEntryMode(client, ask, header, nullptr, mode, e);
      if (e->Test())
        return;
    }
  }
  ChangeEntryMode(client, ask, ask.name, ask.expect, mode, e);
}

void ClientSvc::ChangeMode(Client *client, FileSys &file, const StrPtr &perms,
                           Error *e, const struct stat *expect) {
  ModeAsk ask;
  ask.shown.Set(*file.Path());
  if (!file.IsHeld() || !file.heldDir) {
    e->Set(MsgClient::NotUnderPath) << ask.shown << client->GetClientPath();
    return;
  }
  ask.dir = file.heldDir;
  ask.name = file.AtName();
  ask.type = file.GetType();
  ask.expect = expect;
  ChangeMode(client, ask, perms, e);
}

namespace {

// Changes the times, then the mode, of what the lookup saw.
void ActModeChange(Client *client, ModeChange &m, const StrPtr &perms,
                   Error *e) {
  ClientSvc::ModeAsk ask;
  ask.dir = m.dir;
  ask.name = m.name;
  ask.type = m.file->GetType();
  ask.shown.Set(m.shown);
  ask.expect = m.found ? &m.seen : nullptr;
  ask.time = client->GetVar("time");
  ask.times = &m.times;
  if (!m.dir) {
    e->Set(MsgClient::NotUnderPath) << m.shown << client->GetClientPath();
    return;
  }
  ClientSvc::ChangeMode(client, ask, perms, e);
}

} // namespace

// One flow, as a move: the path resolved where it arrived (through a link
// in its last component: the file it reaches must be inside too); the
// change judged and made under the lock of the tree (ClientSvc::ChangeMode);
// every refusal reported after the unlock, and the server answered with its
// decline.
void clientChmodFile(Client *client, Error *e) {
  client->NewHandler();
  StrPtr *perms = client->GetVar("perms", e);
  if (e->Test())
    return;
  ModeChange m;
  bool resolved = ResolveModeChange(client, m, e);
  if (resolved) {
    clientServiceRace("chmod");
    ActModeChange(client, m, *perms, e);
  }
  // A refused time change is told on its own line: it did not keep the
  // mode from changing.
  bool failed = !resolved || m.times.Test() || e->Test();
  if (failed) {
    Refuse(client, &m.times);
    Refuse(client, e);
  }
  if (client->GetVar("confirm"))
    Acknowledge(client, e, failed);
}

namespace {

// A count, size or offset the server sent; -1 (refused by every bound) when
// the text is not a number that fits 64 bits.
int64_t ServerNumber(const StrPtr &text) {
  int64_t value = -1;
  return StrPtr::Atoi64(text.Text(), &value) ? value : -1;
}

} // namespace

void clientWriteVarPartial(Client *client, Error *e) {
  StrPtr *handle = client->GetVar("handle", e);
  StrPtr *data = client->GetVar("data", e);
  StrPtr *offset = client->GetVar("offset", e);
  StrPtr *size = client->GetVar("size", e);
  StrPtr *sequence = client->GetVar("sequence", e);
  StrPtr *count = client->GetVar("count", e);
  if (e->Test())
    return;
  LastChance *held = client->GetHandlers()->Get(handle, nullptr);
  auto *var = dynamic_cast<ClientVarHandle *>(held);
  if (held && !var) {
    // The name belongs to another kind of handle, which stays as it is.
    e->Set(MsgClient::DataOutOfBounds);
    return;
  }
  if (!var) {
    auto made = std::make_unique<ClientVarHandle>(ServerNumber(*size),
                                                  ServerNumber(*count), e);
    Error installed;
    client->GetHandlers()->Install(handle, made.get(), &installed);
    if (installed.Test()) {
      *e = installed;
      return;
    }
    var = made.release();
    if (e->Test())
      return;
  }
  if (var->IsError())
    return;
  var->Take(ServerNumber(*sequence), ServerNumber(*offset), *data, e);
}

namespace {

// Whether parts begins with all of prefix (and is longer).
bool Under(const std::vector<std::string> &parts,
           const std::vector<std::string> &prefix) {
  return parts.size() > prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), parts.begin());
}

// What a move of the entry (dir, name) would carry that a server may not
// move: a reserved name inside a folder (the entry's own name is checked
// where it was resolved), or a link that, once the entry stands depth
// folders below the root, fails the rule every link the server makes must
// pass (ClientSvc::LinkAt: an absolute target fails it, wherever it led
// before). A tree too deep or too large to judge is refused as a link that
// leads out. With secrets, where the entry has landed: a link that leads,
// from where it stands now, to a secret file or its place.
enum class Carried { Nothing, Reserved, LinkOut, Secret };

Carried CarriedBy(Client *client, int dir, const std::string &name,
                  size_t depth, size_t &budget,
                  const SecretFiles *secrets = nullptr) {
  if (budget == 0 || depth > 256)
    return Carried::LinkOut;
  --budget;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Carried::Nothing;
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
      return Carried::LinkOut;
    std::string target(buf, static_cast<size_t>(n));
    if (!ClientSvc::LinkAt(client, depth, target))
      return Carried::LinkOut;
    return secrets && secrets->LinkReaches(dir, target) ? Carried::Secret
                                                        : Carried::Nothing;
  }
  if (!S_ISDIR(st.st_mode))
    return Carried::Nothing;
  int fd = openat(dir, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0)
      close(fd);
    return Carried::LinkOut;
  }
  Carried found = Carried::Nothing;
  while (dirent *ent = readdir(d)) {
    std::string child = ent->d_name;
    if (child == "." || child == "..")
      continue;
    if (ClientSvc::ReservedName(client, child))
      found = Carried::Reserved;
    else
      found = CarriedBy(client, fd, child, depth + 1, budget, secrets);
    if (found != Carried::Nothing)
      break;
  }
  closedir(d);
  return found;
}

// Sets the refusal of a move that would carry what, naming the path the
// server gave for it.
void RefuseCarried(Client *client, Carried what, const StrPtr &from,
                   const StrPtr &to, Error *e) {
  if (what == Carried::Reserved)
    e->Set(MsgClient::ReservedPath) << from;
  else if (what == Carried::Secret)
    e->Set(MsgClient::SecretPath) << to;
  else
    e->Set(MsgClient::NotUnderPath) << to << client->GetClientPath();
}

// The names a move of the entry name renames: the entry, and the header
// of a file of two forks ("%name") beside it.
std::vector<std::string> MovedNames(const FileSys &source,
                                    const std::string &name) {
  std::vector<std::string> names{name};
  if (source.GetType() & FST_M_APPLE)
    names.push_back("%" + name);
  return names;
}

// What the move of source's names in dir would carry once they stand
// depth folders below the root.
Carried CarriedAll(Client *client, const FileSys &source, int dir,
                   const std::string &name, size_t depth,
                   const SecretFiles *secrets = nullptr) {
  // Entries judged at most, whatever the folders hold.
  size_t budget = 1 << 20;
  for (const std::string &moved : MovedNames(source, name))
    if (Carried found = CarriedBy(client, dir, moved, depth, budget, secrets);
        found != Carried::Nothing)
      return found;
  return Carried::Nothing;
}

// Whether the folder entry at is one the way to a secret file of the
// client's passes, or lies above where that way ends.
bool HoldsSecret(Client *client, const ClientSvc::Resolved &at) {
  int fd = openat(at.dir->Fd(), at.name.c_str(),
                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  DirHandle folder(fd);
  return ClientSvc::Secrets(client).Holds(folder.Fd());
}

// A move: the source resolved where it arrived, the target split where it
// arrived and resolved (its folders made) when the move is judged, and
// the kind of rename that carries one to the other.
struct MoveFile {
  // Plain: a rename. OverOwnFolder: a folder that holds only the file
  // moved is replaced by it ("d/f" to "d"). IntoOwnName: a file becomes a
  // folder of its own name ("g" to "g/h"). In the last two the entry
  // stands aside under a temporary name meanwhile.
  enum Kind { Plain, OverOwnFolder, IntoOwnName };
  Kind kind = Plain;
  ClientSvc::Resolved at;
  std::unique_ptr<FileSys> source;
  int sourceStat = 0;
  ClientSvc::Named to;
  // Resolved when judged (IntoOwnName: when the entry stands aside, since
  // the file's own name is a folder of the target).
  ClientSvc::Resolved landing;
  std::unique_ptr<FileSys> target;
  // The target's file object, made by the user object before the lock
  // and named when the target is resolved.
  std::unique_ptr<FileSys> made;
  // The names the server gave, for messages and the case-only rename.
  StrBuf from;
};

// Resolves both paths of a move where they arrived; false when refused
// (the refusal reported).
bool ResolveMove(Client *client, MoveFile &m, Error *e) {
  m.source.reset(ClientSvc::FileFromPath(client, "path", "type", e,
                                         ClientSvc::Look, &m.at));
  if (!m.source)
    return false;
  m.from.Set(*client->GetTransFname()->GetVar("path"));
  m.sourceStat = m.source->Stat();
  if (!(m.sourceStat & (FSS_EXISTS | FSS_SYMLINK))) {
    e->Set(MsgClient::NoSuchFile) << m.from;
    client->OutputError(e);
    return false;
  }
  if (!ClientSvc::Arrive(client, *client->GetTransFname()->GetVar("path2"),
                         m.to, e)) {
    client->OutputError(e);
    return false;
  }
  if (!client->GetVar("perm") || (m.sourceStat & FSS_WRITEABLE))
    m.source->Perms(FPM_RW);
  m.made.reset(client->GetUi()->File(m.source->GetType()));
  // A file that becomes a folder of its own name: its name is a folder of
  // the target, which cannot be looked up (let alone made) while the file
  // stands there.
  if (!(m.sourceStat & FSS_DIRECTORY) && Under(m.to.parts, m.at.parts))
    m.kind = MoveFile::IntoOwnName;
  return true;
}

// The target's file object, resolved (its folders made) beneath the root.
bool ResolveLanding(Client *client, MoveFile &m, Error *e) {
  if (!ClientSvc::Resolve(client, m.to, ClientSvc::Make, m.landing, e))
    return false;
  if (!m.made) {
    e->Set(MsgClient::NotUnderPath) << m.to.shown << client->GetClientPath();
    return false;
  }
  m.target.reset(ClientSvc::NameFile(client, m.landing, m.made.release(),
                                     ClientSvc::Make, e));
  return m.target != nullptr;
}

// Judges a move before it acts, under the lock of the tree; false with the
// refusal in e.
bool JudgeMove(Client *client, MoveFile &m, Error *e) {
  const StrPtr &to = m.to.shown;
  // A link keeps its text wherever it goes: at its new place (or inside a
  // folder at its new place) it must pass the rule of a link the server
  // makes; so must the header of a file of two forks, which moves along.
  // A reserved entry is never moved, at any depth of a folder. Judged
  // before anything is made for the target.
  Carried carried = CarriedAll(client, *m.source, m.at.dir->Fd(), m.at.name,
                               m.to.parts.size() - 1);
  if (carried != Carried::Nothing) {
    RefuseCarried(client, carried, m.from, to, e);
    return false;
  }
  // The client's secret files go nowhere: not a folder on the way to one.
  // Nothing lands where one or a folder on the way to one belongs: each
  // folder made for the landing and the landing itself are judged where
  // they are resolved (ClientSvc::Resolve).
  bool folder = (m.sourceStat & FSS_DIRECTORY) && !(m.sourceStat & FSS_SYMLINK);
  if (folder && HoldsSecret(client, m.at)) {
    e->Set(MsgClient::SecretPath) << m.from;
    return false;
  }
  if (m.kind == MoveFile::IntoOwnName)
    return true;
  if (!ResolveLanding(client, m, e))
    return false;
  int targetStat = m.target->Stat();
  if ((targetStat & FSS_DIRECTORY) && !(targetStat & FSS_SYMLINK) &&
      Under(m.at.parts, m.landing.parts)) {
    // Only a folder that holds nothing but the file being moved may go.
    std::unique_ptr<StrArray> entries(m.target->ScanDir(e));
    int count = entries ? entries->Count() : 0;
    if (count != 1 || m.at.parts.size() != m.landing.parts.size() + 1) {
      if (!e->Test())
        e->Set(MsgClient::DirectoryNotEmpty) << to;
      return false;
    }
    m.kind = MoveFile::OverOwnFolder;
    return true;
  }
  bool caseOnly = m.from.SCompare(to) == 0 && !client->protocolNocase;
  if ((targetStat & (FSS_EXISTS | FSS_SYMLINK)) && !caseOnly &&
      !client->GetVar("force")) {
    e->Set(MsgClient::FileExists) << to;
    return false;
  }
  return true;
}

// A name for an entry while it stands aside in a folder.
std::string AsideName() {
  char temp[64];
  FileSys::TempName(temp);
  return temp;
}

// A file moved over its own folder, standing aside in the folder above,
// goes back when the move cannot end: into its folder when that still
// stands, else into the folder under the folder's name (made again when
// gone), else under that name itself; never over anything. False when it
// could go nowhere (it keeps the name it stood aside under, which the
// failure then names).
bool PutBack(Client *client, const ClientSvc::Resolved &to,
             const ClientSvc::Resolved &from, const std::string &aside) {
  struct stat held {};
  int into = -1;
  if (fstat(from.dir->Fd(), &held) == 0 && held.st_nlink > 0) {
    into = fcntl(from.dir->Fd(), F_DUPFD_CLOEXEC, 3);
  } else {
    // Where the file stood before the move: a folder under that name,
    // made again when none stands there (never through a link), through
    // the one commit of every entry the services make.
    Error refused;
    StrRef shown(to.name.c_str());
    ClientSvc::Commit(
        client, to.dir->Fd(), {to.name}, shown,
        [&] { return mkdirat(to.dir->Fd(), to.name.c_str(), 0777) == 0; },
        [&] { unlinkat(to.dir->Fd(), to.name.c_str(), AT_REMOVEDIR); },
        &refused);
    into = openat(to.dir->Fd(), to.name.c_str(),
                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (into >= 0) {
    DirHandle folder(into);
    if (renameat2(to.dir->Fd(), aside.c_str(), folder.Fd(), from.name.c_str(),
                  RENAME_NOREPLACE) == 0)
      return true;
  }
  return renameat2(to.dir->Fd(), aside.c_str(), to.dir->Fd(), to.name.c_str(),
                   RENAME_NOREPLACE) == 0;
}

// Renames as the move's kind says. In the kinds where one path holds the
// other, the entry stands aside under a temporary name meanwhile and goes
// back on a failure.
void ActMove(Client *client, MoveFile &m, Error *e) {
  const ClientSvc::Resolved &from = m.at;
  const char *shown = m.to.shown.Text();
  std::string aside = AsideName();
  switch (m.kind) {
  case MoveFile::Plain:
    m.target->MkDir(e);
    if (e->Test())
      return;
    clientServiceRace("move-rename");
    m.source->Rename(m.target.get(), e);
    return;
  case MoveFile::OverOwnFolder: {
    const ClientSvc::Resolved &to = m.landing;
    clientServiceRace("move-rename");
    if (renameat(from.dir->Fd(), from.name.c_str(), to.dir->Fd(),
                 aside.c_str()) != 0) {
      e->Sys("rename", shown);
      return;
    }
    clientServiceRace("move-rename");
    if (unlinkat(to.dir->Fd(), to.name.c_str(), AT_REMOVEDIR) != 0 ||
        renameat(to.dir->Fd(), aside.c_str(), to.dir->Fd(), to.name.c_str()) !=
            0) {
      int saved = errno;
      bool back = PutBack(client, to, from, aside);
      errno = saved;
      e->Sys("rename", shown);
      if (!back)
        e->Sys("rename back",
               (ClientSvc::Shown(client, to.parts, to.parts.size() - 1) + "/" +
                aside)
                   .c_str());
    }
    return;
  }
  case MoveFile::IntoOwnName:
    clientServiceRace("move-rename");
    if (renameat(from.dir->Fd(), from.name.c_str(), from.dir->Fd(),
                 aside.c_str()) != 0) {
      e->Sys("rename", shown);
      return;
    }
    if (!ResolveLanding(client, m, e) ||
        (clientServiceRace("move-rename"), false) ||
        renameat(from.dir->Fd(), aside.c_str(), m.landing.dir->Fd(),
                 m.landing.name.c_str()) != 0) {
      if (!e->Test())
        e->Sys("rename", shown);
      // The folders made for it go again, so the name is free to come back.
      ClientSvc::RemoveMade(m.landing.made);
      if (renameat2(from.dir->Fd(), aside.c_str(), from.dir->Fd(),
                    from.name.c_str(), RENAME_NOREPLACE) != 0)
        e->Sys("rename back",
               (ClientSvc::Shown(client, m.at.parts, m.at.parts.size() - 1) +
                "/" + aside)
                   .c_str());
    }
    return;
  }
}

// Undoes a move whose result failed its judgement, by its kind: each name
// goes back only to a name that is free (what took the old name meanwhile
// is never overwritten). False when something could not go back.
bool UndoMove(const MoveFile &m) {
  const ClientSvc::Resolved &at = m.at, &landing = m.landing;
  std::string aside = AsideName();
  switch (m.kind) {
  case MoveFile::Plain: {
    bool back = true;
    for (const std::string &name : MovedNames(*m.source, landing.name)) {
      std::string old = name == landing.name ? at.name : "%" + at.name;
      struct stat moved {};
      if (fstatat(landing.dir->Fd(), name.c_str(), &moved,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
          renameat2(landing.dir->Fd(), name.c_str(), at.dir->Fd(), old.c_str(),
                    RENAME_NOREPLACE) != 0)
        back = false;
    }
    return back;
  }
  case MoveFile::OverOwnFolder: {
    // "d/f" moved over "d": the folder d is made again and the entry goes
    // back into it.
    if (renameat2(landing.dir->Fd(), landing.name.c_str(), landing.dir->Fd(),
                  aside.c_str(), RENAME_NOREPLACE) != 0 ||
        mkdirat(landing.dir->Fd(), landing.name.c_str(), 0777) != 0)
      return false;
    int folder = openat(landing.dir->Fd(), landing.name.c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
      return false;
    DirHandle made(folder);
    return renameat2(landing.dir->Fd(), aside.c_str(), made.Fd(),
                     at.name.c_str(), RENAME_NOREPLACE) == 0;
  }
  case MoveFile::IntoOwnName:
    // "g" moved to "g/h" (or deeper): the entry stands aside beside the
    // folder g, which goes with every folder made for the landing (known
    // by what they are, innermost first: nothing else stands in them), and
    // takes its old name again. Aside, it is where it was before the move.
    if (renameat2(landing.dir->Fd(), landing.name.c_str(), at.dir->Fd(),
                  aside.c_str(), RENAME_NOREPLACE) != 0)
      return false;
    ClientSvc::RemoveMade(landing.made);
    return renameat2(at.dir->Fd(), aside.c_str(), at.dir->Fd(),
                     at.name.c_str(), RENAME_NOREPLACE) == 0;
  }
  return false;
}

// Judges a move again where it landed, at the depth its folder really
// stands at, whichever way it moved (a link it carries that leads from
// there to a secret file or its place fails too); what fails is undone,
// and if it cannot be, the failure says so.
void JudgeLanding(Client *client, const MoveFile &m, Error *e) {
  size_t depth = 0;
  SecretFiles secrets = ClientSvc::Secrets(client);
  Carried carried =
      !ClientSvc::HeldDepth(client, m.landing.dir->Fd(), depth)
          ? Carried::LinkOut
          : CarriedAll(client, *m.source, m.landing.dir->Fd(), m.landing.name,
                       depth, &secrets);
  if (carried != Carried::Nothing) {
    RefuseCarried(client, carried, m.from, m.to.shown, e);
  } else {
    // What landed is proven as every entry made is: no kept name of its
    // folder finds it now.
    SecretFiles::Walks walks = secrets.Walk();
    for (const std::string &name : MovedNames(*m.source, m.landing.name))
      if (!ClientSvc::ProveEntry(client, m.landing.dir->Fd(), name, walks,
                                 m.to.shown, e))
        break;
    if (!e->Test())
      return;
  }
  if (!UndoMove(m))
    e->Sys("rename back", m.to.shown.Text());
}

} // namespace

// One flow: both paths resolved where they arrived; the move judged, acted
// and judged again where it landed under the lock of the tree, so no other
// connection of the command changes what was judged before the move acts.
void clientMoveFile(Client *client, Error *e) {
  client->NewHandler();
  StrPtr *confirm = client->GetVar("confirm", e);
  client->GetTransFname()->GetVar("path2", e);
  if (e->Test())
    return;
  MoveFile m;
  if (!ResolveMove(client, m, e))
    return;
  ClientSvc::TreeLock tree = ClientSvc::LockTree();
  if (JudgeMove(client, m, e))
    ActMove(client, m, e);
  if (!e->Test())
    JudgeLanding(client, m, e);
  if (!e->Test() && Counts(client, "rmdir"))
    ClientSvc::RemoveEmptyParents(client, *m.at.dir, false);
  // A move refused or failed (or undone) leaves none of the folders made
  // for its target.
  if (e->Test())
    ClientSvc::RemoveMade(m.landing.made);
  else
    ClientSvc::MadeWhileOpen(m.landing.made);
  tree.unlock();
  if (e->Test()) {
    client->OutputError(e);
    return;
  }
  client->Confirm(confirm);
}
