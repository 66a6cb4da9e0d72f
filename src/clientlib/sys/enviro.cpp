#include "clientlib/sys/enviro.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"
#include "clientlib/support/vararray.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/pathsys.h"

namespace {

// The library's own setting names, in the order the index-based operations
// use.
const char* const kEnvVars[] = {
    "Q7ALIASES",    "Q7ALTSYNC",      "Q7AUDIT",    "Q7AUTH",         "Q7BROKEROPTIONS", "Q7CHANGE",
    "Q7CHARSET",    "Q7CLIENT",       "Q7CLIENTPATH", "Q7COLORS",     "Q7COMMANDCHARSET", "Q7CONFIG",
    "Q7DEBUG",      "Q7DESCRIPTION",  "Q7DIAGLOG",  "Q7DIFF",         "Q7DIFFUNICODE",   "Q7EDITOR",
    "Q7EXTENSIONS", "Q7ENVIRO",       "Q7FTPCHANGE", "Q7FTPDEBUG",    "Q7FTPLOG",        "Q7FTPOPTIONS",
    "Q7FTPPORT",    "Q7FTPPREFIX",    "Q7FTPSYSLOG", "Q7FTPTEMPLATE", "Q7HOST",          "Q7IGNORE",
    "Q7INITROOT",   "Q7JOURNAL",      "Q7LANGUAGE", "Q7LOG",          "Q7LOGINSSO",      "Q7MERGE",
    "Q7MERGEUNICODE", "Q7NAME",       "Q7PAGER",    "Q7PASSWD",       "Q7PCACHE",        "Q7PFSIZE",
    "Q7POPTIONS",   "Q7PORT",         "Q7ROOT",     "Q7SSLDIR",       "Q7TARGET",        "Q7TICKETS",
    "Q7TRUST",      "Q7USER",         "Q7WEBPORT",  "Q7WEBSERVICEFLAGS", "Q7WEBVIEWER",  "Q7ZEROSYNC",
    nullptr,
};
constexpr int kEnvVarCount = sizeof(kEnvVars) / sizeof(kEnvVars[0]) - 1;
static_assert(kEnvVarCount == 54);

// Settings files are a few lines; anything far bigger is not one.
constexpr int64_t kMaxSettingsFile = 1 << 20;

// What decides whom the program trusts, where it keeps secrets, which file
// it takes as the user's own, and how much it tells. The home folder is
// where the trust and tickets files are when nothing names them.
const char* const kRestrictedNames[] = {"Q7TRUST", "Q7TICKETS", "Q7SSLDIR", "Q7DEBUG",
                                        "Q7ENVIRO", "HOME",      "USERPROFILE", nullptr};

// Settings whose value is a program the client runs (an editor, a pager, a
// diff or merge tool, a transfer agent). A file checked out with the
// workspace must not be able to choose what runs on the user's machine.
const char* const kProgramNames[] = {"Q7EDITOR", "Q7PAGER",  "Q7DIFF",    "Q7DIFFUNICODE", "Q7MERGE",
                                     "Q7MERGEUNICODE", "Q7ALTSYNC", "EDITOR", "PAGER",  "DIFF",
                                     "MERGE",    "VISUAL", "Q7ZEROSYNC", "Q7LOGINSSO", nullptr};

bool EndsWithFolded(const StrPtr& s, const char* tail) {
  int n = static_cast<int>(std::strlen(tail));
  return s.Length() >= n && StrPtr::CCompare(s.Text() + s.Length() - n, tail) == 0;
}

bool StartsWithFolded(const StrPtr& s, const char* head) {
  int n = static_cast<int>(std::strlen(head));
  return s.Length() >= n && StrPtr::CCompareN(s.Text(), head, n) == 0;
}

bool IsPassword(const char* var) { return var && StrPtr::CCompare(var, "Q7PASSWD") == 0; }

// The next line of a settings file from p (moved past it), without its
// line end (LF or CR LF) and trailing blanks; false at the end.
bool NextLine(const char*& p, const char* end, StrBuf& line) {
  if (p >= end) return false;
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  const char* lineEnd = nl ? nl : end;
  line.Set(p, static_cast<int>(lineEnd - p - (lineEnd > p && lineEnd[-1] == '\r' ? 1 : 0)));
  p = nl ? nl + 1 : end;
  line.TruncateBlanks();
  return true;
}

void OptionsDebug(const char* fmt, const char* a, const char* b, const char* c) {
  if (q7debug.GetLevel(DT_OPTIONS) >= 1) q7debug.printf(fmt, a, b, c);
}

// Applies the tunables a line of a configuration file names, leaving out
// (and telling about) those a configuration file may not set. The first
// item's name is the line's own, which the caller checks and tells about.
void ApplyConfigTunables(const StrBuf& line, const StrPtr& path) {
  std::string text(line.Text(), static_cast<size_t>(line.Length()));
  size_t start = text.find(',');
  start = start == std::string::npos ? text.size() + 1 : start + 1;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    if (eq != std::string::npos && q7tunable.IsKnown(name.c_str()) &&
        !Q7Tunable::IsSettableFromFile(name.c_str(), static_cast<int>(name.size())))
      OptionsDebug("configuration file %s: tunable %s ignored (%s); set it on the command line, in the environment "
                   "or in the enviro file\n",
                   path.Text(), name.c_str(), "security-relevant tunable");
    start = end + 1;
  }
  q7tunable.SetFromConfigFile(line.Text());
}

}  // namespace

