// Tunable settings from configuration files and the environment
// ("name=value,..."): every value stays inside its row's bounds.
#include <climits>
#include <string>

#include "clientlib/support/tunable.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::AsText(data, size));
  text = text.substr(0, text.find('\0'));
  q7tunable.UnsetAll();
  q7tunable.Set(text.c_str());
  q7tunable.SetTLocal(text.c_str());
  q7tunable.SetFromConfigFile(text.c_str());
  for (int i = 0; i < Q7Tunable::NumericCount; ++i) {
    const Q7Tunable::tunable* t = q7tunable.GetTunable(i);
    if (!t->isSet) continue;
    int v = Q7Tunable::Value(i);
    // A value may pass the maximum only by the rounding to the row's step.
    if (v < t->minVal || (v > t->maxVal && v - t->modVal >= t->maxVal))
      fuzz::Fail(std::string("tunable out of bounds: ") + t->name);
  }
  Q7Tunable::IsNumeric(text.c_str());
  return 0;
}
