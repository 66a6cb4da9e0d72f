/*
 * Checks NetBuffer and NetDumpMask against an in-memory transport, so no socket is needed.
 * MemoryTransport collects what the buffer sends in `out`, serves `in` as the peer's bytes, and
 * records how many exchanges were made and how large they were. Each stream test keeps the raw
 * transport pointer after handing it to the NetBuffer, so it can feed input and read these records
 * while the buffer lives. The helpers build repeatable payloads, raw deflate streams and framed
 * variables. Tunables and the debug level outlive a test, so the tests that set them also reset
 * them. One test runs python3 and writes under /tmp.
 */
#include "clientlib/net/netbuffer.h"
#include "clientlib/net/testtransport.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

// An in-memory peer: what the buffer sends is collected, what the peer
// "sends" is handed out at most `step` bytes per exchange, in both
// directions, so every partial-transfer path is walked.
class MemoryTransport : public TestBytesTransport {
 public:
  // The default step of 1 << 30 is far above any payload here, so one exchange moves all that is
  // offered. Tests of partial transfers pass a small step instead.
  explicit MemoryTransport(int step = 1 << 30) : TestBytesTransport("", step) {}
  // One exchange moves at most `step` bytes, sending first.
  int SendOrReceive(NetIoPtrs& io, Error*, Error*) override {
    // Counted before anything moves, so a call that transfers nothing shows too. Tests rely on
    // this to prove that an operation never reached the transport.
    ++exchanges;
    // With sendable off, pending output is passed over. If there is no input either, the call
    // returns 0 with no error set, which is how a lost peer looks to the buffer.
    if (io.sendPtr < io.sendEnd && sendable) {
      int n = std::min<int>(step, static_cast<int>(io.sendEnd - io.sendPtr));
      out.append(io.sendPtr, n);
      lastSendChunk = n;
      io.sendPtr += n;
      return 1;
    }
    if (io.recvPtr < io.recvEnd && inPos < in.size()) {
      // The room is noted before the read, so it tells how much memory the buffer offered and not
      // how much was filled.
      lastRecvRoom = static_cast<int>(io.recvEnd - io.recvPtr);
      io.recvPtr += Receive(io.recvPtr, lastRecvRoom, nullptr);
      return 1;
    }
    return 0;
  }

  int exchanges = 0;
  int lastSendChunk = 0, lastRecvRoom = 0;
  bool sendable = true;
};

// Byte i is (7i + i/251) mod 256, so byte 1 is 7 and byte 251 is 222. With 7i alone the data would
// repeat every 256 bytes; the second term makes bytes 256 apart differ by 1 or 2, so a block that
// is lost, doubled or moved by 256 still fails the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Window bits of -15 select raw deflate, without zlib header or checksum. With finish the stream
// carries its end mark; without it, a full flush makes all the data decodable but leaves the
// stream open. The spare 1024 bytes let a single deflate call write everything, even for input
// that does not shrink.
std::string RawDeflate(const std::string& data, bool finish) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(data.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, finish ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A variable as the message layer frames it.
std::string FramedVar(const std::string& name, const std::string& value) {
  uint32_t n = static_cast<uint32_t>(value.size());
  // Least significant byte first: a length of 300 becomes 0x2C, 0x01, 0, 0.
  std::string len = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  return name + '\0' + len + value + '\0';
}

struct FramedCase {
  std::string frame;                 // the bytes
  std::string visible;               // the bytes with every secret value left out
  std::vector<std::string> secrets;  // the secret values
};

FramedCase SecretsFrame() {
  std::string ticket;
  // This gives 300 bytes, so the length needs its second byte; a masker that read only the first
  // would stop after 44. The token below has a NUL inside its value, so the end of a value must
  // come from the length and not from a terminator.
  for (int i = 0; i < 150; ++i) ticket += "Tk";
  const struct {
    const char* name;
    std::string value;
    bool secret;
  } vars[] = {{"user", "alice", false},         {"password", "Hq9Jx8Wv", true}, {"client", "ws1", false},
              {"ticket", ticket, true},         {"token", std::string("Zq\0Zq", 5), true},
              {"secondFactor", "Qx7Qx7", true}, {"data", "public", false},       {"func", "user-login", false}};
  FramedCase c;
  for (const auto& v : vars) {
    std::string framed = FramedVar(v.name, v.value);
    c.frame += framed;
    if (!v.secret) {
      c.visible += framed;
      continue;
    }
    // The name, its NUL and the four length bytes stay visible: 8 + 5 = 13 bytes for "password".
    // The NUL that closes the frame is visible too, so only the value drops out.
    size_t head = strlen(v.name) + 5;
    c.visible += framed.substr(0, head) + '\0';
    c.secrets.push_back(v.value);
  }
  return c;
}

// Every cut of the stream into dumps: the dumps together show exactly the
// bytes that are not secret values, each secret value only as "***".
TEST(NetDumpMask, SecretValuesNeverShowWhereverTheDumpsAreCut) {
  FramedCase c = SecretsFrame();
  // Dumps of one byte split every name and length; the last round passes the whole frame in one
  // dump. Each size gets a new mask, because a mask remembers the bytes it saw before.
  for (size_t chunk = 1; chunk <= c.frame.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    NetDumpMask mask;
    std::string shown;
    for (size_t at = 0; at < c.frame.size(); at += chunk) {
      int n = static_cast<int>(std::min(chunk, c.frame.size() - at));
      StrBuf piece = mask.Masked(c.frame.data() + at, n);
      shown.append(piece.Text(), static_cast<size_t>(piece.Length()));
    }
    std::string unmasked;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown.compare(i, 3, "***") == 0) {
        // Together with the loop's own step this skips all three stars. The visible bytes of the
        // frame contain no star, so nothing real is dropped.
        i += 2;
        continue;
      }
      unmasked += shown[i];
    }
    ASSERT_EQ(unmasked, c.visible);
  }
}

