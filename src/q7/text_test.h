// A client-library string as a std::string, for the bridge's tests.
#pragma once

#include <string>

#include "clientlib/support/strbuf.h"

namespace q7test {

inline std::string Text(const StrPtr& s) { return std::string(s.Text(), static_cast<size_t>(s.Length())); }

}  // namespace q7test
