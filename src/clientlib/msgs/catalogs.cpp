// Defines the records of every catalog from the .def tables and lists them
// for the code that must walk all messages (tests, the wire checks).
#include "clientlib/msgs/catalogs.h"

#include <cstddef>

#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgclientlocal.h"
#include "clientlib/msgs/msgdb.h"
#include "clientlib/msgs/msgdm.h"
#include "clientlib/msgs/msgdm2.h"
#include "clientlib/msgs/msgos.h"
#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgscript.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/msgs/msgsupp.h"

// Packed code 0 with an empty text. Both are constants, so the record is ready before dynamic
// initialisation starts.
const ErrorId ErrorId::NullErrorId = {0, ""};

namespace {

// Keeps each field inside its share of the packed code. A sub-code has ten bits, 0 to 1023, and
// the subsystem begins right above them in the unique code: a sub of 1024 in subsystem 7 would
// look like sub 0 of subsystem 8. Being constexpr, it can be used in a static_assert.
constexpr bool ValidFields(int sub, int severity, int generic) {
  return sub >= 0 && sub < 1024 && severity >= E_INFO && severity <= E_FATAL && generic >= 0 &&
         generic < 256;
}

// A sub-code used twice in one catalog would make two messages
// indistinguishable to every peer; refuse to build.
template <std::size_t N>
constexpr bool DistinctSubCodes(const int (&subs)[N]) {
  // Compares each pair once, as j starts after i. Sub-codes stop at 1023, so a valid catalog has
  // at most 1024 rows and needs at most 523,776 comparisons. That work happens in the compiler,
  // which may cap the steps of a constant evaluation.
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (subs[i] == subs[j]) return false;
  // A catalog with a single row gets here without a comparison.
  return true;
}

}  // namespace

// Turns each row of the table into a range check and the definition of one static member. #name
// puts the message's name into the build error. The slot count is worked out from the text, so
// editing a text cannot leave a stale count behind. The block stands outside the unnamed namespace
// because members of MsgOs must be defined in a namespace that encloses the class.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgOs::" #name);          \
  const ErrorId MsgOs::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgOs::subsystem, sub), text};
#include "clientlib/msgs/msgos.def"
#undef MSG
namespace {
// Reads the same table again with a different MSG, which is why the macro is undefined after each
// pass. Only the sub-code of a row is kept. The array takes its size from the rows, so a table
// without rows would not compile.
constexpr int kMsgOsSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgos.def"
#undef MSG
};
// Uniqueness matters within one catalog, since the subsystem number separates the catalogs:
// sub-code 26 is 6170 in subsystem 6 and 7194 in subsystem 7.
static_assert(DistinctSubCodes(kMsgOsSubs), "MsgOs uses a sub-code twice");
}  // namespace

// Each row needs a static member of the same name declared in MsgSupp, or its definition does not
// compile.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgSupp::" #name);          \
  const ErrorId MsgSupp::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgSupp::subsystem, sub), text};
#include "clientlib/msgs/msgsupp.def"
#undef MSG
namespace {
constexpr int kMsgSuppSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgsupp.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgSuppSubs), "MsgSupp uses a sub-code twice");
}  // namespace

// The text is expanded twice, once to count its slots and once as the stored format. Commas inside
// the string are harmless, but a bare comma elsewhere in a row would be taken as another macro
// argument.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgRpc::" #name);          \
  const ErrorId MsgRpc::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgRpc::subsystem, sub), text};
#include "clientlib/msgs/msgrpc.def"
#undef MSG
namespace {
constexpr int kMsgRpcSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgrpc.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgRpcSubs), "MsgRpc uses a sub-code twice");
}  // namespace

// The map code's refusals come from this catalog. Map tests compare such a reason with the address
// of MsgDb::TooWild, so a message needs to stay one object with one definition.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgDb::" #name);          \
  const ErrorId MsgDb::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgDb::subsystem, sub), text};
#include "clientlib/msgs/msgdb.def"
#undef MSG
namespace {
constexpr int kMsgDbSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgdb.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgDbSubs), "MsgDb uses a sub-code twice");
}  // namespace

// A worked code: NoSuchChange has sub-code 26 in subsystem 6, and its unique code is 6 * 1024 + 26
// = 6170.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgDm::" #name);          \
  const ErrorId MsgDm::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgDm::subsystem, sub), text};
