// Small helpers that several files of the client connection share: one
// definition each, since a unity build compiles those files together.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>

#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"

// Overwrites a secret before the buffer forgets it.
inline void Wipe(StrBuf& b) {
  if (b.Length() > 0) std::memset(b.Text(), 0, static_cast<size_t>(b.Length()));
  b.Clear();
}

// The MD5 digest (hex) of the parts one after another; null parts are left
// out.
inline void Md5Of(std::initializer_list<const StrPtr*> parts, StrBuf& out) {
  MD5 md5;
  for (const StrPtr* p : parts)
    if (p && p->Length()) md5.Update(*p);
  md5.Final(out);
}

// The first message of e has id's subsystem and sub-code (whatever e's
// severity).
inline bool SameMessage(const Error& e, const ErrorId& id) {
  const ErrorId* first = e.GetId(0);
  return first && first->Subsystem() == id.Subsystem() && first->SubCode() == id.SubCode();
}

// Every control character of e's arguments escaped, line ends too
// (client.cpp).
void EscapeArguments(Error* e);

inline std::string Str(const StrPtr& s) { return std::string(s.Text(), static_cast<size_t>(s.Length())); }
