/*
 * Decides whether a path is ignored by compiling ignore files into one ordered list of map
 * patterns and taking the first that matches. The public queries call Build first, which keeps the
 * current list while names, configuration and folder allow it and otherwise goes to FullBuild.
 * That gathers the defaults and the parsed files, which Load caches and ParseFile fills through
 * Insert; RejectCheck then walks the result. The list in force only points at maps owned by
 * defaultList and ignoreTable, so it must be dropped before its owners. dirDepth is the folder the
 * list is known to serve, foundDepth the deepest folder whose relative file gave it rules.
 */
#include "clientlib/sys/ignore.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "clientlib/map/maptable.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/pathsys.h"

namespace {

constexpr char kFileMarker[] = "#FILE ";
constexpr char kLineMarker[] = "#LINE ";
// Both markers must keep this one length: IsMarker compares that many bytes and RejectCheck skips
// that many to reach the text behind a marker.
constexpr int kMarkerLen = 6;
// Put in front of a rule that must not match: the pattern then asks for a path beginning with this
// text, while List still shows the rule.
constexpr char kSenseless[] = "### SENSELESS JUXTAPOSITION ";

bool IsMarker(const StrPtr& s, const char* marker) {
  return s.Length() >= kMarkerLen && !std::memcmp(s.Text(), marker, kMarkerLen);
}

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && !s.compare(s.size() - n, n, tail);
}

std::string StarsToDots(std::string s) {
  for (size_t i = s.find("**"); i != std::string::npos; i = s.find("**", i + 3)) s.replace(i, 2, "...");
  return s;
}

// dir "/" name, without a doubled "/".
StrBuf JoinPath(const StrPtr& dir, const StrPtr& name) {
  StrBuf out(dir);
  if (out.Length() && out.Text()[out.Length() - 1] != '/') out.Append("/", 1);
  out.Append(&name);
  return out;
}

// Whether path is dir or lies below it, byte for byte: the file system here
// tells "a" and "A" apart, so folders that differ in case hold different
// ignore files whatever the case mode of name comparisons.
bool AtOrBelow(const StrPtr& path, const StrPtr& dir) {
  int n = dir.Length();
  if (path.Length() < n || std::memcmp(path.Text(), dir.Text(), static_cast<size_t>(n)) != 0) return false;
  // A folder ending in "/", such as the root, has already matched its separator, so the next byte
  // may be anything. Otherwise the byte after the prefix must be "/": "a/bc" shares three bytes
  // with "a/b" but is not below it.
  if (n > 0 && dir.Text()[n - 1] == '/') return true;
  return path.Length() == n || path.Text()[n] == '/';
}

// The folder of a path; empty for a bare name. The folder is spelled one
// way however the path spells it (repeated "/" and "." components dropped):
// it keys the cache of ignore files, and two spellings of one folder must
// not read its ignore file twice under two names.
StrBuf DirectoryOf(const StrPtr& path) {
  // "/a//./b/c.txt" is rebuilt as "/a/b/c.txt" and gives "/a/b". A trailing "/" disappears too, so
  // "a/b/" counts as an entry of "a". A ".." component is copied like a name, not resolved.
  std::string plain;
  plain.reserve(path.Length());
  const char* text = path.Text();
  const int n = path.Length();
  if (n && text[0] == '/') plain += '/';
  for (int i = 0; i < n;) {
    int end = i;
    while (end < n && text[end] != '/') ++end;
    bool dot = end - i == 1 && text[i] == '.';
    if (end > i && !dot) {
      if (!plain.empty() && plain.back() != '/') plain += '/';
      plain.append(text + i, static_cast<size_t>(end - i));
    }
    i = end + 1;
  }
  std::unique_ptr<PathSys> p(PathSys::Create());
  p->Set(StrRef(plain.data(), static_cast<int>(plain.size())));
  p->ToParent(nullptr);
  return StrBuf(*p);
}

}  // namespace

// ---- arrays and the cache

int IgnorePtrArray::Compare(const void* a, const void* b) const {
  return static_cast<const IgnoreMap*>(a)->h.Compare(static_cast<const IgnoreMap*>(b)->h);
}

