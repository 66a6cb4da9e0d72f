/*
 * Builds and parses the payload of one message. Sending keeps at most one variable open: MakeVar
 * leaves a four-byte length slot that EndVar fills once the value's size is known, and lastLength,
 * the offset just past that slot, links the two. Parse walks such bytes in place and files a
 * variable by its name or, unnamed, by its position, so its results hold only while the buffer
 * stays unchanged.
 */
#include "clientlib/rpc/rpcbuffer.h"

#include <cstring>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"

namespace {

void PutLength(char* p, uint32_t n) {
  p[0] = static_cast<char>(n & 0xFF);
  p[1] = static_cast<char>((n >> 8) & 0xFF);
  p[2] = static_cast<char>((n >> 16) & 0xFF);
  p[3] = static_cast<char>((n >> 24) & 0xFF);
}

// Gives 0x80000000 and above as negative, which Parse refuses. The top byte is widened before its
// shift, as 255 << 24 does not fit an int.
int32_t GetLength(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  uint32_t v = u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
  return static_cast<int32_t>(v);
}

// The debug line of one variable set or parsed, at the rpc level.
void DebugVar(const char* who, const StrPtr& var, const StrPtr& value) {
  // A value of 110 bytes prints as <big> up to level 8, and from 9 on as its first 40 bytes.
  int level = q7debug.GetLevel(DT_RPC);
  if (level < 3) return;
  const StrPtr& shown = Q7Debug::Masked(var, value);
  if (shown.Length() <= 109) {
    q7debug.printf("%s %s = %s\n", who, var.Text(), shown.Text());
  } else if (level <= 8) {
    q7debug.printf("%s %s = <big>\n", who, var.Text());
  } else {
    StrBuf head;
    StrOps::EncodeNonPrintable(StrRef(shown.Text(), 40), head);
    q7debug.printf("%s %s = <truncated> %s\n", who, var.Text(), head.Text());
  }
}

}  // namespace

StrBuf* RpcSendBuffer::MakeVar(const StrPtr& var) {
  if (lastLength) EndVar();
  ioBuffer.Append(var.Text(), var.Length());
  ioBuffer.Extend('\0');
  ioBuffer.Append("\0\0\0\0", 4);
  lastLength = ioBuffer.Length();
  return &ioBuffer;
}

void RpcSendBuffer::EndVar() {
  // Nothing open: there is no length slot to fill.
  if (!lastLength) return;
  // Counted before the closing NUL goes in: for func = release the slot ends at 4 + 1 + 4 = 9 and
  // the buffer at 16, so 7 is written at offset 5.
  uint32_t n = static_cast<uint32_t>(ioBuffer.Length() - lastLength);
  PutLength(ioBuffer.Text() + lastLength - 4, n);
  ioBuffer.Extend('\0');
  ioBuffer.Terminate();
  lastLength = 0;
}

void RpcSendBuffer::SetVar(const StrPtr& var, const StrPtr& value) {
  MakeVar(var)->Append(value.Text(), value.Length());
  EndVar();
  DebugVar("RpcSendBuffer", var, value);
}

void RpcSendBuffer::CopyVars(RpcRecvBuffer* msg) {
  StrRef var, value;
  for (int i = 0; msg->GetVar(i, var, value); ++i) {
    // Positionals are left out as well, since GetVar by index walks the named variables alone.
    if (var == "data" || var == "func") continue;
    SetVar(var, value);
  }
}

void RpcRecvBuffer::Parse(Error* e) {
  syms.Clear();
  args.Clear();
  char* p = ioBuffer.Text();
  char* end = p + ioBuffer.Length();
  while (p < end) {
    char* nul = static_cast<char*>(memchr(p, '\0', end - p));
    // The name's NUL and the four length bytes must lie inside the payload,
    // the value and its NUL too; lengths are compared in 64 bits so a huge
    // value length cannot wrap past the end.
    long long varEnd = 0;
    bool bad = !nul || end - nul < 5;
    int32_t len = 0;
    if (!bad) {
      len = GetLength(nul + 1);
      varEnd = (nul + 5 - ioBuffer.Text()) + static_cast<long long>(len) + 1;
      // The bounds are tested first, so the last test reads a byte inside the payload.
      bad = len < 0 || varEnd > ioBuffer.Length() || ioBuffer.Text()[varEnd - 1] != '\0';
    }
    if (bad) {
      if (q7debug.GetLevel(DT_RPC) >= 3) {
        long long over = nul && end - nul >= 5 ? varEnd - ioBuffer.Length() : 0;
        q7debug.printf("Rpc Buffer parse failure %s %d!\n", nul ? p : "", static_cast<int>(over));
      }
      e->Set(MsgRpc::NotQ7);
      return;
    }
    StrRef name(p, static_cast<int>(nul - p));
    StrRef value(nul + 5, len);
    if (name.Length())
      syms.SetVar(name, value);
    else
      args.Put(value);
    DebugVar("RpcRecvBuffer", name, value);
    p = ioBuffer.Text() + varEnd;
  }
}
