// The client's file services: the server writes, deletes and re-permissions
// workspace files through them.
//
// Safety rules (they hold whatever the server asks):
// - A path the server names is split once, where it arrives, into
//   components that carry their length (dirbeneath::Split): an empty
//   component, ".", "..", one holding a NUL byte, the root itself and a path
//   outside it are refused there, before anything is looked up
//   (ClientSvc::Arrive). From then on a service works from those
//   components and the folders its lookup opened (a handle keeps both);
//   the server's text is kept for messages only and never resolved again.
// - Every path is then looked up beneath an open descriptor of the
//   connection's workspace root (`Client::GetClientPath`, opened once), one
//   component at a time, never through a link (clientlib/sys/
//   dirbeneath.h), and the service acts on the entry through the
//   descriptor of the folder that holds it: a folder renamed or replaced by
//   a link meanwhile, by this connection or another, cannot redirect it.
//   Nothing is checked by name and used later; nothing checked is
//   remembered. The client's secret and settings files (SecretFiles: the
//   tickets, trust and enviro files and the settings files read) are
//   found where the kernel finds them when an act is judged, each
//   configured path walked from `/` however it is spelled (the folders of
//   the way stay open for the connection's next questions, each taken
//   again only as that question's own lookup finds it): no entry is
//   made, linked or renamed where one of them or a folder on the way to
//   one belongs (the file there or not), none is touched by device and
//   inode under any other name, a folder on the way to one is never moved,
//   and no link is made that leads to one or to its place.
// - The services that change the tree judge and act under one lock shared
//   by every connection of the process (ClientSvc::LockTree), so another
//   transfer connection cannot move what was judged before the act.
// - The workspace's own history and settings are never read, written,
//   listed or deleted for the server: any component named like the
//   repository folder (".tavix"), ".git", the settings file (`Q7CONFIG`'s
//   name) or the enviro file, compared without regard to ASCII case.
// - A link in the last component is acted on as a link (deleted, moved,
//   replaced); only services that read content or change a mode go through
//   it, and then the kernel follows it beneath the root (openat2 with
//   RESOLVE_BENEATH): whatever the links on the way, the entry reached is
//   inside the root, and it is acted on through its own descriptor. A
//   kernel without openat2 refuses reads through links.
// - A file is read through what was opened: a handle keeps the descriptor
//   of the workspace file it replaces (`ClientFile::localFd`), and the
//   local copy and the chunk assembly read that descriptor (ReadHeld); a
//   send, a digest check, a chunk map and a similarity match hold the
//   regular file their lookup found open (ClientSvc::Hold). Reads of a server-named file
//   take regular files only and never wait on a FIFO.
// - A held file is its held folder and its name: its file object is named
//   in that folder (never by the descriptor of the file itself), and a
//   read takes it only while the name still leads to the file held (the
//   safe-update digest of a handle too), else fails. What a kind of file
//   keeps beside it (the "%" header of a file of two forks, a temporary
//   name) is found in the same folder by its own name, under the same
//   rules (CompanionAllowed).
// - With no root, or on a command that transfers no files, every file
//   service is refused and ends the command (clientservice.cpp).
// - A received file is written to a temporary file of the client's own
//   naming in the same folder and renamed over its real name only when the
//   server commits it (and its digest matched), so an interrupted or failed
//   transfer never leaves a partial file under the real name. The
//   connection's temporary files are removed on every way out.
// - Every byte written into a received file goes in through one function
//   (ClientFile::Put) and is charged there against one budget for the
//   file, in bytes on disk (after unpacking and translation): never past
//   the size its open declared times its type's factor, never more than
//   64 times the data received plus the local copy it reuses
//   (ClientFile::DiskBound).
// - An existing special file (FIFO, device, socket, folder) is never
//   written; writes open with O_NOFOLLOW.
// - A link is judged by its text, by a rule no later change of the tree
//   can defeat (dirbeneath::LinkStaysBeneath): relative, its ".." only
//   leading and no more than the folders above it below the root, and no
//   reserved name. A received link is judged in the folder the handle
//   holds, at the depth that folder stands at when the link is committed
//   (it may have moved since the open), and is made only when it holds:
//   a refused link is never made, not even under a temporary name. A move
//   of a link, of a folder holding links, or of a file of two forks whose
//   header is a link, is refused (or undone, never over what took the old
//   name) when one would not hold at its new place.
// - Every mode change, whichever service asks (the mode-change service, a
//   merge's, a send's, a conversion's), goes through one door
//   (ClientSvc::ChangeMode), under the lock of the tree. It acts through
//   one descriptor of the entry, opened without following a link (in the
//   folder that really holds it, when the server named a link to it) and
//   checked to be what the lookup saw; its link count is read from that
//   descriptor. The mode and times of a regular file with more than one
//   link are never changed (another name of it may lie outside the root):
//   the name gets a private copy, read from that descriptor, made beside
//   it in its own folder and renamed into place; a refused time change is
//   reported without dropping the mode change; an immutable mark cleared
//   for the change is put back. A folder or a special file is never
//   re-permissioned, nor a folder standing where a file of two forks keeps
//   its header, and a failed change is never made on a copy instead.
// - Emptied folders are removed up to the root, never the root itself.
//   The folders made for an act that is not kept go by what they are
//   (MadeFolders), never by counting up from where the entry stands.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <vector>