TEST(NetDumpMask, BufferDumpsAtNetLevelFiveMaskSecretsBothWays) {
  FramedCase c = SecretsFrame();
  // Exchanges of at most 7 bytes and reads of 5 line up neither with each other nor with the
  // frames.
  auto* t = new MemoryTransport(7);
  t->in = c.frame;
  NetBuffer b(t);
  q7debug.SetLevel("net=5");
  testing::internal::CaptureStderr();
  Error re, se;
  b.Send(c.frame.data(), static_cast<int>(c.frame.size()), &re, &se);
  b.Flush(&re, &se);
  std::string got(c.frame.size(), '\0');
  for (size_t at = 0; at < got.size(); at += 5)
    b.Receive(got.data() + at, static_cast<int>(std::min<size_t>(5, got.size() - at)), &re, &se);
  std::string err = testing::internal::GetCapturedStderr();
  q7debug.SetLevel("net=0");
  EXPECT_EQ(got, c.frame);
  EXPECT_EQ(t->out, c.frame);
  EXPECT_NE(err.find("NetBuffer snd"), std::string::npos);
  EXPECT_NE(err.find("NetBuffer rcv"), std::string::npos);
  EXPECT_NE(err.find("alice"), std::string::npos) << err;
  // Not even a piece of a secret value shows (the values share no two
  // bytes in a row with anything else the dumps write).
  for (const std::string& secret : c.secrets)
    for (size_t i = 0; i + 2 <= secret.size(); ++i)
      if (secret[i] && secret[i + 1]) {
        EXPECT_EQ(err.find(secret.substr(i, 2)), std::string::npos) << err;
      }
}

TEST(NetBuffer, SmallSendsAreQueuedUntilFlush) {
  auto* t = new MemoryTransport;
  NetBuffer b(t);
  Error re, se;
  std::string data = Pattern(100);
  b.Send(data.data(), 100, &re, &se);
  EXPECT_EQ(t->out.size(), 0u);
  // The 100 bytes were only copied into the send buffer; no exchange happens before the flush.
  EXPECT_EQ(t->exchanges, 0);
  b.Flush(&re, &se);
  EXPECT_EQ(t->out, data);
  b.Flush(&re, &se);
  // Still one exchange: a flush with nothing queued leaves the transport alone.
  EXPECT_EQ(t->exchanges, 1);
  EXPECT_FALSE(re.Test() || se.Test());
}

TEST(NetBuffer, LargeSendGoesStraightOut) {
  auto* t = new MemoryTransport;
  NetBuffer b(t);
  Error re, se;
  std::string data = Pattern(10000);
  b.Send(data.data(), 10000, &re, &se);
  EXPECT_EQ(t->out, data);
  // One chunk of the full 10000 bytes, and without a flush, shows that the data was not cut to the
  // size of the send buffer.
  EXPECT_EQ(t->lastSendChunk, 10000);
}

