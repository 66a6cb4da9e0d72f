// A file being received: the one way bytes get into it, and the budget
// they are charged against (see ClientFile in clientfile.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"

StrBuf clientServerName(Client *client) {
  RpcTransport *server = client->GetTransport();
  return server ? server->ServerName() : StrBuf(client->GetPort());
}

ClientFile::ClientFile() {
  deleteOnRelease = 1;
  ClientSvc::HandleOpened();
}

ClientFile::~ClientFile() {
  // Order matters: the temporary file goes (delete-on-close) before the
  // workspace file object it would have replaced, and both before the
  // folders made for it, which are then empty.
  file.reset();
  indirectFile.reset();
  if (localFd >= 0)
    close(localFd);
  ClientSvc::HandleGone(made);
}

void ClientFile::Receive(std::unique_ptr<FileSys> opened, int64_t size) {
  file = std::move(opened);
  declared = size > 0 ? size : 0;
}

void ClientFile::Reuses(int64_t bytes) {
  if (reused < 0)
    reused = bytes;
}

bool ClientFile::ReusesOnce(Client *client, int64_t bytes) {
  if (reused >= 0)
    return true;
  Error e;
  ClientFileLedger *ledger = ClientFileLedger::GetHandle(client, &e);
  if (!ledger || !ledger->ReuseOnce(ClientFileLedger::Key(heldSt, heldName)))
    return false;
  Reuses(bytes);
  return true;
}

void ClientFile::Refuse(Client *client, const StrBuf &reason, Error *e) {
  e->Set(MsgClient::WriteOverBudget) << clientServerName(client) << named
                                     << reason;
}

namespace {

// Whether what lands on disk may differ from what arrives: line ends other
// than the local ones, or a character set translated (UTF-16 among them).
bool Translated(FileSys &f) {
  if (!f.IsTextual())
    return false;
  int lineEnd = f.GetType() & FST_L_MASK;
  return (f.GetType() & FST_MASK) != FST_TEXT ||
         (lineEnd != FST_L_LOCAL && lineEnd != FST_L_LF);
}

bool Unpacked(FileSys &f) {
  return (f.GetType() & FST_C_MASK) == FST_C_GUNZIP;
}

} // namespace

int64_t ClientFile::DiskBound() const {
  int64_t fromData =
      kAssemblyFactor * (received + std::max<int64_t>(reused, 0));
  if (declared <= 0)
    return fromData;
  int64_t fromDeclared = declared * (Translated(*file) ? kTranslatedFactor : 1);
  // A packed file is held to its declared size where that is its unpacked
  // size; a server that declares the packed size gets the data's bound.
  if (Unpacked(*file))
    return std::max(fromDeclared, fromData);
  return fromDeclared;
}

bool ClientFile::Put(Client *client, const char *buf, int len, Error *e) {
  clientServiceRace("assembly-write");
  // Written so that no sum can overflow: every count is at most what
  // arrived or what a checked map placed, far below 2^57.
  int64_t allowed =
      kAssemblyFactor * (received + std::max<int64_t>(reused, 0));
  // Bytes that land as they arrive can be held to the declared size
  // before they are written; translated or unpacked ones only where they
  // reach the disk (the cap below).
  bool asArrived = !Translated(*file) && !Unpacked(*file);
  StrBuf reason;
  if (asArrived && declared > 0 && position + len > declared)
    reason << "it would write past the " << StrNum(declared)
           << " bytes its open declared";
  else if (written + len > allowed)
    reason << "assembling it would write more than " << StrNum(allowed)
           << " bytes, " << StrNum(kAssemblyFactor)
           << " times the data received (" << StrNum(received)
           << ") and the local copy it reuses ("
           << StrNum(std::max<int64_t>(reused, 0)) << ")";
  if (reason.Length()) {
    Refuse(client, reason, e);
    return false;
  }
  int64_t bound = DiskBound();
  file->SetDiskCap(bound);
  file->Write(buf, len, e);
  if (file->DiskCapHit()) {
    e->Clear();
    reason << "it would leave more than " << StrNum(bound)
           << " bytes on disk (" << StrNum(declared) << " declared, "
           << StrNum(received) << " received)";
    Refuse(client, reason, e);
    return false;
  }
  if (e->Test())
    return false;
  written += len;
  position += len;
  end = std::max(end, position);
  return true;
}

void ClientFile::Seek(int64_t offset, Error *e) {
  file->Seek(offset, e);
  if (!e->Test())
    position = offset;
}

int64_t ClientFile::CopyIn(Client *client, FileSys &from, int64_t in,
                           int64_t len, int64_t out, Error *e) {
  from.Seek(in, e);
  if (!e->Test())
    Seek(out, e);
  int size = FileSys::BufferSize();
  std::unique_ptr<char[]> buf(new char[size]);
  int64_t put = 0;
  while (!e->Test() && (len < 0 || put < len)) {
    int want = len < 0 || len - put > size ? size : static_cast<int>(len - put);
    int n = from.Read(buf.get(), want, e);
    if (n <= 0 || e->Test() || !Put(client, buf.get(), n, e))
      break;
    put += n;
  }
  return put;
}

void ClientFile::WholeAsDeclared(Client *client, Error *e) const {
  if (!assembled || declared <= 0 || end == declared)
    return;
  StrBuf reason;
  reason << "it holds " << StrNum(end) << " bytes, not the "
         << StrNum(declared) << " its open declared";
  e->Set(MsgClient::ChunksDoNotFit) << clientServerName(client) << named
                                    << reason;
}

void ClientFile::Close(Error *e) {
  haveWrittenId =
      assembled && file->GetFd() >= 0 && fstat(file->GetFd(), &writtenId) == 0;
  file->Close(e);
  closed = true;
}

bool ClientFile::WrittenId(struct stat &id) const {
  if (haveWrittenId)
    id = writtenId;
  return haveWrittenId;
}

bool ClientFile::OnDisk(struct stat &st) const {
  return file && !closed && file->GetFd() >= 0 &&
         fstat(file->GetFd(), &st) == 0;
}