// One process-wide instance, alive for the whole run.
Enviro enviro;

const StrPtr* Enviro::sServiceNameStrP = nullptr;

class Enviro::EnviroTable {
 public:
  EnviroTable() = default;
  EnviroTable(const EnviroTable& from) {
    for (const auto& item : from.items) items.push_back(std::make_unique<EnviroItem>(*item));
  }
  EnviroItem* GetItem(const StrPtr& var) {
    for (const auto& item : items)
      if (!item->var.SCompare(var)) return item.get();
    return nullptr;
  }
  EnviroItem* PutItem(const StrPtr& var) {
    if (EnviroItem* found = GetItem(var)) return found;
    items.push_back(std::make_unique<EnviroItem>());
    items.back()->var.Set(var);
    return items.back().get();
  }
  // Drops every item of type t or weaker.
  void RemoveType(ItemType t) {
    for (size_t i = items.size(); i-- > 0;)
      if (items[i]->type >= t) items.erase(items.begin() + static_cast<long>(i));
  }
  // The same, keeping the values read from the enviro file.
  void RemoveTypeKeepEnviro(ItemType t) {
    for (size_t i = items.size(); i-- > 0;)
      if (items[i]->type >= t && items[i]->type != ENVIRO) items.erase(items.begin() + static_cast<long>(i));
  }
  bool HasType(ItemType t) const {
    for (const auto& item : items)
      if (item->type == t) return true;
    return false;
  }

 private:
  std::vector<std::unique_ptr<EnviroItem>> items;
};

Enviro::Enviro() : configFiles(std::make_unique<StrArray>()) {}

Enviro::Enviro(const Enviro& from) : configFiles(std::make_unique<StrArray>()) {
  if (from.symbolTab) symbolTab = std::make_unique<EnviroTable>(*from.symbolTab);
  configFiles->Copy(from.configFiles.get());
}

Enviro::~Enviro() = default;

Enviro::EnviroTable* Enviro::Table() {
  if (!symbolTab) {
    // Set before reading: the reading itself resolves names.
    symbolTab = std::make_unique<EnviroTable>();
    LoadEnviro(0);
  }
  return symbolTab.get();
}

void Enviro::Setup() { Table(); }

void Enviro::Reload() { symbolTab.reset(); }

