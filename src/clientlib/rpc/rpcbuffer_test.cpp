/*
 * Checks message framing at two levels: RpcSendBuffer and RpcRecvBuffer on payload bytes, and
 * RpcTransport on whole frames fed by a test transport. Var, Header and Frame put the bytes
 * together by hand, so the tests do not lean on the encoder and can also make broken frames. Input
 * goes through Receive for the frame and, where its variables matter, on to Parse. Transports that
 * pause before a read exercise the time limits. Tests that change the global tunables or the debug
 * level set them back before they end.
 */
#include "clientlib/rpc/rpcbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/testtransport.h"
#include "clientlib/rpc/rpctransport.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

std::string Le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

std::string Var(const std::string& name, const std::string& value) {
  return name + std::string(1, '\0') + Le32(static_cast<uint32_t>(value.size())) + value + std::string(1, '\0');
}

// Five bytes: the check byte, which is the XOR of the four length bytes, then the length itself.
// For 17 that is 11 11 00 00 00 in hex. A checkDelta of 1 flips one bit of the check byte and
// leaves the length as it is.
std::string Header(uint32_t n, int checkDelta = 0) {
  std::string h = Le32(n);
  char check = static_cast<char>(h[0] ^ h[1] ^ h[2] ^ h[3] ^ checkDelta);
  return std::string(1, check) + h;
}

std::string Frame(const std::string& payload) { return Header(static_cast<uint32_t>(payload.size())) + payload; }

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(RpcFraming, GoldenReleaseFrame) {
  RpcSendBuffer b;
  b.SetVar("func", StrRef("release"));
  auto* t = new TestBytesTransport("");
  RpcTransport rt(t);
  Error re, se;
  rt.Send(b.GetBuffer(), &re, &se);
  rt.Flush(&re, &se);
  // The payload is 4 + 1 + 4 + 7 + 1 = 17 bytes, 0x11, behind a header of five. Fixed bytes catch
  // a change of format that a round trip through both buffers would miss.
  EXPECT_EQ(Hex(t->out), "11 11 00 00 00 66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00");
}

