/* The bridge as plain C functions: opaque object pointers, integers and
 * zero-terminated texts, so a caller that knows none of the library's
 * classes can hold a whole server conversation.
 *
 * Ownership:
 * - Texts passed in are only read during the call.
 * - ResultGetString, FmtError, FormatSpec and Q7Identify return a new text
 *   made with malloc; the caller releases it with free.
 * - Every other returned text points into storage of the client object, a
 *   result item or an error; it stays valid until that owner changes it or
 *   is released. The caller never releases it.
 * - Objects come in pairs: NewClientApi/FreeClientApi, MakeError/FreeError,
 *   NewProgress/FreeProgress, NewStrDict/FreeStrDict, ParseSpec/FreeSpecData.
 *   Every release ignores a null pointer.
 * - The result list and everything reachable from its items belong to the
 *   client object: valid until the next Run, a disconnect, a server query
 *   that runs "info", or FreeClientApi.
 * - Installing an adapter does not pass its ownership, except a single
 *   sign-on adapter (see SetSSOHandler).
 */
#ifndef TAVIX_Q7_BRIDGEFLAT_H
#define TAVIX_Q7_BRIDGEFLAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Q7FlatApi Q7FlatApi;
typedef struct Q7FlatError Q7FlatError;
typedef struct Q7FlatResult Q7FlatResult;
typedef struct Q7FlatResults Q7FlatResults;
typedef struct Q7FlatProgress Q7FlatProgress;
typedef struct Q7FlatStrDict Q7FlatStrDict;
typedef struct Q7FlatSpecData Q7FlatSpecData;
typedef struct Q7FlatHandler Q7FlatHandler;
typedef struct Q7FlatSSOHandler Q7FlatSSOHandler;
typedef struct Q7FlatResolveHandler Q7FlatResolveHandler;
typedef struct Q7FlatMapApi Q7FlatMapApi;
typedef struct Q7FlatMergeData Q7FlatMergeData;

/* Object. */
Q7FlatApi* NewClientApi(void);
void FreeClientApi(Q7FlatApi* api);
char* Q7Identify(Q7FlatApi* api);

/* Connection; e may be null. */
int Q7Connect(Q7FlatApi* api, Q7FlatError* e);
int Q7Connected(Q7FlatApi* api);
int Q7Disconnect(Q7FlatApi* api, Q7FlatError* e);

/* Run: the result list, or null when not connected or a run is going on. */
Q7FlatResults* Run(Q7FlatApi* api, const char* command, int argc, char* const* argv);
int ResultCount(Q7FlatApi* api);
/* kind: 0 text, 1 track, 2 dictionary, 3 message, 4 spec. */
int ResultGet(Q7FlatApi* api, int index, int* kind, Q7FlatResult** item);
char* ResultGetString(Q7FlatResult* item);
/* The length of the text ResultGetString gives: binary output may hold NUL
 * bytes, and the copy holds them all. */
int ResultGetStringLength(Q7FlatResult* item);
Q7FlatError* ResultGetError(Q7FlatResult* item);
int ResultGetKeyPair(Q7FlatResult* item, int i, const char** key, const char** value);

/* Messages. */
Q7FlatError* MakeError(void);
void FreeError(Q7FlatError* e);
int GetErrorCount(Q7FlatError* e);
int GetErrorSeverity(Q7FlatError* e);
int GetErrorSeverityI(Q7FlatError* e, int i);
int GetErrorCode(Q7FlatError* e, int i);
char* FmtError(Q7FlatError* e, int i);

