// The confinement check, the type codes and the handle objects of the file
// services (the services themselves are in clientwrite.cpp).
#include "clientlib/client/gate/clientfile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/clienthelpers.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/datetime.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/fileio.h"

namespace {

// Base kinds of the first type digit; digits above the table are binary.
constexpr int baseKinds[] = {
    0x0001, 0x0002, 0x0101, 0x0102, 0x0006, 0x0007, 0x0106, 0x0107, 0x000C,
    0x1001, 0x010C, 0x1101, 0x0201, 0x0202, 0x0301, 0x0302, 0x0002, 0x0002,
    0x0002, 0x0002, 0x000F, 0x0002, 0x010F, 0x0002, 0x000E, 0x0002, 0x010E,
};

int Digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 0;
}

std::string Base(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder name without trailing slashes ("/" stays).
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// The root of the file services, opened once for its name; null when
// unset or missing.
const Client::ServiceRoot *Root(Client *client) {
  const StrPtr &named = client->GetClientPath();
  if (named.Length() == 0)
    return nullptr;
  Client::ServiceRoot &root = client->GetServiceRoot();
  std::string name = Trimmed(Str(named));
  if (root.dir && root.named == name)
    return &root;
  root = {};
  char *real = realpath(name.c_str(), nullptr);
  if (!real)
    return nullptr;
  int fd = open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &root.st) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    root.named = name;
    root.real = real;
    root.dir = std::make_shared<DirHandle>(fd);
    // The repository's own folder, git's, and the settings files a command
    // run here would read: the settings file by the name looked for up the
    // tree, and the user's enviro file.
    root.reserved = {".tavix", ".git"};
    Enviro *enviro = client->GetEnviro();
    const char *config = enviro ? enviro->Get("Q7CONFIG") : nullptr;
    if (config && *config)
      root.reserved.push_back(Base(config));
    if (const StrPtr *file = client->GetEnviroFile(); file && file->Length())
      root.reserved.push_back(Base(Str(*file)));
  }
  free(real);
  return root.dir ? &root : nullptr;
}

// The part of abs below prefix: true with rest ("" for the prefix itself).
bool Below(const std::string &abs, const std::string &prefix,
           std::string &rest) {
  if (prefix == "/") {
    if (abs.empty() || abs[0] != '/')
      return false;
    rest = abs.substr(1);
    return true;
  }
  if (abs.compare(0, prefix.size(), prefix) != 0)
    return false;
  if (abs.size() == prefix.size()) {
    rest.clear();
    return true;
  }
  if (abs[prefix.size()] != '/')
    return false;
  rest = abs.substr(prefix.size() + 1);
  return true;
}

// The path below the root that path names, by the root's name or its real
// path; a relative path is taken from the working directory (by the name
// the program knows it, else its real path).
bool RelativeToRoot(Client *client, const Client::ServiceRoot &root,
                    const std::string &path, std::string &rel) {
  auto below = [&](const std::string &abs) {
    return Below(abs, root.named, rel) || Below(abs, root.real, rel);
  };
  if (!path.empty() && path[0] == '/')
    return below(path);
  std::string cwd = Trimmed(Str(client->GetCwd()));
  if (below(cwd + "/" + path))
    return true;
  char *real = realpath(cwd.c_str(), nullptr);
  bool ok = real && below(Trimmed(real) + "/" + path);
  free(real);
  return ok;
}

// Refuses a path that does not stay inside the client's folder; false, so
// a lookup can return it.
bool Outside(Client *client, const StrPtr &shown, Error *e) {
  e->Set(MsgClient::NotUnderPath) << shown << client->GetClientPath();
  return false;
}

// Whether the entry is one of the client's own secret or settings files:
// by the place a configured path names (the file there or not) and by
// identity, the entry a link led to included. folder is the status of
// r.dir, entry that of the entry where it stands (null when nothing does).
bool IsClientFile(const ClientSvc::Resolved &r, const SecretFiles::Walks &walks,
                  const struct stat &folder, const struct stat *entry) {
  return walks.Names(folder, r.name, entry) ||
         (r.entry && walks.Is(r.entrySt));
}

// Whether any of parts is a name kept from the server (in any case: a
// file system that folds case opens ".GIT" as ".git").
bool Reserved(const Client::ServiceRoot &root,
              const std::vector<std::string> &parts) {
  for (const std::string &part : parts)
    for (const std::string &kept : root.reserved)
      if (dirbeneath::SameNameFolded(part, kept))
        return true;
  return false;
}

// Why a name is kept from the server, in words for a person.
const char *WhyKept(const std::string &kept) {
  if (dirbeneath::SameNameFolded(kept, ".tavix"))
    return "the repository's own folder, in any case of its letters";
  if (dirbeneath::SameNameFolded(kept, ".git"))
    return "git's folder, in any case of its letters";
  return "the name of a settings file a command reads, in any case of its "
         "letters";
}

// The names kept in the folder whose status is folder: the reserved ones
// (with folders, only the repository's folder and git's, the names that
// hold what is kept) and the names the secret walks look up there.
std::vector<std::string> KeptNames(const Client::ServiceRoot &root,
                                   const struct stat &folder,
                                   const SecretFiles::Walks *walks,
                                   bool folders) {
  std::vector<std::string> kept;
  if (walks)
    kept = walks->NamesIn(folder);
  for (size_t i = 0; i < root.reserved.size() && (!folders || i < 2); ++i)
    kept.push_back(root.reserved[i]);
  return kept;
}

// A name of ASCII letters, digits, '-', '_' and dots, not ending in a dot.
// What file systems fold in such a name is the case of its letters and
// dots and spaces at its end; a short name ("GIT~1") or a stream
// ("a:b") needs a character that is not plain.
bool PlainName(std::string_view name) {
  if (name.empty() || name.back() == '.')
    return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
      return false;
  return true;
}

// Whether the file system cannot find the entry st, standing under the
// name a, under the name b: a and b plain and apart by more than the case
// of their letters (no file system folds one into the other), and the
// entry no folder and of one link (no other name of it stands anywhere, a
// folder's other names being mounts of it). Any other pair is asked of the
// file system itself.
bool Apart(std::string_view a, std::string_view b, const struct stat &st) {
  return !S_ISDIR(st.st_mode) && st.st_nlink == 1 && PlainName(a) &&
         PlainName(b) && !dirbeneath::SameNameFolded(a, b);
}