TEST(RpcFraming, VariablesRoundTripWithDuplicatesPositionalsAndNuls) {
  RpcSendBuffer b;
  b.SetVar("user", StrRef("alice"));
  b.SetVar("", StrRef("-s"));
  StrBuf* v = b.MakeVar(StrRef("data"));
  // The value holds a NUL, so only its stored length can carry it whole. No EndVar follows: the
  // next SetVar closes the variable through MakeVar.
  v->Append("a\0b", 3);
  b.SetVar("user", StrRef("bob"));
  b.SetVar("", StrRef("second"));
  b.SetVar("func", StrRef("user-info"));

  RpcRecvBuffer r;
  r.CopyBuffer(b.GetBuffer());
  Error e;
  r.Parse(&e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(std::string(r.GetVar("user")->Text()), "alice");
  EXPECT_EQ(r.GetVar("data")->Length(), 3);
  EXPECT_EQ(std::string(r.GetVar("data")->Text()), "a");  // NUL-terminated in place
  // These are user, data, user and func; the two unnamed values went to the argument list and take
  // no index here, so index 2 is the second user.
  EXPECT_EQ(r.GetCount(), 4);
  StrRef name, value;
  ASSERT_TRUE(r.GetVar(2, name, value));
  EXPECT_EQ(std::string(name.Text()), "user");
  EXPECT_EQ(std::string(value.Text()), "bob");
  ASSERT_EQ(r.GetArgc(), 2);
  EXPECT_EQ(std::string(r.GetArgv()->Get(0)->Text()), "-s");
  EXPECT_EQ(std::string(r.GetArgv()->Get(1)->Text()), "second");
  EXPECT_EQ(r.GetVar(""), nullptr);

  RpcSendBuffer copy;
  copy.CopyVars(&r);
  RpcRecvBuffer again;
  again.CopyBuffer(copy.GetBuffer());
  again.Parse(&e);
  EXPECT_EQ(again.GetCount(), 2);  // the two "user" variables, not data or func
  EXPECT_EQ(again.GetVar("func"), nullptr);
  EXPECT_EQ(again.GetArgc(), 0);
}

TEST(RpcFraming, OversizedPayloadIsRefusedAndNothingWritten) {
  char small[16] = {};
  // Claims 536870911 bytes over an array of 16, so Send has to refuse by the length alone: reading
  // the value would run off the array.
  StrRef huge(small, 0x1FFFFFFF);
  auto* t = new TestBytesTransport("");
  RpcTransport rt(t);
  Error re, se;
  rt.Send(&huge, &re, &se);
  rt.Flush(&re, &se);
  EXPECT_TRUE(se.CheckId(MsgRpc::TooBig));
  EXPECT_TRUE(t->out.empty());
}

struct Malformed {
  const char* what;
  std::string bytes;
  int receive;              // what Receive returns
  const ErrorId* receiveError;
  const ErrorId* parseError;  // when Receive gave a whole message
  int varsBefore;
};

TEST(RpcFraming, MalformedFramesGiveTheirErrors) {
  std::string good = Var("a", "1") + Var("func", "x");
  // Var a takes 8 bytes in each of these strings and is sound, so the failure falls on the second
  // variable. Here the length 0xFFFFFFFF reads as -1.
  std::string negative = Var("a", "1") + "b" + std::string(1, '\0') + Le32(0xFFFFFFFF) + "xx" + std::string(1, '\0');
  std::string tooLong = Var("a", "1") + "b" + std::string(1, '\0') + Le32(100) + "xx" + std::string(1, '\0');
  // The length 2 puts the end of the variable exactly at the end of the payload, 8 + 9 = 17, so
  // the bounds hold and just the test for the closing NUL, here a y, can refuse it.
  std::string noNul = Var("a", "1") + "b" + std::string(1, '\0') + Le32(2) + "xxy";
  std::string noNameNul = Var("a", "1") + "bbbbbbbbbbb";
  // Appending a literal stops at its first NUL, so one length byte is added: from the name's NUL
  // on there are 2 bytes where Parse needs 5. The payload is 11 bytes, one more than the length 10
  // that Receive refuses below.
  std::string cutLength = Var("a", "1") + "b" + std::string(1, '\0') + "\x01\x00";
  Malformed cases[] = {
      {"bad check byte", Header(static_cast<uint32_t>(good.size()), 1) + good, -1, &MsgRpc::NotQ7, nullptr, 0},
      {"length 10", Header(10) + std::string(10, 'a'), -1, &MsgRpc::NotQ7, nullptr, 0},
      {"length 536870911", Header(536870911), -1, &MsgRpc::NotQ7, nullptr, 0},
      {"length 0xFFFFFFFF", Header(0xFFFFFFFF), -1, &MsgRpc::NotQ7, nullptr, 0},
      {"negative value length", Frame(negative), 1, nullptr, &MsgRpc::NotQ7, 1},
      {"value past the end", Frame(tooLong), 1, nullptr, &MsgRpc::NotQ7, 1},
      {"missing value NUL", Frame(noNul), 1, nullptr, &MsgRpc::NotQ7, 1},
      {"name without NUL", Frame(noNameNul), 1, nullptr, &MsgRpc::NotQ7, 1},
      {"length field cut", Frame(cutLength), 1, nullptr, &MsgRpc::NotQ7, 1},
      {"end inside header", Header(20).substr(0, 3), 0, nullptr, nullptr, 0},
      {"end before anything", "", 0, nullptr, nullptr, 0},
      {"end inside payload", Header(static_cast<uint32_t>(good.size())) + good.substr(0, 5), -1, &MsgRpc::Read,
       nullptr, 0},
      {"smallest frame", Frame(Var("a", "1") + Var("", "")), 1, nullptr, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The most bytes one read hands over: 1 cuts even the header apart, 7 cuts the longer
    // payloads, and 1 << 20 is more than any of these inputs holds. The result must not depend on
    // the split.
    for (int step : {1, 7, 1 << 20}) {
      RpcTransport rt(new TestBytesTransport(c.bytes, step));
      Error re, se;
      StrBuf payload;
      int r = rt.Receive(&payload, &re, &se);
      EXPECT_EQ(r, c.receive);
      if (c.receiveError) {
        EXPECT_TRUE(re.CheckId(*c.receiveError));
      } else {
        EXPECT_FALSE(re.Test());
      }
      if (r != 1) continue;
      RpcRecvBuffer msg;
      msg.CopyBuffer(&payload);
      Error pe;
      msg.Parse(&pe);
      if (c.parseError) {
        EXPECT_TRUE(pe.CheckId(*c.parseError));
      } else {
        EXPECT_FALSE(pe.Test());
      }
      EXPECT_EQ(msg.GetCount(), c.varsBefore);
      if (c.varsBefore) {
        EXPECT_EQ(std::string(msg.GetVar("a")->Text()), "1");
      }
    }
  }
}

// A message longer than a receive buffer may grow is refused by its header,
// and nothing after a refused header is read as a frame: a good frame that
// follows never arrives.
TEST(RpcFraming, RefusedHeadersEndTheReceiveDirection) {
  std::string good = Frame(Var("a", "1") + Var("func", "x"));
  struct Case {
    const char* what;
    std::string bytes;
    const ErrorId* error;
  } cases[] = {
      {"longer than net.rcvbufmaxsize", Header(4097) + std::string(4097, 'a') + good, &MsgRpc::ServerMessageTooLarge},
      {"bad check byte", Header(static_cast<uint32_t>(good.size() - 5), 1) + good.substr(5) + good, &MsgRpc::NotQ7},
      {"length out of range", Header(3) + "abc" + good, &MsgRpc::NotQ7},
  };
  // The tunables are global, so this limit would outlast the test without the Unset below. The
  // loop uses EXPECT, which goes on after a failure, so Unset is reached.
  q7tunable.Set("net.rcvbufmaxsize=4096");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcTransport rt(new TestBytesTransport(c.bytes));
    Error re, se;
    StrBuf payload;
    EXPECT_EQ(rt.Receive(&payload, &re, &se), -1);
    EXPECT_TRUE(re.CheckId(*c.error));
    EXPECT_LT(payload.Length(), 4096);
    EXPECT_EQ(rt.RecvReady(), 0);
    Error again;
    StrBuf next;
    // Either 0 or -1 will do; 1 would mean that the good frame behind the refused one was read.
    EXPECT_NE(rt.Receive(&next, &again, &se), 1);
    EXPECT_EQ(next.Length(), 0);
  }
  q7tunable.Unset("net.rcvbufmaxsize");
}

// Bytes that come one at a time with a pause between them: every wait is
// short, so only the deadline of the message can end it.
class TricklingTransport : public TestBytesTransport {
 public:
  using TestBytesTransport::TestBytesTransport;
  int Receive(char* p, int n, Error* e) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return TestBytesTransport::Receive(p, n, e);
  }
};

