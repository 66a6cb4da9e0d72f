#include "core/repo/names.h"

#include <climits>

#include <algorithm>
#include <string>

#include "core/builtins/throw.h"

namespace repo {

using builtins::Throwf;

namespace {

bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// The C1 controls, U+0080..U+009F, are two bytes in UTF-8: 0xC2 and 0x80..0x9F.
bool holdsC1Control(std::string_view name) {
  for (size_t at = name.find('\xc2'); at != std::string_view::npos && at + 1 < name.size();
       at = name.find('\xc2', at + 1)) {
    auto next = static_cast<unsigned char>(name[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return true;
  }
  return false;
}

// Why `name` is not one safe path element, or nothing when it is.
std::string_view unsafeElementReason(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.find('/') != std::string_view::npos) return "it holds \"/\"";
  if (name.find('\\') != std::string_view::npos) return "it holds \"\\\"";
  if (name.find("..") != std::string_view::npos) return "it holds \"..\"";
  if (std::any_of(name.begin(), name.end(), isControl) || holdsC1Control(name)) {
    return "it holds a control character";
  }
  if (name[0] == '.') return "it begins with \".\"";
  if (name[0] == '-') return "it begins with \"-\"";
  return {};
}

}  // namespace

Error CheckFileName(std::string_view kind, std::string_view name) {
  std::string_view reason = unsafeElementReason(name);
  if (reason.empty()) return {};
  return Throwf("invalid {} {:?}: {}", kind, name, reason);
}

Error CheckTrackName(std::string_view name) { return CheckFileName("track name", name); }

Error CheckStageName(std::string_view name) { return CheckFileName("stage name", name); }

Error CheckChangelistNumber(std::string_view change) {
  bool digits = !change.empty() && std::all_of(change.begin(), change.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return {};
  return Throwf("invalid changelist number {:?}: only decimal digits are allowed", change);
}

Error CheckListField(std::string_view kind, std::string_view value) {
  if (value.find(':') != std::string_view::npos) {
    return Throwf("{} {:?} cannot be stored in a repository list file: it holds \":\"", kind, value);
  }
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Throwf("{} {:?} cannot be stored in a repository list file: it holds a line break", kind, value);
  }
  return {};
}

Error CheckListPath(std::string_view path) {
  if (Error err = CheckListField("path", path)) return err;
  // A path stored with a control character would be refused when it is read
  // back (see ParseItemPath), so it is refused before it is written.
  if (std::any_of(path.begin(), path.end(), isControl)) {
    return Throwf("path {:?} cannot be stored in the repository: it holds a control character", path);
  }
  return {};
}

Result<RelPath> ParseItemPath(std::string_view text) {
  // The system calls end a name at a NUL byte, so "..\0/x" would pass the
  // element checks below and still name "..". No control character belongs
  // in an item path.
  if (std::any_of(text.begin(), text.end(), isControl)) {
    return Throwf("item path {:?} holds a control character", text);
  }
  std::string path(text);
  if (!path.empty() && path[0] == '/') return Throwf("item path {:?} is absolute", text);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") {
      return Throwf("item path {:?} leads out of the workspace", text);
    }
    start = end + 1;
  }
  return builtins::NewRelPath(path);
}

Result<RelPath> ParseVersionItemPath(std::string_view text) {
  // A path no file system call can take would be restored as a tree no later
  // command can read back ("File name too long"); it is refused when the
  // version is read, with only its start shown.
  constexpr size_t kShown = 64;
  if (text.size() >= PATH_MAX) {
    return Throwf("item path {:?}... is {} bytes long, longer than a path can be ({} bytes)", text.substr(0, kShown),
                  text.size(), PATH_MAX - 1);
  }
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('/', start), text.size());
    if (end - start > NAME_MAX) {
      return Throwf("item path {:?}... has a name of {} bytes, longer than a name can be ({} bytes)",
                    text.substr(0, kShown), end - start, NAME_MAX);
    }
    start = end + 1;
  }
  return ParseItemPath(text);
}

}  // namespace repo
