// Merge objects: one file of a content resolve on the client.
//
// The server streams the texts of a merge as tagged chunks; a merge object
// writes the base and their revision into temporary files beside the
// workspace file, builds the merged result with marker lines around the
// conflicts, counts the kinds of chunks, keeps digests of every side, and
// then either picks a result for an automatic mode or asks the user
// through the `ClientUser`. `Select` moves the chosen file over the
// workspace file.
//
// The temporary files are delete-on-close from construction; only the file
// moved into place by `Select` survives the object.
//
// For the file services, a merge is held to what the server sent: every
// byte it writes (texts, markers) is charged, and the chosen file takes
// your file's name only through the committer they set (their one commit:
// judged, renamed, and proven by the file system's own answer).
//
// Every interactive loop ends when the user has no more answers: a failed
// prompt (MsgClient::Eof) ends `Resolve` with CMS_QUIT and a confirmation
// with "no" plus that error, which the caller passes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "clientlib/i18n/charset.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"

class Client;

class ClientUser;
class StrDict;

enum MergeType { CMT_BINARY = 0, CMT_3WAY = 1, CMT_2WAY = 2 };
enum MergeForce : int { CMF_AUTO = 0, CMF_SAFE = 1, CMF_FORCE = 2 };
enum MergeStatus { CMS_QUIT = 0, CMS_SKIP = 1, CMS_MERGED = 2, CMS_EDIT = 3, CMS_THEIRS = 4, CMS_YOURS = 5 };

class ClientMerge : public LastChance {
 public:
  explicit ClientMerge(ClientUser* u) : ui(u) {}
  ~ClientMerge() override = default;

  virtual MergeStatus AutoResolve(MergeForce force) = 0;
  virtual MergeStatus Resolve(Error* e) = 0;
  virtual MergeStatus DetectResolve() = 0;
  virtual int IsAcceptable() = 0;
  virtual FileSys* GetBaseFile() = 0;
  virtual FileSys* GetYourFile() = 0;
  virtual FileSys* GetTheirFile() = 0;
  virtual FileSys* GetResultFile() = 0;
  virtual int GetYourChunks() = 0;
  virtual int GetTheirChunks() = 0;
  virtual int GetBothChunks() = 0;
  virtual int GetConflictChunks() = 0;
  virtual const StrPtr* GetMergeDigest() { return nullptr; }
  virtual const StrPtr* GetYourDigest() { return nullptr; }
  virtual const StrPtr* GetTheirDigest() { return nullptr; }
  virtual void SetNames(const StrPtr*, const StrPtr*, const StrPtr*) {}
  virtual void CopyDigest(const StrPtr*, Error*) {}
  virtual void SetShowAll() {}
  virtual void SetDiffFlags(const StrPtr*) {}
  // Your file takes the name of named (its held folder and name there, or
  // its path), and the temporary files go beside it; the caller has checked
  // that it lies inside the workspace. cvt (the caller's; null for none)
  // converts the server's UTF-8 into the content charset as the merge
  // files of the Unicode kind are written; each file uses a copy.
  virtual void Open(FileSys& named, Error* e, CharSetCvt* cvt, int charset) = 0;
  // The same for a path.
  void Open(const StrPtr& path, Error* e, CharSetCvt* cvt, int charset);
  // bits: the chunk's bit set as decimal text (null: 0). A value that is
  // not a number in [0, 31] is MsgClient::BadServerValue.
  virtual void Write(const StrPtr& buf, const StrPtr* bits, Error* e) = 0;
  virtual void Close(Error* e) = 0;
  virtual void Select(MergeStatus status, Error* e) = 0;
  // The your-file's mode, through the one door of mode changes
  // (ClientSvc::ChangeMode).
  virtual void Chmod(Client* client, const char* perms, Error* e) = 0;
  virtual void SetTheirModTime(const StrPtr* seconds) = 0;

  // Asks message until the answer starts with y or n (either case);
  // 1 for yes. A failed prompt is no, with its error left in e.
  int Verify(const Error* message, Error* e);

  // How the chosen file (result) takes the name of your file: null, a
  // rename under the lock of the tree.
  using Committer = std::function<void(FileSys& result, FileSys& yours, Error* e)>;
  void SetCommitter(Committer c) { committer = std::move(c); }
  // Bounds what the merge writes into its files, in all, to
  // kOutputFactor times what the server sent for it (texts, bits, names)
  // plus inputs (the sizes of the local files it reads); a write past it
  // fails with MsgClient::WriteOverBudget naming server and shown.
  static constexpr int64_t kOutputFactor = 64;
  void Bound(int64_t inputs, const StrPtr& server, const StrPtr& shown);

  static ClientMerge* Create(ClientUser* ui, FileSysType yourType, FileSysType resultType, FileSysType theirType,
                             FileSysType baseType, MergeType type);
  static ClientMerge* Create(ClientUser* ui, FileSysType yourType, FileSysType resultType, MergeType type);

