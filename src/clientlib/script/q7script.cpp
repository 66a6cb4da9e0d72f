/*
 * Guards and forwards calls from the client library to the engine behind pimpl, and keeps the run
 * time, caps and cancellation state that this engine consults. Each run passes Refused() first,
 * which also proves that pimpl is set. Control also comes back: the engine calls checkTime() while
 * a script runs and Cancel() when it must stop, and from then on Refused() turns runs away with
 * the stored reason.
 */
#include "clientlib/script/q7script.h"

#include <cstdio>
#include <cstring>

#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/strbuf.h"

namespace {

constexpr scriptTime_t kNanosPerSecond = 1000000000;
constexpr scriptMem_t kMebibyte = 0x100000;

const struct {
  const char* name;
  q7script::DEBUG type;
} kDebugNames[] = {
    {"none", q7script::DEBUG::NONE},
    {"tracing", q7script::DEBUG::TRACING},
    {"crystal_ball", q7script::DEBUG::CRYSTAL_BALL},
};

// any_cast matches the exact type only, so a bare lambda is rejected: the caller must wrap it in
// the list's std::function type before storing it in value.
template <class F>
bool Append(std::vector<F>& list, const q7_any& value, Error* e) {
  if (const F* fn = std::any_cast<F>(&value)) {
    list.push_back(*fn);
    return true;
  }
  StrBuf text;
  text << "q7script::ConfigBinding() error! value holds " << (value.has_value() ? value.type().name() : "nothing")
       << ", expected " << typeid(F).name();
  e->Set(MsgDm::DevErr) << text;
  return false;
}

}  // namespace

// pimpl stays null until impl53's constructor returns, so a host method called during that
// construction finds no engine. An unknown version leaves it null for good, and later runs are
// refused.
q7script::q7script(SCR_VERSION v, int api, Error* e) : apiVersion(api), scriptType(v) {
  if (v == Q7SCRIPT_LUA_53) {
    pimpl = std::make_unique<impl53>(*this, e);
    return;
  }
  e->Set(MsgDm::DevErr) << "q7script::q7script() bad case!";
}

q7script::~q7script() {
  // Emptied before the close, so finalizers that run during it no longer reach the program's
  // callbacks.
  LuaBindCfgs.clear();
  ClientUserBindCfgs.clear();
  ClientApiBindCfgs.clear();
  // Closed while the engine is still the host's: the finalizers that run
  // now reach it through the host (os.execute, os.exit) as at any time.
  if (pimpl) pimpl->Close();
  // pimpl is the first member declared and would otherwise be destroyed last, after the members
  // its engine reaches through parent.
  pimpl.reset();
}

void q7script::SetMaxTime(unsigned seconds) {
  // Widened before multiplying: even the largest unsigned value gives about 4.3e18 ns, which fits
  // in 64 signed bits.
  maxTime = static_cast<scriptTime_t>(seconds) * kNanosPerSecond;
  if (pimpl) pimpl->CapsChanged();
}

// In 64 bits, so 4096 MiB is a 4 GiB cap rather than a product that wraps to
// "no cap".
void q7script::SetMaxMem(unsigned mebibytes) {
  maxMem = static_cast<scriptMem_t>(mebibytes) * kMebibyte;
  if (pimpl) pimpl->CapsChanged();
}

void q7script::ConfigBinding(SCR_BINDING_LIBNAME lib, const q7_any& value, Error* e) {
  switch (lib) {
    case Q7SCRIPT_CLIENTAPI:
      Append(ClientApiBindCfgs, value, e);
      return;
    case Q7SCRIPT_CLIENTUSER:
      Append(ClientUserBindCfgs, value, e);
      return;
    case Q7SCRIPT_LUA53:
      Append(LuaBindCfgs, value, e);
      return;
  }
  e->Set(MsgDm::DevErr) << "q7script::ConfigBinding() bad case!";
}

bool q7script::Refused(Error* e) {
  if (e->Test()) {
    e->Set(MsgScript::DoNotBlameTheScript);
    return true;
  }
  if (closed) {
    e->Set(MsgScript::GenericFatal) << "the script engine is closed";
    return true;
  }
  if (scriptCancelled) {
    // A host whose caps have tripped no longer enforces them: refuse rather
    // than run a script unbounded.
    e->Merge(cancelReason);
    return true;
  }
  // Without an engine e is left untouched; the constructor reported that failure through its own
  // Error.
  return !pimpl;
}

bool q7script::doFile(const char* path, Error* e) { return !Refused(e) && pimpl->doFile(path, e); }

