// Scoped holding of the item lock around a shared file.
#pragma once

#include "core/ioutils/ioutils.h"

namespace render {

// Holds the item lock on a path until it goes out of scope, so every way out
// releases it.
class ScopedItemLock {
 public:
  explicit ScopedItemLock(const builtins::AbsPath& path) : lock_(ioutils::NewItemLock(path)) {}
  ~ScopedItemLock() { lock_.UnlockItem(); }
  ScopedItemLock(const ScopedItemLock&) = delete;
  ScopedItemLock& operator=(const ScopedItemLock&) = delete;

 private:
  ioutils::ItemLock lock_;
};

}  // namespace render
