/*
 * Gives a resolve callback one view over either kind of merge object. Which constructor runs
 * settles the kind, and with it which of the two merger pointers is set; the readers test those
 * pointers to decide whether they have an answer. Hint and revision names are fetched once at
 * construction, while paths and the text description are worked out anew at each call.
 */
#include "q7/bridgemerge.h"

#include "clientlib/support/strdict.h"
#include "clientlib/sys/filesys.h"

namespace q7 {

namespace {

void CopyVar(ClientUser* ui, const char* name, StrBuf& into) {
  StrDict* vars = ui ? ui->GetVarList() : nullptr;
  // With no user, variable list or variable the target stays empty, which the name readers turn
  // into null.
  if (StrPtr* v = vars ? vars->GetVar(name) : nullptr) into.Set(*v);
}

void AppendAction(StrBuf& out, const char* label, const Error& action) {
  StrBuf text;
  action.Fmt(text, EF_INDENT);
  out << label << text << "\n";
}

}  // namespace

// The hint comes from the parameter, not the member: hint is declared before merger and so is
// initialised first.
Q7BridgeMergeData::Q7BridgeMergeData(ClientUser* u, ClientMerge* m, void* i)
    : ui(u), hint(m->AutoResolve(CMF_FORCE)), merger(m), info(i) {
  CopyVar(ui, "baseName", base);
  CopyVar(ui, "yourName", yours);
  CopyVar(ui, "theirName", theirs);
}

Q7BridgeMergeData::Q7BridgeMergeData(ClientUser* u, ClientResolveA* a, void* i)
    : ui(u), hint(a->AutoResolve(CMF_FORCE)), actionmerger(a), info(i) {}

const char* Q7BridgeMergeData::Path(FileSys* f) {
  // Stat runs on each call, so a file created during the callback is seen by the next reader.
  if (!f || !(f->Stat() & FSS_EXISTS)) return nullptr;
  return f->Name();
}

int Q7BridgeMergeData::RunMergeTool() {
  // Returning here also keeps the file getters below off a null merger.
  if (!merger) return 0;
  Error e;
  ui->Merge(merger->GetBaseFile(), merger->GetTheirFile(), merger->GetYourFile(), merger->GetResultFile(), &e);
  return e.Test() ? 0 : 1;
}

const char* Q7BridgeMergeData::GetString() {
  asStr.Clear();
  if (actionmerger) {
    asStr << "Q7BridgeMergeData - Action\n";
    AppendAction(asStr, "\tmergeAction: ", actionmerger->GetMergeAction());
    AppendAction(asStr, "\ttheirAction: ", actionmerger->GetTheirAction());
    AppendAction(asStr, "\tyoursAction: ", actionmerger->GetYoursAction());
    AppendAction(asStr, "\ttype: ", actionmerger->GetType());
    asStr << "\thint: " << static_cast<int>(hint) << "\n";
    return asStr.Text();
  }
  asStr << "Q7BridgeMergeData - Content\n";
  if (yours.Length()) asStr << "yourName: " << yours << "\n";
  if (theirs.Length()) asStr << "thierName: " << theirs << "\n";
  if (base.Length()) asStr << "baseName: " << base << "\n";
  if (const char* p = GetYourPath()) asStr << "\tyourFile: " << p << "\n";
  if (const char* p = GetTheirPath()) asStr << "\ttheirFile: " << p << "\n";
  if (const char* p = GetBasePath()) asStr << "\tbaseFile: " << p << "\n";
  return asStr.Text();
}

}  // namespace q7
