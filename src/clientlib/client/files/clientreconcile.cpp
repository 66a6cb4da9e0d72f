// Reconcile and move detection: which workspace files were edited, deleted
// or added, and which local file has a given content.
//
// The edit pass remembers every file it examined in a list kept under the
// handle "skipAdd", so that the add pass does not report those files as
// new. The add pass walks a folder with plain directory reads and one
// lstat per entry (no file is opened unless digests are asked for) and
// sends what it found in messages of at most 1000 files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/client/client.h"
#include "clientlib/client/files/clientcheck.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clienthelpers.h"
#include "clientlib/client/files/clientreconcile.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/map/mapapi.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/ignore.h"

namespace {

const StrRef kSkipAdd("skipAdd");
// Files per message of the add pass.
constexpr size_t kBatch = 1000;

class ReconcileHandle : public LastChance {
 public:
  std::vector<std::string> pathArray;
  uint32_t delCount = 0;
};

// Name order: bytes, or ASCII letters folded when the library ignores case.
bool NameLess(const std::string& a, const std::string& b) {
  if (StrPtr::CaseUsage() == StrPtr::ST_UNIX) return a < b;
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

void SortNames(std::vector<std::string>& names) { std::sort(names.begin(), names.end(), NameLess); }

bool Known(const std::vector<std::string>& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name, NameLess);
}

ReconcileHandle* FindHandle(Client* client) {
  Handler* h = client->GetHandlers()->Find(&kSkipAdd);
  // The name may hold a server's handle of another kind; installing ours
  // then replaces (and destroys) it.
  return h ? dynamic_cast<ReconcileHandle*>(h->lastChance) : nullptr;
}

ReconcileHandle* InstallHandle(Client* client, Error* e) {
  auto* handle = new ReconcileHandle;
  client->GetHandlers()->Install(&kSkipAdd, handle, e);
  if (e->Test()) {
    delete handle;
    return nullptr;
  }
  return handle;
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// An entry of a folder: the kind of the path itself, and for a link
// whether it leads to a folder.
struct Entry {
  std::string name;
  bool dir = false;
  bool link = false;
  bool linkToDir = false;
  bool file = false;
  struct stat st {};
};

// The entries of the folder open as dir, sorted, without the names kept
// from the server; false when it cannot be read.
bool ScanDir(Client* client, int dir, std::vector<Entry>& out) {
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  while (dirent* ent = readdir(d)) {
    if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
    if (ClientSvc::ReservedName(client, ent->d_name)) continue;
    Entry e;
    e.name = ent->d_name;
    if (fstatat(fd, ent->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    e.dir = S_ISDIR(e.st.st_mode);
    e.link = S_ISLNK(e.st.st_mode);
    e.file = S_ISREG(e.st.st_mode);
    if (e.link) {
      struct stat target {};
      e.linkToDir = fstatat(fd, ent->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    out.push_back(std::move(e));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return NameLess(a.name, b.name); });
  return true;
}

// A sub-folder of the folder open as dir, never through a link; -1 when
// it cannot be opened.
int OpenChild(int dir, const std::string& name) {
  return openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Records the entry name of the folder open as dir, found as path. held is
// that folder as a file object names it, made once per folder when a
// digest first needs it.
void Record(ReconcileWalk& w, const std::string& path, int dir, std::shared_ptr<DirHandle>& held, const Entry& entry,
            std::vector<ReconcileFound>& out) {
  const struct stat& st = entry.st;
  // Another name of the client's ticket, trust or enviro file: its digest
  // would tell the server what it holds, so it is not listed at all.
  if (w.digests && S_ISREG(st.st_mode) && ClientSvc::Secrets(w.client).Is(st)) return;
  ReconcileFound f;
  f.name = path;
  f.size = st.st_size;
  f.time = st.st_mtime;
  if (w.digests) {
    std::unique_ptr<FileSys> file(w.client->GetUi()->File(S_ISLNK(st.st_mode) ? FST_SYMLINK : FST_BINARY));
    // Read in the folder the walk holds, by the entry's own name, and only
    // while that name leads to the file judged above.
    if (!held) held = std::make_shared<DirHandle>(fcntl(dir, F_DUPFD_CLOEXEC, 3));
    file->SetIn(held, entry.name);
    file->noFollowLinks = 1;
    file->serverNamed = 1;
    if (S_ISREG(st.st_mode))
      file->HoldIdentity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    clientServiceRace("check-read");
    StrBuf digest;
    Error e;
    file->Digest(&digest, &e);
    f.digest = Str(digest);
  }
  out.push_back(std::move(f));
}

void ReportScanFailure(Client* client, const std::string& dir) {
  Error e;
  e.Sys("opendir", dir.c_str());
  client->OutputError(&e);
}

// The files under the folder path (open as dir) that the map and the
// ignore rules accept. Sub-folders are opened from the folder that lists
// them, never through a link.
void TraverseDirs(ReconcileWalk& w, const std::string& path, int dir, std::vector<ReconcileFound>& out) {
  if (w.Ignored(path, true)) return;
  std::vector<Entry> entries;
  if (!ScanDir(w.client, dir, entries)) {
    ReportScanFailure(w.client, path);
    return;
  }
  std::shared_ptr<DirHandle> held;
  for (const Entry& e : entries) {
    std::string joined = Join(path, e.name);
    if (!w.known.empty() && Known(w.known, joined)) continue;
    if (e.linkToDir) {
      if (w.InMap(joined + "/") && !w.Ignored(joined, false)) Record(w, joined, dir, held, e, out);
    } else if (e.dir) {
      if (!w.traverse) continue;
      int child = OpenChild(dir, e.name);
      if (child < 0) {
        ReportScanFailure(w.client, joined);
        continue;
      }
      TraverseDirs(w, joined, child, out);
      close(child);
    } else if (e.file || e.link) {
      if (w.InMap(joined) && !w.Ignored(joined, false)) Record(w, joined, dir, held, e, out);
    }
  }
}

// The state of a summary walk.
struct Summary {
  std::string cwd;
  bool skipCurrent = false;
  std::vector<std::string> topDirs;
  size_t topPos = 0;
  std::vector<std::string> depotDirs;  // "<dir>/", sorted
  std::vector<std::string> names;

  // Turns a new file's name into what is reported for it; false when it
  // stays a plain parent folder.
  bool SendDir(std::string& name) {
    if (skipCurrent) {
      name = Join(cwd, "...");
      return true;
    }
    name = Parent(name);
    if (name == cwd) return false;
    for (; topPos < topDirs.size(); ++topPos) {
      const std::string& top = topDirs[topPos];
      if (name == top || name.compare(0, top.size() + 1, top + "/") == 0) {
        name = Join(top, "...");
        return true;
      }
    }
    return false;
  }
};

// Reports new files one by one at the top level and, below it, only the
// top-level folder joined with "..." for a folder holding anything new.
// 1 when something was reported and this folder's walk stopped.
int TraverseShort(ReconcileWalk& w, Summary& s, const std::string& dir, int fd, bool initial, bool skipCheck) {
  std::vector<Entry> entries;
  if (!ScanDir(w.client, fd, entries)) {
    ReportScanFailure(w.client, dir);
    return 0;
  }
  bool stopOnFirst = !initial || s.skipCurrent;
  bool reportCurrent = initial && s.skipCurrent;
  int result = 0;

  auto addFile = [&](const std::string& joined) -> bool {
    if (skipCheck) {
      std::string name = joined;
      s.SendDir(name);
      s.names.push_back(name);
      result = 1;
      return true;
    }
    if (Known(w.known, joined)) return false;
    std::string name = joined;
    if (reportCurrent)
      name = Join(Parent(joined), "...");
    else if (!s.SendDir(name))
      name = joined;
    s.names.push_back(name);
    result = 1;
    return stopOnFirst;
  };

  for (const Entry& e : entries) {
    std::string joined = Join(dir, e.name);
    if (e.linkToDir) {
      if (w.InMap(joined + "/") && !w.Ignored(joined, false) && addFile(joined)) return 1;
    } else if (e.dir) {
      if (!w.traverse || w.NeverListed(joined, true)) continue;
      bool childSkip = skipCheck;
      if (initial) {
        s.topDirs.push_back(joined);
        std::string probe = joined + "/";
        childSkip = !std::any_of(s.depotDirs.begin(), s.depotDirs.end(),
                                 [&](const std::string& d) { return Join(s.cwd, d) == probe; });
      }
      int child = OpenChild(fd, e.name);
      if (child < 0) {
        ReportScanFailure(w.client, joined);
        continue;
      }
      int found = TraverseShort(w, s, joined, child, false, childSkip);
      close(child);
      if (found) {
        if (initial && !s.skipCurrent) {
          result = 0;
          continue;
        }
        return 1;
      }
    } else if (e.file || e.link) {
      if (w.InMap(joined) && !w.Ignored(joined, false) && addFile(joined)) return 1;
    }
  }
  return result;
}

bool Flag(Client* client, const char* var) { return client->GetVar(var) != nullptr; }

// The file or link path names, looked up beneath the root as itself; false
// when it is neither (or refused).
bool SingleEntry(Client* client, const ClientSvc::Named& path, ClientSvc::Resolved& at, Entry& entry) {
  Error ignored;
  if (!ClientSvc::Resolve(client, path, ClientSvc::Look, at, &ignored) ||
      fstatat(at.dir->Fd(), at.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(S_ISREG(entry.st.st_mode) || S_ISLNK(entry.st.st_mode))) {
    at = {};
    return false;
  }
  entry.name = at.name;
  entry.file = S_ISREG(entry.st.st_mode);
  entry.link = S_ISLNK(entry.st.st_mode);
  return true;
}

}  // namespace

ReconcileWalk::ReconcileWalk(Client* client) : client(client), map(std::make_unique<MapApi>()) {
  // The map compares names the way the server does.
  map->SetCaseSensitivity(client->protocolNocase ? Insensitive : Sensitive);
  // The ignore rules reject the settings file by its name (Q7CONFIG), not
  // by the full path of the one found up the tree, which matches nothing.
  const char* configName = client->GetEnviro()->Get("Q7CONFIG");
  config = configName ? configName : "";
}

ReconcileWalk::~ReconcileWalk() = default;

void ReconcileWalk::AddMapLine(const StrPtr& line) {
  StrRef pattern(line);
  MapType t = MapInclude;
  char marker = pattern.Length() ? pattern.Text()[0] : 0;
  if (marker == '-' || marker == '+' || marker == '&') {
    t = marker == '-' ? MapExclude : marker == '+' ? MapOverlay : MapInclude;
    pattern = StrRef(pattern.Text() + 1, pattern.Length() - 1);
  }
  map->Insert(pattern, pattern, t);
}

void ReconcileWalk::SortKnown() { SortNames(known); }

void ReconcileWalk::Run(const std::string& path, int dir, std::vector<ReconcileFound>& out) {
  TraverseDirs(*this, path, dir, out);
}

bool ReconcileWalk::InMap(const std::string& name) {
  StrBuf to;
  return map->Translate(StrRef(name.c_str()), to) != 0;
}

bool ReconcileWalk::NeverListed(const std::string& name, bool dir) const {
  size_t slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return dir ? last == ".tavix" || last == ".git" : !config.empty() && last == config;
}

bool ReconcileWalk::Ignored(const std::string& name, bool dir) {
  if (NeverListed(name, dir)) return true;
  if (noIgnore) return false;
  Ignore* ignore = client->GetIgnore();
  StrRef path(name.c_str());
  return dir ? ignore->RejectDir(path, client->GetIgnoreFile(), config.c_str()) != 0
             : ignore->Reject(path, client->GetIgnoreFile(), config.c_str()) != 0;
}

void clientReconcileEdit(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* type = client->GetVar("type");
  StrPtr* digest = client->GetVar("digest");
  StrPtr* digestType = client->GetVar("digestType");
  StrPtr* confirmVar = client->GetVar("confirm", e);
  StrPtr* timeVar = client->GetVar("time");
  if (e->Test()) {
    if (!e->IsFatal()) client->OutputError(e);
    return;
  }
  StrBuf confirm(*confirmVar);
  StrBuf reported(type ? *type : StrRef("text"));
  int64_t expected = ClientNumberVar(client, "fileSize");

  // Read through the file the look-up found, never whatever takes its name.
  std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(client, "path", "type", e, ClientSvc::Hold));
  if (!f) {
    if (!e->Test() && digest) AnswerRefusedDigestCheck(client, e);
    return;
  }
  clientServiceRace("check-read");
  ReconcileHandle* handle = FindHandle(client);
  if (!handle && !(handle = InstallHandle(client, e))) return;

  std::string path = Str(*client->GetTransFname()->GetVar("path"));
  if (AltSyncCheckFile(client, &confirm, StrRef(""), reported, e)) {
    handle->pathArray.push_back(path);
    return;
  }

  int st = f->Stat();
  const char* status = "missing";
  if (st & (FSS_EXISTS | FSS_SYMLINK)) {
    status = "exists";
    bool localLink = (st & FSS_SYMLINK) != 0;
    if (localLink != f->IsSymlink()) {
      handle->pathArray.push_back(path);
    } else if (digest) {
      handle->pathArray.push_back(path);
      StrBuf local;
      if (digestType) {
        f->ComputeDigest(clientFileDigestType(digestType), &local, e);
        if (!e->Test() && local == *digest) status = "same";
      } else if (expected == 0 || expected == f->GetSize()) {
        int64_t mtime = f->StatModTime();
        if (timeVar && timeVar->Atoi64() == mtime) {
          status = "same";
        } else {
          // Unicode text is compared in the server's form, UTF-8.
          f->Translator(ClientSvc::XCharset(client, ClientSvc::FromClient));
          f->Digest(&local, e);
          if (!e->Test() && local == *digest) {
            client->SetVar("time", StrNum(static_cast<long long>(mtime)));
            status = "same";
          }
        }
      }
      e->Clear();
    }
  } else {
    ++handle->delCount;
  }
  client->SetVar("type", reported);
  client->SetVar("status", status);
  client->Confirm(&confirm);
  if (e->Test()) client->OutputError(e);
}

void clientReconcileAdd(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* dirVar = client->GetTransFname()->GetVar("dir", e);
  StrPtr* confirmVar = client->GetVar("confirm", e);
  if (e->Test()) return;
  StrBuf confirm(*confirmVar);
  std::string dir = Str(*dirVar);
  bool summary = Flag(client, "summary");
  bool sendDigest = Flag(client, "sendDigest") && !summary;
  bool sendTime = Flag(client, "sendTime") && !summary;

  ReconcileWalk w(client);
  w.traverse = Flag(client, "traverse");
  w.noIgnore = Flag(client, "skipIgnore");
  w.digests = sendDigest;
  for (int i = 0; StrPtr* line = client->GetVar("mapTable", i); ++i) w.AddMapLine(*line);

  ReconcileHandle* handle = FindHandle(client);
  if (summary && !handle && !(handle = InstallHandle(client, e))) return;

  std::vector<std::string> found;
  std::vector<ReconcileFound> records;
  // The folder is opened beneath the root before anything under it is
  // read; a file or link named instead is reported itself (a link is never
  // walked through). A refused one is reported and answered with no files,
  // so the server is not left waiting.
  // The path is split once, as it arrived, and looked up as a folder and
  // then as an entry from those components.
  ClientSvc::Named arrived;
  bool split = ClientSvc::Arrive(client, *dirVar, arrived, e, true);
  std::shared_ptr<DirHandle> folder = split ? ClientSvc::OpenFolder(client, arrived, e) : nullptr;
  ClientSvc::Resolved single;
  Entry one;
  std::string named = dir;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  if (!folder && split && SingleEntry(client, arrived, single, one)) e->Clear();
  bool confined = folder || single.dir;
  if (!confined) client->OutputError(e);

  if (confined && !folder) {
    if (!w.Ignored(named, false)) {
      if (summary)
        records.push_back({named});
      else
        Record(w, named, single.dir->Fd(), single.dir, one, records);
    }
  } else if (confined && summary) {
    for (int i = 0; StrPtr* f = client->GetVar("depotFiles", i); ++i) w.known.push_back(Str(*f));
    if (handle) w.known.insert(w.known.end(), handle->pathArray.begin(), handle->pathArray.end());
    w.SortKnown();
    Summary s;
    s.cwd = dir;
    s.skipCurrent = Flag(client, "skipCurrent");
    for (int i = 0; StrPtr* d = client->GetVar("depotDirs", i); ++i) s.depotDirs.push_back(Str(*d) + "/");
    SortNames(s.depotDirs);
    TraverseShort(w, s, dir, folder->Fd(), true, false);
    found = std::move(s.names);
    records.resize(found.size());
    for (size_t i = 0; i < found.size(); ++i) records[i].name = found[i];
  } else if (confined) {
    if (handle) {
      w.known = handle->pathArray;
      w.SortKnown();
    }
    w.Run(dir, folder->Fd(), records);
  }

  size_t k = 0;
  auto send = [&](const ReconcileFound& r, bool withSize) {
    client->SetVar("file", static_cast<int>(k), StrRef(r.name.c_str()));
    if (sendDigest)
      client->SetVar("digest", static_cast<int>(k), StrRef(r.digest.c_str()));
    else if (withSize)
      client->SetVar("fileSize", static_cast<int>(k), StrNum(static_cast<long long>(r.size)));
    if (sendTime) client->SetVar("time", static_cast<int>(k), StrNum(static_cast<long long>(r.time)));
    ++k;
  };
  auto flushIfFull = [&](size_t consumed) {
    if (consumed % kBatch != 0) return;
    client->Confirm(&confirm);
    k = 0;
  };

  if (!handle || summary) {
    for (size_t j = 0; j < records.size(); ++j) {
      send(records[j], false);
      flushIfFull(j + 1);
    }
  } else {
    std::sort(records.begin(), records.end(), [](const ReconcileFound& a, const ReconcileFound& b) { return NameLess(a.name, b.name); });
    std::vector<std::string> list = handle->pathArray;
    SortNames(list);
    bool withSize = handle->delCount != 0;
    size_t li = 0;
    for (size_t j = 0; j < records.size();) {
      const std::string& name = records[j].name;
      if (li < list.size() && list[li] == name) {
        ++li;
        ++j;
      } else if (li < list.size() && NameLess(list[li], name)) {
        ++li;
        continue;
      } else {
        send(records[j], withSize);
        ++j;
      }
      flushIfFull(j);
    }
  }
  client->Confirm(&confirm);
}

void clientReconcileFlush(Client* client, Error*) { delete FindHandle(client); }

void clientExactMatch(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* digest = client->GetVar("digest");
  StrPtr* confirmVar = client->GetVar("confirm", e);
  if (e->Test()) return;
  StrBuf confirm(*confirmVar);
  StrBuf matchFile, matchIndex;
  for (int n = 0; client->GetVar("toFile", n); ++n) {
    std::string var = "toFile" + std::to_string(n);
    std::unique_ptr<FileSys> f(ClientSvc::FileFromPath(client, var.c_str(), "type", e, ClientSvc::Hold));
    e->Clear();
    if (!f || !digest) continue;
    clientServiceRace("check-read");
    int st = f->Stat();
    bool exists = st & (FSS_EXISTS | FSS_SYMLINK);
    if (!exists || ((st & FSS_SYMLINK) != 0) != f->IsSymlink()) continue;
    StrBuf local;
    f->Digest(&local, e);
    bool same = !e->Test() && local == *digest;
    e->Clear();
    StrPtr* index = client->GetVar("index", n);
    if (same && index) {
      matchFile.Set(*client->GetVar("toFile", n));
      matchIndex.Set(*index);
      break;
    }
  }
  if (matchFile.Length()) {
    client->SetVar("toFile", matchFile);
    client->SetVar("index", matchIndex);
  }
  client->Confirm(&confirm);
}
