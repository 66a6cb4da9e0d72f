// Transfer statistics of a connection: counters, thresholds and the report
// lines. The connection's own questions are answered on a copy of its
// figures, so the connection and a record follow one set of rules.
#include "clientlib/rpc/rpc.h"
#include "clientlib/support/debug.h"
#include "clientlib/sys/signaler.h"

namespace {

// Divisions by this round down: one byte short of 10 MB counts as 9.
constexpr int64_t kMB = 1048576;

// Informational messages do not count as failures.
bool Failed(const Error& e) { return e.GetSeverity() > E_INFO; }

// The figures that a copy copies and a sum adds: counts, bytes, times and
// file totals.
template <class Op>
void EachSum(RpcTrack& to, const RpcTrack& from, Op op) {
  // High marks, errors and duplex counters are left out because copying and adding treat them by
  // rules of their own. A new plain counter has to be added here, in Figures and in
  // Rpc::TrackStart.
  op(to.sendCount, from.sendCount);
  op(to.sendBytes, from.sendBytes);
  op(to.recvCount, from.recvCount);
  op(to.recvBytes, from.recvBytes);
  op(to.sendTime, from.sendTime);
  op(to.recvTime, from.recvTime);
  op(to.sendDirectTotal, from.sendDirectTotal);
  op(to.recvDirectTotal, from.recvDirectTotal);
  op(to.sendDirectBytes, from.sendDirectBytes);
  op(to.recvDirectBytes, from.recvDirectBytes);
}

}  // namespace

// Clears counts, bytes and times only; the high marks, the errors and the duplex counters keep
// their values. The overload for a record resets every field.
void Rpc::TrackStart() {
  sendCount = sendBytes = recvCount = recvBytes = 0;
  sendTime = recvTime = 0;
  sendDirectTotal = recvDirectTotal = 0;
  sendDirectBytes = recvDirectBytes = 0;
}

void Rpc::TrackStart(RpcTrack* t) {
  if (t) *t = RpcTrack();
}

int Rpc::Trackable(int level) {
  RpcTrack mine = Figures();
  return Trackable(level, &mine);
}

// One threshold reached is enough. Message bytes and file bytes are each held against the megabyte
// limit separately, so 99 MB of both is not taken as 198. A null record is never trackable.
int Rpc::Trackable(int level, RpcTrack* t) {
  if (!t) return 0;
  Tracker tracker(level);
  int errors = Failed(t->sendError) || Failed(t->recvError) ? 1 : 0;
  return tracker.Over(TT_RPC_ERRORS, errors) || tracker.Over(TT_RPC_MSGS, t->recvCount + t->sendCount) ||
         tracker.Over(TT_RPC_MBYTES, (t->sendBytes + t->recvBytes) / kMB) ||
         tracker.Over(TT_RPC_MBYTES, (t->sendDirectBytes + t->recvDirectBytes) / kMB);
}

void Rpc::TrackReport(int level, StrBuf& out) {
  RpcTrack mine = Figures();
  TrackReport(level, nullptr, &mine, out);
}

// Appends to out, and writes nothing when the record is below the level's thresholds or null. The
// message figures list received before sent, the file totals sent before received.
void Rpc::TrackReport(int level, const char* tag, RpcTrack* t, StrBuf& out) {
  if (!Trackable(level, t)) return;
  out << "--- rpc ";
  if (tag) out << "(" << tag << ") ";
  out << "msgs/size in+out " << t->recvCount << "+" << t->sendCount << "/"
      << (t->recvBytes / kMB) << "mb+" << (t->sendBytes / kMB) << "mb himarks " << t->rpc_hi_mark_fwd
      << "/" << t->rpc_hi_mark_rev << " snd/rcv " << StrMs(t->sendTime) << "s/" << StrMs(t->recvTime) << "s\n";
  out << "--- filetotals (svr) send/recv files+bytes " << t->sendDirectTotal << "+"
      << (t->sendDirectBytes / kMB) << "mb/" << t->recvDirectTotal << "+" << (t->recvDirectBytes / kMB)
      << "mb\n";
  // The third line appears only after a failure, the one case in which a copied record carries
  // duplex counters.
  bool sendFailed = Failed(t->sendError), recvFailed = Failed(t->recvError);
  if (sendFailed || recvFailed) {
    out << "--- rpc ";
    if (sendFailed) out << "send ";
    if (recvFailed) out << "receive ";
    out << "errors, duplexing F/R " << t->duplexFrecv << "/" << t->duplexRrecv << "\n";
  }
}

