/*
 * Buffers a byte stream in both directions over a transport it owns, with optional raw deflate on
 * either side. Send queues bytes or lends a large block to the transport directly, and Flush
 * drains what is still queued or held in the compressor. Receive hands out buffered bytes and
 * calls Exchange for more until the request is met in full. The transport sends from
 * ioPtrs.sendPtr up to sendEnd and stores from ioPtrs.recvPtr up to recvEnd, while the separate
 * member recvPtr marks how far the reader has consumed. Code that moves or grows a buffer must
 * therefore reset its pointers together.
 */
#include "clientlib/net/netbuffer.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/net/netsettings.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"

namespace {
// Read on every send, receive or connection: found by name once.
const Q7TunableRef kBufSize("net.bufsize");
// Both the first size of the receive buffer and the largest step by which ResizeBuffer grows it.
const Q7TunableRef kRcvBufSize("net.rcvbufsize");
const Q7TunableRef kRcvBufLowMark("net.rcvbuflowmark");
const Q7TunableRef kRcvBufMaxSize("net.rcvbufmaxsize");
const Q7TunableRef kSendLimit("net.sendlimit");

// Names longer than this are not variable names of the message layer.
constexpr size_t kMaxDumpName = 58;
// The previous dump's last bytes kept: a longest name, its NUL and length.
constexpr size_t kDumpTail = kMaxDumpName + 5;
}  // namespace

// Searches the kept tail plus the new bytes, so a secret's name split between two dumps is still
// found. Only bytes from offset on are shown.
StrBuf NetDumpMask::Masked(const char* p, int n) {
  std::string ctx = tail;
  size_t offset = ctx.size();
  ctx.append(p, static_cast<size_t>(n));
  std::vector<bool> mask(ctx.size(), false);
  for (size_t i = offset; i < ctx.size() && maskLeft; ++i, --maskLeft) mask[i] = true;
  unsigned long long runsOn = 0;
  for (size_t j = 0; j < ctx.size(); ++j) {
    if (j && ctx[j - 1] != '\0') continue;
    size_t k = ctx.find('\0', j);
    if (k == std::string::npos || k == j || k - j > kMaxDumpName) continue;
    if (!Q7Debug::IsSecret(StrRef(ctx.data() + j, static_cast<int>(k - j)))) continue;
    // The length cut off: no value byte is here yet, and the next dump
    // finds the name again in the kept tail.
    if (k + 5 > ctx.size()) continue;
    const auto* len = reinterpret_cast<const unsigned char*>(ctx.data() + k + 1);
    // Four bytes, lowest first: 2c 01 00 00 is 44 + 256 = 300.
    unsigned long long valueLen =
        len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<unsigned long long>(len[3]) << 24);
    size_t start = k + 5;
    unsigned long long end = start + valueLen;
    for (size_t i = start; i < ctx.size() && i < end; ++i) mask[i] = true;
    // If a value starts at 9 with length 10 and ctx holds 15 bytes, end is 19 and the next dump
    // must still mask 4.
    if (end > ctx.size()) runsOn = std::max(runsOn, end - ctx.size());
  }
  // What remains of an earlier value must not be shortened by a name that seems to occur inside
  // it.
  maskLeft = std::max(maskLeft, runsOn);
  StrBuf shown;
  for (size_t i = offset; i < ctx.size(); ++i) {
    if (mask[i]) {
      if (i == offset || !mask[i - 1]) shown.Append("***");
      continue;
    }
    shown.Extend(ctx[i]);
  }
  shown.Terminate();
  tail = ctx.substr(ctx.size() > kDumpTail ? ctx.size() - kDumpTail : 0);
  return shown;
}

void NetDumpMask::Dump(const char* what, const char* p, int n) {
  q7debug.printf("%s %d: ", what, n);
  StrOps::Dump(Masked(p, n));
}

