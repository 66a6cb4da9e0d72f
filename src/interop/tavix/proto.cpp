// The protobuf forms of the response and result records. Every message field
// bears the name of the record field it comes from, so one walk over the
// record's declaration fills any of them: texts, booleans and whole numbers
// copied unchanged, nested records as nested messages (always set, also when
// empty), lists element by element in order.
#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "core/messages/messages.h"
#include "interop/tavix/records.h"

namespace tavix {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

template <class T>
void fillMessage(const T& record, Message* message);

struct ProtoFiller {
  Message* message;

  template <class T>
  void operator()(std::string_view name, std::string_view, const T& value, unsigned = builtins::kNoFlags) {
    const FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(std::string(name));
    // Every field has its namesake in the schema (the records' tests hold
    // each of them to it).
    if (field) set(field, value);
  }

  void set(const FieldDescriptor* field, const std::string& value) {
    message->GetReflection()->SetString(message, field, value);
  }
  void set(const FieldDescriptor* field, bool value) { message->GetReflection()->SetBool(message, field, value); }
  void set(const FieldDescriptor* field, int64_t value) { message->GetReflection()->SetInt64(message, field, value); }
  void set(const FieldDescriptor* field, const std::vector<std::string>& values) {
    for (const std::string& value : values) message->GetReflection()->AddString(message, field, value);
  }
  void set(const FieldDescriptor* field, const std::vector<repo::VersionExchange>& exchanges) {
    for (const repo::VersionExchange& exchange : exchanges) {
      message->GetReflection()->AddMessage(message, field)->CopyFrom(messages::ToProto(exchange));
    }
  }
  template <builtins::Record R>
  void set(const FieldDescriptor* field, const std::vector<R>& records) {
    for (const R& record : records) fillMessage(record, message->GetReflection()->AddMessage(message, field));
  }
  template <builtins::Record R>
  void set(const FieldDescriptor* field, const R& record) {
    fillMessage(record, message->GetReflection()->MutableMessage(message, field));
  }
};

template <class T>
void fillMessage(const T& record, Message* message) {
  ProtoFiller filler{message};
  builtins::VisitFields(record, filler);
}

template <class M, class T>
M convert(const T& record) {
  M message;
  fillMessage(record, &message);
  return message;
}

}  // namespace

#define TAVIX_TO_PROTO(Record)                                                                          \
  protoapi::Proto##Record Record::ToProto() const { return convert<protoapi::Proto##Record>(*this); }

TAVIX_TO_PROTO(Q7FileResponse)
TAVIX_TO_PROTO(Q7ChangesResponse)
TAVIX_TO_PROTO(Q7ClientsResponse)
TAVIX_TO_PROTO(Q7StreamResponse)
TAVIX_TO_PROTO(Q7DepotResponse)
TAVIX_TO_PROTO(Q7SyncFileResponse)
TAVIX_TO_PROTO(Q7ResolveResponse)
TAVIX_TO_PROTO(Q7ResolvePreviewResponse)
TAVIX_TO_PROTO(Q7LockResponse)
TAVIX_TO_PROTO(Q7ReopenResponse)
TAVIX_TO_PROTO(Q7RevertResponse)
TAVIX_TO_PROTO(Q7OpenedResponse)
TAVIX_TO_PROTO(Q7FstatResponseOtherOpen)
TAVIX_TO_PROTO(Q7FstatResponse)
TAVIX_TO_PROTO(Q7InfoResponse)
TAVIX_TO_PROTO(Q7TicketFileEntry)
TAVIX_TO_PROTO(Q7ServerInfo)
TAVIX_TO_PROTO(CmdLogin)
TAVIX_TO_PROTO(CmdGetEnvs)
TAVIX_TO_PROTO(CmdGetLock)
TAVIX_TO_PROTO(CmdGetLocks)
TAVIX_TO_PROTO(CmdCreateLockFailedLock)
TAVIX_TO_PROTO(CmdCreateLock)
TAVIX_TO_PROTO(CmdRemoveLock)
TAVIX_TO_PROTO(CmdRemoveReadonly)
TAVIX_TO_PROTO(CmdRelease)
TAVIX_TO_PROTO(CmdResolve)
TAVIX_TO_PROTO(CmdCheckout)
TAVIX_TO_PROTO(CmdUpdateChangelist)
TAVIX_TO_PROTO(CmdReconcileVersionFiles)
TAVIX_TO_PROTO(CmdReconcileVersion)
TAVIX_TO_PROTO(CmdSubmitChangelist)
TAVIX_TO_PROTO(CmdSync)
TAVIX_TO_PROTO(CmdFetchSync)
TAVIX_TO_PROTO(CmdGetChangelist)
TAVIX_TO_PROTO(CmdGetChangelists)
TAVIX_TO_PROTO(CmdGetClients)
TAVIX_TO_PROTO(CmdGetDepots)
TAVIX_TO_PROTO(CmdGetStreams)
TAVIX_TO_PROTO(CmdGetTickets)
TAVIX_TO_PROTO(CmdGetConflicts)
TAVIX_TO_PROTO(CmdGetQ7Fstat)
TAVIX_TO_PROTO(CmdGetOpened)
TAVIX_TO_PROTO(CmdGetInfo)
TAVIX_TO_PROTO(CmdQ7Servers)

#undef TAVIX_TO_PROTO

}  // namespace tavix
