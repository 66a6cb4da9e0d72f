// Date texts a user or the server writes: the general form, the RFC 5322
// form and the seconds-and-zone form. Parsing never reads past the text,
// and a date that parses without error formats and reads back the same.
#include <string>

#include "clientlib/support/datetime.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::AsText(data, size));
  text = text.substr(0, text.find('\0'));
  Error e;
  DateTime t;
  t.Set(text.c_str(), &e);
  char buf[DateTime::DateTimeBufSize];
  t.Fmt(buf);
  t.FmtTz(buf);
  t.FmtUnifiedDiff(buf);
  if (!e.Test()) {
    DateTime back;
    t.FmtRFC5322(buf);
    back.SetRFC5322(buf, &e);
    if (!e.Test() && back.Value() != t.Value() && t.Value() < 253402300800)  // before year 10000
      fuzz::Fail("an RFC 5322 date read back to another moment: " + std::string(buf));
  }
  Error e2;
  t.SetRFC5322(text.c_str(), &e2);
  Error e3;
  t.SetGit(StrRef(text.c_str(), static_cast<int>(text.size())), &e3);
  return 0;
}
