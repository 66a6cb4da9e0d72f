#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "cmd/root.h"
#include "core/builtins/throw.h"
#include "core/print/execlog.h"

#if TAVIX_HAVE_HEAP_PROFILER
#include <gperftools/malloc_extension.h>
#endif

extern char** environ;

namespace cmd {
namespace {

// The profilers are shared libraries loaded only when a profile is asked
// for, so an ordinary run neither loads them nor pays for their set-up.
constexpr const char* kCpuProfilerLibrary = "libprofiler.so.0";

struct CpuProfiler {
  int (*start)(const char* fname) = nullptr;
  void (*stop)() = nullptr;
};

builtins::Result<CpuProfiler> loadCpuProfiler() {
  static std::string failure;
  static void* library = [] {
    void* loaded = dlopen(kCpuProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!loaded) failure = dlerror();
    return loaded;
  }();
  if (!library) return builtins::Throwf("the CPU profiler cannot be loaded: {}", failure);
  CpuProfiler profiler;
  profiler.start = reinterpret_cast<int (*)(const char*)>(dlsym(library, "ProfilerStart"));
  profiler.stop = reinterpret_cast<void (*)()>(dlsym(library, "ProfilerStop"));
  if (!profiler.start || !profiler.stop) {
    return builtins::Throwf("the CPU profiler ({}) lacks ProfilerStart or ProfilerStop", kCpuProfilerLibrary);
  }
  return profiler;
}

#if TAVIX_HAVE_HEAP_PROFILER
// The heap sampler lives in tcmalloc, which has to be the allocator from the
// first allocation on: it cannot be loaded late. A run that asks for a memory
// profile starts the program again with tcmalloc preloaded; every other run
// keeps the system allocator.
constexpr const char* kHeapProfilerLibrary = "libtcmalloc.so.4";
// Set in the environment of the started-again process: it holds the
// LD_PRELOAD of the first one (so the processes this one starts do not get
// tcmalloc), and says that the arguments are already resolved.
constexpr const char* kRestartVariable = "TAVIX_HEAP_PROFILER_RESTART";
// The usual period: about one sample per 512 KiB allocated. 0, tcmalloc's
// default, samples nothing, which leaves every heap profile empty.
constexpr int64_t kHeapSamplePeriod = 512 * 1024;

bool restartedWithHeapProfiler = false;
// Only the program's own entry routine lets a memory profile start the
// process again: another program running commands in-process (a test) is
// not tavix, and its arguments are not a tavix command line.
bool mayRestart = false;

// tcmalloc's own entry points when it is the allocator of this process.
MallocExtension* loadedHeapProfiler() {
  auto instance = reinterpret_cast<MallocExtension* (*)()>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  auto* period = static_cast<int64_t*>(dlsym(
      RTLD_DEFAULT,
      "_ZN61FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead31FLAGS_tcmalloc_sample_parameterE"));
  if (!instance || !period) return nullptr;
  if (*period <= 0) *period = kHeapSamplePeriod;  // only allocations made from here on are sampled
  return instance();
}

// Starts this program again with the same resolved arguments and tcmalloc
// preloaded, sampling from its start. Returns only when that fails.
builtins::Error restartWithHeapProfiler() {
  std::vector<std::string> args = print::ExecArgs();
  if (args.empty()) return builtins::Throw("no arguments to start the program again with");
  const char* preload = std::getenv("LD_PRELOAD");
  std::string previous = preload ? preload : "";
  if (setenv(kRestartVariable, (preload ? "=" + previous : std::string()).c_str(), 1) != 0 ||
      setenv("LD_PRELOAD", (previous.empty() ? std::string(kHeapProfilerLibrary)
                                             : std::string(kHeapProfilerLibrary) + ":" + previous)
                               .c_str(),
             1) != 0) {
    return builtins::Error::FromErrno(errno, "setenv", kRestartVariable);
  }
  const char* sampling = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (!sampling || std::atoll(sampling) <= 0) setenv("TCMALLOC_SAMPLE_PARAMETER", std::to_string(kHeapSamplePeriod).c_str(), 1);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execve("/proc/self/exe", argv.data(), environ);
  builtins::Error err = builtins::Error::FromErrno(errno, "exec", "/proc/self/exe");
  // Left as they were, so nothing this process starts gets the allocator.
  if (preload) {
    setenv("LD_PRELOAD", previous.c_str(), 1);
  } else {
    unsetenv("LD_PRELOAD");
  }
  unsetenv(kRestartVariable);
  return err;
}
#endif

// The "trace" kind writes an event trace of the run in the Trace Event JSON
// form: one complete event from start to stop.
class RunTrace {
 public:
  explicit RunTrace(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}
  void Stop() {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    std::string doc = fmt::format(
        "{{\"traceEvents\":[{{\"name\":\"run\",\"ph\":\"X\",\"ts\":0,\"dur\":{},\"pid\":{},\"tid\":1}}]}}\n",
        micros.count(), getpid());
    (void)!write(fd_, doc.data(), doc.size());
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

builtins::Result<std::function<void()>> startProfile(ProfileType kind, const std::string& path) {
  if (path.empty()) return builtins::Throw("--profilepath required");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return builtins::ThrowErr(builtins::Error::FromErrno(errno, "open", path));
  switch (kind) {
    case ProfileTypeTrace: {
      auto trace = std::make_shared<RunTrace>(fd);
      return std::function<void()>([trace, fd] {
        trace->Stop();
        close(fd);
      });
    }
    case ProfileTypeCpu: {
      auto profiler = loadCpuProfiler();
      if (!profiler.ok()) {
        close(fd);
        return builtins::ThrowErr(profiler.error());
      }
      if (!profiler->start(path.c_str())) {
        close(fd);
        return builtins::Throwf("could not start CPU profile: profiler refused {}", path);
      }
      return std::function<void()>([stop = profiler->stop, fd] {
        stop();
        close(fd);
      });
    }
    case ProfileTypeMemory: {
#if TAVIX_HAVE_HEAP_PROFILER
      MallocExtension* heap = loadedHeapProfiler();
      if (!heap) {
        close(fd);
        if (restartedWithHeapProfiler) {
          return builtins::Throwf("the heap profiler ({}) could not be preloaded", kHeapProfilerLibrary);
        }
        if (!mayRestart) {
          return builtins::Throwf("the heap profiler ({}) is not this process's allocator", kHeapProfilerLibrary);
        }
        return builtins::ThrowErr(restartWithHeapProfiler());
      }
      std::string sample;
      heap->GetHeapSample(&sample);
      if (write(fd, sample.data(), sample.size()) != static_cast<ssize_t>(sample.size())) {
        builtins::Error err = builtins::Error::FromErrno(errno, "write", path);
        close(fd);
        return builtins::ThrowErr(err);
      }
      return std::function<void()>([fd] { close(fd); });
#else
      // Sanitizer builds replace the allocator, so there is no heap to sample.
      close(fd);
      return builtins::Throw("could not write memory profile: this build has no heap profiler");
#endif
    }
  }
  close(fd);
  return builtins::Throw("unknown profile type");
}

bool ResumeAfterHeapProfilerRestart() {
#if TAVIX_HAVE_HEAP_PROFILER
  mayRestart = true;
  const char* marker = std::getenv(kRestartVariable);
  if (!marker) return false;
  if (*marker == '=') {
    setenv("LD_PRELOAD", marker + 1, 1);
  } else {
    unsetenv("LD_PRELOAD");
  }
  unsetenv(kRestartVariable);
  restartedWithHeapProfiler = true;
  return true;
#else
  return false;
#endif
}

}  // namespace cmd