IgnoreArray::~IgnoreArray() {
  // The maps must be freed here: once this destructor is done, a virtual Destroy call reaches the
  // empty version of IgnorePtrArray.
  for (int i = 0; i < Count(); ++i) Destroy(Get(i));
}

void IgnoreArray::Destroy(void* item) const { delete static_cast<IgnoreMap*>(item); }

// Hides the base PutItem, which stores the pointer it is given. The static type of the array
// therefore decides ownership: through IgnoreArray the map is copied, through IgnorePtrArray it is
// borrowed.
void IgnoreArray::PutItem(const IgnoreMap& m) {
  auto* copy = new IgnoreMap;
  copy->h = static_cast<const StrPtr&>(m.h);
  copy->exclude = m.exclude;
  Put(copy);
}

void IgnoreArray::PutPattern(const StrPtr& text) {
  auto* m = new IgnoreMap;
  bool negated = text.Length() && text.Text()[0] == '!';
  m->h = negated ? StrRef(text.Text() + 1, text.Length() - 1) : StrRef(text);
  m->exclude = negated;
  Put(m);
}

int IgnoreTable::Compare(const void* a, const void* b) const {
  return static_cast<const IgnoreItem*>(a)->ignoreFile.XCompare(static_cast<const IgnoreItem*>(b)->ignoreFile);
}

void* IgnoreTable::Copy(const void* item) const {
  const auto* from = static_cast<const IgnoreItem*>(item);
  auto* to = new IgnoreItem;
  to->ignoreFile = from->ignoreFile;
  // Delete frees the list along with its item, so a copy needs an array and maps of its own;
  // sharing them would free them twice.
  to->ignoreList = new IgnoreArray;
  if (from->ignoreList)
    for (int i = 0; i < from->ignoreList->Count(); ++i) to->ignoreList->PutItem(*from->ignoreList->GetItem(i));
  return to;
}

void IgnoreTable::Delete(void* item) const {
  auto* it = static_cast<IgnoreItem*>(item);
  delete it->ignoreList;
  delete it;
}

void IgnoreTable::Dump(void* item, StrBuf& buf) const {
  const auto* it = static_cast<const IgnoreItem*>(item);
  buf << it->ignoreFile << " (" << (it->ignoreList ? it->ignoreList->Count() : 0) << " entries)";
}

IgnoreItem* IgnoreTable::GetItem(const StrPtr& path) {
  IgnoreItem key;
  key.ignoreFile = path;
  return static_cast<IgnoreItem*>(Get(&key));
}

IgnoreItem* IgnoreTable::PutItem(const StrPtr& path, Error* e) {
  if (IgnoreItem* found = GetItem(path)) return found;
  IgnoreItem key;
  key.ignoreFile = path;
  return static_cast<IgnoreItem*>(Put(&key, e));
}

// ---- Ignore

Ignore::Ignore() : ignoreTable(new IgnoreTable), ignoreFiles(new StrArray) {}

Ignore::~Ignore() {
  DropList();
  delete defaultList;
  delete ignoreFiles;
  delete ignoreTable;
}

int Ignore::FileExists(const StrPtr& path) { return FileSys::FileExists(path.Text()); }

FileSys* Ignore::OpenFile(const StrPtr& path) {
  std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(FST_TEXT | FST_L_CRLF)));
  if (!f) return nullptr;
  Error e;
  f->Set(path, &e);
  if (e.Test()) return nullptr;
  // Only a regular file (a link may lead to one): opening a pipe would wait
  // for a writer for ever, and a folder or a device holds no rules.
  int status = f->Stat();
  if (!(status & FSS_EXISTS) || (status & FSS_SPECIAL)) return nullptr;
  f->Open(FOM_READ, &e);
  return e.Test() ? nullptr : f.release();
}

int Ignore::Reject(const StrPtr& path, const StrPtr& ignoreNames, const char* config, StrBuf* line) {
  Build(path, ignoreNames, config);
  return RejectCheck(path, 0, line);
}

int Ignore::RejectDir(const StrPtr& path, const StrPtr& ignoreNames, const char* config, StrBuf* line) {
  Build(path, ignoreNames, config);
  return RejectCheck(path, 1, line);
}

