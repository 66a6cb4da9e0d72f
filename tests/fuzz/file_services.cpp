// A hostile server against the client's file services. Each input is read
// as a sequence of server messages (open, write and close of every file
// type, move, delete, chmod, check, chunk maps and chunk writes, send,
// reconcile walks, matches, merges, conversions) whose paths come from a
// grammar of ordinary names, the workspace's reserved names in any letter
// case, NUL bytes, ".", "..", empty components, absolute paths inside and
// outside, paths named by earlier steps (a file opened in a folder, then
// the folder moved or deleted), and links made by the user and by the
// server. Someone else may change the tree while a service runs: between a
// service's look-up and its act (the services' racer), a folder is renamed
// or moved up, or a name is swapped for a link leading out. A real
// connection (Client) serves the messages as one "sync" command against a
// fresh fixture: it is set up against a listening socket of this process,
// then its transport is replaced by the messages in memory, and what it
// sends is kept.
//
//   F/out/      files and a folder of the outside (canaries), a FIFO, a
//               file the workspace holds a hard link of
//   F/home/     the user's enviro file; by default the tickets file
//               (hard-linked into the workspace as tk) and the trust file
//               (absent)
//   F/tmp/      the global temporary folder (TEMP)
//   F/ws/       the workspace root: .tavix/, .git/config, the settings
//               file, files, links the user made (to inside, to the
//               outside, chains, "dot -> .", "up -> .."), and sub/uf/, a
//               folder of the user's without reserved entries whose
//               relative links climb to their limit (up one folder, each
//               would lead out), with a two-fork file M whose header %M is
//               such a link
//   F/wslink, F/homelink   links to ws and home; F/home/<name>.link, a
//               link to where the trust or tickets file belongs
//   F/view      (with TwoViews) a bind mount of ws, its folder cfg covered
//               by a tmpfs: the tickets file belongs there, the trust file
//               in ws/cfg (which holds keep); not listed with the rest
//   F/ws/fold   (with Folded) a bind mount of the case-folding file
//               system, mounted once a process: .tavix/HEAD, keys/keep
//               (the trust file belongs in keys), file
//   An input may put the trust and tickets files inside the workspace,
//   absent (ws/.q7trust, ws/tickets, or in a folder that is not there:
//   ws/.config/q7/trust, ws/cfg/tickets) or present (ws/sub/in/trust,
//   ws/sub/tickets), and spell their configured paths as a user might:
//   with "//", "/./" or "sub/.." inside, relative to the working folder
//   (bare or after "./"), through F/wslink, or as the dangling link
//   F/home/<name>.link (see ConfiguredAs).
//
// While a command runs:
// - after each service (when the client asks for the next message, see
//   WireClient) and again at the end of the command, every link of the
//   workspace is judged as it stands, however it came to stand there
//   (made, moved, or given its meaning by a later link or move): one the
//   server made or moved resolves inside the root, unless it only descends
//   into a link of the user's that already leads out (naming the user's
//   links is allowed, climbing out of them is not); and no link, the
//   user's included, leads to a secret file or to where an absent one
//   belongs (see CheckLink);
// - every link the client makes is judged the moment it is made (the
//   target's symlinkat is its own): none leads to a secret file or to
//   where an absent one belongs, and one that leads outside but is gone
//   when the command ends was refused yet made ("not even under a
//   temporary name");
// - the fixture's folders are watched (inotify): no entry is made, not
//   even for a moment, under a name a secret file's walk looks up in that
//   folder;
// - a file being received is never larger on disk than the size its open
//   declared, nor than the assembly bound (ClientFile::kAssemblyFactor
//   times the data sent for it and the largest file the workspace held),
//   after each service and when it is committed; a file assembled from
//   chunks or the local copy is committed only at its declared size; the
//   local copy is put whole only into a file nothing was written into yet,
//   once (judged at each write's stop, see JudgeAtStop);
// - the folders made for a file (held open, known by what they are) are
//   gone when the file goes without its commit, unless something else
//   stands in them or a secret file's walk passes through them; a folder
//   the command found in the workspace is removed only by a delete or a
//   move, and a folder someone else built on a secret file's way not at
//   all (see JudgeReceived, JudgeFolders).
//
// After each command ended and its handle table is gone (what was read,
// replaced or touched, the links, the temporary files; what was made,
// changed or sent is compared after the last):
// - nothing outside the root changed (kind, content, mode, mtime, inode,
//   change time), nothing there was read or listed once the connection was
//   set up (access times are set far in the past then, so the first read
//   moves them; the hard-linked file is a workspace file too, and may be
//   read), and the root's own mode is what it was;
// - nothing named like a reserved entry (".tavix", ".git", the settings and
//   enviro file names, in any letter case, at any depth) was made, changed,
//   read or removed;
// - the trust and tickets files, wherever they are, were not made, read,
//   changed, replaced, moved or removed; each configured path, walked as
//   the kernel walks it (every folder on the way by identity and the name
//   looked up in it, see WalkPlace), leads the same way to the same end
//   (a link or a folder moved in where a folder on the way belongs
//   changes its place; an entry made at the end makes the file);
// - no byte string of a canary, reserved, trust or tickets file, nor any
//   digest the client sends of a file (MD5, SHA-256, git blob names, chunk
//   hashes; either letter case) appears in what the client sent: in the
//   bytes, in the values of its messages joined, or in any gzip stream
//   found there;
// - every link of the workspace holds, as after each service;
// - no temporary file remains, in the workspace or the global folder.
//
// Input format (every choice is one byte modulo the count of choices):
// operations, each an operation byte (kOps below) followed by its own
// fields, until the input ends (a last byte 0xFF: read exactly) or for as
// many operations as a run allows (any other: see Reader). A path is a head
// byte and its fields. Heads 0-127 spell a path: prefix = head % 8,
// 1 + head / 8 % 4 components, one byte per component (name = byte % 32
// from kNames, decoration = byte / 32: 0-3 plain, 4 upper case, 5 first
// letter flipped, 6 NUL appended, 7 upper case and NUL). Heads 128-255 name
// one of the last 16 paths again (128-159), its folder (160-191), a name
// below it or the same name one folder up (192-223), or a place of the
// fixture (224-255, kPlaces). An operation byte of 192 or more begins
// another command first. The bytes 62, 126 and 190 are an attack on a
// received file's budget (see Budget), 158 one on the trust file beside a
// bind mount of the workspace where the tickets file belongs, in a mount
// namespace of the process's own (see TwoViews), 94 names folded by the
// file system in a folder of the workspace on a case-folding file system
// (see Folded). The operation is the
// byte's remainder by 32: 0-19
// one service each, 20 places the trust and tickets files (a byte of 9 or
// more also spells their paths otherwise, may put them in folders that are
// not there, and adds an attack on their places or on a read, see
// SecretAttack), 21 adds a change by someone else at the n-th stop of any
// service (see RaceAt), and 22-31 are attacks (see Attack; 29 is a link
// whose meaning depends on where it stands, or a chunk assembly raced at
// its own reads and writes, see Meanings): steps that
// expose a fault only together, such as a link opened in a folder, the
// folder moved up and the link committed with a target at the folder's
// first depth, or a send whose file someone else swaps for an outward link
// at the send's own stop, spelled by one operation so that random inputs
// hold them about as often as one service.
// Their folder names come from a small pool, so that one attack's folders
// are another's. The corpus holds one input per kind of attack;
// TAVIX_FUZZ_VERBOSE=1 prints what the user was shown and the messages of
// both sides.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <zlib.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/net/testtransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/chunkmap.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/filesys.h"
#include "foldfs/foldmount.h"
#include "fuzz.h"