NetBuffer::NetBuffer(NetTransport* t) : transport(t) {
  sendBuf.Alloc(kBufSize.Get());
  recvBuf.Alloc(kRcvBufSize.Get());
  recvPtr = ioPtrs.recvPtr = RecvStart();
  ioPtrs.recvEnd = RecvStart() + recvBuf.Length();
  ioPtrs.sendPtr = ioPtrs.sendEnd = SendStart();
}

// zlib's inner state must be freed before the structs that point to it. The transport is deleted
// here, so the caller must not delete it.
NetBuffer::~NetBuffer() {
  if (zin) {
    inflateEnd(zin);
    delete zin;
  }
  if (zout) {
    deflateEnd(zout);
    delete zout;
  }
  delete transport;
}

// Returns 0 when the transport fails or moves nothing. A null endErr, as Receive and Fill pass,
// means a closed peer is shown by the 0 alone.
int NetBuffer::Exchange(Error* re, Error* se, Error* endErr, bool writeFirst) {
  ioPtrs.writeFirst = writeFirst;
  ioPtrs.deadlineMs = deadlineMs;
  int r = transport->SendOrReceive(ioPtrs, se, re);
  ioPtrs.writeFirst = false;
  // A wait cut short by the message's deadline is the deadline's failure,
  // not a silent peer's.
  if (!r && deadlineMs && SteadyMs() >= deadlineMs) {
    for (Error* waited : {re, se})
      if (waited->CheckId(MsgRpc::MaxWait)) *waited = OverdueError();
  }
  // A transport that moved nothing and reported nothing has lost its peer:
  // bytes waiting to go out were not sent, and the caller must hear so.
  if (!r && endErr && !se->Test() && !re->Test()) endErr->Set(MsgRpc::Closed);
  return r;
}

void NetBuffer::CompactSend() {
  // In a direct send the pointers lie in the caller's memory, which must not be moved or swapped
  // for the buffer.
  if (direct) return;
  if (ioPtrs.sendPtr == ioPtrs.sendEnd) {
    ioPtrs.sendPtr = ioPtrs.sendEnd = SendStart();
  } else if (ioPtrs.sendEnd == SendLimit() && ioPtrs.sendPtr != SendStart()) {
    // Queued bytes are moved only once the tail is used up, which saves a copy on most calls.
    int queued = static_cast<int>(ioPtrs.sendEnd - ioPtrs.sendPtr);
    memmove(SendStart(), ioPtrs.sendPtr, queued);
    ioPtrs.sendPtr = SendStart();
    ioPtrs.sendEnd = SendStart() + queued;
  }
}

void NetBuffer::CompactRecv() {
  if (recvPtr == RecvStart()) return;
  if (recvPtr == ioPtrs.recvPtr) {
    recvPtr = ioPtrs.recvPtr = RecvStart();
  } else if (ioPtrs.recvPtr == ioPtrs.recvEnd) {
    int held = static_cast<int>(ioPtrs.recvPtr - recvPtr);
    memmove(RecvStart(), recvPtr, held);
    recvPtr = RecvStart();
    ioPtrs.recvPtr = RecvStart() + held;
  }
}

void NetBuffer::ResizeBuffer() {
  // Space at the front is reclaimed first; the buffer grows only when unread bytes already start
  // there.
  if (recvPtr != RecvStart()) {
    CompactRecv();
    return;
  }
  if (!kAutotune.Get()) return;
  if (ioPtrs.recvEnd - ioPtrs.recvPtr > kRcvBufLowMark.Get()) return;
  int cap = recvBuf.Length();
  int maxSize = kRcvBufMaxSize.Get();
  // With a step of 4096 and a maximum of 10000, a buffer of 8192 grows by 1808 and then no more.
  int step = std::min(kRcvBufSize.Get(), maxSize - cap);
  if (step <= 0) return;
  // Alloc may move the memory, so the position is kept as an offset and the pointers are rebuilt
  // afterwards.
  int fill = static_cast<int>(ioPtrs.recvPtr - RecvStart());
  recvBuf.Alloc(step);
  recvPtr = RecvStart();
  ioPtrs.recvPtr = RecvStart() + fill;
  ioPtrs.recvEnd = RecvStart() + recvBuf.Length();
  if (NetLevel() >= 2) q7debug.printf("NetBuffer grow to %d\n", recvBuf.Length());
}

