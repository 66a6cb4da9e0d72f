// The files that hold the client's secrets or decide whom it trusts: the
// tickets file, the trust file, the enviro file and the settings files it
// read. Neither a server nor a script may read, write, replace, move or
// remove one of them.
//
// A file is one of them in two ways, and both are asked every time:
// - by the place its configured path names, whether or not a file is there
//   yet: the entry of that name in the folder the path's folder resolves to
//   now (a server that could create the trust file would decide whom the
//   next command trusts);
// - by device and inode: another name of the same file (a hard link, or a
//   link that leads to it) is the same file.
//
// Nothing is cached: a configured file that is replaced (tickets are
// rewritten through a temporary file and a rename) or a folder made since
// the set was built is judged as it is when asked.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

class Enviro;

class SecretFiles {
 public:
  SecretFiles() = default;
  // Adds a configured path; an empty one is ignored, a relative one is
  // taken from the working directory now.
  void Add(std::string_view path);
  const std::vector<std::string>& Paths() const { return paths; }

  // The client's own set as the settings say now: Q7TICKETS (else
  // ~/.q7tickets), Q7TRUST (else ~/.q7trust), the enviro file and every
  // settings file read for the working directory.
  static SecretFiles FromSettings(Enviro* enviro);

  // Whether st (an open or looked-up file's status) is one of them.
  bool Is(const struct stat& st) const;
  // Whether the entry name in the folder open at dirFd is one of them:
  // that folder is where a configured path's folder resolves to and name
  // is its last name, or entry (the entry's status, when it exists) is one
  // of them by identity.
  bool Names(int dirFd, std::string_view name, const struct stat* entry) const;
  // Whether the folder open at dirFd is, or lies above, the folder of any
  // of them: moving or removing it takes that file along.
  bool Holds(int dirFd) const;
  // Names for an absolute or relative path that may not exist: its folder
  // is opened (following links, as any opener of the name would) and its
  // last name judged. A path whose folder cannot be opened names nothing
  // that exists now.
  bool NamesPath(std::string_view path) const;

 private:
  std::vector<std::string> paths;
};
