/*
 * Runs the program from start to exit: it makes the overlay icons, fills the loader table, settles
 * the port, starts the HTTP server on its own thread and reports the address, then waits for
 * SIGINT or SIGTERM and shuts down. Both signals are blocked before the server thread starts, and
 * a signalfd for the same set lets the main thread watch for a stop while it reads standard input.
 * The report is printed when standard input is a character device, and otherwise written to a file
 * whose path is read from there. Plug-ins close only after the server thread is joined.
 */
#include "vistaloom/service/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vistaloom/osview/overlay.h"
#include "vistaloom/plugins/plugins.h"
#include "vistaloom/service/http_server.h"

namespace service {

namespace {

// Bounds the unfinished line held in memory by ReadJsonOutputPath, so input without a newline
// cannot grow it without end.
constexpr size_t kMaxStdinLine = 64 * 1024;
// How long Run lets requests in flight finish after a stop signal before it ends the process with
// status 255.
constexpr auto kShutdownDeadline = std::chrono::seconds(8);

void printUsage() {
  std::fprintf(stderr,
               "Usage of vistaloom:\n"
               "  -port int\n"
               "    \tport to listen on, on 127.0.0.1; 0 picks a free port (default %d,\n"
               "    \tor THUMBNAIL_PORT)\n",
               kDefaultPort);
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// The three icon files handed to the front end, removed again at a normal
// exit.
struct TempIcons {
  // Paths to unlink on destruction. A path enters as soon as its file exists, so one written only
  // in part is removed too.
  std::vector<std::string> created;
  ~TempIcons() {
    for (const std::string& path : created) unlink(path.c_str());
  }
  // Returns the path of the written file, or "" when it could not be written.
  std::string Write(const std::string& prefix, const std::string& png) {
    if (png.empty()) return "";
    std::string path = tempDir() + "/" + prefix + "XXXXXX.png";
    // mkstemps fills in the six X's in place, so path then holds the real name; 4 is the length of
    // the ".png" suffix it must leave alone.
    int fd = mkstemps(path.data(), 4);
    if (fd < 0) return "";
    created.push_back(path);
    size_t done = 0;
    while (done < png.size()) {
      ssize_t n = write(fd, png.data() + done, png.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    // A short write or a failed close gives "", so the front end is never handed the path of a
    // truncated icon.
    bool ok = close(fd) == 0 && done == png.size();
    return ok ? path : "";
  }
};

// Returns false when a stop signal came while standard input was read.
bool deliverStatus(const nlohmann::json& record, const std::string& address, int stopFd) {
  // A terminal is a character device, and so is /dev/null: both get the readable text at once, and
  // nothing is read from them. A pipe or a regular file is expected to hold the output path.
  struct stat st {};
  if (fstat(0, &st) == 0 && S_ISCHR(st.st_mode)) {
    std::printf("%s\n", record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::printf("\n\u2705 Thumbnail Viewer is ready! You can now debug it at:\n\n    http://%s/get_thumbnail?url=%s\n\n",
                address.c_str(), "/path/to/your/file");
    std::fflush(stdout);
    return true;
  }
  std::string path, error;
  if (!ReadJsonOutputPath(0, &path, &error, stopFd)) {
    // An empty error marks a stop signal rather than a failure. Real failures are printed and
    // still return true, so the server keeps running without a status file.
    if (error.empty()) return false;
    PrintJson({{"message", error}});
  } else if (!WriteStatusFile(path, record, &error)) {
    PrintJson({{"message", error}});
  }
  return true;
}

void waitForStop(int stopFd, const sigset_t& stopSignals) {
  // Without a signalfd the blocked signals are taken by sigwait, which needs them blocked in every
  // thread, as Run arranges.
  if (stopFd < 0) {
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    return;
  }
  signalfd_siginfo info;
  while (read(stopFd, &info, sizeof info) < 0 && errno == EINTR) {
  }
}

}  // namespace

void PrintJson(const nlohmann::json& object) {
  // The replace handler puts a substitute character where a string is not valid UTF-8; the default
  // handler would throw.
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
  // Flushed at once because a reader on a pipe waits for the line, and because Run may leave
  // through std::_Exit, which does not flush stdio.
  std::fflush(stdout);
}

// Skips leading white space, takes one sign and reads digits up to the first other character, so "
// 80abc" gives 80. On failure *port keeps its value. ParseCommandLine adds a stricter check of its
// own before calling this.
bool ParsePortSetting(const std::string& text, int* port, std::string* error) {
  size_t i = text.find_first_not_of(" \t\r\n\v\f");
  if (i == std::string::npos) i = text.size();
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    *error = "expected integer";
    return false;
  }
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value is at most INT_MAX before the next multiplication and
    // cannot overflow 64 bits. The sign is applied later, which makes -2147483647 the lowest
    // result.
    if (value > INT_MAX) {
      *error = "integer out of range";
      return false;
    }
  }
  *port = int(negative ? -value : value);
  return true;
}

// Returns -1 when the program should go on, else the exit status: 0 after help, 2 after a usage
// error. *port changes only when the option is given, and the last one given wins.
int ParseCommandLine(int argc, char** argv, int* port) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first plain argument ends the options
    if (arg == "--") break;
    // One or two dashes mean the same: "-port=8080" and "--port=8080" both leave "port=8080",
    // which is split at the first equals sign below.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      printUsage();
      return 0;
    }
    if (name != "port") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      printUsage();
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -port\n");
        printUsage();
        return 2;
      }
      // The next argument is taken whatever it looks like, so "-port -5" reads -5 as the value and
      // not as another option.
      value = argv[++i];
    }
    int parsed = 0;
    std::string error;
    size_t start = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
    // Requires digits from after the sign to the end, which refuses "", "+", " 80" and "80abc";
    // ParsePortSetting alone would accept the last two.
    bool digitsOnly = value.size() > start && value.find_first_not_of("0123456789", start) == std::string::npos;
    if (!digitsOnly || !ParsePortSetting(value, &parsed, &error)) {
      std::fprintf(stderr, "invalid value \"%s\" for flag -port: parse error\n", value.c_str());
      printUsage();
      return 2;
    }
    *port = parsed;
  }
  return -1;
}