void NetBuffer::SetBufferSizes(int recvSize, int sendSize) {
  // Sizes come from the peer: never beyond what net.rcvbufmaxsize allows.
  int maxSize = kRcvBufMaxSize.Get();
  recvSize = std::min(recvSize, maxSize);
  sendSize = std::min(sendSize, maxSize);
  if (recvSize > recvBuf.Length()) {
    int rp = static_cast<int>(recvPtr - RecvStart());
    int fill = static_cast<int>(ioPtrs.recvPtr - RecvStart());
    recvBuf.Alloc(recvSize - recvBuf.Length());
    recvPtr = RecvStart() + rp;
    ioPtrs.recvPtr = RecvStart() + fill;
    ioPtrs.recvEnd = RecvStart() + recvBuf.Length();
  }
  if (sendSize > sendBuf.Length() && !direct) {
    int sp = static_cast<int>(ioPtrs.sendPtr - SendStart());
    int se = static_cast<int>(ioPtrs.sendEnd - SendStart());
    sendBuf.Alloc(sendSize - sendBuf.Length());
    ioPtrs.sendPtr = SendStart() + sp;
    ioPtrs.sendEnd = SendStart() + se;
  }
}

// Compresses into the free end of the send buffer and advances data and n past the input taken,
// which may be less than all of it.
bool NetBuffer::DeflateInto(const char*& data, int& n, int flush, Error* se) {
  zout->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zout->avail_in = static_cast<uInt>(n);
  zout->next_out = reinterpret_cast<Bytef*>(ioPtrs.sendEnd);
  zout->avail_out = static_cast<uInt>(SendLimit() - ioPtrs.sendEnd);
  int r = deflate(zout, flush);
  // Z_BUF_ERROR only says that no progress was possible, for instance for lack of output room.
  if (r != Z_OK && r != Z_BUF_ERROR) {
    se->Set(MsgSupp::Deflate);
    return false;
  }
  int used = n - static_cast<int>(zout->avail_in);
  data += used;
  n -= used;
  ioPtrs.sendEnd = reinterpret_cast<char*>(zout->next_out);
  return true;
}

// May return with bytes still queued; they go out with a later exchange or Flush.
void NetBuffer::Send(const char* data, int n, Error* re, Error* se) {
  if (NetLevel() >= 5) sendDump.Dump("NetBuffer snd", data, n);
  int limit = std::min(sendBuf.Length(), kSendLimit.Get());
  while (n > 0) {
    if (se->Test()) return;
    int queued = static_cast<int>(ioPtrs.sendEnd - ioPtrs.sendPtr);
    if (queued > 0 || n < limit) {
      if (queued >= limit) {
        ResizeBuffer();
        if (!Exchange(re, se, se)) return;
        continue;
      }
      CompactSend();
      if (zout) {
        if (!DeflateInto(data, n, Z_NO_FLUSH, se)) return;
        // The compressor may now hold input it has not yet written out, so Flush has work even if
        // the queue is empty.
        compressing = 1;
      } else {
        int room = static_cast<int>(SendLimit() - ioPtrs.sendEnd);
        int take = std::min(room, n);
        memcpy(ioPtrs.sendEnd, data, take);
        ioPtrs.sendEnd += take;
        data += take;
        n -= take;
      }
    } else if (zout) {
      ioPtrs.sendPtr = ioPtrs.sendEnd = SendStart();
      if (!DeflateInto(data, n, Z_NO_FLUSH, se)) return;
      compressing = 1;
    } else {
      // Large and nothing queued: straight from the caller's memory.
      direct = true;
      ioPtrs.sendPtr = const_cast<char*>(data);
      ioPtrs.sendEnd = const_cast<char*>(data) + n;
      ResizeBuffer();
      int r = Exchange(re, se, se);
      int sent = static_cast<int>(ioPtrs.sendPtr - data);
      // The pointers return to the own buffer before the result is tested, so a failure cannot
      // leave them in the caller's memory. If 7000 of 10000 bytes went out and the limit is 4096,
      // the remaining 3000 are queued on the next pass.
      direct = false;
      ioPtrs.sendPtr = ioPtrs.sendEnd = SendStart();
      data += sent;
      n -= sent;
      if (!r) return;
    }
  }
}

