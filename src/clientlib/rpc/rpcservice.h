// What a connection is opened through: the endpoint made from a port
// string, the open mode, the protocol variables every connection announces
// first, and the dispatcher that maps function names to handlers.
//
// Handler tables are static arrays of name/handler pairs ended by a null
// name. A dispatcher searches its tables newest first, so a table added
// later overrides an earlier one; every service starts with the message
// layer's own table (`rpcServices`). An optional search trie built over the
// tables added so far answers for all of them at once.
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
class NetEndPoint;
class Rpc;
class RpcSendBuffer;
class Tnode;
class VarArray;

struct RpcDispatch {
  const char* opName;
  void (*function)(Rpc* rpc, Error* e);
};

// The message layer's built-in handlers: compression switch, flush
// acknowledgement, protocol, release and echo.
extern const RpcDispatch rpcServices[];

enum RPC_OPEN_TYPE { RPC_NOOPEN = 0, RPC_LISTEN = 1, RPC_CONNECT = 2 };

class AltDispatcher {
 public:
  AltDispatcher();
  ~AltDispatcher();
  AltDispatcher(const AltDispatcher&) = delete;
  AltDispatcher& operator=(const AltDispatcher&) = delete;

  void Add(const RpcDispatch* table);
  void Final();
  const RpcDispatch* Find(const char* name) const;

 private:
  Tnode* trieNode;
  int final = 0;
};

class RpcDispatcher {
 public:
  RpcDispatcher();
  ~RpcDispatcher();
  RpcDispatcher(const RpcDispatcher&) = delete;
  RpcDispatcher& operator=(const RpcDispatcher&) = delete;

  void Add(const RpcDispatch* table);
  const RpcDispatch* Find(const char* name) const;
  void AddAltDispatcher();
  void ClearAltDispatcher();

 private:
  VarArray* dispatches;
  AltDispatcher* altDispatcher = nullptr;
  int altindex = -1;
};

class RpcService {
 public:
  RpcService();
  virtual ~RpcService();
  RpcService(const RpcService&) = delete;
  RpcService& operator=(const RpcService&) = delete;

  virtual void GetMyFingerprint(StrBuf& value);
  virtual StrPtr* GetListenAddress(int flags);

  void SetEndpoint(const char* portString, Error* e);
  const StrPtr& GetEndpoint() const { return endPointAddr; }
  void Dispatcher(const RpcDispatch* table);
  void AddAltDispatcher();

  void SetProtocol(const char* var, const StrRef& value);
  void SetProtocol(const char* var, const char* value);
  void SetProtocol(const char* var, int value);
  void SetProtocol(const char* var);
  // "name=value" split at the first "="; no "=" gives an empty value.
  void SetProtocolV(const char* text);

  void Listen(Error* e);
  void ListenCheck(Error* e);
  void Unlisten();
  int IsSingle();
  int IsSSL();
  void GetExpiration(StrBuf& buf);
  void SetCiphers(StrPtr* cipherList, StrPtr* cipherSuites);
  static void GetHost(StrPtr* portString, StrBuf& host, Error* e);
  StrBuf GetMyQualifiedQ7Port(StrBuf& serverSpecAddress, Error& e);
  static bool MakeAddrListenable(const StrPtr& oldAddr, StrBuf& newAddr, Error* e);

 protected:
  friend class Rpc;

  RPC_OPEN_TYPE openFlag = RPC_CONNECT;
  RpcDispatcher* dispatcher;
  NetEndPoint* endPoint = nullptr;
  StrBuf endPointAddr;
  RpcSendBuffer* protoSendBuffer;
};
