#include <atomic>
#include <cstdio>
#include <functional>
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

namespace {

// Runs work(i) for every i below count on the rename workers, each index once,
// in order, by whichever worker is free.
void shareOut(size_t count, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::jthread> workers;
  size_t threads = std::min(size_t(renameConcurrencyCount), count);
  try {
    for (size_t i = 1; i < threads; ++i) workers.emplace_back(loop);
  } catch (const std::system_error&) {
    // fewer threads do the same work
  }
  loop();
}

}  // namespace

Error RenameFiles(const std::vector<RenameTask>& tasks) {
  // The destination folders first, made on the workers too (a new repository
  // gets a folder for nearly every new object); a folder that cannot be made
  // stops everything before the first rename.
  std::vector<AbsPath> folders;
  {
    std::set<std::string> seen;
    for (const RenameTask& task : tasks) {
      AbsPath dir = task.Dst.Dir();
      if (seen.insert(dir.String()).second) folders.push_back(std::move(dir));
    }
  }
  std::mutex errorMu;
  Error stored;
  std::atomic<bool> failed{false};
  shareOut(folders.size(), [&](size_t i) {
    if (failed.load()) return;
    Error err = EnsureDir(folders[i]);
    if (!err) return;
    std::lock_guard lock(errorMu);
    if (!stored) stored = ThrowErr(err);
    failed.store(true);
  });
  if (stored) return stored;

  shareOut(tasks.size(), [&](size_t i) {
    Error err = AtomicRename(tasks[i].Src, tasks[i].Dst);
    if (!err) return;
    std::lock_guard lock(errorMu);
    stored = std::move(err);
  });
  return stored;
}

namespace {

// The parts a tree is shared out in: its entries, or theirs, down to a few
// levels, until there are this many or more.
constexpr size_t kRemoveParts = 64;
constexpr int kRemoveSpreadDepth = 4;

// The entries of the folders among parts, in their place; files and folders
// that cannot be listed stay as they are. The folders replaced by their
// entries are added to above.
std::vector<std::string> spread(const std::vector<std::string>& parts, std::vector<std::string>& above) {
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
    above.push_back(part);
  }
  return next;
}

}  // namespace

Error RemoveTree(const AbsPath& dir) {
  std::vector<std::string> parts{dir.String()};
  std::vector<std::string> above;
  for (int depth = 0; depth < kRemoveSpreadDepth && !parts.empty() && parts.size() < kRemoveParts; ++depth) {
    parts = spread(parts, above);
  }
  std::mutex errorMu;
  Error first;
  auto remove = [&](const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return;
    std::lock_guard lock(errorMu);
    if (!first) first = Throwf("cannot delete {}: {}", path, ec.message());
  };
  shareOut(parts.size(), [&](size_t i) { remove(parts[i]); });
  // What is left: the folders above the parts, each after every folder below
  // it, so a part that could not be deleted keeps only the folders it is in,
  // and everything else goes (one removal of the whole would stop at the
  // first folder it cannot empty).
  for (auto folder = above.rbegin(); folder != above.rend(); ++folder) remove(*folder);
  return first;
}

}  // namespace ioutils
