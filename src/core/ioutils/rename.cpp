#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/builtins/throw.h"
#include "core/ioutils/internal.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

using builtins::ThrowErr;
using builtins::Throwf;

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

namespace {

// The parts a tree is shared out in: its entries, or theirs, down to a few
// levels, until there are this many or more.
constexpr size_t kRemoveParts = 64;
constexpr int kRemoveSpreadDepth = 4;

// The entries of the folders among parts, in their place; files and folders
// that cannot be listed stay as they are.
std::vector<std::string> spread(const std::vector<std::string>& parts) {
  std::vector<std::string> next;
  for (const std::string& part : parts) {
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::symlink_status(part, ec);
    if (ec || !std::filesystem::is_directory(status)) {
      if (!ec) next.push_back(part);
      continue;
    }
    std::vector<std::string> entries;
    for (std::filesystem::directory_iterator it(part, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path().string());
    }
    if (ec) {
      next.push_back(part);
      continue;
    }
    next.insert(next.end(), entries.begin(), entries.end());
  }
  return next;
}

}  // namespace

Error RemoveTree(const AbsPath& dir) {
  std::vector<std::string> parts{dir.String()};
  for (int depth = 0; depth < kRemoveSpreadDepth && !parts.empty() && parts.size() < kRemoveParts; ++depth) {
    parts = spread(parts);
  }
  std::atomic<size_t> next{0};
  std::mutex errorMu;
  Error first;
  auto remove = [&](const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return;
    std::lock_guard lock(errorMu);
    if (!first) first = Throwf("cannot delete {}: {}", path, ec.message());
  };
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < parts.size(); i = next.fetch_add(1)) remove(parts[i]);
  };
  {
    std::vector<std::jthread> workers;
    size_t count = std::min(size_t(renameConcurrencyCount), parts.size());
    try {
      for (size_t i = 1; i < count; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
      // fewer threads remove the same parts
    }
    work();
  }
  // What is left: the folders above the parts.
  remove(dir.String());
  return first;
}

}  // namespace ioutils