int Ignore::List(const StrPtr& path, const StrPtr& ignoreNames, const char* config, StrArray* out) {
  Build(path, ignoreNames, config);
  for (int i = 0; ignoreList && i < ignoreList->Count(); ++i) {
    IgnoreMap* m = ignoreList->GetItem(i);
    StrBuf* s = out->Put();
    // PutPattern moved the "!" into the flag, so it has to be put back for the entry to read like
    // its rule.
    if (m->exclude) s->Append("!", 1);
    s->Append(&m->h);
  }
  return out->Count();
}

int Ignore::GetIgnoreFiles(const StrPtr& ignoreNames, int absolute, int relative, StrArray& out) {
  std::string text(ignoreNames.Text(), ignoreNames.Length());
  for (char& c : text)
    if (c == '\\') c = '/';
  int added = 0;
  size_t start = 0;
  // Runs until start has passed the end, so a text without a final separator still yields its last
  // name. With absolute 0 and relative 1, ".q7ignore;/etc/rules" appends only ".q7ignore" and
  // returns 1.
  while (start <= text.size()) {
    size_t end = text.find_first_of(";:", start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    bool isAbsolute = name.find('/') != std::string::npos;
    if (isAbsolute ? !absolute : !relative) continue;
    out.Put()->Set(name.data(), static_cast<int>(name.size()));
    ++added;
  }
  return added;
}

void Ignore::GetNames(Enviro& enviro, StrBuf& names) {
  if (const char* value = enviro.Get("Q7IGNORE")) {
    names.Set(value);
    return;
  }
  names.Set(".q7ignore;q7ignore.txt");
  // Without a home folder "$home/.q7ignore" would name a file at the top
  // of the file system.
  StrBuf home;
  // These names contain "/", so GetIgnoreFiles classes them as absolute: they are loaded once with
  // an empty folder prefix instead of being looked for at each level.
  if (enviro.GetHome(home)) names << ";" << home << "/.q7ignore;" << home << "/q7ignore.txt";
}

// ---- building the list

void Ignore::SetList(IgnorePtrArray* list) {
  // Frees the array only; the maps it pointed at stay with their owners. The new list must be
  // complete by now, because overlaps is computed per index and RejectCheck relies on both having
  // the same entries.
  delete ignoreList;
  ignoreList = list;
  // Consecutive patterns of one file share their folder as a prefix; a path
  // compared with one pattern needs no second look at what the next shares.
  overlaps.assign(static_cast<size_t>(list->Count()), kMarker);
  const MapHalf* previous = nullptr;
  for (int i = 0; i < list->Count(); ++i) {
    const MapHalf& h = list->GetItem(i)->h;
    if (IsMarker(h, kFileMarker) || IsMarker(h, kLineMarker)) continue;
    // After "/ws/a/x.c", the pattern "/ws/a/y.c" gets 7, the length of "/ws/a/". Markers are
    // stepped over, so the comparison reaches back to the last real pattern, and the first pattern
    // gets 0 because nothing is known before it.
    overlaps[static_cast<size_t>(i)] = previous ? h.GetCommonLen(previous) : 0;
    previous = &h;
  }
}

int Ignore::InDirDepth(const StrPtr& path) const {
  int n = dirDepth.Length();
  // A quick test on the raw text; 0 merely sends Build on to the full comparison. With dirDepth
  // "/ws/a", "/ws/a/b.c" passes, "/ws/a/b/c.c" fails on its further "/", and "/ws/a/" is too
  // short, being an entry of "/ws". An empty folder or "/" is left to the slower route.
  if (n <= 1 || path.Length() <= n + 1 || std::memcmp(path.Text(), dirDepth.Text(), static_cast<size_t>(n)) != 0 ||
      path.Text()[n] != '/')
    return 0;
  if (std::memchr(path.Text() + n + 1, '/', static_cast<size_t>(path.Length() - n - 1))) return 0;
  // "<dirDepth>/." names the folder itself, which lies in the folder above.
  if (path.Length() == n + 2 && path.Text()[n + 1] == '.') return 0;
  if (q7debug.GetLevel(DT_MAP) > 4) q7debug.printf("Ignore optimization - same directory: %s\n", dirDepth.Text());
  return 1;
}

// Leaves ignoreTable alone, so a list built afterwards can reuse files already parsed. The folders
// are cleared because they describe the list being dropped.
void Ignore::DropList() {
  delete ignoreList;
  ignoreList = nullptr;
  overlaps.clear();
  dirDepth.Clear();
  foundDepth.Clear();
}

void Ignore::BuildIgnoreFiles(const StrPtr& names) {
  ignoreFiles->Clear();
  relatives = 0;
  ignoreStr = names;
  namesKnown = true;
  if (names == "unset") return;
  GetIgnoreFiles(names, 1, 1, *ignoreFiles);
  // Build uses this count to skip the folder checks: with no relative names, moving to another
  // folder cannot change the list.
  for (int i = 0; i < ignoreFiles->Count(); ++i)
    if (!std::strchr(ignoreFiles->Get(i)->Text(), '/')) ++relatives;
}

void Ignore::InsertDefaults(const StrPtr& config) {
  StrArray lines;
  int lineNumber = 0;
  if (config.Length()) Insert(&lines, StrBuf(StrRef("**/")) << config, StrRef(""), ++lineNumber);
  Insert(&lines, StrRef("**/.q7root"), StrRef(""), ++lineNumber);
  // The configuration file itself is rejected, but not a folder of its name
  // and what lies in it.
  StrBuf dropped;
  dropped << ".../" << config << "/...";
  defaultList = new IgnoreArray;
  defaultList->PutPattern(StrBuf(StrRef(kFileMarker)) << "- defaults");
  for (int i = lines.Count() - 1; i >= 0; --i)
    if (!config.Length() || *lines.Get(i) != dropped) defaultList->PutPattern(*lines.Get(i));
}

void Ignore::Insert(StrArray* list, const StrPtr& line, const StrPtr& dir, int lineNumber) {
  // Turns one rule into up to four patterns followed by its marker; callers read the array
  // backwards, so the marker ends up ahead of them. For "foo" in "/ws" these are "/ws/foo",
  // "/ws/.../foo" and both again with "/..." for a folder's contents. "/ws/.../foo" needs a second
  // "/" after "/ws", so it cannot stand in for "/ws/foo". An anchored "/build/" gives just
  // "/ws/build/...".
  std::string text(line.Text(), line.Length());
  bool negated = !text.empty() && text[0] == '!';
  std::string rule = negated ? text.substr(1) : text;
  bool anchored = !rule.empty() && rule[0] == '/';
  if (anchored) rule.erase(0, 1);
  std::string d(dir.Text(), dir.Length());
  if (!d.empty() && d.back() != '/') d += '/';
  bool senseless = text.find("*****") != std::string::npos || text.find("...") != std::string::npos;
  std::string head = senseless ? kSenseless : "";
  head += negated ? "!" : "";
  head += d;

  size_t leadingStars = rule.find_first_not_of('*');
  // A rule of nothing but stars has no other character to find; without this, substr below would
  // be given npos and throw.
  if (leadingStars == std::string::npos) leadingStars = rule.size();
  bool hasStar = rule.find('*') != std::string::npos;
  bool starAfterLead = rule.find('*', leadingStars) != std::string::npos;

  std::string p = head + rule;
  std::string q = head + "...";
  // Leading stars are absorbed by the "...": "*.o" in "/ws" gives "/ws/....o", which matches at
  // any depth including directly in "/ws". That is why p is left out when the only stars are
  // leading ones.
  q += !anchored && leadingStars > 0 ? rule.substr(leadingStars) : "/" + rule;

  bool dirOnly = !text.empty() && text.back() == '/';
  if (dirOnly) {
    p += "...";
    q += "...";
  }
  bool emitP = anchored || !hasStar || starAfterLead;
  bool emitQ = !anchored;
  auto emit = [&](const std::string& s) {
    std::string out = StarsToDots(s);
    list->Put()->Set(out.data(), static_cast<int>(out.size()));
  };
  if (emitP) emit(p);
  // A p ending in "**" already covers everything beneath it, so the folder variants would add
  // nothing.
  if (emitQ) emit(q);
  // Without a trailing "/" the name may also be a folder: everything in it.
  if (!dirOnly && !EndsWith(p, "**")) {
    if (emitP) emit(p + "/...");
    if (emitQ) emit(q + "/...");
  }
  StrBuf* marker = list->Put();
  *marker << kLineMarker << lineNumber << ":" << line;
}

void Ignore::ParseFile(const StrPtr& file, const StrPtr& dir, IgnoreArray* list) {
  std::unique_ptr<FileSys> f(OpenFile(file));
  if (!f) return;
  StrArray entries;
  Error e;
  std::string pending;
  bool overlong = false;
  int lineNumber = 0;
  int total = 0;
  auto takeLine = [&]() {
    // Counted before any test, so blank, comment and skipped lines keep the reported numbers equal
    // to those in the file.
    ++lineNumber;
    // An overlong line is dropped whole, since its first kMaxRuleLine bytes would be a different
    // rule from the one written.
    if (overlong || pending.find('\0') != std::string::npos) {
      if (q7debug.GetLevel(DT_MAP) > 1)
        q7debug.printf("Ignore file %s line %d skipped: not a rule\n", file.Text(), lineNumber);
      return;
    }
    StrBuf line;
    line.Set(pending.data(), static_cast<int>(pending.size()));
    line.TrimBlanks();
    if (!line.Length()) return;
    if (line.Text()[0] == '#') return;
    if (line.Length() >= 2 && line.Text()[0] == '\\' && line.Text()[1] == '#')
      line.Set(line.Text() + 1, line.Length() - 1);
    Insert(&entries, line, dir, lineNumber);
  };
  char buf[16384];
  for (;;) {
    int n = f->Read(buf, sizeof(buf), &e);
    if (n <= 0 || e.Test()) break;
    // total is below the limit whenever a read starts, because the loop ends on reaching it; the
    // shortened n is therefore still positive.
    if (total + n > kMaxFileBytes) {
      n = kMaxFileBytes - total;
      if (q7debug.GetLevel(DT_MAP) > 1)
        q7debug.printf("Ignore file %s read only to %d bytes\n", file.Text(), kMaxFileBytes);
    }
    total += n;
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        takeLine();
        pending.clear();
        overlong = false;
      } else if (pending.size() < static_cast<size_t>(kMaxRuleLine)) {
        pending.push_back(buf[i]);
      } else {
        overlong = true;
      }
    }
    if (total >= kMaxFileBytes) {
      // The line the limit cuts through is not whole: no rule.
      pending.clear();
      overlong = false;
      break;
    }
  }
  if (!pending.empty() || overlong) takeLine();
  Error closeError;
  f->Close(&closeError);
  // Leaves the list without even a file marker: a count of zero is how FullBuild and SameRulesFor
  // recognize a file that adds nothing.
  if (!entries.Count()) return;
  list->PutPattern(StrBuf(StrRef(kFileMarker)) << file);
  for (int i = entries.Count() - 1; i >= 0; --i) list->PutPattern(*entries.Get(i));
}

