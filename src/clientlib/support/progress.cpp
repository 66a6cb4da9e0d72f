/*
 * Setters store a value and mark its bit in fieldChanged; position updates then pass a time
 * throttle before the overridable DoReport is called.
 */
#include "clientlib/support/progress.h"

ProgressReport::ProgressReport() : tm(std::chrono::steady_clock::now()) {}

void ProgressReport::Description(const StrPtr& d) {
  description.Set(d);
  fieldChanged |= FC_DESCRIPTION;
}

void ProgressReport::Units(int u) {
  units = u;
  fieldChanged |= FC_UNITS;
}

void ProgressReport::Total(long t) {
  total = t;
  fieldChanged |= FC_TOTAL;
}

void ProgressReport::Position(long p, int flag) {
  if (p != position) {
    position = p;
    fieldChanged |= FC_POSITION;
  }
  ConsiderReport(flag);
}

void ProgressReport::Increment(long p, int flag) {
  if (p) {
    position += p;
    fieldChanged |= FC_POSITION;
  }
  ConsiderReport(flag);
}

void ProgressReport::ConsiderReport(int flag) {
  if (flag == CPP_NORMAL) {
    auto now = std::chrono::steady_clock::now();
    if (now - tm < std::chrono::milliseconds(ThrottleMs)) return;
    // Reports with another flag skip this, so they do not restart the throttle interval.
    tm = now;
  }
  DoReport(flag);
}

void ProgressReport::DoReport(int) {}
