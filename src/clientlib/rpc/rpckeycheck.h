// The known-host check of a TLS connection: the server's key fingerprint
// against the trust file before any command runs, and the one-shot
// credential utility that makes the local key and certificate or prints
// their fingerprint.
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
class NetTransport;

enum RpcUtilityType { Generate_Uninitialized = 0, Generate_Credentials = 1, Generate_Fingerprint = 2 };

class RpcKeyCheck {
 public:
  // Leaves e empty when the server is trusted; otherwise HostKeyUnknown or
  // HostKeyMismatch (after any certificate failure). A cleartext transport
  // passes without the trust file being read; a TLS transport without a
  // server fingerprint never passes. Promotes a matching replacement key.
  static void CheckKnownHost(NetTransport* transport, Error* e, const StrRef& trustFile, const char* debugPrefix = "");
};

class RpcUtility {
 public:
  static void Generate(RpcUtilityType type, Error* e);
};