IgnoreItem* Ignore::Load(const StrPtr& file, const StrPtr& dir) {
  if (IgnoreItem* known = ignoreTable->GetItem(file)) return known;
  Error e;
  // The entry goes in before the file is read, so a file that cannot be opened leaves an empty
  // entry and is not tried again.
  IgnoreItem* item = ignoreTable->PutItem(file, &e);
  if (!item) return nullptr;
  if (!item->ignoreList) item->ignoreList = new IgnoreArray;
  ParseFile(file, dir, item->ignoreList);
  return item;
}

void Ignore::Build(const StrPtr& path, const StrPtr& names, const char* config) {
  StrRef configRef(config ? config : "");
  if (!defaultList || configRef != configName) {
    // The list points into defaultList and has to go before it is deleted.
    DropList();
    delete defaultList;
    configName = configRef;
    InsertDefaults(configName);
  }
  // Other names, "unset" among them, make another list: the old one must
  // not stay in force.
  if (!namesKnown || names != ignoreStr) {
    DropList();
    BuildIgnoreFiles(names);
  }
  if (ignoreStr == "unset") {
    // dirDepth stays empty in this mode: the defaults hold for every folder, so one list serves
    // until the names or the configuration change.
    if (!ignoreList) {
      auto* list = new IgnorePtrArray;
      for (int i = 0; i < defaultList->Count(); ++i) list->PutItem(defaultList->GetItem(i));
      SetList(list);
    }
    return;
  }
  if (ignoreList && InDirDepth(path)) return;

  StrBuf d = DirectoryOf(path);
  bool debug4 = q7debug.GetLevel(DT_MAP) > 4;
  if (ignoreList) {
    if (d == dirDepth) {
      if (debug4) q7debug.printf("Ignore optimization - same directory: %s\n", d.Text());
      return;
    }
    // With a list built for "/ws/a/b/c" and its deepest rules in "/ws/a", the folder "/ws/a/b" has
    // the same rules, since the levels between contributed none. Above "/ws/a" those rules would
    // no longer apply, hence the second test.
    if (foundDepth.Length() && AtOrBelow(dirDepth, d) && AtOrBelow(d, foundDepth)) {
      if (debug4)
        q7debug.printf("Ignore optimization - higher directory, higher than last found ignorefile: %s vs %s\n",
                       d.Text(), foundDepth.Text());
      dirDepth = d;
      return;
    }
    // Only absolute files: the list does not depend on the folder.
    if (!relatives) {
      if (debug4) q7debug.printf("Ignore optimization - lower directory, no additional ignorefiles: %s\n", d.Text());
      dirDepth = d;
      return;
    }
    if (SameRulesFor(d)) {
      dirDepth = d;
      return;
    }
  }
  FullBuild(d);
}

