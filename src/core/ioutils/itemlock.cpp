/*
 * Builds a lock record with a lock path beside the item, and blocks unlocking until a shared count
 * of pending work reaches zero.
 */
#include "core/builtins/paths.h"
#include "core/ioutils/ioutils.h"

namespace ioutils {

void WaitGroup::Add(int64_t n) {
  if (pending_.fetch_add(n) + n == 0) pending_.notify_all();
}

void WaitGroup::Wait() const {
  // Reloads after each wake, since the count may have moved to another nonzero value.
  for (int64_t pending = pending_.load(); pending != 0; pending = pending_.load()) pending_.wait(pending);
}

namespace {
// "<folder>/.<name>.tavixlock" beside the item.
AbsPath getLockFilePath(const AbsPath& item) {
  const std::string& text = item.String();
  size_t slash = text.rfind('/');
  std::string dir = slash == std::string::npos ? "." : text.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  if (dir.back() != '/') dir.push_back('/');
  return builtins::NewAbsPath(builtins::CleanPath(dir + "." + base + ".tavixlock"));
}
}  // namespace

ItemLock NewItemLock(const AbsPath& item) {
  ItemLock lock;
  lock.item = item;
  lock.lockpath = getLockFilePath(item);
  lock.cancelled.store(1);
  return lock;
}

void ItemLock::UnlockItem() {
  // Cleared before waiting, so code polling the flag can see 0 while this call blocks.
  cancelled.store(0);
  wg.Wait();
}

}  // namespace ioutils
