// The view of one pending resolve that a resolve adapter receives: a
// content resolve (three revisions of a file and a result) or an action
// resolve (a move, delete, type or branch conflict), never both.
//
// Merge data lives only for one resolve callback; every text and message a
// reader returns points into it or into the merge objects and is valid only
// during that callback. A reader asked about the other kind of resolve
// answers null (or 0).
#pragma once

#include "clientlib/client/files/clientmerge.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"

namespace q7 {

class Q7BridgeMergeData {
 public:
  // A content resolve: the revision names come from the user's current
  // server call ("baseName", "yourName", "theirName").
  Q7BridgeMergeData(ClientUser* ui, ClientMerge* merger, void* info = nullptr);
  // An action resolve.
  Q7BridgeMergeData(ClientUser* ui, ClientResolveA* actionmerger, void* info = nullptr);
  Q7BridgeMergeData(const Q7BridgeMergeData&) = delete;
  Q7BridgeMergeData& operator=(const Q7BridgeMergeData&) = delete;

  const char* GetYourName() const { return Name(yours); }
  const char* GetTheirName() const { return Name(theirs); }
  const char* GetBaseName() const { return Name(base); }
  const char* GetYourPath() const { return Path(merger ? merger->GetYourFile() : nullptr); }
  const char* GetTheirPath() const { return Path(merger ? merger->GetTheirFile() : nullptr); }
  const char* GetBasePath() const { return Path(merger ? merger->GetBaseFile() : nullptr); }
  const char* GetResultPath() const { return Path(merger ? merger->GetResultFile() : nullptr); }
  int GetMergeHint() const { return hint; }
  // The configured merge program on base, theirs, yours and result; 1 when
  // it reported nothing worse than info. 0 for an action resolve.
  int RunMergeTool();
  int GetActionResolveStatus() const { return actionmerger ? 1 : 0; }
  int GetContentResolveStatus() const { return merger ? 1 : 0; }
  void* GetMergeInfo() const { return info; }
  const Error* GetMergeAction() const { return actionmerger ? &actionmerger->GetMergeAction() : nullptr; }
  const Error* GetYoursAction() const { return actionmerger ? &actionmerger->GetYoursAction() : nullptr; }
  const Error* GetTheirAction() const { return actionmerger ? &actionmerger->GetTheirAction() : nullptr; }
  const Error* GetType() const { return actionmerger ? &actionmerger->GetType() : nullptr; }
  // A description of the resolve, valid until the next call.
  const char* GetString();

  void SetDebug(int level) { debug = level; }

 private:
  const char* Name(const StrBuf& name) const { return merger && name.Length() ? name.Text() : nullptr; }
  static const char* Path(FileSys* f);

  int debug = 0;
  ClientUser* ui;
  MergeStatus hint;
  ClientMerge* merger = nullptr;
  ClientResolveA* actionmerger = nullptr;
  StrBuf yours, theirs, base;
  StrBuf asStr;
  void* info;
};

}  // namespace q7
