// Ignore files as a workspace holds them, and paths put to them: any bytes
// parse into rules without crashing, every answer is a plain yes or no, the
// defaults cannot be overridden, and the object that reuses its list from
// path to path answers exactly as a fresh object does for each path.
//
// Input: the ignore file of the top folder, a line "----", the ignore file
// of its subfolder "a", a line "----", then paths below the top folder, one a
// line (at most 16; a trailing "/" asks about a folder).
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/support/vararray.h"
#include "clientlib/sys/ignore.h"
#include "fuzz.h"

namespace {

int Ask(Ignore& ig, const std::string& path, bool isDir, StrBuf* line) {
  StrRef names(".q7ignore;rules.txt");
  return isDir ? ig.RejectDir(StrRef(path.c_str()), names, ".q7config", line)
               : ig.Reject(StrRef(path.c_str()), names, ".q7config", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 3);
  const std::string top = fuzz::Scratch() + "/w";
  fuzz::WriteFile(top + "/.q7ignore", parts[0]);
  fuzz::WriteFile(top + "/a/rules.txt", parts[1]);

  Ignore reused;
  for (std::string rel : fuzz::Lines(parts[2], 16)) {
    // Paths stay below the top folder: the walk up reads ignore files only
    // there and in the folders above it.
    if (rel.find("..") != std::string::npos || rel.find('\0') != std::string::npos) continue;
    bool isDir = !rel.empty() && rel.back() == '/';
    std::string path = top + "/" + rel;

    StrBuf line;
    int answer = Ask(reused, path, isDir, &line);
    if (answer != 0 && answer != 1) fuzz::Fail("an answer that is neither 0 nor 1 for " + path);
    Ignore fresh;
    StrBuf freshLine;
    if (Ask(fresh, path, isDir, &freshLine) != answer || !(line == freshLine))
      fuzz::Fail("the reused list answers otherwise than a fresh one for " + path);
    StrArray list;
    fresh.List(StrRef(path.c_str()), StrRef(".q7ignore;rules.txt"), ".q7config", &list);

    std::string root = path + (isDir ? "x/.q7root" : "/.q7root");
    if (Ask(reused, root, false, nullptr) != 1) fuzz::Fail("a rule overrode the defaults for " + root);
  }
  return 0;
}
