// Converting a workspace file from one character set to another in place
// (through a temporary file beside it), and the connection's converters
// between the server's UTF-8 and the content charset.
#include <sys/stat.h>

#include <memory>

#include "clientlib/client/client.h"
#include "clientlib/client/clientfile.h"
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
  std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(client, "path", "type", e));
  if (!f)
    return;
  f->SetContentCharSetPriv(fromSet);
  struct stat st {};
  if (fstatat(f->AtDir(), f->AtName(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    e->Set(MsgClient::FileOpenError);
    client->OutputError(e);
    return;
  }
  std::unique_ptr<FileSys> tmp(client->GetUi()->File(f->GetType()));
  tmp->PreserveRoot(f->preserveRoot);
  tmp->MakeLocalTempBeside(*f);
  tmp->SetContentCharSetPriv(toSet);
  tmp->SetDeleteOnClose();
  f->Translator(toUtf8.get());
  f->Open(FOM_READ, e);
  if (!e->Test()) {
    tmp->Translator(fromUtf8.get());
    tmp->Open(FOM_WRITE, e);
  }
  bool copied = !e->Test() && CopyConverted(f.get(), tmp.get(), e);
  Error closeErr;
  f->Close(&closeErr);
  tmp->Close(copied ? e : &closeErr);
  if (copied && !e->Test()) {
    // Renamed into place under the lock of the tree, as every service's.
    ClientSvc::TreeLock tree = ClientSvc::LockTree();
    tmp->Rename(f.get(), e);
    if (!e->Test()) {
      tmp->ClearDeleteOnClose();
      ClientSvc::ChangeMode(client, *f, *perms, e);
    }
  }
  // A failed conversion leaves the file as it was; the temporary file goes
  // with its object.
  if (e->Test()) {
    e->Set(MsgSupp::ConvertFailed) << *f->Path() << *fromName << *toName;
    client->OutputError(e);
  }
}
