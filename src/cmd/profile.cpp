#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "cmd/root.h"
#include "core/builtins/throw.h"

#if TAVIX_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif
#if TAVIX_HAVE_HEAP_PROFILER
#include <gperftools/malloc_extension.h>

#include <cstdlib>

// tcmalloc's sampling period in bytes. It reads it from the environment
// (TCMALLOC_SAMPLE_PARAMETER) as the process starts, and again whenever a
// thread picks its next sample; 0, the default, samples nothing, which leaves
// every heap profile empty.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}
#endif

namespace cmd {
namespace {

#if TAVIX_HAVE_HEAP_PROFILER
// The usual period: about one sample per 512 KiB allocated.
constexpr int64_t kHeapSamplePeriod = 512 * 1024;

void ensureHeapSampling() {
  int64_t& period = FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter;
  if (period <= 0) period = kHeapSamplePeriod;
}

// Only allocations made while sampling is on show in a profile: when the
// environment asks for one, sampling starts with the program.
[[maybe_unused]] const bool heapSamplingAtStart = [] {
  const char* wanted = std::getenv("TAVIX_MEMORY_PROFILE");
  if (wanted && *wanted) ensureHeapSampling();
  return true;
}();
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
#if TAVIX_HAVE_PROFILER
      if (!ProfilerStart(path.c_str())) {
        close(fd);
        return builtins::Throwf("could not start CPU profile: profiler refused {}", path);
      }
      return std::function<void()>([fd] {
        ProfilerStop();
        close(fd);
      });
#else
      close(fd);
      return builtins::Throw("could not start CPU profile: this build has no CPU profiler");
#endif
    }
    case ProfileTypeMemory: {
#if TAVIX_HAVE_HEAP_PROFILER
      ensureHeapSampling();
      std::string sample;
      MallocExtension::instance()->GetHeapSample(&sample);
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

}  // namespace cmd