// The kept name of the folder dirFd (of status folder), other than name,
// under which the file system finds the entry st (name's entry): the file
// system's own answer, which on one that folds names by Unicode rules finds
// ".git" under ".gıt". Empty when none does.
std::string KeptAlias(const Client::ServiceRoot &root, int dirFd,
                      const struct stat &folder, const std::string &name,
                      const struct stat &st, const SecretFiles::Walks *walks,
                      bool folders) {
  for (const std::string &kept : KeptNames(root, folder, walks, folders)) {
    struct stat found {};
    if (kept != name && !Apart(name, kept, st) &&
        fstatat(dirFd, kept.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(found, st))
      return kept;
  }
  return "";
}

// Why a name is kept from the server, in words for a person.
const char *WhyKept(const std::string &kept);

// Refuses shown, whose part name the file system takes for the kept name:
// a reserved name says which and why, a secret walk's name that it is the
// client's own. False, so a judgement can return it.
bool RefuseKept(const Client::ServiceRoot &root, const std::string &kept,
                const std::string &name, const StrPtr &shown, Error *e) {
  if (std::find(root.reserved.begin(), root.reserved.end(), kept) !=
      root.reserved.end())
    e->Set(MsgClient::ReservedName)
        << shown << StrRef(name.c_str()) << WhyKept(kept);
  else
    e->Set(MsgClient::SecretPath) << shown;
  return false;
}

// What OpenDir asks of every folder walked into for a server's path: none
// is a reserved folder or a folder a secret walk stands in under another
// name, as the file system answers. A refusal goes into refusal. folder
// starts as the root's status and follows the walk: at its end it is the
// status of the folder the walk opened last.
// Without walks (a lookup for a file that its commit judges), only the
// reserved folders are asked after.
dirbeneath::Walker EnterUnkept(const Client::ServiceRoot &root,
                               const std::optional<SecretFiles::Walks> &walks,
                               const StrPtr &shown, Error *refusal,
                               struct stat *folder) {
  *folder = root.st;
  dirbeneath::Walker walker;
  walker.enter = [&root, &walks, &shown, refusal,
                  folder](int dirFd, const std::string &name, int,
                          const struct stat &st) {
    std::string kept = KeptAlias(root, dirFd, *folder, name, st,
                                 walks ? &*walks : nullptr, true);
    *folder = st;
    return kept.empty() || RefuseKept(root, kept, name, shown, refusal);
  };
  return walker;
}

// Refuses path, naming the first of parts that is kept from the server
// and why; false when none is.
bool RefuseReserved(const Client::ServiceRoot &root,
                    const std::vector<std::string> &parts, const StrPtr &path,
                    Error *e) {
  for (const std::string &part : parts)
    for (const std::string &kept : root.reserved)
      if (dirbeneath::SameNameFolded(part, kept)) {
        e->Set(MsgClient::ReservedName)
            << path << StrRef(part.c_str()) << WhyKept(kept);
        return true;
      }
  return false;
}

// The path a person knows the folder of the first count parts by.
std::string ShownFolder(const Client::ServiceRoot &root,
                        const std::vector<std::string> &parts, size_t count) {
  std::string shown = root.named;
  for (size_t i = 0; i < count && i < parts.size(); ++i)
    shown += (shown == "/" ? "" : "/") + parts[i];
  return shown;
}

// Opens the folder of the last of parts beneath the root into out; a
// folder that does not exist (and is not to be made) stands as the absent
// folder. folder is the status of the folder out holds: left by walker
// (EnterUnkept) for the folder opened, taken here for the absent one.
// false with errno set.
bool OpenHolder(const Client::ServiceRoot &root,
                const std::vector<std::string> &parts, bool make,
                ClientSvc::Resolved &out, const dirbeneath::Walker &walker,
                struct stat &folder) {
  std::vector<int> made;
  int fd = dirbeneath::OpenDir(root.dir->Fd(), parts, parts.size() - 1, make,
                               walker, &made);
  // Each folder made is known by what it is, held from when it was made.
  std::vector<std::shared_ptr<DirHandle>> madeDirs;
  for (int dir : made)
    if (dir >= 0)
      madeDirs.push_back(std::make_shared<DirHandle>(dir));
  if (fd >= 0) {
    out.dir = std::make_shared<DirHandle>(
        fd, ShownFolder(root, parts, parts.size() - 1));
  } else if (errno == ENOENT && !make) {
    // The empty stand-in, under the name of the folder that is missing (a
    // failure then names that folder).
    std::shared_ptr<DirHandle> absent = dirbeneath::AbsentDir();
    int dup = absent ? fcntl(absent->Fd(), F_DUPFD_CLOEXEC, 3) : -1;
    if (dup < 0)
      return false;
    out.dir = std::make_shared<DirHandle>(
        dup, ShownFolder(root, parts, parts.size() - 1));
    // Not the folder the walk opened last: the stand-in is known by its own
    // identity.
    if (fstat(dup, &folder) != 0)
      return false;
  } else {
    return false;
  }
  out.name = parts.back();
  out.parts = parts;
  out.made = {};
  if (!madeDirs.empty()) {
    out.made.dirs = std::move(madeDirs);
    out.made.root = root.dir;
    out.made.rootReal = root.real;
  }
  out.entry.reset();
  out.entrySt = {};
  out.entryDir.reset();
  out.entryName.clear();
  out.entryParts.clear();
  out.stands = false;
  out.standing = {};
  return true;
}

// The entry the root-relative parts lead to, every link on the way
// followed by the kernel beneath the root (openat2 with RESOLVE_BENEATH);
// null when it leads out, is missing, or the kernel cannot resolve beneath
// a folder (a kernel without openat2: reads through links are refused
// there rather than followed by names).
std::shared_ptr<DirHandle> ThroughBeneath(const Client::ServiceRoot &root,
                                          const std::vector<std::string> &parts) {
  std::string rel;
  for (const std::string &part : parts)
    rel += (rel.empty() ? "" : "/") + part;
  int fd = dirbeneath::OpenBeneath(root.dir->Fd(), rel, O_PATH | O_CLOEXEC,
                                   RESOLVE_NO_MAGICLINKS);
  if (fd < 0)
    return nullptr;
  return std::make_shared<DirHandle>(fd, ShownFolder(root, parts, parts.size()));
}

// What is wrong with a link of this target made depth folders below the
// root, judged by its text alone, never by what the tree holds now (a rule
// that the next change of the tree cannot defeat): it may lead out, or
// into a name kept from the server.
enum class LinkFault { None, Out, Kept };
LinkFault TextFault(const Client::ServiceRoot &root, size_t depth,
                    const std::string &target) {
  std::vector<std::string> named;
  if (!dirbeneath::LinkStaysBeneath(depth, target, &named))
    return LinkFault::Out;
  return Reserved(root, named) ? LinkFault::Kept : LinkFault::None;
}

// The components below the root of the entry open as fd, as the kernel
// names it; false when it is not below the root (or is the root).
bool LandsBelow(const Client::ServiceRoot &root, int fd,
                std::vector<std::string> &parts) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
    return false;
  std::string rest;
  return Below(std::string(buf, static_cast<size_t>(n)), root.real, rest) &&
         dirbeneath::Split(rest, parts) && !parts.empty();
}

