/*
 * Routes the function names a server calls to the handlers that carry them out. The message layer
 * finds a name in clientDispatch and calls the Adapt instance of that row, which turns the generic
 * connection into a Client and then calls the handler. Rows marked true pass a check of the
 * connection first, so the file handlers need not repeat it. The table ends with a null row, and
 * its length is tied to the count the header publishes.
 */
#include "clientlib/client/clientservice.h"

#include "clientlib/client/client.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/support/error.h"

namespace {

// The message layer calls handlers with the connection as an Rpc; every
// connection that installs this table is a Client.
// The file services (everything that reads, writes, lists or checks
// workspace files) are refused outright on a connection whose command
// transfers no files or has no workspace root: the error is fatal, so the
// command ends with it.
template <void (*Handler)(Client*, Error*), bool FileService = false>
void Adapt(Rpc* rpc, Error* e) {
  // An unchecked cast: it holds as long as no other kind of Rpc installs this table.
  auto* client = static_cast<Client*>(rpc);
  // FileService is a compile-time constant, so rows without it skip both tests and work with no
  // workspace root, as prompts and output must.
  if (FileService && (client->FileServicesRefused() || client->GetClientPath().Length() == 0)) {
    StrPtr* func = client->GetVar("func");
    e->Set(MsgClient::NoFileServices) << (func ? *func : StrRef("?"));
    // Returning here keeps the handler from running at all, so nothing on disk or in the
    // connection's handles has been touched.
    return;
  }
  Handler(client, e);
}

}  // namespace

// Several names may share a handler, which can tell them apart by the "func" variable, as
// clientOpenMerge does. A new handler that touches workspace files needs the true argument, or it
// would run without the check. The header must stay included: its extern declaration gives this
// const array external linkage.
const RpcDispatch clientDispatch[] = {
    {"client-OpenFile", Adapt<clientOpenFile, true>},
    {"client-OpenDiff", Adapt<clientOpenFile, true>},
    {"client-OpenMatch", Adapt<clientOpenFile, true>},
    {"client-WriteFile", Adapt<clientWriteFile, true>},
    {"client-ChunkMap", Adapt<clientChunkMap, true>},
    {"client-WriteFileChunks", Adapt<clientWriteFileChunks, true>},
    {"client-WriteDiff", Adapt<clientWriteFile, true>},
    {"client-WriteMatch", Adapt<clientWriteFile, true>},
    {"client-CloseFile", Adapt<clientCloseFile, true>},
    {"client-CloseDiff", Adapt<clientCloseFile, true>},
    {"client-CloseMatch", Adapt<clientCloseFile, true>},
    {"client-AckMatch", Adapt<clientAckMatch, true>},
    {"client-DeleteFile", Adapt<clientDeleteFile, true>},
    {"client-ChmodFile", Adapt<clientChmodFile, true>},
    {"client-CheckFile", Adapt<clientCheckFile, true>},
    {"client-ConvertFile", Adapt<clientConvertFile, true>},
    {"client-ReconcileEdit", Adapt<clientReconcileEdit, true>},
    {"client-MoveFile", Adapt<clientMoveFile, true>},
    {"client-ActionResolve", Adapt<clientActionResolve, true>},
    {"client-OpenMerge2", Adapt<clientOpenMerge, true>},
    {"client-OpenMerge3", Adapt<clientOpenMerge, true>},
    {"client-WriteMerge", Adapt<clientWriteMerge, true>},
    {"client-CloseMerge", Adapt<clientCloseMerge, true>},
    {"client-ReceiveFiles", Adapt<clientReceiveFiles, true>},
    {"client-SendFile", Adapt<clientSendFile, true>},
    {"client-EditData", Adapt<clientEditData>},
    {"client-InputData", Adapt<clientInputData>},
    {"client-ReconcileAdd", Adapt<clientReconcileAdd, true>},
    {"client-ReconcileFlush", Adapt<clientReconcileFlush, true>},
    {"client-ExactMatch", Adapt<clientExactMatch, true>},
    {"client-Prompt", Adapt<clientPrompt>},
    {"client-Progress", Adapt<clientProgress>},
    {"client-ErrorPause", Adapt<clientErrorPause>},
    {"client-HandleError", Adapt<clientHandleError>},
    {"client-Message", Adapt<clientMessage>},
    {"client-OutputError", Adapt<clientOutputError>},
    {"client-OutputInfo", Adapt<clientOutputInfo>},
    {"client-OutputData", Adapt<clientOutputInfo>},
    {"client-OutputText", Adapt<clientOutputText>},
    {"client-OutputBinary", Adapt<clientOutputBinary>},
    {"client-FstatInfo", Adapt<clientFstatInfo>},
    {"client-FstatPartial", Adapt<clientFstatPartial>},
    {"client-OpenUrl", Adapt<clientOpenUrl>},
    {"client-WriteVarPartial", Adapt<clientWriteVarPartial>},
    {"client-AltSync", Adapt<clientAltSync, true>},
    {"client-Ack", Adapt<clientAck>},
    {"client-Ping", Adapt<clientPing>},
    {"client-Crypto", Adapt<clientCrypto>},
    {"client-SetPassword", Adapt<clientSetPassword>},
    {"client-SSO", Adapt<clientSingleSignon>},
    {"release", Adapt<clientRelease>},
    {"protocol", Adapt<clientProtocol>},
    {"errorHandler", Adapt<clientFatalError>},
    {nullptr, nullptr},
};

// The extra one is the null row, so 53 names make 54 entries. Adding or removing a row means
// changing the constant in the header too.
static_assert(sizeof(clientDispatch) / sizeof(clientDispatch[0]) == ClientDispatchRows + 1);
