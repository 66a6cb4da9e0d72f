// Transfer statistics: thresholds, report lines, and copying or adding a
// connection's figures into a record.
#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/rpc/rpc.h"
#include "clientlib/rpc/rpc_testutil.h"

namespace {

using rpctest::ErrText;

constexpr int64_t kMB = 1048576;

// A connection whose figures are set by hand, as a transfer would leave them.
class Figures : public Rpc {
 public:
  explicit Figures(RpcService* s) : Rpc(s) {}
  // Takes the incoming side first, whereas Files and Times take the outgoing side first. Each
  // setter returns the object so that calls can be chained.
  Figures& Messages(int64_t in, int64_t out, int64_t inBytes, int64_t outBytes) {
    recvCount = in;
    sendCount = out;
    recvBytes = inBytes;
    sendBytes = outBytes;
    return *this;
  }
  Figures& Files(int out, int64_t outBytes, int in, int64_t inBytes) {
    sendDirectTotal = out;
    sendDirectBytes = outBytes;
    recvDirectTotal = in;
    recvDirectBytes = inBytes;
    return *this;
  }
  Figures& Times(int send, int recv) {
    sendTime = send;
    recvTime = recv;
    return *this;
  }
  Figures& Marks(int fwd, int rev) {
    rpc_hi_mark_fwd = fwd;
    rpc_hi_mark_rev = rev;
    return *this;
  }
  Figures& Duplex(int f, int r) {
    duplexFrecv = f;
    duplexRrecv = r;
    return *this;
  }
  // Gives tests the connection's own error objects, so that a failure can be planted without any
  // network traffic.
  Error& SendError() { return se; }
  Error& RecvError() { return re; }
};

// Each case is asked twice, of the connection and of a record copied from it, and both must give
// the same answer.
TEST(RpcTrack, ThresholdsOfTheTrackingLevel) {
  const struct {
    int level;
    int64_t messages, bytes, fileBytes;
    bool failed;
    int want;
  } cases[] = {
      {-1, 1000000, 1024 * kMB, 1024 * kMB, false, 0},  // tracking off
      {1, 1, 0, 0, false, 1},
      {1, 0, 0, 0, false, 0},
      {2, 9999, 0, 0, false, 0},
      {2, 10000, 0, 0, false, 1},
      {2, 0, 10 * kMB - 1, 0, false, 0},
      {2, 0, 10 * kMB, 0, false, 1},
      {2, 0, 0, 10 * kMB, false, 1},
      {2, 0, 0, 0, true, 1},
      {3, 0, 99 * kMB, 99 * kMB, false, 0},  // message and file bytes are not summed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " msgs " << c.messages << " bytes " << c.bytes
                                    << " files " << c.fileBytes << " failed " << c.failed);
    RpcService s;
    Figures r(&s);
    // Splits each total over the two directions, so the thresholds must be applied to the sum. An
    // odd total leaves the extra one on the outgoing side: 1 message becomes 0 in and 1 out.
    r.Messages(c.messages / 2, c.messages - c.messages / 2, c.bytes / 2, c.bytes - c.bytes / 2);
    r.Files(1, c.fileBytes, 0, 0);
    // An error in one direction is enough, even with no messages at all.
    if (c.failed) r.RecvError().Set(MsgRpc::Closed);
    EXPECT_EQ(r.Trackable(c.level), c.want);
    RpcTrack t;
    // GetTrack would copy nothing in the cases below the threshold, so the unconditional copy is
    // used.
    r.ForceGetTrack(&t);
    EXPECT_EQ(Rpc::Trackable(c.level, &t), c.want);
  }
  EXPECT_EQ(Rpc::Trackable(1, nullptr), 0);
}

