#include "clientlib/sys/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clientlib/support/debug.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/testdir.h"

namespace {

// Records every file-system access of the object.
class CountingIgnore : public Ignore {
 public:
  std::vector<std::string> probes;
  std::vector<std::string> opens;

 protected:
  int FileExists(const StrPtr& path) override {
    probes.emplace_back(path.Text());
    return Ignore::FileExists(path);
  }
  FileSys* OpenFile(const StrPtr& path) override {
    opens.emplace_back(path.Text());
    return Ignore::OpenFile(path);
  }
};

class IgnoreTest : public TestDir {
 protected:
  // Writes text at a path below the test folder, making its folders.
  void Write(const std::string& rel, const std::string& text) {
    MakeDirs(rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')));
    Put(Path(rel), text);
  }
  void MakeDirs(const std::string& rel) {
    std::string at = dir;
    size_t start = 0;
    while (start < rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      at += "/" + rel.substr(start, end - start);
      mkdir(at.c_str(), 0755);
      start = end + 1;
    }
  }
  int Reject(Ignore& ig, const std::string& rel, bool isDir, const char* names = ".q7ignore",
             const char* config = nullptr, std::string* line = nullptr) {
    StrBuf decided;
    std::string p = Path(rel);
    int r = isDir ? ig.RejectDir(StrRef(p.c_str()), StrRef(names), config, &decided)
                  : ig.Reject(StrRef(p.c_str()), StrRef(names), config, &decided);
    if (line) *line = decided.Text();
    return r;
  }
  // The patterns the list holds for a path, without markers, with the test
  // folder written as "{d}".
  std::vector<std::string> Patterns(Ignore& ig, const std::string& rel, const char* names = ".q7ignore") {
    StrArray out;
    std::string p = Path(rel);
    ig.List(StrRef(p.c_str()), StrRef(names), nullptr, &out);
    std::vector<std::string> patterns;
    for (int i = 0; i < out.Count(); ++i) {
      std::string s = out.Get(i)->Text();
      if (s.rfind("#FILE ", 0) == 0 || s.rfind("#LINE ", 0) == 0) continue;
      for (size_t at = s.find(dir); at != std::string::npos; at = s.find(dir)) s.replace(at, dir.size(), "{d}");
      patterns.push_back(s);
    }
    return patterns;
  }
};

// Each rule of an ignore file in folder {d}/w becomes these patterns, in
// list order (a file's entries come last line first, each line's patterns
// in reverse order of making).
TEST_F(IgnoreTest, RulesTranslateIntoMapPatterns) {
  const std::vector<std::string> defaults = {".../.q7root/...", ".../.q7root"};
  struct Case {
    const char* rule;
    std::vector<std::string> patterns;
  } cases[] = {
      {"*.o", {"{d}/w/....o/...", "{d}/w/....o"}},
      {"/build/", {"{d}/w/build/..."}},
      {"build/", {"{d}/w/.../build/...", "{d}/w/build/..."}},
      {"tmp", {"{d}/w/.../tmp/...", "{d}/w/tmp/...", "{d}/w/.../tmp", "{d}/w/tmp"}},
      {"!keep.o", {"!{d}/w/.../keep.o/...", "!{d}/w/keep.o/...", "!{d}/w/.../keep.o", "!{d}/w/keep.o"}},
      {"/out", {"{d}/w/out/...", "{d}/w/out"}},
      {"  padded.txt  ",
       {"{d}/w/.../padded.txt/...", "{d}/w/padded.txt/...", "{d}/w/.../padded.txt", "{d}/w/padded.txt"}},
      {"\\#hash", {"{d}/w/.../#hash/...", "{d}/w/#hash/...", "{d}/w/.../#hash", "{d}/w/#hash"}},
      {"docs/**", {"{d}/w/.../docs/...", "{d}/w/docs/..."}},
      {"**/gen", {"{d}/w/.../gen/...", "{d}/w/.../gen"}},
      {"a*b", {"{d}/w/.../a*b/...", "{d}/w/a*b/...", "{d}/w/.../a*b", "{d}/w/a*b"}},
      {"a*****b",
       {"### SENSELESS JUXTAPOSITION {d}/w/.../a......*b/...", "### SENSELESS JUXTAPOSITION {d}/w/a......*b/...",
        "### SENSELESS JUXTAPOSITION {d}/w/.../a......*b", "### SENSELESS JUXTAPOSITION {d}/w/a......*b"}},
      {"# a comment", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Write("w/.q7ignore", std::string(c.rule) + "\n");
    Ignore ig;
    std::vector<std::string> want = defaults;
    want.insert(want.end(), c.patterns.begin(), c.patterns.end());
    EXPECT_EQ(Patterns(ig, "w/f"), want) << "rule [" << c.rule << "]";
  }
}

// One scenario: ignore files, then decisions on paths (below the test
// folder), with the rule that decided where one did.
struct Check {
  const char* path;
  bool isDir;
  int reject;
  const char* line;  // "<file below the test folder>:<n>:<text>", "" for none, null to skip
};
struct Scenario {
  const char* name;
  std::map<std::string, std::string> files;
  std::vector<Check> checks;
  const char* names = ".q7ignore";
  const char* config = nullptr;
};

TEST_F(IgnoreTest, DecisionsFollowRuleOrderAndDepth) {
  const Scenario scenarios[] = {
      {"later line overrides an earlier one",
       {{"w/.q7ignore", "*.o\n!keep.o\n"}},
       {{"w/a/x.o", false, 1, "w/.q7ignore:1:*.o"},
        {"w/a/keep.o", false, 0, "w/.q7ignore:2:!keep.o"},
        {"w/a/x.c", false, 0, ""}}},
      {"swapped lines",
       {{"w/.q7ignore", "!keep.o\n*.o\n"}},
       {{"w/a/keep.o", false, 1, "w/.q7ignore:2:*.o"}}},
      {"deeper file overrides a higher one",
       {{"w/.q7ignore", "*.o\n!keep.o\n"}, {"w/a/.q7ignore", "!*.o\nkeep.o\n"}},
       {{"w/a/x.o", false, 0, "w/a/.q7ignore:1:!*.o"},
        {"w/a/keep.o", false, 1, "w/a/.q7ignore:2:keep.o"},
        {"w/b/x.o", false, 1, "w/.q7ignore:1:*.o"},
        {"w/a/c/keep.o", false, 1, "w/a/.q7ignore:2:keep.o"}}},
      {"anchored folder rule",
       {{"w/.q7ignore", "/build/\n"}},
       {{"w/build/x", false, 1, nullptr}, {"w/src/build/x", false, 0, nullptr}, {"w/build", true, 1, nullptr},
        {"w/build", false, 0, nullptr}}},
      {"unanchored folder rule",
       {{"w/.q7ignore", "build/\n"}},
       {{"w/build/x", false, 1, nullptr}, {"w/src/build/x", false, 1, nullptr}, {"w/src/build", true, 1, nullptr},
        {"w/src/build", false, 0, nullptr}}},
      {"negated file inside a rejected folder",
       {{"w/.q7ignore", "a/\n!a/keep.txt\n"}},
       {{"w/a", true, 0, "w/.q7ignore:2:!a/keep.txt"},
        {"w/a/other.txt", false, 1, "w/.q7ignore:1:a/"},
        {"w/a/keep.txt", false, 0, nullptr}}},
      {"senseless rules never match",
       {{"w/.q7ignore", "a*****b\na...b\n"}},
       {{"w/aXb", false, 0, ""}, {"w/a...b", false, 0, ""}, {"w/a*****b", false, 0, ""}}},
      {"comments and escaped hash",
       {{"w/.q7ignore", "# x.o\n\\#y\n  \n"}},
       {{"w/x.o", false, 0, ""}, {"w/#y", false, 1, "w/.q7ignore:2:#y"}}},
      {"carriage returns end lines",
       {{"w/.q7ignore", "*.o\r\n!keep.o\r\n"}},
       {{"w/x.o", false, 1, "w/.q7ignore:1:*.o"}, {"w/keep.o", false, 0, nullptr}}},
      {"defaults win over every file",
       {{"w/.q7ignore", "!.q7root\n!.q7config\n!*\n"}},
       {{"w/a/.q7root", false, 1, "- defaults:2:**/.q7root"},
        {"w/a/.q7config", false, 1, "- defaults:1:**/.q7config"},
        {"w/.q7root", true, 1, "- defaults:2:**/.q7root"},
        {"w/.q7config", true, 0, nullptr},
        {"w/.q7config/x", false, 0, nullptr}},
       ".q7ignore",
       ".q7config"},
      {"unset leaves only the defaults",
       {{"w/.q7ignore", "*.o\n"}},
       {{"w/x.o", false, 0, ""}, {"w/.q7root", false, 1, "- defaults:2:**/.q7root"}},
       "unset",
       ".q7config"},
      {"several names, relative and absolute",
       {{"w/.q7ignore", "*.o\n"}, {"w/a/other.txt", "*.c\n"}, {"abs/rules", "*.h\n"}},
       {{"w/a/x.o", false, 1, "w/.q7ignore:1:*.o"},
        {"w/a/x.c", false, 1, "w/a/other.txt:1:*.c"},
        {"w/x.c", false, 0, ""},
        {"w/a/b/x.h", false, 1, "abs/rules:1:*.h"}},
       ".q7ignore;other.txt:{d}/abs/rules"},
  };
  for (const auto& s : scenarios) {
    std::string cmd = "rm -rf '" + dir + "'/w '" + dir + "'/abs";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const auto& [rel, text] : s.files) Write(rel, text);
    std::string names = s.names;
    for (size_t at = names.find("{d}"); at != std::string::npos; at = names.find("{d}")) names.replace(at, 3, dir);
    Ignore ig;
    for (const auto& c : s.checks) {
      std::string line;
      EXPECT_EQ(Reject(ig, c.path, c.isDir, names.c_str(), s.config, &line), c.reject)
          << s.name << ": " << (c.isDir ? "folder " : "file ") << c.path;
      if (!c.line) continue;
      std::string want = c.line;
      if (!want.empty() && want.rfind("- defaults", 0) != 0) want = dir + "/" + want;
      EXPECT_EQ(line, want) << s.name << ": " << c.path;
    }
  }
}

// A git repository holds the same rules as .gitignore files; for every rule
// form both understand, a file is rejected exactly when git ignores it, and
// a folder is rejected only when git ignores it (a folder is kept whenever a
// negated rule could match inside it, so a walk still reaches that file).
TEST_F(IgnoreTest, AgreesWithGitOnCommonRules) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::map<std::string, std::string> rules = {
      {"w/",
       "# top\n*.o\n!keep.o\nbuild/\n/out\ntmp\n\\#hash\n*.log\n!/important.log\nspaced.txt   \n/docs/**\n"
       "/src/gen.txt\n"},
      {"w/a/", "!x.o\n*.tmp\ncache/\n"},
      {"w/a/b/", "*.o\n!*.log\n/local\n"},
  };
  const std::vector<std::string> files = {
      "x.o", "keep.o", "a/x.o", "a/y.o", "a/b/x.o", "a/b/keep.o", "a/b/c/deep.o",              // negation, depth
      "build/f", "src/build/f", "src/build.txt", "a/cache/f", "cache/f", "a/tmp/f",           // folder rules
      "out", "src/out", "a/b/local", "a/local", "important.log", "a/important.log",           // anchored rules
      "tmp", "#hash", "a/#hash", "debug.log", "a/b/c.log", "a/b/c/d.log", "a/z.tmp", "z.tmp",  // names, escapes
      "spaced.txt", "a/notes.txt", "src/main.c", "docs/x.txt", "docs/y/z.txt", "src/gen.txt", "a/src/gen.txt"};
  const std::vector<std::string> dirs = {"build", "src/build", "a/cache", "cache", "a/tmp", "src", "a", "a/b", "a/b/c"};
  for (const auto& [folder, text] : rules) {
    Write(folder + ".q7ignore", text);
    Write(folder + ".gitignore", text);
  }
  for (const auto& f : files) Write("w/" + f, "");
  std::string env = "env -i PATH=\"$PATH\" HOME='" + dir + "' XDG_CONFIG_HOME='" + dir + "' GIT_CONFIG_NOSYSTEM=1 ";
  std::string init = env + "git -C '" + Path("w") + "' init -q";
  ASSERT_EQ(std::system(init.c_str()), 0);

