// The state of one progress indicator, with a 500 ms throttle; the client
// connection derives its reporter from it and forwards the changed fields.
#pragma once

#include <chrono>

#include "clientlib/support/strbuf.h"

// Report flags: a plain update, the end of the work, its end with a failure.
enum { CPP_NORMAL = 0, CPP_DONE = 1, CPP_FAILDONE = 2 };

class ProgressReport {
 public:
  // Bits of fieldChanged.
  enum { FC_DESCRIPTION = 1, FC_UNITS = 2, FC_TOTAL = 4, FC_POSITION = 8, FC_FRESH = 16 };
  enum { ThrottleMs = 500 };

  ProgressReport();
  virtual ~ProgressReport() = default;

  virtual void Description(const StrPtr& d);
  virtual void Units(int u);
  virtual void Total(long t);
  virtual void Position(long p, int flag = CPP_NORMAL);
  virtual void Increment(long p = 1, int flag = CPP_NORMAL);
  // With flag 0, reports only when ThrottleMs passed since the last report
  // (or the start); any other flag reports at once.
  virtual void ConsiderReport(int flag);
  virtual void DoReport(int flag);

  int fieldChanged = FC_FRESH;
  StrBuf description;
  int units = 0;
  long total = -1;
  long position = 0;
  long lastReportedPosition = 0;
  int needfinal = 0;

 protected:
  // When the throttle was last restarted.
  std::chrono::steady_clock::time_point tm;
};
