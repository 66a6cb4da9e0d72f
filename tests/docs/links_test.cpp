// Relative links in the project's Markdown documents: a link to a file must
// find it, and a link to a heading ("file.md#heading" or "#heading") must find
// the heading, named the way the hosting site names its anchors.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "buildroot/buildroot.h"
#include "harness/run.h"

namespace {

namespace fs = std::filesystem;

// One link as found in a document: line counts from 1, and target is as written, with any
// "#heading" still on it but without a title.
struct Link {
  int line;
  std::string target;
};

// The line with its inline code spans removed: a link inside backticks is
// text, not a link.
std::string withoutCode(const std::string& line) {
  std::string kept;
  // The state starts afresh on each line, so a backtick without a partner drops the rest of its
  // own line only.
  bool inCode = false;
  for (char c : line) {
    if (c == '`') {
      inCode = !inCode;
      continue;
    }
    if (!inCode) kept += c;
  }
  return kept;
}

// inFence carries the fence state from one line to the next, so a caller must pass every line of a
// document, in order, starting from false.
bool isCodeLine(const std::string& line, bool* inFence) {
  if (line.rfind("```", 0) == 0) {
    *inFence = !*inFence;
    // The closing fence also counts as code, though the state is already off by then.
    return true;
  }
  return *inFence || line.rfind("    ", 0) == 0 || line.rfind("\t", 0) == 0;
}

// Inline links "[text](target)" and reference definitions "[name]: target".
std::vector<Link> linksIn(const std::string& text) {
  std::vector<Link> links;
  bool inFence = false;
  int number = 0;
  size_t start = 0;
  // A start equal to the size is still a line (the empty one after a last newline), so the end is
  // marked by size + 1, not by size.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    // Counted before code lines are skipped, so that reports give the line's true place in the
    // document.
    ++number;
    if (isCodeLine(line, &inFence)) continue;
    line = withoutCode(line);
    if (line.rfind("[", 0) == 0) {
      size_t close = line.find("]: ");
      // The first "]" must be the one before the colon: "[a](b.md) [c]: d" is no definition and
      // goes on to the inline scan.
      if (close != std::string::npos && line.find(']') == close) {
        std::string target = line.substr(close + 3);
        target = target.substr(0, target.find(' '));
        links.push_back({number, target});
        continue;
      }
    }
    // Going on just past each "](" finds both targets of an image inside a link:
    // "[![alt](img.png)](page.md)" gives img.png, then page.md.
    for (size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
      size_t close = line.find(')', at + 2);
      if (close == std::string::npos) break;
      std::string target = line.substr(at + 2, close - at - 2);
      target = target.substr(0, target.find(' '));  // a title after the target
      links.push_back({number, target});
    }
  }
  return links;
}

// A heading's anchor: lower case, blanks become "-", other punctuation is
// dropped; bytes of other scripts are kept.
std::string anchorOf(const std::string& heading) {
  std::string anchor;
  // Read as unsigned, since a plain char may be negative: the test for 0x80 would then fail, and
  // isalnum is not defined for such values.
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      anchor += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      // Each blank gives its own dash, without merging: "a & b" becomes "a--b", as the "&" between
      // them is dropped.
      anchor += '-';
    }
  }
  return anchor;
}

// Collects the anchors of the lines that start with "#"; headings underlined on the next line are
// not looked for.
std::set<std::string> anchorsIn(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  bool inFence = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // isCodeLine comes first because it must see every line to keep the fence state; it also keeps
    // a shell comment in a fence from passing for a heading.
    if (isCodeLine(line, &inFence) || line.rfind("#", 0) != 0) continue;
    size_t words = line.find_first_not_of('#');
    // A run of "#" alone, or one with no blank after it such as "#tag", is not a heading.
    if (words == std::string::npos || line[words] != ' ') continue;
    std::string anchor = anchorOf(line.substr(words + 1));
    // The count before this heading numbers the repeats: two "Notes" headings give "notes" and
    // "notes-1".
    int repeats = seen[anchor]++;
    anchors.insert(repeats == 0 ? anchor : anchor + "-" + std::to_string(repeats));
  }
  return anchors;
}