// Reads to the end of input and accepts exactly one line, with or without its line ending. Returns
// false with an empty error when stopFd became readable, and with a text for every other failure.
// A negative stopFd skips the poll, leaving a plain blocking read.
bool ReadJsonOutputPath(int fd, std::string* path, std::string* error, int stopFd) {
  std::vector<std::string> lines;
  std::string pending;
  bool sawAny = false;
  char chunk[4096];
  for (;;) {
    if (stopFd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        *error = std::string("stdin: error reading stdin: ") + std::strerror(errno);
        return false;
      }
      // The stop is looked at before the input, so it wins when both are ready. The signal is not
      // consumed here; the caller learns of it from the empty error.
      if (fds[1].revents & POLLIN) {
        error->clear();
        return false;
      }
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("stdin: error reading stdin: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    sawAny = true;
    pending.append(chunk, size_t(n));
    size_t newline;
    // A chunk may hold several lines or only a piece of one: whole lines move to lines, and the
    // rest stays in pending for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      pending.erase(0, newline + 1);
      if (lines.size() > 1) {
        *error = "stdin: more than one line provided";
        return false;
      }
    }
    if (pending.size() > kMaxStdinLine) {
      *error = "stdin: error reading stdin: token too long";
      return false;
    }
    // A second line has begun, even before its end arrives.
    if (lines.size() == 1 && !pending.empty()) {
      *error = "stdin: more than one line provided";
      return false;
    }
  }
  // The last line may end at end of input without a newline; "a\r" then gives "a", just as "a\r\n"
  // does.
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    lines.push_back(pending);
  }
  if (!sawAny || lines.empty()) {
    *error = "stdin: no input provided";
    return false;
  }
  if (lines.size() > 1) {
    *error = "stdin: more than one line provided";
    return false;
  }
  *path = lines.front();
  return true;
}

