// The confinement check, the type codes and the handle objects of the file
// services (the services themselves are in clientwrite.cpp).
#include "clientlib/client/clientfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"

namespace {

// Base kinds of the first type digit; digits above the table are binary.
constexpr int baseKinds[] = {
    0x0001, 0x0002, 0x0101, 0x0102, 0x0006, 0x0007, 0x0106, 0x0107, 0x000C,
    0x1001, 0x010C, 0x1101, 0x0201, 0x0202, 0x0301, 0x0302, 0x0002, 0x0002,
    0x0002, 0x0002, 0x000F, 0x0002, 0x010F, 0x0002, 0x000E, 0x0002, 0x010E,
};

// Letters count on from the digits in either case, so 'c' and 'C' both give 12. Any other
// character reads as 0, with no error raised.
int Digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 0;
}

// Empty elements are dropped, so "/a//b/" gives "a" and "b". When no slash is left, end becomes
// the path's size, which puts start past it and ends the loop.
std::vector<std::string> Components(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An empty result stands for failure, which includes a path that does not exist; callers must test
// for it.
std::string RealPath(const std::string &path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf))
    return "";
  return buf;
}

// Whether a ".." element is in path; checked on every file a service
// names, so without splitting the path into strings.
bool HasParentElement(const std::string &path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    // Only an element of exactly two dots counts, so a name such as "..notes" passes.
    if (end - start == 2 && path.compare(start, 2, "..") == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// Resolves path the way the kernel would, following every link on the way
// (and the last component's when followLast); components that do not exist
// yet are taken as they stand. "" when a link cannot be resolved.
std::string Resolve(const std::string &path, bool followLast) {
  std::string cur;
  std::vector<std::string> parts = Components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &part = parts[i];
    if (part == ".")
      continue;
    // cur holds no unresolved link at this point, so ".." steps up from where a link led, not from
    // where it was named: with /a/l linking to /x/y, "/a/l/.." gives "/x". At the top cur is
    // already empty and stays so.
    if (part == "..") {
      size_t slash = cur.rfind('/');
      cur = slash == std::string::npos ? "" : cur.substr(0, slash);
      continue;
    }
    std::string next = cur + "/" + part;
    struct stat st {};
    bool last = i + 1 == parts.size();
    // A failing lstat leaves the name as written, which is how paths that are still to be created
    // get through. An unfollowed last link is also kept by its own name.
    if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        (!last || followLast)) {
      next = RealPath(next);
      if (next.empty())
        return "";
    }
    cur = next;
  }
  return cur.empty() ? "/" : cur;
}