#include "clientlib/support/handlers.h"
#include "clientlib/support/progress.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/secretfiles.h"

class CharSetCvt;
class ChunkMap;
class Client;
class ClientProgress;
class Error;
class MD5;
class StrBufDict;

// Tests only: called between a service's lookup and its act (null in use),
// so that a test can change the tree in that window. point names the place:
// "link-commit" (a received link is about to be made), "commit-rename" (a
// received file is about to be renamed into place), "move-rename" (before
// each rename of a move), "chmod" (before a mode or time change), "delete"
// (before an entry is removed), "send-open" (before a sent file is opened),
// "check-read" (before a checked file is read for its digest or its type,
// by a check or a reconcile's edit check, add pass or exact match),
// "chunk-map-read" (before a local file is read for its chunk map),
// "match-read" (before a candidate of a similarity match is read),
// "assembly-read" (before a chunk assembly reads the local copy, for its
// map or its chunks), "assembly-write" (before each write into a received
// file: a chunk, the local copy, or a plain write's data).
using ServiceRacer = void (*)(const char *point);
void SetServiceRacer(ServiceRacer racer);
// Calls the racer set, if any (one relaxed load when none is).
void clientServiceRace(const char *point);

// Decodes the server's file-type code (see clientfile.cpp for the digits).
FileSysType LookupType(const StrPtr *type, Error *e);
// "md5", "GitText", "GitBinary", "sha256"; anything else is unknown.
FileDigestType clientFileDigestType(const StrPtr *name);
// The number of entries of the folder dir (a link is not followed); 0 when
// dir is not a folder, and 0 with e set when it cannot be read.
// The server as a message names it: its address, else the port asked for.
StrBuf clientServerName(Client *client);
// The number of entries of the folder name in the folder dirFd, counted
// only when that name is a folder itself (0 otherwise); shown names it in
// a failure.
int clientDirectoryEntryCount(int dirFd, const std::string &name,
                              const StrPtr &shown, Error *e);

// Drives the user's progress indicator (owned) from a transfer's counts.
// Whether two statuses are of one file: the same device and inode.
inline bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class ClientProgressReport : public ProgressReport {
public:
  explicit ClientProgressReport(ClientProgress *indicator);
  ~ClientProgressReport() override;
  void DoReport(int flag) override;

  std::unique_ptr<ClientProgress> cp;
};

// The folders a lookup made for an entry (ClientSvc::Make), innermost
// first, each held open: they are known by what they are, not by where
// they stand, so what an act that is not kept made goes with it wherever
// the server moved it since (ClientSvc::RemoveMade), and nothing else does.
// They carry the root they were made below and the secret files of the
// connection, so that they can be removed when the connection that made
// them is gone.
struct MadeFolders {
  std::vector<std::shared_ptr<DirHandle>> dirs;
  std::shared_ptr<DirHandle> root;
  std::string rootReal;
  SecretFiles secrets;
  bool empty() const { return dirs.empty(); }
};

// One file being received under a handle name.
//
// Every byte that goes into it, from any service (a write's data, a
// chunk's data at each of its places, the local copy's chunks, the local
// copy reused whole), goes through Put, the one function that writes into
// the file, and is charged there against one budget for the file:
// - the file never holds more bytes on disk than DiskBound: its declared
//   size ("fileSize", a size on disk) times its type's factor, and with
//   nothing declared kAssemblyFactor times the data received; counted
//   where the bytes reach the disk, after gzip unpacking and translation,
//   so a packed or translated file is held as a plain one is;
// - at most kAssemblyFactor times the data received for it plus the size
//   of the local copy it reuses is written in all, so a map that names one
//   chunk a thousand times cannot turn a megabyte on the wire into a
//   gigabyte on disk.
// The file object is handed over opened (Receive) and given out again only
// once closed (Written): while it is open, no service reaches its writes
// but through Put. The budget is counted in memory: it costs no system
// call.
class ClientFile : public LastChance {
public:
  static constexpr int64_t kAssemblyFactor = 64;
  // Line-end and character set translation (UTF-16 among them) turn a
  // byte received into at most this many on disk.
  static constexpr int64_t kTranslatedFactor = 4;

