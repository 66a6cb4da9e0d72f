// Path texts. Every path uses "/" as its only separator; "\" is an ordinary
// character of a name. None of these operations touches the disk.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace builtins {

class RelPath;

// Hex SHA-256 texts; their content is defined by the code that makes them.
using Hash = std::string;
using FilenameHash = std::string;

// Either kind of path.
class Path {
 public:
  Path() = default;
  const std::string& String() const { return value_; }
  bool IsAbs() const { return !value_.empty() && value_[0] == '/'; }
  bool empty() const { return value_.empty(); }
  friend auto operator<=>(const Path&, const Path&) = default;

 private:
  friend Path NewPath(std::string_view path);
  explicit Path(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// An absolute path of this machine (/home/someone/project).
class AbsPath {
 public:
  AbsPath() = default;
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  template <class... S>
  AbsPath Join(const S&... elements) const {
    return JoinList({std::string_view(elements)...});
  }
  AbsPath JoinList(std::initializer_list<std::string_view> elements) const;
  AbsPath JoinVector(const std::vector<std::string>& elements) const;
  // This path relative to base, by text prefix.
  RelPath Rel(const AbsPath& base) const;
  std::string Base() const;
  AbsPath Dir() const;
  AbsPath Ext() const;
  AbsPath ToSlash() const;

  friend auto operator<=>(const AbsPath&, const AbsPath&) = default;

 private:
  friend AbsPath NewAbsPath(std::string_view path);
  explicit AbsPath(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A path relative to a working directory (Content/Maps/level1.umap).
class RelPath {
 public:
  RelPath() = default;
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  template <class... S>
  RelPath Join(const S&... elements) const {
    return JoinList({std::string_view(elements)...});
  }
  RelPath JoinList(std::initializer_list<std::string_view> elements) const;
  std::string Base() const;
  RelPath Dir() const;
  RelPath Ext() const;
  std::vector<std::string> Split(std::string_view sep) const;

  friend auto operator<=>(const RelPath&, const RelPath&) = default;

 private:
  friend RelPath NewRelPath(std::string_view path);
  friend RelPath AdoptRelPath(std::string&& path);
  explicit RelPath(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Normalised, with every leading "/" removed; no other cleaning.
RelPath NewRelPath(std::string_view path);
// As NewRelPath, taking the text over instead of copying it (a walk makes one
// path per file it lists).
RelPath AdoptRelPath(std::string&& path);
AbsPath NewAbsPath(std::string_view path);
Path NewPath(std::string_view path);

// Lowers the drive letter of "C:..." texts; others come back unchanged.
std::string ToLowerDriveLetter(std::string_view path);

// Lexical cleaning: collapses "//", removes "." and "x/.." pairs, drops a
// trailing "/". The empty text cleans to ".".
std::string CleanPath(std::string_view path);

// Joins non-empty parts with "/" after normalising, then cleans; nothing left
// gives the empty text.
std::string JoinPaths(const std::vector<std::string_view>& parts);

}  // namespace builtins

template <>
struct std::hash<builtins::AbsPath> {
  size_t operator()(const builtins::AbsPath& p) const noexcept { return std::hash<std::string>()(p.String()); }
};
template <>
struct std::hash<builtins::RelPath> {
  size_t operator()(const builtins::RelPath& p) const noexcept { return std::hash<std::string>()(p.String()); }
};