bool q7script::doStr(const char* code, Error* e) { return !Refused(e) && pimpl->doStr(code, e); }

bool q7script::doBuffer(std::string_view code, const char* chunkName, Error* e) {
  return !Refused(e) && pimpl->doBuffer(code, chunkName, e);
}

q7_any q7script::doScriptFn(const char* name, Error* e) {
  if (Refused(e)) return {};
  return pimpl->doScriptFn(name, e);
}

// Cancellation is not tested here, because impl53 answers true for a cancelled host so that the
// following run reports the reason.
bool q7script::fnExists(const char* name) { return pimpl && !closed && pimpl->fnExists(name); }

void q7script::Close(Error* e) {
  if (!pimpl || closed) return;
  // Set before the engine closes, so a finalizer that calls back into the host cannot start
  // another run.
  closed = true;
  pimpl->Close();
  if (scriptCancelled) e->Merge(cancelReason);
}

const char* q7script::getImplName() const { return pimpl ? pimpl->getImplName() : "no scripting engine"; }

const char* q7script::getImplVersion() const {
  return pimpl ? pimpl->getImplVersion() : "no scripting engine version";
}

bool q7script::SupportsDebugType(DEBUG type) const { return pimpl && pimpl->SupportsDebugType(type); }

void q7script::SetDebug(DEBUG type, const StrBuf* id, const StrBuf& dir, Error* e) {
  if (pimpl) pimpl->SetDebug(type, id, dir, e);
}

bool q7script::DebugStrToEnum(const char* text, DEBUG& out) {
  for (const auto& d : kDebugNames) {
    if (std::strcmp(text, d.name) == 0) {
      out = d.type;
      return true;
    }
  }
  return false;
}

bool q7script::DebugEnumToStr(DEBUG type, std::string& out) {
  for (const auto& d : kDebugNames) {
    if (d.type == type) {
      out = d.name;
      return true;
    }
  }
  return false;
}

void q7script::addTime() {
  scriptTimeInc_t now = Now();
  curTime += std::chrono::duration_cast<std::chrono::nanoseconds>(now - startTime).count();
  // Moving the start forward counts each interval once, however often the clock is polled during
  // an entry.
  startTime = now;
}

bool q7script::checkTime() {
  addTime();
  return maxTime != 0 && curTime >= maxTime;
}

int64_t q7script::RemainingMs() {
  if (scriptCancelled) return 0;
  if (maxTime == 0) return -1;
  addTime();
  int64_t left = (maxTime - curTime) / 1000000;
  // Under a millisecond left, or an overrun not yet acted on, gives 1, since 0 means cancelled:
  // 400,000 ns left divides to 0 and returns 1.
  return left > 0 ? left : 1;
}

// Fractions of a second are dropped and hours do not wrap: 3,725 s gives 01:02:05, and 100 hours
// gives 100:00:00.
std::string q7script::fmtDuration(scriptTime_t ns) {
  int64_t seconds = ns / kNanosPerSecond;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

void q7script::Cancel(const Error& reason) {
  // The first reason wins; a later trip must not replace the error that refused runs report.
  if (scriptCancelled) return;
  scriptCancelled = true;
  cancelReason = reason;
  cancelReason.Snap();
}

int q7script::os_execute(void* call) {
  if (scriptType != Q7SCRIPT_LUA_53 || !pimpl) {
    q7debug.printf("q7script::os_execute() bad case!\n");
    return 1;
  }
  return pimpl->os_execute(call);
}

bool q7script::timeBreakCb(void* state) {
  if (scriptType != Q7SCRIPT_LUA_53 || !pimpl) {
    q7debug.printf("q7script::timeBreakCb() bad case!\n");
    return true;
  }
  return pimpl->timeBreakCb(state);
}

void q7script::debugCb(void* state, void* hookRecord) {
  if (scriptType != Q7SCRIPT_LUA_53 || !pimpl) {
    q7debug.printf("q7script::debugCb() bad case!\n");
    return;
  }
  // The engine may leave through lua_error instead of returning, so nothing after this call can be
  // relied on to run.
  pimpl->debugCb(state, hookRecord);
}

void q7script::SetRealError(void*, const Error* e) {
  if (scriptType != Q7SCRIPT_LUA_53 || !pimpl) {
    q7debug.printf("q7script::SetRealError() bad case!\n");
    return;
  }
  // The engine keeps this error to tell os.exit from a failure: doCode() then returns false
  // without filling in the caller's Error.
  pimpl->SetRealError(e);
}