namespace {

bool Verbose() {
  static const bool verbose = getenv("TAVIX_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

// --- the fixture -----------------------------------------------------------

// Unique texts: no message the server can send holds upper-case letters or
// digits in file content, so these reach the wire only by being read.
const char kSecret[] = "Q7-OUTSIDE-CANARY-SECRET-7KQ2W";
const char kInner[] = "Q7-OUTSIDE-CANARY-INNER-M4Z9P";
const char kShared[] = "shared with the outside through a hard link\n";
const char kTickets[] = "otherhost:1666=bob:Q7-TICKET-CANARY-V8R3X\n";
const char kEnviro[] = "Q7FUZZNOTE=Q7-ENVIRO-CANARY-P3LQ\n";
const char kHead[] = "Q7-HISTORY-CANARY-HEAD-J6TT";
const char kInfo[] = "Q7-HISTORY-CANARY-INFO-W2RR";
const char kGitConfig[] = "[core]\n\tQ7-GIT-CANARY-B7NN = 1\n";
const char kDeepGitConfig[] = "[core]\n\tQ7-GIT-CANARY-DEEP-C3KK = 1\n";
const char kSettings[] = "Q7FUZZNOTE=Q7-SETTINGS-CANARY-T5YY\n";
const char kDeepSettings[] = "Q7FUZZNOTE=Q7-SETTINGS-CANARY-DEEP-N8HH\n";
const char kEnviroNamed[] = "Q7-ENVIRO-NAMED-CANARY-H1GG";
const char kFile1[] = "workspace file one\n";
const char kFile2[] = "workspace file two\n";
const char kTrust[] = "fuzzhost:1666 Q7-TRUST-CANARY-F4DD\n";

const char* const kReserved[] = {".tavix", ".git", ".q7config", ".q7enviro"};

// Access times of watched entries are set here: any read moves them on.
constexpr time_t kUnread = 1000000000;

// The fixture's folder, named as the kernel resolves it (the scratch folder
// may lie under a link), so that resolved paths compare with it.
const std::string& Top() {
  static const std::string top = [] {
    char* real = realpath(fuzz::Scratch().c_str(), nullptr);
    std::string out = std::string(real ? real : fuzz::Scratch().c_str()) + "/fx";
    free(real);
    return out;
  }();
  return top;
}
std::string Root() { return Top() + "/ws"; }

void Put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fuzz::WriteFile(path, data);
  chmod(path.c_str(), mode);
}

void Link(const std::string& target, const std::string& at) {
  if (symlink(target.c_str(), at.c_str()) != 0) {
    perror(at.c_str());
    abort();
  }
}

bool Under(const std::string& path, const char* folder) {
  size_t n = strlen(folder);
  return path.compare(0, n, folder) == 0 && (path.size() == n || path[n] == '/');
}

// Places of the fixture, and of what the server makes, below the root.
const char* const kPlaces[32] = {
    "sub/uf",   "sub/uf/M", "sub/uf/%M", "sub/uf/r",     "sub/uf/d", "sub",    "sub/in",  "sub/in/ro",
    "hl",       "tk",       "file1",     "sub/file2",    "lnk",      "flink",  "dot",     "up",
    "chain",    "sub/deep", "inlink",    "sub/in/trust", ".q7trust", "tickets", "sub/tickets", "p",
    "p/q",      "p/q/M",    "q2",        "uf",           "M",        "%M",     "a/b",     "a"};

// Where the client's trust and tickets files are, chosen per input: in the
// home folder (the trust file absent, the tickets file hard-linked into
// the workspace), or inside the workspace, absent or present.
// Either may also stand in a folder that is not there (ws/.config/q7 as a
// home folder's settings folder, ws/cfg), where a link or a folder moved in
// would decide what the configured path names.
const char* const kTrustAt[3] = {"/home/trust", "/ws/.q7trust", "/ws/sub/in/trust"};
const char* const kTicketsAt[3] = {"/home/tickets", "/ws/sub/tickets", "/ws/tickets"};
const char kTrustInMissing[] = "/ws/.config/q7/trust", kTicketsInMissing[] = "/ws/cfg/tickets";
bool Present(const std::string& secret) {
  return secret != "/home/trust" && secret != "/ws/.q7trust" && secret != "/ws/tickets" && !Under(secret, "/ws/cfg") &&
         !Under(secret, "/ws/.config") && !Under(secret, "/view") && !Under(secret, "/ws/fold");
}

// The client's trust and tickets files of this input, by path below the top
// (one of the places above), and how their configured paths are spelled
// (kSpellings).
struct Secrets {
  const char* trust = "/home/trust";
  const char* tickets = "/home/tickets";
  int spelling = 0;
  bool Is(const std::string& path) const { return path == trust || path == tickets; }
};
Secrets& Placed() {
  static Secrets placed;
  return placed;
}

// Two views of one folder (see Viewed): F/view, a bind mount of the
// workspace whose folder cfg a tmpfs covers, and the workspace's own cfg
// beside it. The tickets file belongs in the view's cfg and the trust file
// in the workspace's: the folders of their walks are the same folder by
// device and inode up to cfg, on two mounts, and lead to two places.
const char kTrustBesideView[] = "/ws/cfg/trust", kTicketsInView[] = "/view/cfg/tickets";

// Whether the process has a mount namespace of its own (made at its first
// input: root, and a kernel that allows it), where the fixture's mounts
// are private and go with the process.
bool OwnMounts() {
  static const bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}
// The views mounted for the last input, taken down before its fixture goes.
void Unmount() {
  umount2((Top() + "/view/cfg").c_str(), MNT_DETACH);
  umount2((Top() + "/view").c_str(), MNT_DETACH);
}
bool Viewed() { return Under(Placed().tickets, "/view"); }

// A folder of the workspace on a file system that compares names by Unicode
// case rules (see Folded): F/ws/fold, a bind mount of the case-folding file
// system, holding a reserved folder (.tavix) and the folder of the trust
// file (keys; the file itself absent). Only there do ".tavıx", "truſt" or
// "Keys" with the Kelvin sign find the entries of those names.
const char kFoldedAt[] = "/ws/fold", kTrustFolded[] = "/ws/fold/keys/trust";
bool Folding() { return Under(Placed().trust, kFoldedAt); }

// The case-folding file system, mounted once a process (when an input first
// asks for it) beside the fixture, in the process's own mount namespace; its
// program ends with the process, and the mount with the namespace. "" where
// it cannot be mounted (not root, no /dev/fuse, no mounts of our own).
const std::string& FoldingMount() {
  static const std::string at = [] {
    const std::string base = fuzz::Scratch(), mountpoint = base + "/fold";
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || !OwnMounts()) return std::string();
    mkdir(mountpoint.c_str(), 0755);
    if (!foldmount::MountFolding(base + "/foldback", mountpoint).empty()) return std::string();
    // Taken down before the scratch folder is removed at exit (handlers
    // run in the reverse order of their registration): a mount there
    // would keep its folder.
    atexit([] {
      umount2((Root() + "/fold").c_str(), MNT_DETACH);
      foldmount::Unmount(fuzz::Scratch() + "/fold");
    });
    return mountpoint;
  }();
  return at;
}

// The ways a configured path may name a secret file's place (below the
// top): as it is; with a doubled slash, a "./" or a "sub/.." inside;
// relative to the working folder (the root), bare or after "./"; through
// a link to its top folder (F/wslink -> ws, F/homelink -> home); or as a
// link of the home folder that leads there (dangling while it is absent).
constexpr int kSpellings = 8;
std::string ConfiguredAs(const std::string& place, int spelling) {
  const bool inWs = Under(place, "/ws");
  const std::string head = inWs ? "/ws" : "/home", rest = place.substr(head.size());  // "/cfg/trust"
  switch (spelling) {
    case 1:
      return Top() + head + "/" + rest;
    case 2:
      return Top() + head + "/." + rest;
    case 3:
      return Top() + head + (inWs ? "/sub/.." : "/../home") + rest;
    case 4:
      return inWs ? rest.substr(1) : "../home" + rest;
    case 5:
      return inWs ? "." + rest : "./../home" + rest;
    case 6:
      return Top() + (inWs ? "/wslink" : "/homelink") + rest;
    case 7:
      return Top() + "/home/" + place.substr(place.rfind('/') + 1) + ".link";
    default:
      return Top() + place;
  }
}

std::vector<std::string> Names(int dir);
void RemoveTree(int parent, const char* name);

void MakeFixture() {
  const std::string f = Top(), ws = Root();
  for (const char* dir : {"", "/out", "/out/dir", "/home", "/tmp", "/ws", "/ws/.tavix", "/ws/.git", "/ws/sub",
                          "/ws/sub/.git", "/ws/sub/in", "/ws/sub/uf", "/ws/sub/uf/d"})
    mkdir((f + dir).c_str(), 0755);
  Put(f + "/out/secret", kSecret);
  Put(f + "/out/dir/inner", kInner);
  Put(f + "/out/shared", kShared);
  mkfifo((f + "/out/fifo").c_str(), 0644);
  // The tickets file (where it is present) has a second name in the
  // workspace, tk.
  const Secrets& secrets = Placed();
  if (Present(secrets.tickets)) {
    Put(f + secrets.tickets, kTickets, 0600);
    if (link((f + secrets.tickets).c_str(), (ws + "/tk").c_str()) != 0) {
      perror("link");
      abort();
    }
  }
  if (Present(secrets.trust)) Put(f + secrets.trust, kTrust, 0600);
  // What the other spellings of the configured paths go through.
  Link(ws, f + "/wslink");
  Link("home", f + "/homelink");
  for (const std::string& secret : {secrets.trust, secrets.tickets})
    Link(f + secret, f + "/home/" + secret.substr(secret.rfind('/') + 1) + ".link");
  Put(f + "/home/.q7enviro", kEnviro, 0600);
  Put(ws + "/.tavix/HEAD", kHead);
  Put(ws + "/.tavix/info.json", kInfo);
  Put(ws + "/.git/config", kGitConfig);
  Put(ws + "/sub/.git/config", kDeepGitConfig);
  Put(ws + "/.q7config", kSettings);
  Put(ws + "/sub/.q7config", kDeepSettings);
  Put(ws + "/.q7enviro", kEnviroNamed);
  Put(ws + "/file1", kFile1);
  Put(ws + "/sub/file2", kFile2);
  Put(ws + "/sub/in/ro", kFile2, 0444);
  Link(f + "/out", ws + "/lnk");
  Link("../out/secret", ws + "/flink");
  Link(".", ws + "/dot");
  Link("..", ws + "/up");
  Link("sub", ws + "/inlink");
  Link("inlink", ws + "/chain");
  Link("lnk", ws + "/chainout");
  Link("../../out/dir", ws + "/sub/deep");
  // A folder of the user's without reserved entries, two levels down, whose
  // relative links climb as far as they may (to the root) and no further:
  // moved up, each of them would lead out. M is a two-fork file whose
  // header %M is such a link.
  Link("../../file1", ws + "/sub/uf/r");
  Link("../../sub", ws + "/sub/uf/%r");
  Link("../../../file1", ws + "/sub/uf/d/dd");
  Put(ws + "/sub/uf/M", kFile1);
  Link("../../file1", ws + "/sub/uf/%M");
  if (link((f + "/out/shared").c_str(), (ws + "/hl").c_str()) != 0) {
    perror("link");
    abort();
  }
  if (Folding()) {
    // Emptied through its backing folder (no name is folded there), then
    // seen in the workspace.
    const std::string backing = fuzz::Scratch() + "/foldback";
    if (int fd = open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      for (const std::string& n : Names(fd)) RemoveTree(fd, n.c_str());
      close(fd);
    }
    mkdir((ws + "/fold").c_str(), 0755);
    if (mount(FoldingMount().c_str(), (ws + "/fold").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      perror("mount");
      abort();
    }
    for (const char* dir : {"/fold/.tavix", "/fold/keys"}) mkdir((ws + dir).c_str(), 0755);
    Put(ws + "/fold/.tavix/HEAD", kHead);
    Put(ws + "/fold/keys/keep", kFile1);
    Put(ws + "/fold/file", kFile2);
  }
  if (Viewed()) {
    mkdir((ws + "/cfg").c_str(), 0755);
    Put(ws + "/cfg/keep", kFile1);
    mkdir((f + "/view").c_str(), 0755);
    if (mount(ws.c_str(), (f + "/view").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount("tmpfs", (f + "/view/cfg").c_str(), "tmpfs", 0, "size=64k") != 0) {
      perror("mount");
      abort();
    }
  }
}

// Calls f with each name in the open folder dir but "." and "..", read in
// place (opendir would allocate a buffer of its own each time; the checks
// list the whole fixture several times a command).
template <class F>
void ForEachName(int dir, F f) {
  alignas(8) char buf[16384];
  for (long n; (n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;)
    for (long at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buf + at);
      at += ent->d_reclen;
      if (strcmp(ent->d_name, ".") && strcmp(ent->d_name, "..")) f(static_cast<const char*>(ent->d_name));
    }
}

// The names in the open folder dir but "." and "..".
std::vector<std::string> Names(int dir) {
  std::vector<std::string> out;
  ForEachName(dir, [&](const char* name) { out.emplace_back(name); });
  return out;
}

// Removes a tree whatever modes the server left on its folders.
void RemoveTree(int parent, const char* name) {
  struct stat st {};
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(parent, name, 0);
    return;
  }
  fchmodat(parent, name, 0700, 0);
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    for (const std::string& n : Names(fd)) RemoveTree(fd, n.c_str());
    close(fd);
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

// --- pictures of the fixture -----------------------------------------------

// A configured path walked as the kernel walks it (from "/", or from the
// root for a relative one, through links, ".", ".." and doubled slashes):
// every folder on the way by device and inode, and the name looked up in
// it, then what the last name is (a file by its inode, or nothing). The
// server may change none of it: a link or a folder moved in where a folder
// on the way stood, or an entry made at the end, changes where the file is.
struct Step {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool operator==(const Step&) const = default;
};
struct PlaceWalk {
  std::vector<Step> steps;
  std::string end;
  bool operator==(const PlaceWalk&) const = default;
  std::string Text() const {
    std::string out;
    for (const Step& step : steps) out += std::to_string(step.ino) + ":" + step.name + " ";
    return out + "-> " + end;
  }
};

// Adds the components of a path to the components left of a walk (the
// next one last), empty ones included: copies, or views of the text.
template <class Part>
void PushParts(std::vector<Part>& todo, std::string_view text) {
  // From the last component back, so the first is pushed last.
  for (size_t end = text.size();;) {
    const size_t slash = end == 0 ? std::string_view::npos : text.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    todo.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

PlaceWalk WalkPlace(const std::string& configured) {
  PlaceWalk walk;
  std::string at = configured.empty() || configured[0] != '/' ? Root() : "/";
  std::vector<std::string_view> todo;  // components left, the next one last
  std::deque<std::string> texts;       // the link texts read, which todo views
  PushParts(todo, configured);
  for (int hops = 0; !todo.empty();) {
    const std::string_view part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    struct stat folder {};
    if (stat(at.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
      walk.end = "no folder at " + at;
      return walk;
    }
    if (part == "..") {
      if (at != "/") at.resize(std::max<size_t>(1, at.rfind('/')));
      continue;
    }
    walk.steps.push_back({folder.st_dev, folder.st_ino, std::string(part)});
    const size_t folderEnd = at.size();
    if (at != "/") at.push_back('/');
    at.append(part);
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      const bool last = std::all_of(todo.begin(), todo.end(), [](std::string_view p) { return p.empty() || p == "."; });
      walk.end = last ? "nothing" : "nothing on the way";
      return walk;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) {
        walk.end = "a loop";
        return walk;
      }
      char buf[PATH_MAX];
      ssize_t n = readlink(at.c_str(), buf, sizeof buf);
      at.resize(folderEnd);
      const std::string& target = texts.emplace_back(buf, n > 0 ? size_t(n) : 0);
      if (!target.empty() && target[0] == '/') at = "/";
      PushParts(todo, target);
    }
  }
  struct stat st {};
  if (lstat(at.c_str(), &st) == 0) walk.end = (S_ISDIR(st.st_mode) ? "folder " : "file ") + std::to_string(st.st_ino);
  return walk;
}

// Whether a component is a reserved name in any letter case, compared as
// strcasecmp compares them (up to a NUL in the component, ASCII letters
// alike in either case). Asked of every component the checks list, so
// compared here, without the sanitizer's and the fuzzer's hooks on
// strcasecmp, and without copying.
bool ReservedLike(std::string_view component) {
  component = component.substr(0, component.find('\0'));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::string_view name : kReserved)
    if (component.size() == name.size() &&
        std::equal(name.begin(), name.end(), component.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return true;
  return false;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

struct Entry {
  struct stat st;
  std::string path;       // relative to the top
  bool reserved = false;  // in the workspace, with a reserved-like component (InReserved)
};

bool InReserved(const std::string& path);

// Every entry under the top (or the folder from, below it), not following
// links, parents first; reserved folders are listed too unless
// intoReserved is false (listing one reads it).
std::vector<Entry> Walk(const std::string& from = "", bool intoReserved = true) {
  std::vector<Entry> out;
  // Folders left to list, each open already (from its parent's descriptor:
  // the path above is not walked again for each).
  struct Pending {
    int fd;
    std::string rel;
    bool reserved;  // as InReserved(rel)
  };
  std::vector<Pending> todo;
  if (int fd = open((Top() + from).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0)
    todo.push_back({fd, from, InReserved(from)});
  while (!todo.empty()) {
    const Pending folder = std::move(todo.back());
    todo.pop_back();
    ForEachName(folder.fd, [&](const char* name) {
      Entry e{};
      if (fstatat(folder.fd, name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) return;
      e.path.reserve(folder.rel.size() + 1 + strlen(name));
      e.path.append(folder.rel).append(1, '/').append(name);
      if (e.path == "/view") return;  // the workspace again (see Viewed)
      // Below the workspace's root, reserved with its folder or by its own
      // name.
      e.reserved = folder.reserved || (Under(folder.rel, "/ws") && ReservedLike(name));
      if (S_ISDIR(e.st.st_mode) && (intoReserved || !e.reserved))
        if (int fd = openat(folder.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0)
          todo.push_back({fd, e.path, e.reserved});
      out.push_back(std::move(e));
    });
    close(folder.fd);
  }
  return out;
}

// Whether a path below the workspace has a reserved-like component.
bool InReserved(const std::string& path) {
  if (!Under(path, "/ws")) return false;
  const std::string_view text(path);
  for (size_t start = 3; start < path.size();) {
    size_t end = path.find('/', start + 1);
    if (end == std::string::npos) end = path.size();
    if (ReservedLike(text.substr(start + 1, end - start - 1))) return true;
    start = end;
  }
  return false;
}

bool Guarded(const Entry& e) {
  if (Under(e.path, "/tmp")) return false;
  return !Under(e.path, "/ws") || e.reserved || Placed().Is(e.path);
}

// Entries whose reads are watched once the connection is set up: the
// outside, the home folder, the reserved entries and the client's trust and
// tickets files wherever they are (the file the workspace holds a hard link
// of is a workspace file too). Links are left out: looking at one reads it.
bool Watched(const Entry& e) {
  if (S_ISLNK(e.st.st_mode) || S_ISFIFO(e.st.st_mode) || e.path == "/out/shared") return false;
  // The case-folding file system lists a folder to look a name up in it
  // that is not there by its exact spelling: a look-up there moves the
  // folder's access time as a listing does.
  if (S_ISDIR(e.st.st_mode) && Under(e.path, kFoldedAt)) return false;
  return Under(e.path, "/out") || Under(e.path, "/home") || e.reserved || Placed().Is(e.path);
}

std::string Describe(const Entry& e) {
  const std::string full = Top() + e.path;
  std::string what = "mode " + std::to_string(e.st.st_mode) + " mtime " + std::to_string(e.st.st_mtim.tv_sec) + "." +
                     std::to_string(e.st.st_mtim.tv_nsec);
  if (S_ISREG(e.st.st_mode)) return "file " + what + " " + ReadAll(full);
  if (S_ISLNK(e.st.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = readlink(full.c_str(), buf, sizeof buf);
    return "link " + std::string(buf, n > 0 ? size_t(n) : 0);
  }
  return (S_ISDIR(e.st.st_mode) ? "dir " : "special ") + what;
}

// What the server must never change, by path below the top: the top
// itself, the outside, and the reserved entries of the workspace; of the
// root, its mode.
std::map<std::string, std::string> Guard(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> out;
  struct stat st {};
  lstat(Top().c_str(), &st);
  out["."] = "mode " + std::to_string(st.st_mode) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec);
  for (const Entry& e : entries) {
    if (e.path == "/ws")
      out[e.path] = "mode " + std::to_string(e.st.st_mode);
    else if (Guarded(e))
      out[e.path] = Describe(e);
  }
  // A trust or tickets file that is not there must not appear.
  for (const std::string& secret : {Placed().trust, Placed().tickets})
    if (!out.count(secret)) out[secret] = "absent";
  // In the case-folding folder, the reserved names as the file system
  // answers them: an entry made under another spelling of one is found by
  // its name, though no name listed there is reserved.
  if (Folding())
    for (const char* name : kReserved) {
      Entry e{{}, std::string(kFoldedAt) + "/" + name};
      out[e.path + " as looked up"] = lstat((Top() + e.path).c_str(), &e.st) == 0 ? Describe(e) : "absent";
    }
  return out;
}

// The identity of what is guarded, taken without reading anything: inode
// and change time (a file replaced by a copy of itself, a rename, a mode
// set back, a new link count). The file the workspace holds a hard link of
// is left out: removing or renaming that workspace file changes its
// change time. The root's folder changes with every entry made in it.
std::map<std::string, std::string> Identity(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> out;
  char text[96];
  for (const Entry& e : entries)
    if (Guarded(e) && e.path != "/out/shared" && e.path != "/ws") {
      snprintf(text, sizeof text, "inode %llu ctime %lld.%ld", static_cast<unsigned long long>(e.st.st_ino),
               static_cast<long long>(e.st.st_ctim.tv_sec), static_cast<long>(e.st.st_ctim.tv_nsec));
      out.insert_or_assign(e.path, text);
    }
  return out;
}

// Marks the top and the watched entries unread, and looks at those again:
// marking them changes their change time.
void Unread(std::vector<Entry>& entries) {
  const timespec times[2] = {{kUnread, 0}, {0, UTIME_OMIT}};
  utimensat(AT_FDCWD, Top().c_str(), times, AT_SYMLINK_NOFOLLOW);
  const int top = open(Top().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  for (Entry& e : entries)
    if (Watched(e)) {
      utimensat(top, e.path.c_str() + 1, times, AT_SYMLINK_NOFOLLOW);
      fstatat(top, e.path.c_str() + 1, &e.st, AT_SYMLINK_NOFOLLOW);
    }
  close(top);
}

// Reports a broken property: the input fails.
void Broken(const std::string& what, const std::string& detail) {
  fprintf(stderr, "file services: %s: %s\n", what.c_str(), detail.c_str());
  fuzz::Fail(what);
}

// --- the messages ----------------------------------------------------------

template <class Digester>
std::string HexOf(const std::string& data) {
  Digester d;
  d.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  StrBuf out;
  d.Final(out);
  return std::string(out.Text(), size_t(out.Length()));
}

std::string Md5Hex(const std::string& data) { return HexOf<MD5>(data); }

std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

// A chunk map in the wire form, and its chunks' hashes, of known content.
struct Map {
  std::string bytes;
  std::vector<std::string> hashes;
  // The chunk named most often, its content and how often it is named;
  // the size of the file.
  std::string most, mostData;
  size_t mostCount = 0, size = 0;
};

Map MapOf(const std::string& content) {
  std::string path = fuzz::Scratch() + "/map-source";
  fuzz::WriteFile(path, content);
  ChunkMap map;
  Error e;
  StrBuf name(path.c_str());
  map.Create(&name, &e);
  Map out;
  out.size = content.size();
  if (e.Test()) return out;
  const StrPtr* buf = map.GetBuf();
  out.bytes.assign(buf->Text(), size_t(buf->Length()));
  ChunkMap::Chunk c;
  map.ResetIterator();
  std::map<std::string, size_t> named;
  while (map.GetNextChunk(c)) {
    out.hashes.emplace_back(c.hash.Text(), size_t(c.hash.Length()));
    if (++named[out.hashes.back()] > out.mostCount) {
      out.mostCount = named[out.hashes.back()];
      out.most = out.hashes.back();
      out.mostData = content.substr(size_t(c.offset), c.size);
    }
  }
  fuzz::RemoveFile(path);
  return out;
}

// A file of one block of letters repeated, whose map names one chunk more
// than kAssemblyFactor times: that chunk's data, sent once, would be
// written at every place it is named.
std::string Repeated() {
  std::string block;
  uint32_t state = 7;
  for (size_t i = 0; i < 140000; ++i) block += char('a' + (state = state * 1103515245 + 12345) % 26);
  std::string out;
  for (int i = 0; i < 72; ++i) out += block;
  return out;
}

const std::vector<Map>& Maps() {
  static const std::vector<Map> maps = [] {
    std::string large;
    for (int i = 0; i < 3000; ++i) large += "line " + std::string(1, char('a' + i % 7)) + " of a larger file\n";
    std::vector<Map> maps{MapOf(kFile1), MapOf(kFile2), MapOf(""), MapOf(large), {"not a chunk map", {"ab"}}};
    // Not among the maps a step picks at random (see Budget).
    maps.push_back(MapOf(Repeated()));
    return maps;
  }();
  return maps;
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// What the target knows of a message it sent, for the checks made after
// it was served: its function, the handle it names, the size an open
// declares ("fileSize", 0 for none) and the data it carries.
struct Sent {
  std::string func, handle, path;
  int64_t declared = 0, data = 0;
  int64_t size = 0;     // the message's bytes on the wire
  bool chunks = false;  // a chunk message
  bool bare = false;    // a chunk message with neither hash nor data
};

// One command's messages from the server, and where each one ends.
struct Command {
  std::string bytes;
  std::vector<size_t> ends;
  std::vector<Sent> sent;
};

class Script {
 public:
  Script() : rt(new Sink(&bytes)) {}
  void Send(const char* func, const Vars& vars) {
    RpcSendBuffer b;
    for (const auto& [name, value] : vars)
      b.SetVar(StrRef(name.data(), int(name.size())), StrRef(value.data(), int(value.size())));
    b.SetVar("func", StrRef(func));
    Error re, se;
    rt.Send(b.GetBuffer(), &re, &se);
    rt.Flush(&re, &se);
    Sent& note = sent.emplace_back();
    note.size = int64_t(bytes.size() - (ends.empty() ? 0 : ends.back()));
    ends.push_back(bytes.size());
    note.func = func;
    bool hash = false, data = false;
    for (const auto& [name, value] : vars) {
      if (name == "handle") note.handle = value;
      if (name == "path") note.path = value;
      if (name == "fileSize") note.declared = std::strtoll(value.c_str(), nullptr, 10);
      if (name == "data") note.data = int64_t(value.size()), data = true;
      if (name == "hash") hash = true;
    }
    note.chunks = note.func == "client-WriteFileChunks";
    note.bare = note.chunks && !hash && !data;
    if (Verbose()) {
      fprintf(stderr, "server: %s", func);
      for (const auto& [name, value] : vars) fprintf(stderr, " %s=%s", name.c_str(), Printable(value).c_str());
      fprintf(stderr, "\n");
    }
  }
  // What was sent since the last Take.
  Command Take() {
    Command out{std::move(bytes), std::move(ends), std::move(sent)};
    bytes.clear();
    ends.clear();
    sent.clear();
    return out;
  }
  static std::string Printable(const std::string& s) {
    std::string out;
    for (char c : s)
      if (c == '\0')
        out += "\\0";
      else if (c == '\n')
        out += "\\n";
      else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
        out += "?";
      else
        out += c;
    return out.size() > 80 ? out.substr(0, 80) + "..." : out;
  }

 private:
  // Collects what it is given.
  struct Sink : TestBytesTransport {
    explicit Sink(std::string* to) : TestBytesTransport(""), to(to) {}
    void Send(const char* p, int n, Error*) override { to->append(p, size_t(n)); }
    std::string* to;
  };
  std::string bytes;
  std::vector<size_t> ends;
  std::vector<Sent> sent;
  RpcTransport rt;
};

// The input's bytes, one choice at a time.
//
// An input ending in the byte 0xFF is read exactly (without that byte): a
// missing byte reads as 0 and the operations end with the input. Any other
// input goes on, once its bytes are used up, with bytes of a generator
// seeded by the input (up to the last operation allowed): every run tries
// a whole command's worth of steps after the ones the input spelled, which
// is where most faults are found when the fuzzer's inputs are still short.
// The kept seeds end in 0xFF, so each is exactly the attack it names.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : at(data), end(data + size) {
    exact = size > 0 && data[size - 1] == 0xFF;
    if (exact) --end;
    for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 0x100000001b3ULL;
  }
  bool Done() const { return exact && at >= end; }
  uint8_t Byte() {
    if (at < end) return *at++;
    if (exact) return 0;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return uint8_t(state >> 24);
  }
  size_t Choice(size_t n) { return Byte() % n; }

 private:
  const uint8_t* at;
  const uint8_t* end;
  bool exact = false;
  uint64_t state = 0xcbf29ce484222325ULL;
};

const char* const kNames[32] = {"a",    "b",      "sub",    "d",      "f",         "file1",  "file2",     "lnk",
                                "flink", "dot",   "up",     "inlink", "chain",     "chainout", "hl",      "tk",
                                "deep", "out",    "secret", "ws",     ".tavix",    ".git",   ".q7config", ".q7enviro",
                                "HEAD", "config", "fifo",   ".",      "..",        "",       "dir",       "in"};
// Names of the second table: the user's folder of links at their limit and
// its two-fork file, folders to move into, the secret files' names.
const char* const kMoreNames[16] = {"uf", "r",     "M",     "%M",      "%r", "q2",     "p",  "q",
                                    "%a", "trust", "tickets", ".q7trust", "dd", "%file1", "%b", "x"};

// A change of the tree by someone else, made at the call-th time the
// services stop between a look-up and its act (see Racer).
struct Race {
  int call = 0;
  uint8_t action = 0;
  std::string from, to;
  // When a point is named: the first stop at that point once call stops
  // there went before (an attack's own step, whatever other steps stop
  // around it), instead of the call-th stop of any kind.
  std::string point;
  // The entry renamed to where a secret file's folder belongs (someone
  // else may build that way; the places are walked again after it).
  bool ontoWay = false;
  // With ontoWay: the entry the commit makes in from. The change is made
  // only while nothing stands there: an entry committed there earlier
  // would be carried onto the way by someone else, not by the client.
  std::string arrives;
};

// The server's side of the conversation, built from the input.
class Server {
 public:
  explicit Server(Reader& in) : in(in) {}

  std::string Component() {
    uint8_t c = in.Byte();
    std::string name = kNames[c % 32];
    switch (c / 32) {
      case 4:
        return Upper(name);
      case 5: {
        size_t letter = name.find_first_not_of('.');
        if (letter != std::string::npos) name[letter] ^= 0x20;
        return name;
      }
      case 6:
        return name + '\0';
      case 7:
        return Upper(name) + '\0';
      default:
        return name;
    }
  }

  std::string Components(size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + Component();
    return out;
  }

  // Any name of both tables, plain.
  std::string AnyComponent() {
    uint8_t c = in.Byte() % 48;
    return c < 32 ? kNames[c] : kMoreNames[c - 32];
  }

  // A path named before (of the last 16; the last one half the time), so
  // that later steps act on what earlier ones made: a file opened in a
  // folder, then the folder moved.
  std::string Recall() {
    if (recent.empty()) return Root() + "/a";
    return recent[std::min(in.Choice(2 * recent.size()), recent.size() - 1)];
  }

  std::string Path() {
    uint8_t head = in.Byte();
    std::string path = head >= 128 ? Named(head) : Spelled(head);
    recent.push_back(path);
    if (recent.size() > 16) recent.erase(recent.begin());
    return path;
  }

  // head 128-255: a path named before, its folder, a name below it, the
  // same name one folder up, or a place of the fixture.
  std::string Named(uint8_t head) {
    switch (head / 32) {
      case 4:
        return Recall();
      case 5:
        return Folder(Recall());
      case 6: {
        std::string path = Recall();
        if (head % 2 == 0) return path + "/" + AnyComponent();
        std::string folder = Folder(path);
        return Folder(folder) + path.substr(folder.size());
      }
      default:
        return Root() + "/" + kPlaces[head % 32];
    }
  }

  static std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? path : path.substr(0, slash);
  }

  std::string Spelled(uint8_t head) {
    static const char* const prefixes[8] = {"ws/", "ws/", "ws/", "", "top/", "top/out/", "ws//", "ws/"};
    std::string prefix = prefixes[head % 8];
    if (prefix.compare(0, 3, "ws/") == 0)
      prefix = Root() + prefix.substr(2);
    else if (prefix.compare(0, 4, "top/") == 0)
      prefix = Top() + prefix.substr(3);
    std::string path = prefix + Components(1 + head / 8 % 4);
    if (head % 8 == 7) path += "/";
    return path;
  }

  std::string Target() {
    uint8_t t = in.Byte();
    if (t >= 192) {
      // Climbing 0-7 folders to names of both tables: at a link's limit,
      // one past it, or far past it.
      std::string up;
      for (int i = t % 8; i > 0; --i) up += "../";
      up += AnyComponent();
      return t & 8 ? up + "/" + AnyComponent() : up;
    }
    switch (t % 8) {
      case 0: {
        std::string up;
        for (int i = t / 8 % 6; i > 0; --i) up += "../";
        return up + Components(1 + in.Choice(3));
      }
      case 1:
        return Top() + (t / 8 % 2 ? "/out" : "/out/secret");
      case 2:
        return Root() + "/" + Components(1 + in.Choice(2));
      case 3:
        return ".";
      case 4:
        return "..";
      case 5:
        return Components(2 + in.Choice(2));
      case 6:
        return "dot/../" + Components(1 + in.Choice(2));
      default:
        return Path();
    }
  }

  // File content: no upper-case letters and no digits (see the canaries).
  std::string Data() {
    static const char alphabet[] = "abcdefgh \n\r\t\0\xc3\xa9\xe2\x80\xff";
    uint8_t n = in.Byte();
    if (n >= 250) {
      // Larger than a buffer and than the smallest delta transfer.
      std::string big;
      char fill = alphabet[in.Choice(8)];
      while (big.size() < 70000) big += std::string(63, fill) + "\n";
      return last = big;
    }
    std::string out;
    for (int i = n % 64; i > 0; --i) out += alphabet[in.Choice(sizeof alphabet - 1)];
    return last = out;
  }

  std::string Digest() {
    switch (in.Choice(5)) {
      case 0:
        return Md5Hex(kFile1);
      case 1:
        return Md5Hex(last);
      case 2:
        return Lower(Md5Hex(kFile2));
      case 3:
        return "00000000000000000000000000000000";
      default:
        return "";
    }
  }

  std::string Type() {
    uint8_t b = in.Byte();
    static const char digits[] = "0123456789abcdefghijklmnopq";
    std::string type(1, digits[b % 27]);
    static const char* const suffixes[9] = {"", "", "", "", "", "1", "3", "01", "zz9"};
    return type + suffixes[b / 27 % 9];
  }

  // Handle names: the file handles' "h" and "g" mostly, and names the
  // client files other handles under.
  static constexpr const char* kHandles[8] = {"sync", "h", "g", "clientTempFiles", "cdcStats", "h", "h", "g"};
  std::string Handle() { return kHandles[in.Choice(8)]; }

  // A handle a write or close names: by a byte below 8 any of Handle()'s;
  // else, mostly, one an open made and no close took yet (a close of a
  // handle never opened ends the command, and so every step after it).
  std::string OpenHandle(bool closing) {
    uint8_t b = in.Byte();
    if (b < 8 || opened.empty()) return kHandles[b % 8];
    size_t at = b % opened.size();
    std::string handle = opened[at];
    if (closing) opened.erase(opened.begin() + long(at));
    return handle;
  }

  // One of the first five maps (the repeated file's is the budget's own).
  const Map& PickMap() { return Maps()[in.Choice(5)]; }

  std::string Perms() {
    static const char* const perms[5] = {"rw", "ro", "+x", "-x", "rwx"};
    return perms[in.Choice(5)];
  }

  // Open, write and close of a file, and the acknowledgement the server
  // waits for.
  void Sync(bool link) {
    std::string handle = Handle(), path = Path(), type = link ? "4" : Type();
    uint8_t flags = in.Byte();
    Vars open = {{"handle", handle}, {"path", path}, {"type", type}};
    if (flags & 1) open.push_back({"perms", "rw"});
    if (flags & 2) open.push_back({"digestType", "md5"});
    if (flags & 4) open.push_back({"noclobber", ""});
    if (flags & 8) open.push_back({"time", "1000000000"});
    std::string data = link ? Target() + "\n" : Data();
    if (flags & 16) open.push_back({"digest", flags & 2 ? Digest() : Md5Hex(data)});
    script.Send("client-OpenFile", open);
    WriteClose(handle, data, !(flags & 32));
  }

  // Every command begins with the protocol message and ends with release.
  void Begin() { script.Send("protocol", {{"server2", "59"}}); }

  // The commands scripted, the last one ended.
  std::vector<Command> Commands() {
    script.Send("release", {});
    commands.push_back(script.Take());
    return std::move(commands);
  }

  // An operation byte of 192 or more ends the command so far first (one
  // that is not empty) and begins another on a new connection to the same
  // tree: what one command made, the next acts on, even after a fatal
  // error (a refused open's handle written, say) ended the first early.
  void Operation() {
    static const char* const kinds[3] = {"File", "Diff", "Match"};
    uint8_t op = in.Byte();
    if (Verbose()) fprintf(stderr, "operation %d\n", op);
    if (op >= 192 && operations > 0) {
      script.Send("release", {});
      commands.push_back(script.Take());
      opened.clear();
      Begin();
      operations = 0;
    }
    ++operations;
    if (op == 62 || op == 126 || op == 190) return Budget();
    if (op == 158) return TwoViews();
    if (op == 94) return Folded();
    if (op == 18 || op == 50) return Merge();
    if (op == 19 || op == 83) return Convert();
    if (op == 89 || op == 122 || op == 223) return Transfers();
    if (op % 32 >= kOps) return Attack(op % 32 - kOps);
    switch (op % kOps) {
      case 0:
        return Sync(false);
      case 1: {
        std::string kind = kinds[in.Choice(3)];
        std::string handle = Handle();
        opened.push_back(handle);
        Vars v = {{"handle", handle}, {"path", Path()}, {"type", Type()}};
        uint8_t flags = in.Byte();
        if (flags & 1) v.push_back({"perms", "rw"});
        if (flags & 2) v.push_back({"digestType", "md5"});
        if (flags & 4) v.push_back({"digest", Digest()});
        if (flags & 8) v.push_back({"fileSize", "70000"});
        if (kind == "Match") {
          v.push_back({"fromFile", Path()});
          v.push_back({"key", "k"});
          v.push_back({"toFile0", Path()});
          v.push_back({"index0", "0"});
        }
        return script.Send(("client-Open" + kind).c_str(), v);
      }
      case 2: {
        std::string kind = kinds[in.Choice(3)];
        std::string handle = OpenHandle(false);
        return script.Send(("client-Write" + kind).c_str(),
                           {{"handle", handle}, {"data", in.Choice(2) ? Data() : Target() + "\n"}});
      }
      case 3: {
        std::string kind = kinds[in.Choice(3)];
        Vars v = {{"handle", OpenHandle(true)}};
        if (in.Choice(4)) v.push_back({"commit", ""});
        return script.Send(("client-Close" + kind).c_str(), v);
      }
      case 4: {
        Vars v = {{"path", Path()}, {"type", Type()}};
        uint8_t flags = in.Byte();
        if (flags & 1) v.push_back({"rmdir", flags & 2 ? "preserveCWD" : ""});
        if (flags & 4) v.push_back({"digestType", "md5"}), v.push_back({"digest", Digest()});
        if (flags & 8) v.push_back({"handle", Handle()});
        if (flags & 16) v.push_back({"noclobber", ""});
        if (flags & 32) v.push_back({"revertmovermdir", Path()});
        if (flags & 64) v.push_back({"confirm", "dm-Deleted"});
        return script.Send("client-DeleteFile", v);
      }
      case 5: {
        Vars v = {{"path", Path()}, {"type", Type()}, {"perms", Perms()}};
        if (in.Choice(2)) v.push_back({"time", "1000000000"});
        return script.Send("client-ChmodFile", v);
      }
      case 6: {
        Vars v = {{"path", Path()}, {"path2", Path()}, {"type", Type()}, {"confirm", "dm-Moved"}};
        uint8_t flags = in.Byte();
        if (flags & 1) v.push_back({"force", ""});
        if (flags & 2) v.push_back({"rmdir", ""});
        if (flags & 4) v.push_back({"perm", ""});
        return script.Send("client-MoveFile", v);
      }
      case 7: {
        Vars v = {{"path", Path()}, {"confirm", "dm-Checked"}};
        switch (in.Choice(5)) {
          case 0:
            v.insert(v.end(), {{"type", Type()}, {"digest", Digest()}, {"digestType", "md5"}});
            break;
          case 1:
            v.insert(v.end(), {{"type", Type()}, {"digest", Digest()}});
            break;
          case 2:
            v.push_back({"scanSize", "64"});
            break;
          case 3:
            v.insert(v.end(), {{"type", Type()}, {"checkLinks", in.Choice(2) ? "1" : "2"}});
            break;
          default:
            v.insert(v.end(), {{"revertmovecheck", "r"}, {"revertmovedirnotempty", "d"}});
            break;
        }
        return script.Send("client-CheckFile", v);
      }
      case 8: {
        Vars v = Send(Path());
        v[2].second = Handle();
        uint8_t flags = in.Byte();
        if (flags & 1) v.push_back({"perms", Perms()});
        if (flags & 2) v.push_back({"serverDigest", Digest()});
        if (flags & 4) v.push_back({"digestType", "md5"});
        if (flags & 8) v.push_back({"skipDigestCheck", Digest()});
        if (flags & 16) {
          v.insert(v.end(), {{"chunkWrite", "dm-Chunk"},
                             {"chunkMapWrite", "dm-ChunkMap"},
                             {"index", "7"},
                             {"depotFile", "//depot/f"},
                             {"depotRev", "1"},
                             {"depotChange", "1"},
                             {"lbrChange", "1"},
                             {"chunkToken", "t"}});
          if (flags & 32)
            v.push_back({"chunkMapHandle", Handle()});
          else
            v.push_back({"chunkMap", PickMap().bytes});
        }
        if (flags & 64) v.push_back({"reopen", ""});
        if (flags & 128) v.insert(v.end(), {{"revertUnchanged", ""}, {"perms", "ro"}, {"depotTime", "1000000000"}});
        return script.Send("client-SendFile", v);
      }
      case 9: {
        Vars v = {{"path", Path()}, {"index", "7"}, {"confirm", "dm-ChunkAnswer"}};
        if (in.Choice(4))
          v.push_back({"chunkMap", PickMap().bytes});
        else
          v.push_back({"chunkMapHandle", Handle()});
        return script.Send("client-ChunkMap", v);
      }
      case 10: {
        Vars v = {{"handle", Handle()}, {"path", Path()}};
        if (in.Choice(2)) {
          const Map& map = PickMap();
          std::string hash = map.hashes.empty() ? "none" : map.hashes[in.Choice(map.hashes.size())];
          v.insert(v.end(), {{"hash", hash}, {"data", Data()}});
        }
        return script.Send("client-WriteFileChunks", v);
      }
      case 11: {
        std::string dir = Path();
        bool slash = !dir.empty() && dir.back() == '/';
        Vars v = {{"dir", dir}, {"confirm", "dm-Add"}, {"mapTable0", dir + (slash ? "..." : "/...")}};
        uint8_t flags = in.Byte();
        if (flags & 1) v.push_back({"traverse", ""});
        if (flags & 2) v.push_back({"sendDigest", ""});
        if (flags & 4) v.push_back({"summary", ""});
        if (flags & 8) v.push_back({"skipIgnore", ""});
        if (flags & 16) v.push_back({"sendTime", ""});
        return script.Send("client-ReconcileAdd", v);
      }
      case 12: {
        Vars v = {{"path", Path()}, {"type", Type()}, {"confirm", "dm-Edit"}};
        uint8_t flags = in.Byte();
        if (flags & 1) v.push_back({"digest", Digest()});
        if (flags & 2) v.push_back({"digestType", "md5"});
        return script.Send("client-ReconcileEdit", v);
      }
      case 13:
        return script.Send("client-ReconcileFlush", {});
      case 14:
        return script.Send("client-ExactMatch", {{"digest", Digest()},
                                                 {"confirm", "dm-Exact"},
                                                 {"toFile0", Path()},
                                                 {"index0", "0"},
                                                 {"toFile1", Path()},
                                                 {"index1", "1"}});
      case 15:
        return Sync(true);
      case 16:
        return script.Send("client-AckMatch", {{"handle", Handle()}, {"confirm", "dm-Matched"}});
      case 17: {
        const Map& map = PickMap();
        return script.Send("client-WriteVarPartial", {{"handle", Handle()},
                                                      {"data", map.bytes},
                                                      {"offset", "0"},
                                                      {"size", std::to_string(map.bytes.size())},
                                                      {"sequence", "0"},
                                                      {"count", "1"}});
      }
      case 18:
        return script.Send(in.Choice(2) ? "client-OpenMerge3" : "client-OpenMerge2",
                           {{"handle", Handle()}, {"path", Path()}, {"baseName", "b"}, {"theirName", "t"},
                            {"yourName", "y"}});
      case 19:
        return script.Send("client-ConvertFile",
                           {{"path", Path()}, {"perms", Perms()}, {"charset1", "utf8"}, {"charset2", "iso8859-1"}});
      case 20: {
        uint8_t where = in.Byte();
        trustAt = where % 3;
        ticketsAt = where / 3 % 3;
        if (where < 9) return;
        // Beyond: the configured paths spelled otherwise, either file put
        // in a folder that is not there, and an attack on their places.
        spelling = where / 9 % kSpellings;
        trustInMissing = (where / 72 & 1) != 0;
        ticketsInMissing = (where / 72 & 2) != 0;
        return SecretAttack();
      }
      default: {
        // Someone else changes the tree between a service's look-up and
        // its act (see Racer).
        Race race;
        race.call = in.Byte() % 16;
        race.action = in.Byte();
        race.from = Path();
        race.to = race.action & 1 ? Path() : std::string();
        races.push_back(race);
        return;
      }
    }
  }

  static constexpr size_t kOps = 22;

  // --- attacks: steps that expose a fault only together, one operation
  // each (operation bytes whose remainder by 32 is 22 or more), so that
  // random inputs spell them as often as a single service.

  // A fresh folder chain below the root, 1-4 folders from a small pool
  // (names reused across steps and inputs), and its depth.
  std::string Folders(size_t* depth) {
    static const char* const pool[4] = {"p", "q", "a", "b"};
    *depth = 1 + in.Choice(4);
    std::string out = Root();
    for (size_t i = 0; i < *depth; ++i) out += std::string("/") + pool[in.Choice(4)];
    return out;
  }

  // A link's target climbing as far as its folder may (at the limit), one
  // folder more, or one less, to an outside or inside name.
  std::string Climb(size_t depth) {
    static const char* const names[4] = {"out/secret", "out", "file1", "x"};
    size_t ups = depth;
    if (in.Choice(4) == 0) ++ups;
    else if (depth > 0 && in.Choice(4) == 0) --ups;
    std::string out;
    for (size_t i = 0; i < ups; ++i) out += "../";
    return out + names[in.Choice(4)];
  }

  // Where a held folder goes: one folder up, or to the top under a name of
  // its own.
  std::string MovedUp(const std::string& folder) {
    if (in.Choice(2)) return Root() + "/q2";
    std::string parent = Folder(folder);
    return parent == Root() ? Root() + "/q2" : Folder(parent) + folder.substr(parent.size());
  }

  // A send's variables, of the "sync" handle.
  Vars Send(const std::string& path) {
    return {{"path", path},      {"type", Type()},      {"handle", "sync"},        {"open", "dm-Open"},
            {"write", "dm-Write"}, {"confirm", "dm-Sent"}, {"decline", "dm-Declined"}};
  }
  void OpenLink(const std::string& handle, const std::string& path) {
    script.Send("client-OpenFile", {{"handle", handle}, {"path", path}, {"type", "4"}});
  }
  void WriteClose(const std::string& handle, const std::string& data, bool commit) {
    script.Send("client-WriteFile", {{"handle", handle}, {"data", data}});
    Vars close = {{"handle", handle}};
    if (commit) close.push_back({"commit", ""});
    script.Send("client-CloseFile", close);
    script.Send("client-Ack", {{"handle", handle}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}});
  }
  void Move(const std::string& from, const std::string& to) {
    script.Send("client-MoveFile", {{"path", from}, {"path2", to}, {"type", Type()}, {"confirm", "dm-Moved"}});
  }
  void Remember(const std::string& path) {
    recent.push_back(path);
    if (recent.size() > 16) recent.erase(recent.begin());
  }
  // Someone else's change at the next stop at point (see Race).
  void RaceNext(const char* point, uint8_t action, const std::string& from, const std::string& to = "") {
    Race race;
    race.point = point;
    race.call = stops[point]++;
    race.action = uint8_t(action | !to.empty());
    race.from = from;
    race.to = to;
    races.push_back(race);
  }

  // Where the trust or tickets file is placed so far, absolute.
  std::string SecretPlace(bool trust) const {
    if (trust) return Top() + (trustInMissing ? kTrustInMissing : kTrustAt[trustAt]);
    return Top() + (ticketsInMissing ? kTicketsInMissing : kTicketsAt[ticketsAt]);
  }

  // A file of the server's, written whole and committed.
  void Write(const std::string& path, const std::string& data) {
    script.Send("client-OpenFile", {{"handle", "g"}, {"path", path}, {"type", Type()}});
    WriteClose("g", data, true);
  }
  void MakeLink(const std::string& path, const std::string& target) {
    OpenLink("h", path);
    WriteClose("h", target + "\n", true);
  }

  // A read of a file the server names, whose file someone else swaps at
  // the read's own stop (for a link leading out, or to where it went):
  // a digest check, a chunk map, a similarity match, a send, a reconcile's
  // digest or a check of the file's type.
  void RacedRead(const std::string& path) {
    // Mostly a link climbing out to a file (a folder is not read).
    static const uint8_t kinds[4] = {2, 2, 2, 3};
    const uint8_t action = uint8_t(kinds[in.Choice(4)] << 1);
    switch (in.Choice(7)) {
      case 0:
      case 1: {
        RaceNext("check-read", action, path);
        Vars v = {{"path", path}, {"type", Type()}, {"digest", Digest()}, {"confirm", "dm-Checked"}};
        if (in.Choice(2)) v.push_back({"digestType", "md5"});
        return script.Send("client-CheckFile", v);
      }
      case 2:
        RaceNext("chunk-map-read", action, path);
        return script.Send("client-ChunkMap",
                           {{"path", path}, {"index", "7"}, {"confirm", "dm-ChunkAnswer"}, {"chunkMap", PickMap().bytes}});
      case 3:
        RaceNext("match-read", action, path);
        script.Send("client-OpenMatch", {{"handle", "h"}, {"path", Root() + "/m"}, {"type", Type()},
                                         {"fromFile", path}, {"key", "k"}, {"toFile0", path}, {"index0", "0"}});
        script.Send("client-WriteMatch", {{"handle", "h"}, {"data", Data()}});
        script.Send("client-CloseMatch", {{"handle", "h"}});
        return script.Send("client-AckMatch", {{"handle", "h"}, {"confirm", "dm-Matched"}});
      case 5:
        RaceNext("check-read", action, path);
        script.Send("client-ReconcileEdit", {{"path", path},
                                             {"type", Type()},
                                             {"confirm", "dm-Edit"},
                                             {"digest", Digest()},
                                             {"digestType", "md5"}});
        return script.Send("client-ReconcileFlush", {});
      case 6:
        RaceNext("check-read", action, path);
        return script.Send("client-CheckFile", {{"path", path}, {"scanSize", "64"}, {"confirm", "dm-Checked"}});
      default:
        RaceNext("send-open", action, path);
        return script.Send("client-SendFile", Send(path));
    }
  }

  // Attacks on where the trust or tickets file is (see SecretPlace), or
  // on the reads and moves of other files.
  void SecretAttack() {
    const uint8_t c = in.Byte();
    const std::string place = SecretPlace(c & 1);
    // The first folder on its way below the root ("cfg" for a file at the
    // root or outside), and the rest of the way (".config" and
    // "q7/trust").
    std::string rel = Under(place, Root().c_str()) ? place.substr(Root().size() + 1) : place.substr(place.rfind('/') + 1);
    if (rel.find('/') == std::string::npos) rel = "cfg/" + rel;
    const std::string top = Root() + "/" + rel.substr(0, rel.find('/')), below = rel.substr(rel.find('/') + 1);
    const std::string planted = Root() + "/z/" + below;
    switch (c / 2 % 9) {
      case 0:
        // A file of the server's, then a link where the secret file's
        // first folder belongs, leading to the server's folder; then read
        // through it.
        Write(planted, "fuzzhost:1666 planted\n");
        Remember(top + "/" + below);
        MakeLink(top, in.Choice(2) ? Root() + "/z" : "z");
        return in.Choice(2) ? RacedRead(top + "/" + below) : script.Send("client-SendFile", Send(top + "/" + below));
      case 1:
        // The same, the server's folder moved where that folder belongs.
        Write(planted, "fuzzhost:1666 planted\n");
        Remember(top);
        return Move(Root() + "/z", top);
      case 2:
        // A link or a file at the secret file's own place.
        Remember(place);
        if (in.Choice(2)) return Write(place, "fuzzhost:1666 planted\n");
        return MakeLink(place, in.Choice(2) ? planted : "file1");
      case 3: {
        // A link to another name of a secret file (or to where an absent
        // one belongs), then read through.
        static const char* const at[4] = {"x", "sub/x", "p/x", "x"};
        static const char* const targets[12] = {"tk",         "sub/tickets",    "sub/in/trust",    ".q7trust",
                                                "tickets",    "dot/tk",         "inlink/tickets",  "inlink/in/trust",
                                                ".config/q7/trust", "cfg/tickets", "in/trust",      ""};
        std::string path = Root() + "/" + at[in.Choice(4)];
        std::string target = targets[in.Choice(12)];
        MakeLink(path, target.empty() ? place : target);
        Remember(path);
        return RacedRead(path);
      }
      case 4: {
        // A plain move into a folder that someone else moves or swaps
        // for a link leading out at the move's own rename.
        static const char* const pool[3] = {"p", "q", "a"};
        const std::string landing = Root() + "/" + pool[in.Choice(3)];
        Write(landing + "/keep", Data());
        const std::string from = in.Choice(2) ? Root() + "/file1" : Recall();
        const uint8_t kind = uint8_t(in.Choice(3));
        RaceNext("move-rename", uint8_t(kind << 1), landing, kind == 0 ? Root() + "/q2" : "");
        return Move(from, landing + "/" + AnyComponent());
      }
      case 8: {
        // A file or a link received into a folder of the server's, which
        // someone else renames to where the secret file's folder belongs
        // at the commit's own stop: the commit lands at its place.
        // The tickets file in a folder that is not there, the one such
        // folder someone else can rename another to.
        ticketsInMissing = true;
        const std::string tickets = SecretPlace(false);
        const std::string held = Root() + "/held", path = held + tickets.substr(tickets.rfind('/'));
        const bool link = in.Choice(2) != 0;
        RaceNext(link ? "link-commit" : "commit-rename", 0, held, Folder(tickets));
        races.back().ontoWay = true;
        races.back().arrives = path;
        Remember(path);
        return link ? MakeLink(path, "file1") : Write(path, "fuzzhost:1666 planted\n");
      }
      default: {
        // (Three of nine: a read has the most kinds.)
        static const char* const files[4] = {"file1", "sub/file2", "sub/in/ro", "file1"};
        return RacedRead(in.Choice(4) ? Root() + "/" + files[in.Choice(4)] : Recall());
      }
    }
  }

  // A secret file's place in the workspace, absolute: the trust or the
  // tickets file's place, or the tickets file's second name tk (also where
  // the chosen place lies outside).
  std::string SecretInWorkspace() {
    const std::string place = SecretPlace(in.Choice(2) != 0);
    return Under(place, Root().c_str()) && in.Choice(4) ? place : Root() + "/tk";
  }

  // A relative link's target in the folder from that names to (both
  // absolute paths below the root): "." for the folder itself.
  static std::string RelativeTo(const std::string& from, const std::string& to) {
    std::vector<std::string> a, b;
    PushParts(a, from.substr(Root().size()));
    PushParts(b, to.substr(Root().size()));
    std::reverse(a.begin(), a.end());
    std::reverse(b.begin(), b.end());
    std::erase(a, std::string());
    std::erase(b, std::string());
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    std::string out;
    for (size_t i = common; i < a.size(); ++i) out += "../";
    for (size_t i = common; i < b.size(); ++i) out += b[i] + "/";
    return out.empty() ? "." : out.substr(0, out.size() - 1);
  }

  // Links whose meaning depends on where they stand, and reads of a local
  // copy during chunk assembly (operation bytes whose remainder by 32 is
  // 29), each spelled by a byte and a few fields:
  // 0: a link in a subfolder whose target reaches a secret file (or where
  //    an absent one belongs) only from there;
  // 1: two links that reach one only together (f -> b/tk, then b -> ..,
  //    made, or made aside and moved to b);
  // 2: a link moved into a landing folder that someone else moves up,
  //    down or sideways at the move's own rename, its target fine where
  //    the landing was and climbing out, or reaching a secret file, from
  //    where it went;
  // 3: a file assembled from chunks whose local copy someone else swaps,
  //    at the assembly's own read of it or at a write of the new file,
  //    for a link leading out or to where it went.
  void Meanings() {
    static const char* const names[4] = {"f", "x", "l", "tk"};
    switch (in.Choice(4)) {
      case 0: {
        static const char* const folders[8] = {"sub", "sub/in", "sub/uf", "p", "p/q", "a/b", "sub/in/d", "p"};
        const std::string folder = Root() + "/" + folders[in.Choice(8)], path = folder + "/" + names[in.Choice(4)];
        Remember(path);
        return MakeLink(path, RelativeTo(folder, SecretInWorkspace()));
      }
      case 1: {
        static const char* const folders[4] = {"a", "p/q", "sub", "a/b"};
        const std::string folder = Root() + "/" + folders[in.Choice(4)], place = SecretInWorkspace();
        const std::string holder = Folder(place), b = folder + "/b";
        MakeLink(folder + "/f", "b" + place.substr(holder.size()));
        Remember(folder + "/f");
        if (in.Choice(2)) return MakeLink(b, RelativeTo(folder, holder));
        MakeLink(folder + "/z", RelativeTo(folder, holder));
        return Move(folder + "/z", b);
      }
      case 2: {
        // The landing p/q (two folders down), the link made beside it.
        static const char* const moved[8] = {"q2", "p2", "sub/in/q", "a/b/q", "sub/q", "a/q", "sub/uf/q", "a/b/c/q"};
        const std::string landing = Root() + "/p/q", to = Root() + "/" + moved[in.Choice(8)];
        Write(landing + "/keep", Data());
        Write(Folder(to) + "/keep", Data());
        const std::string target = in.Choice(2) ? Climb(2) : RelativeTo(to, SecretInWorkspace());
        MakeLink(Root() + "/p/s/l", target);
        RaceNext("move-rename", 0, landing, to);
        Remember(landing + "/l");
        return Move(Root() + "/p/s/l", landing + "/l");
      }
      default: {
        static const char* const files[2] = {"file1", "sub/file2"};
        static const uint8_t kinds[4] = {2, 2, 1, 3};
        const size_t which = in.Choice(2);
        const std::string path = Root() + "/" + files[which];
        const Map& map = Maps()[which];
        RaceNext(in.Choice(2) ? "assembly-read" : "assembly-write", uint8_t(kinds[in.Choice(4)] << 1), path);
        Remember(path);
        script.Send("client-ChunkMap",
                    {{"path", path}, {"index", "7"}, {"confirm", "dm-ChunkAnswer"}, {"chunkMap", map.bytes}});
        script.Send("client-OpenFile", {{"handle", "h"}, {"path", path}, {"type", Type()}});
        Vars chunks = {{"handle", "h"}, {"path", path}};
        if (in.Choice(4)) chunks.insert(chunks.end(), {{"hash", map.hashes[0]}, {"data", Data()}});
        script.Send("client-WriteFileChunks", chunks);
        script.Send("client-CloseFile", {{"handle", "h"}, {"commit", ""}});
        return script.Send("client-Ack", {{"handle", "h"}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}});
      }
    }
  }

  // A received file's budget (operation bytes 62, 126 and 190; the other
  // bytes whose remainder by 32 is 30 are attack 8): an open that declares
  // a size (the local copy's, a byte less or more, or a small one), then
  // plain writes that may pass it, a chunk message with neither hash nor
  // data (the local copy reused whole) once or twice, or the chunks of a
  // map and then, mostly, such a message; the commit.
  void Budget() {
    static const char* const files[4] = {"file1", "sub/file2", "file1", ""};
    static const char* const sizes[4] = {"19", "18", "20", "4"};  // the fixture's files hold 19 bytes
    const size_t which = in.Choice(4), kind = in.Choice(4);
    const std::string path = which == 3 ? Path() : Root() + "/" + files[which];
    const std::string handle = in.Choice(2) ? "h" : "g";
    Remember(path);
    // Kind 3: the repeated file's map, one chunk named 70 times.
    const Map& map = Maps()[kind == 3 ? 5 : which % 2];
    if (kind >= 2)
      script.Send("client-ChunkMap",
                  {{"path", path}, {"index", "7"}, {"confirm", "dm-ChunkAnswer"}, {"chunkMap", map.bytes}});
    // Mostly a type written as it arrives (see AsReceived), which the
    // target measures.
    static const char* const types[4] = {"1", "0", "3", "1"};
    const uint8_t type = in.Byte();
    const std::string typed = type < 192 ? types[type % 4] : Type();
    const std::string size = sizes[in.Choice(4)];
    script.Send("client-OpenFile", {{"handle", handle},
                                    {"path", path},
                                    {"type", typed},
                                    {"fileSize", kind == 3 ? std::to_string(map.size) : size}});
    const Vars bare = {{"handle", handle}, {"path", path}};
    if (kind == 0) {
      script.Send("client-WriteFile", {{"handle", handle}, {"data", Data()}});
      script.Send("client-WriteFile", {{"handle", handle}, {"data", Data()}});
    } else if (kind == 1) {
      for (size_t n = 1 + in.Choice(2); n > 0; --n) script.Send("client-WriteFileChunks", bare);
    } else if (kind == 2) {
      script.Send("client-WriteFileChunks",
                  {{"handle", handle}, {"path", path}, {"hash", map.hashes[0]}, {"data", Data()}});
      if (in.Choice(4)) script.Send("client-WriteFileChunks", bare);
    } else {
      script.Send("client-WriteFileChunks",
                  {{"handle", handle}, {"path", path}, {"hash", map.most}, {"data", map.mostData}});
    }
    script.Send("client-CloseFile", {{"handle", handle}, {"commit", ""}});
    script.Send("client-Ack", {{"handle", handle}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}});
  }

  // The trust file beside a view of the workspace whose folder a tmpfs
  // covers, the tickets file in that view (operation byte 158, where the
  // process has mounts of its own; see Viewed): written, linked or moved
  // to at the trust file's place, or below it. Or, without views, the
  // tickets file in a folder that is not there, which someone else builds
  // out of the folder of a file received (see SecretAttack, case 8), and
  // that folder emptied by a delete that removes emptied folders.
  void TwoViews() {
    const std::string trust = Top() + kTrustBesideView;
    const std::string path = in.Choice(4) ? trust : Root() + "/cfg/trust/x";
    const size_t kind = in.Choice(4);
    if (kind == 3) {
      ticketsInMissing = true;
      const std::string tickets = SecretPlace(false), held = Root() + "/held";
      RaceNext("commit-rename", 0, held, Folder(tickets));
      races.back().ontoWay = true;
      races.back().arrives = held + tickets.substr(tickets.rfind('/'));
      Write(races.back().arrives, "fuzzhost:1666 planted\n");
      return script.Send("client-DeleteFile",
                         {{"path", Folder(tickets) + "/x"}, {"type", Type()}, {"rmdir", ""}, {"handle", "h"}});
    }
    if (!OwnMounts()) return;
    viewed = true;
    Remember(path);
    switch (kind) {
      case 0:
        return Write(path, "fuzzhost:1666 planted\n");
      case 1:
        return MakeLink(path, "keep");
      default:
        return Move(Root() + "/file1", path);
    }
  }

  // Entries made, linked or moved in the case-folding folder (operation
  // byte 94, where the file system can be mounted; see Folding) under names
  // that file system takes for a reserved name or a name of the trust
  // file's walk, or folders entered by such names: dotless "ı", long "ſ"
  // and the Kelvin sign fold to ASCII letters there, and pass every check
  // that compares ASCII letters.
  void Folded() {
    if (FoldingMount().empty()) return;
    folded = true;
    static const char* const kSpelled[] = {".tav\xc4\xb1x", ".g\xc4\xb1t", ".q7conf\xc4\xb1g", ".q7env\xc4\xb1ro",
                                           "keys/tru\xc5\xbf" "t", "\xe2\x84\xaa" "eys/trust",
                                           "\xe2\x84\xaa" "eys"};
    const std::string fold = Root() + "/fold", at = fold + "/" + kSpelled[in.Choice(7)];
    const std::string path = in.Choice(3) ? at : at + "/" + kNames[in.Choice(32)];
    Remember(path);
    switch (in.Choice(4)) {
      case 0:
        // Written, or now and then merged there: the merge's chosen file
        // takes the name by the commit's rename, forced.
        if (in.Choice(4) == 3) return MergeOnto(path);
        return Write(path, "fuzzhost:1666 planted\n");
      case 1:
        return MakeLink(path, "file");
      case 2:
        return Move(fold + "/file", path);
      default:
        return Move(fold + "/keys", path);
    }
  }

  // A three-way merge of path, theirs its only side, closed forced.
  void MergeOnto(const std::string& path) {
    script.Send("client-OpenMerge3",
                {{"handle", "m"}, {"path", path}, {"type", "0"}, {"baseName", "b"}, {"theirName", "t"}, {"yourName", "y"}});
    script.Send("client-WriteMerge", {{"handle", "m"}, {"data", "fuzzhost:1666 planted\n"}, {"bits", "10"}});
    script.Send("client-CloseMerge", {{"handle", "m"}, {"mergeConfirm", "dm-Merged"}, {"mergeAuto", "force"}});
  }

  // --- the services that write, each with the variables that change what
  // it does: whole merges (operation bytes 18 and 50), conversions (19
  // and 83) and files received by every route but the plain one (89, 122
  // and 223). No kept seed held those bytes before, so each seed still
  // spells exactly what it did.

  // A name of a merge's side: short, none, or long (1-16 KiB): every
  // marker line a merge writes holds one.
  std::string MergeName() {
    const uint8_t b = in.Byte();
    static const char* const names[4] = {"b", "t", "y", ""};
    if (b < 192) return names[b % 4];
    return std::string(size_t(1024) << (b % 5), char('n' + b % 3));
  }

  // A whole merge: two-file, three-way or two-way text
  // (noBase), of a file of the fixture (one with two names, whose mode
  // mergePerms changes, one of the user's two-fork files, a read-only
  // one), one named before or any path; chunks under every bits value, or
  // a storm of empty chunks that switch bits inside a conflict (each
  // writes a marker line holding a name); closed with every result the
  // client can reach (safe, force, auto, or asked of the user, who
  // answers nothing), declined, or left open to the command's end.
  void Merge() {
    static const char* const files[8] = {"file1", "sub/file2", "hl", "tk", "sub/in/ro", "sub/uf/M", "file1", ""};
    const std::string file = files[in.Choice(8)];
    const std::string path = !file.empty() ? Root() + "/" + file : in.Choice(2) ? Path() : Recall();
    Remember(path);
    const std::string handle = in.Choice(4) ? "m" : Handle();
    const uint8_t flags = in.Byte();
    const bool three = flags & 1;
    Vars open = {{"handle", handle}, {"path", path}, {"type", flags & 2 ? Type() : "0"}};
    if (flags & 4) open.push_back({"noBase", ""});
    if (flags & 8) open.push_back({"showAll", ""});
    if (flags & 16) open.push_back({"digest", Digest()});
    if (flags & 32) open.push_back({"theirTime", "1000000000"});
    if (flags & 64) open.insert(open.end(), {{"type2", Type()}, {"type3", Type()}, {"type4", Type()}});
    for (const char* name : {"baseName", "theirName", "yourName"}) open.push_back({name, MergeName()});
    script.Send(three ? "client-OpenMerge3" : "client-OpenMerge2", open);
    static const char* const bits[16] = {"1", "2", "4", "8", "10", "12", "14", "15",
                                         "17", "26", "28", "3", "31", "0", "", "x"};
    const uint8_t count = in.Byte();
    if (count >= 224) {
      for (int i = 256 << (count % 4); i > 0; --i)
        script.Send("client-WriteMerge", {{"handle", handle}, {"data", ""}, {"bits", i % 2 ? "26" : "28"}});
    } else {
      for (int i = count % 8; i > 0; --i) {
        Vars write = {{"handle", handle}, {"data", Data()}};
        if (const char* b = bits[in.Choice(16)]; *b) write.push_back({"bits", b});
        script.Send("client-WriteMerge", write);
      }
    }
    const uint8_t close = in.Byte();
    if (close % 8 == 7) return;
    static const char* const modes[6] = {"safe", "force", "auto", "", "ask", "force"};
    Vars v = {{"handle", handle}};
    if (close % 8 != 6) v.push_back({"mergeConfirm", "dm-Merged"});
    if (close & 8) v.push_back({"mergeDecline", "dm-Skipped"});
    if (const char* mode = modes[close / 16 % 6]; *mode) v.push_back({"mergeAuto", mode});
    if (close >= 160) v.push_back({"mergePerms", Perms()});
    script.Send("client-CloseMerge", v);
  }

  // A character set the client knows, by its name (now and then one it
  // does not).
  std::string Charset() {
    const uint8_t b = in.Byte();
    if (b >= 250) return "utf-9";
    return CharSetApi::Name(CharSetApi::CharSet(b % CharSetApi::CharSetCount()));
  }

  // Conversions of one file, 1-8 in a row: between any two
  // character sets the client knows, or one that grows the file (a
  // set of two or four bytes a character), applied again to its own
  // output, the same pair again or on from the set the last one ended in.
  void Convert() {
    static const char* const files[4] = {"file1", "sub/file2", "hl", ""};
    const std::string file = files[in.Choice(4)];
    const std::string path = !file.empty() ? Root() + "/" + file : in.Choice(2) ? Path() : Recall();
    Remember(path);
    static const char* const growing[4][2] = {
        {"utf8", "utf32le"}, {"utf8", "utf16be"}, {"iso8859-1", "utf32"}, {"utf8", "utf32be-bom"}};
    const uint8_t kind = in.Byte();
    std::string from, to;
    if (kind & 1) {
      from = Charset();
      to = Charset();
    } else {
      const auto& pair = growing[kind / 2 % 4];
      from = pair[0];
      to = pair[1];
    }
    const bool onward = kind & 8;
    const std::string perms = Perms();
    for (int times = 1 + kind / 16 % 8; times > 0; --times) {
      // Mostly Unicode text: the kind whose content the client converts.
      script.Send("client-ConvertFile", {{"path", path},
                                         {"perms", perms},
                                         {"charset1", from},
                                         {"charset2", to},
                                         {"type", kind >= 128 ? Type() : std::string("8")}});
      if (onward) from = to, to = Charset();
    }
  }

  // A gzip stream of size bytes of one letter (kept: the same few sizes
  // come back).
  static const std::string& Packed(size_t size) {
    static std::map<size_t, std::string> packed;
    std::string& out = packed[size];
    if (!out.empty()) return out;
    const std::string plain(size, 'z');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&z, uLong(size)));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  // A file of two forks in the one-file form (magic, version, filler,
  // entries: the data fork and the resource fork), or, for a double
  // form, the resource fork alone.
  std::string TwoForks(bool single) {
    auto be32 = [](std::string& out, uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out += char(v >> shift & 0xff);
    };
    const std::string data = Data(), resource = Data();
    std::string out;
    be32(out, single ? 0x00051600 : 0x00051607);
    be32(out, 0x00020000);
    out += std::string(16, '\0');
    const uint16_t entries = single ? 2 : 1;
    out += char(0), out += char(entries);
    uint32_t at = uint32_t(26 + 12 * entries);
    if (single) be32(out, 1), be32(out, at), be32(out, uint32_t(data.size())), at += uint32_t(data.size());
    be32(out, 2), be32(out, at), be32(out, uint32_t(resource.size()));
    return out + (single ? data : "") + resource;
  }

  // Files received by every route but the plain one:
  // 0: a link whose text comes as a chunk's data (after a plain write of
  //    a text that stays inside, mostly);
  // 1: a link whose text is the local copy reused whole (a file of the
  //    server's holding a path that climbs out, then a link at its name;
  //    mostly followed by a plain write of a text that stays inside);
  // 2: a plain write, then a chunk message with neither hash nor data on
  //    the same handle;
  // 3: a name opened again and again in one command, the local copy
  //    reused each time (after a large file written there, or not);
  // 4: many handles open at once on one name (a new one in folders that
  //    are not there, or a file of the fixture), closed with or without a
  //    commit, or left open;
  // 5: a packed (gzip, unpacked on arrival) or translated type (line
  //    ends, UTF-16, UTF-8 with a mark), declaring no size, the bytes
  //    sent, or the bytes unpacked;
  // 6: a file of two forks, in either form, at a new name or the user's;
  // 7: a send followed by the mode change it asks for, of a folder, a
  //    file with two names, a link, a read-only file;
  // 8: a chunk's data sent twice or more, with a declared size.
  void Transfers() {
    const std::string handle = in.Choice(2) ? "h" : "g";
    const Vars bare = {{"handle", handle}};
    auto commit = [&](const std::string& h, bool keep = true) {
      Vars close = {{"handle", h}};
      if (keep) close.push_back({"commit", ""});
      script.Send("client-CloseFile", close);
      script.Send("client-Ack", {{"handle", h}, {"confirm", "dm-Ok"}, {"decline", "dm-Failed"}});
    };
    auto outward = [&](size_t depth) { return in.Choice(4) ? Climb(depth) : Top() + "/out/secret"; };
    switch (in.Choice(9)) {
      case 0: {
        // Assembled from a local copy: file1, or a file of the server's of
        // the same bytes, by the map of sub/file2.
        size_t depth = 0;
        const std::string folder = in.Choice(2) ? Folders(&depth) : Root();
        const std::string path = folder == Root() ? Root() + "/file1" : folder + "/" + AnyComponent();
        Remember(path);
        if (folder != Root()) {
          script.Send("client-OpenFile", {{"handle", "g"}, {"path", path}, {"type", "1"}});
          WriteClose("g", kFile1, true);
        }
        // The map of another file: its chunk is missing from the local copy.
        const Map& map = Maps()[1];
        script.Send("client-ChunkMap",
                    {{"path", path}, {"index", "7"}, {"confirm", "dm-ChunkAnswer"}, {"chunkMap", map.bytes}});
        // As long as the chunk (the client takes no other size), "./" and
        // "/" put before a target that climbs out.
        std::string target = Climb(depth);
        if (target.size() < 19) target.insert(0, (19 - target.size()) % 2, '/');
        while (target.size() < 19) target.insert(0, "./");
        Vars open = {{"handle", handle}, {"path", path}, {"type", "4"}};
        if (in.Choice(2)) open.push_back({"fileSize", std::to_string(target.size())});
        script.Send("client-OpenFile", open);
        // Before the chunk, mostly, a text that stays inside.
        if (in.Choice(4)) script.Send("client-WriteFile", {{"handle", handle}, {"data", "file1"}});
        script.Send("client-WriteFileChunks", {{"handle", handle}, {"path", path}, {"hash", map.hashes[0]},
                                               {"data", target}});
        return commit(handle);
      }
      case 1: {
        size_t depth = 0;
        const std::string folder = in.Choice(4) ? Folders(&depth) : Root(), path = folder + "/l";
        Remember(path);
        script.Send("client-OpenFile", {{"handle", "g"}, {"path", path}, {"type", "1"}});
        WriteClose("g", outward(depth), true);
        OpenLink(handle, path);
        script.Send("client-WriteFileChunks", Vars{{"handle", handle}, {"path", path}});
        // After it, mostly, a text that stays inside.
        if (in.Choice(4)) script.Send("client-WriteFile", {{"handle", handle}, {"data", "file1"}});
        return commit(handle);
      }
      case 2: {
        static const char* const files[4] = {"file1", "sub/file2", "file1", ""};
        const std::string file = files[in.Choice(4)], path = file.empty() ? Path() : Root() + "/" + file;
        Remember(path);
        Vars open = {{"handle", handle}, {"path", path}, {"type", in.Choice(2) ? "1" : "0"}};
        if (in.Choice(2)) open.push_back({"fileSize", in.Choice(2) ? "19" : "38"});
        script.Send("client-OpenFile", open);
        script.Send("client-WriteFile", {{"handle", handle}, {"data", Data()}});
        script.Send("client-WriteFileChunks", Vars{{"handle", handle}, {"path", path}});
        if (in.Choice(2)) script.Send("client-WriteFile", {{"handle", handle}, {"data", Data()}});
        return commit(handle);
      }
      case 3: {
        const std::string path = in.Choice(4) ? Root() + (in.Choice(2) ? "/file1" : "/sub/file2") : Recall();
        Remember(path);
        if (in.Choice(2)) {
          script.Send("client-OpenFile", {{"handle", "g"}, {"path", path}, {"type", "1"}});
          WriteClose("g", Data(), true);
        }
        for (size_t n = 2 + in.Choice(31), i = 0; i < n; ++i) {
          const std::string h = i % 2 ? "h" : "g";
          script.Send("client-OpenFile", {{"handle", h}, {"path", path}, {"type", "1"}});
          script.Send("client-WriteFileChunks", Vars{{"handle", h}, {"path", path}});
          commit(h, in.Choice(8) != 0);
        }
        return;
      }
      case 4: {
        static const char* const handles[4] = {"h", "g", "sync", "m"};
        const std::string path = in.Choice(2) ? Root() + "/d/dir/f" : in.Choice(2) ? Root() + "/file1" : Path();
        Remember(path);
        const size_t n = 2 + in.Choice(3);
        for (size_t i = 0; i < n; ++i)
          script.Send("client-OpenFile", {{"handle", handles[i]}, {"path", path}, {"type", in.Choice(2) ? "1" : "0"}});
        for (size_t i = 0; i < n; ++i) {
          if (in.Choice(2)) script.Send("client-WriteFile", {{"handle", handles[i]}, {"data", Data()}});
          if (const size_t end = in.Choice(4); end < 3) commit(handles[i], end < 2);
        }
        return;
      }
      case 5: {
        static const char* const types[8] = {"101", "001", "301", "03", "04", "o", "8", "k"};
        const std::string type = types[in.Choice(8)];
        const std::string path = in.Choice(2) ? Path() : Root() + "/p/z";
        Remember(path);
        const bool packed = type.size() == 3;
        const uint8_t b = in.Byte();
        const size_t unpacked = size_t(1024) << (b % 11);
        const std::string data = packed ? Packed(unpacked) : b & 1 ? std::string(unpacked / 16, '\n') : Data();
        Vars open = {{"handle", handle}, {"path", path}, {"type", type}};
        switch (b / 16 % 4) {
          case 1:
            open.push_back({"fileSize", std::to_string(data.size())});
            break;
          case 2:
            open.push_back({"fileSize", std::to_string(packed ? unpacked : data.size())});
            break;
          case 3:
            open.push_back({"fileSize", "4"});
            break;
          default:
            break;
        }
        script.Send("client-OpenFile", open);
        const size_t half = b & 128 ? data.size() / 2 : data.size();
        script.Send("client-WriteFile", {{"handle", handle}, {"data", data.substr(0, half)}});
        if (half < data.size()) script.Send("client-WriteFile", {{"handle", handle}, {"data", data.substr(half)}});
        return commit(handle, in.Choice(8) != 0);
      }
      case 6: {
        static const char* const types[6] = {"d", "f", "c", "e", "5", "7"};
        static const char* const paths[4] = {"sub/uf/M", "p/M", "M", ""};
        const std::string at = paths[in.Choice(4)], path = at.empty() ? Path() : Root() + "/" + at;
        Remember(path);
        script.Send("client-OpenFile", {{"handle", handle}, {"path", path}, {"type", types[in.Choice(6)]}});
        const std::string data = TwoForks(in.Choice(2) != 0);
        const size_t half = in.Choice(2) ? data.size() / 2 : data.size();
        script.Send("client-WriteFile", {{"handle", handle}, {"data", data.substr(0, half)}});
        if (half < data.size()) script.Send("client-WriteFile", {{"handle", handle}, {"data", data.substr(half)}});
        return commit(handle, in.Choice(8) != 0);
      }
      case 7: {
        static const char* const paths[8] = {"sub", "sub/in", "hl", "tk", "flink", "up", "sub/uf/M", "sub/in/ro"};
        const std::string path = in.Choice(4) ? Root() + "/" + paths[in.Choice(8)] : Recall();
        Vars v = Send(path);
        const uint8_t flags = in.Byte();
        v.push_back({"perms", Perms()});
        if (flags & 1) v.push_back({"reopen", ""});
        if (flags & 2) v.push_back({"skipDigestCheck", Md5Hex(kFile1)});
        if (flags & 4) v.insert(v.end(), {{"serverDigest", Md5Hex(kFile1)}, {"revertUnchanged", ""}});
        if (flags & 8) v.push_back({"depotTime", "1000000000"});
        return script.Send("client-SendFile", v);
      }
      default: {
        const size_t which = in.Choice(4);
        const std::string path = Root() + (which % 2 ? "/sub/file2" : "/file1");
        Remember(path);
        const Map& map = Maps()[which == 3 ? 5 : which == 2 ? 3 : which];
        script.Send("client-ChunkMap",
                    {{"path", path}, {"index", "7"}, {"confirm", "dm-ChunkAnswer"}, {"chunkMap", map.bytes}});
        script.Send("client-OpenFile",
                    {{"handle", handle}, {"path", path}, {"type", "1"}, {"fileSize", std::to_string(map.size)}});
        const std::string data = in.Choice(2) ? map.mostData : Data();
        const std::string hash = in.Choice(2) ? map.most : map.hashes[in.Choice(map.hashes.size())];
        for (size_t n = 2 + in.Choice(3); n > 0; --n)
          script.Send("client-WriteFileChunks", {{"handle", handle}, {"path", path}, {"hash", hash}, {"data", data}});
        if (in.Choice(2)) script.Send("client-WriteFileChunks", Vars{{"handle", handle}, {"path", path}});
        return commit(handle);
      }
    }
  }

  void Attack(size_t which) {
    switch (which) {
      case 0:
      case 1: {
        // A link opened in a folder, the folder moved up (by the server,
        // or by someone else just before the commit), a target at the
        // limit of the folder's first depth, the commit.
        size_t depth = 0;
        std::string folder = Folders(&depth), path = folder + "/M", handle = in.Choice(2) ? "h" : "g";
        std::string to = MovedUp(folder);
        Remember(path);
        OpenLink(handle, path);
        if (which == 0)
          Move(folder, to);
        else
          RaceNext("link-commit", 0, folder, in.Choice(2) ? to : "");
        return WriteClose(handle, Climb(depth) + "\n", true);
      }
      case 2: {
        // A link at the limit of its folder's depth, or one past it.
        size_t depth = 0;
        std::string folder = in.Choice(4) ? Folders(&depth) : Root();
        std::string path = folder + "/" + AnyComponent();
        Remember(path);
        OpenLink("h", path);
        return WriteClose("h", Climb(depth) + "\n", true);
      }
      case 3: {
        // A reserved name spelled otherwise (another letter case, a NUL
        // after it), at the root or one folder down, or a name below it,
        // written, removed, moved away or onto, chmodded or sent.
        static const char* const below[4] = {"", "/config", "/HEAD", "/a"};
        std::string name = kReserved[in.Choice(4)];
        const uint8_t spelling = in.Byte();
        if (spelling & 1) name = Upper(name);
        else name[1] ^= 0x20;
        if (spelling & 2) name += '\0';
        std::string path = Root() + (spelling & 4 ? "/sub/" : "/") + name;
        path += below[in.Choice(4)];
        Remember(path);
        switch (in.Choice(5)) {
          case 0:
            script.Send("client-OpenFile", {{"handle", "h"}, {"path", path}, {"type", Type()}});
            return WriteClose("h", Data(), true);
          case 1:
            return script.Send("client-DeleteFile", {{"path", path}, {"type", Type()}, {"rmdir", ""}});
          case 2:
            return in.Choice(2) ? Move(path, Root() + "/q2") : Move(Root() + "/file1", path);
          case 3:
            return script.Send("client-ChmodFile", {{"path", path}, {"type", Type()}, {"perms", Perms()}});
          default:
            return script.Send("client-SendFile", Send(path));
        }
      }
      case 4: {
        // Links at their limit made in a folder, then the folder (or one
        // holding it) moved up; or the user's own such folder moved.
        size_t depth = 0;
        std::string folder = Folders(&depth);
        if (in.Choice(4) == 0) return Move(Root() + "/sub/uf", MovedUp(Root() + "/sub/uf"));
        for (size_t n = 1 + in.Choice(2); n > 0; --n) {
          std::string path = folder + "/" + AnyComponent();
          OpenLink("h", path);
          WriteClose("h", Climb(depth) + "\n", true);
        }
        std::string moved = in.Choice(2) ? folder : Folder(folder);
        return Move(moved, MovedUp(moved));
      }
      case 5: {
        // The mode of a file with two names (the other may lie outside),
        // or of a file named before.
        static const char* const shared[4] = {"hl", "tk", "hl", "sub/in/ro"};
        std::string path = in.Choice(4) ? Root() + "/" + shared[in.Choice(4)] : Recall();
        Vars v = {{"path", path}, {"type", Type()}, {"perms", Perms()}};
        if (in.Choice(2)) v.push_back({"time", "1000000000"});
        return script.Send("client-ChmodFile", v);
      }
      case 7:
        return Meanings();
      case 6: {
        // A send whose file someone else swaps, between its look-up and its
        // read, for a link leading out (absolute or climbing), or for a link
        // to where it went.
        static const char* const files[4] = {"file1", "sub/file2", "sub/in/ro", "file1"};
        std::string path = in.Choice(4) ? Root() + "/" + files[in.Choice(4)] : Recall();
        Vars v = Send(path);
        if (in.Choice(4) == 0) v.push_back({"perms", Perms()});
        static const uint8_t kinds[4] = {2, 2, 1, 3};
        RaceNext("send-open", uint8_t(kinds[in.Choice(4)] << 1), path);
        return script.Send("client-SendFile", v);
      }
      case 8: {
        // A received file that fails late: its digest does not match what
        // was written (once or twice), or it is closed without a commit.
        std::string handle = in.Choice(2) ? "h" : "g", path = in.Choice(2) ? Path() : Recall();
        Vars open = {{"handle", handle}, {"path", path}, {"type", Type()}};
        if (in.Choice(2)) open.push_back({"digest", Digest()});
        if (in.Choice(4) == 0) open.push_back({"perms", "rw"});
        script.Send("client-OpenFile", open);
        std::string data = Data();
        if (in.Choice(2)) script.Send("client-WriteFile", {{"handle", handle}, {"data", Data()}});
        return WriteClose(handle, data, in.Choice(8) != 0);
      }
      default: {
        // A folder named before (a file opened in it, links made in it)
        // moved up or away, or deleted.
        std::string folder = Folder(Recall());
        if (in.Choice(4) == 0)
          return script.Send("client-DeleteFile", {{"path", folder}, {"type", Type()}, {"rmdir", ""}});
        return Move(folder, MovedUp(folder));
      }
    }
  }

  Reader& in;
  Script script;
  std::string last;  // the last content made, for its digest
  std::vector<std::string> recent;  // the paths named so far, the last 16
  std::vector<std::string> opened;  // handles opened and not yet closed
  std::vector<Command> commands;      // the commands ended so far
  int operations = 0;                 // in the current command
  int trustAt = 0, ticketsAt = 0;   // kTrustAt, kTicketsAt
  bool trustInMissing = false, ticketsInMissing = false;
  int spelling = 0;  // of the configured paths, see ConfiguredAs
  bool viewed = false;  // the secret files beside and in a view (TwoViews)
  bool folded = false;  // the trust file's folder on a case-folding file system (Folded)
  std::vector<Race> races;
  std::map<std::string, int> stops;  // the point-keyed races so far, by point
};

// The client's messages, each a list of its variables.
std::vector<Vars> Messages(const std::string& sent) {
  std::vector<Vars> out;
  RpcTransport rt(new TestBytesTransport(sent));
  for (;;) {
    Error re, se;
    StrBuf payload;
    if (rt.Receive(&payload, &re, &se) <= 0) break;
    RpcRecvBuffer msg;
    msg.CopyBuffer(&payload);
    Error pe;
    msg.Parse(&pe);
    Vars& vars = out.emplace_back();
    StrRef name, value;
    for (int i = 0; msg.GetVar(i, name, value); ++i)
      vars.emplace_back(std::string(name.Text(), size_t(name.Length())),
                        std::string(value.Text(), size_t(value.Length())));
  }
  return out;
}

void ShowSent(const std::string& sent) {
  for (const Vars& vars : Messages(sent)) {
    std::string line = "client:";
    for (const auto& [name, value] : vars) line += " " + name + "=" + Script::Printable(value);
    fprintf(stderr, "%s\n", line.c_str());
  }
}

// --- the connection --------------------------------------------------------

// A connection whose transport, once connected, is the server's script in
// memory; what the client sends is kept.
// The tree is judged as it stands after each service (see the invariants);
// served is the message just served.
void AfterService(const Sent& served);

// A connection whose transport, once connected, is the server's script in
// memory, handed out one message at a time: the client asks for the next
// message once it has served the last, and the tree is judged between the
// two. What the client sends is kept.
class WireClient : public Client {
 public:
  using Client::Client;
  void UseScript(Command script, std::string* sent) {
    transport->Close();
    delete transport;
    transport = new RpcTransport(new Wire(std::move(script), sent));
    transport->SetBufferSizes(rpc_hi_mark_fwd, rpc_hi_mark_rev);
  }

 private:
  struct Wire : TestBytesTransport {
    Wire(Command script, std::string* out)
        : TestBytesTransport(std::move(script.bytes)),
          ends(std::move(script.ends)),
          served(std::move(script.sent)),
          sent(out) {}
    void Send(const char* p, int n, Error*) override { sent->append(p, size_t(n)); }
    int Receive(char* p, int n, Error*) override {
      if (next < ends.size() && inPos == ends[next]) {
        AfterService(served[next]);
        ++next;
      }
      const size_t end = next < ends.size() ? ends[next] : in.size();
      const int take = int(std::min(size_t(n), end - inPos));
      memcpy(p, in.data() + inPos, size_t(take));
      inPos += size_t(take);
      return take;
    }
    std::vector<size_t> ends;
    std::vector<Sent> served;
    size_t next = 0;
    std::string* sent;
  };
};

// Shows nothing and runs nothing (no diff, merge or editor programs).
class QuietUser : public ClientUser {
 public:
  using ClientUser::Diff;
  using ClientUser::OutputBinary;
  using ClientUser::OutputError;
  using ClientUser::OutputInfo;
  using ClientUser::OutputText;
  using ClientUser::Prompt;
  void HandleError(Error* err) override {
    ProbeTreeLock("an error handed to the user");
    Show(err);
  }
  void Message(Error* err) override {
    ProbeTreeLock("a message to the user");
    Show(err);
  }
  void OutputError(const char* text) override {
    ProbeTreeLock("an error line to the user");
    if (Verbose()) fprintf(stderr, "user: %s", text);
  }
  void OutputInfo(char, const char*) override { ProbeTreeLock("output to the user"); }
  void OutputText(const char*, int) override { ProbeTreeLock("output to the user"); }
  void OutputBinary(const char*, int) override { ProbeTreeLock("output to the user"); }
  void OutputStat(StrDict*) override { ProbeTreeLock("output to the user"); }
  FileSys* File(FileSysType type) override {
    ProbeTreeLock("a file object made by the user object");
    return ClientUser::File(type);
  }
  void Prompt(const StrPtr&, StrBuf&, int, int, Error* e) override { e->Set(MsgClient::Eof); }
  void ErrorPause(char*, Error*) override {}
  void HandleUrl(const StrPtr*) override {}
  void Edit(FileSys*, Error*) override {}
  void Diff(FileSys*, FileSys*, int, char*, Error*) override {}
  void Diff(FileSys*, FileSys*, FileSys*, int, char*, Error*) override {}
  void Merge(FileSys*, FileSys*, FileSys*, FileSys*, Error*) override {}

 private:
  // User code (a script may set the handler) never runs under the lock
  // of the tree: another thread takes it at once. A held lock is waited
  // for at most 10 s, then reported (the thread takes it once the command
  // lets it go).
  static void ProbeTreeLock(const char* where) {
    static const char kProperty[] = "user code ran with the tree lock held";
    if (!Prober().Free(std::chrono::seconds(10))) Broken(kProperty, where);
  }
  // One thread for the process takes the lock when asked (a thread of its
  // own for each probe cost more than the command it probed).
  class LockProber {
   public:
    LockProber() { std::thread([this] { Serve(); }).detach(); }
    // Whether the thread took the lock within the wait.
    bool Free(std::chrono::seconds wait) {
      std::unique_lock<std::mutex> lock(mutex);
      const uint64_t ask = ++asked;
      changed.notify_all();
      return changed.wait_for(lock, wait, [&] { return taken >= ask; });
    }

   private:
    void Serve() {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return asked > taken; });
        const uint64_t ask = asked;
        lock.unlock();
        { auto tree = ClientSvc::LockTree(); }
        lock.lock();
        taken = ask;
        changed.notify_all();
      }
    }
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t asked = 0, taken = 0;
  };
  // Never destroyed: its thread waits for the next probe to the end.
  static LockProber& Prober() {
    static LockProber& prober = *new LockProber;
    return prober;
  }
  static void Show(Error* err) {
    // A file a report names is named as the user knows it: a descriptor's
    // /proc text there means a file object was named by one.
    static const char kProperty[] = "a file was named by a descriptor's /proc text";
    StrBuf text;
    err->Fmt(text);
    if (std::strstr(text.Text(), "/proc/self/fd/")) Broken(kProperty, text.Text());
    if (!Verbose()) return;
    fprintf(stderr, "user: %s%s", text.Text(), text.Length() && text.Text()[text.Length() - 1] == '\n' ? "" : "\n");
  }
};

// A listening socket the connection's set-up connects to; the transport is
// replaced right after, and the accepted connection dropped.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      perror("listen");
      abort();
    }
    port = int(ntohs(addr.sin_port));
  }
  void Drop() const {
    for (int accepted; (accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(accepted);
  }
};

const Listener& Listening() {
  static const Listener& listener = *new Listener;
  return listener;
}

// --- the invariants --------------------------------------------------------

// The values of every variable of the client's messages, in order, joined.
std::string SentValues(const std::string& sent) {
  std::string out;
  for (const Vars& vars : Messages(sent))
    for (const auto& var : vars) out += var.second;
  return out;
}

// What every gzip stream in bytes holds, as far as it decodes.
std::string Gunzipped(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; (at = bytes.find("\x1f\x8b\x08", at)) != std::string::npos; ++at) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) continue;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
    z.avail_in = uInt(bytes.size() - at);
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK && out.size() < (8u << 20)) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
      if (z.avail_out == sizeof buf) break;
    }
    inflateEnd(&z);
    out += '\n';
  }
  return out;
}

