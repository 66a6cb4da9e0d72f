// The file check the server runs before it adds or reverts a file: content
// comparison, links on the path, ignore rules, existence and the type a
// file would be added as.
#include "clientlib/client/files/clientcheck.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/ignore.h"
#include "clientlib/sys/runcommand.h"

using A = ctAction;

const ctTable checkTable[] = {
    {FST_TEXT, 0, {A::OK, A::CHKSZ}, "text", "text", "ctext"},
    {FST_XTEXT, 0, {A::SUBST, A::CHKSZ}, "xtext", "text", "text+Cx"},
    {FST_BINARY, 0, {A::OK, A::OK}, "binary", "binary", nullptr},
    {FST_XBINARY, 0, {A::SUBST, A::OK}, "xbinary", "binary", nullptr},
    {FST_APPLEFILE, 4, {A::SUBST, A::OK}, "apple", "binary", nullptr},
    {FST_XAPPLEFILE, 4, {A::SUBST, A::OK}, "apple+x", "binary", nullptr},
    {FST_CBINARY, 3, {A::SUBST, A::OK}, "ubinary", "binary", nullptr},
    {FST_SYMLINK, 1, {A::CANT, A::OK}, "symlink", nullptr, nullptr},
    {FST_RESOURCE, 2, {A::CANT, A::OK}, "resource", nullptr, nullptr},
    {FST_SPECIAL, -1, {A::CANT, A::CANT}, "special", nullptr, nullptr},
    {FST_DIRECTORY, -1, {A::CANT, A::CANT}, "directory", nullptr, nullptr},
    {FST_MISSING, -1, {A::ASS, A::ASS}, "missing", "text", nullptr},
    {FST_CANTTELL, -1, {A::ASS, A::ASS}, "unreadable", "text", nullptr},
    {FST_EMPTY, -1, {A::ASS, A::ASS}, "empty", "text", nullptr},
    {FST_UNICODE, 5, {A::SUBST, A::CHKSZ}, "unicode", "text", "unicode+C"},
    {FST_XUNICODE, 5, {A::SUBST, A::CHKSZ}, "xunicode", "text", "xunicode+C"},
    {FST_UTF16, 6, {A::SUBST, A::CHKSZ}, "utf16", "binary", "utf16+C"},
    {FST_XUTF16, 6, {A::SUBST, A::CHKSZ}, "xutf16", "binary", "xutf16+C"},
    {FST_UTF8, 7, {A::SUBST, A::CHKSZ}, "utf8", "text", "utf8+C"},
    {FST_XUTF8, 7, {A::SUBST, A::CHKSZ}, "xutf8", "text", "xutf8+C"},
    {FST_TEXT, 0, {A::OK, A::OK}, nullptr, nullptr, nullptr},
};

const ctTable& CheckTableRow(FileSysType kind) {
  for (const ctTable* row = checkTable; row->type; ++row)
    if (row->checkType == kind) return *row;
  return checkTable[0];
}

int64_t ClientNumberVar(Client* client, const char* var) {
  StrPtr* v = client->GetVar(var);
  int64_t n = 0;
  if (!v || !StrPtr::Atoi64(v->Text(), &n)) return 0;
  return n;
}

const StrPtr* ConfinedPath(Client* client, const char* var, ClientSvc::Resolved& out, Error* e) {
  StrPtr* path = client->GetTransFname()->GetVar(var, e);
  if (!path) return nullptr;
  if (!ClientSvc::Resolve(client, *path, ClientSvc::Look, out, e)) {
    client->OutputError(e);
    return nullptr;
  }
  return path;
}

void AnswerRefusedDigestCheck(Client* client, Error* e) {
  if (e->Test()) client->OutputError(e);
  StrPtr* type = client->GetVar("type");
  StrPtr* confirm = client->GetVar("confirm");
  if (!confirm) return;
  client->SetVar("type", type ? StrBuf(*type) : StrBuf("text"));
  client->SetVar("status", "exists");
  client->Confirm(confirm);
}

int SettingArgv(const StrPtr& setting, StrDict& vars, int maxWords, RunArgv& argv, Error* e) {
  StrBuf words;
  std::vector<char*> vec(static_cast<size_t>(maxWords));
  int n = StrOps::WordsQ(words, setting, vec.data(), maxWords, e);
  if (e->Test() || n == 0) return 0;
  argv.AddArg(vec[0]);
  for (int i = 1; i < n; ++i) {
    StrBuf word;
    StrOps::Expand(word, StrRef(vec[i]), vars);
    argv.AddArg(word);
  }
  return n;
}

