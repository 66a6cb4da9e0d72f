// For tests and fuzz targets: a transport over bytes in memory. It hands
// out at most `step` received bytes per call (as a network may) and
// collects what is written, so partial transfers are easy to provoke.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "clientlib/net/nettransport.h"
#include "clientlib/support/handlers.h"

// A caller that gives up on the third question, asked every 20 ms.
class GivesUpSoon : public KeepAlive {
 public:
  int IsAlive() override { return ++polls < 3; }
  int PollMs() override { return 20; }
  std::atomic<int> polls{0};
};

class TestBytesTransport : public NetTransport {
 public:
  explicit TestBytesTransport(std::string input, int step = 1 << 30) : in(std::move(input)), step(step) {}
  int IsAlive() override { return alive; }
  bool HasAddress() override { return false; }
  StrPtr* GetAddress(int) override { return &none; }
  StrPtr* GetPeerAddress(int) override { return &none; }
  bool IsAccepted() override { return false; }
  void Send(const char* p, int n, Error*) override { out.append(p, n); }
  int Receive(char* p, int n, Error*) override {
    int take = std::min<int>({n, step, static_cast<int>(in.size() - inPos)});
    memcpy(p, in.data() + inPos, take);
    inPos += take;
    return take;
  }
  void Close() override {}
  void SetBreak(KeepAlive*) override {}
  int GetSendBuffering() override { return 2048; }
  int GetRecvBuffering() override { return 2048; }

  std::string in, out;
  size_t inPos = 0;
  int step;
  int alive = 1;
  StrBuf none;
};