/* Settings. */
const char* GetCharset(Q7FlatApi* api);
const char* GetClient(Q7FlatApi* api);
const char* GetCwd(Q7FlatApi* api);
const char* GetHost(Q7FlatApi* api);
const char* GetIgnoreFile(Q7FlatApi* api);
const char* GetLanguage(Q7FlatApi* api);
const char* GetPassword(Q7FlatApi* api);
const char* GetPort(Q7FlatApi* api);
const char* GetUser(Q7FlatApi* api);
const char* GetQ7ConfigFile(Q7FlatApi* api);
void SetClient(Q7FlatApi* api, const char* v);
void SetHost(Q7FlatApi* api, const char* v);
void SetIgnoreFile(Q7FlatApi* api, const char* v);
void SetLanguage(Q7FlatApi* api, const char* v);
void SetPassword(Q7FlatApi* api, const char* v);
void SetPort(Q7FlatApi* api, const char* v);
void SetUser(Q7FlatApi* api, const char* v);
void SetCwd(Q7FlatApi* api, const char* v);
int SetCharset(Q7FlatApi* api, const char* name);
const char* GetProg(Q7FlatApi* api);
void SetProg(Q7FlatApi* api, const char* v);
const char* GetQ7Version(Q7FlatApi* api);
void SetQ7Version(Q7FlatApi* api, const char* v);
void SetTicketFile(Q7FlatApi* api, const char* path);
void SetTrustFile(Q7FlatApi* api, const char* path);
void SetEnviroFile(Q7FlatApi* api, const char* path);
const char* GetEnviroFile(Q7FlatApi* api);
const char* GetTicketFile(Q7FlatApi* api);
const char* GetTrustFile(Q7FlatApi* api);
/* The client object's own settings lookup; SetEnv writes the enviro file
 * and answers 0 when the setting was refused. */
const char* GetEnv(Q7FlatApi* api, const char* name);
int SetEnv(Q7FlatApi* api, const char* name, const char* value);
int GetDebug(Q7FlatApi* api);
void SetDebug(Q7FlatApi* api, int level);
/* The folder the server may read and write files in; nothing outside it. */
void SetClientPath(Q7FlatApi* api, const char* path);
/* Non-zero: the next commands transfer no files, and every file service the
 * server asks for ends the command with an error. */
void RefuseFileServices(Q7FlatApi* api, int refuse);
const char* GetEVar(Q7FlatApi* api, const char* name);
void SetEVar(Q7FlatApi* api, const char* name, const char* value);
void SetProtocol(Q7FlatApi* api, const char* name, const char* value);
void SetVar(Q7FlatApi* api, const char* name, const char* value);
int GetApiLevel(Q7FlatApi* api);
void SetApiLevel(Q7FlatApi* api, int level);
int GetTagged(Q7FlatApi* api);
void SetTagged(Q7FlatApi* api, int on);
int GetStreams(Q7FlatApi* api);
void SetStreams(Q7FlatApi* api, int on);
int GetGraph(Q7FlatApi* api);
void SetGraph(Q7FlatApi* api, int on);
int GetTrack(Q7FlatApi* api);
int SetTrack(Q7FlatApi* api, int on);
int GetMaxResults(Q7FlatApi* api);
void SetMaxResults(Q7FlatApi* api, int n);
int GetMaxScanRows(Q7FlatApi* api);
void SetMaxScanRows(Q7FlatApi* api, int n);
int GetMaxLockTime(Q7FlatApi* api);
void SetMaxLockTime(Q7FlatApi* api, int n);

/* Server facts. */
int Q7ServerLevel(Q7FlatApi* api);
int Q7ServerCaseSensitive(Q7FlatApi* api);
int Q7ServerUnicode(Q7FlatApi* api);
/* 1 when the connection's ignore rules reject the path. */
int IsIgnored(Q7FlatApi* api, const char* path);

/* Saved input. A secret line answers only a login challenge; with
 * askTerminal set, a prompt that no saved line answers is asked on the
 * terminal, naming the server. */
void ResetInput(Q7FlatApi* api);
void AppendInput(Q7FlatApi* api, const char* text);
void AppendSecretInput(Q7FlatApi* api, const char* text);
void SetPromptTerminal(Q7FlatApi* api, int askTerminal);

/* Specs: forms by the definition of their spec type, the one the server
 * sent with the last form of that type on this connection, else the
 * built-in one. Null when there is no definition or the form does not fit
 * it; the ...WithError forms say why in e. */
Q7FlatSpecData* ParseSpec(Q7FlatApi* api, const char* type, const char* form);
Q7FlatSpecData* ParseSpecWithError(Q7FlatApi* api, const char* type, const char* form, Q7FlatError* e);
char* FormatSpec(Q7FlatApi* api, const char* type, Q7FlatStrDict* dict);
char* FormatSpecWithError(Q7FlatApi* api, const char* type, Q7FlatStrDict* dict, Q7FlatError* e);
/* The i-th pair of the form's fields (list lines as tag and line number). */
int SpecDataGetKeyPair(Q7FlatSpecData* spec, int i, const char** key, const char** value);
void FreeSpecData(Q7FlatSpecData* spec);