void NetBuffer::Flush(Error* re, Error* se) {
  if (NetLevel() >= 1) q7debug.printf("NetBuffer flush\n");
  while (ioPtrs.sendEnd > ioPtrs.sendPtr || compressing) {
    if (se->Test()) return;
    CompactSend();
    if (compressing && ioPtrs.sendEnd < SendLimit()) {
      const char* none = nullptr;
      int zero = 0;
      if (!DeflateInto(none, zero, Z_FULL_FLUSH, se)) return;
      // A full output buffer may mean the compressor has more to write, so the flush is repeated
      // after the next exchange.
      compressing = ioPtrs.sendEnd == SendLimit();
    }
    // Room to receive keeps a peer that is itself flushing from stalling;
    // it is read into only when the write would block (what the peer sent
    // meanwhile is read by the next receive, a poll per flush saved).
    ResizeBuffer();
    if (ioPtrs.sendEnd == ioPtrs.sendPtr) continue;
    if (!Exchange(re, se, se, true)) return;
  }
}

// Also returns 0, with no error set, when the receive buffer has no room left.
int NetBuffer::Fill(Error* re, Error* se) {
  if (NetLevel() >= 5) q7debug.printf("NetBuffer fill\n");
  ResizeBuffer();
  if (ioPtrs.recvPtr >= ioPtrs.recvEnd) return 0;
  return Exchange(re, se, nullptr);
}

void NetBuffer::BreakStream(Error* re) {
  // The flag stays set: no later Receive can resume a damaged stream.
  broken = true;
  recvPtr = ioPtrs.recvPtr = RecvStart();
  re->Set(MsgSupp::Inflate);
}

int NetBuffer::MaxWaitMs() const {
  if (maxWait >= 0) return maxWait;
  // Multiplied as long long and capped: 3000000 seconds would be 3000000000 ms, beyond an int.
  return static_cast<int>(std::min<long long>(static_cast<long long>(kMaxWait.Get()) * 1000, 2147483647));
}

long long NetBuffer::SteadyMs() {
  // A steady clock keeps deadlines unaffected by changes to the system time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error NetBuffer::OverdueError() {
  Error e;
  e.Set(MsgRpc::MaxWait) << "receive" << MaxWaitMs() / 1000;
  return e;
}

bool NetBuffer::Overdue(Error* re) {
  // A deadline of 0 means there is none.
  if (!deadlineMs || SteadyMs() < deadlineMs) return false;
  *re = OverdueError();
  return true;
}

