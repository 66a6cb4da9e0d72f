// The merge and action-resolve services: open-merge, write-merge and
// close-merge carry one file of a content resolve; client-ActionResolve asks
// the user about a move, delete, type change or branch resolve with texts
// the server sends.
//
// The workspace file of a merge passes the file services' confinement
// check, following a link at its end too, and may not be a link or a
// special file itself; the temporary files go into the same folder, and the
// chosen result is renamed over the checked path only.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/files/clientmerge.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strdict.h"

namespace {

// The file services' check (the type code, the path inside the workspace),
// and more, because the merge reads your file through the path and renames
// its result over it: no link at the end of the path and no special file.
// The file as resolved (the merge goes on through its name), where its
// lookup found it, and its size (0 when none stands there); null when
// refused, and a refusal already reported leaves e clear.
std::unique_ptr<FileSys> MergePathConfined(Client* client, const StrPtr& path, ClientSvc::Resolved& where,
                                           int64_t& size, Error* e) {
  std::unique_ptr<FileSys> checked(ClientSvc::FileFromPath(client, "path", "type", e, ClientSvc::Look, &where));
  if (!checked) return nullptr;
  struct stat st {};
  bool stands = fstatat(checked->AtDir(), checked->AtName(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  size = stands ? st.st_size : 0;
  if (!stands || S_ISREG(st.st_mode)) return checked;
  if (!e->Test()) e->Set(MsgClient::NotUnderPath) << path << client->GetClientPath();
  client->OutputError(e);
  return nullptr;
}

// The chosen file of a merge takes your file's name through the one
// commit of the file services, in the folder the lookup held: judged,
// renamed, and proven by the file system's own answer; a name that a
// kept or secret name finds is undone and refused.
ClientMerge::Committer MergeCommitter(Client* client, const ClientSvc::Resolved& where, const StrPtr& shown) {
  std::shared_ptr<DirHandle> dir = where.dir;
  struct stat dirSt = where.dirSt;
  std::string name = where.name;
  StrBuf named(shown);
  return [client, dir, dirSt, name, named](FileSys& result, FileSys& yours, Error* e) {
    ClientSvc::TreeLock tree = ClientSvc::LockTree();
    ClientSvc::CommitRename(client, *dir, dirSt, name, result, yours, named, e);
  };
}

// The type code in var (default fallback); a bad code fails only against
// servers above level 53, as for every other file service.
bool ReadType(Client* client, const char* var, FileSysType fallback, FileSysType* out, Error* e) {
  StrPtr* code = client->GetVar(var);
  if (!code) {
    *out = fallback;
    return true;
  }
  *out = LookupType(code, e);
  if (!e->Test()) return true;
  if (client->GetServerProtocol() > 53) return false;
  e->Clear();
  return true;
}

void InvokeIf(Client* client, const StrBuf& func) {
  if (func.Length()) client->Confirm(&func);
}

// The merge object under handle; another kind of object there is refused.
ClientMerge* MergeOf(Client* client, const StrPtr* handle, Error* e) {
  LastChance* obj = client->GetHandlers()->Get(handle, e);
  if (e->Test()) return nullptr;
  auto* merge = dynamic_cast<ClientMerge*>(obj);
  if (!merge) e->Set(MsgClient::BadServerValue) << "handle" << "not a merge";
  return merge;
}

StrBuf Copy(const StrPtr* v) { return v ? StrBuf(*v) : StrBuf(); }

}  // namespace

void clientOpenMerge(Client* client, Error* e) {
  client->NewHandler();
  StrDict* fnames = client->GetTransFname();
  StrPtr* path = fnames->GetVar("path", e);
  StrPtr* handle = client->GetVar("handle", e);
  StrPtr* func = client->GetVar("func", e);
  if (e->Test()) return;

  ClientSvc::Resolved where;
  int64_t yourSize = 0;
  std::unique_ptr<FileSys> checked = MergePathConfined(client, *path, where, yourSize, e);
  if (!checked && e->Test()) return;

  FileSysType yourType, resultType, theirType, baseType;
  if (!ReadType(client, "type", FST_TEXT, &yourType, e) || !ReadType(client, "type2", yourType, &resultType, e) ||
      !ReadType(client, "type3", resultType, &theirType, e) || !ReadType(client, "type4", yourType, &baseType, e))
    return;

  MergeType mt = *func == "client-OpenMerge2" ? CMT_BINARY : client->GetVar("noBase") ? CMT_2WAY : CMT_3WAY;
  ClientUser* ui = client->GetUi();
  ClientMerge* merge = ClientMerge::Create(ui, yourType, resultType, theirType, baseType, mt);
  // A refused open leaves a failed handle: the messages that follow for it
  // fail, the close declines, and the command goes on.
  if (!checked) {
    merge->SetError();
    client->GetHandlers()->Install(handle, merge, e);
    if (e->Test()) delete merge;
    return;
  }
  merge->Bound(yourSize, clientServerName(client), *path);
  merge->SetCommitter(MergeCommitter(client, where, *path));

  if (client->GetVar("showAll")) merge->SetShowAll();
  if (StrPtr* f = client->GetVar("diffFlags")) merge->SetDiffFlags(f);
  StrPtr* digest = client->GetVar("digest");
  if (digest && client->GetServerProtocol() >= 16) merge->CopyDigest(digest, e);
  if (StrPtr* tt = client->GetVar("theirTime")) merge->SetTheirModTime(tt);

  client->GetHandlers()->Install(handle, merge, e);
  if (e->Test()) {
    delete merge;
    return;
  }

  StrDict* names = (yourType & FST_MASK) == FST_UNICODE ? static_cast<StrDict*>(client) : fnames;
  merge->SetNames(names->GetVar("baseName"), names->GetVar("theirName"), names->GetVar("yourName"));

  int charset = client->ContentCharset();
  merge->Open(*checked, e,
              CharSetCvt::FindCachedCvt(client->GetCvtCache(), CharSetApi::UTF_8,
                                        static_cast<CharSetApi::CharSet>(charset)),
              charset);
  if (e->Test()) {
    merge->SetError();
    client->OutputError(e);
  }
}

void clientWriteMerge(Client* client, Error* e) {
  StrPtr* handle = client->GetVar("handle", e);
  StrPtr* data = client->GetVar("data", e);
  StrPtr* bits = client->GetVar("bits");
  if (e->Test()) return;
  ClientMerge* merge = MergeOf(client, handle, e);
  if (!merge || merge->IsError()) return;
  merge->Write(*data, bits, e);
  if (e->Test()) {
    merge->SetError();
    client->OutputError(e);
  }
}

void clientCloseMerge(Client* client, Error* e) {
  StrPtr* handle = client->GetVar("handle", e);
  if (e->Test()) return;
  ClientMerge* merge = MergeOf(client, handle, e);
  if (!merge) return;
  std::unique_ptr<ClientMerge> owner(merge);

  StrBuf confirm = Copy(client->GetVar("mergeConfirm"));
  StrBuf decline = Copy(client->GetVar("mergeDecline"));
  StrPtr* permsVar = client->GetVar("mergePerms");
  StrBuf perms = Copy(permsVar);
  StrPtr* autoVar = client->GetVar("mergeAuto");
  StrBuf mode = Copy(autoVar);
  bool wasFailed = merge->IsError();

  if (!wasFailed) merge->Close(e);
  if (wasFailed || e->Test()) {
    merge->SetError();
    InvokeIf(client, decline);
  } else if (confirm.Length()) {
    bool interactive = !(mode == "safe" || mode == "force" || mode == "auto");
    for (;;) {
      bool declined = false;
      if (permsVar) merge->Chmod(client, "rw", e);
      MergeStatus status;
      if (!interactive) {
        status = merge->AutoResolve(mode == "safe" ? CMF_SAFE : mode == "force" ? CMF_FORCE : CMF_AUTO);
      } else {
        status = static_cast<MergeStatus>(client->GetUi()->Resolve(merge, e));
      }
      if (status == CMS_EDIT && client->GetServerProtocol() < 11) status = CMS_MERGED;
      switch (status) {
        case CMS_QUIT:
        case CMS_SKIP:
          declined = true;
          break;
        case CMS_EDIT:
          client->SetVar("mergeHow", "edit");
          break;
        case CMS_MERGED:
          if (const StrPtr* d = merge->GetMergeDigest()) client->SetVar("digest", *d);
          client->SetVar("mergeHow", "merged");
          break;
        case CMS_THEIRS:
          if (const StrPtr* d = merge->GetTheirDigest()) client->SetVar("digest", *d);
          client->SetVar("mergeHow", "theirs");
          client->SetVar("force", merge->GetYourChunks() > 0 || merge->GetConflictChunks() > 0 ? "yes"
                                  : merge->GetTheirChunks() > 0                                ? "theirs"
                                                                                               : "no");
          break;
        case CMS_YOURS:
          if (const StrPtr* d = merge->GetYourDigest()) client->SetVar("digest", *d);
          client->SetVar("mergeHow", "yours");
          break;
      }
      if (!e->Test()) merge->Select(status, e);
      // A failed interactive choice is shown and asked again; a prompt
      // that ran out of answers is not retried.
      if (e->Test() && interactive && !declined) {
        client->RemoveVar("mergeHow");
        client->OutputError(e);
        continue;
      }
      if (!e->Test() && permsVar) merge->Chmod(client, perms.Text(), e);
      InvokeIf(client, declined || e->Test() ? decline : confirm);
      break;
    }
  }
  if (e->Test()) {
    merge->SetError();
    client->OutputError(e);
  }
  // Destroying the object ends its handle.
}

void clientActionResolve(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* type = client->GetVar("rActionType", e);
  client->GetVar("rAutoResult", e);
  bool preview = client->GetVar("preview") != nullptr;
  StrBuf confirm = Copy(client->GetVar("confirm"));
  StrBuf decline = Copy(client->GetVar("decline"));
  if (!e->Test() && !preview && (!confirm.Length() || !decline.Length()))
    e->Set(MsgSupp::NoParm) << "confirm/decline";
  if (e->Test()) {
    client->OutputError(e);
    return;
  }
  if (type->Length() == 0) return;

  ClientUser* ui = client->GetUi();
  ClientResolveA resolve(ui);
  resolve.Load(client);
  auto status = static_cast<MergeStatus>(ui->Resolve(&resolve, preview ? 1 : 0, e));
  if (e->Test()) {
    ui->Message(e);
    e->Clear();
    status = CMS_QUIT;
  }
  if (preview) return;
  const char* result = status == CMS_MERGED ? "rOptMerge"
                       : status == CMS_YOURS ? "rOptYours"
                       : status == CMS_THEIRS ? "rOptTheirs"
                                              : "rOptSkip";
  client->SetVar("rUserResult", result);
  InvokeIf(client, std::string(result) == "rOptSkip" ? decline : confirm);
}