// The decision is made on the connection's own figures. If they fall short, only the trackable
// flag changes and the rest of the record keeps its former content.
void Rpc::GetTrack(int level, RpcTrack* t) {
  if (!t) return;
  t->trackable = Trackable(level);
  if (t->trackable) ForceGetTrack(t);
}

// Takes a snapshot that the record-based functions can work on. A field missing here would read as
// its default in reports, copies and sums alike.
RpcTrack Rpc::Figures() const {
  RpcTrack f;
  f.sendCount = sendCount;
  f.sendBytes = sendBytes;
  f.recvCount = recvCount;
  f.recvBytes = recvBytes;
  f.rpc_hi_mark_fwd = rpc_hi_mark_fwd;
  f.rpc_hi_mark_rev = rpc_hi_mark_rev;
  f.sendTime = sendTime;
  f.recvTime = recvTime;
  f.sendError = se;
  f.recvError = re;
  f.duplexFrecv = duplexFrecv;
  f.duplexRrecv = duplexRrecv;
  f.sendDirectTotal = sendDirectTotal;
  f.recvDirectTotal = recvDirectTotal;
  f.sendDirectBytes = sendDirectBytes;
  f.recvDirectBytes = recvDirectBytes;
  return f;
}

// Copies whatever the thresholds say and leaves the trackable flag alone. An error already in the
// record survives a copy from a connection without failures, while the duplex counters are then
// set to zero.
void Rpc::ForceGetTrack(RpcTrack* t) {
  if (!t) return;
  RpcTrack f = Figures();
  EachSum(*t, f, [](auto& to, auto from) { to = from; });
  t->rpc_hi_mark_fwd = f.rpc_hi_mark_fwd;
  t->rpc_hi_mark_rev = f.rpc_hi_mark_rev;
  if (Failed(f.sendError)) t->sendError = f.sendError;
  if (Failed(f.recvError)) t->recvError = f.recvError;
  bool failed = Failed(f.sendError) || Failed(f.recvError);
  t->duplexFrecv = failed ? f.duplexFrecv : 0;
  t->duplexRrecv = failed ? f.duplexRrecv : 0;
}

// Sums this connection into a record that may already hold others. Failures are merged, so earlier
// ones stay, and duplex counters are added only when this connection failed.
void Rpc::AddTrack(RpcTrack* t) {
  if (!t) return;
  RpcTrack f = Figures();
  EachSum(*t, f, [](auto& to, auto from) { to += from; });
  if (Failed(f.sendError)) t->sendError.Merge(f.sendError);
  if (Failed(f.recvError)) t->recvError.Merge(f.recvError);
  if (Failed(f.sendError) || Failed(f.recvError)) {
    t->duplexFrecv += f.duplexFrecv;
    t->duplexRrecv += f.duplexRrecv;
  }
  // A mark larger than the record's is added to it, not put in its place.
  if (f.rpc_hi_mark_fwd > t->rpc_hi_mark_fwd) t->rpc_hi_mark_fwd += f.rpc_hi_mark_fwd;
  // A mark of 5000 against a record's 2000 gives 7000; against 5000 or 6000 the record stays as it
  // is.
  if (f.rpc_hi_mark_rev > t->rpc_hi_mark_rev) t->rpc_hi_mark_rev += f.rpc_hi_mark_rev;
}