// Holds the regular file that stands at the resolved entry open as the
// entry itself (O_PATH, not through a link), in the folder that holds it:
// the file objects made for it read it there by its name only while that
// name leads to this file. Anything else (nothing, a link, a folder) is
// left to be named in its folder.
void HoldEntry(ClientSvc::Resolved &r) {
  int fd = openat(r.dir->Fd(), r.name.c_str(),
                  O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0)
    return;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  std::string shown = dirbeneath::ShownName(r.dir->Fd());
  r.entry = std::make_shared<DirHandle>(
      fd, shown.empty() ? r.name : shown + "/" + r.name);
  r.entrySt = st;
  r.entryDir = r.dir;
  r.entryName = r.name;
  r.entryParts = r.parts;
}

std::atomic<ServiceRacer> serviceRacer{nullptr};

// The components below the root of the folder open as fd, where it stands
// now (none for the root itself): the kernel's name of it, checked by
// looking that name up again beneath the root, without links, and finding
// this very folder. False when it lies outside the root, was removed, or
// moved while it was being named.
bool HeldBelow(const Client::ServiceRoot &root, int fd,
               std::vector<std::string> &parts) {
  parts.clear();
  struct stat held {}, top {};
  if (fstat(fd, &held) != 0 || fstat(root.dir->Fd(), &top) != 0 ||
      !S_ISDIR(held.st_mode))
    return false;
  if (SameFile(held, top))
    return true;
  if (!LandsBelow(root, fd, parts))
    return false;
  int again = dirbeneath::OpenDir(root.dir->Fd(), parts, parts.size(), false);
  struct stat found {};
  bool same = again >= 0 && fstat(again, &found) == 0 && SameFile(found, held);
  if (again >= 0)
    close(again);
  return same;
}

} // namespace

void SetServiceRacer(ServiceRacer racer) { serviceRacer.store(racer); }

void clientServiceRace(const char *point) {
  if (ServiceRacer racer = serviceRacer.load(std::memory_order_relaxed))
    racer(point);
}

FileSysType LookupType(const StrPtr *type, Error *e) {
  if (!type || type->Length() == 0)
    return FST_TEXT;
  const char *code = type->Text();
  int n = type->Length();
  if (n >= 4) {
    e->Set(MsgClient::BadFiletype) << *type;
    if (type->Length() >= 6 && std::string(code, 6) == "binary")
      return FST_BINARY;
    n = 3;
  }
  int base = Digit(code[0]);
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
  if (!(kind & FST_L_MASK))
    kind |= lineEnd << 12;
  if (uncompress)
    kind |= FST_C_GUNZIP;
  return static_cast<FileSysType>(kind);
}

int clientDirectoryEntryCount(int dirFd, const std::string &name,
                              const StrPtr &shown, Error *e) {
  // Opened without following a last link and without a look first: what is
  // counted is what was opened.
  int fd = openat(dirFd, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
      e->Sys("open", shown.Text());
    return 0;
  }
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    e->Sys("opendir", shown.Text());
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

ClientVarHandle::ClientVarHandle(int64_t size, int64_t count, Error *e)
    : parts(count), bytes(size) {
  deleteOnRelease = 1;
  // Whole, the variable must fit one message of the protocol; each part
  // but an empty one carries a byte at least.
  if (size < 0 || size > RpcTransport::MaxPayload || count <= 0 ||
      count > size + 1) {
    e->Set(MsgClient::DataOutOfBounds);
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
    auto after = pieces.lower_bound(offset);
    if (after != pieces.end() && after->first - offset < len)
      fits = false;
    if (after != pieces.begin()) {
      auto before = std::prev(after);
      if (before->second.Length() > offset - before->first)
        fits = false;
    }
  }
  if (!fits) {
    e->Set(MsgClient::DataOutOfBounds);
    SetError();
    return false;
  }
  // An empty part takes no room, and must not replace a part that starts
  // where it does (the whole would then hold unwritten bytes).
  if (len > 0)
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
    pieces.clear();
  }
  return true;
}

namespace {

// Calls each with the path of every one of the client's own files, as its
// settings name them now.
template <typename Each> void SecretPaths(Client *client, Each each) {
  auto view = [](const StrPtr &path) {
    return std::string_view(path.Text(), static_cast<size_t>(path.Length()));
  };
  each(view(client->GetTicketFile()));
  each(view(client->GetTrustFile()));
  if (const StrPtr *enviro = client->GetEnviroFile())
    each(view(*enviro));
  if (const StrArray *configs = client->GetConfigs())
    for (int i = 0; i < configs->Count(); ++i)
      each(view(*configs->Get(i)));
}

} // namespace

SecretFiles ClientSvc::Secrets(Client *client) {
  Client::ServiceRoot &root = client->GetServiceRoot();
  // The set is made again only when the settings name other paths: asked
  // at every question, it is most often the one made before.
  size_t count = 0;
  bool same = root.secretsMade;
  SecretPaths(client, [&root, &count, &same](std::string_view path) {
    same = same && count < root.secretsNamed.size() &&
           root.secretsNamed[count] == path;
    ++count;
  });
  if (same && count == root.secretsNamed.size())
    return root.secrets;
  SecretFiles files;
  root.secretsNamed.clear();
  SecretPaths(client, [&root, &files](std::string_view path) {
    root.secretsNamed.emplace_back(path);
    files.Add(path);
  });
  // The connection's questions keep the folders their walks opened for
  // the next, which takes each only as its own lookup finds it.
  if (!root.secretWays)
    root.secretWays = SecretFiles::NewHeld();
  files.Share(root.secretWays);
  root.secrets = files;
  root.secretsMade = true;
  return files;
}

