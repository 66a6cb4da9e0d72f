// Small helpers that several files of the scripting object model share:
// one definition each, since a unity build compiles those files together.
#pragma once

#include <string>

#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"

namespace Q7Lua {

inline std::string Text(const StrPtr& s) { return std::string(s.Text(), static_cast<size_t>(s.Length())); }

// The messages of e, formatted as the library prints them.
inline std::string Formatted(const Error& e) {
  StrBuf buf;
  e.Fmt(buf);
  return Text(buf);
}

}  // namespace Q7Lua
