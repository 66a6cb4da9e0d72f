// Merge objects (see clientmerge.h).
#include "clientlib/client/files/clientmerge.h"

#include <climits>

#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/strdict.h"

namespace {

// Help receives a pointer and no count, so the nullptr entry has to stay last.
const char* const kHelp2[] = {
    "    Two-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "",
    "    Diff:",
    "            d               Diff their file against yours->",
    "",
    "    Edit:",
    "            et              Edit their file (read/write).",
    "            ey              Edit your file (read/write).",
    "",
    "    Misc:",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    nullptr,
};

const char* const kHelp3[] = {
    "    Three-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "            am              Keep merged file.",
    "            ae              Keep merged and edited file.",
    "            a               Keep autoselected file.",
    "",
    "    Diff:",
    "            dt              See their changes alone.",
    "            dy              See your changes alone.",
    "            dm              See merged changes.",
    "            d               Diff your file against merged file.",
    "",
    "    Edit:",
    "            et              Edit their file (read only).",
    "            ey              Edit your file (read/write).",
    "            e               Edit merged file (read/write).",
    "",
    "    Misc:",
    "            m               Run '$Q7MERGE base theirs yours merged'.",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    "The autoselected 'accept' option is shown in []'s on the prompt.",
    "",
    nullptr,
};

// Only the bits that FST_MASK keeps are compared, so a text type with further bits set still
// counts as text.
bool IsTextual(FileSysType t) {
  int b = t & FST_MASK;
  return b == FST_TEXT || b == FST_UNICODE || b == FST_UTF16 || b == FST_UTF8;
}

// The first two characters of an answer: "at..." is "at".
StrBuf Command(const StrBuf& answer) {
  // Longer words are cut, not recognized: "skip" becomes "sk", which is not the command "s" and
  // ends as a bad flag.
  StrBuf c;
  c.Set(answer.Text(), answer.Length() < 2 ? answer.Length() : 2);
  return c;
}

// Lets a prompt loop report a failed command and go on; an error left set would look like a failed
// prompt in the next round.
void ShowAndClear(ClientUser* ui, Error* e) {
  if (!e->Test()) return;
  ui->Message(e);
  e->Clear();
}

std::unique_ptr<FileSys> MakeFile(ClientUser* ui, FileSysType t) { return std::unique_ptr<FileSys>(ui->File(t)); }

void Digest(MD5& md5, StrBuf& out) { md5.Final(out); }

// The decimal bits of a chunk; a bad value is refused.
bool ReadBits(const StrPtr* bits, int* out, Error* e) {
  // A chunk without bits is accepted as 0, which sends its text to no file unless showAll is on.
  if (!bits || bits->Length() == 0) {
    *out = 0;
    return true;
  }
  // The range is checked on the 64-bit value before the cast to int. 31 is all five flag bits that
  // ClientMerge3::Write tests: 1, 2, 4, 8 and 16.
  int64_t v = 0;
  if (!bits->IsNumeric() || !StrPtr::Atoi64(bits->Text(), &v) || v < 0 || v > 31) {
    e->Set(MsgClient::BadServerValue) << "bits" << "not a number in 0..31";
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// A message that was never set gives an empty text, so callers can convert optional messages
// without testing them first.
StrBuf MergeText(const Error& m) {
  StrBuf t;
  if (m.GetErrorCount() > 0) m.Fmt(t, EF_PLAIN);
  return t;
}

// Until this is called, Put writes without a limit. The two names are copied because Put needs
// them later for its error text, and a negative input size counts as 0.
void ClientMerge::Bound(int64_t in, const StrPtr& server, const StrPtr& shown) {
  bounded = true;
  inputs = in > 0 ? in : 0;
  boundServer.Set(server);
  boundShown.Set(shown);
}

// The output of a merge goes through here, so one total covers all of its files. With 100 bytes
// sent and 50 bytes of inputs the bound is 150 times kOutputFactor, and it grows as further chunks
// are sent.
void ClientMerge::Put(FileSys* f, const char* buf, int len, Error* e) {
  if (e->Test()) return;
  int64_t bound = kOutputFactor * (sent + inputs);
  // Tested before the write, so a chunk that would cross the bound is not written at all. Reaching
  // the bound exactly is still allowed.
  bool over = bounded && output + len > bound;
  if (!over) {
    // On disk too: a translated text may grow past what it was given.
    if (bounded) f->SetDiskCap(bound);
    f->Write(buf, len, e);
    over = f->DiskCapHit();
  }
  // The write may have left an error of its own when it hit the disk cap; it is cleared so that
  // the budget message is the one reported.
  if (over) {
    StrBuf reason;
    reason << "the merge would write more than " << StrNum(bound) << " bytes, " << StrNum(kOutputFactor)
           << " times what was sent for it (" << StrNum(sent) << ") and its inputs (" << StrNum(inputs) << ")";
    e->Clear();
    e->Set(MsgClient::WriteOverBudget) << boundServer << boundShown << reason;
    return;
  }
  output += len;
}

// Under the lock of the tree like every rename into place: no transfer
// connection of the command moves a folder on the way meanwhile.
void ClientMerge::MoveInto(std::unique_ptr<FileSys>& file, std::unique_ptr<FileSys>& yours, Error* e) {
  // A committer, when set, does the move itself, and no tree lock is taken here on its behalf.
  if (committer) {
    committer(*file, *yours, e);
  } else {
    ClientSvc::TreeLock tree = ClientSvc::LockTree();
    file->Rename(yours.get(), e);
  }
  if (e->Test()) return;
  // Only after the move has succeeded: on a failure the temporary file must still be deleted with
  // its object. The last step makes yours own the moved file and leaves the caller's pointer null,
  // which is why the Select methods test for null.
  file->ClearDeleteOnClose();
  file->SetSame(*yours);
  yours = std::move(file);
}

CharSetCvt* ClientMerge::Translate(FileSys* f, CharSetCvt* cvt, bool reverse) {
  // Each file gets a converter of its own, cloned or reversed from the caller's. The translators
  // list owns it, so the returned pointer stays valid while the list holds it, and the caller's
  // converter is not kept.
  if (!cvt) return nullptr;
  translators.emplace_back(reverse ? cvt->ReverseCvt() : cvt->Clone());
  f->Translator(translators.back().get());
  return translators.back().get();
}

// False means that the prompt itself failed. Callers clear e beforehand, since an older error
// would be taken for that.
bool ClientMerge::Ask(const Error& msg, StrBuf& answer, Error* e) {
  answer.Clear();
  StrBuf text;
  msg.Fmt(text, EF_PLAIN);
  ui->Prompt(text, answer, 0, e);
  return !e->Test();
}

// Only the first letter counts, and any other answer, an empty one included, asks again. A failed
// prompt returns 0 like a "no" but leaves e set, which is how ClientMerge3::Resolve tells the two
// apart.
int ClientMerge::Verify(const Error* message, Error* e) {
  StrBuf answer;
  for (;;) {
    if (!Ask(*message, answer, e)) return 0;
    if (answer.Length() == 0) continue;
    char c = answer.Text()[0];
    if (c == 'Y' || c == 'y') return 1;
    if (c == 'N' || c == 'n') return 0;
  }
}

// The caller owns the object returned. A binary merge has neither a base nor a result file, so
// those two types are unused for it, and a merge type not named here gets the three-way merge.
ClientMerge* ClientMerge::Create(ClientUser* ui, FileSysType yourType, FileSysType resultType,
                                 FileSysType theirType, FileSysType baseType, MergeType type) {
  switch (type) {
    case CMT_BINARY:
      return new ClientMerge2(ui, yourType, theirType);
    case CMT_2WAY:
      return new ClientMerge32(ui, yourType, resultType, theirType, baseType);
    default:
      return new ClientMerge3(ui, yourType, resultType, theirType, baseType);
  }
}

// Without types of their own, theirs takes the type of the result and base takes the type of
// yours.
ClientMerge* ClientMerge::Create(ClientUser* ui, FileSysType yourType, FileSysType resultType, MergeType type) {
  return Create(ui, yourType, resultType, resultType, yourType, type);
}

// Two files.

ClientMerge2::ClientMerge2(ClientUser* u, FileSysType yourType, FileSysType theirType)
    : ClientMergeCounted(u), yours(MakeFile(u, yourType)), theirs(MakeFile(u, theirType)) {
  // Theirs is a temporary file until MoveInto gives it the name of yours; a merge dropped before
  // that leaves nothing behind.
  theirs->SetDeleteOnClose();
}

ClientMerge2::~ClientMerge2() = default;

// Has to come before Open and Write, which compute the digests of yours and theirs only when
// hasDigests is set.
void ClientMerge2::CopyDigest(const StrPtr* digest, Error*) {
  baseDigest.Set(digest ? *digest : StrRef::null);
  hasDigests = 1;
}

// The temporary object only carries the path into the other Open and is gone when this returns.
void ClientMerge::Open(const StrPtr& path, Error* e, CharSetCvt* cvt, int charset) {
  std::unique_ptr<FileSys> named = FileSys::CreateUPtr(FST_BINARY);
  named->Set(path);
  Open(*named, e, cvt, charset);
}

void ClientMerge2::Open(FileSys& named, Error* e, CharSetCvt* cvt, int charset) {
  yours->SetSame(named);
  // Yours is read from disk, so its converter is reversed; theirs is written to disk and takes the
  // converter as given. This precedes the digest, so that yours is digested in the form in which
  // the server sends theirs.
  Translate(yours.get(), cvt, true);
  Translate(theirs.get(), cvt);
  if (hasDigests) yours->Digest(&yoursDigest, e);
  if (e->Test()) return;
  // The temporary file is placed beside yours, where MoveInto can later rename it into place.
  theirs->MakeLocalTempBeside(*yours);
  theirs->Perms(FPM_RW);
  if (charset) {
    yours->SetContentCharSetPriv(charset);
    theirs->SetContentCharSetPriv(charset);
  }
  theirs->Open(FOM_WRITE, e);
}

void ClientMerge2::Write(const StrPtr& buf, const StrPtr*, Error* e) {
  // Counted before Put computes the bound, so that a chunk adds to its own allowance.
  Sent(buf.Length());
  Put(theirs.get(), buf.Text(), buf.Length(), e);
  if (hasDigests) theirsMD5.Update(buf);
}

void ClientMerge2::Close(Error* e) {
  theirs->Close(e);
  if (!hasDigests) return;
  Digest(theirsMD5, theirsDigest);
  // At most one counter is set. With base A, yours B and theirs A only yours changed; A, A, B is a
  // change of theirs; A, B, B is the same change on both sides; A, B, C is a conflict. If all
  // three agree, every counter stays 0 and AutoResolve takes theirs.
  bool by = baseDigest == yoursDigest, bt = baseDigest == theirsDigest, yt = yoursDigest == theirsDigest;
  if (!by && bt) chunksYours = 1;
  else if (!by && !bt && !yt) chunksConflict = 1;
  else if (!by && !bt && yt) chunksBoth = 1;
  else if (by && !bt) chunksTheirs = 1;
}

// With digests the counters from Close decide and force plays no part. Without them the two files
// are compared, and force only selects the message shown when they differ.
MergeStatus ClientMerge2::AutoResolve(MergeForce force) {
  Error msg;
  if (hasDigests) {
    msg.Set(MsgClient::MergeMsg2) << chunksYours << chunksTheirs << chunksBoth << chunksConflict;
    ui->Message(&msg);
    if (chunksConflict) return CMS_SKIP;
    return chunksYours ? CMS_YOURS : CMS_THEIRS;
  }
  Error e;
  if (yours->Compare(theirs.get(), &e)) {
    msg.Set(force == CMF_FORCE ? MsgClient::NonTextFileMerge : MsgClient::ResolveManually);
    ui->Message(&msg);
    return CMS_SKIP;
  }
  // Without digests, equal files are reported as one change made on both sides.
  msg.Set(MsgClient::MergeMsg2) << 0 << 0 << 1 << 0;
  ui->Message(&msg);
  return CMS_THEIRS;
}

MergeStatus ClientMerge2::Resolve(Error* e) {
  MergeStatus auto_ = AutoResolve(CMF_FORCE);
  const char* suggest = auto_ == CMS_YOURS ? "ay" : auto_ == CMS_THEIRS ? "at" : "";
  // This selects the wording of the prompt only; the commands below are the same either way.
  bool edit = IsTextual(yours->GetType()) && IsTextual(theirs->GetType());
  StrBuf answer;
  for (;;) {
    e->Clear();
    Error msg;
    msg.Set(edit ? MsgClient::MergePrompt2Edit : MsgClient::MergePrompt2) << suggest;
    if (!Ask(msg, answer, e)) return CMS_QUIT;
    if (answer.Length() == 0) answer.Set(suggest);
    StrBuf c = Command(answer);
    if (c == "at") return CMS_THEIRS;
    if (c == "ay") return CMS_YOURS;
    if (c == "s") return CMS_SKIP;
    if (c == "d") ui->Diff(theirs.get(), yours.get(), 1, nullptr, e);
    else if (c == "et") ui->Edit(theirs.get(), e);
    else if (c == "ey") ui->Edit(yours.get(), e);
    else if (c == "h" || c == "?") ui->Help(kHelp2);
    else e->Set(MsgClient::BadFlag);
    ShowAndClear(ui, e);
  }
}

void ClientMerge2::Select(MergeStatus status, Error* e) {
  // Any other status leaves yours as it is. Theirs is null once an earlier call has moved it.
  if (status != CMS_THEIRS || !theirs) return;
  theirs->Chmod(FPM_RW, e);
  if (e->Test()) return;
  MoveInto(theirs, yours, e);
}

void ClientMerge2::Chmod(Client* client, const char* perms, Error* e) {
  // After a Select that took theirs, yours is the moved file, so the mode goes to the outcome of
  // the merge.
  ClientSvc::ChangeMode(client, *yours, StrRef(perms), e);
}

// Must precede a Select that takes theirs, because the move leaves that pointer null.
void ClientMerge2::SetTheirModTime(const StrPtr* seconds) {
  StrBuf s(seconds ? *seconds : StrRef::null);
  theirs->ModTime(&s);
}

// Three-way text.

ClientMerge3::ClientMerge3(ClientUser* u, FileSysType yourType, FileSysType resultType, FileSysType theirType,
                           FileSysType baseType)
    : ClientMergeCounted(u),
      yours(MakeFile(u, yourType)),
      base(MakeFile(u, baseType)),
      theirs(MakeFile(u, theirType)),
      result(MakeFile(u, resultType)) {
  // The three temporary files go with the merge unless MoveInto keeps one; yours is the user's own
  // file and is not marked.
  base->SetDeleteOnClose();
  theirs->SetDeleteOnClose();
  result->SetDeleteOnClose();
}

ClientMerge3::~ClientMerge3() = default;

// The marker lines are stored without a line end. WriteMarker adds it, and CheckForMarkers
// compares whole lines with these same texts, so both depend on this one table.
void ClientMerge3::SetNames(const StrPtr* baseName, const StrPtr* theirName, const StrPtr* yourName) {
  const StrPtr& b = baseName ? *baseName : StrRef::null;
  const StrPtr& t = theirName ? *theirName : StrRef::null;
  const StrPtr& y = yourName ? *yourName : StrRef::null;
  markertab[MarkerOriginal].Set(">>>> ORIGINAL ");
  markertab[MarkerOriginal].Append(&b);
  markertab[MarkerTheirs].Set("==== THEIRS ");
  markertab[MarkerTheirs].Append(&t);
  markertab[MarkerYours].Set("==== YOURS ");
  markertab[MarkerYours].Append(&y);
  markertab[MarkerBoth].Set("==== BOTH ");
  markertab[MarkerBoth].Append(&t);
  markertab[MarkerBoth].Append(" ");
  markertab[MarkerBoth].Append(&y);
  markertab[MarkerEnd].Set("<<<<");
  // The names are written into the result with the markers, so they count towards what was sent
  // when the bound is computed.
  Sent(b.Length() + t.Length() + y.Length());
}

void ClientMerge3::Open(FileSys& named, Error* e, CharSetCvt* cvt, int charset) {
  // Names set earlier are kept; otherwise the markers are built with empty names, so that a marker
  // line is never blank.
  if (markertab[MarkerOriginal].Length() == 0) SetNames(nullptr, nullptr, nullptr);
  yours->SetSame(named);
  if (charset) {
    for (FileSys* f : {yours.get(), base.get(), theirs.get(), result.get()}) f->SetContentCharSetPriv(charset);
  }
  base->MakeLocalTempBeside(*yours);
  theirs->MakeLocalTempBeside(*yours);
  result->MakeLocalTempBeside(*yours);
  // Yours gets no converter here: Write builds its digest from the chunks, so the file itself need
  // not be read.
  Translate(base.get(), cvt);
  Translate(theirs.get(), cvt);
  resultCvt = Translate(result.get(), cvt);
  base->Open(FOM_WRITE, e);
  if (e->Test()) return;
  result->Perms(FPM_RW);
  theirs->Open(FOM_WRITE, e);
  if (!e->Test()) result->Open(FOM_WRITE, e);
  needNl = chunksYours = chunksTheirs = chunksBoth = chunksConflict = oldBits = markersInFile = 0;
}

// A marker has to start a line of its own, or CheckForMarkers would not find it. If the last text
// did not end its line, a line end is written first.
void ClientMerge3::WriteMarker(Marker3 m, Error* e) {
  if (needNl) Put(result.get(), "\n", 1, e);
  Put(result.get(), markertab[m].Text(), markertab[m].Length(), e);
  Put(result.get(), "\n", 1, e);
  ++markersInFile;
}

void ClientMerge3::Write(const StrPtr& buf, const StrPtr* bitsText, Error* e) {
  int bits = 0;
  // Counted before the bits are read, so even a chunk refused for bad bits has been counted as
  // sent.
  Sent(buf.Length() + (bitsText ? bitsText->Length() : 0));
  if (!ReadBits(bitsText, &bits, e)) return;

  // The first chunk counts as well: a conflict or change at the first line
  // is as real as one further down (uncounted, a conflict there would let
  // an automatic resolve take theirs over yours). Its only marker is that
  // of a conflict, since there is no text before it to close.
  bool first = oldBits == 0;
  // Only a change of bits counts, so one change sent in several chunks is counted once: 10, 10, 15
  // adds one to chunksTheirs.
  if (oldBits != bits && (!first || bits != 0)) {
    Marker3 marker = MarkerOriginal;
    // The bits say where the text belongs: 1 base, 2 theirs, 4 yours, 8 result, and 16 marks a
    // conflict. So 10 (2 + 8) is a change of theirs, 14 (2 + 4 + 8) the same change on both sides,
    // 17 (16 + 1) the base text of a conflict, and 26 and 28 are the two versions in it.
    switch (bits) {
      case 10: ++chunksTheirs; marker = MarkerTheirs; break;
      case 12: ++chunksYours; marker = MarkerYours; break;
      case 14: ++chunksBoth; marker = MarkerBoth; break;
      case 15: marker = MarkerEnd; break;
      case 17: ++chunksConflict; marker = MarkerOriginal; break;
      case 26: marker = MarkerTheirs; break;
      case 28: marker = MarkerYours; break;
      default: break;
    }
    // The bits 15, 17, 26, 28, 15 write four markers: original, theirs, yours and the end, the
    // last because 15 follows a conflict. Changes outside a conflict get markers only with
    // showAll.
    if ((bits & 16) || (!first && (showAll || (bits == 15 && (oldBits & 16))))) WriteMarker(marker, e);
  }
  oldBits = bits;
  // An empty chunk has already had its effect on the counters and markers. It must stop here,
  // since the last line looks at the final character.
  if (buf.Length() == 0) return;

  if (bits & 1) Put(base.get(), buf.Text(), buf.Length(), e);
  if (bits & 2) {
    Put(theirs.get(), buf.Text(), buf.Length(), e);
    theirsMD5.Update(buf);
  }
  // Yours is already on disk, so its text is only digested and never written.
  if (bits & 4) yoursMD5.Update(buf);
  if (bits & 8) {
    resultMD5.Update(buf);
    Put(result.get(), buf.Text(), buf.Length(), e);
  } else if (showAll || bits == 17) {
    // Base text shown inside a conflict goes to the result but not into resultMD5, and neither do
    // markers. The result digest therefore matches the file on disk only when it holds no such
    // text.
    Put(result.get(), buf.Text(), buf.Length(), e);
  }
  needNl = buf.Text()[buf.Length() - 1] != '\n';
}

void ClientMerge3::Close(Error* e) {
  // A conflict at the end of the file is closed like any other, so that the
  // result never holds an unterminated conflict.
  if (oldBits & 16) WriteMarker(MarkerEnd, e);
  base->Close(e);
  theirs->Close(e);
  result->Close(e);
  // The digests cover the text as it was sent, before conversion to the local character set.
  // DetectResolve and GetMergeDigest rely on them, so both belong after Close.
  Digest(theirsMD5, theirsDigest);
  Digest(yoursMD5, yoursDigest);
  Digest(resultMD5, resultDigest);
}

MergeStatus ClientMerge3::AutoResolve(MergeForce force) {
  Error msg;
  msg.Set(MsgClient::MergeMsg3) << chunksYours << chunksTheirs << chunksBoth << chunksConflict;
  ui->Message(&msg);
  // The order of the tests matters. A conflict is decided before the one-sided cases, so it cannot
  // be taken as theirs merely because chunksYours is 0.
  if (showAll && force == CMF_FORCE) return CMS_EDIT;
  if (chunksConflict) return force == CMF_FORCE ? CMS_EDIT : CMS_SKIP;
  // With no change of our own, theirs holds everything, also when both sides made the same change
  // or nothing changed at all.
  if (!chunksYours) return CMS_THEIRS;
  if (!chunksTheirs) return CMS_YOURS;
  // Markers can be present without a conflict, since showAll puts them around plain changes too;
  // such a result needs an edit first.
  if (markersInFile) return force == CMF_FORCE ? CMS_EDIT : CMS_SKIP;
  return force == CMF_AUTO || force == CMF_FORCE ? CMS_MERGED : CMS_SKIP;
}

MergeStatus ClientMerge32::AutoResolve(MergeForce force) {
  Error msg;
  msg.Set(MsgClient::MergeMsg32) << chunksTheirs;
  ui->Message(&msg);
  if (showAll && force == CMF_FORCE) return CMS_EDIT;
  // Without force, theirs is taken only if it brings no change; a change of theirs is left for the
  // user to decide.
  if (force == CMF_FORCE || !chunksTheirs) return CMS_THEIRS;
  return CMS_SKIP;
}

const StrPtr* ClientMerge3::GetMergeDigest() {
  // resultDigest leaves out markers and the base text of conflicts, so it would not describe such
  // a result. The pointer returned belongs to the merge.
  if (markersInFile || chunksConflict) return nullptr;
  return &resultDigest;
}

MergeStatus ClientMerge3::DetectResolve() {
  // The result on disk is in the local character set; its digest (and the
  // later marker check) must read it back in transfer form, through a
  // reverse converter that lives as long as the merge.
  if (resultCvt) Translate(result.get(), resultCvt, true);
  StrBuf digest;
  Error e;
  result->Digest(&digest, &e);
  if (!e.Test()) {
    // Theirs is tested first, so a result equal to both theirs and the merged text is reported as
    // theirs. A digest that matches none, or cannot be computed, means an edited file.
    if (digest == theirsDigest) return CMS_THEIRS;
    if (digest == yoursDigest) return CMS_YOURS;
    if (digest == resultDigest) return CMS_MERGED;
  }
  return CMS_EDIT;
}

// A line counts only if it equals a marker in full. A file that cannot be opened is reported as
// having none, and errors stay local to this method.
bool ClientMerge3::CheckForMarkers(FileSys* f) const {
  Error e;
  f->Open(FOM_READ, &e);
  if (e.Test()) return false;
  bool found = false;
  StrBuf line;
  while (!found && f->ReadLine(&line, &e) && !e.Test()) {
    for (const StrBuf& m : markertab) {
      if (line == m) found = true;
    }
  }
  Error ce;
  f->Close(&ce);
  return found;
}

// The file is read only if markers were written to it; otherwise there is nothing to look for.
int ClientMerge3::IsAcceptable() { return !markersInFile || !CheckForMarkers(result.get()); }

MergeStatus ClientMerge3::Resolve(Error* e) {
  MergeStatus suggest = AutoResolve(CMF_FORCE);
  StrBuf answer;
  for (;;) {
    // Worked out again each round because an edit or a merge tool can change suggest. For an
    // edited result the default is "e" while markers remain and "ae" once they are gone.
    const char* text = suggest == CMS_MERGED ? "am"
                       : suggest == CMS_EDIT ? (markersInFile ? "e" : "ae")
                       : suggest == CMS_THEIRS ? "at"
                       : suggest == CMS_YOURS  ? "ay"
                                               : "s";
    e->Clear();
    Error msg;
    msg.Set(MsgClient::MergePrompt) << text;
    if (!Ask(msg, answer, e)) return CMS_QUIT;
    if (answer.Length() == 0) answer.Set(text);
    StrBuf c = Command(answer);
    // A plain accept takes the suggestion at once, except for an edited file: that goes on as
    // "ae", so the question about remaining markers is still asked.
    if (c == "a") {
      if (suggest != CMS_EDIT) return suggest;
      c.Set("ae");
    }
    bool redetect = false;
    // Stays empty unless the command sets a question, which lets the check after the commands tell
    // a failed confirmation from a failed command.
    Error confirm;
    if (c == "ae") {
      confirm.Set(MsgClient::ConfirmMarkers);
      if (!markersInFile || Verify(&confirm, e)) return CMS_EDIT;
    } else if (c == "am") {
      confirm.Set(MsgClient::ConfirmEdit);
      if (suggest != CMS_EDIT || Verify(&confirm, e)) return CMS_MERGED;
    } else if (c == "at") {
      confirm.Set(MsgClient::Confirm);
      // Asks only when taking theirs would discard something: a change of yours or a conflict.
      // Changes made alike on both sides are in theirs as well.
      if ((!chunksYours && !chunksConflict) || Verify(&confirm, e)) return CMS_THEIRS;
    } else if (c == "ay") {
      return CMS_YOURS;
    } else if (c == "s") {
      return CMS_SKIP;
    } else if (c == "d") {
      ui->Diff(yours.get(), result.get(), 1, flags.Text(), e);
    } else if (c == "dm") {
      ui->Diff(base.get(), result.get(), 1, flags.Text(), e);
    } else if (c == "dt") {
      ui->Diff(base.get(), theirs.get(), 1, flags.Text(), e);
    } else if (c == "dy") {
      ui->Diff(base.get(), yours.get(), 1, flags.Text(), e);
    } else if (c == "e") {
      ui->Edit(result.get(), e);
      // Only "e" and "m" are given the result file to change, so only they make the status be
      // worked out again.
      redetect = true;
    } else if (c == "et") {
      ui->Edit(theirs.get(), e);
    } else if (c == "ey") {
      ui->Edit(yours.get(), e);
    } else if (c == "m") {
      ui->Merge(base.get(), theirs.get(), yours.get(), result.get(), e);
      redetect = true;
    } else if (c == "h" || c == "?") {
      ui->Help(kHelp3);
    } else {
      e->Set(MsgClient::BadFlag);
    }
    // A confirmation whose prompt failed (no more answers) ends the resolve.
    if (confirm.GetErrorCount() > 0 && e->Test()) return CMS_QUIT;
    if (redetect && !e->Test()) {
      MergeStatus s = DetectResolve();
      // The count becomes 0 or 1 here and cannot rise again: once the markers are gone, later
      // rounds no longer look for them.
      markersInFile = markersInFile && s == CMS_EDIT && CheckForMarkers(result.get());
      // A result edited until it equals yours is still offered as an edited file, so the default
      // becomes "ae" and not "ay".
      suggest = s == CMS_YOURS ? CMS_EDIT : s;
    }
    ShowAndClear(ui, e);
  }
}

void ClientMerge3::Select(MergeStatus status, Error* e) {
  if (status == CMS_MERGED || status == CMS_EDIT) {
    if (result) MoveInto(result, yours, e);
  } else if (status == CMS_THEIRS && theirs) {
    // Open made the result writable but not theirs, so theirs gets that mode before it is moved
    // into place. If this fails, yours stays untouched.
    theirs->Chmod(FPM_RW, e);
    if (!e->Test()) MoveInto(theirs, yours, e);
  }
}

void ClientMerge3::Chmod(Client* client, const char* perms, Error* e) {
  ClientSvc::ChangeMode(client, *yours, StrRef(perms), e);
}

void ClientMerge3::SetTheirModTime(const StrPtr* seconds) {
  StrBuf s(seconds ? *seconds : StrRef::null);
  theirs->ModTime(&s);
}

// Action resolve.

MergeStatus ClientResolveA::AutoResolve(MergeForce force) const {
  // A suggested merge shows the difference: CMF_AUTO and CMF_FORCE return it, while CMF_SAFE,
  // which accepts only one side whole, skips. CMF_FORCE also turns a suggested skip into a merge.
  switch (force) {
    case CMF_AUTO:
      return suggest;
    case CMF_SAFE:
      return suggest == CMS_THEIRS || suggest == CMS_YOURS ? suggest : CMS_SKIP;
    case CMF_FORCE:
      return suggest == CMS_SKIP ? CMS_MERGED : suggest;
  }
  return CMS_SKIP;
}

void ClientResolveA::Show(const Error& m, const StrPtr& arg) {
  // The argument is added to a copy, because the prompt loop shows the same message again and must
  // find it without old arguments.
  Error msg(m);
  msg << arg;
  ui->Message(&msg);
}

void ClientResolveA::Load(StrDict* vars) {
  struct Row {
    const char* var;
    Error ClientResolveA::*member;
  };
  static const Row rows[] = {
      {"rActionMerge", &ClientResolveA::mergeA},
      {"rActionTheirs", &ClientResolveA::theirA},
      {"rActionYours", &ClientResolveA::yoursA},
      {"rOptAuto", &ClientResolveA::autoO},
      {"rOptHelp", &ClientResolveA::helpO},
      {"rOptMerge", &ClientResolveA::mergeO},
      {"rOptSkip", &ClientResolveA::skipO},
      {"rOptTheirs", &ClientResolveA::theirO},
      {"rOptYours", &ClientResolveA::yoursO},
      {"rPromptMerge", &ClientResolveA::mergeP},
      {"rPromptTheirs", &ClientResolveA::theirP},
      {"rPromptYours", &ClientResolveA::yoursP},
      {"rPromptType", &ClientResolveA::typeP},
      {"rUserError", &ClientResolveA::error},
      {"rUserHelp", &ClientResolveA::help},
      {"rUserPrompt", &ClientResolveA::prompt},
      {"rActionType", &ClientResolveA::type},
      {"rMoveReaddIntegConflictIgnored", &ClientResolveA::moveReaddIntegConflictIgnored},
      {"rMoveReaddIntegConflictSkip", &ClientResolveA::moveReaddIntegConflictSkip},
  };
  // A variable the server did not send leaves its message as it was, and Resolve reads a message
  // without content as an option that is not offered.
  for (const Row& r : rows) {
    if (StrPtr* v = vars->GetVar(r.var)) (this->*r.member).UnMarshall2(*v);
  }
  StrPtr* a = vars->GetVar("rAutoResult");
  // A missing or unknown value counts as a skip, so nothing is resolved on a guess.
  suggest = !a ? CMS_SKIP
            : *a == "rOptTheirs" ? CMS_THEIRS
            : *a == "rOptMerge"  ? CMS_MERGED
            : *a == "rOptYours"  ? CMS_YOURS
                                 : CMS_SKIP;
}

MergeStatus ClientResolveA::Resolve(int preview, Error* e) {
  // The answers are compared with these option texts as the server sent them, not with fixed
  // letters, so they are formatted once before the loop.
  StrBuf autoT = MergeText(autoO), skipT = MergeText(skipO), helpT = MergeText(helpO), theirT = MergeText(theirO),
         yoursT = MergeText(yoursO), mergeT = MergeText(mergeO);
  StrBuf def = suggest == CMS_MERGED ? mergeT : suggest == CMS_THEIRS ? theirT : suggest == CMS_YOURS ? yoursT : skipT;
  // Theirs, yours and merge can be chosen only if their action was sent; the first entry merely
  // decides whether the type is shown.
  bool set[] = {typeP.GetErrorCount() > 0, theirA.GetErrorCount() > 0, yoursA.GetErrorCount() > 0,
                mergeA.GetErrorCount() > 0};

  // An ignored conflict is only shown and the resolve goes on, while the other kind ends it as a
  // skip before any question is asked.
  if (moveReaddIntegConflictIgnored.GetErrorCount() > 0) Show(prompt, MergeText(moveReaddIntegConflictIgnored));
  if (moveReaddIntegConflictSkip.GetErrorCount() > 0) {
    Show(prompt, MergeText(moveReaddIntegConflictSkip));
    return CMS_SKIP;
  }

  StrBuf answer;
  for (;;) {
    if (set[0]) Show(typeP, MergeText(type));
    if (set[1]) Show(theirP, MergeText(theirA));
    if (set[2]) Show(yoursP, MergeText(yoursA));
    if (set[3]) Show(mergeP, MergeText(mergeA));
    // A preview shows the actions once and returns before the prompt.
    if (preview) return CMS_SKIP;

    Error q(prompt);
    q << def;
    StrBuf text = MergeText(q);
    answer.Clear();
    ui->Prompt(text, answer, 0, e);
    if (e->Test()) return CMS_QUIT;
    if (answer.Length() == 0) answer.Set(def);

    if (answer == skipT) return CMS_SKIP;
    // The automatic choice needs a suggestion. Without one, this answer is treated as unknown and
    // the question is asked again.
    if (answer == autoT && suggest != CMS_SKIP) return suggest;
    // An option text whose action was not sent falls through to the error below, even if it is
    // spelled correctly.
    if (answer == theirT && set[1]) return CMS_THEIRS;
    if (answer == yoursT && set[2]) return CMS_YOURS;
    if (answer == mergeT && set[3]) return CMS_MERGED;
    // A plain "h" asks for help whatever the server's help option is called, unless it already
    // matched an option above.
    if (answer == helpT || answer == "h") Show(help, MergeText(type));
    else Show(error, answer);
  }
}