// Every broken relative link of one document, as "line N: target (why)".
std::vector<std::string> brokenLinks(const fs::path& document) {
  std::string text = harness::ReadFile(document.string());
  std::vector<std::string> broken;
  for (const Link& link : linksIn(text)) {
    const std::string& target = link.target;
    if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
    size_t hash = target.find('#');
    // Without a "#", hash is npos and the whole target is the file. "#here" leaves file empty,
    // which stands for the document itself.
    std::string file = target.substr(0, hash);
    std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
    fs::path resolved = file.empty() ? document : document.parent_path() / file;
    auto report = [&](const std::string& why) {
      broken.push_back("line " + std::to_string(link.line) + ": " + target + " (" + why + ")");
    };
    // Tested before existence: joining an absolute path to a folder discards the folder, so
    // "/etc/hostname" would be found on the machine running the test.
    if (file.rfind("/", 0) == 0) {
      report("absolute paths do not work in a clone");
    } else if (!fs::exists(resolved)) {
      report("no such file");
    } else if (!anchor.empty() && resolved.extension() == ".md" &&
               !anchorsIn(harness::ReadFile(resolved.string())).count(anchor)) {
      // Anchors are looked up in Markdown files only; for other files, the file's existence is
      // enough.
      report("no such heading");
    }
  }
  return broken;
}

TEST(Links, EveryRelativeLinkOfTheDocumentsLeadsSomewhere) {
  fs::path root = buildroot::Source();
  std::vector<fs::path> documents = {root / "README.md", root / "bench" / "README.md"};
  for (const auto& entry : fs::recursive_directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  for (const fs::path& document : documents) {
    SCOPED_TRACE(document.string());
    ASSERT_TRUE(fs::exists(document));
    // Comparing with an empty list makes a failure print every broken link of the document, not
    // just the first.
    EXPECT_EQ(brokenLinks(document), std::vector<std::string>{});
  }
}

TEST(Links, TheCheckFindsEachKindOfBrokenLink) {
  harness::TempDir dir;
  // Gives the anchors other-page, set-up-the-make-targets, notes and notes-1, which the cases
  // below rely on.
  harness::WriteFile(dir / "other.md", "# Other page\n\n## Set-up: the `make` targets\n\n## Notes\n\n## Notes\n");
  harness::WriteFile(dir / "docs/inner.md", "back to [the page](../other.md#notes-1)\n");
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<std::string> broken;
  };
  const std::vector<Case> cases = {
      {"file and headings that exist",
       "[a](other.md) [b](other.md#set-up-the-make-targets) [c](#here) [d](other.md#notes-1)\n\n## Here\n",
       {}},
      {"a missing file", "see [x](missing.md) and [y](docs/none.txt)\n",
       {"line 1: missing.md (no such file)", "line 1: docs/none.txt (no such file)"}},
      {"a missing heading", "[x](other.md#setup)\n[y](#nowhere)\n",
       {"line 1: other.md#setup (no such heading)", "line 2: #nowhere (no such heading)"}},
      {"an absolute path", "[x](/etc/hostname)\n", {"line 1: /etc/hostname (absolute paths do not work in a clone)"}},
      {"a reference definition", "[ref]: gone.md\n", {"line 1: gone.md (no such file)"}},
      {"links that are not checked",
       "[web](https://example.com/x) `[code](missing.md)`\n\n    [indented](missing.md)\n\n```\n[fenced](missing.md)\n```\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::WriteFile(dir / "page.md", c.markdown);
    EXPECT_EQ(brokenLinks(dir / "page.md"), c.broken);
  }
  // The link starts with "..", so it is found only if targets are taken from the document's own
  // folder.
  EXPECT_EQ(brokenLinks(dir / "docs/inner.md"), std::vector<std::string>{});
}

}  // namespace