// All or nothing: returns n, or 0 on failure, when part of buf may already have been written.
int NetBuffer::Receive(char* buf, int n, Error* re, Error* se) {
  if (broken) {
    if (!re->Test()) re->Set(MsgSupp::Inflate);
    return 0;
  }
  int delivered = 0;
  while (delivered < n) {
    int avail = static_cast<int>(ioPtrs.recvPtr - recvPtr);
    if (zin && avail > 0) {
      zin->next_in = reinterpret_cast<Bytef*>(recvPtr);
      zin->avail_in = static_cast<uInt>(avail);
      zin->next_out = reinterpret_cast<Bytef*>(buf + delivered);
      zin->avail_out = static_cast<uInt>(n - delivered);
      int r = inflate(zin, Z_NO_FLUSH);
      int used = avail - static_cast<int>(zin->avail_in);
      int made = (n - delivered) - static_cast<int>(zin->avail_out);
      recvPtr += used;
      delivered += made;
      Taken(used);
      // Peers never end their stream: an end before the bytes wanted is a
      // broken stream, not a short read to pass off as whole.
      if ((r == Z_STREAM_END && delivered < n) || (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END)) {
        BreakStream(re);
        return 0;
      }
      // No input used and no output made: inflate needs more bytes than the buffer holds.
      if (!used && !made) {
        ResizeBuffer();
        if (ioPtrs.recvPtr >= ioPtrs.recvEnd || Overdue(re) || !Exchange(re, se, nullptr)) return 0;
      }
    } else if (avail > 0) {
      int take = std::min(avail, n - delivered);
      memcpy(buf + delivered, recvPtr, take);
      recvPtr += take;
      delivered += take;
      Taken(take);
    } else if (!zin && n - delivered >= recvBuf.Length()) {
      // Large and nothing buffered: straight into the caller's memory.
      recvPtr = ioPtrs.recvPtr = buf + delivered;
      ioPtrs.recvEnd = buf + delivered + recvBuf.Length();
      int r = Overdue(re) ? 0 : Exchange(re, se, nullptr);
      int got = static_cast<int>(ioPtrs.recvPtr - (buf + delivered));
      // Restored before the result is tested, so the pointers never outlive the caller's buffer.
      recvPtr = ioPtrs.recvPtr = RecvStart();
      ioPtrs.recvEnd = RecvStart() + recvBuf.Length();
      if (!r) return 0;
      delivered += got;
      Taken(got);
    } else {
      // The peer may be waiting for bytes still inside the compressor, so they are flushed before
      // waiting for its answer. That flush may itself have received data.
      if (zout) {
        Flush(re, se);
        if (RecvReady() > 0) continue;
      }
      recvPtr = ioPtrs.recvPtr = RecvStart();
      // Bytes queued to send go first (the peer answers them): a poll is
      // needed only when the write would block or nothing has arrived yet.
      if (Overdue(re) || !Exchange(re, se, nullptr, true)) return 0;
    }
  }
  if (NetLevel() >= 5) recvDump.Dump("NetBuffer rcv", buf, n);
  return n;
}

void NetBuffer::SendCompression(Error* e) {
  if (zout) return;
  if (NetLevel() >= 4) q7debug.printf("NetBuffer send compressing\n");
  zout = new z_stream_s{};
  // A window of -15 selects raw deflate without header or checksum, so the receiving side must use
  // -15 too.
  if (deflateInit2(zout, Tunable("zlib.compression.level"), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete zout;
    // A null zout keeps Send uncompressed and the destructor away from a stream that was never set
    // up.
    zout = nullptr;
    e->Set(MsgSupp::DeflateInit);
  }
}

// Unread bytes already in the buffer are inflated too, so call this exactly where the peer's
// compressed data begins.
void NetBuffer::RecvCompression(Error* e) {
  if (zin) return;
  if (NetLevel() >= 4) q7debug.printf("NetBuffer recv compressing\n");
  zin = new z_stream_s{};
  if (inflateInit2(zin, -15) != Z_OK) {
    delete zin;
    zin = nullptr;
    e->Set(MsgSupp::InflateInit);
  }
}

// The transport takes the send error first, the reverse of the order here.
void NetBuffer::Shutdown(Error* re, Error* se) { transport->Shutdown(se, re); }

int NetBuffer::IsAlive() {
  if (transport->IsAlive()) return 1;
  // A dead connection also discards bytes received but not yet read.
  recvPtr = ioPtrs.recvPtr = RecvStart();
  return 0;
}

// Buffered bytes count as ready even when the transport has nothing new.
bool NetBuffer::DuplexReady() { return RecvReady() > 0 || transport->DuplexReady(); }
