// The client's file services: the server writes, deletes and re-permissions
// workspace files through them.
//
// Safety rules (they hold whatever the server asks):
// - Every path the server names is resolved against the real filesystem and
//   must lie strictly inside the connection's workspace root
//   (`Client::GetClientPath`, resolved with realpath). A path with a ".."
//   component is refused outright; a link on the way that leads out is
//   refused; the ticket and trust files are refused. With no root there is
//   nothing to confine to, so every such path is refused.
// - A received file is written to a temporary file of the client's own
//   naming in the same folder and renamed over its real name only when the
//   server commits it (and its digest matched), so an interrupted or failed
//   transfer never leaves a partial file under the real name.
// - An existing special file (FIFO, device, socket, folder) is never
//   written; writes open with O_NOFOLLOW.
// - A received link whose target resolves outside the root is not made.
// - Emptied folders are removed up to the root, never the root itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "clientlib/support/handlers.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"

class Client;
class Error;
class MD5;

// Decodes the server's file-type code (see clientfile.cpp for the digits).
FileSysType LookupType(const StrPtr *type, Error *e);
// "md5", "GitText", "GitBinary", "sha256"; anything else is unknown.
FileDigestType clientFileDigestType(const StrPtr *name);

// One file being received under a handle name.
class ClientFile : public LastChance {
public:
  ClientFile();
  ~ClientFile() override;

  std::unique_ptr<FileSys> file;         // the temporary file being written
  std::unique_ptr<FileSys> indirectFile; // the workspace file it replaces
  StrBuf symTarget;
  StrBuf serverDigest;
  std::unique_ptr<MD5> checksum;
  bool digestAsSent = false; // checksum fed with the data as received
};

// A variable the server sends in parts. Each part is taken once and parts
// may not overlap, so a variable is whole exactly when every announced part
// arrived and their lengths add up to the announced size.
class ClientVarHandle : public LastChance {
public:
  ClientVarHandle(int64_t size, int parts, Error *e);

  // Stores one part; false (with MsgClient::DataOutOfBounds) when it does
  // not fit the announcement.
  bool Take(int sequence, int64_t offset, const StrPtr &data, Error *e);
  bool Complete() const { return partsRecved == parts && bytesRecved == bytes; }

  StrBuf memStore;
  int parts = 0;
  int partsRecved = 0;
  int64_t bytes = 0;
  int64_t bytesRecved = 0;

private:
  std::map<int64_t, int64_t> ranges; // offset -> length of parts taken
  std::map<int, bool> sequences;
};

class ClientSvc {
public:
  // The file named by the received path variable, of the kind named by the
  // type variable, after the confinement check; null when refused (the
  // failure is reported, e stays clear) or when a variable is missing or a
  // type code is fatally bad (left in e).
  static FileSys *FileFromPath(Client *client, const char *pathVar,
                               const char *typeVar, Error *e);
  // 1 when the server may name this path: see the safety rules above.
  // followLast also resolves a link in the last component (for services
  // that act through it, like chmod).
  static int CheckFilePath(Client *client, const StrPtr &path, bool followLast,
                           Error *e);
  // 1 when the place the filesystem reaches by the absolute path abs
  // (following every link, ".." included) is the root or inside it.
  static bool ReachesInside(Client *client, const std::string &abs);
  // The workspace root as the filesystem resolves it; empty when unset or
  // missing.
  static std::string RealRoot(Client *client);
  // Removes the emptied folders above path, stopping below the root.
  static void RemoveEmptyParents(Client *client, const StrPtr &path,
                                 bool preserveCwd);
};
