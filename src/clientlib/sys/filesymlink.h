// Symbolic links as files.
//
// A link travels as a tiny text file whose content is its target followed
// by LF. Written and closed, the content becomes a link at the path (only
// its first line counts); opened for reading, the link gives its target and
// an LF back. Permissions and times are never applied to a link.
//
// Targets are read whole, up to the system's limit; one that does not fit
// is an error, never a shortened target. While `filesys.restrictsymlinks`
// is on (the default), a link is only made when its target, taken from the
// link's own directory, stays under the workspace root: the object's
// `preserveRoot` when set, else the current directory. So a target sent by
// a server can never turn a later write into one outside the workspace. A
// link a server named (serverNamed) is judged by the file services instead,
// in the folder it goes into and before it is made; the object does not
// judge it again by the descriptor's name it is made through.
#pragma once

#include "clientlib/sys/fileio.h"

class FileIOSymlink : public FileIO {
 public:
  FileIOSymlink() = default;
  ~FileIOSymlink() override;

  void Open(FileOpenMode mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int len, Error* e) override;
  void Close(Error* e) override;
  int64_t StatModTime() override;
  int64_t StatAccessTime() override;
  void Truncate(Error*) override {}
  void Truncate(offL_t, Error*) override {}
  void Chmod(FilePerm, Error*) override {}
  void ChmodTime(long long, Error*) override {}

  // Whether target, read from the directory of the link at linkPath, names
  // a place under root. Decided on the texts alone: "." and ".." elements
  // are folded, relative paths are taken from the current directory.
  bool LinkTarget(StrBuf& target) const override;

  static bool TargetStaysUnder(const StrPtr& linkPath, const StrPtr& target, const StrPtr& root);

  using FileSys::Chmod;
  using FileSys::Write;
  using FileIO::ChmodTime;

 private:
  StrBuf value;
  int offset = 0;
};