bool ClientSvc::SecretAt(Client *client, int dirFd, const std::string &name) {
  struct stat entry {};
  bool exists =
      fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  return Secrets(client).Names(dirFd, name, exists ? &entry : nullptr);
}

namespace {

// ProveEntry of the entry st, standing under name in the folder dirFd of
// status folder.
bool Proven(const Client::ServiceRoot &root, int dirFd,
            const struct stat &folder, const std::string &name,
            const struct stat &st, const SecretFiles::Walks &walks,
            const StrPtr &shown, Error *e) {
  std::string kept = KeptAlias(root, dirFd, folder, name, st, &walks, false);
  return kept.empty() || RefuseKept(root, kept, name, shown, e);
}

// ProveEntry in the folder dirFd of status folder: one look at the entry.
bool ProveIn(const Client::ServiceRoot &root, int dirFd,
             const struct stat &folder, const std::string &name,
             const SecretFiles::Walks &walks, const StrPtr &shown, Error *e) {
  struct stat st {};
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         Proven(root, dirFd, folder, name, st, walks, shown, e);
}

} // namespace

bool ClientSvc::ProveEntry(Client *client, int dirFd, const std::string &name,
                           const SecretFiles::Walks &walks,
                           const StrPtr &shown, Error *e) {
  const Client::ServiceRoot *root = Root(client);
  struct stat folder {};
  return !root || fstat(dirFd, &folder) != 0 ||
         ProveIn(*root, dirFd, folder, name, walks, shown, e);
}

bool ClientSvc::Commit(Client *client, int dirFd,
                       const std::vector<std::string> &names,
                       const StrPtr &shown, const SecretFiles::Walks &walks,
                       const std::function<bool()> &act,
                       const std::function<void()> &undo, Error *e,
                       const struct stat *known) {
  // The folder's identity is its descriptor's: known, or asked once for
  // the whole commit.
  const Client::ServiceRoot *root = Root(client);
  struct stat folder {};
  if (known) {
    folder = *known;
  } else if (fstat(dirFd, &folder) != 0) {
    e->Sys("fstat", shown.Text());
    return false;
  }
  // Judge: no name stands where a secret file or the way to one belongs,
  // and none that stands is a kept entry under another name (it would be
  // replaced).
  for (const std::string &name : names) {
    struct stat entry {};
    bool exists =
        fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (walks.Names(folder, name, exists ? &entry : nullptr)) {
      e->Set(MsgClient::SecretPath) << shown;
      return false;
    }
    if (root && exists &&
        !Proven(*root, dirFd, folder, name, entry, walks, shown, e))
      return false;
  }
  // Act, then prove: the names the judgement looked up are asked again,
  // and the file system's answer says whether what was made is kept.
  if (!act())
    return false;
  for (const std::string &name : names)
    if (root && !ProveIn(*root, dirFd, folder, name, walks, shown, e)) {
      undo();
      return false;
    }
  return true;
}

bool ClientSvc::Commit(Client *client, int dirFd,
                       const std::vector<std::string> &names,
                       const StrPtr &shown, const std::function<bool()> &act,
                       const std::function<void()> &undo, Error *e,
                       const struct stat *known) {
  return Commit(client, dirFd, names, shown, Secrets(client).Walk(), act,
                undo, e, known);
}

bool ClientSvc::CommitRename(Client *client, const DirHandle &dir,
                             const struct stat &dirSt, const std::string &name,
                             FileSys &from, FileSys &to, const StrPtr &shown,
                             Error *e) {
  int fd = dir.Fd();
  auto act = [&] {
    from.Rename(&to, e);
    return !e->Test();
  };
  auto undo = [&] { unlinkat(fd, name.c_str(), 0); };
  if (Commit(client, fd, {name}, shown, act, undo, e, &dirSt))
    return true;
  if (!e->Test())
    e->Sys("rename", shown.Text());
  return false;
}

void ClientSvc::ReportSecretFaults(Client *client) {
  Secrets(client).Report([client](const std::string &path,
                                  const std::string &why) {
    Error warning;
    warning.Set(MsgClient::SecretUnwalkable) << path.c_str() << why.c_str();
    client->GetUi()->Message(&warning);
  });
}

bool ClientSvc::ReservedName(Client *client, const std::string &name) {
  const Client::ServiceRoot *root = Root(client);
  return !root || Reserved(*root, {name});
}

bool ClientSvc::Arrive(Client *client, const StrPtr &path, Named &out,
                       Error *e, bool folder) {
  const Client::ServiceRoot *root = Root(client);
  std::string rel;
  out.parts.clear();
  out.shown.Set(path);
  auto outside = [&]() { return Outside(client, path, e); };
  if (!root || !RelativeToRoot(client, *root, Str(path), rel))
    return outside();
  // A folder may be named with a slash after it ("dir/"): that one is
  // the folder itself.
  while (folder && !rel.empty() && rel.back() == '/')
    rel.pop_back();
  std::string why;
  if (!dirbeneath::Split(rel, out.parts, &why) ||
      (out.parts.empty() && !folder)) {
    if (why.empty())
      return outside();
    e->Set(MsgClient::NotWholeNames) << path << why.c_str();
    return false;
  }
  if (RefuseReserved(*root, out.parts, path, e))
    return false;
  // The secret files' places are judged where each act makes or renames
  // an entry, when it does (SecretFiles::Names); a configured path that
  // cannot be followed is said once, here, where no lock is held.
  ReportSecretFaults(client);
  return true;
}

bool ClientSvc::Resolve(Client *client, const StrPtr &path, How how,
                        Resolved &out, Error *e) {
  Named named;
  return Arrive(client, path, named, e) && Resolve(client, named, how, out, e);
}