  ClientFile();
  // The temporary file goes, then the folders made for it, unless it was
  // kept: whichever way the command ends (a close, a release, a
  // connection dropped).
  ~ClientFile() override;

  // Takes the file to write, opened (or whatever the open left when it
  // failed: the handle is failed then and nothing is put into it).
  // declared: the size the open declared, 0 or less for none.
  void Receive(std::unique_ptr<FileSys> opened, int64_t declared);
  bool HasFile() const { return file != nullptr; }
  FileSysType Type() const { return file->GetType(); }
  bool IsLink() const { return (Type() & FST_MASK) == FST_SYMLINK; }
  int64_t Declared() const { return declared; }
  // A link: the target its close would make it with, from every byte put
  // into it (empty for any other file).
  void LinkTarget(StrBuf &target) const {
    if (!file || !file->LinkTarget(target))
      target.Clear();
  }

  // Data arrived for the file (a write's, a chunk's): what it buys.
  void Received(int64_t bytes) { received += bytes; }
  // The local copy is reused: its size buys once, however often it is.
  void Reuses(int64_t bytes);
  // The same for a command: the workspace file's local copy is reused at
  // most once per file in it, across opens and handles
  // (ClientFileLedger); false, nothing bought, when it was already.
  bool ReusesOnce(Client *client, int64_t bytes);
  // Whether nothing was written into the file yet.
  bool Untouched() const { return written == 0; }

  // The gate: writes len bytes of buf where the last write or Seek left
  // off, once they are charged; false (the handle's error in e, naming the
  // server, and nothing written) when they would pass the budget or the
  // write fails.
  bool Put(Client *client, const char *buf, int len, Error *e);
  // Where the next Put writes.
  void Seek(int64_t offset, Error *e);
  // len bytes of from (to its end when len is negative), read from
  // offset in on, put at offset out, block by block through Put; the
  // bytes put.
  int64_t CopyIn(Client *client, FileSys &from, int64_t in, int64_t len,
                 int64_t out, Error *e);
  // The most bytes the file may hold on disk now: its declared size
  // times its type's factor (kTranslatedFactor for text whose line ends
  // or character set are translated, 1 otherwise), a
  // gzip-packed one at least kAssemblyFactor times the data received;
  // with nothing declared, kAssemblyFactor times the data received and
  // the local copy it reuses.
  int64_t DiskBound() const;
  // A file made of the local copy and chunks is whole only at the size
  // its open declared: sets e (naming the server) otherwise.
  void WholeAsDeclared(Client *client, Error *e) const;

  // Closes the file (the close of a link makes it). An assembled file's
  // device and inode are read first (WrittenId), so that its digest is
  // taken of the very file written.
  void Close(Error *e);
  // The file written, once closed (null before): committed, compared or
  // read back from there.
  FileSys *Written() const { return closed ? file.get() : nullptr; }
  bool WrittenId(struct stat &id) const;
  // The file being written as the file system has it (the status of its
  // descriptor, not the budget's count): false when none is open.
  bool OnDisk(struct stat &st) const;
  // Committed: the folders made for it stay.
  void Kept() { made = {}; }