TEST(NetBuffer, OneBytePerExchangeBothWays) {
  auto* t = new MemoryTransport(1);
  std::string incoming = Pattern(70000);
  t->in = incoming;
  NetBuffer b(t);
  Error re, se;
  std::string data = Pattern(9000);
  for (int i = 0; i < 3; ++i) b.Send(data.data() + i * 3000, 3000, &re, &se);
  b.Flush(&re, &se);
  EXPECT_EQ(t->out, data);
  std::string got(incoming.size(), '\0');
  size_t pos = 0;
  // The sizes add up to 70000, the whole input, and run from a single byte to far more than the
  // small reads before it, so the position must carry over correctly between them.
  for (int n : {1, 4, 5, 1000, 68990}) {
    ASSERT_EQ(b.Receive(got.data() + pos, n, &re, &se), n);
    pos += n;
  }
  EXPECT_EQ(got, incoming);
  char c;
  // The input is used up, so the receive returns 0. An end of stream without compression is not
  // recorded in re.
  EXPECT_EQ(b.Receive(&c, 1, &re, &se), 0);
  EXPECT_FALSE(re.Test());
}

TEST(NetBuffer, ShortReceiveKeepsTheRestBuffered) {
  auto* t = new MemoryTransport;
  t->in = "abcdefgh";
  NetBuffer b(t);
  Error re, se;
  char buf[8];
  ASSERT_EQ(b.Receive(buf, 3, &re, &se), 3);
  // One exchange took in all 8 bytes; 3 were handed over and 5 wait for the next call.
  EXPECT_EQ(b.RecvReady(), 5);
  ASSERT_EQ(b.Receive(buf, 5, &re, &se), 5);
  EXPECT_EQ(std::string(buf, 5), "defgh");
}

TEST(NetBuffer, LargeReceiveFillsTheCallersMemory) {
  q7tunable.Set("net.rcvbufsize=4096");
  auto* t = new MemoryTransport;
  t->in = Pattern(8192);
  NetBuffer b(t);
  q7tunable.Unset("net.rcvbufsize");
  Error re, se;
  std::string got(8192, '\0');
  ASSERT_EQ(b.Receive(got.data(), 8192, &re, &se), 8192);
  EXPECT_EQ(got, t->in);
  // The last exchange was offered room for 4096 bytes, half of what was asked, so the 8192 bytes
  // took more than one exchange. Nothing is left over in the buffer afterwards.
  EXPECT_EQ(t->lastRecvRoom, 4096);
  EXPECT_EQ(b.RecvReady(), 0);
}

TEST(NetBuffer, GrowthIsBoundedByTheMaximum) {
  q7tunable.Set("net.rcvbufsize=4096,net.rcvbufmaxsize=10240");
  auto* t = new MemoryTransport;
  t->in = Pattern(64 * 1024);
  NetBuffer b(t);
  Error re, se;
  // Nothing is consumed between the fills, so only growth can make room. The limit of 10240 is not
  // reached by doubling 4096 (8192, then 16384), so the capacity must be cut to it exactly.
  for (int i = 0; i < 5; ++i) {
    b.Fill(&re, &se);
  }
  EXPECT_EQ(b.RecvCapacity(), 10240);
  b.SetBufferSizes(1 << 30, 1 << 30);
  EXPECT_EQ(b.RecvCapacity(), 10240);
  EXPECT_EQ(b.SendCapacity(), 65536);
  q7tunable.Unset("net.rcvbufsize");
  q7tunable.Unset("net.rcvbufmaxsize");
  // A request below the present capacity does not shrink the buffer.
  b.SetBufferSizes(2000, 2000);
  EXPECT_EQ(b.RecvCapacity(), 10240);
}

TEST(NetBuffer, LostPeerOnSendIsAnErrorNotSent) {
  auto* t = new MemoryTransport;
  t->sendable = false;
  NetBuffer b(t);
  Error re, se;
  std::string data = Pattern(100);
  b.Send(data.data(), 100, &re, &se);
  // A send this small is only queued, so the failure appears at the flush, where the exchange
  // returns 0 without an error and NetBuffer has to report Closed itself.
  b.Flush(&re, &se);
  EXPECT_TRUE(se.CheckId(MsgRpc::Closed));
}

TEST(NetBuffer, SwitchToReceiveCompressionInflatesBufferedBytes) {
  auto* t = new MemoryTransport;
  std::string plain = "PLAIN";
  // Flushed but not finished, like a peer that goes on sending.
  std::string packed = RawDeflate(Pattern(5000), false);
  t->in = plain + packed;
  NetBuffer b(t);
  Error re, se;
  char head[5];
  ASSERT_EQ(b.Receive(head, 5, &re, &se), 5);
  EXPECT_GT(b.RecvReady(), 0);  // the compressed bytes arrived with it
  // The switch happens with compressed bytes already buffered; these must go through inflate ahead
  // of anything read later.
  b.RecvCompression(&re);
  std::string got(5000, '\0');
  ASSERT_EQ(b.Receive(got.data(), 5000, &re, &se), 5000);
  EXPECT_EQ(got, Pattern(5000));
}