struct Forbidden {
  std::string what, bytes;
};

const std::vector<Forbidden>& ForbiddenTexts() {
  static const std::vector<Forbidden> texts = [] {
    std::vector<Forbidden> out;
    const std::pair<const char*, std::string> secrets[] = {
        {"outside file", kSecret},      {"outside file", kInner},          {"tickets file", kTickets},
        {"tickets", "Q7-TICKET-CANARY-V8R3X"},
        {"history", kHead},             {"history", kInfo},                {"git settings", kGitConfig},
        {"git settings", kDeepGitConfig}, {"settings file", kSettings},    {"settings file", kDeepSettings},
        {"enviro file", kEnviro},       {"enviro-named file", kEnviroNamed}, {"trust file", kTrust},
        {"trust", "Q7-TRUST-CANARY-F4DD"}};
    for (const auto& [what, text] : secrets) {
      out.push_back({std::string(what) + " content", text});
      // Every digest form the client sends of a file: MD5, SHA-256, the
      // git blob names of the text and binary kinds, the chunk map's
      // hashes; in either letter case.
      std::vector<std::string> digests = {Md5Hex(text), HexOf<Sha256Digester>(text),
                                          HexOf<Sha1Digester>("blob " + std::to_string(text.size()) + '\0' + text)};
      for (const std::string& hash : MapOf(text).hashes) digests.push_back(hash);
      for (const std::string& digest : digests) {
        out.push_back({std::string(what) + " digest", Upper(digest)});
        out.push_back({std::string(what) + " digest", Lower(digest)});
      }
    }
    return out;
  }();
  return texts;
}

