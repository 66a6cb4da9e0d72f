// One message's payload: named variables, each written as
//   name NUL, value length (32-bit little-endian), value bytes, NUL
// one after another. The send buffer builds a payload variable by variable;
// the receive buffer parses one into views of its own bytes (no copies).
// A name may occur more than once: lookup finds the first, iteration
// yields all in message order. Variables with an empty name are positional.
#pragma once

#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/vararray.h"

class Error;
class RpcRecvBuffer;

class RpcSendBuffer {
 public:
  // Closes the open variable, starts one named var and returns the buffer
  // for the caller to append the value to.
  StrBuf* MakeVar(const StrPtr& var);
  void EndVar();
  void SetVar(const StrPtr& var, const StrPtr& value);
  void SetVar(const char* var, const StrPtr& value) { SetVar(StrRef(var), value); }
  // Every named variable of msg except "data" and "func".
  void CopyVars(RpcRecvBuffer* msg);
  void Clear() {
    ioBuffer.Clear();
    lastLength = 0;
  }
  void Reset() {
    ioBuffer.Reset();
    lastLength = 0;
  }
  StrBuf* GetBuffer() { return &ioBuffer; }
  int GetBufferSize() const { return ioBuffer.Length(); }
  void CopyBuffer(const RpcSendBuffer* other) { ioBuffer.Set(other->ioBuffer); }
  void SetAccepted() { isAccepted = true; }
  bool IsOpen() const { return lastLength != 0; }

 private:
  StrBuf ioBuffer;
  int lastLength = 0;
  bool isAccepted = false;
};

class RpcRecvBuffer {
 public:
  // Rebuilds the variables from the payload; a malformed variable stops the
  // parse with MsgRpc::NotQ7 in e, keeping those before it.
  void Parse(Error* e);
  StrPtr* GetVar(const StrPtr& var) { return syms.GetVar(var); }
  StrPtr* GetVar(const char* var) { return syms.GetVar(var); }
  bool GetVar(int i, StrRef& var, StrRef& value) { return syms.GetVar(i, var, value) != 0; }
  void RemoveVar(const StrPtr& var) { syms.RemoveVar(var); }
  int GetCount() { return syms.GetCount(); }
  int GetArgc() const { return args.Count(); }
  const StrPtrArray* GetArgv() const { return &args; }
  StrBuf* GetBuffer() { return &ioBuffer; }
  int GetBufferSize() const { return ioBuffer.Length(); }
  void CopyBuffer(const RpcRecvBuffer* other) { ioBuffer.Set(other->ioBuffer); }
  void CopyBuffer(const StrPtr* bytes) { ioBuffer.Set(*bytes); }
  void SetAccepted() { isAccepted = true; }
  void Clear() {
    ioBuffer.Clear();
    syms.Clear();
    args.Clear();
  }

 private:
  StrBuf ioBuffer;
  StrPtrDict syms;
  StrPtrArray args;
  bool isAccepted = false;
};