// The payload is 50 + 27 = 77 bytes and the frame 82, so at 20 ms a byte it takes over 1.6 s: well
// past a limit of 100 ms, yet it comes in whole when the limit is 0.
TEST(RpcFraming, AMessageTrickledPastItsDeadlineFailsNamingTheServer) {
  std::string frame = Frame(Var("data", std::string(40, 'x')) + Var("func", "client-OutputInfo"));
  struct Case {
    int waitMs;  // 0: no longest wait, and so no deadline
    int result;
  } cases[] = {{0, 1}, {100, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitMs);
    RpcTransport rt(new TricklingTransport(frame, 1));
    rt.SetMaxWait(c.waitMs);
    Error re, se;
    StrBuf payload;
    EXPECT_EQ(rt.Receive(&payload, &re, &se), c.result);
    if (c.result == 1) {
      EXPECT_EQ(payload.Length(), static_cast<int>(frame.size()) - 5);
      continue;
    }
    EXPECT_TRUE(re.CheckId(MsgRpc::ServerStalled));
    StrBuf text;
    re.Fmt(text);
    EXPECT_NE(std::string(text.Text()).find("a message of " + std::to_string(frame.size() - 5) + " bytes"),
              std::string::npos)
        << text.Text();
  }
}

// A header that announces a large message buys it no time: what keeps a
// begun message going is what arrives, at least 16 KiB in every wait. A
// header announcing 100 MiB, then a byte every 20 ms, ends at the wait of
// 300 ms, long before the bytes stop (at 150 of them, 3 s and more); a
// message that brings 16 KiB every 50 ms is whole although it takes twice
// the wait.
class PacedTransport : public TestBytesTransport {
 public:
  PacedTransport(std::string input, int step, int pauseMs)
      : TestBytesTransport(std::move(input), step), pauseMs(pauseMs) {}
  int Receive(char* p, int n, Error* e) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    return TestBytesTransport::Receive(p, n, e);
  }
  int pauseMs;
};