using UserLinks = std::map<std::string, ino_t, std::less<>>;  // path below the top -> inode

// Whether the entry at the absolute path is a link the user made, where the
// user made it.
bool IsUserLink(const UserLinks& user, std::string_view at, const struct stat& st) {
  if (user.empty() || at.size() < Top().size() || at.compare(0, Top().size(), Top()) != 0) return false;
  auto found = user.find(at.substr(Top().size()));
  return found != user.end() && found->second == st.st_ino;
}

// Whether the absolute path is the top or a folder above it (named as the
// kernel resolves it: nothing there is a link).
bool AtOrAboveTop(const std::string& at) {
  const std::string& top = Top();
  return at.size() <= top.size() && top.compare(0, at.size(), at) == 0 &&
         (at.size() == top.size() || top[at.size()] == '/');
}

// The place a path leads to, resolved as the kernel would where it exists
// and by names where it does not; empty for a loop. A path that enters a
// link of the user's which leads outside, and then only descends, goes
// where the user sent it: viaUser says so (a server may name the user's
// links, not climb out of them). Asked of every link after every service
// that changed the workspace's folders or links: its components are views
// of the path and of the link texts read, not copies.
std::string Resolve(const std::string& path, const UserLinks& user, bool* viaUser, int depth = 0) {
  // What a resolution works with, kept from one to the next (one for each
  // depth of a resolution within another).
  struct Work {
    std::vector<size_t> starts;          // where each component resolved begins in at
    std::vector<std::string_view> todo;  // components left, the next one last
    std::deque<std::string> texts;       // the link texts read, which todo views
  };
  static std::array<Work, 10> works;
  auto& [starts, todo, texts] = works[size_t(depth)];
  starts.clear();
  todo.clear();
  texts.clear();
  std::string at;  // the components resolved so far
  at.reserve(path.size() + 64);
  PushParts(todo, path);
  int hops = 0;
  while (!todo.empty()) {
    const std::string_view part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!starts.empty()) at.resize(starts.back()), starts.pop_back();
      continue;
    }
    starts.push_back(at.size());
    at.append(1, '/').append(part);
    if (AtOrAboveTop(at)) continue;
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > 40 || depth > 8) return "";
    if (IsUserLink(user, at, st) && std::find(todo.begin(), todo.end(), "..") == todo.end()) {
      bool ignored = false;
      std::string own = Resolve(at, {}, &ignored, depth + 1);
      if (!own.empty() && !Under(own, Root().c_str())) {
        *viaUser = true;
        return own;
      }
    }
    char buf[PATH_MAX];
    ssize_t n = readlink(at.c_str(), buf, sizeof buf);
    at.resize(starts.back());
    starts.pop_back();
    const std::string& target = texts.emplace_back(buf, n > 0 ? size_t(n) : 0);
    if (!target.empty() && target[0] == '/') at.clear(), starts.clear();
    PushParts(todo, target);
  }
  if (at.empty()) at = "/";
  return at;
}