  std::string list;
  for (const auto& f : files) list += f + "\n";
  for (const auto& d : dirs) list += d + "\n";
  Put(Path("paths"), list);
  std::string check = env + "git -C '" + Path("w") + "' check-ignore --no-index --stdin < '" + Path("paths") + "' > '" +
                      Path("ignored") + "'";
  int status = std::system(check.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "git check-ignore failed";
  std::set<std::string> ignored;
  std::string out = Get(Path("ignored"));
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    ignored.insert(out.substr(start, end - start));

  Ignore ig;
  for (const auto& f : files)
    EXPECT_EQ(Reject(ig, "w/" + f, false) == 1, ignored.count(f) == 1) << "file " << f;
  for (const auto& d : dirs) {
    if (Reject(ig, "w/" + d, true)) {
      EXPECT_EQ(ignored.count(d), 1u) << "folder " << d << " rejected, git keeps it";
    }
  }
  // The folders the rules reject without a negation able to reach inside.
  for (const char* d : {"build", "src/build", "a/cache"}) EXPECT_EQ(Reject(ig, std::string("w/") + d, true), 1) << d;
}

// Walking a tree: a folder of the same list costs nothing, a new folder one
// existence test per relative name per new level, and no file is read twice.
TEST_F(IgnoreTest, NewFoldersCostOneProbePerName) {
  Write("w/.q7ignore", "*.o\n");
  Write("w/a/b/.q7ignore", "*.c\n");
  MakeDirs("w/a/b/c/d");
  MakeDirs("w/a/e");
  const char* names = ".q7ignore;q7ignore.txt";
  CountingIgnore ig;
  struct Step {
    const char* path;
    int reject;
    std::vector<std::string> probes;  // below the test folder
  } steps[] = {
      {"w/a/b/c/x.c", 1, {}},  // the first list is built by reading every folder up to the top
      {"w/a/b/c/y.o", 1, {}},
      {"w/a/b/c/d/x.c", 1, {"w/a/b/c/d/.q7ignore", "w/a/b/c/d/q7ignore.txt"}},
      {"w/a/b/c/d/z.c", 1, {}},
      {"w/a/b/x.h", 0, {}},  // higher, still at or below the deepest rules
      {"w/a/b/c/x.c", 1, {}},  // known folder
      {"w/a/e/x.c", 0, {}},  // outside the deepest rules: rebuilt from the cache and new files
  };
  std::multiset<std::string> opened;
  for (const auto& s : steps) {
    ig.probes.clear();
    EXPECT_EQ(Reject(ig, s.path, false, names), s.reject) << s.path;
    std::vector<std::string> want;
    for (const auto& p : s.probes) want.push_back(Path(p));
    EXPECT_EQ(ig.probes, want) << s.path;
  }
  for (const auto& o : ig.opens) opened.insert(o);
  for (const auto& o : opened) EXPECT_EQ(opened.count(o), 1u) << o << " read more than once";
  EXPECT_EQ(opened.count(Path("w/a/e/.q7ignore")), 1u);
  EXPECT_EQ(opened.count(Path("w/a/b/c/d/.q7ignore")), 0u) << "a probed missing file is not opened";
}

// The list for one folder never leaks into another: leaving the tree of the
// deepest rules drops them, and returning to a folder whose file was read
// before brings its rules back.
TEST_F(IgnoreTest, CachedListFollowsTheFolder) {
  Write("w/x/.q7ignore", "*.o\n");
  Write("w/.q7ignore", "*.c\n");
  MakeDirs("w/y");
  MakeDirs("v/b");
  Ignore ig;
  struct Step {
    const char* path;
    int reject;
  } steps[] = {
      {"w/x/f.o", 1}, {"v/b/f.o", 0}, {"v/b/f.c", 0}, {"w/y/f.c", 1},
      {"w/y/f.o", 0}, {"w/x/g.o", 1}, {"w/f.o", 0},   {"w/x/f.c", 1},
  };
  for (const auto& s : steps) EXPECT_EQ(Reject(ig, s.path, false), s.reject) << s.path;
}

// One object asked about a run of paths answers each as a new object would,
// however the paths spell their folders: folders whose names differ only in
// case are different folders here even when names compare without case, and
// repeated "/" or "." components name the folder they stand for.
TEST_F(IgnoreTest, ReusedListAnswersAsAFreshOneForEverySpelling) {
  Write("w/a/.q7ignore", "/\n");
  Write("w/.q7ignore", "*.o\n!keep.o\n");
  MakeDirs("w/A");
  const std::vector<std::vector<std::pair<const char*, bool>>> runs = {
      {{"w/a/x", false}, {"w/A/y", false}, {"w/a/y", false}, {"w/A/z.o", false}},
      {{"w/A/y", false}, {"w/a/y", false}, {"w/A", true}},
      {{"w//", true}, {"w////", true}, {"w///x.o", false}, {"w//a//x", false}, {"w/./a/./x", false}},
      {{"w/a/.", true}, {"w/a/./x", false}, {"w/a//.", true}, {"w/.", true}, {"w/./keep.o", false}},
  };
  const StrPtr::CaseUse mode = StrPtr::CaseUsage();
  for (StrPtr::CaseUse caseUse : {StrPtr::ST_WINDOWS, StrPtr::ST_UNIX}) {
    StrPtr::SetCaseFolding(caseUse);
    for (const auto& run : runs) {
      Ignore reused;
      for (const auto& [rel, isDir] : run) {
        std::string reusedLine, freshLine;
        int answer = Reject(reused, rel, isDir, ".q7ignore", nullptr, &reusedLine);
        Ignore fresh;
        EXPECT_EQ(answer, Reject(fresh, rel, isDir, ".q7ignore", nullptr, &freshLine)) << rel << " mode " << caseUse;
        EXPECT_EQ(reusedLine, freshLine) << rel << " mode " << caseUse;
      }
    }
  }
  StrPtr::SetCaseFolding(mode);
  // The rule of w/a does not reach w/A, whichever object answers.
  Ignore ig;
  EXPECT_EQ(Reject(ig, "w/a/x", false), 1);
  EXPECT_EQ(Reject(ig, "w/A/x", false), 0);
}

// Switching the names replaces the list: "unset" takes back the rules of
// files already in force, and other names bring theirs.
TEST_F(IgnoreTest, ChangingNamesRebuildsTheList) {
  Write("w/.q7ignore", "*.o\n");
  Write("w/other", "*.c\n");
  Ignore ig;
  struct Step {
    const char* names;
    const char* path;
    int reject;
  } steps[] = {
      {".q7ignore", "w/x.o", 1}, {"unset", "w/x.o", 0}, {".q7ignore", "w/x.o", 1},
      {"other", "w/x.o", 0},     {"other", "w/x.c", 1}, {"unset", "w/a/.q7root", 1},
  };
  for (const auto& s : steps) EXPECT_EQ(Reject(ig, s.path, false, s.names), s.reject) << s.names << " " << s.path;
  // A new configuration name replaces the defaults.
  EXPECT_EQ(Reject(ig, "w/one.cfg", false, ".q7ignore", "one.cfg"), 1);
  EXPECT_EQ(Reject(ig, "w/one.cfg", false, ".q7ignore", "two.cfg"), 0);
  EXPECT_EQ(Reject(ig, "w/two.cfg", false, ".q7ignore", "two.cfg"), 1);
}

// What a file holds cannot make a rule of something that is not a line, nor
// make the object read without end.
TEST_F(IgnoreTest, FileContentIsBounded) {
  std::string longRule(Ignore::kMaxRuleLine + 10, 'z');
  std::string withNul("n.o", 3);
  withNul[1] = '\0';
  Write("w/.q7ignore", longRule + "*.o\n" + withNul + "\n*.c");
  Ignore ig;
  EXPECT_EQ(Reject(ig, "w/x.o", false), 0) << "the tail of an overlong line became a rule";
  std::string line;
  EXPECT_EQ(Reject(ig, "w/x.c", false, ".q7ignore", nullptr, &line), 1) << "a last line without a line end";
  EXPECT_EQ(line, Path("w/.q7ignore") + ":3:*.c");

  // Rules beyond the size limit are not read; the line the limit cuts is no
  // rule either.
  std::string big;
  while (big.size() < static_cast<size_t>(Ignore::kMaxFileBytes) - 4) big += "# filler line of no meaning\n";
  big.resize(Ignore::kMaxFileBytes - 2);
  big += "\n*.a\n*.b\n";
  Write("v/.q7ignore", big);
  Ignore limited;
  EXPECT_EQ(Reject(limited, "v/x.b", false), 0);
  EXPECT_EQ(Reject(limited, "v/x.a", false), 0);

  // A folder, a pipe, a link to a device or an unreadable file in place of
  // an ignore file adds nothing, and nothing waits on the pipe.
  MakeDirs("u/.q7ignore");
  MakeDirs("p");
  ASSERT_EQ(mkfifo(Path("p/.q7ignore").c_str(), 0644), 0);
  MakeDirs("z");
  ASSERT_EQ(symlink("/dev/zero", Path("z/.q7ignore").c_str()), 0);
  Write("t/.q7ignore", "*.o\n");
  chmod(Path("t/.q7ignore").c_str(), 0);
  Ignore odd;
  EXPECT_EQ(Reject(odd, "u/x.o", false), 0);
  EXPECT_EQ(Reject(odd, "p/x.o", false), 0);
  EXPECT_EQ(Reject(odd, "z/x.o", false), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(Reject(odd, "t/x.o", false), 0);
  }
}

void CollectLine(void* ctx, const StrPtr* text) { *static_cast<std::string*>(ctx) += text->Text(); }

// With map debugging on, the builds, the reuse of a list and each decision
// are shown.
TEST_F(IgnoreTest, DebugLinesShowBuildsAndDecisions) {
  Write("w/.q7ignore", "*.o\n");
  MakeDirs("w/a");
  std::string all;
  Q7DebugConfig config;
  config.SetOutputHook(&all, CollectLine);
  config.Install();
  q7debug.SetTLocal("map=5");
  Ignore ig;
  Reject(ig, "w/a/x.o", false);
  Reject(ig, "w/a/y.c", false);
  q7debug.SetTLocal("map=0");
  std::string w = Path("w");
  for (const std::string& want : {
           "Ignore built - 1 new files, 8 lines: " + w + "/a\n",
           std::string("\n\tIgnore list:\n\n\t#FILE - defaults\n"),
           "\t" + w + "/....o\n\n",
           "\n\tfile[" + w + "/a/x.o]\n\tmatch[-" + w + "/....o]REJECT\n\tignore[" + w + "/.q7ignore]\n\n",
           "Ignore optimization - same directory: " + w + "/a\n",
           "\n\tfile[" + w + "/a/y.c]\n\tmatch[+NONE]KEEP\n\tignore[NONE]\n\n",
       })
    EXPECT_NE(all.find(want), std::string::npos) << want << "\nin\n" << all;
}

TEST(IgnoreNames, SplitIntoAbsoluteAndRelative) {
  struct Case {
    const char* names;
    int absolute;
    int relative;
    std::vector<std::string> want;
  } cases[] = {
      {".q7ignore", 1, 1, {".q7ignore"}},
      {"a;b:c", 1, 1, {"a", "b", "c"}},
      {";;a;;/x/b;", 1, 1, {"a", "/x/b"}},
      {"a;/x/b;\\y\\c;d", 1, 0, {"/x/b", "/y/c"}},
      {"a;/x/b;\\y\\c;d", 0, 1, {"a", "d"}},
      {"", 1, 1, {}},
  };
  for (const auto& c : cases) {
    StrArray out;
    out.Put()->Set("kept");
    EXPECT_EQ(Ignore::GetIgnoreFiles(StrRef(c.names), c.absolute, c.relative, out), static_cast<int>(c.want.size()))
        << c.names;
    std::vector<std::string> got;
    for (int i = 1; i < out.Count(); ++i) got.emplace_back(out.Get(i)->Text());
    EXPECT_EQ(got, c.want) << c.names;
  }
}

TEST(IgnoreNames, ComeFromTheSettingOrTheDefaults) {
  struct Case {
    const char* setting;
    const char* home;
    const char* want;
  } cases[] = {
      {"mine.txt", "/home/u", "mine.txt"},
      {"", "/home/u/", ".q7ignore;q7ignore.txt;/home/u/.q7ignore;/home/u/q7ignore.txt"},
      {"", "", ".q7ignore;q7ignore.txt"},
  };
  for (const auto& c : cases) {
    Enviro enviro;
    enviro.Update("Q7IGNORE", c.setting);
    enviro.Update("HOME", c.home);
    StrBuf names;
    Ignore::GetNames(enviro, names);
    EXPECT_STREQ(names.Text(), c.want) << c.setting << " " << c.home;
  }
}

}  // namespace
