// A fresh repository in a temporary folder for the tests of this package.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/repo/repository.h"
#include "harness/run.h"

namespace repo {

// The moment (in milliseconds) the tests' items were last modified.
constexpr int64_t kBaseTime = 1700000000000;

inline RelPath rel(const std::string& path) { return builtins::NewRelPath(path); }

// Sets the local time zone for one test.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneForTest() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

class TestRepo {
 public:
  TestRepo() {
    // Nothing may depend on the developer's own settings.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    Result<Repository> made = Create(RepoInit{builtins::NewAbsPath(dir_ / "w"), {}}, {});
    if (!made.ok()) ADD_FAILURE() << made.error().Message();
    repo = *made;
  }

  std::string Path(const std::string& relative) const { return repo.Commondir.String() + "/" + relative; }
  void Write(const std::string& relative, const std::string& content) const { harness::WriteFile(Path(relative), content); }
  std::string Read(const std::string& relative) const { return harness::ReadFile(Path(relative)); }

  // The folder that holds the repository and all it made.
  const std::string& Folder() const { return dir_.path(); }

  Repository repo;

 private:
  harness::TempDir home_;
  harness::TempDir dir_;
};

}  // namespace repo
