// Converting a workspace file from one character set to another in place
// (through a temporary file beside it), and the connection's converters
// between the server's UTF-8 and the content charset.
#include <sys/stat.h>

#include <memory>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

CharSetCvt *ClientSvc::XCharset(Client *client, int dir) {
  auto content = static_cast<CharSetApi::CharSet>(client->ContentCharset());
  if (dir == FromServer)
    return CharSetCvt::FindCachedCvt(client->GetCvtCache(), CharSetApi::UTF_8,
                                     content);
  if (dir == FromClient)
    return CharSetCvt::FindCachedCvt(client->GetCvtCache(), content,
                                     CharSetApi::UTF_8);
  return nullptr;
}

namespace {

// Copies from into to through their converters; false on a failure.
bool CopyConverted(FileSys *from, FileSys *to, Error *e) {
  std::unique_ptr<char[]> buf(new char[FileSys::BufferSize()]);
  for (;;) {
    int n = from->Read(buf.get(), FileSys::BufferSize(), e);
    if (n <= 0 || e->Test())
      break;
    to->Write(buf.get(), n, e);
    if (e->Test())
      break;
  }
  return !e->Test();
}

} // namespace

// The file is read as the lookup held it (a file that took its name since
// is not read), converted into a temporary file beside it, and takes its
// name through the one commit of the file services. What conversions of a
// file write in a command is charged, in bytes on disk, against four times
// its size when it was first converted (ClientFileLedger): a conversion
// applied again to its own output draws on the same bound.
void clientConvertFile(Client *client, Error *e) {
  client->NewHandler();
  client->GetTransFname()->GetVar("path", e);
  StrPtr *perms = client->GetVar("perms", e);
  StrPtr *fromName = client->GetVar("charset1");
  StrPtr *toName = client->GetVar("charset2");
  if (!e->Test() && (!fromName || !toName))
    e->Set(MsgSupp::NoParm) << "charset";
  if (e->Test())
    return;
  CharSetApi::CharSet fromSet = CharSetApi::LookupName(fromName->Text());
  CharSetApi::CharSet toSet = CharSetApi::LookupName(toName->Text());
  if (fromSet == CharSetApi::CSLOOKUP_ERROR ||
      toSet == CharSetApi::CSLOOKUP_ERROR)
    return;
  // The converters outlive the files that use them.
  std::unique_ptr<CharSetCvt> toUtf8(
      CharSetCvt::FindCvt(fromSet, CharSetApi::UTF_8));
  std::unique_ptr<CharSetCvt> fromUtf8(
      CharSetCvt::FindCvt(CharSetApi::UTF_8, toSet));
  ClientSvc::Resolved where;
  std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(
      client, "path", "type", e, ClientSvc::Hold, &where));
  if (!f)
    return;
  f->SetContentCharSetPriv(fromSet);
  if (!where.entry || !S_ISREG(where.entrySt.st_mode)) {
    e->Set(MsgClient::FileOpenError);
    client->OutputError(e);
    return;
  }
  ClientFileLedger *ledger = ClientFileLedger::GetHandle(client, e);
  if (!ledger)
    return;
  std::string key = ClientFileLedger::Key(where.dirSt, where.name);
  int64_t room = ledger->ConvertRoom(key, where.entrySt.st_size);
  std::unique_ptr<FileSys> tmp(client->GetUi()->File(f->GetType()));
  tmp->PreserveRoot(f->preserveRoot);
  tmp->MakeLocalTempBeside(*f);
  tmp->SetContentCharSetPriv(toSet);
  tmp->SetDeleteOnClose();
  tmp->SetDiskCap(room);
  f->Translator(toUtf8.get());
  f->Open(FOM_READ, e);
  if (!e->Test()) {
    tmp->Translator(fromUtf8.get());
    tmp->Open(FOM_WRITE, e);
  }
  bool copied = !e->Test() && CopyConverted(f.get(), tmp.get(), e);
  Error closeErr;
  f->Close(&closeErr);
  int64_t wrote = copied ? tmp->GetSize() : 0;
  tmp->Close(copied ? e : &closeErr);
  if (copied && !e->Test())
    wrote = tmp->GetSize();
  if (wrote > 0)
    ledger->Converted(key, wrote);
  bool overBound = tmp->DiskCapHit();
  if (overBound) {
    StrBuf reason;
    reason << "its conversions in this command would leave more than "
           << StrNum(room) << " bytes more on disk, past "
           << StrNum(ClientFile::kTranslatedFactor)
           << " times its size when first converted";
    e->Clear();
    e->Set(MsgClient::WriteOverBudget)
        << clientServerName(client) << *f->Path() << reason;
  }
  if (copied && !e->Test()) {
    ClientSvc::TreeLock tree = ClientSvc::LockTree();
    if (ClientSvc::CommitRename(client, *where.dir, where.dirSt, where.name,
                                *tmp, *f, *f->Path(), e)) {
      tmp->ClearDeleteOnClose();
      ClientSvc::ChangeMode(client, *f, *perms, e);
    }
  }
  // A failed conversion leaves the file as it was; the temporary file goes
  // with its object.
  if (e->Test() && !overBound)
    e->Set(MsgSupp::ConvertFailed) << *f->Path() << *fromName << *toName;
  if (e->Test())
    client->OutputError(e);
}