// Compares whole lines, so any change in wording, order or rounding shows up here.
TEST(RpcTrack, ReportLines) {
  // Sizes are cut to whole megabytes: 5 MB and 1 byte prints as 5mb, and 100 bytes of received
  // files as 0mb. Times are in milliseconds, so 1500 prints as 1.50s and 20 as .020s.
  const std::string first =
      "--- rpc msgs/size in+out 12+34/5mb+3mb himarks 2000/130372 snd/rcv 1.50s/.020s\n"
      "--- filetotals (svr) send/recv files+bytes 2+7mb/1+0mb\n";
  const struct {
    bool sendFailed, recvFailed;
    std::string third;
  } cases[] = {
      {false, false, ""},
      {false, true, "--- rpc receive errors, duplexing F/R 4100/2\n"},
      {true, false, "--- rpc send errors, duplexing F/R 4100/2\n"},
      {true, true, "--- rpc send receive errors, duplexing F/R 4100/2\n"},
  };
  // The four cases cover every combination of send and receive failure; without one the third line
  // is missing altogether.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third);
    RpcService s;
    Figures r(&s);
    r.Messages(12, 34, 5 * kMB + 1, 3 * kMB).Files(2, 7 * kMB + 5, 1, 100).Times(1500, 20);
    r.Marks(2000, 130372).Duplex(4100, 2);
    if (c.sendFailed) r.SendError().Set(MsgRpc::TcpSend);
    if (c.recvFailed) r.RecvError().Set(MsgRpc::Closed);
    // Text already in the buffer must survive, since a report is appended.
    StrBuf out("kept\n");
    r.TrackReport(1, out);
    EXPECT_EQ(std::string(out.Text()), "kept\n" + first + c.third);

    // The same figures through a record, with a tag.
    RpcTrack t;
    // Level 1 with 46 messages is trackable, so the record is filled.
    r.GetTrack(1, &t);
    StrBuf tagged;
    Rpc::TrackReport(1, "sync", &t, tagged);
    // The first 8 characters, "--- rpc ", are cut off so that the tag can stand between them and
    // the figures. The file totals and the error line carry no tag.
    EXPECT_EQ(std::string(tagged.Text()), "--- rpc (sync) " + first.substr(8) + c.third);
  }
  // Below the thresholds nothing is written.
  RpcService s;
  Figures quiet(&s);
  // 2 messages and 20 bytes are far below the limits of level 2.
  quiet.Messages(1, 1, 10, 10);
  StrBuf out;
  quiet.TrackReport(2, out);
  EXPECT_EQ(out.Length(), 0);
  // A null record writes nothing and is not an error.
  Rpc::TrackReport(1, "x", nullptr, out);
  EXPECT_EQ(out.Length(), 0);
}

// Follows one record through a refused copy, a full copy and a copy after a failure.
TEST(RpcTrack, GetTrackCopiesOnlyWhatIsTrackable) {
  RpcService s;
  Figures r(&s);
  // Nearly every figure gets a value of its own, so that two fields swapped in the copy would be
  // noticed.
  r.Messages(3, 4, 300, 400).Files(5, 500, 6, 600).Times(7, 8).Marks(9000, 10000).Duplex(11, 12);

  RpcTrack t;
  // Level -1 turns tracking off, so the flag is 0 and the counts of the fresh record stay at zero.
  r.GetTrack(-1, &t);
  EXPECT_EQ(t.trackable, 0);
  EXPECT_EQ(t.sendCount, 0);

  r.GetTrack(1, &t);
  EXPECT_EQ(t.trackable, 1);
  EXPECT_EQ(t.recvCount, 3);
  EXPECT_EQ(t.sendCount, 4);
  EXPECT_EQ(t.recvBytes, 300);
  EXPECT_EQ(t.sendBytes, 400);
  EXPECT_EQ(t.sendDirectTotal, 5);
  EXPECT_EQ(t.sendDirectBytes, 500);
  EXPECT_EQ(t.recvDirectTotal, 6);
  EXPECT_EQ(t.recvDirectBytes, 600);
  EXPECT_EQ(t.sendTime, 7);
  EXPECT_EQ(t.recvTime, 8);
  EXPECT_EQ(t.rpc_hi_mark_fwd, 9000);
  EXPECT_EQ(t.rpc_hi_mark_rev, 10000);
  // Without an error the duplex counters are not part of the picture.
  EXPECT_EQ(t.duplexFrecv, 0);
  // The connection has 11 and 12 here, but they are copied only along with a failure.
  EXPECT_EQ(t.duplexRrecv, 0);
  EXPECT_FALSE(t.sendError.Test() || t.recvError.Test());

  // The same connection now has a receive failure, so the next copy brings both the error and the
  // duplex counters, while the send error stays empty.
  r.RecvError().Set(MsgRpc::Closed);
  r.ForceGetTrack(&t);
  EXPECT_EQ(ErrText(t.recvError), "Partner exited unexpectedly.");
  EXPECT_FALSE(t.sendError.Test());
  EXPECT_EQ(t.duplexFrecv, 11);
  EXPECT_EQ(t.duplexRrecv, 12);

  // Null records are accepted by all three calls; getting past these lines is the whole check.
  r.GetTrack(1, nullptr);
  r.ForceGetTrack(nullptr);
  r.AddTrack(nullptr);
}

