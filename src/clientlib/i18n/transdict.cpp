/*
 * Puts a converting layer with its own cache in front of another dictionary. Writes go through
 * `toOther` into both the other dictionary and the cache; reads try the cache first and convert
 * through `fromOther` on a miss. Each operation resets the converter errors it depends on, and the
 * outcome is kept in `transerr`, which decides what VSetError reports.
 */
#include "clientlib/i18n/transdict.h"

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

TransDict::TransDict(StrDict* other, CharSetCvt* fromOther, Error* e)
    : other(other), fromOther(fromOther), toOther(fromOther->ReverseCvt()), lastError(e) {}

// `other` and `lastError` are not owned and stay with the caller.
TransDict::~TransDict() {
  delete fromOther;
  delete toOther;
}

// Works without an Error too. Clearing first means a success also wipes the warning of an earlier
// call.
void TransDict::Report(const StrPtr& var) {
  if (!lastError) return;
  lastError->Clear();
  if (transerr) VSetError(var, lastError);
}

// When the value does not convert, neither the other dictionary nor the cache is touched, so an
// older value under this name stays in both.
void TransDict::VSetVar(const StrPtr& var, const StrPtr& val) {
  toOther->ResetErr();
  if (lastError) lastError->Clear();
  int len = 0;
  const char* converted = toOther->FastCvt(val.Text(), val.Length(), &len);
  if (converted) {
    other->SetVar(var, StrRef(converted, len));
    StrBufDict::VSetVar(var, val);
  } else {
    notransbuf.Set(val);
  }
  transerr = toOther->LastErr();
  Report(var);
}

StrPtr* TransDict::VGetVar(const StrPtr& var) {
  fromOther->ResetErr();
  if (lastError) lastError->Clear();
  toOther->ResetErr();
  if (lastError) lastError->Clear();
  StrPtr* answer = StrBufDict::VGetVar(var);
  // On a miss the name goes out through `toOther` and the value comes back through `fromOther`. A
  // cached answer hides later changes made directly in `other`.
  if (!answer) {
    int nameLen = 0;
    const char* name = toOther->FastCvt(var.Text(), var.Length(), &nameLen);
    // Returns here because the common ending reads the error of `fromOther`, which would lose this
    // one.
    if (!name) {
      notransbuf.Set(var);
      transerr = toOther->LastErr();
      Report(var);
      return nullptr;
    }
    StrPtr* value = other->GetVar(StrRef(name, nameLen));
    if (value) {
      int len = 0;
      const char* converted = fromOther->FastCvt(value->Text(), value->Length(), &len);
      if (converted) {
        StrBufDict::VSetVar(var, StrRef(converted, len));
        answer = StrBufDict::VGetVar(var);
      } else {
        notransbuf.Set(value);
      }
    }
  }
  transerr = fromOther->LastErr();
  Report(var);
  return answer;
}

int TransDict::VGetVarX(int i, StrRef& var, StrRef& val) {
  fromOther->ResetErr();
  if (lastError) lastError->Clear();
  StrRef ovar, oval;
  if (!other->GetVar(i, ovar, oval)) return 0;
  StrBuf name;
  int len = 0;
  const char* converted = fromOther->FastCvt(ovar.Text(), ovar.Length(), &len);
  if (converted) {
    // Copied before the same converter is used again for the value.
    name.Set(converted, len);
  } else {
    notransbuf.Set(ovar);
    StrVarName indexed("variable", i);
    name.Set(indexed);
    transerr = fromOther->LastErr();
    Report(name);
  }
  StrBufEntry* stored = KeepOne(name);
  converted = fromOther->FastCvt(oval.Text(), oval.Length(), &len);
  if (converted) {
    stored->val.Set(converted, len);
  } else {
    stored->val.Set("untranslatable");
    notransbuf.Set(oval);
    transerr = fromOther->LastErr();
    Report(name);
  }
  var = stored->var;
  val = stored->val;
  return 1;
}

void TransDict::VSetError(const StrPtr& var, Error* e) {
  if (!transerr) {
    StrBufDict::VSetError(var, e);
    return;
  }
  // The value may be a password: it is never written out, in hexadecimal
  // or otherwise; the variable's name says what failed.
  e->Set(MsgSupp::NoTransVar) << var << "***";
}

void TransDict::SetArgv(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    VSetVar(StrRef::Null(), StrRef(argv[i]));
    // Without an Error there is nothing to test, and the loop runs through all arguments.
    if (lastError && lastError->GetSeverity() >= E_WARN) break;
  }
}

// The reader borrows `fromOther`, which this object deletes, so it must not be used after this
// object is gone.
TransDictQues* TransDict::CreateErrorOutputDict() { return new TransDictQues(other, fromOther); }

StrPtr* TransDictQues::VGetVar(const StrPtr& var) {
  StrPtr* value = other->GetVar(var);
  if (!value) return nullptr;
  fromOther->ResetErr();
  int len = 0;
  const char* converted = fromOther->FastCvtQues(value->Text(), value->Length(), &len);
  if (!converted) return nullptr;
  StrBufDict::VSetVar(var, StrRef(converted, len));
  return StrBufDict::VGetVar(var);
}

int TransDictQues::VGetVarX(int i, StrRef& var, StrRef& val) {
  StrRef ovar, oval;
  if (!other->GetVar(i, ovar, oval)) return 0;
  fromOther->ResetErr();
  int len = 0;
  const char* converted = fromOther->FastCvt(oval.Text(), oval.Length(), &len);
  // Strict conversion: 0 can mean an untranslatable value as well as the end, and the name is
  // passed on as it is.
  if (!converted) return 0;
  StrBufEntry* stored = KeepOne(ovar);
  stored->val.Set(converted, len);
  var = stored->var;
  val = stored->val;
  return 1;
}
