// A variable the server sends in parts, as client-WriteVarPartial delivers
// it: the input is one announcement (size and part count as decimal text,
// as the server writes them) and then parts (sequence, offset, data), each
// on its own line as "size count" and "sequence offset data". Whatever the
// numbers, the handle holds no more than the bytes it was given until it is
// complete, and then exactly the announced variable.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "clientlib/client/gate/clientfile.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "fuzz.h"

namespace {

// A number as the service reads it: the whole word, or -1.
int64_t Number(const std::string& word) {
  int64_t value = -1;
  return StrPtr::Atoi64(word.c_str(), &value) ? value : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string sizeWord, countWord;
  if (!(in >> sizeWord >> countWord)) return 0;
  Error e;
  ClientVarHandle var(Number(sizeWord), Number(countWord), &e);
  if (e.Test() != var.IsError()) fuzz::Fail("an announcement refused without marking the handle");
  std::map<int64_t, std::string> taken;  // what the handle accepted, by offset
  int64_t given = 0;
  for (int parts = 0; parts < 256; ++parts) {
    std::string sequence, offset, bytes;
    if (!(in >> sequence >> offset)) break;
    in.get();
    std::getline(in, bytes);
    Error pe;
    bool ok = var.Take(Number(sequence), Number(offset), StrRef(bytes.data(), static_cast<int>(bytes.size())), &pe);
    if (ok == (pe.Test() != 0)) fuzz::Fail("a part's outcome and its error disagree");
    if (ok) {
      // An empty part takes no room: it may stand at an offset a part with
      // bytes already holds.
      if (!bytes.empty()) taken[Number(offset)] = bytes;
      given += static_cast<int64_t>(bytes.size());
    }
    if (!var.Complete() && var.memStore.Length() != 0) fuzz::Fail("an incomplete variable set memory aside");
    if (var.bytesRecved != given) fuzz::Fail("received bytes miscounted");
  }
  if (!var.Complete()) return 0;
  if (var.memStore.Length() != var.bytes) fuzz::Fail("a complete variable of another size");
  std::string whole;
  for (const auto& [at, bytes] : taken) {
    if (at != static_cast<int64_t>(whole.size())) fuzz::Fail("parts of a complete variable leave a gap");
    whole += bytes;
  }
  if (whole != std::string(var.memStore.Text(), static_cast<size_t>(var.memStore.Length())))
    fuzz::Fail("a complete variable holds other bytes than its parts");
  return 0;
}