bool ClientSvc::Resolve(Client *client, const Named &named, How how,
                        Resolved &out, Error *e) {
  const Client::ServiceRoot *root = Root(client);
  auto outside = [&]() { return Outside(client, named.shown, e); };
  if (!root || named.parts.empty())
    return outside();
  // Every folder walked into is judged by what it is (not a kept folder
  // under another name), and each folder made for the path is made as
  // every entry is (Commit: judged, made, proven), when it is made: a
  // link on the way to a secret file's folder spells that place otherwise.
  // One walk of the secret files' paths serves the whole lookup. A file
  // received (Later) is judged with a walk of its own where its commit
  // names it: the lookup walks only when it makes a folder or finds
  // something standing at the name.
  std::optional<SecretFiles::Walks> walked;
  if (!(how & Later))
    walked.emplace(Secrets(client).Walk());
  auto walks = [&]() -> const SecretFiles::Walks & {
    if (!walked)
      walked.emplace(Secrets(client).Walk());
    return *walked;
  };
  Error refusal;
  struct stat folder {};
  dirbeneath::Walker walker =
      EnterUnkept(*root, walked, named.shown, &refusal, &folder);
  walker.make = [&](int dirFd, const std::string &name) {
    int made = -1;
    auto act = [&] {
      made = mkdirat(dirFd, name.c_str(), 0777);
      return made == 0;
    };
    auto undo = [&] { unlinkat(dirFd, name.c_str(), AT_REMOVEDIR); };
    // The folder it is made in is the one the walk opened last.
    if (Commit(client, dirFd, {name}, named.shown, walks(), act, undo,
               &refusal, &folder))
      return 0;
    if (refusal.Test())
      errno = EACCES;
    return -1;
  };
  if (!OpenHolder(*root, named.parts, how & Make, out, walker, folder)) {
    if (errno == EACCES && refusal.Test()) {
      *e = refusal;
      return false;
    }
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV ||
        errno == EINVAL || errno == ENOENT)
      return outside();
    e->Sys("open", named.shown.Text());
    return false;
  }
  if (!out.made.empty())
    out.made.secrets = Secrets(client);
  if ((how & ThroughLink) && !FollowLink(client, out, e)) {
    RemoveMade(out.made);
    return false;
  }
  out.dirSt = folder;
  bool hold = (how & Hold) && !out.entry;
  if (hold)
    HoldEntry(out);
  // One look at the entry where it stands serves both questions: is it a
  // secret file or on the way to one, and is it a kept one under another
  // name. A file held is judged as the name found it when it was opened.
  struct stat entry {};
  bool exists = hold && out.entry;
  if (exists)
    entry = out.entrySt;
  else
    exists = fstatat(out.dir->Fd(), out.name.c_str(), &entry,
                     AT_SYMLINK_NOFOLLOW) == 0;
  out.stands = exists;
  if (exists)
    out.standing = entry;
  if (!walked && !exists && !out.entry && out.made.empty())
    return true;
  if (IsClientFile(out, walks(), folder, exists ? &entry : nullptr)) {
    RemoveMade(out.made);
    e->Set(MsgClient::SecretPath) << named.shown;
    return false;
  }
  if (exists && !Proven(*root, out.dir->Fd(), folder, out.name, entry, walks(),
                        named.shown, e)) {
    RemoveMade(out.made);
    return false;
  }
  return true;
}

