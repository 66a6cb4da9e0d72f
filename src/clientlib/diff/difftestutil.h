// Helpers for the diff tests: a scratch directory, running our diff on two
// texts, and running the system's diff and patch as references.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientlib/diff/diff.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/fileio.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/testdir.h"

namespace difftest {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/tavix-diff-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }
  std::string Path(const std::string& rel) const { return dir + "/" + rel; }
  std::string dir;
};

struct Files : TestDir {
  using TestDir::Get;
  using TestDir::Put;
};
inline void Put(const std::string& path, const std::string& text) { Files::Put(path, text); }
inline std::string Get(const std::string& path) { return Files::Get(path); }

// Fails every read after the first, claiming a size that asks for several.
class FailingFile : public ::FailingFile {
 public:
  offL_t GetSize() override { return 1 << 20; }
};

inline std::unique_ptr<FileSys> File(const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->Set(StrRef(path.c_str()));
  return f;
}

inline std::string Fmt(const Error& e) {
  StrBuf b;
  e.Fmt(b);
  return b.Text();
}

// Our diff of the two texts in the form the flags name.
inline std::string RunOurs(const Scratch& s, const std::string& a, const std::string& b,
                           const char* flagText) {
  Put(s.Path("a"), a);
  Put(s.Path("b"), b);
  DiffFlags flags;
  flags.Init(flagText);
  auto fa = File(s.Path("a"));
  auto fb = File(s.Path("b"));
  Error e;
  Diff d;
  d.SetInput(fa.get(), fb.get(), flags, &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  d.SetOutput(s.Path("out").c_str(), &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  d.DiffWithFlags(flags);
  d.CloseOutput(&e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  return Get(s.Path("out"));
}

// Runs a shell command line built only from our own scratch paths.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The system diff's output for the texts of RunOurs, without the two file
// header lines of the context and unified forms.
inline std::string RunSystem(const Scratch& s, const std::string& options) {
  std::string out = Shell("diff " + options + " '" + s.Path("a") + "' '" + s.Path("b") + "'");
  if (options.find_first_of("cCuU") != std::string::npos) {
    for (int i = 0; i < 2; ++i) {
      size_t nl = out.find('\n');
      out = nl == std::string::npos ? "" : out.substr(nl + 1);
    }
  }
  return out;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size() - 1;
    lines.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace difftest
