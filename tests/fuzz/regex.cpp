// A pattern and a line: the pattern compiles or is refused with an error,
// and a match always ends, within its step budget, without reading outside
// the line. Input: flags byte, pattern, a line "----", the line.
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/support/regex.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int flags = data[0] & (RegMatch::fixed | RegMatch::inverse | RegMatch::icase);
  auto parts = fuzz::SplitParts(fuzz::AsText(data + 1, size - 1), 2);
  std::string pattern(parts[0]);
  std::string line(parts[1]);
  RegMatch re(flags | RegMatch::grep);
  Error e;
  re.compile(pattern.c_str(), &e);
  if (e.Test()) return 0;
  int matched = re.matches(line.c_str(), &e);
  if (matched && !e.Test() && !(flags & RegMatch::inverse)) {
    if (re.begin() > re.end() || re.end() > line.size()) fuzz::Fail("match bounds outside the line");
  }
  return 0;
}