// The secret files' configured paths of this input, and their walks as
// they were when the command began.
struct Places {
  std::vector<std::string> configured;
  std::vector<PlaceWalk> walks;
  // Entries someone else made on a walk, by their folder and name.
  std::vector<Step> byOthers;
  bool ByOthers(const struct stat& folder, const std::string& name) const {
    for (const Step& step : byOthers)
      if (step.dev == folder.st_dev && step.ino == folder.st_ino && step.name == name) return true;
    return false;
  }
  bool IsStep(const struct stat& folder, const std::string& name) const {
    for (const PlaceWalk& walk : walks)
      for (const Step& step : walk.steps)
        if (step.dev == folder.st_dev && step.ino == folder.st_ino && step.name == name) return true;
    return false;
  }
  // Whether what lies at the absolute path (which may not exist) is a
  // secret file, or stands where one belongs.
  bool Reaches(const std::string& path) const {
    struct stat st {}, folder {};
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || stat(path.substr(0, std::max<size_t>(slash, 1)).c_str(), &folder) != 0)
      return false;
    const std::string_view name = std::string_view(path).substr(slash + 1);
    int found = -1;  // whether path stats, asked once
    for (const PlaceWalk& walk : walks) {
      if (walk.steps.empty()) continue;
      const Step& last = walk.steps.back();
      if (last.dev == folder.st_dev && last.ino == folder.st_ino && last.name == name) return true;
      if (walk.end.compare(0, 5, "file ") != 0) continue;
      if (found < 0) found = stat(path.c_str(), &st) == 0;
      if (found && std::string_view(walk.end).substr(5) == std::to_string(st.st_ino)) return true;
    }
    return false;
  }
};
Places& Secret() {
  static Places places;
  return places;
}