  std::unique_ptr<FileSys> indirectFile; // the workspace file it replaces
  bool isDiff = false; // received only to be compared, never committed
  StrBuf named;        // the path as the server named it
  StrBuf diffName;
  StrBuf diffFlags;
  StrBuf symTarget;
  StrBuf serverDigest;
  std::unique_ptr<MD5> checksum;
  // The candidates of a similarity match and, after the close, its result.
  std::unique_ptr<StrBufDict> matchDict;
  bool digestAsSent = false; // checksum fed with the data as received
  std::unique_ptr<ClientProgressReport> progress;
  int64_t bytesReceived = 0; // drives progress, so a whole file shows 100 %
  // Chunk assembly: each missing chunk by its digest, with its size and the
  // offsets it is written at; null until the first chunk message of the
  // handle.
  struct MissingChunk {
    uint32_t size = 0;
    std::vector<int64_t> offsets;
    bool written = false; // its data arrived and was written at every offset
  };
  std::unique_ptr<std::map<std::string, MissingChunk>> chunkOffsets;
  bool localCopy = false; // a workspace file existed when the handle opened
  // That workspace file, opened when the handle opened (never through a
  // link, a regular file only): the safe-update digest, the local copy and
  // the chunk assembly read it through this descriptor (ClientSvc::
  // ReadHeld), so a name swapped meanwhile cannot lend them other bytes.
  // -1 when no regular file stood there.
  int localFd = -1;
  bool replacesLink = false; // a link stood under the real name at the open
  // The folder the file goes into, as opened when the handle opened, and
  // its name there: the commit acts, and is judged, there (wherever that
  // folder has moved since), never by the path again.
  std::shared_ptr<DirHandle> held;
  // The status of held, taken when the lookup opened it.
  struct stat heldSt {};
  std::string heldName;
  // The folders the open made for it: a file not kept leaves none behind.
  MadeFolders made;
  // The components below the root the path was split into on arrival
  // (for what a person is told and the depth the name had; the commit
  // judges the held folder where it stands, never these names).
  std::vector<std::string> parts;
  // Written out of order (chunk assembly) or from the local copy: the
  // digest is taken from the finished file instead of the stream of
  // writes.
  bool assembled = false;
  void Assembled() {
    assembled = true;
    if (file)
      file->SetDigest(nullptr);
  }

private:
  // Refuses what would pass the budget, naming the server and why.
  void Refuse(Client *client, const StrBuf &reason, Error *e);

  std::unique_ptr<FileSys> file; // the temporary file being written
  bool closed = false;
  bool haveWrittenId = false;
  struct stat writtenId {};
  int64_t declared = 0;
  // The budget: data received, the local copy reused, bytes written; and
  // where the next byte lands and the furthest one written.
  int64_t received = 0;
  int64_t reused = -1;
  int64_t written = 0;
  int64_t position = 0;
  int64_t end = 0;
};

// Temporary files kept between service calls under keys (the server's
// chunk map of a path waits in one until the file's chunks arrive). Every
// file still held is removed when the collection goes with the handle
// table.
class ClientTempFiles : public LastChance {
public:
  ClientTempFiles() = default;
  ~ClientTempFiles() override;
  // The collection filed under "clientTempFiles", made when absent and
  // create is set; null on failure.
  static ClientTempFiles *GetHandle(Client *client, Error *e, bool create);
  // A fresh binary temporary file recorded under key (replacing, and so
  // removing, any file recorded there before) for bytes bytes; the
  // collection keeps it. What the collection holds at once counts against
  // the command's memory limit (cmd.memory.limit: on a memory file system
  // it is memory): null with the error naming the server when it would
  // pass it.
  FileSys *Put(Client *client, const StrPtr &key, int64_t bytes, Error *e);
  // The file recorded under key, handed over to the caller; null if none.
  std::unique_ptr<FileSys> GetRemove(const StrPtr &key);
  int64_t HeldBytes() const { return heldBytes; }

private:
  struct Kept {
    std::unique_ptr<FileSys> file;
    int64_t bytes = 0;
  };
  std::map<std::string, Kept> files;
  int64_t heldBytes = 0;
};

// What a command did to each workspace file, across opens and handles, for
// as long as the handle table lives (filed under "clientFileLedger"): the
// local copy is reused whole at most once per file, and conversions of a
// file are charged for all they wrote. A file is known by the folder that
// holds it (device and inode) and its name there, so a file replaced by
// its own conversion or commit is still the same file.
class ClientFileLedger : public LastChance {
public:
  ClientFileLedger() = default;
  ~ClientFileLedger() override;
  // The connection's ledger, made and filed when absent; null on failure.
  static ClientFileLedger *GetHandle(Client *client, Error *e);
  static std::string Key(const struct stat &folder, const std::string &name);
  // Whether the local copy of the file may still be reused (its size
  // counted in the budget of a file received); from now on it may not.
  bool ReuseOnce(const std::string &key);
  // The bytes conversions of the file may still leave on disk in the
  // command: ClientFile::kTranslatedFactor times its size (size) when it
  // was first converted, less what conversions wrote since.
  int64_t ConvertRoom(const std::string &key, int64_t size);
  void Converted(const std::string &key, int64_t bytes);

private:
  struct Entry {
    bool reused = false;
    int64_t convertBase = -1;
    int64_t converted = 0;
  };
  std::map<std::string, Entry> files;
};

