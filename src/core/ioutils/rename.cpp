#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/builtins/throw.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

using builtins::ThrowErr;

namespace {
// Rename workers: one per processor the program may use, fixed at start-up.
const int renameConcurrencyCount = detail::usableCpuCount();
}  // namespace

Error RenameFiles(const std::vector<RenameTask>& tasks) {
  std::set<std::string> ensured;
  for (const RenameTask& task : tasks) {
    AbsPath dir = task.Dst.Dir();
    if (!ensured.insert(dir.String()).second) continue;
    if (Error err = EnsureDir(dir)) return ThrowErr(err);
  }

  // Every task is taken exactly once, in order, by whichever worker is free.
  std::atomic<size_t> next{0};
  std::mutex errorMu;
  Error stored;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < tasks.size(); i = next.fetch_add(1)) {
      Error err = AtomicRename(tasks[i].Src, tasks[i].Dst);
      if (!err) continue;
      std::lock_guard lock(errorMu);
      stored = std::move(err);
    }
  };
  {
    std::vector<std::jthread> workers;
    size_t count = std::min(size_t(renameConcurrencyCount), tasks.size());
    try {
      for (size_t i = 0; i < count; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
      if (workers.empty()) work();  // no thread to spare: rename here
    }
  }
  return stored;
}

}  // namespace ioutils