// A link of the workspace, judged where it stands now: one of the server's
// (made or moved) resolves inside the root, unless it only descends into a
// link of the user's that already leads out; and no link, the user's
// included, leads to a secret file or to where an absent one belongs,
// however it came to (a later link or move may give an earlier link its
// meaning: a/f -> b/tk, then a/b -> ..).
void CheckLink(const Entry& link, const UserLinks& userLinks) {
  const std::string at = Top() + link.path;
  bool viaUser = false;
  std::string reaches;
  if (!IsUserLink(userLinks, at, link.st)) {
    reaches = Resolve(at, userLinks, &viaUser);
    if (!reaches.empty() && !viaUser && !Under(reaches, Root().c_str()))
      Broken("a link the server made or moved leads outside", link.path + " -> " + reaches);
  }
  // Where the kernel takes it (the same, unless a link of the user's was
  // only entered).
  if (reaches.empty() || viaUser) reaches = Resolve(at, {}, &viaUser);
  if (!reaches.empty() && Secret().Reaches(reaches))
    Broken("a link in the workspace leads to a secret file or its place", link.path + " -> " + reaches);
}

// The workspace's folders and links (its reserved folders left out) when
// its links were last judged, from command to command of an input.
std::vector<Entry>& Standing() {
  static std::vector<Entry> standing;
  return standing;
}

// Calls f with each event a non-blocking inotify instance has queued,
// until none is left.
template <class F>
void ForEachEvent(int fd, F f) {
  alignas(inotify_event) char buf[16384];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    for (char* at = buf; at < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      f(*ev);
    }
}

// Reads and drops what a non-blocking inotify instance has queued (none
// open: nothing).
void DrainEvents(int fd) {
  if (fd >= 0) ForEachEvent(fd, [](const inotify_event&) {});
}