TEST(RpcFraming, ABegunMessageIsHeldToWhatArrivesNotToItsHeader) {
  constexpr int kWaitMs = 300;
  // Twelve times the least amount a wait must bring: at one such piece every 50 ms this needs 600
  // ms or more, twice the wait of 300, while a single wait sees about six pieces.
  std::string steady = Var("data", std::string(12 * RpcTransport::kLeastBytesPerWait, 'x'));
  struct Case {
    const char* name;
    std::string bytes;
    int step, pauseMs;
    int result;
  } cases[] = {
      {"100 MiB announced, a byte every 20 ms", Header(100u << 20) + std::string(150, 'x'), 1, 20, -1},
      {"16 KiB every 50 ms", Frame(steady), RpcTransport::kLeastBytesPerWait, 50, 1},
  };
  // 200 MiB, above the 100 MiB announced: otherwise the size limit would refuse the header and the
  // pace would never be tested.
  q7tunable.Set("net.rcvbufmaxsize=209715200");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcTransport rt(new PacedTransport(c.bytes, c.step, c.pauseMs));
    rt.SetMaxWait(kWaitMs);
    Error re, se;
    StrBuf payload;
    EXPECT_EQ(rt.Receive(&payload, &re, &se), c.result);
    if (c.result == 1) {
      EXPECT_EQ(payload.Length(), static_cast<int>(steady.size()));
      continue;
    }
    EXPECT_TRUE(re.CheckId(MsgRpc::ServerStalled));
    StrBuf text;
    re.Fmt(text);
    EXPECT_NE(std::string(text.Text()).find("a message of 104857600 bytes"), std::string::npos) << text.Text();
    EXPECT_NE(std::string(text.Text()).find("less than 16384 bytes of it came in the last"),
              std::string::npos)
        << text.Text();
  }
  q7tunable.Unset("net.rcvbufmaxsize");
}