int Ignore::SameRulesFor(const StrPtr& dir) {
  // The list holds the rules of foundDepth, which do not apply outside it.
  if (foundDepth.Length() && !AtOrBelow(dir, foundDepth)) return 0;
  // The folders above dir that also hold dirDepth are covered by the list;
  // those below them must add no rules. A folder met before answers from
  // the cache, a new one costs one existence test per name.
  StrBuf walk(dir);
  std::unique_ptr<PathSys> up(PathSys::Create());
  // With dirDepth "/ws/a/x" and dir "/ws/a/y/z", this probes "/ws/a/y/z" and "/ws/a/y" and stops
  // at "/ws/a", which also holds dirDepth.
  while (walk.Length() && !AtOrBelow(dirDepth, walk)) {
    for (int i = 0; i < ignoreFiles->Count(); ++i) {
      const StrBuf* name = ignoreFiles->Get(i);
      if (std::strchr(name->Text(), '/')) continue;
      StrBuf file = JoinPath(walk, *name);
      if (IgnoreItem* known = ignoreTable->GetItem(file)) {
        if (known->ignoreList && known->ignoreList->Count()) return 0;
        continue;
      }
      // Existence alone forces a rebuild, even if the file proves to hold no rules; Load then
      // parses and caches it. A missing file is entered as empty below, so Load will not try to
      // open it.
      if (FileExists(file)) return 0;
      Error e;
      IgnoreItem* item = ignoreTable->PutItem(file, &e);
      if (item && !item->ignoreList) item->ignoreList = new IgnoreArray;
    }
    up->Set(walk);
    if (!up->ToParent(nullptr)) break;
    walk = *up;
  }
  if (q7debug.GetLevel(DT_MAP) > 4) q7debug.printf("Ignore not rebuilt - no new files found: %s\n", dir.Text());
  return 1;
}