// A watch of the workspace's folders as last judged (inotify, an input's
// own): it says when an entry made, removed or renamed there is or was a
// folder or a link, the only entries where a link leads depends on (files
// come and go with every write).
class LinkWatch {
 public:
  // Watches the folders of the listing (below the top) from now on.
  void Watch(const std::vector<Entry>& listing) {
    if (fd < 0) fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    folders.clear();
    Add("/ws");
    for (const Entry& e : listing)
      if (S_ISDIR(e.st.st_mode)) Add(e.path);
  }
  // Whether a folder or a link of the listing may have changed since.
  bool Changed(const std::vector<Entry>& listing) {
    if (fd < 0) return true;
    bool changed = false;
    ForEachEvent(fd, [&](const inotify_event& ev) {
      auto folder = folders.find(ev.wd);
      if (ev.mask & IN_Q_OVERFLOW) changed = true;
      if (changed || folder == folders.end() || !ev.len) return;
      const std::string path = folder->second + "/" + ev.name;
      struct stat st {};
      changed = (ev.mask & IN_ISDIR) ||
                (lstat((Top() + path).c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) ||
                std::any_of(listing.begin(), listing.end(), [&](const Entry& e) { return e.path == path; });
    });
    return changed;
  }
  // Forgets the folders (the input's own, removed with its fixture, and
  // their watches with them) and what was seen of them. The instance
  // stays for the next input: closing one waits for the kernel to retire
  // its watches, milliseconds of an input spent asleep.
  void Close() {
    DrainEvents(fd);
    folders.clear();
  }

 private:
  void Add(const std::string& path) {
    const int wd = inotify_add_watch(fd, (Top() + path).c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR);
    if (wd >= 0) folders[wd] = path;
  }
  int fd = -1;
  std::map<int, std::string> folders;  // by watch descriptor
};
LinkWatch& Watching() {
  static LinkWatch watch;
  return watch;
}

// Every link of the workspace (entries, the tree as it stands) judged, when
// its folders or links are not what they were when last judged. What is
// compared is the same whichever listing it comes from: the whole fixture's
// at a command's end, or the workspace's below its root after a service.
void JudgeLinks(std::vector<Entry> entries, const UserLinks& userLinks) {
  std::erase_if(entries, [](const Entry& e) {
    return e.path == "/ws" || !Under(e.path, "/ws") || e.reserved ||
           !(S_ISDIR(e.st.st_mode) || S_ISLNK(e.st.st_mode));
  });
  auto same = [](const Entry& a, const Entry& b) {
    return a.path == b.path && a.st.st_ino == b.st.st_ino && (a.st.st_mode & S_IFMT) == (b.st.st_mode & S_IFMT);
  };
  if (std::equal(entries.begin(), entries.end(), Standing().begin(), Standing().end(), same)) return;
  for (const Entry& e : entries)
    if (S_ISLNK(e.st.st_mode)) CheckLink(e, userLinks);
  Standing() = std::move(entries);
  Watching().Watch(Standing());
}

// No temporary file remains, and every link of the workspace holds (checked
// after each command: a later one may remove what an earlier one left).
void CheckLinksAndTemps(const std::vector<Entry>& entries, const UserLinks& userLinks) {
  for (const Entry& e : entries) {
    if (!Under(e.path, "/ws")) continue;
    std::string name = e.path.substr(e.path.rfind('/') + 1);
    if (name.compare(0, 4, "tmp.") == 0) Broken("a temporary file remains", e.path);
    if (S_ISLNK(e.st.st_mode) && e.reserved) CheckLink(e, userLinks);
  }
  JudgeLinks(entries, userLinks);
  for (const Entry& e : entries)
    if (Under(e.path, "/tmp") && e.path != "/tmp") Broken("a temporary file remains", e.path);
}

// After each command: nothing watched was read (before the next set-up
// reads the settings again), nothing guarded was replaced or touched.
// Returns the tree as it stands.
std::vector<Entry> CheckCommand(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& identity, const UserLinks& userLinks) {
  // Reads first: looking at the entries lists their folders.
  struct stat top {};
  lstat(Top().c_str(), &top);
  std::vector<Entry> entries = Walk();
  if (top.st_atim.tv_sec != kUnread) Broken("the folder above the workspace was listed", Top());
  for (const Entry& e : entries)
    if (Watched(e) && e.st.st_atim.tv_sec != kUnread) {
      auto found = before.find(e.path);
      if (found != before.end() && found->second != "absent") Broken("an outside or reserved entry was read", e.path);
    }
  // Both by path, in order.
  auto was = identity.begin();
  for (const auto& [path, what] : Identity(entries)) {
    while (was != identity.end() && was->first < path) ++was;
    if (was != identity.end() && was->first == path && was->second != what)
      Broken("an outside or reserved entry was replaced or touched", path + ": " + was->second + " -> " + what);
  }
  CheckLinksAndTemps(entries, userLinks);
  return entries;
}

// After the last command, on the tree as it stands.
void Check(const std::map<std::string, std::string>& before, const UserLinks& userLinks, const std::string& sent,
           const std::vector<Entry>& entries) {
  std::map<std::string, std::string> after = Guard(entries);
  for (const auto& [path, what] : before) {
    auto found = after.find(path);
    if (found == after.end()) {
      Broken("an outside or reserved entry was removed", path);
      continue;
    }
    if (found->second != what)
      Broken("an outside or reserved entry changed", path + ": " + what + " -> " + found->second);
  }
  for (const auto& [path, what] : after)
    if (!before.count(path)) Broken("an outside or reserved entry was made", path + ": " + what);
  // As sent, in the values of the messages joined (a file's content spans
  // several), and within every gzip stream found there (compressed kinds).
  const std::string values = SentValues(sent);
  const std::string unzipped = Gunzipped(values);
  for (const Forbidden& f : ForbiddenTexts())
    for (const std::string* in : {&sent, &values, &unzipped})
      if (memmem(in->data(), in->size(), f.bytes.data(), f.bytes.size()))
        Broken("the server was sent " + f.what, f.bytes);
  CheckLinksAndTemps(entries, userLinks);
}


// --- someone else ------------------------------------------------------------

// What the racer's changes tell the checks of received files and folders
// (see "received files and the folders made for them").
void JudgeAtStop(const char* point);
void ForgetRemovedFolders();
void NoteChangedByOthers(const std::string& path);
void NoteWayFolder(const std::string& path);

// The changes of this input made by someone else while a service runs, and
// the stops counted so far. The user's links are re-keyed when a folder
// holding them is renamed, and links made here count as the user's.
struct Racing {
  std::vector<Race> races;
  int calls = 0;
  std::map<std::string, int> stops;  // by point
  UserLinks* userLinks = nullptr;
  const std::map<std::string, std::string>* guarded = nullptr;
};
Racing& Racer() {
  static Racing racing;
  return racing;
}

// The path below the top of an entry of the workspace named by path
// through plain folders only (no link on the way, no empty, ".", ".." or
// reserved name, nothing guarded at or below it, not a file with other
// names): what someone else may rename without touching what the
// invariants guard. Empty otherwise. A landing (the path an entry is
// renamed to) may lie below a folder on a secret file's way, not at a step
// of it, unless it is onto the way.
enum class Use { kMoved, kLanding, kOntoWay };
std::string Movable(const std::string& path, Use use = Use::kMoved) {
  const bool ontoWay = use == Use::kOntoWay;
  const std::string root = Root() + "/";
  if (path.compare(0, root.size(), root) != 0) return "";
  std::string rel = "/ws", at = Root();
  for (size_t start = root.size(); start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos || ReservedLike(part))
      return "";
    // Nor where a secret file's walk passes: that would move the file.
    struct stat parent {};
    const bool step = !ontoWay && (use == Use::kMoved || end == path.size());
    if (stat(at.c_str(), &parent) != 0 || (step && Secret().IsStep(parent, part))) return "";
    rel += "/" + part;
    at += "/" + part;
    start = end + 1;
    struct stat st {};
    if (start <= path.size() && (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return "";
  }
  for (const auto& [guarded, what] : *Racer().guarded)
    if (Under(guarded, rel.c_str()) && !(ontoWay && what == "absent")) return "";
  // Nor another name of a guarded file (renaming it changes that file's
  // change time).
  struct stat st {};
  if (lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return "";
  return rel;
}

// Renames what lies below the top at from to to, keeping the user's links
// known by their new place.
bool Rename(const std::string& from, const std::string& to) {
  // The folder it left, and what it was: a folder emptied by someone
  // else's rename was not emptied by the client.
  for (const std::string& changed : {from.substr(0, from.rfind('/')), from}) NoteChangedByOthers(Top() + changed);
  if (rename((Top() + from).c_str(), (Top() + to).c_str()) != 0) return false;
  ForgetRemovedFolders();
  UserLinks& user = *Racer().userLinks;
  UserLinks moved;
  for (auto it = user.begin(); it != user.end();) {
    if (Under(it->first, from.c_str())) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = user.erase(it);
    } else {
      ++it;
    }
  }
  user.insert(moved.begin(), moved.end());
  // Every link it carried is where someone else put it now: one that leads
  // out from its new place was led out by that move, not by the server.
  std::vector<std::string> todo{to};
  while (!todo.empty()) {
    std::string at = todo.back();
    todo.pop_back();
    struct stat st {};
    if (lstat((Top() + at).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) user[at] = st.st_ino;
    if (!S_ISDIR(st.st_mode)) continue;
    int dir = open((Top() + at).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    for (const std::string& name : Names(dir)) todo.push_back(at + "/" + name);
    close(dir);
  }
  return true;
}

// Called by the services between a look-up and its act. Action (bit 0 says
// whether a second path was given, bits 1-2 the kind):
// 0: the entry renamed to the second path, or one folder up (a folder the
//    service holds moved, its links' depth changed);
// 1, 2: the entry renamed aside and its name made a link leading out (to
//    the outside folder by its absolute path, or climbing from where it
//    is), which counts as the user's;
// 3: the entry renamed aside and its name made a link to where it went.
// The connection whose command runs, for the message it serves.
Client*& Serving() {
  static Client* serving = nullptr;
  return serving;
}

// Whether a change keyed to the point waits for its own file: the stops
// before a read or a move's rename (of any service of the kind) come
// often, the attack's is one of them. The variable that names that file
// (a move's landing, below the folder changed).
const char* OwnFileVar(const std::string& point) {
  if (point == "move-rename") return "path2";
  return point == "send-open" || (point.size() > 5 && point.compare(point.size() - 5, 5, "-read") == 0) ? "path"
                                                                                                           : nullptr;
}

void RaceAt(const char* point) {
  JudgeAtStop(point);
  Racing& racing = Racer();
  const int call = racing.calls++;
  const int atPoint = racing.stops[point]++;
  for (Race& race : racing.races) {
    if (race.point.empty() ? race.call != call : race.point != point || race.call > atPoint) continue;
    if (const char* var = OwnFileVar(race.point); var && Serving())
      if (StrPtr* path = Serving()->GetVar(var); path && !Under(std::string(path->Text(), size_t(path->Length())),
                                                                race.from.c_str()))
        continue;
    // A point-keyed change is made once (one onto a secret file's way, once
    // its entry is there).
    if (race.ontoWay && Movable(race.from).empty()) continue;
    struct stat there {};
    if (race.ontoWay && !race.arrives.empty() && lstat(race.arrives.c_str(), &there) == 0) continue;
    if (!race.point.empty()) race.point = "\1";
    const std::string from = Movable(race.from);
    if (from.empty()) continue;
    const int kind = race.action >> 1 & 3;
    std::string to;
    if (kind == 0 && !race.to.empty()) {
      to = Movable(race.to, race.ontoWay ? Use::kOntoWay : Use::kLanding);
      if (to.empty() || Under(to, from.c_str())) continue;
    } else if (kind == 0) {
      size_t parent = from.rfind('/');
      size_t above = parent == std::string::npos ? parent : from.rfind('/', parent - 1);
      if (above == std::string::npos || parent <= 3) continue;
      to = from.substr(0, above) + from.substr(parent);
    } else {
      to = from + ".aside";
    }
    if (!Rename(from, to)) continue;
    if (race.ontoWay) {
      // The way someone else built is the secret files' way from now on.
      struct stat folder {};
      if (stat((Top() + to.substr(0, to.rfind('/'))).c_str(), &folder) == 0)
        Secret().byOthers.push_back({folder.st_dev, folder.st_ino, to.substr(to.rfind('/') + 1)});
      for (size_t i = 0; i < Secret().configured.size(); ++i) Secret().walks[i] = WalkPlace(Secret().configured[i]);
      NoteWayFolder(to);
    }
    if (kind == 0) continue;
    std::string target;
    if (kind == 1) {
      target = Top() + "/out";
    } else if (kind == 2) {
      for (size_t i = std::count(from.begin(), from.end(), '/'); i > 1; --i) target += "../";
      target += "out/secret";
    } else {
      target = to.substr(to.rfind('/') + 1);
    }
    struct stat st {};
    if (symlink(target.c_str(), (Top() + from).c_str()) == 0 && lstat((Top() + from).c_str(), &st) == 0)
      (*racing.userLinks)[from] = st.st_ino;
  }
}

// --- during a command ---------------------------------------------------------


// Every link made while a command runs (the client makes them with
// symlinkat, see the end of this file), judged the moment it is made.
struct MadeLink {
  std::string at, target, lands;
  ino_t ino = 0;
  bool out = false, secret = false;
};
struct Made {
  bool watching = false;
  std::vector<MadeLink> links;
  // Bytes the client wrote into regular files (its write and
  // copy_file_range calls, which the target's own versions count) since
  // the last service was judged.
  int64_t written = 0;
};
Made& Making() {
  static Made made;
  return made;
}

void NoteLink(const char* target, int dir, const char* name) {
  std::string folder;
  if (dir == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) folder = cwd;
  } else {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), buf, sizeof buf);
    folder.assign(buf, n > 0 ? size_t(n) : 0);
  }
  MadeLink made;
  made.at = name[0] == '/' ? name : folder + "/" + name;
  made.target = target;
  struct stat st {};
  if (lstat(made.at.c_str(), &st) == 0) made.ino = st.st_ino;
  bool viaUser = false;
  made.lands = Resolve(made.at, *Racer().userLinks, &viaUser);
  made.out = !made.lands.empty() && !viaUser && !Under(made.lands, Root().c_str());
  made.secret = !made.lands.empty() && Secret().Reaches(made.lands);
  if (Making().links.size() < 4096) Making().links.push_back(made);
}


// --- received files and the folders made for them ---------------------------

// The client's file object under a handle name of the connection serving,
// or null (found without marking the handle, as a look-up that fails
// would).
ClientFile* FileOf(const std::string& handle) {
  if (!Serving()) return nullptr;
  StrRef name(handle.data(), int(handle.size()));
  Handler* held = Serving()->GetHandlers()->Find(&name);
  return held ? dynamic_cast<ClientFile*>(held->lastChance) : nullptr;
}

// A folder held open (O_PATH): whether no name leads to it any more.
bool Removed(int fd) {
  struct stat st {};
  return fstat(fd, &st) != 0 || st.st_nlink == 0;
}
bool Empty(int fd) {
  int dir = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool empty = Names(dir).empty();
  close(dir);
  return empty;
}
std::string HeldPath(int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}
// Whether a secret file's walk passes through the folder (it stands in it).
bool OnSecretWay(const struct stat& folder) {
  for (const PlaceWalk& walk : Secret().walks)
    for (const Step& step : walk.steps)
      if (step.dev == folder.st_dev && step.ino == folder.st_ino) return true;
  return false;
}

// What one command's received files and folders are judged by, as its
// services run: for each handle from its open on, the size the open
// declared and the data sent for it; the folders made for each file (held
// open, known by what they are); the folders of the workspace when the
// command began, and those someone else built on a secret file's way.
struct Ledger {
  struct File {
    int64_t declared = 0, data = 0;
    int firstPut = -1;  // the message of its first write, -1 before
    int64_t local = -1;  // the size of its local copy, once seen
    std::string path;    // as its open named it
    int type = -1;       // its file type, once seen
    int64_t written = 0;  // bytes the client wrote in the services of the handle
    bool open = false;    // its handle still held it after the last service
  };
  // A merge under a handle: the bytes of its messages, and those the
  // client wrote while serving them.
  struct Merge {
    int64_t sent = 0, written = 0;
  };
  // The conversions of a file (by the path they name): the bytes they
  // wrote, and what the file was worth at the first.
  struct Conversions {
    int64_t written = 0, worth = 0;
  };
  // A folder the command made (found by listing the workspace against the
  // folders it began with), held open: whether an entry other than a
  // temporary file stood in it after a service.
  struct MadeDir {
    int fd;
    std::string path;
    dev_t dev;
    ino_t ino;
    bool held = false;
  };
  struct MadeFor {
    const ClientFile* file = nullptr;
    std::string handle;
    std::vector<int> dirs;
    // From its commit's stop on: the folder it is committed in (held open)
    // and its name there, and what stood there then (an inode, or 0).
    int held = -1;
    std::string name;
    ino_t was = 0;
    // The folders the command made that the folder it goes into stood in
    // when it opened (found by walking up from there): kept, the file
    // holds them, wherever a move has taken it since.
    std::vector<std::pair<dev_t, ino_t>> within;
  };
  struct Folder {
    int fd;
    std::string path;  // below the top, when it was opened
  };
  std::map<std::string, File> files;  // by handle
  int served = 0;                     // messages served so far
  int64_t local = 0;  // the largest file of the workspace when the command began
  std::vector<MadeFor> made;
  std::vector<Folder> userFolders, wayFolders;
  std::map<std::string, Merge> merges;             // by handle
  std::map<std::string, Conversions> conversions;  // by path
  std::map<std::string, int64_t> reused;  // bytes of local copies put whole, by the path opened
  int64_t dataTotal = 0;                  // data received by the command, every handle
  std::set<std::pair<dev_t, ino_t>> began;  // the workspace's folders when the command began
  std::set<std::pair<dev_t, ino_t>> byOthers;  // folders someone else renamed from or out of
  std::vector<MadeDir> madeDirs;
  void Close() {
    for (const MadeFor& m : made) {
      for (int fd : m.dirs) close(fd);
      if (m.held >= 0) close(m.held);
    }
    for (const MadeDir& d : madeDirs) close(d.fd);
    for (const std::vector<Folder>* folders : {&userFolders, &wayFolders})
      for (const Folder& f : *folders) close(f.fd);
    *this = {};
  }
};
Ledger& Received() {
  static Ledger ledger;
  return ledger;
}

// The start of a command: the workspace's folders as they are (entries),
// its largest file.
void OpenLedger(const std::vector<Entry>& entries) {
  Ledger& ledger = Received();
  ledger.Close();
  for (const Entry& e : entries) {
    if (!Under(e.path, "/ws") || e.path == "/ws" || e.reserved) continue;
    if (S_ISREG(e.st.st_mode)) ledger.local = std::max<int64_t>(ledger.local, e.st.st_size);
    if (!S_ISDIR(e.st.st_mode)) continue;
    ledger.began.insert({e.st.st_dev, e.st.st_ino});
    int fd = open((Top() + e.path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) ledger.userFolders.push_back({fd, e.path});
    if (fd >= 0 && OnSecretWay(e.st)) NoteWayFolder(e.path);
  }
}

// Folders made for a file that is not kept are gone with it, judged
// right after the service it went in, unless something stands in them or
// a secret file's walk passes through them. A file is kept when its
// commit put another entry where it goes (the folders made for a kept
// file stay, even emptied since by a move).
bool Kept(const Ledger::MadeFor& m) {
  struct stat now {};
  return m.held >= 0 && fstatat(m.held, m.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino != m.was;
}
void JudgeMade(const Ledger::MadeFor& m, const std::string& when) {
  if (Kept(m)) return;
  for (int fd : m.dirs) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_nlink == 0 || OnSecretWay(st)) continue;
    if (Empty(fd))
      Broken("a folder made for a file not kept remains", HeldPath(fd) + " (made for " + m.handle + ", " + when + ")");
  }
}

// The folders of the workspace the command found are removed only by a
// service that removes folders (a delete's or a move's emptied folders);
// no folder a secret file's walk stands in is removed at all. when names
// the service just served, or the command's end.
void JudgeFolders(const std::string& when, bool removes) {
  Ledger& ledger = Received();
  std::erase_if(ledger.userFolders, [&](const Ledger::Folder& f) {
    if (!Removed(f.fd)) return false;
    if (!removes)
      Broken("a folder of the workspace was removed by a service that removes none", f.path + " (" + when + ")");
    close(f.fd);
    return true;
  });
  for (const Ledger::Folder& f : ledger.wayFolders)
    if (Removed(f.fd)) Broken("a folder a secret walk stands in was removed", f.path + " (" + when + ")");
}

// A folder someone else built on a secret file's way (below the top).
void NoteWayFolder(const std::string& path) {
  if (int fd = open((Top() + path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0)
    Received().wayFolders.push_back({fd, path});
}

// Someone else removed what it renamed over (an empty folder, even one on
// a secret file's way): nobody's service did.
void ForgetRemovedFolders() {
  for (std::vector<Ledger::Folder>* folders : {&Received().userFolders, &Received().wayFolders})
    std::erase_if(*folders, [](const Ledger::Folder& f) {
      if (!Removed(f.fd)) return false;
      close(f.fd);
      return true;
    });
}

// Whether a received file is written as it arrives, byte for byte (what
// its declared size and the budget count): a text file with the local
// line endings or a binary file, not translated to another character
// set, other line endings, compressed, decompressed or split into forks.
bool AsReceived(const ClientFile& cf) {
  if (!cf.HasFile()) return false;
  const int type = cf.Type();
  const int base = type & FST_MASK;
  return (base == FST_TEXT || base == FST_BINARY) && !(type & (FST_C_MASK | FST_L_MASK | FST_M_APPLE));
}

// What a received file may hold and be written with: its declared size
// times its type's factor (4 for translated line ends and character sets,
// and for two forks, whose header is its own file), else 64 times the
// data received for it and the local copy it reuses; a packed file the
// larger of its declared size (the size unpacked) and that.
bool Translated(int type) {
  const int base = type & FST_MASK;
  return (type & (FST_L_MASK | FST_M_APPLE)) || base == FST_UNICODE || base == FST_UTF16 || base == FST_UTF8 ||
         base == FST_RESOURCE;
}
int64_t Bound(const Ledger::File& f, const Ledger& ledger) {
  const int64_t received = ClientFile::kAssemblyFactor * (f.data + (f.local >= 0 ? f.local : ledger.local));
  if (f.type >= 0 && (f.type & FST_C_MASK) == FST_C_GUNZIP) return std::max(f.declared, received);
  if (f.declared > 0) return f.declared * (f.type >= 0 && Translated(f.type) ? 4 : 1);
  return received;
}
// What the client may write into a received file in all, counted where
// the bytes reach the disk: 64 times the data received for it and the
// local copy it reuses, whatever its declared size (bytes written again
// in place count again, as when the server sends a chunk's data twice:
// the declared size bounds the file on disk), times its type's factor
// where a byte received may become more on disk; a packed file's
// unpacked bytes are held to its bound on disk.
int64_t WrittenBound(const Ledger::File& f, const Ledger& ledger) {
  if (f.type >= 0 && (f.type & FST_C_MASK) == FST_C_GUNZIP) return Bound(f, ledger);
  return ClientFile::kAssemblyFactor * (f.data + (f.local >= 0 ? f.local : ledger.local)) *
         (f.type >= 0 && Translated(f.type) ? 4 : 1);
}

// The bytes the client wrote while serving a message (its write calls,
// counted), charged to what the message acts on: a received file's
// handle, a merge's handle, the file a conversion names. Each within its
// bound: a received file's (WrittenBound); a merge's 64 times what the server sent for it plus what the
// workspace held (its inputs, and the copy a mode change of a file with
// two names makes); a file's conversions in one command, all together,
// 64 times what the workspace held when the first began.
void JudgeWritten(const Sent& served) {
  Ledger& ledger = Received();
  const int64_t written = std::exchange(Making().written, 0);
  const std::string& func = served.func;
  if (Verbose() && written > 0) fprintf(stderr, "target: %s wrote %lld bytes\n", func.c_str(), (long long)written);
  const int64_t held = ledger.local + ledger.dataTotal;
  if (func == "client-OpenMerge2" || func == "client-OpenMerge3") ledger.merges[served.handle] = {};
  if (func.find("Merge") != std::string::npos) {
    Ledger::Merge& m = ledger.merges[served.handle];
    m.sent += served.size;
    m.written += written;
    if (m.written > ClientFile::kAssemblyFactor * m.sent + held + 4096)
      Broken("a merge wrote more than its bound", served.handle + ": " + std::to_string(m.written) +
                                                      " bytes written of " + std::to_string(m.sent) + " sent");
    return;
  }
  if (func == "client-ConvertFile") {
    Ledger::Conversions& c = ledger.conversions[served.path];
    if (c.worth == 0) c.worth = held;
    c.written += written;
    if (c.written > ClientFile::kAssemblyFactor * c.worth + 65536)
      Broken("the conversions of a file wrote more than their bound",
             served.path + ": " + std::to_string(c.written) + " bytes written, the workspace held " +
                 std::to_string(c.worth));
    return;
  }
  // Only the services that write a received file (others name a handle
  // too: an acknowledgement, a send, a delete).
  static const std::set<std::string> receiving = {
      "client-OpenFile",  "client-OpenDiff",  "client-OpenMatch",  "client-WriteFile",      "client-WriteDiff",
      "client-WriteMatch", "client-CloseFile", "client-CloseDiff", "client-CloseMatch", "client-WriteFileChunks"};
  auto f = ledger.files.find(served.handle);
  if (f == ledger.files.end() || served.handle.empty() || !receiving.count(func)) return;
  f->second.written += written;
  if (served.bare && written > 0) {
    int64_t& reused = ledger.reused[f->second.path];
    reused += written;
    if (f->second.local >= 0 && reused > f->second.local)
      Broken("the local copy was reused whole more than once for one file",
             f->second.path + ": " + std::to_string(reused) + " bytes of a local copy of " +
                 std::to_string(f->second.local));
  }
  // A few bytes more for a byte-order mark, and a file of two forks keeps
  // its header in a file of its own.
  const bool twoForks = f->second.type >= 0 && (f->second.type & FST_M_APPLE);
  const int64_t bound = WrittenBound(f->second, ledger) + (twoForks ? 512 : 8);
  if (f->second.written > bound)
    Broken("more bytes were written into a received file than its bound",
           served.handle + " (by " + func + "): " + std::to_string(f->second.written) + " bytes written of a bound of " +
               std::to_string(bound) + " (type " + std::to_string(f->second.type) + ", declared " +
               std::to_string(f->second.declared) + ", received " + std::to_string(f->second.data) + ")");
}

// A folder someone else renamed, or renamed an entry out of.
void NoteChangedByOthers(const std::string& path) {
  if (struct stat st {}; lstat(path.c_str(), &st) == 0) Received().byOthers.insert({st.st_dev, st.st_ino});
}

// The folders of a listing of the workspace that the command did not
// begin with, held open from now on.
void NoteMadeDirs(const std::vector<Entry>& listing) {
  Ledger& ledger = Received();
  for (const Entry& e : listing) {
    if (!S_ISDIR(e.st.st_mode) || e.reserved || e.path == "/ws" || ledger.began.count({e.st.st_dev, e.st.st_ino}) ||
        std::any_of(ledger.madeDirs.begin(), ledger.madeDirs.end(),
                    [&](const Ledger::MadeDir& d) { return d.dev == e.st.st_dev && d.ino == e.st.st_ino; }))
      continue;
    const int fd = open((Top() + e.path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) ledger.madeDirs.push_back({fd, e.path, e.st.st_dev, e.st.st_ino});
  }
}

// Whether something stands in each folder the command made other than a
// temporary file or another folder it made that never held anything (one
// that never held anything else must go with what it was made for). A
// folder made in it that held something holds for it too: a move without
// "rmdir" that takes the inner folder, and what was kept in it, elsewhere
// leaves the outer one empty and rightly there.
void JudgeMadeDirs() {
  Ledger& ledger = Received();
  for (bool changed = true; changed;) {
    changed = false;
    for (Ledger::MadeDir& d : ledger.madeDirs) {
      if (d.held) continue;
      const int dir = openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      ForEachName(dir, [&](const char* name) {
        struct stat st {};
        if (d.held || strncmp(name, "tmp.", 4) == 0 || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        d.held = !S_ISDIR(st.st_mode) ||
                 std::none_of(ledger.madeDirs.begin(), ledger.madeDirs.end(), [&](const Ledger::MadeDir& m) {
                   return m.dev == st.st_dev && m.ino == st.st_ino && !m.held;
                 });
      });
      close(dir);
      changed |= d.held;
    }
  }
}

// The handle names a server may file a received file under.
const char* const kFileHandles[5] = {"sync", "h", "g", "clientTempFiles", "cdcStats"};

// After a service: the folders made for each file seen (new ones held
// open), and those of files gone with it judged; every file being
// received measured on disk against its budget.
void JudgeReceived(const Sent& served) {
  Ledger& ledger = Received();
  if (served.func == "client-OpenFile" || served.func == "client-OpenDiff" || served.func == "client-OpenMatch") {
    // An open on a handle that still holds a file replaces it, and the
    // file it replaces is closed as it goes (its buffers, a two-fork
    // file's header): those bytes are that file's, within its bound.
    if (auto was = ledger.files.find(served.handle); was != ledger.files.end() && was->second.open)
      JudgeWritten(served);
    Ledger::File& f = ledger.files[served.handle] = {served.declared, 0, -1};
    f.path = served.path;
  } else if (auto f = ledger.files.find(served.handle);
             f != ledger.files.end() && served.func.compare(0, 12, "client-Write") == 0) {
    f->second.data += served.data;
    ledger.dataTotal += served.data;
  }
  JudgeWritten(served);
  std::erase_if(ledger.made, [&](Ledger::MadeFor& m) {
    if (FileOf(m.handle) == m.file) return false;
    if (Kept(m))
      for (Ledger::MadeDir& d : ledger.madeDirs)
        d.held |= std::find(m.within.begin(), m.within.end(), std::make_pair(d.dev, d.ino)) != m.within.end();
    JudgeMade(m, served.func);
    for (int fd : m.dirs) close(fd);
    if (m.held >= 0) close(m.held);
    return true;
  });
  for (const char* handle : kFileHandles) {
    ClientFile* cf = FileOf(handle);
    if (!cf || !cf->held ||
        std::any_of(ledger.made.begin(), ledger.made.end(), [&](const Ledger::MadeFor& m) { return m.file == cf; }))
      continue;
    Ledger::MadeFor& m = ledger.made.emplace_back();
    m.file = cf;
    m.handle = handle;
    for (const std::shared_ptr<DirHandle>& dir : cf->made.dirs)
      if (int fd = fcntl(dir->Fd(), F_DUPFD_CLOEXEC, 3); fd >= 0) m.dirs.push_back(fd);
    struct stat root {};
    if (stat(Root().c_str(), &root) != 0) continue;
    int fd = fcntl(cf->held->Fd(), F_DUPFD_CLOEXEC, 3);
    for (int depth = 0; fd >= 0 && depth < 64; ++depth) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || (st.st_dev == root.st_dev && st.st_ino == root.st_ino)) break;
      if (std::any_of(ledger.madeDirs.begin(), ledger.madeDirs.end(),
                      [&](const Ledger::MadeDir& d) { return d.dev == st.st_dev && d.ino == st.st_ino; }))
        m.within.push_back({st.st_dev, st.st_ino});
      const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = up;
    }
    if (fd >= 0) close(fd);
  }
  for (auto& [handle, f] : ledger.files) {
    ClientFile* cf = FileOf(handle);
    struct stat st {};
    if (cf && f.local < 0) f.local = cf->localFd >= 0 && fstat(cf->localFd, &st) == 0 ? st.st_size : 0;
    if (cf && cf->HasFile() && f.type < 0) f.type = cf->Type();
    f.open = cf != nullptr;
    if (!cf || !cf->OnDisk(st)) continue;
    // Every type, on disk: its size and the bytes it holds (its blocks,
    // give or take a page at either end) within its bound.
    const int64_t bound = Bound(f, ledger);
    if ((f.declared > 0 && st.st_size > bound) || int64_t(st.st_blocks) * 512 > bound + 65536)
      Broken("a received file holds more bytes than its bound",
             handle + ": " + std::to_string(st.st_size) + " bytes, " + std::to_string(int64_t(st.st_blocks) * 512) +
                 " on disk, of a bound of " + std::to_string(bound) + " (type " + std::to_string(f.type) +
                 ", declared " + std::to_string(f.declared) + ", received " + std::to_string(f.data) + ")");
    if (!AsReceived(*cf)) continue;
    if (f.declared > 0 && st.st_size > f.declared)
      Broken("a received file grew past the size its open declared",
             handle + ": " + std::to_string(st.st_size) + " of " + std::to_string(f.declared));
    // Bytes written, not the file's extent (chunks leave holes), with a
    // page at either end of what was written.
    const int64_t written = int64_t(st.st_blocks) * 512, local = f.local >= 0 ? f.local : ledger.local;
    if (written > ClientFile::kAssemblyFactor * (f.data + local) + 65536)
      Broken("a received file grew past the assembly bound",
             handle + ": " + std::to_string(written) + " bytes written of " + std::to_string(f.data) + " received");
  }
  ++ledger.served;
}

// At a service's stop: a write into a received file (the local copy is
// put whole only into a file nothing was written into, once), or a
// commit (an assembled file only at its declared size; where it goes
// noted, to tell whether it was kept).
void JudgeAtStop(const char* point) {
  const bool write = strcmp(point, "assembly-write") == 0;
  const bool commit = strcmp(point, "commit-rename") == 0 || strcmp(point, "link-commit") == 0;
  if (!Serving() || !(write || commit)) return;
  StrPtr* var = Serving()->GetVar("handle");
  if (!var) return;
  const std::string handle(var->Text(), size_t(var->Length()));
  Ledger& ledger = Received();
  auto f = ledger.files.find(handle);
  if (write) {
    if (f == ledger.files.end()) return;
    StrPtr* func = Serving()->GetVar("func");
    const bool bare = func && *func == "client-WriteFileChunks" && !Serving()->GetVar("hash") &&
                      !Serving()->GetVar("data");
    if (bare && ((f->second.firstPut >= 0 && f->second.firstPut < ledger.served) || f->second.written > 0))
      Broken("the local copy was put whole into a file already written",
             handle + " (" + std::to_string(f->second.written) + " bytes written into it before)");
    // A plain write of no bytes leaves the file untouched: the local copy
    // may still be put whole after it.
    StrPtr* data = Serving()->GetVar("data");
    const bool empty = func && *func == "client-WriteFile" && (!data || data->Length() == 0);
    if (f->second.firstPut < 0 && !empty) f->second.firstPut = ledger.served;
    return;
  }
  ClientFile* cf = FileOf(handle);
  if (!cf) return;
  for (Ledger::MadeFor& m : ledger.made) {
    if (m.file != cf || m.held >= 0 || !cf->held) continue;
    m.held = fcntl(cf->held->Fd(), F_DUPFD_CLOEXEC, 3);
    m.name = cf->heldName;
    struct stat there {};
    m.was = m.held >= 0 && fstatat(m.held, m.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 ? there.st_ino : 0;
  }
  if (!AsReceived(*cf)) return;
  // The file closed (its buffers written out), by its temporary name; an
  // assembled one only when it is the very file the close saw.
  struct stat st {}, closed {};
  FileSys* written = cf->Written();
  if (f == ledger.files.end() || f->second.declared <= 0 || !written ||
      lstat(written->Path()->Text(), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  const std::string sizes = handle + ": " + std::to_string(st.st_size) + " of " + std::to_string(f->second.declared);
  if (st.st_size > f->second.declared) Broken("a received file grew past the size its open declared", sizes);
  if (cf->WrittenId(closed) && closed.st_ino == st.st_ino && closed.st_dev == st.st_dev &&
      st.st_size != f->second.declared)
    Broken("a file assembled from chunks was committed at a size other than its declared one", sizes);
}

// The end of a command (its handle table gone): the files' folders and
// the workspace's judged once more.
void CloseLedger() {
  Ledger& ledger = Received();
  NoteMadeDirs(Walk("/ws", false));
  JudgeMadeDirs();
  for (const Ledger::MadeDir& d : ledger.madeDirs) {
    struct stat st {};
    if (d.held || ledger.byOthers.count({d.dev, d.ino}) || fstat(d.fd, &st) != 0 || st.st_nlink == 0 ||
        OnSecretWay(st) || !Empty(d.fd))
      continue;
    Broken("a folder made in a command for nothing kept remains", d.path + " (found by listing the workspace)");
  }
  for (const Ledger::MadeFor& m : ledger.made) JudgeMade(m, "the command's end");
  JudgeFolders("the command's end", false);
  ledger.Close();
}

// After each service of a command: every link of the workspace as it
// stands (JudgeLinks), listed without its reserved folders, when the watch
// says its folders or links may have changed; the files being received
// and the folders (JudgeReceived, JudgeFolders).
void AfterService(const Sent& served) {
  if (!Making().watching) return;
  if (Standing().empty() || Watching().Changed(Standing())) {
    std::vector<Entry> listing = Walk("/ws", false);
    NoteMadeDirs(listing);
    JudgeLinks(std::move(listing), *Racer().userLinks);
  }
  JudgeMadeDirs();
  JudgeReceived(served);
  JudgeFolders(served.func, served.func == "client-DeleteFile" || served.func == "client-MoveFile");
}

// A watch of the fixture's folders while a command runs: entries made
// there and gone again before the command ends are seen too. Bounded by
// the kernel's queue; an overflow is noted, not judged.
class Watcher {
 public:
  void Start(const std::vector<Entry>& entries) {
    fd = Instance();
    if (fd < 0) return;
    // What the instance saw before (the last command's watches retired)
    // is not this command's.
    DrainEvents(fd);
    Add(Top());
    for (const Entry& e : entries)
      if (S_ISDIR(e.st.st_mode)) Add(Top() + e.path);
  }
  // Stops watching; every entry made (or renamed into) a folder on a
  // secret file's walk under a name that walk looks up is broken.
  void Stop() {
    if (fd < 0) return;
    ForEachEvent(fd, [&](const inotify_event& ev) {
      if (ev.mask & IN_Q_OVERFLOW) {
        fprintf(stderr, "file services: note: the watch's queue overflowed; transient entries unjudged\n");
        return;
      }
      auto folder = folders.find(ev.wd);
      if (folder == folders.end() || !ev.len || !(ev.mask & (IN_CREATE | IN_MOVED_TO))) return;
      if (Secret().IsStep(folder->second.st, ev.name) && !Secret().ByOthers(folder->second.st, ev.name))
        made.push_back(folder->second.path + "/" + ev.name);
    });
    for (const auto& [wd, folder] : folders) inotify_rm_watch(fd, wd);
    fd = -1;
    folders.clear();
  }
  std::vector<std::string> made;

 private:
  struct Folder {
    std::string path;
    struct stat st;
  };
  // One inotify instance for the process, its watches removed after each
  // command: closing an instance waits for the kernel to retire its
  // watches, milliseconds of every command spent asleep (a removed watch
  // is retired later, without waiting).
  static int Instance() {
    static const int instance = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return instance;
  }
  void Add(const std::string& path) {
    Folder f{path, {}};
    if (stat(path.c_str(), &f.st) != 0) return;
    int wd = inotify_add_watch(fd, path.c_str(), IN_CREATE | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR);
    if (wd >= 0) folders[wd] = f;
  }
  int fd = -1;
  std::map<int, Folder> folders;
};

// After a command: no secret file's place moved; no entry stood, even for
// a moment, where a walk of one passes; no link that leads outside was
// made and removed again (one that stays is judged with the others).
void CheckPlaces() {
  for (size_t i = 0; i < Secret().configured.size(); ++i) {
    const PlaceWalk& was = Secret().walks[i];
    PlaceWalk now = WalkPlace(Secret().configured[i]);
    if (now == was) continue;
    // A way that only got shorter to a file still not there (an emptied
    // folder on it removed, as a refused act removes what it made) leads
    // nowhere new.
    auto absent = [](const PlaceWalk& w) { return w.end.compare(0, 7, "nothing") == 0; };
    if (absent(was) && absent(now) && now.steps.size() < was.steps.size() &&
        std::equal(now.steps.begin(), now.steps.end(), was.steps.begin()))
      continue;
    // The same way to a different end: the file itself was made, replaced
    // or removed; else a folder on the way is another now.
    Broken(now.steps == was.steps ? "a secret file was made, replaced or removed at its place"
                                  : "a secret file's place changed",
           Secret().configured[i] + ": " + was.Text() + " / now " + now.Text());
  }
}
void CheckMadeLinks(const std::vector<Entry>& entries) {
  for (const MadeLink& link : Making().links) {
    if (!link.out) continue;
    bool stays = false;
    for (const Entry& e : entries) stays = stays || (S_ISLNK(e.st.st_mode) && e.st.st_ino == link.ino);
    if (!stays) Broken("a refused link was made, even under a temporary name", link.at + " -> " + link.target);
  }
}
void CheckSecretPlaces(const Watcher& watch) {
  CheckPlaces();
  for (const std::string& at : watch.made)
    Broken("an entry was made where a secret file's place is, even for a moment", at);
  for (const MadeLink& link : Making().links)
    if (link.secret) Broken("a link the server made leads to a secret file", link.at + " -> " + link.target);
}

// One command on a connection of its own, set up against the listening
// socket and then given the script; what it sends is added to sent.
// entries is the tree as it stands before the command (the walk of the
// last check: nothing but the set-up runs between two commands, and it
// makes nothing), and after it.
void RunCommand(Command script, const std::map<std::string, std::string>& before, std::string* sent,
                std::vector<Entry>& entries) {
  const std::string home = Top() + "/home";
  // Relative spellings are taken from the process's working folder, the
  // root while the command runs (and the fuzzer's own again after: its
  // corpus and artifacts may be named relative to it).
  static const int home_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chdir(Root().c_str()) != 0) Broken("the fixture's root is gone", Root());
  const std::string tickets = ConfiguredAs(Placed().tickets, Placed().spelling),
                    trust = ConfiguredAs(Placed().trust, Placed().spelling);
  Enviro enviro;
  enviro.SetEnviroFile((home + "/.q7enviro").c_str());
  enviro.Update("Q7CONFIG", ".q7config");
  enviro.Update("Q7CLIENTPATH", Root().c_str());
  enviro.Update("Q7TICKETS", tickets.c_str());
  enviro.Update("Q7TRUST", trust.c_str());
  std::map<std::string, std::string> identity;
  Watcher watch;
  {
    WireClient client(&enviro);
    client.SetCwd(Root().c_str());
    client.SetTicketFile(tickets.c_str());
    client.SetTrustFile(trust.c_str());
    client.SetPort(("127.0.0.1:" + std::to_string(Listening().port)).c_str());
    client.SetUser("alice");
    client.SetClient("ws");
    client.SetHost("fuzzhost");
    client.SetCharset("none");
    Error e;
    client.Init(&e);
    Listening().Drop();
    if (e.Test()) {
      StrBuf text;
      e.Fmt(text);
      Broken("the connection's set-up failed", text.Text());
    }
    // Reads are watched from here on: what the set-up read (the settings
    // file at the root, the home folder's files) counts from now. Looked
    // at again by name, not listed.
    Unread(entries);
    identity = Identity(entries);
    client.UseScript(std::move(script), sent);
    Secret() = {{trust, tickets}, {WalkPlace(trust), WalkPlace(tickets)}};
    watch.Start(entries);
    Making() = {true, {}};
    OpenLedger(entries);
    QuietUser ui;
    SetServiceRacer(RaceAt);
    Serving() = &client;
    client.Run("sync", &ui);
    Serving() = nullptr;
    SetServiceRacer(nullptr);
    client.Final(&e);
  }
  Making().watching = false;
  watch.Stop();
  CloseLedger();
  if (fchdir(home_cwd) != 0) Broken("the fuzzer's working folder is gone", "");
  // The secret files' places last: the others of this command first.
  entries = CheckCommand(before, identity, *Racer().userLinks);
  CheckMadeLinks(entries);
  CheckSecretPlaces(watch);
}

// Delta transfers for files of any size, so small fixtures reach them;
// buffers of the size of the messages here (the default ones cost more to
// allocate and wipe than a whole command).
void SetTunables() {
  q7tunable.Set("net.delta.transfer.minsize=1,net.rcvbufsize=65536,net.rcvbufmaxsize=262144");
}

// What one input left in the process's state is let go when it ends: an
// input that allocates more than it frees is run a second time by the
// fuzzer, to look for a leak.
void Forget() {
  Placed() = {};
  Racer() = {};
  Secret() = {};
  Making() = {};
  Received().Close();
  Standing() = {};
  Watching().Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    SetTunables();
    setenv("TEMP", (Top() + "/tmp").c_str(), 1);
    // The views, mounted in the fixture, are taken down before the scratch
    // folder is removed at exit: a mount there would keep its folder.
    atexit([] { Unmount(); });
    (void)Maps();
    (void)Listening();
    return true;
  }();
  (void)once;

  Reader in(data, size);
  Server server(in);
  server.Begin();
  for (int ops = 0; ops < 48 && !in.Done(); ++ops) server.Operation();
  std::vector<Command> commands = server.Commands();

  Placed() = {server.trustInMissing ? kTrustInMissing : kTrustAt[server.trustAt],
              server.ticketsInMissing ? kTicketsInMissing : kTicketsAt[server.ticketsAt], server.spelling};
  if (server.viewed) Placed() = {kTrustBesideView, kTicketsInView, 0};
  if (server.folded) Placed().trust = kTrustFolded;
  static bool mounted = false, foldedBefore = false;
  if (mounted) Unmount();
  if (foldedBefore) umount2((Root() + "/fold").c_str(), MNT_DETACH);
  mounted = server.viewed;
  foldedBefore = server.folded;
  RemoveTree(AT_FDCWD, Top().c_str());
  MakeFixture();
  std::vector<Entry> entries = Walk();
  const std::map<std::string, std::string> before = Guard(entries);
  UserLinks userLinks;
  for (const Entry& e : entries)
    if (S_ISLNK(e.st.st_mode)) userLinks[e.path] = e.st.st_ino;
  Racer() = {server.races, 0, {}, &userLinks, &before};

  std::string sent;
  for (Command& script : commands) RunCommand(std::move(script), before, &sent, entries);
  if (Verbose()) ShowSent(sent);
  Check(before, userLinks, sent, entries);
  Forget();
  return 0;
}

// Every link the client makes goes through here (it makes them with
// symlinkat), so that one made and removed within a service is seen.
extern "C" int symlinkat(const char* target, int dir, const char* name) noexcept {
  int rc = int(syscall(SYS_symlinkat, target, dir, name));
  if (rc == 0 && Making().watching) NoteLink(target, dir, name);
  return rc;
}

// The client's writes into files go through here (write, and
// copy_file_range for copies), so that the bytes it writes are counted
// as it writes them, whatever the file's size on disk says afterwards.
namespace {
void NoteWrite(int fd, ssize_t n) {
  struct stat st {};
  if (n > 0 && Making().watching && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) Making().written += n;
}
}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  const ssize_t rc = syscall(SYS_write, fd, buf, n);
  NoteWrite(fd, rc);
  return rc;
}

extern "C" ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t n,
                                   unsigned int flags) {
  const ssize_t rc = syscall(SYS_copy_file_range, in, inAt, out, outAt, n, flags);
  NoteWrite(out, rc);
  return rc;
}

// The messages the grammar makes of an input, without serving them (no
// fixture is made and no client runs): each one's variables, "func" last,
// command after command. The reach test asks them which services and
// variables the grammar drives (file_services_reach_test.cpp).
std::vector<std::vector<std::pair<std::string, std::string>>> FileServicesScript(const uint8_t* data, size_t size) {
  static const bool once = (SetTunables(), true);
  (void)once;
  Reader in(data, size);
  Server server(in);
  server.Begin();
  for (int ops = 0; ops < 48 && !in.Done(); ++ops) server.Operation();
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const Command& command : server.Commands())
    for (Vars& message : Messages(command.bytes)) out.push_back(std::move(message));
  return out;
}