 protected:
  // Asks a prompt; false when it failed (e holds why).
  bool Ask(const Error& msg, StrBuf& answer, Error* e);
  // Gives f its own copy of cvt (reversed: for reading a local file);
  // the merge keeps the copies for as long as it lives.
  // Returns the copy installed, null when cvt is null.
  CharSetCvt* Translate(FileSys* f, CharSetCvt* cvt, bool reverse = false);
  // Bytes the server sent for the merge.
  void Sent(int64_t bytes) { sent += bytes; }
  // Every write into a merge file: charged against the bound (when one is
  // set), nothing written once e is set.
  void Put(FileSys* f, const char* buf, int len, Error* e);
  // Moves file over your file and makes it the new your-file.
  void MoveInto(std::unique_ptr<FileSys>& file, std::unique_ptr<FileSys>& yours, Error* e);

  ClientUser* ui;

 private:
  std::vector<std::unique_ptr<CharSetCvt>> translators;
  Committer committer;
  bool bounded = false;
  int64_t sent = 0, inputs = 0, output = 0;
  StrBuf boundServer, boundShown;
};

// The counters of the kinds of chunks a merge saw.
class ClientMergeCounted : public ClientMerge {
 public:
  using ClientMerge::ClientMerge;
  int GetYourChunks() override { return chunksYours; }
  int GetTheirChunks() override { return chunksTheirs; }
  int GetBothChunks() override { return chunksBoth; }
  int GetConflictChunks() override { return chunksConflict; }

 protected:
  int chunksYours = 0, chunksTheirs = 0, chunksConflict = 0, chunksBoth = 0;
};

// Two files of non-text content.
class ClientMerge2 : public ClientMergeCounted {
 public:
  ClientMerge2(ClientUser* ui, FileSysType yourType, FileSysType theirType);
  ~ClientMerge2() override;

  MergeStatus AutoResolve(MergeForce force) override;
  MergeStatus Resolve(Error* e) override;
  MergeStatus DetectResolve() override { return CMS_SKIP; }
  int IsAcceptable() override { return 1; }
  FileSys* GetBaseFile() override { return nullptr; }
  FileSys* GetYourFile() override { return yours.get(); }
  FileSys* GetTheirFile() override { return theirs.get(); }
  FileSys* GetResultFile() override { return nullptr; }
  const StrPtr* GetYourDigest() override { return &yoursDigest; }
  const StrPtr* GetTheirDigest() override { return &theirsDigest; }
  void CopyDigest(const StrPtr* digest, Error* e) override;
  using ClientMerge::Open;
  void Open(FileSys& named, Error* e, CharSetCvt* cvt, int charset) override;
  void Write(const StrPtr& buf, const StrPtr* bits, Error* e) override;
  void Close(Error* e) override;
  void Select(MergeStatus status, Error* e) override;
  void Chmod(Client* client, const char* perms, Error* e) override;
  void SetTheirModTime(const StrPtr* seconds) override;

 private:
  std::unique_ptr<FileSys> yours;
  std::unique_ptr<FileSys> theirs;
  MD5 theirsMD5;
  StrBuf baseDigest, yoursDigest, theirsDigest;
  int hasDigests = 0;
};

enum Marker3 { MarkerOriginal = 0, MarkerTheirs = 1, MarkerYours = 2, MarkerBoth = 3, MarkerEnd = 4, MarkerLast = 5 };

// A three-way text merge.
class ClientMerge3 : public ClientMergeCounted {
 public:
  ClientMerge3(ClientUser* ui, FileSysType yourType, FileSysType resultType, FileSysType theirType,
               FileSysType baseType);
  ~ClientMerge3() override;

  MergeStatus AutoResolve(MergeForce force) override;
  MergeStatus Resolve(Error* e) override;
  MergeStatus DetectResolve() override;
  int IsAcceptable() override;
  FileSys* GetBaseFile() override { return base.get(); }
  FileSys* GetYourFile() override { return yours.get(); }
  FileSys* GetTheirFile() override { return theirs.get(); }
  FileSys* GetResultFile() override { return result.get(); }
  const StrPtr* GetMergeDigest() override;
  const StrPtr* GetYourDigest() override { return &yoursDigest; }
  const StrPtr* GetTheirDigest() override { return &theirsDigest; }
  void SetNames(const StrPtr* baseName, const StrPtr* theirName, const StrPtr* yourName) override;
  void SetShowAll() override { showAll = 1; }
  void SetDiffFlags(const StrPtr* f) override { flags.Set(f ? *f : StrRef::null); }
  using ClientMerge::Open;
  void Open(FileSys& named, Error* e, CharSetCvt* cvt, int charset) override;
  void Write(const StrPtr& buf, const StrPtr* bits, Error* e) override;
  void Close(Error* e) override;
  void Select(MergeStatus status, Error* e) override;
  void Chmod(Client* client, const char* perms, Error* e) override;
  void SetTheirModTime(const StrPtr* seconds) override;