// First the high marks alone, then two failing connections summed into one record, then one
// without failures.
TEST(RpcTrack, AddTrackSumsConnections) {
  const struct {
    int connMark, recordMark, want;
  } marks[] = {{5000, 2000, 7000}, {5000, 6000, 6000}, {5000, 5000, 5000}};
  // Only a connection's mark above the record's changes it, and then by addition: 5000 into 2000
  // gives 7000, while 6000 and 5000 stay.
  for (const auto& m : marks) {
    RpcService s;
    Figures r(&s);
    r.Marks(m.connMark, m.connMark);
    RpcTrack t;
    t.rpc_hi_mark_fwd = t.rpc_hi_mark_rev = m.recordMark;
    r.AddTrack(&t);
    EXPECT_EQ(t.rpc_hi_mark_fwd, m.want) << m.connMark << " into " << m.recordMark;
    EXPECT_EQ(t.rpc_hi_mark_rev, m.want) << m.connMark << " into " << m.recordMark;
  }

  RpcService s;
  Figures a(&s), b(&s);
  // The values of b are mostly ten times those of a, so each digit of a sum such as 11 or 22 shows
  // which connection it came from.
  a.Messages(1, 2, 3, 4).Files(1, 10, 2, 20).Times(5, 6).Duplex(100, 1);
  b.Messages(10, 20, 30, 40).Files(3, 30, 4, 40).Times(50, 60).Duplex(200, 2);
  // One connection fails on receive only and the other in both directions, so the receive errors
  // have to be merged while the send error comes from b alone.
  a.RecvError().Set(MsgRpc::Closed);
  b.RecvError().Set(MsgRpc::TcpRecv);
  b.SendError().Set(MsgRpc::TcpSend);
  RpcTrack t;
  Rpc::TrackStart(&t);
  a.AddTrack(&t);
  b.AddTrack(&t);
  EXPECT_EQ(t.recvCount, 11);
  EXPECT_EQ(t.sendCount, 22);
  EXPECT_EQ(t.recvBytes, 33);
  EXPECT_EQ(t.sendBytes, 44);
  EXPECT_EQ(t.sendDirectTotal, 4);
  EXPECT_EQ(t.sendDirectBytes, 40);
  EXPECT_EQ(t.recvDirectTotal, 6);
  EXPECT_EQ(t.recvDirectBytes, 60);
  EXPECT_EQ(t.sendTime, 55);
  EXPECT_EQ(t.recvTime, 66);
  // Both connections failed, so both contribute: 100 + 200 and 1 + 2.
  EXPECT_EQ(t.duplexFrecv, 300);
  EXPECT_EQ(t.duplexRrecv, 3);
  // Both connections' receive failures, in order.
  EXPECT_EQ(t.recvError.GetErrorCount(), 2);
  EXPECT_TRUE(t.recvError.CheckIds(MsgRpc::Closed));
  EXPECT_TRUE(t.recvError.CheckIds(MsgRpc::TcpRecv));
  EXPECT_TRUE(t.sendError.CheckId(MsgRpc::TcpSend));

  // A connection without failures adds its counts but not its duplexing.
  Figures clean(&s);
  // The large duplex values would be obvious in the sum if they were added: recvCount goes from 11
  // to 12, but duplexFrecv stays at 300.
  clean.Messages(1, 1, 1, 1).Duplex(999, 9);
  clean.AddTrack(&t);
  EXPECT_EQ(t.recvCount, 12);
  EXPECT_EQ(t.duplexFrecv, 300);

  // Resetting a record clears its errors and duplex counters too, unlike the reset of a
  // connection.
  Rpc::TrackStart(&t);
  EXPECT_EQ(t.recvCount, 0);
  EXPECT_EQ(t.duplexFrecv, 0);
  EXPECT_FALSE(t.recvError.Test());
}

// The marks must outlast a reset of the connection's counters.
TEST(RpcTrack, TrackStartZeroesCountsButKeepsTheMarks) {
  RpcService s;
  Figures r(&s);
  r.Messages(1, 2, 3, 4).Files(5, 6, 7, 8).Times(9, 10).Marks(4000, 5000);
  r.TrackStart();
  RpcTrack t;
  // After the reset there are no messages, so GetTrack at level 1 would leave the record unfilled;
  // the forced copy shows the zeros and the marks.
  r.ForceGetTrack(&t);
  // The figures set above are all positive, so a counter that was not reset would make its sum
  // differ from zero.
  EXPECT_EQ(t.recvCount + t.sendCount + t.recvBytes + t.sendBytes, 0);
  EXPECT_EQ(t.sendDirectTotal + t.recvDirectTotal + t.sendDirectBytes + t.recvDirectBytes, 0);
  EXPECT_EQ(t.sendTime + t.recvTime, 0);
  EXPECT_EQ(t.rpc_hi_mark_fwd, 4000);
  EXPECT_EQ(t.rpc_hi_mark_rev, 5000);
  // Marks alone do not make a connection trackable: level 1 wants at least one message.
  EXPECT_EQ(r.Trackable(1), 0);
}

}  // namespace