bool ClientSvc::FollowLink(Client *client, Resolved &r, Error *e) {
  const Client::ServiceRoot *root = Root(client);
  struct stat st {};
  if (fstatat(r.dir->Fd(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode))
    return true;
  StrBuf shown(Shown(client, r.parts, r.parts.size()).c_str());
  auto outside = [&]() { return Outside(client, shown, e); };
  // From where the folder that holds the link stands now: it may have
  // moved since it was looked up.
  std::vector<std::string> at;
  if (!root || !HeldBelow(*root, r.dir->Fd(), at))
    return outside();
  at.push_back(r.name);
  // Where the link leads is the kernel's to say, beneath the root: every
  // link on the way is followed as the system follows it, and any that
  // climbs out of the root fails the lookup.
  std::shared_ptr<DirHandle> led = ThroughBeneath(*root, at);
  std::vector<std::string> where;
  if (!led || !LandsBelow(*root, led->Fd(), where))
    return outside();
  if (RefuseReserved(*root, where, shown, e))
    return false;
  // The folder that holds what was reached, and its name there: a change
  // made beside the entry (a private copy) is made in its own folder,
  // never beside a descriptor's name. Neither is a kept one under another
  // name.
  std::optional<SecretFiles::Walks> walks(Secrets(client).Walk());
  Error refusal;
  struct stat folder {};
  int holder = dirbeneath::OpenDir(
      root->dir->Fd(), where, where.size() - 1, false,
      EnterUnkept(*root, walks, shown, &refusal, &folder));
  if (holder < 0 && refusal.Test()) {
    *e = refusal;
    return false;
  }
  if (holder >= 0) {
    if (!ProveIn(*root, holder, folder, where.back(), *walks, shown, e)) {
      close(holder);
      return false;
    }
    r.entryDir = std::make_shared<DirHandle>(
        holder, ShownFolder(*root, where, where.size() - 1));
    r.entryName = where.back();
    r.entryParts = where;
  }
  // What the link led to is judged by its own identity.
  if (fstat(led->Fd(), &r.entrySt) != 0)
    return outside();
  r.entry = std::move(led);
  return true;
}

std::shared_ptr<DirHandle> ClientSvc::OpenFolder(Client *client,
                                                 const Named &named, Error *e) {
  const Client::ServiceRoot *root = Root(client);
  const std::vector<std::string> &parts = named.parts;
  std::optional<SecretFiles::Walks> walks(Secrets(client).Walk());
  Error refusal;
  struct stat folder {};
  int fd = root ? dirbeneath::OpenDir(
                      root->dir->Fd(), parts, parts.size(), false,
                      EnterUnkept(*root, walks, named.shown, &refusal, &folder))
                : -1;
  if (fd < 0 && refusal.Test()) {
    *e = refusal;
    return nullptr;
  }
  if (fd < 0) {
    if (root && errno == ENOENT)
      e->Sys("opendir", ShownFolder(*root, parts, parts.size()).c_str());
    else
      Outside(client, named.shown, e);
    return nullptr;
  }
  return std::make_shared<DirHandle>(fd, ShownFolder(*root, parts, parts.size()));
}

int ClientSvc::LinkOnWay(Client *client, const Named &named, bool last) {
  const Client::ServiceRoot *root = Root(client);
  if (!root)
    return -1;
  const std::vector<std::string> &parts = named.parts;
  int dir = fcntl(root->dir->Fd(), F_DUPFD_CLOEXEC, 3);
  int found = -1;
  for (size_t i = 0; dir >= 0 && i < parts.size(); ++i) {
    struct stat st {}, led {};
    if (fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      break;
    bool isLast = i + 1 == parts.size();
    if (S_ISLNK(st.st_mode)) {
      // The last one counts only when it leads to a folder, which is
      // asked of its status alone.
      if (!isLast || (last && fstatat(dir, parts[i].c_str(), &led, 0) == 0 &&
                      S_ISDIR(led.st_mode)))
        found = static_cast<int>(i);
      break;
    }
    if (isLast)
      break;
    int next = openat(dir, parts[i].c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir >= 0)
    close(dir);
  return found;
}

std::string ClientSvc::Shown(Client *client,
                             const std::vector<std::string> &parts,
                             size_t count) {
  const Client::ServiceRoot *root = Root(client);
  return root ? ShownFolder(*root, parts, count) : std::string();
}

bool ClientSvc::LinkStaysInside(Client *client, const DirHandle &held,
                                const StrPtr &target, std::string *why) {
  const Client::ServiceRoot *root = Root(client);
  std::string unused;
  std::string &said = why ? *why : unused;
  std::string permitted = "inside permitted filesystem path " +
                          Str(client->GetClientPath());
  auto leadsOut = [&] {
    said = "its target is not " + permitted;
    return false;
  };
  auto kept = [&] {
    said = "its target is a name kept from every server";
    return false;
  };
  std::vector<std::string> parts;
  // Judged at the depth of the folder the link goes into, where that
  // folder stands now: it may have moved since the handle opened it.
  if (!root || !HeldBelow(*root, held.Fd(), parts)) {
    said = "the folder it goes into is no longer " + permitted;
    return false;
  }
  std::string text = Str(target);
  if (LinkFault fault = TextFault(*root, parts.size(), text);
      fault != LinkFault::None)
    return fault == LinkFault::Out ? leadsOut() : kept();
  // And where the kernel takes it now: through a link of the user's that
  // leads out (or into a reserved name) a new link is not made either.
  std::string through;
  for (const std::string &part : parts)
    through += part + "/";
  through += text;
  int fd = dirbeneath::OpenBeneath(root->dir->Fd(), through,
                                   O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR || errno == ENOSYS ||
           leadsOut();
  DirHandle led(fd);
  struct stat at {}, top {};
  if (fstat(led.Fd(), &at) == 0 && fstat(root->dir->Fd(), &top) == 0 &&
      SameFile(at, top))
    return true;
  std::vector<std::string> where;
  if (!LandsBelow(*root, led.Fd(), where))
    return leadsOut();
  return !Reserved(*root, where) || kept();
}

bool ClientSvc::HeldDepth(Client *client, int dirFd, size_t &depth) {
  const Client::ServiceRoot *root = Root(client);
  std::vector<std::string> parts;
  if (!root || !HeldBelow(*root, dirFd, parts))
    return false;
  depth = parts.size();
  return true;
}

bool ClientSvc::LinkAt(Client *client, size_t depth, const std::string &target) {
  const Client::ServiceRoot *root = Root(client);
  return root && TextFault(*root, depth, target) == LinkFault::None;
}

ClientSvc::TreeLock ClientSvc::LockTree() {
  static std::recursive_mutex tree;
  return TreeLock(tree);
}

std::string ClientSvc::RealRoot(Client *client) {
  const Client::ServiceRoot *root = Root(client);
  return root ? root->real : std::string();
}

FileSys *ClientSvc::FileFromPath(Client *client, const char *pathVar,
                                 const char *typeVar, Error *e, How how,
                                 Resolved *where) {
  StrPtr *path = client->GetTransFname()->GetVar(pathVar, e);
  // The translation's report hides every value, since some are secrets; a
  // path is none, and without it nobody could tell which file is missing.
  StrPtr *sent = client->GetVar(pathVar);
  if (e->CheckId(MsgSupp::NoTransVar) && sent) {
    e->Clear();
    e->Set(MsgSupp::NoTransVar) << pathVar << *sent;
  }
  StrPtr *type = typeVar ? client->GetVar(typeVar) : nullptr;
  if (e->Test())
    return nullptr;
  FileSysType kind = LookupType(type, e);
  if (e->Test()) {
    if (client->GetServerProtocol() > 53)
      return nullptr;
    e->Clear();
  }
  return FileAt(client, *path, kind, how, e, where);
}

FileSys *ClientSvc::FileAt(Client *client, const StrPtr &path,
                           FileSysType kind, How how, Error *e,
                           Resolved *where) {
  if ((kind & FST_MASK) == FST_SYMLINK)
    how = static_cast<How>(how & ~ThroughLink);
  // A lookup whose result is not kept holds nothing past it: the file
  // object keeps the identity of the regular file the lookup's one look
  // found (NameFile), all that a descriptor held until here would leave.
  How lookup = where ? how : static_cast<How>(how & ~Hold);
  Resolved r;
  if (!Resolve(client, path, lookup, r, e)) {
    client->OutputError(e);
    return nullptr;
  }
  FileSys *f = FileFor(client, r, kind, how, e);
  if (!f) {
    RemoveMade(r.made);
    client->OutputError(e);
    return nullptr;
  }
  if (where)
    *where = std::move(r);
  return f;
}

FileSys *ClientSvc::FileFor(Client *client, const Resolved &r,
                            FileSysType kind, How how, Error *e) {
  return NameFile(client, r, client->GetUi()->File(kind), how, e);
}

FileSys *ClientSvc::NameFile(Client *client, const Resolved &r, FileSys *f,
                             How how, Error *e) {
  FileSysType kind = f->GetType();
  // A file is its held folder and its name there: the entry a lookup found
  // (held, or where a link led) is named in the folder that holds it.
  const std::shared_ptr<DirHandle> &folder = r.Folder();
  const std::string &name = r.Name();
  if (!folder) {
    delete f;
    Outside(client, StrRef(Shown(client, r.parts, r.parts.size()).c_str()), e);
    return nullptr;
  }
  if ((kind & FST_M_APPLE) && !CompanionAllowed(client, r, "%" + name, e)) {
    delete f;
    return nullptr;
  }
  f->SetContentCharSetPriv(client->ContentCharset());
  // Named in the folder that holds it, so that what a file type keeps
  // beside it (a header, a temporary name) is found there by its own name.
  f->SetIn(folder, name, e);
  if (e->Test()) {
    delete f;
    return nullptr;
  }
  // A link's target is judged by the services, in the folder it goes into
  // and before it is made (LinkStaysInside), never by the file object.
  f->serverNamed = 1;
  // Content is read from the entry itself, never through a link put there
  // after the lookup; a file the lookup holds is read only while its name
  // still leads to it.
  if (!(how & Make))
    f->noFollowLinks = 1;
  // The file found: the entry the lookup holds, or the regular file its
  // one look saw when it was to hold one.
  const struct stat *found = r.entry                       ? &r.entrySt
                             : (how & Hold) && r.stands ? &r.standing
                                                          : nullptr;
  if (found && S_ISREG(found->st_mode))
    f->HoldIdentity(static_cast<uint64_t>(found->st_dev),
                    static_cast<uint64_t>(found->st_ino));
  // A UTF-8 file carries a byte-order mark exactly when the server says so.
  StrPtr *bom = client->GetVar("utf8bom");
  if ((kind & FST_MASK) == FST_UTF8 && bom && bom->Length() &&
      std::all_of(bom->Text(), bom->Text() + bom->Length(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    f->SetContentCharSetPriv(*bom == "1" ? CharSetApi::UTF_8_BOM
                                         : CharSetApi::UTF_8);
  return f;
}

bool ClientSvc::CompanionAllowed(Client *client, const Resolved &r,
                                 const std::string &companion, Error *e) {
  const Client::ServiceRoot *root = Root(client);
  const std::shared_ptr<DirHandle> &folder = r.Folder();
  std::vector<std::string> parts = r.entry ? r.entryParts : r.parts;
  if (parts.empty())
    parts.push_back(companion);
  else
    parts.back() = companion;
  StrBuf shown(Shown(client, parts, parts.size()).c_str());
  if (!root || !folder)
    return Outside(client, shown, e);
  if (RefuseReserved(*root, {companion}, shown, e))
    return false;
  if (SecretAt(client, folder->Fd(), companion)) {
    e->Set(MsgClient::SecretPath) << shown;
    return false;
  }
  return true;
}

namespace {

// Reads a file the services hold open, by a descriptor of its own and a
// read position of its own (pread): never by a name, so whatever takes
// the file's name meanwhile, these are the bytes of what was opened, and
// the holder's own position never moves. Opens for reading only.
class HeldReader : public FileIOBinary {
public:
  HeldReader(int fd, const StrPtr &shown)
      : held(fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    // For messages only: nothing is ever looked up by this name.
    path.Set(shown);
    type = FST_BINARY;
  }
  ~HeldReader() override {
    fd = -1;
    if (held >= 0)
      close(held);
  }
  void Open(FileOpenMode m, Error *e) override {
    mode = m;
    tellpos = 0;
    if (held < 0 || m != FOM_READ) {
      errno = held < 0 ? EBADF : EROFS;
      e->Sys(held < 0 ? "read" : "write", Name());
      return;
    }
    fd = held;
  }
  int Read(char *buf, int len, Error *e) override {
    ssize_t n;
    do {
      n = pread(fd, buf, static_cast<size_t>(len), tellpos);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      e->Sys("read", Name());
      return -1;
    }
    tellpos += n;
    if (n > 0)
      FeedChecksum(buf, static_cast<int>(n));
    return static_cast<int>(n);
  }
  void Seek(offL_t offset, Error *) override { tellpos = offset; }
  void Close(Error *) override { fd = -1; }
  // Never by the name it is shown as: what is asked of the file is asked
  // of the descriptor, and nothing is changed.
  int Stat() override { return held >= 0 ? FSS_EXISTS : 0; }
  offL_t GetSize() override {
    struct stat st {};
    return held >= 0 && fstat(held, &st) == 0 ? st.st_size : -1;
  }
  int64_t StatModTime() override {
    struct stat st {};
    return held >= 0 && fstat(held, &st) == 0 ? DateTime::Centralize(st.st_mtime)
                                               : 0;
  }
  void Unlink(Error *) override {}
  void Chmod(FilePerm, Error *) override {}
  void ChmodTime(Error *) override {}
  void Truncate(Error *) override {}
  void Truncate(offL_t, Error *) override {}
  void Cleanup() override { fd = -1; }

private:
  int held;
};

} // namespace

std::unique_ptr<FileSys> ClientSvc::ReadHeld(int fd, const StrPtr &shown) {
  if (fd < 0)
    return nullptr;
  return std::make_unique<HeldReader>(fd, shown);
}

namespace {

// The handles of received files open in the process, and the folders made
// for ones gone that other handles' files still stood in (under the lock
// of the tree).
struct OpenHandles {
  size_t open = 0;
  std::vector<MadeFolders> left;
  // Those of left that a kept act made (MadeWhileOpen).
  size_t byActs = 0;
};
OpenHandles &Handles() {
  static OpenHandles handles;
  return handles;
}

// Whether one of the folders still stands (it was not removed: not empty).
bool AnyStands(const MadeFolders &made) {
  for (const std::shared_ptr<DirHandle> &dir : made.dirs) {
    struct stat st {};
    if (fstat(dir->Fd(), &st) == 0 && st.st_nlink > 0)
      return true;
  }
  return false;
}

} // namespace

void ClientSvc::HandleOpened() {
  TreeLock tree = LockTree();
  ++Handles().open;
}

void ClientSvc::HandleGone(const MadeFolders &made) {
  TreeLock tree = LockTree();
  OpenHandles &handles = Handles();
  if (handles.open > 0)
    --handles.open;
  // What this handle's file stood in first: the others (another handle's,
  // a move's landing that took this one's folder) may be empty after it.
  if (!made.empty())
    handles.left.insert(handles.left.begin(), made);
  std::vector<MadeFolders> left;
  left.swap(handles.left);
  for (const MadeFolders &other : left) {
    RemoveMade(other);
    // Once no handle is open, nothing of the client's stands in them.
    if (handles.open > 0 && AnyStands(other))
      handles.left.push_back(other);
  }
  if (handles.open == 0)
    handles.byActs = 0;
}

void ClientSvc::MadeWhileOpen(const MadeFolders &made) {
  TreeLock tree = LockTree();
  OpenHandles &handles = Handles();
  if (made.empty() || handles.open == 0 ||
      handles.byActs >= kMaxMadeWhileOpen)
    return;
  ++handles.byActs;
  handles.left.push_back(made);
}

void ClientSvc::RemoveMade(const MadeFolders &made) {
  if (made.empty() || !made.root)
    return;
  TreeLock tree = LockTree();
  Client::ServiceRoot root;
  root.dir = made.root;
  root.real = made.rootReal;
  for (const std::shared_ptr<DirHandle> &dir : made.dirs) {
    // Where it stands now, below the root: its name there, looked up again
    // and found to be this folder.
    std::vector<std::string> parts;
    if (!HeldBelow(root, dir->Fd(), parts) || parts.empty() ||
        made.secrets.Holds(dir->Fd()))
      continue;
    // Removed from the folder that really holds it (its "..", which no name
    // leads elsewhere), only while its name there is still this folder; a
    // folder that is not empty stays.
    int up = openat(dir->Fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0)
      continue;
    DirHandle holder(up);
    const char *name = parts.back().c_str();
    struct stat self {}, named {};
    if (fstat(dir->Fd(), &self) == 0 &&
        fstatat(holder.Fd(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(self, named))
      unlinkat(holder.Fd(), name, AT_REMOVEDIR);
  }
}

void ClientSvc::RemoveEmptyParents(Client *client, const DirHandle &held,
                                   bool preserveCwd, size_t most) {
  const Client::ServiceRoot *root = Root(client);
  std::vector<std::string> parts;
  if (!root || !HeldBelow(*root, held.Fd(), parts))
    return;
  // The working folder is known by what it is, not by its name.
  struct stat cwd {};
  bool keepCwd =
      preserveCwd && stat(Str(client->GetCwd()).c_str(), &cwd) == 0;
  // Nothing a secret walk stands in goes: its file, or the way to it,
  // would be made again by whoever makes the folder next.
  SecretFiles::Walks walks = Secrets(client).Walk();
  // Each folder is removed from the folder that really holds it (its
  // "..", which no name leads elsewhere), and only while its name there is
  // still this folder.
  int fd = fcntl(held.Fd(), F_DUPFD_CLOEXEC, 3);
  size_t stop = parts.size() > most ? parts.size() - most : 0;
  for (size_t n = parts.size(); n > stop && fd >= 0; --n) {
    struct stat self {}, named {};
    if (fstat(fd, &self) != 0 || (keepCwd && SameFile(self, cwd)) ||
        walks.StandsIn(fd))
      break;
    int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    const char *name = parts[n - 1].c_str();
    if (fd < 0 ||
        fstatat(fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(named, self) || unlinkat(fd, name, AT_REMOVEDIR) != 0)
      break;
  }
  if (fd >= 0)
    close(fd);
}

ClientProgressReport::ClientProgressReport(ClientProgress *indicator)
    : cp(indicator) {}

ClientProgressReport::~ClientProgressReport() = default;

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

namespace {

// The object of kind T filed in the handle table under key, made and filed
// when absent and create is set; null on failure.
template <typename T>
T *Filed(Client *client, const char *key, bool create, Error *e) {
  StrRef name(key);
  Handlers *handles = client->GetHandlers();
  if (auto *found = dynamic_cast<T *>(handles->Get(&name, nullptr)))
    return found;
  if (!create)
    return nullptr;
  auto *made = new T;
  handles->Install(&name, made, e);
  if (e->Test()) {
    delete made;
    return nullptr;
  }
  return made;
}

} // namespace

ClientTempFiles::~ClientTempFiles() = default;

ClientFileLedger::~ClientFileLedger() = default;

ClientFileLedger *ClientFileLedger::GetHandle(Client *client, Error *e) {
  return Filed<ClientFileLedger>(client, "clientFileLedger", true, e);
}

std::string ClientFileLedger::Key(const struct stat &folder,
                                  const std::string &name) {
  return std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) +
         "/" + name;
}

bool ClientFileLedger::ReuseOnce(const std::string &key) {
  Entry &entry = files[key];
  bool first = !entry.reused;
  entry.reused = true;
  return first;
}

int64_t ClientFileLedger::ConvertRoom(const std::string &key, int64_t size) {
  Entry &entry = files[key];
  if (entry.convertBase < 0)
    entry.convertBase = size;
  int64_t room =
      ClientFile::kTranslatedFactor * (entry.convertBase + 1) - entry.converted;
  return room > 0 ? room : 0;
}

void ClientFileLedger::Converted(const std::string &key, int64_t bytes) {
  files[key].converted += bytes;
}

ClientTempFiles *ClientTempFiles::GetHandle(Client *client, Error *e,
                                            bool create) {
  return Filed<ClientTempFiles>(client, "clientTempFiles", create, e);
}

FileSys *ClientTempFiles::Put(Client *client, const StrPtr &key,
                              int64_t bytes, Error *e) {
  std::string name(key.Text(), static_cast<size_t>(key.Length()));
  // The file recorded under the key before goes first: it no longer counts.
  if (auto old = files.find(name); old != files.end()) {
    heldBytes -= old->second.bytes;
    files.erase(old);
  }
  // 0: no limit, as for the rest of what a command holds.
  int64_t limitMiB = q7tunable.GetLevel("cmd.memory.limit");
  if (limitMiB > 0 && heldBytes + bytes > (limitMiB << 20)) {
    e->Set(MsgRpc::ServerHeldTooMuch)
        << clientServerName(client) << static_cast<int>(limitMiB);
    return nullptr;
  }
  std::unique_ptr<FileSys> f = FileSys::CreateGlobalTempUPtr(FST_BINARY);
  f->SetDeleteOnClose();
  FileSys *raw = f.get();
  heldBytes += bytes;
  files[name] = {std::move(f), bytes};
  return raw;
}

std::unique_ptr<FileSys> ClientTempFiles::GetRemove(const StrPtr &key) {
  auto it = files.find(std::string(key.Text(), static_cast<size_t>(key.Length())));
  if (it == files.end())
    return nullptr;
  std::unique_ptr<FileSys> f = std::move(it->second.file);
  heldBytes -= it->second.bytes;
  files.erase(it);
  return f;
}