namespace {

void Show(Client* client, Error& m, bool counts) {
  client->GetUi()->Message(&m);
  if (counts) client->CountError();
}

// A link at the path that leads to a folder, or a link among its folders
// below the root: shown (counted), and true. Looked at from the components
// the path was split into on arrival, from the root down.
bool LinkOnPath(Client* client, const ClientSvc::Named& named) {
  int at = ClientSvc::LinkOnWay(client, named, ClientNumberVar(client, "checkLinksN") <= 2);
  if (at < 0) return false;
  size_t count = static_cast<size_t>(at) + 1;
  Error m;
  if (count == named.parts.size())
    m.Set(MsgClient::CheckFileBadPath) << named.shown << named.shown;
  else
    m.Set(MsgClient::CheckFileBadPath) << named.shown << StrRef(ClientSvc::Shown(client, named.parts, count).c_str());
  Show(client, m, true);
  return true;
}

FileDigestType CompareDigestKind(const StrPtr& name) {
  FileDigestType kind = clientFileDigestType(&name);
  return kind == FS_DIGEST_UNKNOWN ? FS_DIGEST_SHA256 : kind;
}

void AnswerStatus(Client* client, const StrPtr& type, const char* status, const StrPtr* confirm) {
  client->SetVar("type", type);
  client->SetVar("status", status);
  client->Confirm(confirm);
}

// Content comparison of a file the server names with a digest kind.
void CompareContent(Client* client, Error* e) {
  StrPtr* type = client->GetVar("type", e);
  StrPtr* digest = client->GetVar("digest", e);
  StrPtr* digestType = client->GetVar("digestType", e);
  StrPtr* confirm = client->GetVar("confirm", e);
  if (e->Test()) {
    if (!e->IsFatal()) client->OutputError(e);
    return;
  }
  // A link is compared by what it leads to inside the workspace, never by
  // a file outside.
  std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(client, "path", "type", e, ClientSvc::ThroughHeld));
  if (!f) {
    if (!e->Test()) AnswerRefusedDigestCheck(client, e);
    return;
  }
  clientServiceRace("check-read");
  const char* status = "missing";
  if (f->Stat() & (FSS_EXISTS | FSS_SYMLINK)) {
    StrBuf local;
    f->ComputeDigest(CompareDigestKind(*digestType), &local, e);
    status = !e->Test() && local == *digest ? "same" : "exists";
    e->Clear();
  }
  AnswerStatus(client, StrBuf(*type), status, confirm);
}

void CheckExistence(Client* client, const StrPtr* confirm, Error* e) {
  StrBuf type(*client->GetVar("type"));
  StrPtr* digest = client->GetVar("digest");
  // Read through the file the look-up found, never whatever takes its name.
  std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(client, "path", digest ? "type" : nullptr, e, ClientSvc::Hold));
  if (!f) {
    if (!e->Test() && digest) AnswerRefusedDigestCheck(client, e);
    return;
  }
  clientServiceRace("check-read");
  int st = f->Stat();
  const char* status = "missing";
  if (st & (FSS_EXISTS | FSS_SYMLINK)) {
    status = "exists";
    bool sameKind = ((st & FSS_SYMLINK) != 0) == f->IsSymlink();
    int64_t expected = ClientNumberVar(client, "fileSize");
    if (sameKind && digest && (expected == 0 || expected == f->GetSize())) {
      StrBuf local;
      // Unicode text is compared in the server's form, UTF-8.
      f->Translator(ClientSvc::XCharset(client, ClientSvc::FromClient));
      f->Digest(&local, e);
      if (!e->Test() && local == *digest) status = "same";
      e->Clear();
    }
  }
  AnswerStatus(client, type, status, confirm);
}

