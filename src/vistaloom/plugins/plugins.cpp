/*
 * Finds plug-in libraries, checks and opens them, and calls them through one of two conventions.
 * LoadPluginsFromPrefsFolder picks paths by name alone; the file's type, owner and mode are
 * checked later, when LoadPlugin initialises a PluginImpl for one path. The marker symbol decides
 * the kind, and init stores the handle in pHandle_ for a C++ plug-in or cHandle_ for a C one; the
 * later calls branch on which is set. InitPlugin has to come first: before it there are no
 * extensions and no pictures.
 */
#include "vistaloom/plugins/plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "vistaloom/plugins/plugin_api.h"

namespace plugins {

namespace {

enum Kind { kNotOpened = 0, kNativeCPlugin = 1, kRuntimePlugin = 2 };

using CInitFn = void (*)(void*);
using CHandlersFn = const char** (*)();
using CThumbnailFn = const unsigned char* (*)(const char*, int32_t*);

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once because stdout is buffered when it is not a terminal, and a line still in the
  // buffer would be lost if a plug-in crashed the process.
  std::fflush(stdout);
}

std::string loaderError() {
  // dlerror returns the text once and then forgets it, so each failure may be asked about only
  // once. The null it returns otherwise must not reach std::string.
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

// Opens the file without following a link and checks that only the user (or
// root) can have put it there. Returns the descriptor, or -1 with the reason.
int openTrusted(const std::string& path, std::string* reason) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, so the check for a
  // regular file is reached. All checks use the descriptor, not the path, so they describe the
  // very file that was opened.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *reason = errno == ELOOP ? "refused: a symbolic link" : std::string("cannot open: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "refused: not a regular file";
  } else if (st.st_uid != getuid() && st.st_uid != 0) {
    *reason = "refused: owned by another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *reason = "refused: group or others may write it";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

class PluginImpl : public Plugin {
 public:
  // name_ is made from the member path_, as the parameter has been moved from by then. This relies
  // on path_ being declared before name_.
  explicit PluginImpl(std::string path) : path_(std::move(path)), name_(baseName(path_)) {}
  ~PluginImpl() override {
    if (fd_ >= 0 && !pHandle_ && !cHandle_) close(fd_);
  }

  bool InitPlugin() override {
    try {
      // If init throws, initialised_ stays false although a handle may already be stored;
      // GetThumbnailHandlers then returns nothing.
      initialised_ = init();
      return initialised_;
    } catch (const std::exception& e) {
      say(std::string("Recovered in InitPlugin: ") + e.what() + "\n");
    } catch (...) {
      say("Recovered in InitPlugin: unknown failure\n");
    }
    return false;
  }

  // A plug-in whose initialisation failed contributes no extensions, even
  // when its library is open.
  std::vector<std::string> GetThumbnailHandlers() override {
    if (!initialised_) return {};
    if (pHandle_) {
      void* symbol = dlsym(pHandle_, "GetThumbnailHandlers");
      if (!symbol) {
        say("GetThumbnailHandlers not found\n");
        return {};
      }
      // With another marker value the function is not called, since its return type may be laid
      // out differently from the one expected here.
      if (!typesMatch_) return {};
      return reinterpret_cast<CxxHandlersFn>(symbol)();
    }
    if (!cHandle_) return {};
    auto handlers = reinterpret_cast<CHandlersFn>(dlsym(cHandle_, "GetThumbnailHandlers"));
    if (!handlers) {
      say(name_ + ": no GetThumbnailHandlers found\n" + loaderText() + "\n");
      return {};
    }
    std::vector<std::string> out;
    const char** list = handlers();
    // The strings are copied out of the plug-in's array up to its NULL: {".psd", ".ai", NULL}
    // gives two entries, a null list none.
    for (size_t i = 0; list && list[i]; ++i) out.emplace_back(list[i]);
    return out;
  }

  // Changes no member, so many requests can be in it together. Close must not overlap it, because
  // that clears the handle and can unload the code being run.
  bool ThumbnailHandler(const std::string& path, std::string* bytes, std::string* error) override {
    if (pHandle_) {
      void* symbol = dlsym(pHandle_, "ThumbnailHandler");
      if (!symbol) {
        say("ThumbnailHandler not found\n");
        *error = loaderText();
        return false;
      }
      if (!typesMatch_) {
        *error = "ThumbnailHandler not found";
        return false;
      }
      CxxAnswer answer = reinterpret_cast<CxxThumbnailFn>(symbol)(path);
      // The error text alone decides: empty bytes without an error count as success.
      if (!answer.error.empty()) {
        *error = answer.error;
        return false;
      }
      *bytes = std::move(answer.bytes);
      return true;
    }
    if (!cHandle_) {
      *error = "no plugin handle";
      return false;
    }
    auto handler = reinterpret_cast<CThumbnailFn>(dlsym(cHandle_, "ThumbnailHandler"));
    if (!handler) {
      say(name_ + ": no ThumbnailHandler found\n" + loaderText() + "\n");
      *error = "failed generating thumbnail";
      return false;
    }
    int32_t length = 0;
    const unsigned char* result = handler(path.c_str(), &length);
    // A negative length would become a huge size_t in the copy below, so it is a failure. Length 0
    // with a non-null buffer succeeds with empty bytes.
    if (!result || length < 0) {
      *error = "failed generating thumbnail";
      return false;
    }
    // The buffer stays the plug-in's and may change on its next call.
    bytes->assign(reinterpret_cast<const char*>(result), size_t(length));
    return true;
  }

  std::string Close() override {
    if (pHandle_) {
      pHandle_ = nullptr;  // such libraries stay loaded until the process ends
      return "";
    }
    if (!cHandle_) return "";  // never opened: nothing to close
    void* handle = cHandle_;
    // Cleared before unloading, so a second Close finds nothing to do and returns "".
    cHandle_ = nullptr;
    std::string result = dlclose(handle) == 0 ? "" : loaderText();
    // Closed only after dlclose, because the library is known by this descriptor's number until it
    // is unloaded.
    close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  // The dynamic loader's last error, naming the plug-in by its path: the
  // loader knows it only by the descriptor it was opened through.
  std::string loaderText() const {
    std::string text = loaderError();
    if (viaFd_.empty()) return text;
    for (size_t at = text.find(viaFd_); at != std::string::npos; at = text.find(viaFd_, at)) {
      size_t end = at + viaFd_.size();
      // With viaFd_ "/proc/self/fd/1", the text "/proc/self/fd/12" also matches; the digit 2 that
      // follows shows it is another descriptor, so it is left as it is.
      if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        at = end;  // another descriptor's number that begins with this one's
        continue;
      }
      text.replace(at, viaFd_.size(), path_);
      // Continues behind the inserted path, so the path's own text is not searched again.
      at += path_.size();
    }
    return text;
  }

  // Opens the library with every symbol bound at once and tells its kind by
  // the C++ marker.
  void* customDlopen(Kind* kind) {
    *kind = kNotOpened;
    std::string reason;
    int fd = openTrusted(path_, &reason);
    if (fd < 0) {
      say(">" + name_ + ": " + reason + "\n");
      return nullptr;
    }
    // Loading through the descriptor loads exactly the file that was
    // checked. The descriptor stays open while the plug-in is loaded: the
    // dynamic loader knows libraries by name, and a reused descriptor number
    // would name an earlier plug-in.
    viaFd_ = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW makes a missing symbol fail here instead of in the middle of a request. RTLD_LOCAL
    // keeps plug-ins, which export the same function names, out of each other's symbol lookup.
    void* handle = dlopen(viaFd_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // Taken before viaFd_ is cleared, since loaderText needs it to put the plug-in's path into
      // the message.
      std::string error = loaderText();
      close(fd);
      viaFd_.clear();
      say(">" + name_ + ": " + error + "\n");
      return nullptr;
    }
    fd_ = fd;
    *kind = dlsym(handle, VISTALOOM_CXX_PLUGIN_MARKER) ? kRuntimePlugin : kNativeCPlugin;
    return handle;
  }

  bool init() {
    Kind kind;
    void* handle = customDlopen(&kind);
    // Each early return of customDlopen leaves the kind at kNotOpened, so the null handle needs no
    // check of its own.
    if (kind == kNotOpened) return false;
    if (kind == kRuntimePlugin) {
      pHandle_ = handle;
      const auto* abi = static_cast<const uint32_t*>(dlsym(handle, VISTALOOM_CXX_PLUGIN_MARKER));
      typesMatch_ = abi && *abi == kCxxPluginAbi;
      // With a different marker value InitPlugin is skipped but init still returns true: the
      // plug-in counts as loaded, yet offers no extensions.
      if (void* symbol = dlsym(handle, "InitPlugin"); symbol && typesMatch_) reinterpret_cast<CxxInitFn>(symbol)();
      return true;
    }
    cHandle_ = handle;
    if (auto initFn = reinterpret_cast<CInitFn>(dlsym(handle, "_InitPlugin"))) {
      // Zeroed and valid only during the call; a plug-in may not keep the pointer.
      alignas(8) unsigned char scratch[8] = {};
      initFn(scratch);
    }
    return true;
  }

  std::string path_;
  std::string name_;
  void* cHandle_ = nullptr;
  void* pHandle_ = nullptr;
  // The descriptor the library was loaded through, -1 when there is none.
  int fd_ = -1;
  std::string viaFd_;  // the name the library was opened by
  bool typesMatch_ = false;
  bool initialised_ = false;
};

bool matchesPattern(const std::string& name) {
  std::string suffix = "." + PlatformWords() + ".tavixplugin";
  // The length is compared first because the unsigned subtraction would wrap for a shorter name.
  // On x64 "raw.linux.x64.tavixplugin" matches and "raw.linux.arm64.tavixplugin" does not.
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order. Sorting is by byte, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

void addMatches(const std::string& folder, std::vector<std::string>* paths) {
  for (const std::string& name : sortedEntries(folder)) {
    if (matchesPattern(name)) paths->push_back(folder + "/" + name);
  }
}

}  // namespace

std::string PlatformWords() {
#if defined(__x86_64__)
  return "linux.x64";
#elif defined(__aarch64__)
  return "linux.arm64";
#else
  return "linux.unknown";
#endif
}

bool PluginsFolder(std::string* folder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, as if unset, and HOME is tried instead.
  if (config && *config == '/') {
    base = config;
  } else if (home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return false;
  }
  *folder = base + "/Tarnwell Tavix/plugins";
  return true;
}

bool LoadPluginsFromPrefsFolder(std::vector<std::string>* paths) {
  std::string folder;
  if (!PluginsFolder(&folder)) return false;
  addMatches(folder, paths);
  for (const std::string& name : sortedEntries(folder)) {
    if (name[0] == '.') continue;  // hidden folders are not searched
    std::string sub = folder + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is not searched. addMatches does not
    // descend, which limits the search to one level.
    if (lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) addMatches(sub, paths);
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string program(self, size_t(n));
    addMatches(program.substr(0, program.rfind('/')), paths);
  }
  return true;
}

std::unique_ptr<Plugin> LoadPlugin(const std::string& path) {
  auto plugin = std::make_unique<PluginImpl>(path);
  if (plugin->InitPlugin()) say(baseName(path) + ": loaded [OK]\n");
  return plugin;
}

}  // namespace plugins
