// The files that hold the client's secrets or decide whom it trusts: the
// tickets file, the trust file, the enviro file and the settings files it
// read. Neither a server nor a script may read, write, replace, move or
// remove one of them, nor build the way to one.
//
// A file's place is what the kernel finds, never how its path is spelled.
// Each time a question is asked, every configured path is walked from `/`
// (a relative one from the working directory) as the kernel resolves it:
// doubled slashes and "." skipped, ".." taken to the folder's real parent,
// links followed (at most 40, the last component's too). Each lookup on
// the way is a step: the folder it is made in, by device and inode, and
// the name looked up there. A walk ends at the file (it exists), or at the
// first name that is missing (or not a folder): the step of that name is
// where the file, or a folder above it, would be made. So whatever the
// spelling (`a//b`, `./b`, `a/x/../b`, a linked folder, a configured file
// that is a dangling link), the same steps come out.
//
// An act reaches one of them when:
// - the entry it makes, links or renames into a folder would be a step of
//   a walk: the file's own place, or that of a folder or link on the way;
// - the entry it acts on is one of them by device and inode (another name
//   of the same file: a hard link, or a link that leads to it);
// - the folder it moves or removes is one a walk stood in on its way to
//   the file's folder, or one above that folder: the file, or the way to
//   it, would go along (a walk that stops short leads nowhere yet);
// - the link it makes leads, from where it stands, to one of them or to
//   where a walk looks one up or stops.
//
// A walk is one mount's walk: the walks of one question share the folders
// they open on a common way, each known by its mount as well as its device
// and inode, so a folder seen through a bind mount (the same device and
// inode, other mounts below it) is never taken for the same folder seen
// plainly. A procfs link the kernel follows as an object (a process's
// root, working folder or open file, in whatever mount namespace it lives)
// is entered by opening it, never by the text readlink prints; on a kernel
// that cannot tell those links from others (no openat2), every link in
// procfs is entered so.
//
// No judgement is kept: a file replaced (tickets are rewritten through a
// temporary file and a rename) or a folder made or moved since the set was
// built is judged as it is when asked. What may be kept between questions
// is a descriptor (Held): a folder an earlier question's walk opened is
// taken again only when a lookup of its name, made by this question in
// the folder its walk stands in, finds that very folder on the same mount.
// A path that cannot be walked (a loop of links, a name too long, a folder
// that cannot be searched) still counts by every step taken before the
// fault, and Report says so.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Enviro;

class SecretFiles {
 public:
  // The walks of one question: every configured path walked as the kernel
  // resolves it when Walk was called. A judgement before an act and the
  // proof after it read the same walks, so the proof looks up again
  // exactly the names that were steps before the act.
  class Walks {
   public:
    Walks();
    ~Walks();
    Walks(Walks&&) noexcept;
    Walks& operator=(Walks&&) noexcept;
    // As SecretFiles::Names, on these walks, for the folder whose status
    // (of its open descriptor) is folder.
    bool Names(const struct stat& folder, std::string_view name, const struct stat* entry) const;
    // The names the walks look up in the folder whose status is folder
    // (each once).
    std::vector<std::string> NamesIn(const struct stat& folder) const;
    // As SecretFiles::Is, by where these walks ended.
    bool Is(const struct stat& st) const;
    // Whether a walk stands in the folder open at dirFd on its way.
    bool StandsIn(int dirFd) const;

   private:
    friend class SecretFiles;
    struct All;
    std::unique_ptr<All> all;
  };
  Walks Walk() const;

  SecretFiles() = default;
  // Adds a configured path as it is spelled; an empty one, or one holding
  // a NUL byte, is ignored.
  void Add(std::string_view path);
  const std::vector<std::string>& Paths() const;

  // The client's own set as the settings say now: Q7TICKETS (else
  // ~/.q7tickets), Q7TRUST (else ~/.q7trust), the enviro file and every
  // settings file read for the working directory.
  static SecretFiles FromSettings(Enviro* enviro);

  // Whether st (an open or looked-up file's status) is one of them.
  bool Is(const struct stat& st) const;
  // Whether an entry name made, linked or renamed into the folder open at
  // dirFd would stand where one of them or a folder on the way to one
  // belongs (a step of a walk; names compared as a file system that folds
  // ASCII case would), or entry (the entry's status, when it exists) is
  // one of them by identity. A name that is not one name (it holds a
  // slash or a NUL, or is empty, "." or "..") counts as one of them.
  bool Names(int dirFd, std::string_view name, const struct stat* entry) const;
  // Whether the folder open at dirFd is one a walk stood in on its way to
  // a file's folder, or lies above that folder: moving or removing it
  // takes that file along.
  bool Holds(int dirFd) const;
  // Names for an absolute or relative path that may not exist, walked as
  // the kernel would: the place its last name is looked up in (before and
  // after following a link there) or where its walk stops, and the file
  // it reaches by identity. A path holding a NUL byte is never a name to
  // open and counts as one of them.
  bool NamesPath(std::string_view path) const;
  // Whether a link with this target, standing in the folder open at dirFd,
  // leads to one of them, to the place one of them is looked up at or
  // stops at (the file need not exist), or to a folder a walk stands in on
  // its way (the workspace holding the tickets file, say): through such a
  // link, a link made before it, or after, could reach one of them.
  bool LinkReaches(int dirFd, std::string_view target) const;

  // Whether name, looked for in any folder, is the last name a walk looks
  // up: that of a file, or of a link followed in its place.
  bool IsLastName(std::string_view name) const;

  // Calls warn once per process for each configured path that cannot be
  // walked now, with the path as configured and why in words. With folders
  // held (Share) and every path walked by an earlier question, "now" is
  // that last walk: the judgement's own, which the report does not repeat.
  void Report(const std::function<void(const std::string& path, const std::string& why)>& warn) const;

  // The folders that the walks of a connection's questions opened, kept
  // open between questions, and what the last walk of each path could not
  // follow (heldways.h). Safe to share between threads.
  class Held;
  static std::shared_ptr<Held> NewHeld();
  // The questions asked of this set keep their folders in held and take
  // them from there.
  void Share(std::shared_ptr<Held> shared) { held = std::move(shared); }

 private:
  // Shared by the copies of a set and the walks made from it: a set is
  // copied for every question, its paths rarely change.
  std::shared_ptr<const std::vector<std::string>> paths;
  std::shared_ptr<Held> held;
};
