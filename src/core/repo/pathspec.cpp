#include "core/repo/pathspec.h"

#include "core/builtins/throw.h"

namespace repo {

using builtins::NewRelPath;

namespace {

struct chunkMatch {
  bool ok = false;
  bool bad = false;  // malformed pattern
  std::string_view rest;
};

// One UTF-8 character; an invalid byte counts as one character U+FFFD.
char32_t decodeRune(std::string_view s, size_t* width) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || n > s.size()) {
    *width = 1;
    return lead < 0x80 ? lead : 0xfffd;
  }
  char32_t rune = n == 1 ? lead : lead & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      *width = 1;
      return 0xfffd;
    }
    rune = (rune << 6) | (byte(i) & 0x3f);
  }
  *width = n;
  return rune;
}

// One character of a class, "\" escapes allowed; "-", "]" and the end are
// malformed where a character is expected.
bool classChar(std::string_view& chunk, char32_t* rune) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t width = 0;
  *rune = decodeRune(chunk, &width);
  chunk.remove_prefix(width);
  return !chunk.empty();
}

// Splits off the leading stars and the text up to the next star outside a
// class.
std::string_view scanChunk(std::string_view& pattern, bool* star) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inClass = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '*' && !inClass) {
      break;
    }
  }
  std::string_view chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return chunk;
}

// Matches a chunk (no stars) at the start of s. The whole chunk is always
// read, so a malformed one is reported even when s does not match.
chunkMatch matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t rune = 0;
      if (!failed) {
        size_t width = 0;
        rune = decodeRune(s, &width);
        s.remove_prefix(width);
      }
      chunk.remove_prefix(1);
      bool negated = !chunk.empty() && chunk[0] == '^';
      if (negated) chunk.remove_prefix(1);
      bool matched = false;
      for (int ranges = 0;; ++ranges) {
        if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0;
        if (!classChar(chunk, &lo)) return {false, true, {}};
        char32_t hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!classChar(chunk, &hi)) return {false, true, {}};
        }
        if (lo <= rune && rune <= hi) matched = true;
      }
      if (!failed && matched == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        size_t width = 0;
        decodeRune(s, &width);
        s.remove_prefix(width);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return {false, true, {}};
    }
    if (!failed) {
      if (chunk[0] != s[0]) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) return {};
  return {true, false, s};
}

bool patternIsWellFormed(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk = scanChunk(pattern, &star);
    if (matchChunk(chunk, {}).bad) return false;
  }
  return true;
}

std::string_view trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string withOneSlash(std::string_view text) {
  std::string out(trimTrailingSlashes(text));
  out.push_back('/');
  return out;
}

// Whether a workspace-relative text climbs above the workspace with "..".
bool leadsOut(std::string_view relative) {
  int depth = 0;
  while (!relative.empty()) {
    size_t slash = relative.find('/');
    std::string_view element = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (element == "..") {
      if (--depth < 0) return true;
    } else if (!element.empty() && element != ".") {
      ++depth;
    }
  }
  return false;
}

}  // namespace

bool matchPathPattern(std::string_view pattern, std::string_view text) {
  if (!patternIsWellFormed(pattern)) return false;
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk = scanChunk(pattern, &star);
    if (star && chunk.empty()) return text.find('/') == std::string_view::npos;
    // Each chunk takes its leftmost match; the last one must end the text.
    chunkMatch here = matchChunk(chunk, text);
    if (here.ok && (here.rest.empty() || !pattern.empty())) {
      text = here.rest;
      continue;
    }
    if (!star) return false;
    bool found = false;
    for (size_t i = 0; i < text.size() && text[i] != '/'; ++i) {
      chunkMatch later = matchChunk(chunk, text.substr(i + 1));
      if (!later.ok || (pattern.empty() && !later.rest.empty())) continue;
      text = later.rest;
      found = true;
      break;
    }
    if (!found) return false;
  }
  return text.empty();
}