// Delta-transfer statistics of one connection, filed under "cdcStats" for
// as long as the handle table lives; kept only while the "dltxfer" debug
// level is 1 or more. At level 3 or more the totals go to the debug output
// when the table ends.
class CDCStats : public LastChance {
public:
  CDCStats() = default;
  ~CDCStats() override;
  // The connection's statistics, made and filed when absent; null when
  // they are not kept (e clear) or cannot be filed (e set).
  static CDCStats *GetHandle(Client *client, Error *e);
  // The report lines (exposed for tests).
  std::string Report() const;

  int64_t elapse_time = 0; // milliseconds spent in the chunk services
  int fileCount = 0;
  int64_t fileSize = 0;
  int chunkMapCount = 0;
  int64_t chunkMapSize = 0;
  int chunkCount = 0;
  int64_t chunkSize = 0;
};

// Adds the milliseconds of one service call to the statistics (when kept)
// as it goes out of scope.
class CDCTimer {
public:
  CDCTimer();
  ~CDCTimer();
  CDCTimer(const CDCTimer &) = delete;
  CDCTimer &operator=(const CDCTimer &) = delete;
  void Bind(CDCStats *s) { stats = s; }

private:
  CDCStats *stats = nullptr;
  int64_t startMs;
};

// Runs an extension's debug hook of the sending side: PASS (2) when the
// connection runs no debug hooks, the hook's action otherwise, FAIL (1)
// after reporting its error. EARLY_RETURN (6) asks to skip the step.
int chunkSendDebugHook(Client *client, const char *hook, const char *function,
                       Error *e);

// A file assembled from chunks is whole only when every chunk its map
// recorded was written; sets e (naming the server) when one never arrived.
void clientChunksWhole(Client *client, ClientFile *cf, Error *e);

// The server's chunk map from "chunkMap" or from the parted variable named
// by "chunkMapHandle" (whose handle is dropped afterwards); null with e set
// when missing or malformed.
std::unique_ptr<ChunkMap> clientReceiveChunkMap(Client *client, Error *e);

// A variable the server sends in parts. Each part is taken once and parts
// may not overlap, so a variable is whole exactly when every announced part
// arrived and their lengths add up to the announced size.
//
// The announced size is at most what one message may carry, and parts are
// kept as they came until the last one arrives: the memory held is what the
// server actually sent, never an offset it merely named.
class ClientVarHandle : public LastChance {
public:
  ClientVarHandle(int64_t size, int64_t parts, Error *e);

  // Stores one part; false (with MsgClient::DataOutOfBounds) when it does
  // not fit the announcement. The part that completes the variable joins
  // all of them in memStore.
  bool Take(int64_t sequence, int64_t offset, const StrPtr &data, Error *e);
  bool Complete() const { return partsRecved == parts && bytesRecved == bytes; }

  StrBuf memStore; // the whole variable, once Complete()
  int64_t parts = 0;
  int64_t partsRecved = 0;
  int64_t bytes = 0;
  int64_t bytesRecved = 0;

private:
  std::map<int64_t, StrBuf> pieces; // offset -> bytes of each part taken
  std::set<int64_t> sequences;
};

// Similarity match: the open keeps the candidates the server names in the
// handle's match dictionary; the close compares each with the received
// file and records the most similar one there, for "client-AckMatch".
void clientOpenMatch(Client *client, ClientFile *cf, Error *e);
void clientCloseMatch(Client *client, ClientFile *cf, Error *e);