  int GetMarkersInFile() const { return markersInFile; }
  const StrPtr& GetMarker(Marker3 m) const { return markertab[m]; }
  // True when f holds a line equal to one of the marker texts.
  bool CheckForMarkers(FileSys* f) const;

 protected:
  void WriteMarker(Marker3 m, Error* e);

  StrBuf markertab[MarkerLast];
  std::unique_ptr<FileSys> yours, base, theirs, result;
  MD5 yoursMD5, theirsMD5, resultMD5;
  StrBuf yoursDigest, theirsDigest, resultDigest;
  // The result file's write converter (owned by translators); null when the
  // merge writes without one.
  CharSetCvt* resultCvt = nullptr;
  int oldBits = 0;
  int markersInFile = 0;
  int showAll = 0;
  int needNl = 0;
  StrBuf flags;
};

// A two-way text merge without a common base.
class ClientMerge32 : public ClientMerge3 {
 public:
  using ClientMerge3::ClientMerge3;
  MergeStatus AutoResolve(MergeForce force) override;
};

// One action resolve: every text comes from the server as a marshalled
// message.
class ClientResolveA {
 public:
  explicit ClientResolveA(ClientUser* u) : ui(u) {}

  MergeStatus AutoResolve(MergeForce force) const;
  MergeStatus Resolve(int preview, Error* e);

  const Error& GetType() const { return type; }
  const Error& GetMergeAction() const { return mergeA; }
  const Error& GetYoursAction() const { return yoursA; }
  const Error& GetTheirAction() const { return theirA; }
  const Error& GetMergePrompt() const { return mergeP; }
  const Error& GetYoursPrompt() const { return yoursP; }
  const Error& GetTheirPrompt() const { return theirP; }
  const Error& GetMergeOpt() const { return mergeO; }
  const Error& GetYoursOpt() const { return yoursO; }
  const Error& GetTheirOpt() const { return theirO; }
  const Error& GetSkipOpt() const { return skipO; }
  const Error& GetHelpOpt() const { return helpO; }
  const Error& GetAutoOpt() const { return autoO; }
  const Error& GetPrompt() const { return prompt; }
  const Error& GetTypePrompt() const { return typeP; }
  const Error& GetUsageError() const { return error; }
  const Error& GetHelp() const { return help; }
  const Error& GetMoveReaddIntegConflictIgnored() const { return moveReaddIntegConflictIgnored; }
  const Error& GetMoveReaddIntegConflictSkip() const { return moveReaddIntegConflictSkip; }
  MergeStatus GetAuto() const { return suggest; }

  void SetType(const Error& m) { type = m; }
  void SetMergeAction(const Error& m) { mergeA = m; }
  void SetYoursAction(const Error& m) { yoursA = m; }
  void SetTheirAction(const Error& m) { theirA = m; }
  void SetMergePrompt(const Error& m) { mergeP = m; }
  void SetYoursPrompt(const Error& m) { yoursP = m; }
  void SetTheirPrompt(const Error& m) { theirP = m; }
  void SetMergeOpt(const Error& m) { mergeO = m; }
  void SetYoursOpt(const Error& m) { yoursO = m; }
  void SetTheirOpt(const Error& m) { theirO = m; }
  void SetSkipOpt(const Error& m) { skipO = m; }
  void SetHelpOpt(const Error& m) { helpO = m; }
  void SetAutoOpt(const Error& m) { autoO = m; }
  void SetPrompt(const Error& m) { prompt = m; }
  void SetTypePrompt(const Error& m) { typeP = m; }
  void SetUsageError(const Error& m) { error = m; }
  void SetHelp(const Error& m) { help = m; }
  void SetMoveReaddIntegConflictIgnored(const Error& m) { moveReaddIntegConflictIgnored = m; }
  void SetMoveReaddIntegConflictSkip(const Error& m) { moveReaddIntegConflictSkip = m; }
  void SetAuto(MergeStatus s) { suggest = s; }

  // Fills every message from its marshalled variable of vars (rActionMerge,
  // rOptYours, ...) and suggest from rAutoResult.
  void Load(StrDict* vars);

 private:
  // Shows m with one argument through the user.
  void Show(const Error& m, const StrPtr& arg);

  ClientUser* ui;
  Error mergeA, yoursA, theirA, mergeP, yoursP, theirP, mergeO, yoursO, theirO, helpO, skipO, autoO, type, typeP,
      help, prompt, error, moveReaddIntegConflictIgnored, moveReaddIntegConflictSkip;
  MergeStatus suggest = CMS_SKIP;
};

// The text of a message; empty when it holds none.
StrBuf MergeText(const Error& m);
