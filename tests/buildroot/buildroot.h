// Where the running test program's build folder and source tree are, found
// at run time: the nearest folder above the program that holds
// CMakeCache.txt, and the source folder that cache names. A path compiled
// into a test would differ from clone to clone, and every clone would then
// compile that test again instead of taking it from the compiler cache.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace buildroot {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "buildroot: %s\n", what.c_str());
  std::abort();
}

// The build folder, without a trailing slash.
inline const std::string& Build() {
  static const std::string root = [] {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) Fail("cannot read /proc/self/exe");
    std::string dir(path, size_t(n));
    for (;;) {
      size_t slash = dir.rfind('/');
      if (slash == std::string::npos || slash == 0) Fail("no CMakeCache.txt above " + std::string(path, size_t(n)));
      dir.resize(slash);
      if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return dir;
    }
  }();
  return root;
}

// The source tree the build folder was configured from.
inline const std::string& Source() {
  static const std::string root = [] {
    std::ifstream cache(Build() + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
      if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    Fail("CMakeCache.txt in " + Build() + " names no source folder");
  }();
  return root;
}

// A file of the build, named by its path relative to the build folder.
inline std::string Built(const std::string& relative) { return Build() + "/" + relative; }
// A file of the source tree, named by its path relative to it.
inline std::string Sourced(const std::string& relative) { return Source() + "/" + relative; }

}  // namespace buildroot
