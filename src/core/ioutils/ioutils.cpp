/*
 * Holds an atomic counter of pending work and a lock flag: NewItemLock stores the item and sets
 * the flag to 1, UnlockItem sets it back to 0. The copy, walk, rename and write functions answer
 * with the error "not implemented" and leave the disk untouched.
 */
#include "core/ioutils/ioutils.h"

#include "core/builtins/throw.h"

namespace ioutils {

using builtins::Throw;

void WaitGroup::Add(int64_t n) { pending_.fetch_add(n); }
void WaitGroup::Wait() const {}
void ItemLock::UnlockItem() { cancelled.store(0); }

Error CopyFile(const AbsPath&, const AbsPath&, const CopyFileOptions&) { return Throw("not implemented"); }
Result<std::unordered_map<AbsPath, DirItem>> DirWalk(const AbsPath&, WalkOpts, SymlinkPolicy) {
  return Throw("not implemented");
}
Result<std::unordered_map<RelPath, DirItem>> DirWalkR(const AbsPath&, WalkOpts, SymlinkPolicy) {
  return Throw("not implemented");
}
int NaturalCompare(std::string_view, std::string_view) { return 0; }
void SortPathsByDepthDescThenNaturalAsc(std::vector<RelPath>&) {}
Result<bool> ItemExists(const AbsPath&) { return Throw("not implemented"); }
Error EnsureDir(const AbsPath&) { return Throw("not implemented"); }
// Without a stat record the answer is false even if the bit is set. Flags stays 0 until a caller
// reads the flags, so false can also mean that nobody asked.
bool IsImmutable(const FileInfo& info) { return info.HasSys && (info.Flags & UF_IMMUTABLE) != 0; }
Result<std::vector<AbsPath>> RemoveReadOnly(const AbsPath&) { return Throw("not implemented"); }
Result<bool> PathsAreOnTheSameDrive(const AbsPath&, const AbsPath&) { return Throw("not implemented"); }
Result<uint64_t> GetNodeId(const AbsPath&) { return Throw("not implemented"); }
Error RenameFiles(const std::vector<RenameTask>&) { return Throw("not implemented"); }
Error AtomicRename(const AbsPath&, const AbsPath&) { return Throw("not implemented"); }
Error WriteFileAtomic(const AbsPath&, std::string_view, bool, mode_t) { return Throw("not implemented"); }
ItemLock NewItemLock(const AbsPath& item) {
  ItemLock lock;
  lock.item = item;
  lock.cancelled.store(1);
  return lock;
}

}  // namespace ioutils