// Writes the record to a temporary file beside the target and renames it into place, so a reader
// sees the old content or the whole new one. Each failure after the temporary file is made removes
// it again.
bool WriteStatusFile(const std::string& path, const nlohmann::json& record, std::string* error) {
  struct stat st {};
  // A symbolic link is refused with the text for ELOOP, since rename would replace the link
  // itself. A path that does not exist yet makes lstat fail and passes.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    *error = "open " + path + ": " + std::strerror(ELOOP);
    return false;
  }
  // A new file of our own (mkostemp makes it 0600), renamed over the path.
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Paths from the environment need not be UTF-8; the record stays valid JSON.
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "write " + path + ": " + std::strerror(n < 0 ? errno : EIO);
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += size_t(n);
  }
  // A write error may be reported only at close, so this is checked before the rename puts the
  // file in place.
  if (close(fd) != 0) {
    *error = "close " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = "rename " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  // Signals are taken by sigwait on the main thread only; every thread made
  // from here on inherits the mask. A client that goes away mid-answer must
  // not end the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The blocked signals also become readable here, so a stop can end the
  // wait for standard input.
  int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  osview::FolderImages images;
  if (std::string error = osview::GenerateOverlayImages(tempDir(), &images); !error.empty()) {
    PrintJson({{"error", "failed to create overlay image: " + error}});
    return 1;
  }

  // Built-in entries first; a plug-in entry replaces one of the same
  // extension, a later plug-in an earlier one.
  LoaderTable loaders;
  AddBuiltinLoaders(&loaders);
  std::vector<std::unique_ptr<plugins::Plugin>> loadedPlugins;
  std::vector<std::string> pluginPaths;
  if (plugins::LoadPluginsFromPrefsFolder(&pluginPaths)) {
    for (const std::string& path : pluginPaths) {
      loadedPlugins.push_back(plugins::LoadPlugin(path));
      // The table's functions keep this raw pointer. It stays valid while loadedPlugins grows,
      // because only the unique_ptr moves and not the plug-in.
      plugins::Plugin* plugin = loadedPlugins.back().get();
      for (const std::string& extension : plugin->GetThumbnailHandlers()) {
        loaders[extension] = Loader{"",
                                    [plugin](const std::string& file, const RequestContext&) {
                                      LoaderResult result;
                                      // A plug-in that fails without a text gets a general one,
                                      // because an empty error in LoaderResult would count as
                                      // success.
                                      if (!plugin->ThumbnailHandler(file, &result.bytes, &result.error) &&
                                          result.error.empty()) {
                                        result.error = "failed generating thumbnail";
                                      }
                                      return result;
                                    },
                                    nullptr, ""};
      }
    }
  }

  int port = kDefaultPort;
  // The environment replaces the default port and the command line replaces both. A value that
  // does not parse ends the program even when -port is given, as it is read first.
  if (const char* env = std::getenv("THUMBNAIL_PORT"); env && *env) {
    std::string error;
    if (!ParsePortSetting(env, &port, &error)) {
      PrintJson({{"error", "Failed to parse port from env: " + error}});
      return 1;
    }
  }
  if (int status = ParseCommandLine(argc, argv, &port); status >= 0) return status;

  Services services;
  services.loaders = &loaders;
  services.images = &images;
  HttpServer server([&services](const Request& request) { return Begin(request, services); });
  // Bound before anything is reported, so the status always names a port
  // that answers.
  if (std::string error = server.Listen(port); !error.empty()) {
    PrintJson({{"error", "Server failed to start: " + error}});
    return 1;
  }
  // With port 0 the real number is known only after Listen. It is set before the serving thread
  // starts, so the handler, which refers to services, does not read it while it changes.
  services.port = server.Port();
  std::thread serving([&server] {
    std::string error = server.Serve();
    if (!error.empty()) {
      PrintJson({{"error", "Server failed to start: " + error}});
      // The main thread may be blocked on standard input or waiting for a signal, so the failure
      // ends the whole process from here, without destructors.
      std::_Exit(1);
    }
  });

  TempIcons icons;
  nlohmann::json record = {
      {"dir", "file://" + icons.Write("generic_dir_", images.genericDirImg)},
      {"file", "file://" + icons.Write("generic_document_", images.genericDocumentImg)},
      {"up", "file://" + icons.Write("up_dir_", images.upDirWithOverlayImg)},
      {"message", "Server is running"},
      {"port", server.Address()},
      {"pid", std::to_string(getpid())},
      {"loaded", nlohmann::json::array()},
  };
  // The table is a sorted map, so the extensions are listed in order and once each, even where a
  // plug-in replaced a built-in entry.
  for (const auto& [extension, loader] : loaders) record["loaded"].push_back(extension);
  if (deliverStatus(record, server.Address(), stopFd)) waitForStop(stopFd, stopSignals);

  // Further signals stay blocked and pending: they cannot cut the shutdown short.
  if (!server.Shutdown(std::chrono::steady_clock::now() + kShutdownDeadline)) {
    PrintJson({{"error", "Server shutdown failed: context deadline exceeded"}});
    // Returning would destroy a thread that is still joinable, which calls std::terminate;
    // std::_Exit leaves without running destructors.
    std::_Exit(255);
  }
  serving.join();
  PrintJson({{"message", "Server shut down successfully"}});
  // Closed last, since the loader functions call into the plug-ins for as long as requests are
  // being answered.
  for (auto& plugin : loadedPlugins) plugin->Close();
  return 0;
}

}  // namespace service