/* Dictionaries that keep copies of their names and values. */
Q7FlatStrDict* NewStrDict(void);
void FreeStrDict(Q7FlatStrDict* dict);
void StrDictSetKeyPair(Q7FlatStrDict* dict, const char* key, const char* value);
int StrDictGetKeyPair(Q7FlatStrDict* dict, int i, const char** key, const char** value);

/* Progress: callbacks get the adapter as their first argument. */
typedef void (*Q7ProgressInitFn)(Q7FlatProgress* ctx, int type);
typedef void (*Q7ProgressDescFn)(Q7FlatProgress* ctx, const char* text, int units);
typedef void (*Q7ProgressTotalFn)(Q7FlatProgress* ctx, int64_t total);
typedef void (*Q7ProgressUpdateFn)(Q7FlatProgress* ctx, int64_t position);
typedef void (*Q7ProgressDoneFn)(Q7FlatProgress* ctx, int failed);
Q7FlatProgress* NewProgress(Q7ProgressInitFn init, Q7ProgressDescFn desc, Q7ProgressTotalFn total,
                            Q7ProgressUpdateFn update, Q7ProgressDoneFn done, void* context);
void* ProgressContext(Q7FlatProgress* p);
void FreeProgress(Q7FlatProgress* p);
void SetProgress(Q7FlatApi* api, Q7FlatProgress* p);
Q7FlatProgress* GetProgress(Q7FlatApi* api);

/* Output handler: each callback answers 0 to keep the output as a result
 * item, 1 when it handled it, 2 to drop it and stop the command (the client
 * object then starts a fresh conversation). The dictionary and spec data a
 * callback gets live only during the call. */
typedef int (*Q7HandleBinaryFn)(Q7FlatHandler* ctx, const char* bytes, int length);
typedef int (*Q7HandleMessageFn)(Q7FlatHandler* ctx, Q7FlatError* e);
typedef int (*Q7HandleStatFn)(Q7FlatHandler* ctx, Q7FlatStrDict* dict);
typedef int (*Q7HandleTextFn)(Q7FlatHandler* ctx, const char* text);
typedef int (*Q7HandleTrackFn)(Q7FlatHandler* ctx, const char* text);
typedef int (*Q7HandleSpecFn)(Q7FlatHandler* ctx, Q7FlatSpecData* spec);
Q7FlatHandler* NewHandler(Q7HandleBinaryFn bin, Q7HandleMessageFn msg, Q7HandleStatFn stat, Q7HandleTextFn text,
                          Q7HandleTrackFn track, Q7HandleSpecFn spec, void* context);
void* HandlerContext(Q7FlatHandler* h);
void FreeHandler(Q7FlatHandler* h);
void SetHandler(Q7FlatApi* api, Q7FlatHandler* h);
Q7FlatHandler* GetHandler(Q7FlatApi* api);

/* Result sink: offered every result as it arrives, before the list keeps
 * it; answers 1 when it used the item up (the list then neither keeps it
 * nor counts it toward cmd.memory.limit), 0 to leave it to the list. index
 * is the item's place among all the run's results, kind as ResultGet. The
 * item lives only during the call; track lines are never offered. A null
 * sink detaches. */
typedef int (*Q7ResultSinkFn)(void* context, int index, int kind, Q7FlatResult* item);
void SetResultSink(Q7FlatApi* api, Q7ResultSinkFn sink, void* context);

/* Written sink: told of every regular file a run is about to put in place,
 * before it replaces anything under its name: its place below the client
 * path, the device and inode it keeps there, the MD5 of its bytes (hex).
 * Called on the thread that runs the command. A null sink detaches. */
typedef void (*Q7WrittenSinkFn)(void* context, const char* path, uint64_t dev, uint64_t ino, const char* md5);
void SetWrittenSink(Q7FlatApi* api, Q7WrittenSinkFn sink, void* context);

