/*
 * Starts a thread with an affinity mask that leaves out the processor its starter is running on.
 * The work and the starter's full mask travel in one heap block, which the constructor gives up
 * once creation succeeds and the new thread then frees. A flag set on success and cleared by
 * joining or moving tells whether there is a thread left to wait for.
 */
#include "core/utils/aside_thread.h"

#include <sched.h>

#include <memory>
#include <system_error>
#include <utility>

namespace utils {
namespace {

struct start {
  std::function<void()> work;
  cpu_set_t processors;  // the starter's, given back to the thread
  bool aside = false;
};

void* run(void* argument) {
  std::unique_ptr<start> begun(static_cast<start*>(argument));
  // Without this the thread would stay barred from its starter's processor for its whole life.
  if (begun->aside) sched_setaffinity(0, sizeof begun->processors, &begun->processors);
  begun->work();
  return nullptr;
}

}  // namespace

AsideThread::AsideThread(std::function<void()> work) {
  auto begun = std::make_unique<start>();
  begun->work = std::move(work);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int here = sched_getcpu();
  // With a single processor allowed, taking it out would leave an empty mask, so the thread then
  // starts without one.
  if (here >= 0 && here < CPU_SETSIZE && sched_getaffinity(0, sizeof begun->processors, &begun->processors) == 0 &&
      CPU_COUNT(&begun->processors) > 1 && CPU_ISSET(here, &begun->processors)) {
    cpu_set_t others = begun->processors;
    CPU_CLR(here, &others);
    begun->aside = pthread_attr_setaffinity_np(&attributes, sizeof others, &others) == 0;
  }
  int failed = pthread_create(&thread_, &attributes, run, begun.get());
  if (failed && begun->aside) {
    // Placing it aside may be refused (the processors the process may use
    // changed meanwhile): started where the system puts it.
    pthread_attr_destroy(&attributes);
    pthread_attr_init(&attributes);
    begun->aside = false;
    failed = pthread_create(&thread_, &attributes, run, begun.get());
  }
  pthread_attr_destroy(&attributes);
  if (failed) throw std::system_error(failed, std::generic_category(), "cannot start a thread");
  begun.release();
  started_ = true;
}

AsideThread::AsideThread(AsideThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

AsideThread& AsideThread::operator=(AsideThread&& other) noexcept {
  if (this != &other) {
    // The old thread is waited for first; overwriting its handle would leave no way to join it.
    join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

AsideThread::~AsideThread() { join(); }

void AsideThread::join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace utils