bool Enviro::ReadItemPlatform(ItemType t, const char* var, EnviroItem* item) {
  if (t != ENV) return false;
  const char* value = std::getenv(var);
  if (!value) return false;
  item->value.Set(value);
  item->type = ENV;
  return true;
}

EnviroItem* Enviro::GetItem(const char* var) {
  EnviroItem* item = Table()->PutItem(StrRef(var));
  if (item->type == NEW && !ReadItemPlatform(ENV, var, item)) {
    item->type = UNSET;
    return item;
  }
  item->checked = 1;
  if (std::strcmp(var, "HOME") != 0 && std::strcmp(var, "USERPROFILE") != 0 &&
      std::strstr(item->value.Text(), "$home")) {
    StrBuf home;
    GetHome(home);
    StrBuf replaced;
    StrOps::Replace(replaced, item->value, StrRef("$home"), home);
    item->value.Set(replaced);
  }
  return item;
}

const char* Enviro::Get(const char* var) {
  EnviroItem* item = GetItem(var);
  return item->value.Length() ? item->value.Text() : nullptr;
}

Enviro::ItemType Enviro::GetType(const char* var) { return GetItem(var)->type; }

int Enviro::FromRegistry(const char* var) {
  ItemType t = GetType(var);
  return t == SVC || t == USER || t == SYS;
}

void Enviro::Update(const char* var, const char* value) {
  EnviroItem* item = Table()->PutItem(StrRef(var));
  item->value.Set(value ? value : "");
  item->type = UPDATE;
  item->origin.Clear();
}

int Enviro::GetHome(StrBuf& result) {
  EnviroItem* home = GetItem("HOME");
  if (home->value.Length()) result.Set(home->value);
  int n = static_cast<int>(result.Length());
  if (n > 0 && (result.Text()[n - 1] == '/' || result.Text()[n - 1] == '\\')) {
    result.SetLength(n - 1);
    result.Terminate();
  }
  return result.Length() != 0;
}

void Enviro::GetLocale(StrBuf& result, Error*) {
  if (const char* name = std::setlocale(LC_ALL, nullptr)) result.Set(name);
}

int Enviro::BeServer(const StrPtr* name, int) {
  sServiceNameStrP = name;
  return 1;
}

const StrPtr* Enviro::GetCachedServerName() { return sServiceNameStrP; }

const char* Enviro::ServiceName() { return serviceName.Length() ? serviceName.Text() : nullptr; }

// Settings files

bool Enviro::IsCommandPipePort(const StrPtr& value) {
  return StartsWithFolded(value, "rsh:") || StartsWithFolded(value, "jsh:") || !StrPtr::CCompare(value.Text(), "rsh") ||
         !StrPtr::CCompare(value.Text(), "jsh");
}

bool Enviro::IsRestrictedInConfig(const StrPtr& var, const StrPtr& value, StrBuf& reason) {
  for (const char* const* name = kRestrictedNames; *name; ++name)
    if (!StrPtr::CCompare(var.Text(), *name)) {
      reason.Set("security-relevant setting");
      return true;
    }
  for (const char* const* name = kProgramNames; *name; ++name)
    if (!StrPtr::CCompare(var.Text(), *name)) {
      reason.Set("names a program to run");
      return true;
    }
  if (EndsWithFolded(var, "PORT") && IsCommandPipePort(value)) {
    reason.Set("command-pipe port");
    return true;
  }
  if (q7tunable.IsKnown(var.Text()) && !Q7Tunable::IsSettableFromFile(var.Text(), var.Length())) {
    reason.Set("security-relevant tunable");
    return true;
  }
  return false;
}

