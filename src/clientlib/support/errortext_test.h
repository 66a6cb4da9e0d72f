// An error's messages as one text, for the tests' assertions.
#pragma once

#include <string>

#include "clientlib/support/error.h"

namespace supporttest {

inline std::string ErrText(const Error& e) {
  StrBuf b;
  e.Fmt(b);
  return b.Text();
}

}  // namespace supporttest
