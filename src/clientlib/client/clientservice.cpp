#include "clientlib/client/clientservice.h"

#include "clientlib/client/client.h"

namespace {

// The message layer calls handlers with the connection as an Rpc; every
// connection that installs this table is a Client.
// Only the receive services (which make no links and remove nothing but
// their own temporary files) and the send (which reads, and changes at most
// the sent file's mode) keep the confinement check's remembered folders;
// every other service starts with them forgotten.
template <void (*Handler)(Client*, Error*), bool KeepsFolders = false>
void Adapt(Rpc* rpc, Error* e) {
  auto* client = static_cast<Client*>(rpc);
  if (!KeepsFolders) client->GetConfineCache().Clear();
  Handler(client, e);
}

}  // namespace

const RpcDispatch clientDispatch[] = {
    {"client-OpenFile", Adapt<clientOpenFile, true>},
    {"client-OpenDiff", Adapt<clientOpenFile>},
    {"client-OpenMatch", Adapt<clientOpenFile>},
    {"client-WriteFile", Adapt<clientWriteFile, true>},
    {"client-ChunkMap", Adapt<clientChunkMap>},
    {"client-WriteFileChunks", Adapt<clientWriteFileChunks>},
    {"client-WriteDiff", Adapt<clientWriteFile>},
    {"client-WriteMatch", Adapt<clientWriteFile>},
    {"client-CloseFile", Adapt<clientCloseFile, true>},
    {"client-CloseDiff", Adapt<clientCloseFile>},
    {"client-CloseMatch", Adapt<clientCloseFile>},
    {"client-AckMatch", Adapt<clientAckMatch>},
    {"client-DeleteFile", Adapt<clientDeleteFile>},
    {"client-ChmodFile", Adapt<clientChmodFile>},
    {"client-CheckFile", Adapt<clientCheckFile>},
    {"client-ConvertFile", Adapt<clientConvertFile>},
    {"client-ReconcileEdit", Adapt<clientReconcileEdit>},
    {"client-MoveFile", Adapt<clientMoveFile>},
    {"client-ActionResolve", Adapt<clientActionResolve>},
    {"client-OpenMerge2", Adapt<clientOpenMerge>},
    {"client-OpenMerge3", Adapt<clientOpenMerge>},
    {"client-WriteMerge", Adapt<clientWriteMerge>},
    {"client-CloseMerge", Adapt<clientCloseMerge>},
    {"client-ReceiveFiles", Adapt<clientReceiveFiles>},
    {"client-SendFile", Adapt<clientSendFile, true>},
    {"client-EditData", Adapt<clientEditData>},
    {"client-InputData", Adapt<clientInputData>},
    {"client-ReconcileAdd", Adapt<clientReconcileAdd>},
    {"client-ReconcileFlush", Adapt<clientReconcileFlush>},
    {"client-ExactMatch", Adapt<clientExactMatch>},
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
    {"client-AltSync", Adapt<clientAltSync>},
    {"client-Ack", Adapt<clientAck, true>},
    {"client-Ping", Adapt<clientPing>},
    {"client-Crypto", Adapt<clientCrypto>},
    {"client-SetPassword", Adapt<clientSetPassword>},
    {"client-SSO", Adapt<clientSingleSignon>},
    {"release", Adapt<clientRelease>},
    {"protocol", Adapt<clientProtocol>},
    {"errorHandler", Adapt<clientFatalError>},
    {nullptr, nullptr},
};

static_assert(sizeof(clientDispatch) / sizeof(clientDispatch[0]) == ClientDispatchRows + 1);