#include "clientlib/msgs/msgdm.def"
#undef MSG
namespace {
constexpr int kMsgDmSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgdm.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgDmSubs), "MsgDm uses a sub-code twice");
}  // namespace

// Peers recognise some of these messages by number, so changing a sub-code here changes what they
// see. LoginExpired, sub-code 312 in subsystem 7, has to stay 7 * 1024 + 312 = 7480.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgServer::" #name);          \
  const ErrorId MsgServer::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgServer::subsystem, sub), text};
#include "clientlib/msgs/msgserver.def"
#undef MSG
namespace {
constexpr int kMsgServerSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgserver.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgServerSubs), "MsgServer uses a sub-code twice");
}  // namespace

#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgClient::" #name);          \
  const ErrorId MsgClient::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgClient::subsystem, sub), text};
#include "clientlib/msgs/msgclient.def"
#undef MSG
namespace {
constexpr int kMsgClientSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgclient.def"
#undef MSG
};
// This looks at one catalog by itself. Two catalogs given the same subsystem number would pass
// here, and it is the run-time test over AllMessages that notices messages sharing a unique code.
static_assert(DistinctSubCodes(kMsgClientSubs), "MsgClient uses a sub-code twice");
}  // namespace

#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgClientLocal::" #name);          \
  const ErrorId MsgClientLocal::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgClientLocal::subsystem, sub), text};
#include "clientlib/msgs/msgclientlocal.def"
#undef MSG
namespace {
constexpr int kMsgClientLocalSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgclientlocal.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgClientLocalSubs), "MsgClientLocal uses a sub-code twice");
}  // namespace

// Subsystem 17 puts these unique codes at 17 * 1024 = 17408 and up, so ExtCodingErr with sub-code
// 8 is 17416.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgScript::" #name);          \
  const ErrorId MsgScript::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgScript::subsystem, sub), text};
#include "clientlib/msgs/msgscript.def"
#undef MSG
namespace {
constexpr int kMsgScriptSubs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgscript.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgScriptSubs), "MsgScript uses a sub-code twice");
}  // namespace

// MsgDm2 is checked separately from MsgDm, so the two may reuse a sub-code as long as their
// subsystem numbers differ.
#define MSG(name, sub, severity, generic, text)                                              \
  static_assert(ValidFields(sub, severity, generic), "bad fields: MsgDm2::" #name);          \
  const ErrorId MsgDm2::name = {                                                              \
      ErrorId::Pack(severity, generic, ErrorId::CountSlots(text), MsgDm2::subsystem, sub), text};
#include "clientlib/msgs/msgdm2.def"
#undef MSG
namespace {
constexpr int kMsgDm2Subs[] = {
#define MSG(name, sub, severity, generic, text) sub,
#include "clientlib/msgs/msgdm2.def"
#undef MSG
};
static_assert(DistinctSubCodes(kMsgDm2Subs), "MsgDm2 uses a sub-code twice");
}  // namespace

namespace msgs {
namespace {

// A third pass over the tables, storing the address of each record defined above along with its
// printable names. A new catalog needs its own section here besides its definitions and sub-code
// check. Leaving the section out still compiles, and the tests that walk this list would then pass
// over that catalog without a word.
const CatalogEntry kAll[] = {
#define MSG(name, sub, severity, generic, text) {"MsgOs", #name, &MsgOs::name},
#include "clientlib/msgs/msgos.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgSupp", #name, &MsgSupp::name},
#include "clientlib/msgs/msgsupp.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgRpc", #name, &MsgRpc::name},
#include "clientlib/msgs/msgrpc.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgDb", #name, &MsgDb::name},
#include "clientlib/msgs/msgdb.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgDm", #name, &MsgDm::name},
#include "clientlib/msgs/msgdm.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgServer", #name, &MsgServer::name},
#include "clientlib/msgs/msgserver.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgClient", #name, &MsgClient::name},
#include "clientlib/msgs/msgclient.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgClientLocal", #name, &MsgClientLocal::name},
#include "clientlib/msgs/msgclientlocal.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgScript", #name, &MsgScript::name},
#include "clientlib/msgs/msgscript.def"
#undef MSG
#define MSG(name, sub, severity, generic, text) {"MsgDm2", #name, &MsgDm2::name},
#include "clientlib/msgs/msgdm2.def"
#undef MSG
};

}  // namespace

// The span refers to the static array itself, so nothing is copied and it stays valid for as long
// as the program runs.
std::span<const CatalogEntry> AllMessages() { return kAll; }

}  // namespace msgs
