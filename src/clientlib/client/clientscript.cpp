/*
 * Turns the extension patterns of a connection into a list of files that may run, and reads the
 * text of such a file. The constructor splits the setting into patterns, FindLooseExts matches
 * them against folder listings, and ReadExtension loads one file. Both of the latter go through
 * OpenChecked, so a file is checked once when it is found and again when it is read. The hook
 * methods here are the defaults of a loader that holds no extensions.
 */
#include "clientlib/client/clientscript.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clientlib/client/client.h"
#include "clientlib/support/debug.h"
#include "clientlib/sys/enviro.h"

namespace {

// Shared by all connections of the process; null until SetFactory is called, and Create then makes
// the base class.
ClientScript::Factory factory = nullptr;

bool Debug(int level) { return q7debug.GetLevel(DT_EXTS) >= level; }

// Strips spaces only, not tabs; text of nothing but spaces becomes empty. With trailing false,
// spaces at the end stay.
std::string TrimSpaces(const std::string& s, bool trailing) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = trailing ? s.find_last_not_of(' ') + 1 : s.size();
  return s.substr(b, e - b);
}

// A descriptor closed when it goes.
struct Fd {
  // Negative when nothing is held, so a failed open needs no special handling.
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// An extension larger than this is refused rather than read.
constexpr off_t kMaxExtensionBytes = 16 * 1024 * 1024;

// The extension file opened (its descriptor in file), or the reason it may
// not run.
std::string OpenChecked(const std::string& path, Fd& file) {
  // "x" splits into "." and "x", "/x" into "/" and "x", "/a/x" into "/a" and "x".
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The file is opened relative to this descriptor, so the folder examined is the one used even if
  // its path is renamed or replaced in between.
  Fd folder{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat st {};
  if (folder.fd < 0 || fstat(folder.fd, &st) != 0) return "its folder cannot be opened";
  if (st.st_uid != geteuid() && st.st_uid != 0) return "its folder is not owned by this user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others may write to its folder";
  // O_NOFOLLOW makes the open fail when the name is a symbolic link. O_NONBLOCK keeps a FIFO from
  // hanging the open before the regular file test can reject it.
  file.fd = openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) return "it cannot be opened (or is a symbolic link)";
  if (fstat(file.fd, &st) != 0) return "it cannot be examined";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // Stricter than for the folder: a file owned by root is refused unless the user is root.
  if (st.st_uid != geteuid()) return "it is not owned by this user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others may write to it";
  if (st.st_size > kMaxExtensionBytes) return "it is larger than 16 MiB";
  return "";
}

}  // namespace

ClientScript::ClientScript(Client* c) : client(c) {
  // Extensions are programs: like the other settings that name programs,
  // their patterns never come from a configuration file found up the tree.
  Enviro* enviro = client->GetEnviro();
  if (enviro->GetType("Q7EXTENSIONS") == Enviro::CONFIG) return;
  if (const char* pattern = enviro->Get("Q7EXTENSIONS")) SetSearchPattern(pattern);
}

ClientScript::~ClientScript() = default;

ClientScript* ClientScript::Create(Client* c) { return factory ? factory(c) : new ClientScript(c); }

void ClientScript::SetFactory(Factory make) { factory = make; }

void ClientScript::SetSearchPattern(const char* text) {
  std::string all(text ? text : "");
  // Without a comma the text is kept whole, spaces included. With one, " /a , /b " gives "/a" and
  // "/b ": the last piece keeps its trailing spaces.
  if (all.find(',') == std::string::npos) {
    if (!all.empty()) patterns.push_back(all);
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    bool last = comma == std::string::npos;
    std::string piece = TrimSpaces(all.substr(start, last ? std::string::npos : comma - start), !last);
    // An empty piece would match every extension file: it adds nothing.
    if (!piece.empty()) patterns.push_back(piece);
    if (last) break;
    start = comma + 1;
  }
}

void ClientScript::LoadScripts(bool, Error*) {}

ClientScriptAction ClientScript::Run(const char*, const char*, ClientUser*, bool, Error*, int* ran) {
  if (ran) *ran = 0;
  return ClientScriptAction::PASS;
}

int ClientScript::LoginSSO(StrBuf&, StrBuf&, int, const std::vector<std::string>&,
                           const std::vector<std::pair<std::string, std::string>>&, Error*) {
  return -1;
}

bool ClientScript::ReadExtension(const std::string& path, std::string& code, std::string& why) {
  Fd file{-1};
  why = OpenChecked(path, file);
  if (!why.empty()) return false;
  code.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "it cannot be read";
      return false;
    }
    if (n == 0) return true;
    // The file can grow after its size was checked, so the limit is applied again to the bytes
    // really read. On failure, code may hold part of the text.
    if (code.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxExtensionBytes)) {
      why = "it is larger than 16 MiB";
      return false;
    }
    code.append(buf, static_cast<size_t>(n));
  }
}

unsigned ClientScript::scrVerFromFileName(const char* file) {
  std::string name(file ? file : "");
  size_t last = name.rfind('.');
  // A dot at index 0 has nothing before it, and last - 1 would wrap around.
  if (last == std::string::npos || last == 0) return Q7SCRIPT_UNKNOWN;
  size_t prev = name.rfind('.', last - 1);
  if (prev == std::string::npos) return Q7SCRIPT_UNKNOWN;
  std::string major = name.substr(prev + 1, last - prev - 1);
  std::string ext = name.substr(last + 1);
  auto noBlank = [](const std::string& s) {
    return !s.empty() && s.find_first_of(" \t\n\r\f\v") == std::string::npos;
  };
  if (!noBlank(major) || !noBlank(ext)) return Q7SCRIPT_UNKNOWN;
  return major == "53" && ext == "lua" ? Q7SCRIPT_LUA_53 : Q7SCRIPT_UNKNOWN;
}

ClientScript::Found ClientScript::FindLooseExts(const StrPtr&, bool, Error* e) {
  Found found;
  if (patterns.empty()) return found;
  for (const std::string& pattern : patterns) {
    if (pattern.empty() || pattern[0] != '/') {
      if (Debug(1)) q7debug.printf("Extension pattern '%s' ignored: only absolute patterns are searched.\n", pattern.c_str());
      continue;
    }
    // Such a pattern has no name prefix to match.
    if (pattern.back() == '/' || pattern.back() == '\\') continue;
    size_t slash = pattern.rfind('/');
    std::string dir = slash == 0 ? "/" : pattern.substr(0, slash);
    std::string prefix = pattern.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
    closedir(d);
    // readdir promises no order; sorting makes the load order within a pattern repeatable. A file
    // matched by two patterns is listed twice.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (name.compare(0, prefix.size(), prefix) != 0 || name == "." || name == "..") continue;
      std::string file = dir == "/" ? "/" + name : dir + "/" + name;
      if (scrVerFromFileName(file.c_str()) == Q7SCRIPT_UNKNOWN) continue;
      Fd checked{-1};
      std::string why = OpenChecked(file, checked);
      if (!why.empty()) {
        if (Debug(1)) q7debug.printf("Extension %s ignored: %s.\n", file.c_str(), why.c_str());
        continue;
      }
      found.emplace_back(file, Q7SCRIPT_LUA_53);
    }
  }
  e->Clear();
  return found;
}
