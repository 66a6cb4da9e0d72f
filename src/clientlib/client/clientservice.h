// The functions the server calls on the client during a command.
//
// `clientDispatch` maps each function name to its handler; a connection
// adds it to its dispatcher after the message layer's own table, so its
// "protocol" and "release" rows replace the layer's. Every handler takes the
// connection and an error object and returns nothing: a failure it handles
// itself goes to the command's user (`Client::OutputError`); one it leaves
// in the error object (a missing required variable, a fatal fault) makes
// the dispatcher call "errorHandler", which ends the command.
//
// A function the table does not name ends the command with the message
// layer's fatal "unregistered" error, never with silence.
#pragma once

#include "clientlib/rpc/rpcservice.h"

class Client;
class Error;

extern const RpcDispatch clientDispatch[];

// Number of rows of clientDispatch (without its end marker).
constexpr int ClientDispatchRows = 53;

// Dialog and output (clientdialog.cpp).
void clientEditData(Client* client, Error* e);
void clientInputData(Client* client, Error* e);
void clientPrompt(Client* client, Error* e);
void clientErrorPause(Client* client, Error* e);
void clientHandleError(Client* client, Error* e);
void clientMessage(Client* client, Error* e);
void clientOutputError(Client* client, Error* e);
void clientOutputInfo(Client* client, Error* e);
void clientOutputText(Client* client, Error* e);
void clientOutputBinary(Client* client, Error* e);
void clientFstatInfo(Client* client, Error* e);
void clientFstatPartial(Client* client, Error* e);
void clientProgress(Client* client, Error* e);
void clientPing(Client* client, Error* e);
void clientOpenUrl(Client* client, Error* e);
void clientProtocol(Client* client, Error* e);
void clientFatalError(Client* client, Error* e);
void clientRelease(Client* client, Error* e);
void clientSyncTrigger(Client* client, Error* e);

// Files, transfers, reconcile, merges, authentication and trust
// (file writes in clientwrite.cpp, similarity match in clientmatch.cpp,
// file checks in clientcheck.cpp, reconcile in clientreconcile.cpp, alt-sync in
// clientaltsync.cpp, authentication in clientauth.cpp, trust in
// clienttrust.cpp).
void clientOpenFile(Client* client, Error* e);
void clientWriteFile(Client* client, Error* e);
void clientChunkMap(Client* client, Error* e);
void clientWriteFileChunks(Client* client, Error* e);
void clientCloseFile(Client* client, Error* e);
void clientAckMatch(Client* client, Error* e);
void clientDeleteFile(Client* client, Error* e);
void clientChmodFile(Client* client, Error* e);
void clientCheckFile(Client* client, Error* e);
void clientConvertFile(Client* client, Error* e);
void clientReconcileEdit(Client* client, Error* e);
void clientMoveFile(Client* client, Error* e);
void clientActionResolve(Client* client, Error* e);
void clientOpenMerge(Client* client, Error* e);
void clientWriteMerge(Client* client, Error* e);
void clientCloseMerge(Client* client, Error* e);
void clientReceiveFiles(Client* client, Error* e);
void clientSendFile(Client* client, Error* e);
void clientReconcileAdd(Client* client, Error* e);
void clientReconcileFlush(Client* client, Error* e);
void clientExactMatch(Client* client, Error* e);
void clientWriteVarPartial(Client* client, Error* e);
void clientAltSync(Client* client, Error* e);
void clientAck(Client* client, Error* e);
void clientCrypto(Client* client, Error* e);
void clientSetPassword(Client* client, Error* e);
void clientSingleSignon(Client* client, Error* e);
// The local "trust" command, served without the server, and its help.
void clientTrust(Client* client, Error* e);
void clientTrustHelp(Error* e);
