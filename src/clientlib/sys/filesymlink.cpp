/*
 * Presents a symbolic link as a small text that can be read and written. Reading loads the whole
 * target into memory at Open, and Read then hands it out by offset. Writing only gathers bytes,
 * and the link itself is made in Close, after its first line has passed a NUL check and, where it
 * applies, the root check. Open has to come first, since the mode it stores decides whether Close
 * makes anything.
 */
#include "clientlib/sys/filesymlink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

// Folds ".", ".." and repeated slashes of an absolute path; false when a
// ".." would climb above "/".
bool Fold(const std::string& in, std::string& out) {
  // The elements kept so far, so that ".." takes off the last one: "/w/a/.././c" holds w, a, then
  // w, then w, c, and comes out as "/w/c".
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the end, so the last element, which no slash closes, is taken too.
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '/') continue;
    std::string part = in.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out.clear();
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  return true;
}

}  // namespace

FileIOSymlink::~FileIOSymlink() {
  Deregister();
  // An object dropped without Close makes no link.
  value.Clear();
  // Called here because a base destructor would no longer reach this class's Close.
  Cleanup();
}

bool FileIOSymlink::TargetStaysUnder(const StrPtr& linkPath, const StrPtr& target, const StrPtr& root) {
  std::string cwd;
  auto absolute = [&cwd](const StrPtr& p) {
    std::string s(p.Text(), static_cast<size_t>(p.Length()));
    if (!s.empty() && s[0] == '/') return s;
    if (cwd.empty()) cwd = FileSys::CurrentFolder();
    return cwd + "/" + s;
  };
  std::string link = absolute(linkPath);
  std::string t(target.Text(), static_cast<size_t>(target.Length()));
  // A relative target is read from the link's folder: link "/w/a/l" with target "../b" gives
  // "/w/a/../b", which folds to "/w/b".
  std::string joined = !t.empty() && t[0] == '/' ? t : link.substr(0, link.rfind('/')) + "/" + t;
  std::string where, top;
  if (!Fold(absolute(root), top)) return false;
  // Under "/" is everywhere: the target is not looked at (the link's own
  // name may be a descriptor's, with fewer folders above it than the
  // target climbs).
  if (top == "/") return true;
  if (!Fold(joined, where)) return false;
  // The character after the root must be a slash, or "/wx/y" would pass as lying under "/w".
  return where == top || (where.size() > top.size() && where.compare(0, top.size(), top) == 0 && where[top.size()] == '/');
}

void FileIOSymlink::Open(FileOpenMode m, Error* e) {
  mode = m;
  offset = 0;
  value.Clear();
  if (m != FOM_READ) return;
  // Room for the longest target the system allows, and one byte more: a
  // read that fills it all would be a shortened target.
  int room = q7tunable.GetLevel("filesys.maxsymlink");
  if (room < PATH_MAX) room = PATH_MAX;
  std::vector<char> buf(static_cast<size_t>(room));
  ssize_t n = readlinkat(AtDir(), AtName(), buf.data(), buf.size());
  if (n >= 0 && n >= room) {
    n = -1;
    errno = ENAMETOOLONG;
  }
  if (n < 0) {
    e->Sys("readlink", Name());
    return;
  }
  // readlinkat writes no ending NUL, so n alone tells where the target ends.
  value.Set(buf.data(), static_cast<int>(n));
  value.Append("\n", 1);
}

void FileIOSymlink::Write(const char* buf, int len, Error*) {
  if (buf && len > 0) value.Append(buf, len);
}

int FileIOSymlink::Read(char* buf, int len, Error*) {
  // Zero once everything has been handed out, which callers take as the end.
  int n = value.Length() - offset;
  if (n > len) n = len;
  if (n <= 0) return 0;
  std::memcpy(buf, value.Text() + offset, static_cast<size_t>(n));
  offset += n;
  return n;
}

bool FileIOSymlink::LinkTarget(StrBuf& target) const {
  // Without an LF the whole content is the target.
  const char* lf = static_cast<const char*>(std::memchr(value.Text(), '\n', static_cast<size_t>(value.Length())));
  target.Set(StrRef(value.Text(), lf ? static_cast<int>(lf - value.Text()) : value.Length()));
  return true;
}

void FileIOSymlink::Close(Error* e) {
  // Nothing is made after a read, for empty content, or when e already holds an error, since the
  // content may then be incomplete.
  if (mode == FOM_WRITE && value.Length() > 0 && !e->Test()) {
    StrBuf target;
    LinkTarget(target);
    if (std::memchr(target.Text(), 0, static_cast<size_t>(target.Length()))) {
      // The system would take the target only up to the NUL.
      errno = EINVAL;
      e->Sys("symlink", Name());
    } else if (!serverNamed && q7tunable.GetLevel("filesys.restrictsymlinks") &&
               !TargetStaysUnder(path, target, preserveRoot.Length() ? static_cast<const StrPtr&>(preserveRoot)
                                                                    : static_cast<const StrPtr&>(StrRef(".")))) {
      e->Set(MsgSupp::SymlinkOutsideRoot) << path << target;
    } else if (CreateEntry([&target](int dir, const char* name) { return symlinkat(target.Text(), dir, name); }) !=
               0) {
      e->Sys("symlink", Name());
    }
  }
  // Emptied whether or not the link was made, so the second Close that Cleanup runs does not try
  // again.
  value.Clear();
  offset = 0;
}

// Asks the link itself, not what it points to; 0 when the status cannot be had.
int64_t FileIOSymlink::StatModTime() {
  struct stat st {};
  return fstatat(AtDir(), AtName(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

int64_t FileIOSymlink::StatAccessTime() {
  struct stat st {};
  return fstatat(AtDir(), AtName(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<int64_t>(st.st_atime) : 0;
}