class ClientSvc {
public:
  // How a path the server names is resolved. Look: the entry itself (a
  // link stays a link, and content is never read through one). Make: the
  // same, making its missing folders beneath the root. ThroughLink: a link
  // in the last component is followed to where it leads, which is looked up
  // beneath the root the same way (reads of content, mode changes). Hold,
  // with either: a regular file found is held open (O_PATH, never through
  // a link) as the entry, so that whatever takes its name afterwards, a
  // read takes the file the lookup found or nothing. A file object made
  // by FileAt or FileFromPath without where keeps nothing of the lookup:
  // it holds the identity (device and inode) of the regular file the
  // lookup found, as it would once the entry let go, and no descriptor is
  // opened for it. ThroughHeld: both, for the services that read content
  // (a send, a digest check, a chunk map, a similarity match). Later, with
  // Make: the name is for a received file, which takes it only through
  // Commit, judged there; while nothing stands at it and no folder is
  // made, the lookup leaves the secret files' paths to that judgement
  // (the kept folders are still refused on the way).
  enum How {
    Look = 0,
    Make = 1,
    ThroughLink = 2,
    Hold = 4,
    ThroughHeld = 6,
    Later = 8,
    MakeLater = 9
  };
  // A path resolved beneath the root: the open folder that holds it and its
  // name there. dir is a folder in which nothing exists when the path's
  // folders do not (Look and ThroughLink).
  struct Resolved {
    std::shared_ptr<DirHandle> dir;
    std::string name;
    // The components below the root, as split and checked once.
    std::vector<std::string> parts;
    // ThroughLink, when the entry was a link: what the kernel found at its
    // end beneath the root, open (O_PATH); Hold: the regular file found.
    // It is then named in entryDir by entryName.
    std::shared_ptr<DirHandle> entry;
    // The status of entry, taken when it was opened.
    struct stat entrySt {};
    // The status of dir, taken when it was opened.
    struct stat dirSt {};
    // What the lookup's last look found under name, not followed (the
    // held file, when one is held): whether anything stood there, and its
    // status.
    bool stands = false;
    struct stat standing {};
    // ThroughLink, when the entry was a link: the folder that holds what
    // the kernel found, its name there and its components below the root
    // (null and empty when that folder could not be opened).
    std::shared_ptr<DirHandle> entryDir;
    std::string entryName;
    std::vector<std::string> entryParts;
    // Make: the folders that hold the entry the resolve made (the
    // innermost ones), for a failed act to remove again.
    MadeFolders made;
    // The held folder of this entry and its name there: what a link led
    // to, or the entry itself. The folder is null when the folder of what
    // a link led to could not be opened.
    const std::shared_ptr<DirHandle> &Folder() const {
      return entry ? entryDir : dir;
    }
    const std::string &Name() const { return entry ? entryName : name; }
  };
  // A path the server named, split where it arrived: its components below
  // the root, checked once for their form, reserved names and the places
  // of the secret files, before anything is looked up. The text it came as
  // is kept for messages only; nothing resolves it again.
  struct Named {
    std::vector<std::string> parts;
    StrBuf shown;
  };
  // Splits path (absolute, or relative to the working directory) as it
  // arrives; false with the refusal in e. With folder, the root itself and
  // a slash after a folder's name ("dir/") are taken too.
  static bool Arrive(Client *client, const StrPtr &path, Named &out, Error *e,
                     bool folder = false);
  // Resolves a path split on arrival beneath the root; false with the
  // refusal in e. The form taking a path does both.
  static bool Resolve(Client *client, const Named &named, How how,
                      Resolved &out, Error *e);
  static bool Resolve(Client *client, const StrPtr &path, How how,
                      Resolved &out, Error *e);
  // ThroughLink for an entry already resolved: when it is a link, what the
  // kernel finds at its end, beneath the root from where the folder holding
  // it stands now, becomes r's entry. False (r unchanged) when the link
  // leads out or into a reserved name.
  static bool FollowLink(Client *client, Resolved &r, Error *e);
  // The file named by the received path variable, of the kind named by the
  // type variable, resolved as how says (a link kind is never followed);
  // null when refused (the failure is reported, e stays clear) or when a
  // variable is missing or a type code is fatally bad (left in e).
  // where, when given, receives the resolved entry.
  static FileSys *FileFromPath(Client *client, const char *pathVar,
                               const char *typeVar, Error *e, How how = Look,
                               Resolved *where = nullptr);
  // The same for a path already read; null when refused (reported).
  static FileSys *FileAt(Client *client, const StrPtr &path, FileSysType kind,
                         How how, Error *e, Resolved *where = nullptr);
  // A file object of the kind for an entry already resolved as how says;
  // null with e set when it cannot be named.
  static FileSys *FileFor(Client *client, const Resolved &r, FileSysType kind,
                          How how, Error *e);
  // The same for a file object already made by the user object (outside
  // the lock of the tree, which calls no user code): named for r, or
  // deleted and null with e set.
  static FileSys *NameFile(Client *client, const Resolved &r, FileSys *made,
                           How how, Error *e);
  // A binary file object that reads the file open as fd (a descriptor the
  // services hold) through a descriptor of its own, by position, never by
  // a name: whatever the name now holds, these are the bytes of what was
  // opened. A failure names it shown. Null when fd is -1.
  static std::unique_ptr<FileSys> ReadHeld(int fd, const StrPtr &shown);
  // Whether a file the kind keeps beside the resolved entry (the "%"
  // header of a file of two forks) may be used: it is named in the same
  // held folder and judged by the rules of the entry itself (no reserved
  // name, no secret file's place); false with the refusal in e.
  static bool CompanionAllowed(Client *client, const Resolved &r,
                               const std::string &companion, Error *e);
  // The folder a path split on arrival (with folder) names, the root
  // itself allowed, opened beneath the root; null with the refusal in e.
  static std::shared_ptr<DirHandle> OpenFolder(Client *client,
                                               const Named &named, Error *e);
  // The first of the named folders (below the root, none the last
  // component) that is a link, or with last the last component when it is
  // a link that leads to a folder: its index, or -1 when none. Only the
  // entries are looked at, from the root down, never through a link.
  static int LinkOnWay(Client *client, const Named &named, bool last);
  // The path a person knows the first count components below the root by.
  static std::string Shown(Client *client,
                           const std::vector<std::string> &parts,
                           size_t count);
  // Whether a name is kept from the server (see the safety rules above).
  static bool ReservedName(Client *client, const std::string &name);
  // Whether a link made with this target in the folder held leads to a
  // place inside the root whatever the tree holds, and not into a name
  // kept from the server (dirbeneath::LinkStaysBeneath; LinkAt for a link
  // depth folders below the root). The depth is the held folder's where it
  // stands when asked, not that of the name it was opened by (it may have
  // moved since); a folder no longer below the root holds no link.
  // LinkStaysInside also asks the kernel where the target leads now,
  // beneath the root: through a user's link that leads out, a new link is
  // not made either (a kernel without openat2 judges by the text alone).
  // why, when given, receives why a link is not made, in words for a
  // person.
  static bool LinkStaysInside(Client *client, const DirHandle &held,
                              const StrPtr &target,
                              std::string *why = nullptr);
  static bool LinkAt(Client *client, size_t depth, const std::string &target);
  // The depth below the root of the folder open as dirFd where it stands
  // now (0 for the root itself); false when it is not the root or below it,
  // or moved while it was being measured.
  static bool HeldDepth(Client *client, int dirFd, size_t &depth);
  // The client's own secret and settings files, as its settings name them
  // now: the tickets, trust and enviro files and every settings file read.
  // A server's path that names one (existing or not, or another name of
  // it) is refused; so is a move of a folder that holds one.
  static SecretFiles Secrets(Client *client);
  // Whether the entry name in the folder open as dirFd is one of them, or
  // stands where one or a folder on the way to one belongs, as the kernel
  // resolves their paths now (SecretFiles::Names).
  static bool SecretAt(Client *client, int dirFd, const std::string &name);
  // The proof of what stands under name in the folder dirFd (an entry
  // just made, or one about to be acted on): whether a reserved name, or a
  // name a secret walk looks up in that folder, other than name itself,
  // finds it, as the file system answers; a file system that compares
  // names by Unicode case rules finds ".git" under ".gıt". False with the
  // refusal in e (naming shown) when one does; true when nothing stands.
  static bool ProveEntry(Client *client, int dirFd, const std::string &name,
                         const SecretFiles::Walks &walks, const StrPtr &shown,
                         Error *e);
  // Every entry the services make goes through here, as one flow: judge
  // (no name stands where a secret file or a folder on the way to one
  // belongs, and none that stands is a kept entry under another name), act
  // (act makes the entries, reporting its own failure in e or errno),
  // prove (ProveEntry of each name, by the names the judgement read), and
  // undo when the proof fails. False with the refusal or failure in e
  // (e clear when act failed with errno only). The folders made for a
  // server's path and received files and links committed are made through
  // it; a move proves its landing with ProveEntry and undoes itself. A
  // private copy takes the name of the very entry the lookup proved.
  // known, when given, is the status of dirFd (a descriptor's identity
  // never changes: the status its opener took).
  static bool Commit(Client *client, int dirFd,
                     const std::vector<std::string> &names,
                     const StrPtr &shown, const SecretFiles::Walks &walks,
                     const std::function<bool()> &act,
                     const std::function<void()> &undo, Error *e,
                     const struct stat *known = nullptr);
  static bool Commit(Client *client, int dirFd,
                     const std::vector<std::string> &names,
                     const StrPtr &shown, const std::function<bool()> &act,
                     const std::function<void()> &undo, Error *e,
                     const struct stat *known = nullptr);
  // A file of the services' own, written under a temporary name in the
  // held folder dir (of status dirSt), takes the name of to there (name)
  // through Commit: judged, renamed, proven, and removed again when the
  // proof fails (nothing the server could want stood there: a kept name
  // found it). The rename into place of a merge's chosen file and of a
  // conversion. Under the lock of the tree; false with the refusal or
  // failure in e.
  static bool CommitRename(Client *client, const DirHandle &dir,
                           const struct stat &dirSt, const std::string &name,
                           FileSys &from, FileSys &to, const StrPtr &shown,
                           Error *e);
  // Says once, as a warning, each of them whose configured path cannot be
  // followed now (a loop of links, a folder that cannot be searched):
  // the steps before the fault still count, but the file may lie beyond.
  // Calls the user object: never under the lock of the tree.
  static void ReportSecretFaults(Client *client);
  // The one lock of the services that change the tree (link commits,
  // renames into place, moves, deletes, mode changes), shared by every
  // connection of the process and so by every transfer connection of a
  // command: what one of them judged, no other changes before it acts.
  // Its rules:
  // - held for the judgement and the act only, never while waiting on the
  //   server;
  // - nothing under it calls the user object (error handler, messages,
  //   output, progress, the making of file objects: a script may set any
  //   of them) or relays to it through a transfer, and no lock is taken
  //   under it but leaf locks of the library's own that call out to
  //   nothing;
  // - what went wrong is kept and reported after the unlock, so a handler
  //   that runs another command (which takes this lock again) never waits
  //   on it;
  // - the file objects the services act through are made by the user
  //   object, and one a script made may run code of its own in an act
  //   (a rename, a delete): a thread that holds the lock may take it
  //   again, so such code that runs another command goes on instead of
  //   waiting on its own thread.
  using TreeLock = std::unique_lock<std::recursive_mutex>;
  static TreeLock LockTree();
  // The workspace root as the filesystem resolves it; empty when unset or
  // missing.
  static std::string RealRoot(Client *client);
  // The connection's cached converter between UTF-8 and the content
  // charset: server form to local for FromServer, local to server form for
  // FromClient; null for any other direction or when none is needed.
  enum XDir { FromServer = 0, FromClient = 1 };
  static CharSetCvt *XCharset(Client *client, int dir);
  // Removes the folder held and the emptied folders above it, from where
  // it stands now, each through the folder that holds it and only while
  // its name there is still that folder; stops below the root (and at the
  // working directory when preserveCwd).
  // most bounds how many folders go.
  static void RemoveEmptyParents(Client *client, const DirHandle &held,
                                 bool preserveCwd, size_t most = SIZE_MAX);
  // What an act that failed or was refused made for itself goes with it:
  // exactly the folders made for it, innermost first, each wherever it
  // stands now and only while it is empty, below the root, its name in the
  // folder that really holds it still leads to it, and no secret file's
  // walk stands in it. Under the lock of the tree.
  static void RemoveMade(const MadeFolders &made);
  // The same for a received file's handle as it goes (HandleOpened when
  // it came): a folder made for it that another handle's file still stands
  // in stays only as long as a handle is open, and goes with the last one
  // if it is empty then, so two handles on one new path leave no folder
  // behind when neither file is kept.
  static void HandleOpened();
  static void HandleGone(const MadeFolders &made);
  // The folders a kept act made (a move's landing) while a received
  // file's handle was open: what the act put there may be a folder made
  // for that file, which goes with it, so they go with the last handle if
  // they are empty then. Without an open handle they simply stay; past
  // kMaxMadeWhileOpen such acts, too.
  static void MadeWhileOpen(const MadeFolders &made);
  static constexpr size_t kMaxMadeWhileOpen = 64;
  // The one door of a mode change in the workspace, whichever service asks
  // (the mode-change service, a merge's, a send's, a conversion's). Under
  // the lock of the tree, the entry name in the folder dir is looked at
  // without following a link: a folder (or one standing where a file of
  // two forks keeps its header) and a special file are refused, and so is
  // anything but the file expect names when it is given (the file the
  // service's own lookup found). A regular file is changed through one
  // descriptor opened without following a link and checked to be what was
  // looked at; one with more than one link keeps its mode and times, its
  // name getting a private copy with the new mode; an immutable mark
  // cleared for the change is put back. A link has no mode of its own: a
  // link of a link kind is left as it is, any other link is refused. When
  // time is given, a writable file's modification time becomes it first
  // (a failure told in times: the mode still changes).
  struct ModeAsk {
    std::shared_ptr<DirHandle> dir;
    std::string name;
    FileSysType type = FST_BINARY;
    StrBuf shown; // the path as the server named it
    const struct stat *expect = nullptr;
    const StrPtr *time = nullptr;
    Error *times = nullptr;
  };
  static void ChangeMode(Client *client, const ModeAsk &ask,
                         const StrPtr &perms, Error *e);
  // The same for the entry a file object is named by in its held folder
  // (one named by a path text alone is refused).
  static void ChangeMode(Client *client, FileSys &file, const StrPtr &perms,
                         Error *e, const struct stat *expect = nullptr);
};
