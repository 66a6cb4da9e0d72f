/*
 * Works on path texts in three layers: helpers that cut a text at its slashes, CleanPath and
 * JoinPaths that resolve elements, and the path types' methods built on both. Construction only
 * copies or takes over the text, with leading slashes removed for RelPath; cleaning happens on
 * joining and in Dir. Because ".." is resolved by text, "x/.." cancels out even where x is a
 * symbolic link.
 */
#include "core/builtins/paths.h"

#include <algorithm>

namespace builtins {
namespace {

// "/" is the only separator: a backslash is an ordinary character of a file
// name here, and turning it into "/" would store another path than the one
// on disk (or make two names one).
std::string normalise(std::string_view path) { return std::string(path); }
std::string normalise(std::string&& path) { return std::move(path); }

std::string baseOf(std::string_view value) {
  if (value.empty()) return ".";
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  if (value == "/") return "/";
  size_t slash = value.rfind('/');
  return std::string(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

std::string dirOf(std::string_view value) {
  size_t slash = value.rfind('/');
  // The slash stays in the head, so "/a" yields "/" and not an empty text, which would clean to
  // "."; "/a/b/" yields "/a/b".
  std::string_view head = slash == std::string_view::npos ? std::string_view() : value.substr(0, slash + 1);
  return normalise(CleanPath(head));
}

std::string extOf(std::string_view value) {
  // i is one past the character looked at, so the unsigned counter can stop at 0. A dot before the
  // last slash does not count: "old.dir/readme" has no extension.
  for (size_t i = value.size(); i > 0; --i) {
    char c = value[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(value.substr(i - 1));
  }
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    // After the last element this moves pos to size + 1, which ends the loop.
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the last kept name. With none to cancel it is dropped at the root but kept
      // in a relative path: "/.." gives "/", "a/../../b" gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPaths(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    // An empty part must not add a slash, or joining "" and "x" would give "/x" and turn a
    // relative path absolute.
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  // CleanPath would turn the empty text into ".", so this case returns before it.
  if (!any) return {};
  return CleanPath(normalise(joined));
}

RelPath NewRelPath(std::string_view path) {
  std::string value = normalise(path);
  size_t start = value.find_first_not_of('/');
  if (start == std::string::npos) return RelPath(std::string());
  return RelPath(value.substr(start));
}

RelPath AdoptRelPath(std::string&& path) {
  // A leading slash forces a copy without it; otherwise the caller's string is moved.
  if (!path.empty() && path[0] == '/') return NewRelPath(path);
  return RelPath(normalise(std::move(path)));
}

AbsPath NewAbsPath(std::string_view path) { return AbsPath(normalise(path)); }
Path NewPath(std::string_view path) { return Path(normalise(path)); }

AbsPath AbsPath::JoinList(std::initializer_list<std::string_view> elements) const {
  std::vector<std::string_view> parts;
  parts.reserve(elements.size() + 1);
  parts.push_back(value_);
  parts.insert(parts.end(), elements.begin(), elements.end());
  return AbsPath(JoinPaths(parts));
}

AbsPath AbsPath::JoinVector(const std::vector<std::string>& elements) const {
  std::vector<std::string_view> parts;
  parts.reserve(elements.size() + 1);
  parts.push_back(value_);
  for (const auto& e : elements) parts.push_back(e);
  return AbsPath(JoinPaths(parts));
}

RelPath AbsPath::Rel(const AbsPath& base) const {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return s;
  };
  std::string_view self = trim(value_);
  std::string_view root = trim(base.value_);
  if (self.substr(0, root.size()) == root) {
    std::string_view rest = self.substr(root.size());
    // Equal paths leave nothing after the prefix, and substr(1) on an empty view would throw.
    if (rest.empty()) return RelPath();
    return NewRelPath(rest.substr(1));
  }
  return NewRelPath(self);
}

std::string AbsPath::Base() const { return baseOf(value_); }
AbsPath AbsPath::Dir() const { return AbsPath(dirOf(value_)); }
AbsPath AbsPath::Ext() const { return AbsPath(extOf(value_)); }

AbsPath AbsPath::ToSlash() const {
  std::string value = normalise(value_);
  if (value.size() > 2 && value[1] == ':') value[1] = '/';
  return AbsPath(value);
}

RelPath RelPath::JoinList(std::initializer_list<std::string_view> elements) const {
  std::vector<std::string_view> parts;
  parts.reserve(elements.size() + 1);
  parts.push_back(value_);
  parts.insert(parts.end(), elements.begin(), elements.end());
  // An empty receiver joined with "/x" gives "/x", so leading slashes are dropped again here.
  return NewRelPath(JoinPaths(parts));
}

std::string RelPath::Base() const { return baseOf(value_); }
RelPath RelPath::Dir() const {
  std::string dir = dirOf(value_);
  return dir == "." ? RelPath(".") : NewRelPath(dir);
}
RelPath RelPath::Ext() const { return NewRelPath(extOf(value_)); }

std::vector<std::string> RelPath::Split(std::string_view sep) const {
  std::vector<std::string> pieces;
  // An empty separator would be found at pos each time and the loop would never advance.
  if (sep.empty()) {
    pieces.push_back(value_);
    return pieces;
  }
  size_t pos = 0;
  while (true) {
    size_t next = value_.find(sep, pos);
    if (next == std::string::npos) {
      pieces.push_back(value_.substr(pos));
      return pieces;
    }
    pieces.push_back(value_.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string ToLowerDriveLetter(std::string_view path) {
  std::string out(path);
  if (out.size() > 1 && out[1] == ':' && out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return out;
}

}  // namespace builtins