void Ignore::FullBuild(const StrPtr& dir) {
  auto* list = new IgnorePtrArray;
  for (int i = 0; i < defaultList->Count(); ++i) list->PutItem(defaultList->GetItem(i));
  StrBuf deepest;
  int files = 0;
  auto add = [&](IgnoreItem* item) {
    // False for an item without rules, which keeps such a folder from becoming foundDepth.
    if (!item || !item->ignoreList || !item->ignoreList->Count()) return false;
    ++files;
    for (int i = 0; i < item->ignoreList->Count(); ++i) list->PutItem(item->ignoreList->GetItem(i));
    return true;
  };
  std::unique_ptr<PathSys> up(PathSys::Create());
  // Names are the outer loop, so rules of the first name from a high folder still come before
  // those of the second name from the deepest one.
  for (int n = 0; n < ignoreFiles->Count(); ++n) {
    const StrBuf* name = ignoreFiles->Get(n);
    if (std::strchr(name->Text(), '/')) {
      add(Load(*name, StrRef("")));
      continue;
    }
    StrBuf walk(dir);
    while (walk.Length()) {
      // Each walk climbs from the same folder, so the folders compared lie on one line and the
      // test keeps the lowest across names. An empty dir, from a bare file name, skips the walk
      // and loads no relative files.
      if (add(Load(JoinPath(walk, *name), walk)) && (!deepest.Length() || AtOrBelow(walk, deepest))) deepest = walk;
      up->Set(walk);
      if (!up->ToParent(nullptr)) break;
      walk = *up;
    }
  }
  bool replaced = ignoreList != nullptr;
  SetList(list);
  dirDepth = dir;
  foundDepth = deepest;
  if (q7debug.GetLevel(DT_MAP) > 4)
    q7debug.printf("Ignore %sbuilt - %d new files, %d lines: %s\n", replaced ? "re" : "", files, list->Count(),
                   dir.Text());
  if (q7debug.GetLevel(DT_MAP) > 3) DumpList();
}

