// Threads started on another processor than their starter's.
#pragma once

#include <pthread.h>

#include <functional>

namespace utils {

// A new thread is put on its starter's processor. On a virtual machine it
// then takes that processor from its starter until it first waits, often a
// millisecond and more, while the other processors sleep. An AsideThread is
// started on one of the other processors the process may use (when it may use
// more than one) and is then free to run on any of them, as its starter is.
// Its end is waited for when it is destroyed, as a std::jthread's; a thread
// that cannot be started throws std::system_error, as std::thread does.
class AsideThread {
 public:
  AsideThread() = default;
  explicit AsideThread(std::function<void()> work);
  AsideThread(AsideThread&& other) noexcept;
  AsideThread& operator=(AsideThread&& other) noexcept;
  AsideThread(const AsideThread&) = delete;
  AsideThread& operator=(const AsideThread&) = delete;
  ~AsideThread();

  bool joinable() const { return started_; }
  void join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace utils
