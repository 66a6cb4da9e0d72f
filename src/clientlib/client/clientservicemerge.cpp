// The merge and action-resolve services: open-merge, write-merge and
// close-merge carry one file of a content resolve; client-ActionResolve asks
// the user about a move, delete, type change or branch resolve with texts
// the server sends.
//
// The workspace file of a merge must lie inside the connection's client
// path, with no symbolic link on the way (its folder is resolved and
// compared with the resolved client path) and not be a link or a special
// file itself; the temporary files go into the same folder, and the chosen
// result is renamed over the checked path only.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "clientlib/client/client.h"
#include "clientlib/client/clientmerge.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/pathsys.h"

namespace {

// Returns the path with links and ".." resolved, or an empty string when it cannot be resolved,
// for instance because it does not exist. With a null buffer realpath allocates the result, which
// has to be freed here.
std::string RealDir(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  free(r);
  return out;
}

// True when path names a regular file or nothing, in a folder inside the
// client path; otherwise MsgClient::NotUnderPath in e.
bool MergePathConfined(Client* client, const StrPtr& path, Error* e) {
  const StrPtr& root = client->GetClientPath();
  std::string p(path.Text(), static_cast<size_t>(path.Length()));
  // An empty client path stays empty instead of being resolved, and an empty rootReal refuses
  // every path below.
  std::string rootReal = root.Length() ? RealDir(root.Text()) : std::string();
  size_t slash = p.rfind('/');
  std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  // "/ws/a/f" gives the folder "/ws/a" and the leaf "f", "/f" gives "/", and a bare "f" gives the
  // current folder. Just the folder is resolved, since the file itself may not exist yet; a folder
  // that does not exist is refused.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string dirReal = RealDir(dir);
  // A matching prefix is not enough. With the root "/ws", the folder "/ws2" starts with the same
  // three characters, but the next one is '2' and not '/', so it is refused. The root "/" already
  // ends in its slash and is let through separately. A leaf of ".." would step out of the folder
  // just checked.
  bool ok = !rootReal.empty() && !dirReal.empty() && !leaf.empty() && leaf != "." && leaf != ".." &&
            (dirReal == rootReal || (dirReal.compare(0, rootReal.size(), rootReal) == 0 &&
                                     (rootReal == "/" || dirReal[rootReal.size()] == '/')));
  // lstat looks at the link itself, where stat would follow it and report the target as a regular
  // file.
  struct stat st;
  if (ok && lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) ok = false;
  if (!ok) e->Set(MsgClient::NotUnderPath) << path << root;
  return ok;
}

// A file type code as the server sends it (hexadecimal, "0x" optional).
bool ReadType(const StrPtr* text, FileSysType* out, Error* e) {
  // A missing type counts as text. Callers that want another default test for null before calling.
  if (!text) {
    *out = FST_TEXT;
    return true;
  }
  const char* s = text->Text();
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  char* end = nullptr;
  // With no digits left, as for "" or "0x", strtoul is not called and end stays null, which the
  // next test refuses. "10001" gives 65537, while "12g" leaves end at the 'g' and is refused as
  // well.
  unsigned long v = *s ? std::strtoul(s, &end, 16) : ULONG_MAX;
  if (!end || *end || v > 0xFFFFFFul) {
    e->Set(MsgClient::BadServerValue) << "type" << "not a file type";
    return false;
  }
  *out = static_cast<FileSysType>(v);
  return true;
}

// A fatal error is left in e for the dispatcher, which ends the command with it.
void ReportUnlessFatal(Client* client, Error* e) {
  if (e->Test() && !e->IsFatal()) client->OutputError(e);
}

// An empty name means the server asked for no reply in this case.
void InvokeIf(Client* client, const StrBuf& func) {
  if (func.Length()) client->Confirm(&func);
}

// The merge object under handle; another kind of object there is refused.
ClientMerge* MergeOf(Client* client, const StrPtr* handle, Error* e) {
  // The object stays owned by its handle; clientCloseMerge is the one that takes it over.
  LastChance* obj = client->GetHandlers()->Get(handle, e);
  if (e->Test()) return nullptr;
  auto* merge = dynamic_cast<ClientMerge*>(obj);
  if (!merge) e->Set(MsgClient::BadServerValue) << "handle" << "not a merge";
  return merge;
}

// Turns a missing variable into an empty string, so callers can test the length instead of a
// pointer.
StrBuf Copy(const StrPtr* v) { return v ? StrBuf(*v) : StrBuf(); }

}  // namespace

