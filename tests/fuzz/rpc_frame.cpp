// Frames and variables as a peer sends them, plain or deflated: the bytes are
// read as a stream of frames (handed out a few bytes at a time, as a network does), each whole
// payload is parsed into variables, and what parses must be encoded again to
// the same variables. Nothing may read outside the bytes given.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clientlib/net/testtransport.h"
#include "clientlib/rpc/rpcbuffer.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"
#include "fuzz.h"

namespace {

struct Vars {
  std::vector<std::pair<std::string, std::string>> named;
  std::vector<std::string> args;
  bool operator==(const Vars& o) const { return named == o.named && args == o.args; }
};

Vars Collect(RpcRecvBuffer& msg) {
  Vars v;
  StrRef name, value;
  for (int i = 0; msg.GetVar(i, name, value); ++i)
    v.named.emplace_back(std::string(name.Text(), name.Length()), std::string(value.Text(), value.Length()));
  for (int i = 0; i < msg.GetArgc(); ++i) {
    const StrPtr* a = msg.GetArgv()->Get(i);
    v.args.emplace_back(a->Text(), a->Length());
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static bool once = [] {
    // Small buffers walk the growth and the piecewise payload reads.
    q7tunable.Set("net.rcvbufsize=4096,net.rcvbufmaxsize=65536");
    return true;
  }();
  (void)once;
  int step = 1 + data[0] % 16;
  RpcTransport rt(new TestBytesTransport(std::string(reinterpret_cast<const char*>(data + 1), size - 1), step));
  // Bit 4 of the first byte: the bytes are a raw deflate stream, as after
  // the peer switched on compression.
  if (data[0] & 0x10) {
    Error ze;
    rt.RecvCompression(&ze);
  }
  for (int frames = 0; frames < 64; ++frames) {
    Error re, se;
    StrBuf payload;
    int r = rt.Receive(&payload, &re, &se);
    if (r == 0) break;
    if (r < 0) {
      if (!re.Test()) fuzz::Fail("framing failure without an error");
      break;
    }
    if (payload.Length() < 11) fuzz::Fail("payload below the smallest length");
    RpcRecvBuffer msg;
    msg.CopyBuffer(&payload);
    Error pe;
    msg.Parse(&pe);
    Vars parsed = Collect(msg);
    if (pe.Test()) continue;

    RpcSendBuffer again;
    for (const auto& [n, v] : parsed.named)
      again.SetVar(StrRef(n.data(), static_cast<int>(n.size())), StrRef(v.data(), static_cast<int>(v.size())));
    for (const auto& a : parsed.args) again.SetVar(StrRef(""), StrRef(a.data(), static_cast<int>(a.size())));
    RpcRecvBuffer back;
    back.CopyBuffer(again.GetBuffer());
    Error be;
    back.Parse(&be);
    if (be.Test()) fuzz::Fail("a parsed message does not parse again");
    if (!(Collect(back) == parsed)) fuzz::Fail("variables changed on the way round");
  }
  return 0;
}
