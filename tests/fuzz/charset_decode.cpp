// Text in any character set converted to UTF-8 a piece at a time, as a file
// or a server's values arrive. No input crashes, reads outside its buffer
// or loops; what comes out of a checking converter is valid UTF-8; a
// character cut between two pieces converts as if it had come whole; and
// the result converts back to the set and in again to the same text.
//
// Input: the first byte picks the set, the second the piece size (1 to
// 256); the rest is the text.
#include <memory>
#include <string>

#include "clientlib/i18n/charcvt.h"
#include "clientlib/i18n/charvalid.h"
#include "fuzz.h"

namespace {

using CS = CharSetApi;

// Converts in pieces, carrying an unfinished character into the next one.
// Stops at the first unmappable character.
std::string InPieces(CharSetCvt* cvt, const std::string& in, size_t piece) {
  std::string out;
  std::string pending;
  char buf[1100];
  for (size_t at = 0; at < in.size();) {
    size_t n = in.size() - at < piece ? in.size() - at : piece;
    pending.append(in, at, n);
    at += n;
    const char* s = pending.data();
    const char* se = s + pending.size();
    for (;;) {
      char* t = buf;
      cvt->ResetErr();
      cvt->Cvt(&s, se, &t, buf + sizeof buf);
      out.append(buf, static_cast<size_t>(t - buf));
      if (cvt->LastErr() == CharSetCvt::CvtUnmappable) return out;
      if (s == se || (cvt->LastErr() == CharSetCvt::CvtNeedMore && t == buf)) break;
    }
    pending.erase(0, static_cast<size_t>(s - pending.data()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto cs = static_cast<CS::CharSet>(data[0] % CS::CharSetCount());
  size_t piece = static_cast<size_t>(data[1]) + 1;
  std::string in(reinterpret_cast<const char*>(data + 2), size - 2);
  std::unique_ptr<CharSetCvt> toUtf8(CharSetCvt::FindCvt(cs, CS::UTF_8));
  std::unique_ptr<CharSetCvt> fromUtf8(CharSetCvt::FindCvt(CS::UTF_8, cs));
  if (!toUtf8 || !fromUtf8) return 0;

  toUtf8->IgnoreBOM();
  std::string whole = InPieces(toUtf8.get(), in, in.size() + 1);
  toUtf8->IgnoreBOM();
  if (InPieces(toUtf8.get(), in, piece) != whole) fuzz::Fail("pieces convert differently from the whole");

  // The plain UTF-8 forms pass bytes through unchecked; every other set
  // must produce well-formed UTF-8.
  bool checked = cs != CS::UTF_8 && cs != CS::UTF_8_UNCHECKED && cs != CS::UTF_8_UNCHECKED_BOM;
  CharSetUTF8Valid valid;
  if (checked && valid.Valid(whole.data(), static_cast<int>(whole.size()), nullptr) != 1)
    fuzz::Fail("a converter produced malformed UTF-8");

  int len = 0;
  const char* back = fromUtf8->FastCvt(whole.data(), static_cast<int>(whole.size()), &len);
  if (!back) fuzz::Fail("converted text does not convert back");
  std::string code(back, static_cast<size_t>(len));
  std::unique_ptr<CharSetCvt> again(toUtf8->Clone());
  const char* round = again->FastCvt(code.data(), static_cast<int>(code.size()), &len);
  if (!round || std::string(round, static_cast<size_t>(len)) != whole) fuzz::Fail("a round trip changed the text");

  // Substitution of what the set lacks, on any input.
  fromUtf8->FastCvtQues(in.data(), static_cast<int>(in.size()), &len);
  return 0;
}