// A large message takes the room of its own length, not the half again that
// growth by steps leaves, and counts toward a bound while it arrives: a
// check that refuses after 2 MiB ends a message of 8 MiB there, with the
// receive direction given up.
TEST(RpcFraming, ALargeMessageTakesItsLengthAndIsCheckedAsItArrives) {
  std::string payload8 = Var("data", std::string(8 << 20, 'x'));
  // State of the piece check, reached through its context pointer, so it must outlive the Receive
  // that calls the check. A refuseAfter of 0 sets no bound.
  struct Seen {
    int64_t bytes = 0;
    int64_t refuseAfter = 0;
  };
  // Gets the size of each piece as it arrives, not a running total, so it adds them up itself.
  // Returning true refuses the message, and the error has to be set here before that.
  auto check = [](void* context, int64_t bytes, Error* re) {
    Seen* seen = static_cast<Seen*>(context);
    seen->bytes += bytes;
    if (!seen->refuseAfter || seen->bytes < seen->refuseAfter) return false;
    re->Set(MsgRpc::Read);
    return true;
  };
  struct Case {
    const char* name;
    int64_t refuseAfter;
  } cases[] = {{"no bound", 0}, {"refused after 2 MiB", 2 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcTransport rt(new TestBytesTransport(Frame(payload8) + Frame(Var("func", "x"))));
    Seen seen;
    seen.refuseAfter = c.refuseAfter;
    rt.SetPieceCheck(check, &seen);
    Error re, se;
    StrBuf payload;
    int r = rt.Receive(&payload, &re, &se);
    if (!c.refuseAfter) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(seen.bytes, static_cast<int64_t>(payload8.size()));
      EXPECT_EQ(payload.Length(), static_cast<int>(payload8.size()));
      EXPECT_LE(payload.BufSize(), static_cast<int>(payload8.size()) + 1);
      continue;
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(re.Test());
    // The piece that crosses 2 MiB is added before the refusal, so the sum may pass the bound by
    // up to one piece, allowed here to be 1 MiB.
    EXPECT_LE(seen.bytes, c.refuseAfter + (1 << 20));
    EXPECT_EQ(rt.RecvReady(), 0);
    Error again;
    StrBuf next;
    EXPECT_NE(rt.Receive(&next, &again, &se), 1);
  }
}

TEST(RpcFraming, ErrorTextsAreExact) {
  RpcTransport rt(new TestBytesTransport(Header(10)));
  Error re, se;
  StrBuf payload;
  rt.Receive(&payload, &re, &se);
  StrBuf text;
  re.Fmt(text);
  EXPECT_EQ(std::string(text.Text()), "RpcTransport: partner is not a Tarnwell client/server.");
}

TEST(RpcFraming, SeveralFramesInOneStream) {
  std::string stream;
  for (int i = 0; i < 50; ++i) stream += Frame(Var("n", std::to_string(i)) + Var("func", "f"));
  // Three bytes a read never cover the five-byte header, so each frame is put together from
  // several reads, and one byte too many or too few would shift the frames after it.
  RpcTransport rt(new TestBytesTransport(stream, 3));
  for (int i = 0; i < 50; ++i) {
    Error re, se;
    StrBuf payload;
    ASSERT_EQ(rt.Receive(&payload, &re, &se), 1);
    RpcRecvBuffer msg;
    msg.CopyBuffer(&payload);
    msg.Parse(&re);
    EXPECT_EQ(std::string(msg.GetVar("n")->Text()), std::to_string(i));
  }
}

}  // namespace

namespace {

// The context is the vector given to SetOutputHook; the text is copied into it, so the lines stay
// readable after the call.
void CollectLine(void* ctx, const StrPtr* text) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(text->Text()); }

TEST(RpcFraming, DebugLinesShowValuesButNeverSecrets) {
  std::vector<std::string> lines;
  Q7DebugConfig config;
  config.SetOutputHook(&lines, CollectLine);
  config.Install();
  // 3 is the lowest level at which the buffers print variables. The value of 200 bytes is over the
  // 109 shown in full and so comes out as <big>.
  q7debug.SetTLocal("rpc=3");
  RpcSendBuffer b;
  b.SetVar("user", StrRef("alice"));
  b.SetVar("password", StrRef("hunter2"));
  b.SetVar("data", StrRef(std::string(200, 'x').c_str()));
  RpcRecvBuffer r;
  r.CopyBuffer(b.GetBuffer());
  Error e;
  r.Parse(&e);
  q7debug.SetTLocal("rpc=0");
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_NE(all.find("RpcSendBuffer user = alice\n"), std::string::npos) << all;
  EXPECT_NE(all.find("RpcRecvBuffer data = <big>\n"), std::string::npos) << all;
  EXPECT_NE(all.find("RpcSendBuffer password = ***\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
}

}  // namespace
