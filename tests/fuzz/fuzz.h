// Shared pieces of the fuzz targets: a scratch folder for the process, whole
// writes of an input into a file the parser reads, and the split of one input
// into several files.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A folder of its own for this process, removed when the process ends
// normally. HOME and XDG_CONFIG_HOME point into it, so no target reads or
// writes the developer's own settings. It lies under TMPDIR, else in memory
// (/dev/shm), where the syncs of the readers' whole-file writes cost nothing.
inline const std::string& Scratch() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string& dir = *[] {
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    auto* made = new std::string(base + "/tavix-fuzz-XXXXXX");
    if (!mkdtemp(made->data())) {
      perror("mkdtemp");
      abort();
    }
    setenv("HOME", made->c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*made + "/.config").c_str(), 1);
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Scratch(), ignored);
    });
    return made;
  }();
  return dir;
}

// Replaces the file with data (creating its folder); aborts on failure, which
// is the harness's fault, not the parser's.
inline void WriteFile(const std::string& path, std::string_view data) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      perror(path.c_str());
      abort();
    }
    done += size_t(n);
  }
  close(fd);
}

inline void RemoveFile(const std::string& path) { unlink(path.c_str()); }

// The input cut into `count` parts at the line "----\n" (the last part takes
// the rest, missing parts are empty), so one input can stand for several files.
inline std::vector<std::string_view> SplitParts(std::string_view input, size_t count) {
  constexpr std::string_view kSeparator = "\n----\n";
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at + 1));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  parts.resize(count);
  return parts;
}

// The first `max` lines of text, without their line ends.
inline std::vector<std::string> Lines(std::string_view text, size_t max) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < max) {
    size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property the parser promises broke: report it the way a crash is reported.
[[noreturn]] inline void Fail(std::string_view what) {
  fprintf(stderr, "fuzz property broken: %.*s\n", int(what.size()), what.data());
  abort();
}

}  // namespace fuzz

// Every target is one file including this one. The scratch folder is made
// before the first input, so nothing computed from HOME or XDG_CONFIG_HOME
// (the working-directory registry path, say) ever names the user's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::Scratch();
  return 0;
}