/* Single sign-on: the callback answers 0 pass, 1 fail, 2 unset, 3 exit,
 * 4 skip, and may store a reply made with malloc (the bridge frees it).
 * SetSSOHandler hands the adapter to the client object, which frees it
 * (also when another one replaces it); installing none hands it back, and
 * the caller frees it. */
typedef int (*Q7SSOAuthorizeFn)(Q7FlatSSOHandler* ctx, Q7FlatStrDict* vars, int maxLength, char** reply);
Q7FlatSSOHandler* NewSSOHandler(Q7SSOAuthorizeFn authorize, void* context);
void* SSOHandlerContext(Q7FlatSSOHandler* h);
void FreeSSOHandler(Q7FlatSSOHandler* h);
void SetSSOHandler(Q7FlatApi* api, Q7FlatSSOHandler* h);
Q7FlatSSOHandler* GetSSOHandler(Q7FlatApi* api);

/* Resolve: the callback answers 0 quit, 1 skip, 2 merged, 3 edit, 4 theirs,
 * 5 yours (any other answer quits). The merge data lives only during the
 * call. */
typedef int (*Q7ResolveFn)(Q7FlatResolveHandler* ctx, Q7FlatMergeData* data);
Q7FlatResolveHandler* NewResolveHandler(Q7ResolveFn resolve, void* context);
void* ResolveHandlerContext(Q7FlatResolveHandler* h);
void FreeResolveHandler(Q7FlatResolveHandler* h);
void SetResolveHandler(Q7FlatApi* api, Q7FlatResolveHandler* h);
Q7FlatResolveHandler* GetResolveHandler(Q7FlatApi* api);

/* View maps: type 0 include, 1 exclude, 2 overlay, 3 one-to-many; direction
 * 0 left to right, 1 right to left. JoinMapApi and MapApiReverse return new
 * maps (MapApiReverse frees its argument). MapApiTranslate returns a new
 * text, MapApiTranslateArray a new array of count + 1 new texts, the last
 * null; both null when the path is not mapped. */
Q7FlatMapApi* NewMapApi(void);
void FreeMapApi(Q7FlatMapApi* m);
Q7FlatMapApi* JoinMapApi(Q7FlatMapApi* m1, Q7FlatMapApi* m2);
void MapApiInsert(Q7FlatMapApi* m, const char* left, const char* right, int type);
void MapApiClear(Q7FlatMapApi* m);
int MapApiCount(Q7FlatMapApi* m);
Q7FlatMapApi* MapApiReverse(Q7FlatMapApi* m);
const char* MapApiLhs(Q7FlatMapApi* m, int i);
const char* MapApiRhs(Q7FlatMapApi* m, int i);
int MapApiType(Q7FlatMapApi* m, int i);
char* MapApiTranslate(Q7FlatMapApi* m, const char* path, int direction);
char** MapApiTranslateArray(Q7FlatMapApi* m, const char* path, int direction, int* count);

/* Merge data readers; null (or 0) when asked about the other kind of
 * resolve, or for a file that does not exist. */
const char* MergeDataGetYourName(Q7FlatMergeData* m);
const char* MergeDataGetTheirName(Q7FlatMergeData* m);
const char* MergeDataGetBaseName(Q7FlatMergeData* m);
const char* MergeDataGetYourPath(Q7FlatMergeData* m);
const char* MergeDataGetTheirPath(Q7FlatMergeData* m);
const char* MergeDataGetBasePath(Q7FlatMergeData* m);
const char* MergeDataGetResultPath(Q7FlatMergeData* m);
int MergeDataGetMergeHint(Q7FlatMergeData* m);
int MergeDataRunMergeTool(Q7FlatMergeData* m);
int MergeDataGetActionResolveStatus(Q7FlatMergeData* m);
int MergeDataGetContentResolveStatus(Q7FlatMergeData* m);
void* MergeDataGetMergeInfo(Q7FlatMergeData* m);
Q7FlatError* MergeDataGetMergeAction(Q7FlatMergeData* m);
Q7FlatError* MergeDataGetYoursAction(Q7FlatMergeData* m);
Q7FlatError* MergeDataGetTheirAction(Q7FlatMergeData* m);
Q7FlatError* MergeDataGetType(Q7FlatMergeData* m);
const char* MergeDataGetString(Q7FlatMergeData* m);

#ifdef __cplusplus
}
#endif

#endif