bool CheckPathspec(const RelPath& path, const RelPath& pathspec) {
  if (pathspec.String() == ".") return true;
  std::string p = withOneSlash(path.String());
  std::string s = withOneSlash(pathspec.String());
  if (p.size() >= s.size()) {
    if (p.compare(0, s.size(), s) == 0) return true;
    // A suffix matches whole path elements only: a.png selects Content/a.png,
    // never data.png, whose local edits a restore of a.png would discard.
    size_t start = p.size() - s.size();
    if (p.compare(start, s.size(), s) == 0 && (start == 0 || p[start - 1] == '/')) return true;
  }
  return matchPathPattern(pathspec.String(), path.String());
}

Result<std::vector<RelPath>> normalizePathspecs(const std::vector<std::string>& pathspecs, const Repository& repo) {
  std::vector<RelPath> normalized;
  normalized.reserve(pathspecs.size());
  std::string workdir = builtins::ToLowerDriveLetter(repo.Workdir.String());
  for (const std::string& pathspec : pathspecs) {
    RelPath relative;
    if (pathspec.empty() || pathspec[0] != '/') {
      relative = NewRelPath(pathspec);
    } else {
      std::string absolute = builtins::ToLowerDriveLetter(pathspec);
      if (absolute.compare(0, workdir.size(), workdir) != 0) {
        return builtins::Throwf("Pathspec {} is not within the repository", pathspec);
      }
      relative = NewRelPath(std::string_view(absolute).substr(workdir.size()));
    }
    // "../outside/file" names nothing in the workspace, as an absolute path
    // outside it names nothing: both are refused alike.
    if (leadsOut(relative.String())) return builtins::Throwf("Pathspec {} is not within the repository", pathspec);
    normalized.push_back(std::move(relative));
  }
  return normalized;
}

bool matchesAnyPathspec(const RelPath& path, const std::vector<RelPath>& pathspecs) {
  for (const RelPath& pathspec : pathspecs) {
    if (CheckPathspec(path, pathspec)) return true;
  }
  return false;
}

PathspecMatcher::PathspecMatcher(const std::vector<RelPath>& pathspecs) {
  for (const RelPath& pathspec : pathspecs) {
    std::string_view text = pathspec.String();
    if (text == ".") {
      everything_ = true;
      continue;
    }
    std::string_view trimmed = trimTrailingSlashes(text);
    // What CheckPathspec decides by prefix and suffix alone; anything else
    // (pattern characters, nothing left, a leading "/") is tried as it does.
    bool plain = !trimmed.empty() && trimmed[0] != '/' && trimmed.find_first_of("*?[\\") == std::string_view::npos;
    if (plain) {
      plain_.emplace(trimmed);
    } else {
      patterns_.push_back(pathspec);
    }
  }
}

bool PathspecMatcher::Matches(const RelPath& path) const {
  if (everything_) return true;
  if (!plain_.empty()) {
    // A plain pathspec matches the path's elements from the first up to
    // some element, or from some element to the last.
    std::string_view text = trimTrailingSlashes(path.String());
    for (size_t slash = text.find('/');; slash = text.find('/', slash + 1)) {
      size_t end = slash == std::string_view::npos ? text.size() : slash;
      if (plain_.count(std::string(text.substr(0, end))) != 0) return true;
      if (slash == std::string_view::npos) break;
      if (plain_.count(std::string(text.substr(slash + 1))) != 0) return true;
    }
  }
  for (const RelPath& pattern : patterns_) {
    if (CheckPathspec(path, pattern)) return true;
  }
  return false;
}

Result<std::vector<RelPath>> FilterPathsByPathspecs(const std::vector<builtins::Path>& paths,
                                                    const std::vector<std::string>& pathspecs,
                                                    const Repository& repo) {
  Result<std::vector<RelPath>> specs = normalizePathspecs(pathspecs, repo);
  if (!specs.ok()) return builtins::ThrowErr(specs.error());
  std::vector<RelPath> matched;
  if (specs->empty()) return matched;
  const std::string& workdir = repo.Workdir.String();
  PathspecMatcher matcher(*specs);
  for (const builtins::Path& path : paths) {
    std::string_view text = path.String();
    if (!text.empty() && text[0] == '/' && text.compare(0, workdir.size(), workdir) == 0) {
      text.remove_prefix(workdir.size());
    }
    RelPath relative = NewRelPath(text);
    if (matcher.Matches(relative)) matched.push_back(std::move(relative));
  }
  return matched;
}

}  // namespace repo