// First of three steps under one handle: this creates and installs the merge object,
// clientWriteMerge feeds it, and clientCloseMerge resolves and destroys it. The path is checked
// before anything is created, so a refused path leaves no object behind.
void clientOpenMerge(Client* client, Error* e) {
  client->NewHandler();
  StrDict* fnames = client->GetTransFname();
  StrPtr* path = fnames->GetVar("path", e);
  StrPtr* handle = client->GetVar("handle", e);
  StrPtr* func = client->GetVar("func", e);
  if (e->Test()) return;

  if (!MergePathConfined(client, *path, e)) {
    ReportUnlessFatal(client, e);
    return;
  }

  StrPtr* t1 = client->GetVar("type");
  StrPtr* t2 = client->GetVar("type2");
  StrPtr* t3 = client->GetVar("type3");
  StrPtr* t4 = client->GetVar("type4");
  FileSysType yourType = FST_TEXT, resultType, theirType, baseType;
  Error te;
  // Each missing type falls back on an earlier one: the result on yours, theirs on the result, the
  // base on yours. With type "1" and type2 "2" alone, theirs becomes 2 and the base 1. The null
  // tests keep ReadType from replacing these fallbacks with text.
  bool ok = ReadType(t1, &yourType, &te);
  resultType = yourType;
  if (ok && t2) ok = ReadType(t2, &resultType, &te);
  theirType = resultType;
  if (ok && t3) ok = ReadType(t3, &theirType, &te);
  baseType = yourType;
  if (ok && t4) ok = ReadType(t4, &baseType, &te);
  if (!ok) {
    *e = te;
    client->OutputError(e);
    return;
  }

  // Both open functions share this handler, so the name decides: OpenMerge2 is binary whatever
  // else is sent, and OpenMerge3 is two-way if "noBase" is present and three-way otherwise.
  MergeType mt = *func == "client-OpenMerge2" ? CMT_BINARY : client->GetVar("noBase") ? CMT_2WAY : CMT_3WAY;
  ClientUser* ui = client->GetUi();
  ClientMerge* merge = ClientMerge::Create(ui, yourType, resultType, theirType, baseType, mt);

  if (client->GetVar("showAll")) merge->SetShowAll();
  if (StrPtr* f = client->GetVar("diffFlags")) merge->SetDiffFlags(f);
  StrPtr* digest = client->GetVar("digest");
  if (digest && client->GetServerProtocol() >= 16) merge->CopyDigest(digest, e);
  if (StrPtr* tt = client->GetVar("theirTime")) merge->SetTheirModTime(tt);

  // Once installed, the object belongs to its handle; if that fails it is still ours and must be
  // deleted here.
  client->GetHandlers()->Install(handle, merge, e);
  if (e->Test()) {
    delete merge;
    return;
  }

  // For a Unicode file the three names are read straight from the connection; for other types they
  // go through the file-name translation.
  StrDict* names = (yourType & FST_MASK) == FST_UNICODE ? static_cast<StrDict*>(client) : fnames;
  merge->SetNames(names->GetVar("baseName"), names->GetVar("theirName"), names->GetVar("yourName"));

  merge->Open(*path, e, client->ContentCharset());
  // The object remains installed but marked as failed, so the writes that follow are dropped and
  // the close answers with mergeDecline.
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
  // A merge that has failed was already reported, so further data is ignored without a second
  // message.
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
  // From here each way out destroys the merge, but after the reply, because the digests and the
  // chosen result are still needed until then.
  std::unique_ptr<ClientMerge> owner(merge);

  // Copied up front, because the variables of the connection are changed below and the user may be
  // asked in between.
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
    // Any mode but the three automatic ones, a missing one included, asks the user.
    bool interactive = !(mode == "safe" || mode == "force" || mode == "auto");
    // Goes round again just for an interactive choice that failed; the other outcomes reach the
    // break at the end.
    for (;;) {
      bool declined = false;
      if (permsVar) merge->Chmod("rw", e);
      MergeStatus status;
      if (!interactive) {
        status = merge->AutoResolve(mode == "safe" ? CMF_SAFE : mode == "force" ? CMF_FORCE : CMF_AUTO);
      } else {
        status = static_cast<MergeStatus>(client->GetUi()->Resolve(merge, e));
      }
      // A server below level 11 is told "merged" for an edited result, and with it gets the merge
      // digest if there is one.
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
          // One chunk of yours or one conflict is enough for "yes". With neither, but two chunks
          // of theirs, it is "theirs", and with no such chunks at all "no".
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
        // Otherwise a skip on the next round would send the "mergeHow" of the choice that failed.
        client->RemoveVar("mergeHow");
        client->OutputError(e);
        continue;
      }
      // The permissions the server asked for come after Select, which needs the file still
      // writable.
      if (!e->Test() && permsVar) merge->Chmod(perms.Text(), e);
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

// Asks about one action resolve and sends the choice back in "rUserResult". A preview shows the
// question and returns without a reply, so it alone may come without confirm and decline.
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
  // An error while asking is shown and cleared, so it does not end the command; the resolve then
  // counts as skipped and the server gets the decline.
  if (e->Test()) {
    ui->Message(e);
    e->Clear();
    status = CMS_QUIT;
  }
  if (preview) return;
  // Whatever is not merged, yours or theirs, quit included, becomes "rOptSkip", the one result
  // answered through decline.
  const char* result = status == CMS_MERGED ? "rOptMerge"
                       : status == CMS_YOURS ? "rOptYours"
                       : status == CMS_THEIRS ? "rOptTheirs"
                                              : "rOptSkip";
  client->SetVar("rUserResult", result);
  InvokeIf(client, std::string(result) == "rOptSkip" ? decline : confirm);
}