namespace {

// The settings file at path opened for reading, or null when it cannot be
// read or, for a configuration file, is not one to trust.
std::unique_ptr<FileSys> OpenSettingsFile(const StrPtr& path, bool fromWorkspace) {
  // Most of these files do not exist (the enviro file of most users, the
  // configuration file at most levels of the tree): one system call says
  // so, without a file object and the text of its failed open.
  if (access(path.Text(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) return nullptr;
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->Set(path);
  Error e;
  f->Open(FOM_READ, &e);
  if (e.Test()) return nullptr;
  struct stat st {};
  const char* why = nullptr;
  if (fstat(f->GetFd(), &st) != 0 || !S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_size > kMaxSettingsFile)
    why = "larger than a settings file can be";
  else if (fromWorkspace && st.st_uid != geteuid() && st.st_uid != 0)
    why = "owned by another user";
  else if (fromWorkspace && (st.st_mode & S_IWOTH))
    why = "writable by others";
  if (why) {
    OptionsDebug("settings file %s skipped: %s%s\n", path.Text(), why, "");
    f->Close(&e);
    return nullptr;
  }
  return f;
}

}  // namespace

void Enviro::ReadConfig(FileSys* f, Error* e, int checkSyntax, ItemType t) {
  StrBuf text;
  f->ReadWhole(&text, e);
  if (e->Test()) return;
  const StrPtr& source = *f->Path();
  const char* p = text.Text();
  const char* end = p + text.Length();
  StrBuf line;
  while (NextLine(p, end, line)) {
    const char* eq = std::strchr(line.Text(), '=');
    if (!eq) continue;
    if (t == CONFIG)
      ApplyConfigTunables(line, source);
    else
      q7debug.SetLevel(line.Text());

    StrBuf var;
    var.Set(line.Text(), static_cast<int>(eq - line.Text()));
    StrRef value(eq + 1, line.Length() - var.Length() - 1);
    if (checkSyntax && var.Text()[0] != '#' && !IsKnown(var.Text()) && !q7tunable.IsKnown(var.Text())) {
      Error syntax;
      syntax.Set(MsgSupp::NoSuchVariable) << var;
      StrBuf shown;
      syntax.Fmt(shown);
      q7debug.printf("%s\n", shown.Text());
    }
    StrBuf reason;
    if (t == CONFIG && IsRestrictedInConfig(var, value, reason)) {
      OptionsDebug("configuration file %s: %s ignored (%s); set it on the command line, in the environment or in the "
                   "enviro file\n",
                   source.Text(), var.Text(), reason.Text());
      continue;
    }

    EnviroItem* item = GetItem(var.Text());
    if (item->type < t || (item->type == t && item->origin.Length())) continue;
    if (t == CONFIG && std::strstr(value.Text(), "$configdir")) {
      PathUNIX dir;
      dir.Set(configFile);
      dir.ToParent(nullptr);
      StrOps::Replace(item->value, value, StrRef("$configdir"), dir);
    } else {
      item->value.Set(value);
    }
    item->type = t;
    item->origin.Set(source);
    item->checked = 0;
  }
}

void Enviro::LoadEnviro(int checkSyntax) {
  const StrPtr* path = GetEnviroFile();
  if (!path) return;
  std::unique_ptr<FileSys> f = OpenSettingsFile(*path, false);
  if (!f) return;
  Error e;
  ReadConfig(f.get(), &e, checkSyntax, ENVIRO);
  f->Close(&e);
}

void Enviro::Config(const StrPtr& dir) { LoadConfig(dir, 0); }

void Enviro::LoadConfig(const StrPtr& dir, int checkSyntax) {
  const char* name = Get("Q7CONFIG");
  if (!name) return;
  StrBuf fileName(name);
  // The enviro file is read again only when a configuration file's value
  // may have replaced one of its values; otherwise what it gave stands
  // (one read of the file per connection instead of one per folder change).
  if (Table()->HasType(CONFIG)) {
    Table()->RemoveType(CONFIG);
    LoadEnviro(0);
  } else {
    Table()->RemoveTypeKeepEnviro(CONFIG);
  }
  configFile.Clear();
  configFiles->Clear();

  std::unique_ptr<PathSys> folder = PathSys::CreateUPtr();
  folder->Set(dir);
  std::unique_ptr<PathSys> candidate = PathSys::CreateUPtr();
  StrBuf previous;
  do {
    candidate->SetLocal(*folder, fileName);
    // An absolute name is the same file at every level.
    if (*candidate == previous) break;
    previous.Set(*candidate);
    std::unique_ptr<FileSys> f = OpenSettingsFile(*candidate, true);
    if (!f) continue;
    configFile.Set(*candidate);
    configFiles->Put()->Set(*candidate);
    Error e;
    ReadConfig(f.get(), &e, checkSyntax, CONFIG);
    f->Close(&e);
  } while (folder->ToParent(nullptr));
}

const StrPtr& Enviro::GetConfig() {
  if (!configFile.Length()) configFile.Set("noconfig");
  return configFile;
}

const StrPtr* Enviro::GetEnviroFile() {
  if (sServiceNameStrP) return nullptr;
  if (enviroFile.Length()) return &enviroFile;
  if (const char* given = Get("Q7ENVIRO")) {
    enviroFile.Set(given);
  } else {
    EnviroItem* home = GetItem("HOME");
    if (!home->value.Length()) return nullptr;
    enviroFile.Set(home->value);
    enviroFile << "/.q7enviro";
  }
  return &enviroFile;
}

void Enviro::SetEnviroFile(const char* path) {
  StrBuf old(enviroFile);
  enviroFile.Set(path ? path : "");
  if (!symbolTab || old == enviroFile) return;
  symbolTab->RemoveType(ENVIRO);
  LoadEnviro(0);
}

// Saving settings

namespace {

// Writes text as the whole new content of path: a temporary file beside
// it, then a rename, so a failure leaves the old file as it was.
void ReplaceFile(const StrPtr& path, const StrPtr& text, Error* e) {
  std::unique_ptr<FileSys> temp(FileSys::Create(FST_BINARY));
  StrBuf name(path);
  temp->MakeLocalTemp(name.Text());
  temp->SetDeleteOnClose();
  temp->Perms(FPM_RW);
  temp->Open(FOM_WRITE, e);
  if (e->Test()) return;
  temp->Write(text, e);
  if (!e->Test()) temp->Fsync(e);
  temp->Close(e);
  if (e->Test()) return;
  std::unique_ptr<FileSys> target(FileSys::Create(FST_BINARY));
  target->Set(path);
  temp->Rename(target.get(), e);
}

}  // namespace

int Enviro::SetEnviro(const char* var, const char* value, Error* e) {
  const StrPtr* found = GetEnviroFile();
  if (!found) return 1;
  StrBuf path(*found);
  e->Clear();
  StrRef name(var);
  // One setting is one line "name=value": a line break would let a value
  // write further settings (another user's trust file, say) that the next
  // process reads as the user's own.
  if (!*var || std::strpbrk(var, "=\r\n") || (value && std::strpbrk(value, "\r\n"))) {
    e->Set(MsgSupp::EnviroBadSetting) << name << path;
    return 1;
  }
  bool changed = false;

  std::unique_ptr<FileSys> old(FileSys::Create(FST_BINARY));
  old->Set(path);
  old->Open(FOM_READ, e);
  if (e->Test()) {
    // No file yet: a new one, its line in the local convention of the file's
    // first writers. Removing from a file that does not exist writes nothing.
    e->Clear();
    if (value) {
      StrBuf text;
      text << name << "=" << value << "\r\n";
      ReplaceFile(path, text, e);
      changed = !e->Test();
    }
  } else {
    StrBuf content;
    old->ReadWhole(&content, e);
    old->Close(e);
    StrBuf text;
    bool matched = false;
    const char* p = content.Text();
    const char* end = p + content.Length();
    StrBuf line;
    while (!e->Test() && NextLine(p, end, line)) {
      const char* eq = std::strchr(line.Text(), '=');
      bool same = eq && line.Text()[0] != '#' && eq - line.Text() == name.Length() &&
                  !std::memcmp(line.Text(), name.Text(), static_cast<size_t>(name.Length()));
      // A removal drops every line of the name: a later line left behind
      // would bring the setting back. A new value replaces the first line,
      // the one that is read.
      if (same && (!matched || !value)) {
        matched = true;
        if (value && *value) text << name << "=" << value << "\n";
        continue;
      }
      text << line << "\n";
    }
    if (!matched && value && *value) text << name << "=" << value << "\n";
    if (!e->Test() && (matched || (value && *value))) {
      ReplaceFile(path, text, e);
      changed = !e->Test();
    }
  }

  if (symbolTab) {
    EnviroItem* item = GetItem(var);
    if (item->type >= ENVIRO) {
      item->type = ENVIRO;
      item->value.Set(value ? value : "");
      item->origin.Set(path);
    }
  }
  if (changed && value && std::getenv(var)) e->Set(MsgSupp::HidesVar) << name;
  return changed ? 0 : 1;
}

void Enviro::Set(const char* var, const char* value, Error* e) {
  // The password is never stored.
  if (!var || IsPassword(var)) return;
  if (SetEnviro(var, value, e)) e->Set(MsgSupp::NoUnixReg);
}

// Listing

void Enviro::Format(const char* var, StrBuf* sb, int quiet) {
  sb->Clear();
  EnviroItem* item = GetItem(var);
  const char* label = nullptr;
  switch (item->type) {
    case CONFIG:
      label = "";
      break;
    case SVC:
      label = " (set -S)";
      break;
    case ENV:
      label = "";
      break;
    case ENVIRO:
      label = " (enviro)";
      break;
    case USER:
      label = " (set)";
      break;
    case SYS:
      label = " (set -s)";
      break;
    default:
      return;
  }
  *sb << var << "=";
  if (IsPassword(var) && item->value.Length())
    *sb << "***";
  else
    *sb << item->value;
  if (quiet) return;
  if (item->type == CONFIG)
    *sb << " (config '" << item->origin << "')";
  else
    *sb << label;
  if (std::strcmp(var, "Q7CONFIG") != 0) return;
  if (!configFiles->Count()) {
    *sb << " (config '" << GetConfig() << "')";
    return;
  }
  *sb << " (config '";
  for (int i = 0; i < configFiles->Count(); ++i) *sb << (i ? "', '" : "") << *configFiles->Get(i);
  *sb << "' )";
}

void Enviro::Print(const char* var, int quiet) {
  StrBuf line;
  Format(var, &line, quiet);
  if (!line.Length()) return;
  line << "\n";
  std::fwrite(line.Text(), 1, static_cast<size_t>(line.Length()), stdout);
  std::fflush(stdout);
}

void Enviro::List(int quiet) {
  for (int i = 0; i < kEnvVarCount; ++i) Print(kEnvVars[i], quiet);
}

int Enviro::HasVariable(int i) { return i >= 0 && i < kEnvVarCount; }

int Enviro::FormatVariable(int i, StrBuf* sb) {
  if (!HasVariable(i)) return 0;
  Format(kEnvVars[i], sb, 0);
  return 1;
}

int Enviro::IsKnown(const char* name) {
  for (int i = 0; i < kEnvVarCount; ++i)
    if (!StrPtr::SCompare(name, kEnvVars[i])) return 1;
  size_t n = std::strlen(name);
  return n >= 11 && !std::strncmp(name, "Q7_", 3) && !std::strcmp(name + n - 8, "_CHARSET");
}

void Enviro::GetVarName(int i, StrBuf& sb) {
  if (HasVariable(i)) sb.Set(GetItem(kEnvVars[i])->var);
}

void Enviro::GetVarValue(int i, StrBuf& sb) {
  if (HasVariable(i)) sb.Set(GetItem(kEnvVars[i])->value);
}