TEST(NetBuffer, BrokenDeflateStreamsAreErrors) {
  // A stream the peer ended before the bytes wanted, bytes that are no
  // deflate stream at all, and bytes after the end of the peer's stream.
  const struct {
    const char* name;
    std::string input;
    int goodBytes;  // read whole before the failure
  } cases[] = {
      {"ended early", RawDeflate("short", true), 0},
      {"not deflate", std::string(6, '\xff'), 0},
      {"after the end", RawDeflate("short", true) + std::string(6, '\xff'), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* t = new MemoryTransport;
    t->in = c.input;
    NetBuffer b(t);
    Error re, se;
    b.RecvCompression(&re);
    char buf[10];
    if (c.goodBytes) {
      EXPECT_EQ(b.Receive(buf, c.goodBytes, &re, &se), c.goodBytes);
    }
    // "short" inflates to 5 bytes but 10 are wanted, so the result is 0 and not a partial count.
    EXPECT_EQ(b.Receive(buf, 10, &re, &se), 0);
    EXPECT_TRUE(re.CheckId(MsgSupp::Inflate));
    // The bad bytes are not offered again: nothing is ready to read, and a
    // later receive fails at once without asking the transport.
    EXPECT_EQ(b.RecvReady(), 0);
    int exchanges = t->exchanges;
    // A new Error, so that the check below cannot pass on the failure recorded before.
    Error again;
    EXPECT_EQ(b.Receive(buf, 1, &again, &se), 0);
    EXPECT_TRUE(again.CheckId(MsgSupp::Inflate));
    EXPECT_EQ(t->exchanges, exchanges);
  }
}

// The compressed output is plain raw deflate: Python's zlib, which shares
// nothing with this code, decodes every flushed block.
TEST(NetBuffer, FlushedDeflateDecodesWithPythonZlib) {
  auto* t = new MemoryTransport(777);
  NetBuffer b(t);
  Error re, se;
  std::string before = "uncompressed head";
  b.Send(before.data(), static_cast<int>(before.size()), &re, &se);
  // The head is still queued at this point. It must leave uncompressed, ahead of the deflate
  // stream, which the comparison with the start of `out` checks below.
  b.SendCompression(&se);
  std::string first = Pattern(200000), second = "tail text";
  b.Send(first.data(), static_cast<int>(first.size()), &re, &se);
  b.Flush(&re, &se);
  // Marks where the first flush ended. The script decodes the bytes up to here on their own and
  // must get all 200000 from them, which shows that the flush held nothing back; the same decoder
  // then continues with the rest.
  size_t afterFirst = t->out.size();
  b.Send(second.data(), static_cast<int>(second.size()), &re, &se);
  b.Flush(&re, &se);
  int exchanges = t->exchanges;
  b.Flush(&re, &se);
  EXPECT_EQ(t->exchanges, exchanges);  // nothing owed: a second flush does nothing
  ASSERT_FALSE(se.Test());
  ASSERT_EQ(t->out.compare(0, before.size(), before), 0);

  char dir[] = "/tmp/netbufferXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/stream";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // python opens it.
  std::ofstream(path, std::ios::binary) << t->out.substr(before.size());
  std::string cmd = "python3 -c \"import sys,zlib;d=open(sys.argv[1],'rb').read();o=zlib.decompressobj(-15);"
                    "a=o.decompress(d[:" + std::to_string(afterFirst - before.size()) +
                    "]);b=o.decompress(d[" + std::to_string(afterFirst - before.size()) +
                    ":]);sys.stdout.write(str(len(a))+' '+b.decode())\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = "";
  size_t n = fread(line, 1, sizeof(line) - 1, p);
  line[n] = '\0';
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(line), "200000 tail text");
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(NetBuffer, DeadPeerDropsBufferedBytes) {
  auto* t = new MemoryTransport;
  t->in = "abcdef";
  NetBuffer b(t);
  Error re, se;
  char c;
  ASSERT_EQ(b.Receive(&c, 1, &re, &se), 1);
  EXPECT_TRUE(b.DuplexReady());
  t->alive = 0;
  // Finding the peer dead also discards the 5 bytes still buffered, so they can no longer be
  // received.
  EXPECT_FALSE(b.IsAlive());
  EXPECT_EQ(b.RecvReady(), 0);
}

}  // namespace