void Ignore::DumpList() const {
  q7debug.printf("\n\tIgnore list:\n\n");
  for (int i = 0; i < ignoreList->Count(); ++i) {
    IgnoreMap* m = ignoreList->GetItem(i);
    q7debug.printf("\t%s%s\n", m->exclude ? "!" : "", m->h.Text());
  }
  q7debug.printf("\n");
}

// ---- deciding

int Ignore::RejectCheck(const StrPtr& path, int isDir, StrBuf* line) {
  if (line) line->Clear();
  StrBuf p(path);
  for (int i = 0; i < p.Length(); ++i)
    if (p.Text()[i] == '\\') p.Text()[i] = '/';
  std::unique_ptr<MapTable> below;
  if (isDir) {
    // The final "/" lets a pattern such as "/ws/build/..." match the folder itself, with "..."
    // standing for nothing. The one-line map of "/ws/build/..." represents whatever may lie
    // inside.
    if (!p.Length() || p.Text()[p.Length() - 1] != '/') p.Append("/", 1);
    below = std::make_unique<MapTable>();
    StrBuf all(p);
    all.Append("...", 3);
    below->Insert(all, all, MfMap);
  }
  const char* kind = isDir ? "dir" : "file";
  const StrPtr* file = nullptr;
  const char* lineText = nullptr;
  // How far the path agreed with the last pattern's fixed prefix.
  int coff = 0;
  MapParams params;
  for (int i = 0; ignoreList && i < ignoreList->Count(); ++i) {
    IgnoreMap* m = ignoreList->GetItem(i);
    int overlap = overlaps[static_cast<size_t>(i)];
    if (overlap == kMarker) {
      if (IsMarker(m->h, kFileMarker)) {
        file = &m->h;
        // Cleared so that a line number from the previous file cannot be reported under this one.
        lineText = nullptr;
      } else {
        lineText = m->h.Text() + kMarkerLen;
      }
      continue;
    }
    // If the path agreed with the last pattern for 9 bytes and this one shares 7 with it, the
    // first 7 are known to agree; had it agreed for only 3, then 3 remain known.
    coff = std::min(coff, overlap);
    bool decides = m->h.Match1(p, coff) == 0 && m->h.Match2(p, params);
    // For the folder "/ws/out", the rule "!out/keep.c" does not match "/ws/out/" but can match
    // something below it, so the folder is kept if this rule comes first. Rejecting patterns get
    // no such test: matching one entry inside is no reason to reject the whole folder.
    if (!decides && below && m->exclude) decides = below->JoinCheck(LHS, m->h);
    if (!decides) continue;
    if (line && file && lineText)
      *line << StrRef(file->Text() + kMarkerLen, file->Length() - kMarkerLen) << ":" << lineText;
    if (q7debug.GetLevel(DT_MAP) > 2)
      q7debug.printf("\n\t%s[%s]\n\tmatch[%s%s]%s\n\tignore[%s]\n\n", kind, p.Text(), m->exclude ? "+" : "-",
                     m->h.Text(),
                     m->exclude ? "KEEP" : "REJECT", file ? file->Text() + kMarkerLen : "NONE");
    return m->exclude ? 0 : 1;
  }
  if (q7debug.GetLevel(DT_MAP) > 2)
    q7debug.printf("\n\t%s[%s]\n\tmatch[+NONE]KEEP\n\tignore[NONE]\n\n", kind, p.Text());
  return 0;
}