// Resolve for the confinement check, through the folders this command
// already resolved: only the last component is looked at again. A folder
// is remembered only when it exists (one that is missing may yet be made).
std::string ResolveRemembered(Client *client, const std::string &abs,
                              bool followLast) {
  // A parent of "/" or a path without a slash gains nothing from the cache, and a last element
  // that is empty, "." or ".." is no plain name to append to a resolved folder. Those cases take
  // the full walk.
  size_t slash = abs.find_last_of('/');
  if (slash == std::string::npos || slash == 0)
    return Resolve(abs, followLast);
  std::string last = abs.substr(slash + 1);
  if (last.empty() || last == "." || last == "..")
    return Resolve(abs, followLast);
  std::string dir = abs.substr(0, slash);
  auto &folders = client->GetConfineCache().folders;
  std::string base;
  // The key is the folder as spelled in the path, while the value is its resolved form, so two
  // spellings of one folder make two entries.
  if (auto found = folders.find(dir); found != folders.end()) {
    base = found->second;
  } else {
    base = Resolve(dir, true);
    if (base.empty())
      return "";
    struct stat st {};
    if (stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      folders.emplace(dir, base);
  }
  std::string next = (base == "/" ? "" : base) + "/" + last;
  struct stat st {};
  // The last component is looked up afresh each time because it can change between calls. A link
  // that cannot be resolved makes the result empty, which CheckFilePath refuses.
  if (followLast && lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    next = RealPath(next);
  return next;
}

// The slash test after the prefix keeps "/ws2/f" from passing for root "/ws". The length test
// rules out the root itself and "/ws/". Both arguments must already be resolved, since this
// compares text only.
bool StrictlyInside(const std::string &path, const std::string &root) {
  if (root == "/")
    return path.size() > 1;
  return path.size() > root.size() + 1 &&
         path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string Absolute(Client *client, const StrPtr &path) {
  std::string p(path.Text(), static_cast<size_t>(path.Length()));
  if (!p.empty() && p[0] == '/')
    return p;
  return std::string(client->GetCwd().Text()) + "/" + p;
}

} // namespace

// The digits are, in order, base kind, line ending and uncompress flag. A bad code sets e but
// still returns a usable kind, so a caller may clear the error and carry on, as FileFromPath does
// for older servers.
FileSysType LookupType(const StrPtr *type, Error *e) {
  if (!type || type->Length() == 0)
    return FST_TEXT;
  const char *code = type->Text();
  int n = type->Length();
  // An overlong code is an error even when it starts with "binary"; otherwise its first three
  // characters are decoded as usual.
  if (n >= 4) {
    e->Set(MsgClient::BadFiletype) << *type;
    if (type->Length() >= 6 && std::string(code, 6) == "binary")
      return FST_BINARY;
    n = 3;
  }
  int base = Digit(code[0]);
  // The table has 27 entries, so 'q' (26) is the last letter found in it and 'r' (27) already
  // falls back to binary. Digit never returns a negative, so no lower bound is needed.
  int kind = base < static_cast<int>(sizeof(baseKinds) / sizeof(baseKinds[0]))
                 ? baseKinds[base]
                 : FST_BINARY;
  int lineEnd = n > 1 ? Digit(code[1]) : 0;
  int uncompress = n > 2 ? Digit(code[2]) : 0;
  if (lineEnd > 4) {
    e->Set(MsgClient::BadLineEndingFlag) << StrRef(code + 1, 1) << *type;
    lineEnd = 0;
  }
  if (uncompress > 1) {
    e->Set(MsgClient::BadUncompressFlag) << StrRef(code + 2, 1) << *type;
    uncompress = 0;
  }
  // A kind from the table that already carries a line ending keeps it. Otherwise the digit moves
  // up twelve bits, so 2 adds 0x2000.
  if (!(kind & FST_L_MASK))
    kind |= lineEnd << 12;
  if (uncompress)
    kind |= FST_C_GUNZIP;
  return static_cast<FileSysType>(kind);
}

// Because of lstat, a link to a folder counts as 0, just like a missing path. A folder that cannot
// be opened also gives 0 but sets e, so test e before taking 0 to mean empty.
int clientDirectoryEntryCount(const StrPtr *dir, Error *e) {
  struct stat st {};
  if (lstat(dir->Text(), &st) != 0 || !S_ISDIR(st.st_mode))
    return 0;
  DIR *d = opendir(dir->Text());
  if (!d) {
    e->Sys("opendir", dir->Text());
    return 0;
  }
  int n = 0;
  while (dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..")
      ++n;
  }
  closedir(d);
  return n;
}

ClientFile::ClientFile() { deleteOnRelease = 1; }

ClientFile::~ClientFile() {
  // Order matters: the temporary file goes (delete-on-close) before the
  // workspace file object it would have replaced.
  file.reset();
  indirectFile.reset();
}

ClientVarHandle::ClientVarHandle(int64_t size, int64_t count, Error *e)
    : parts(count), bytes(size) {
  deleteOnRelease = 1;
  // Whole, the variable must fit one message of the protocol; each part
  // but an empty one carries a byte at least.
  if (size < 0 || size > RpcTransport::MaxPayload || count <= 0 ||
      count > size + 1) {
    e->Set(MsgClient::DataOutOfBounds);
    // The mark outlasts this call: Take tests IsError first, so parts sent for a refused
    // announcement are turned away too.
    SetError();
  }
}

bool ClientVarHandle::Take(int64_t sequence, int64_t offset,
                           const StrPtr &data, Error *e) {
  int64_t len = data.Length();
  // Written so that no sum can overflow, whatever the server names.
  bool fits = !IsError() && sequence >= 0 && sequence <= parts &&
              !sequences.count(sequence) && partsRecved < parts &&
              offset >= 0 && offset <= bytes && len <= bytes - offset;
  if (fits) {
    // Stored pieces do not overlap, so only the two neighbours of the new part need checking. With
    // pieces at 0 (length 4) and 10, a part at offset 4 fits with length 6 but not with 7.
    auto after = pieces.lower_bound(offset);
    if (after != pieces.end() && after->first - offset < len)
      fits = false;
    if (after != pieces.begin()) {
      auto before = std::prev(after);
      // The piece before must end at or before offset: one at 0 with length 4 allows offset 4 and
      // refuses 3.
      if (before->second.Length() > offset - before->first)
        fits = false;
    }
  }
  if (!fits) {
    e->Set(MsgClient::DataOutOfBounds);
    // One bad part spoils the whole variable, as later calls then fail the IsError test.
    SetError();
    return false;
  }
  pieces[offset].Set(data);
  sequences.insert(sequence);
  bytesRecved += len;
  ++partsRecved;
  if (Complete()) {
    // The parts tile [0, bytes) exactly: none overlaps and their lengths
    // add up to the size.
    char *whole = memStore.Alloc(static_cast<int>(bytes));
    for (const auto &[at, piece] : pieces)
      std::copy(piece.Text(), piece.Text() + piece.Length(), whole + at);
    // The joined copy in memStore is now the only one needed. Further parts are refused because
    // partsRecved has reached parts.
    pieces.clear();
  }
  return true;
}

// Walks the whole path anew instead of using the remembered folders, and unlike CheckFilePath
// accepts the root itself.
bool ClientSvc::ReachesInside(Client *client, const std::string &abs) {
  std::string root = RealRoot(client);
  std::string resolved = Resolve(abs, true);
  return !root.empty() && !resolved.empty() &&
         (resolved == root || StrictlyInside(resolved, root));
}

// True once ResolveRemembered has recorded the parent folder under this same spelling. False only
// means it is not remembered, not that the folder is missing.
bool ClientSvc::FolderKnown(Client *client, const StrPtr &path) {
  std::string abs = Absolute(client, path);
  size_t slash = abs.find_last_of('/');
  if (slash == std::string::npos || slash == 0)
    return false;
  return client->GetConfineCache().folders.count(abs.substr(0, slash)) != 0;
}

// The cached answer holds only while the client path's text is unchanged. A failure is not cached,
// so a root created later is found on the next call.
std::string ClientSvc::RealRoot(Client *client) {
  const StrPtr &root = client->GetClientPath();
  if (root.Length() == 0)
    return "";
  Client::ConfineCache &cache = client->GetConfineCache();
  if (!cache.realRoot.empty() && cache.root == root.Text())
    return cache.realRoot;
  std::string real = RealPath(root.Text());
  if (!real.empty()) {
    cache.root = root.Text();
    cache.realRoot = real;
  }
  return real;
}

int ClientSvc::CheckFilePath(Client *client, const StrPtr &path,
                             bool followLast, Error *e) {
  std::string root = RealRoot(client);
  std::string abs = Absolute(client, path);
  // The ".." test works on the path as text and comes before any lookup, so a refused path never
  // reaches the filesystem or the folder cache.
  bool ok = !root.empty() && !HasParentElement(abs);
  std::string resolved = ok ? ResolveRemembered(client, abs, followLast) : "";
  ok = ok && !resolved.empty() && StrictlyInside(resolved, root);
  for (const StrPtr *secret :
       {&client->GetTicketFile(), &client->GetTrustFile()}) {
    if (!ok || secret->Length() == 0)
      continue;
    // Each secret is resolved once per cache, keyed by its absolute name. One that does not exist
    // yet resolves to its plain path, so creating a file in its place is refused as well.
    std::string named = Absolute(client, *secret);
    auto &secrets = client->GetConfineCache().secrets;
    auto found = secrets.find(named);
    if (found == secrets.end())
      found = secrets.emplace(named, Resolve(named, true)).first;
    if (found->second == resolved)
      ok = false;
  }
  if (!ok)
    e->Set(MsgClient::NotUnderPath) << path << client->GetClientPath();
  return ok ? 1 : 0;
}

FileSys *ClientSvc::FileFromPath(Client *client, const char *pathVar,
                                 const char *typeVar, Error *e) {
  StrPtr *path = client->GetTransFname()->GetVar(pathVar, e);
  StrPtr *type = typeVar ? client->GetVar(typeVar) : nullptr;
  if (e->Test())
    return nullptr;
  FileSysType kind = LookupType(type, e);
  if (e->Test()) {
    // Newer servers get the type error back in e. For protocol 53 and below it is dropped and the
    // kind LookupType fell back to is used.
    if (client->GetServerProtocol() > 53)
      return nullptr;
    e->Clear();
  }
  // The last component is not followed, so a workspace link is handled as the link itself and not
  // as its target.
  if (!CheckFilePath(client, *path, false, e)) {
    client->OutputError(e);
    return nullptr;
  }
  FileSys *f = client->GetUi()->File(kind);
  f->SetContentCharSetPriv(client->ContentCharset());
  // Links are checked against the workspace, and emptied folders are
  // never removed past it.
  f->PreserveRoot(client->GetClientPath());
  f->Set(*path, e);
  if (e->Test()) {
    delete f;
    client->OutputError(e);
    return nullptr;
  }
  // A UTF-8 file carries a byte-order mark exactly when the server says so.
  StrPtr *bom = client->GetVar("utf8bom");
  // Only a value made up of digits is heeded, and only "1" asks for the mark; "0" or "2" selects
  // plain UTF-8. Otherwise the character set given above stays.
  if ((kind & FST_MASK) == FST_UTF8 && bom && bom->Length() &&
      std::all_of(bom->Text(), bom->Text() + bom->Length(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    f->SetContentCharSetPriv(*bom == "1" ? CharSetApi::UTF_8_BOM
                                         : CharSetApi::UTF_8);
  return f;
}

// Climbs until rmdir refuses, which it does for a folder that still has entries. With root /ws and
// path /ws/a/b/f it tries /ws/a/b, then /ws/a, and stops at /ws.
void ClientSvc::RemoveEmptyParents(Client *client, const StrPtr &path,
                                   bool preserveCwd) {
  std::string root = RealRoot(client);
  if (root.empty())
    return;
  // Folders about to be removed must not stay remembered as existing. root is a local copy, so
  // clearing the cache does not affect it.
  client->GetConfineCache().Clear();
  std::string cwd = RealPath(client->GetCwd().Text());
  // The last component is left unresolved so that the climb starts in the folder holding path,
  // even when path is itself a link.
  std::string dir = Resolve(Absolute(client, path), false);
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0)
      return;
    dir = dir.substr(0, slash);
    if (!StrictlyInside(dir, root))
      return;
    if (preserveCwd && dir == cwd)
      return;
    if (rmdir(dir.c_str()) != 0)
      return;
  }
}

// Reading a regular file goes through a link, so its target must be inside the root; for a symlink
// kind the link itself is what is read.
int ClientSvc::CheckReadPath(Client *client, const StrPtr &path,
                             FileSysType kind, Error *e) {
  return CheckFilePath(client, path, (kind & FST_MASK) != FST_SYMLINK, e);
}

ClientProgressReport::ClientProgressReport(ClientProgress *indicator)
    : cp(indicator) {}

ClientProgressReport::~ClientProgressReport() = default;

// Passes on only the fields changed since the last report, then resets the change bits so nothing
// is sent twice. The finishing call comes after them, so the indicator has the last position
// before Done.
void ClientProgressReport::DoReport(int flag) {
  if (!cp)
    return;
  if (fieldChanged & (FC_DESCRIPTION | FC_UNITS))
    cp->Description(&description, units);
  if (fieldChanged & FC_TOTAL)
    cp->Total(total);
  if (fieldChanged & FC_POSITION)
    cp->Update(position);
  fieldChanged = 0;
  // The user objects read 2 as a failure (the text display prints
  // "failed!" for it), so a failed transfer passes 2, not 1.
  if (flag == CPP_DONE || flag == CPP_FAILDONE) {
    cp->Done(flag == CPP_FAILDONE ? 2 : 0);
    needfinal = 0;
  }
}

ClientTempFiles::~ClientTempFiles() = default;

// One holder is shared per client, found by its fixed handler name. Without create, a missing
// holder gives null and leaves e alone.
ClientTempFiles *ClientTempFiles::GetHandle(Client *client, Error *e,
                                            bool create) {
  StrRef name("clientTempFiles");
  Handlers *handles = client->GetHandlers();
  if (auto *found = dynamic_cast<ClientTempFiles *>(handles->Get(&name, nullptr)))
    return found;
  if (!create)
    return nullptr;
  auto *made = new ClientTempFiles;
  handles->Install(&name, made, e);
  // A failed install leaves the new object with this method, so it is deleted here.
  if (e->Test()) {
    delete made;
    return nullptr;
  }
  return made;
}

// The map keeps ownership and the returned pointer is only borrowed. A second Put under the same
// key destroys the earlier file object, leaving pointers to it dangling.
FileSys *ClientTempFiles::Put(const StrPtr &key, Error *) {
  std::unique_ptr<FileSys> f = FileSys::CreateGlobalTempUPtr(FST_BINARY);
  f->SetDeleteOnClose();
  FileSys *raw = f.get();
  files[std::string(key.Text(), static_cast<size_t>(key.Length()))] =
      std::move(f);
  return raw;
}

// Ownership passes to the caller, so the file now lives only as long as the returned pointer. An
// unknown key, or one already taken, gives null.
std::unique_ptr<FileSys> ClientTempFiles::GetRemove(const StrPtr &key) {
  auto it = files.find(std::string(key.Text(), static_cast<size_t>(key.Length())));
  if (it == files.end())
    return nullptr;
  // The pointer is moved out before the erase, which would otherwise destroy the file object.
  std::unique_ptr<FileSys> f = std::move(it->second);
  files.erase(it);
  return f;
}
