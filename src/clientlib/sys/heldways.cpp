/*
 * Keeps folder descriptors open between lookups and hands one back from Take or TakeRoot only when
 * its name still leads to the same place. Look reads that place with statx, and Keep and KeepRoot
 * store only folders whose mount is known. Walked and Fault remember, per path, what a walk ran
 * into. One mutex guards root, folders and faults, and it is not held while the file system is
 * asked.
 */
#include "clientlib/sys/heldways.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

namespace {

// Where name stands now, on a mount the kernel names.
bool StandsAt(int dirFd, const char* name, SecretFiles::Held::Place& out) {
  return SecretFiles::Held::Look(dirFd, name, out) && out.mnt;
}

}  // namespace

bool SecretFiles::Held::Look(int dirFd, const char* name, Place& at, mode_t* mode) {
  struct statx sx {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (statx(dirFd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return false;
  // A kernel that does not report the mount id leaves its bit out of stx_mask; 0 then marks the
  // mount as unknown, and StandsAt refuses it.
  at = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0};
  if (mode) *mode = sx.stx_mode;
  return true;
}

std::shared_ptr<SecretFiles::Held> SecretFiles::NewHeld() { return std::make_shared<Held>(); }

SecretFiles::Held::Folder SecretFiles::Held::TakeRoot() {
  Folder kept = Root();
  Place now;
  return kept.fd && StandsAt(AT_FDCWD, "/", now) && now == kept.at ? kept : Folder{};
}

SecretFiles::Held::Folder SecretFiles::Held::Root() const {
  std::lock_guard<std::mutex> guard(lock);
  return root;
}

void SecretFiles::Held::KeepRoot(const Folder& folder) {
  if (!folder.at.mnt) return;  // a mount the kernel did not name is never taken again
  std::lock_guard<std::mutex> guard(lock);
  root = folder;
}

SecretFiles::Held::Folder SecretFiles::Held::Take(int atFd, const Place& in, std::string_view name,
                                                  const char* cname) {
  auto same = [&in, name](const Entry& entry) { return entry.Is(in, name); };
  Folder kept;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto found = std::find_if(folders.begin(), folders.end(), same);
    if (found == folders.end()) return {};
    kept = found->folder;
  }
  Place now;
  if (StandsAt(atFd, cname, now) && now == kept.at) return kept;
  std::lock_guard<std::mutex> guard(lock);
  // The lock was free during the lookup, so the iterator found above may no longer hold; the entry
  // is sought again by its key.
  std::erase_if(folders, same);
  return {};
}

void SecretFiles::Held::Keep(const Place& in, std::string_view name, const Folder& folder) {
  if (!in.mnt || !folder.at.mnt) return;
  std::lock_guard<std::mutex> guard(lock);
  if (folders.size() >= kMaxFolders) folders.clear();
  // An older entry under the same key goes first, so Take's search cannot stop at an outdated
  // folder.
  std::erase_if(folders, [&in, name](const Entry& entry) { return entry.Is(in, name); });
  folders.push_back({in, std::string(name), folder});
}

bool SecretFiles::Held::Fault(std::string_view path, std::string& why) const {
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [walked, fault] : faults)
    if (walked == path) {
      why = fault;
      return true;
    }
  return false;
}

void SecretFiles::Held::Walked(std::string_view path, std::string_view why) {
  std::lock_guard<std::mutex> guard(lock);
  // Asked at every question: nothing is copied while nothing changes.
  for (auto& [walked, fault] : faults)
    if (walked == path) {
      if (fault != why) fault = why;
      return;
    }
  faults.emplace_back(path, why);
}
