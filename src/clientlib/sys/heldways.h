// The folders that earlier questions of one connection opened on the way to
// the client's own files (SecretFiles), kept open between questions so that
// a later question need not open them again.
//
// What is kept is a descriptor, never a judgement: a folder is taken only
// when a lookup of its name, made by the question that takes it in the
// folder its walk stands in, finds that very folder (device, inode and
// mount). The descriptor held keeps the folder's inode, and the mount it
// was reached on, from going to another folder, so an equal identity is
// the same folder on the same mount; a folder moved, replaced by a link, or
// hidden under a mount since is opened anew. What the set holds beyond a
// bound goes all at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientlib/sys/ownedfd.h"
#include "clientlib/sys/secretfiles.h"

class SecretFiles::Held {
 public:
  // A folder by device and inode, and the mount it was reached on: the
  // same folder seen through two mounts leads to different places below.
  struct Place {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t mnt = 0;
    bool operator==(const Place&) const = default;
  };
  struct Folder {
    std::shared_ptr<OwnedFd> fd;
    Place at;
  };

  // What name in the folder open as dirFd is now (the folder itself when
  // name is empty), never through a link or an automount: its place, and
  // its type when mode is given; false with errno set. at.mnt is 0 where
  // the kernel does not name the mount.
  static bool Look(int dirFd, const char* name, Place& at, mode_t* mode = nullptr);

  // "/" as an earlier question opened it, while "/" still finds it; no
  // descriptor otherwise. Root: the same, not looked up (the caller
  // confirms it otherwise).
  Folder TakeRoot();
  Folder Root() const;
  void KeepRoot(const Folder& root);
  // The folder name (cname: the same, ended by a NUL) in the folder in,
  // open as atFd, as an earlier question opened it, when a lookup of name
  // there now finds that very folder; no descriptor otherwise.
  Folder Take(int atFd, const Place& in, std::string_view name, const char* cname);
  void Keep(const Place& in, std::string_view name, const Folder& folder);

  // What the last walk of a configured path could not follow (empty when
  // it could); false when the path has not been walked.
  bool Fault(std::string_view path, std::string& why) const;
  void Walked(std::string_view path, std::string_view why);

 private:
  // Far more folders than the configured paths pass through.
  static constexpr size_t kMaxFolders = 256;
  struct Entry {
    Place in;
    std::string name;
    Folder folder;
    bool Is(const Place& at, std::string_view called) const { return in == at && name == called; }
  };
  mutable std::mutex lock;
  Folder root;
  // A few entries, looked through in order: fewer than a map's costs.
  std::vector<Entry> folders;
  std::vector<std::pair<std::string, std::string>> faults;
};