void DetectType(Client* client, const StrPtr& path, const ClientSvc::Resolved& at, const StrPtr* confirm) {
  StrPtr* scanVar = client->GetVar("scanSize");
  int scan = scanVar ? scanVar->Atoi() : -1;
  std::unique_ptr<FileSys> f(client->GetUi()->File(FST_BINARY));
  f->SetContentCharSetPriv(client->ContentCharset());
  f->SetIn(at.Folder(), at.Name());
  f->noFollowLinks = 1;
  f->serverNamed = 1;
  clientServiceRace("check-read");
  FileSysType kind = f->CheckType(scan);
  int64_t size = f->GetSize();
  const ctTable& row = CheckTableRow(kind);
  ctAction action = row.action[client->protocolXfiles >= row.xlevel ? 1 : 0];
  StrPtr* forceType = client->GetVar("forceType");
  StrPtr* sizeVar = client->GetVar("fileSize");
  StrBuf chosen;
  Error m;
  switch (action) {
    case ctAction::OK:
      chosen.Set(forceType ? forceType->Text() : row.type);
      break;
    case ctAction::ASS: {
      chosen.Set(forceType ? forceType->Text() : row.altType);
      StrPtr* type2 = client->GetVar("type2");
      StrPtr* type3 = client->GetVar("type3");
      if (type2)
        m.Set(MsgClient::CheckFileAssumeWild) << path << row.type << chosen << *type2;
      else
        m.Set(MsgClient::CheckFileAssume) << path << row.type << (type3 ? *type3 : chosen);
      Show(client, m, false);
      break;
    }
    case ctAction::SUBST:
      chosen.Set(row.altType);
      m.Set(MsgClient::CheckFileSubst) << path << row.altType << row.type;
      Show(client, m, false);
      break;
    case ctAction::CHKSZ:
      if (forceType)
        chosen.Set(*forceType);
      else if (sizeVar && size > ClientNumberVar(client, "fileSize"))
        chosen.Set(row.cmpType);
      else
        chosen.Set(row.type);
      break;
    case ctAction::CANT:
      m.Set(MsgClient::CheckFileCant) << path << row.type;
      Show(client, m, true);
      return;
  }
  AnswerStatus(client, chosen, "exists", confirm);
}

// Whether the question received is a digest check: a content comparison
// (a digest and its kind) or an existence check with a digest (a type and
// a digest).
bool IsDigestCheck(Client* client) {
  return client->GetVar("digest") && (client->GetVar("digestType") || client->GetVar("type"));
}

// A check refused where its path arrived or was looked up: shown, and a
// digest check answered all the same.
void RefuseCheck(Client* client, Error* e) {
  if (IsDigestCheck(client))
    AnswerRefusedDigestCheck(client, e);
  else
    client->OutputError(e);
}

}  // namespace

void clientCheckFile(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* confirm = client->GetVar("confirm", e);
  StrPtr* type = client->GetVar("type");
  StrPtr* checkLinks = client->GetVar("checkLinks");
  StrPtr* ignore = client->GetVar("ignore");

  if (StrPtr* revertCheck = client->GetVar("revertmovecheck")) {
    ClientSvc::Resolved at;
    const StrPtr* path = ConfinedPath(client, "path", at, e);
    if (e->Test()) {
      client->OutputError(e);
      return;
    }
    if (!path) return;
    // Counted through the folder the lookup opened, never by the name again.
    int entries = at.Folder() ? clientDirectoryEntryCount(at.Folder()->Fd(), at.Name(), *path, e) : 0;
    if (e->Test()) {
      client->OutputError(e);
      return;
    }
    if (entries == 0) return;
    if (StrPtr* dir = client->GetVar("revertmovedirnotempty")) {
      Error m;
      m.Set(MsgClient::DirectoryNotEmpty) << *dir;
      Show(client, m, true);
    }
    Error m;
    m.Set(MsgClient::CantRevertDirectoryNotEmpty) << *revertCheck << *path << *path;
    Show(client, m, true);
    return;
  }

  if (e->Test()) {
    if (!e->IsFatal()) client->OutputError(e);
    return;
  }
  // A link on the way is named to the user as such (only the names are
  // looked at, and only below the root); every step after it reads the
  // file, resolved beneath the root first.
  StrPtr* path = client->GetTransFname()->GetVar("path", e);
  if (!path) return;
  ClientSvc::Named named;
  if (!ClientSvc::Arrive(client, *path, named, e)) {
    RefuseCheck(client, e);
    return;
  }
  if (checkLinks && LinkOnPath(client, named)) return;
  ClientSvc::Resolved at;
  if (!ClientSvc::Resolve(client, named, ClientSvc::Look, at, e)) {
    RefuseCheck(client, e);
    return;
  }

  if (client->GetVar("digest") && client->GetVar("digestType")) {
    CompareContent(client, e);
    return;
  }

  StrBuf ntype(type ? type->Text() : "text");
  if (AltSyncCheckFile(client, confirm, StrRef(""), ntype, e) || e->Test()) return;

  if (ignore) {
    // The settings file by its name (Q7CONFIG), as the reconcile walk does.
    const char* configName = client->GetEnviro()->Get("Q7CONFIG");
    if (client->GetIgnore()->Reject(*path, client->GetIgnoreFile(), configName ? configName : "")) {
      Error m;
      m.Set(MsgClient::CheckFileCant) << *path << "ignored";
      Show(client, m, true);
      return;
    }
    if (*ignore == "client-Ack") {
      if (confirm && confirm->Length() > 0) client->Confirm(confirm);
      return;
    }
  }

  if (type)
    CheckExistence(client, confirm, e);
  else
    DetectType(client, *path, at, confirm);
  if (e->Test()) client->OutputError(e);
}
