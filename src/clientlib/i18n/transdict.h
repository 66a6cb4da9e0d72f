// Dictionaries that translate between the library's UTF-8 and the
// character set of another dictionary.
//
// `TransDict` stands in front of `other`: values stored through it are
// converted into other's set on the way in, values read are converted back
// on the way out, and its own storage caches the translated pairs. A value
// that cannot be translated is reported as a warning naming the variable;
// the value itself is never shown, since it may be a password.
// `TransDictQues` is the read-only sibling that puts "?" in place of
// characters it cannot translate.
#pragma once

#include "clientlib/i18n/charset.h"
#include "clientlib/support/strdict.h"

class Error;
class TransDictQues;

class TransDict : public StrBufDict {
 public:
  // Takes ownership of fromOther (other's set into this side's); the
  // opposite converter is its ReverseCvt.
  TransDict(StrDict* other, CharSetCvt* fromOther, Error* e = nullptr);
  ~TransDict() override;

  void SetArgv(int argc, char** argv);
  CharSetCvt* FromCvt() { return fromOther; }
  CharSetCvt* ToCvt() { return toOther; }
  // A "?"-substituting reader over the same dictionary; the caller frees it.
  TransDictQues* CreateErrorOutputDict();

 public:
  StrPtr* VGetVar(const StrPtr& var) override;
  void VSetVar(const StrPtr& var, const StrPtr& val) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;
  void VSetError(const StrPtr& var, Error* e) override;

 private:
  void Report(const StrPtr& var);

  StrDict* other;
  CharSetCvt* fromOther;
  CharSetCvt* toOther;
  int transerr = 0;
  Error* lastError;
  StrBuf notransbuf;
};

class TransDictQues : public StrBufDict {
 public:
  TransDictQues(StrDict* other, CharSetCvt* fromOther) : other(other), fromOther(fromOther) {}

 public:
  StrPtr* VGetVar(const StrPtr& var) override;
  int VGetVarX(int i, StrRef& var, StrRef& val) override;

 private:
  StrDict* other;
  CharSetCvt* fromOther;
};
