// The services through which the server talks to the user and steers the
// connection: output relays, messages, prompts, form edits, input, progress,
// ping, the protocol reply, the fatal-error and release handlers, opening a
// web address and the zero-sync trigger.
//
// Every value the server sends is checked before use: a missing required
// variable is the fatal MsgSupp::NoParm (left for the dispatcher), a
// number that is not one or is out of range is MsgClient::BadServerValue,
// shown to the user; nothing a server sends sizes an allocation beyond
// what it already sent, except the ping payload, which is capped.
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "clientlib/client/client.h"
#include "clientlib/client/clienthelpers.h"
#include "clientlib/client/clientscript.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/transdict.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgdm.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/handlers.h"
#include "clientlib/support/mangle.h"
#include "clientlib/support/strdict.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/runcommand.h"

namespace {

// The largest ping payload a server can ask for.
constexpr int64_t kMaxPingPayload = 1000000;

// A record half gathered by clientFstatPartial is dropped by the services that begin here, so its
// fields can't leak into a later record. The fstat services don't call this, since they would lose
// the parts they are adding to.
void Start(Client* client) {
  client->FstatPartialClear();
  client->NewHandler();
}

// A fatal error stays in e for the dispatcher to act on. Showing it here as well would report it
// twice.
void ReportUnlessFatal(Client* client, Error* e) {
  if (e->Test() && !e->IsFatal()) client->OutputError(e);
}

// A decimal value in [lo, hi]; otherwise MsgClient::BadServerValue in e.
bool ReadNumber(const StrPtr& value, const char* var, int64_t lo, int64_t hi, int64_t* out, Error* e) {
  int64_t v = 0;
  // Text that looks numeric but that Atoi64 refuses gets the same "not a number" report as plain
  // letters.
  if (!value.IsNumeric() || !StrPtr::Atoi64(value.Text(), &v)) {
    e->Set(MsgClient::BadServerValue) << var << "not a number";
    return false;
  }
  // Both ends are allowed. With a bound of INT_MAX, 2147483647 passes and 99999999999 is refused.
  // Since out is written only on success, a caller's default survives a bad value.
  if (v < lo || v > hi) {
    e->Set(MsgClient::BadServerValue) << var << "out of range";
    return false;
  }
  *out = v;
  return true;
}

// An optional decimal value; a bad one is shown to the user and yields
// false.
bool OptionalNumber(Client* client, const char* var, int64_t lo, int64_t hi, int64_t* out) {
  StrPtr* value = client->GetVar(var);
  // An absent variable is no error: nothing is shown and out keeps the caller's value.
  if (!value) return false;
  // The error is local, so a bad optional value is shown but the service goes on with its other
  // work and its own e stays clear.
  Error e;
  if (ReadNumber(*value, var, lo, hi, out, &e)) return true;
  client->OutputError(&e);
  return false;
}

// The question-mark view over the translating one, when translation is on.
std::unique_ptr<StrDict> QuesView(Client* client) {
  // Without translation GetTranslated returns the client itself, which is no TransDict, so this
  // test must come before the cast. Callers take the null result as a sign to read the client
  // directly.
  if (client->GetTranslated() == client) return nullptr;
  return std::unique_ptr<StrDict>(static_cast<TransDict*>(client->GetTranslated())->CreateErrorOutputDict());
}

// Answers the server with a call of func that carries back every variable
// it sent (the server keeps its state of the dialog in them); a variable
// the answer sets itself goes once, with the answer's value.
void Answer(Client* client, const StrBuf& func, std::initializer_list<const char*> answered = {}) {
  // This drops what the server sent under these names, not what the service has just set:
  // clientEditData sets "compare" before calling here, and its value still goes out. Callers pass
  // func as their own copy, not as a pointer into the received variables.
  for (const char* var : answered) client->RemoveVar(var);
  client->Confirm(&func);
}

// A progress display kept under the server's handle between messages.
class ProgressHandle : public LastChance {
 public:
  // With this flag set, releasing the handlers deletes the handle and with it the display, which
  // covers a server that stops before it sends "done".
  explicit ProgressHandle(ClientProgress* p) : progress(p) { deleteOnRelease = 1; }
  ~ProgressHandle() override { delete progress; }
  ClientProgress* progress;
};

}  // namespace

// Writes the server's text to a temporary file, lets the user edit it and reads it back. Success
// answers through "confirm" and a failure through "decline". Either may be absent, and then the
// edit still takes place but nothing is sent.
void clientEditData(Client* client, Error* e) {
  StrPtr* data = client->GetVar("data", e);
  if (!data) return;
  StrPtr* confirm = client->GetVar("confirm");
  StrPtr* decline = client->GetVar("decline");
  bool compare = client->GetVar("compare") != nullptr;
  ClientUser* ui = client->GetUi();

  // Declared outside the block because the answer needs it after the file is gone. If the edit
  // fails it stays empty, and the decline carries empty "data".
  StrBuf edited;
  {
    std::unique_ptr<FileSys> f(ui->File(FST_UNICODE));
    f->SetContentCharSetPriv(client->ContentCharset());
    f->SetDeleteOnClose();
    f->MakeGlobalTemp();
    // The server's text is the user's alone, answer or not: made
    // exclusively, readable by the user only.
    f->Perms(FPM_RWO);
    f->Translator(client->GetFromTransDialog());
    f->WriteFile(data, e);
    if (!e->Test()) ui->Edit(f.get(), e);
    // Reading back converts the opposite way, from the user's charset to the server's, so the
    // converter must be changed between the two passes.
    f->Translator(client->GetToTransDialog());
    if (!e->Test()) f->ReadFile(&edited, e);
  }

  StrPtr* reply = e->Test() ? decline : confirm;
  if (reply) {
    StrBuf func(*reply);
    // The test is on whether the server sent "compare", not on its value. It must precede any
    // change to "data", because data points at the server's text. A failed edit compares as "diff"
    // unless the server's text was empty too.
    if (compare) client->SetVar("compare", edited == *data ? "same" : "diff");
    client->SetVar("data", edited);
    Answer(client, func, {"compare"});
  }
  // Shown after the decline has been sent, so the server gets its answer whatever the user object
  // does with the error.
  if (e->Test()) client->OutputError(e);
}

void clientInputData(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* confirm = client->GetVar("confirm", e);
  if (!confirm) return;
  StrBuf func(*confirm);
  StrBuf input;
  client->GetUi()->InputData(&input, e);
  // On a failed read nothing is sent, and the error stays in e for the caller.
  if (e->Test()) return;
  client->GetTranslated()->SetVar("data", input);
  Answer(client, func);
}

void clientPrompt(Client* client, Error* e) {
  Start(client);
  Error readError;
  // Kept apart from e because a missing "data" isn't yet a failure: the question may come as a
  // marshalled message instead. The error moves into e only if there is no message either.
  StrPtr* data = client->GetTranslated()->GetVar("data", &readError);
  StrPtr* confirmVar = client->GetVar("confirm", e);
  bool truncate = client->GetVar("truncate") != nullptr;
  bool noEcho = client->GetVar("noecho") != nullptr;
  StrPtr* digest = client->GetVar("digest");
  StrPtr* mangle = client->GetVar("mangle");
  StrPtr* user = client->GetVar("user");

  Error msg;
  std::unique_ptr<StrDict> ques;
  if (!e->Test() && !data) {
    ques = QuesView(client);
    msg.UnMarshall1(ques ? *ques : static_cast<StrDict&>(*client));
    if (msg.GetErrorCount() == 0 && readError.Test()) *e = readError;
  }
  if (e->Test()) {
    ReportUnlessFatal(client, e);
    return;
  }
  StrBuf confirm(*confirmVar);
  // Filled in both cases, since the search for "pass" further down needs the text even when the
  // user object is given the message itself.
  StrBuf promptText;
  if (data)
    promptText.Set(*data);
  else
    msg.Fmt(promptText);

  // A prompt that asks to be answered with the last answer ("noprompt") is
  // asked like any other: resending what was typed for an earlier question,
  // perhaps the password of a login challenge, would hand it to whatever the
  // server asks now.
  ClientUser* ui = client->GetUi();
  // Only a digest with a value counts as a challenge. For example, digest "C0FFEE" gives
  // PROMPT_CHALLENGE, an empty digest stays PROMPT_PLAIN, and mangle without any digest gives
  // PROMPT_SCRAMBLED.
  ClientUser::PromptUse use = ClientUser::PROMPT_PLAIN;
  if (digest && digest->Length())
    use = ClientUser::PROMPT_CHALLENGE;
  else if (mangle && !digest)
    use = ClientUser::PROMPT_SCRAMBLED;
  ui->SetPromptContext(use, client->GetConnectedPort());
  StrBuf answer;
  if (data) {
    ui->Prompt(promptText, answer, noEcho, e);
  } else {
    ui->Prompt(&msg, answer, noEcho, e);
  }
  // Reset before the error test, so a prompt that fails can't leave its context behind for the
  // next one.
  ui->SetPromptContext(ClientUser::PROMPT_PLAIN, StrRef::Null());
  if (e->Test()) {
    Wipe(answer);
    return;
  }

  const int level = client->GetServerProtocol();
  // An empty answer skips this branch even when a digest was asked for, and goes back as empty
  // text rather than as the digest of nothing.
  if ((mangle || digest) && answer.Length()) {
    // The digest depends on the exact bytes, so the answer is first put into the server's charset.
    // If the conversion fails, the bytes stay as typed.
    if (client->GetTranslated() != client) {
      CharSetCvt* cvt = static_cast<TransDict*>(client->GetTranslated())->ToCvt();
      cvt->ResetErr();
      int len = 0;
      if (const char* converted = cvt->FastCvt(answer.Text(), answer.Length(), &len)) answer.Set(converted, len);
    }
    // Counts bytes after the conversion, not characters: "abcdefghijklmnopqrst" becomes
    // "abcdefghijklmnop".
    if (truncate && answer.Length() > 16) {
      answer.SetLength(16);
      answer.Terminate();
    }
    StrBuf result;
    if (digest) {
      Md5Of({&answer}, result);
      // Saved before the token and the address are mixed in. It is the digest of the password
      // alone, which the mangle branch can use for a later prompt.
      if (level >= 20) client->SetSecretKey(result);
      if (digest->Length()) {
        // The digest is built in layers: MD5 of the answer, then MD5 of that with the token, then
        // MD5 of that with the peer address. Each step copies result first, because result is both
        // input and output.
        StrBuf first(result);
        Md5Of({&first, digest}, result);
      }
      if (StrPtr* peer = client->GetPeerAddress(2)) {
        StrBuf address(*peer);
        // The address is sent whenever it is known, but it enters the digest only from level 29.
        client->SetVar("daddr", address);
        if (level >= 29) {
          StrBuf before(result);
          Md5Of({&before, &address}, result);
        }
      }
    } else {
      StrBuf key;
      // The key is the MD5 of mangle, user and, from level 20, the saved secret. With mangle
      // "seed", user "bob" and no secret, it is the MD5 of "seedbob".
      bool useSecret = level >= 20 && client->GetSecretKey().Length();
      StrBuf secret(useSecret ? client->GetSecretKey() : StrRef::Null());
      Md5Of({mangle, user, useSecret ? &secret : nullptr}, key);
      // The key has already been derived from the local copy, so the saved secret can be dropped
      // here without affecting this answer.
      if (useSecret && client->GetVar("data2")) client->ClearSecretKey();
      Mangle().In(answer, key, result, e);
      // Wiped before e is tested, so that the failing path is covered too.
      Wipe(secret);
      if (e->Test()) {
        Wipe(answer);
        return;
      }
    }
    // Set on the client directly, not through the translated view: the conversion has already been
    // done above, on the bytes that were digested.
    client->SetVar("data", result);
  } else {
    StrBuf lowered(promptText);
    StrOps::Lower(lowered);
    // A plain question whose answer looks like a password is answered with its MD5. "Enter
    // PassWord: " matches because the search runs on a lowered copy, and hidden input counts
    // whatever the text says.
    if (answer.Length() && (noEcho || std::strstr(lowered.Text(), "pass"))) {
      StrBuf hashed;
      Md5Of({&answer}, hashed);
      Wipe(answer);
      answer.Set(hashed);
    }
    client->GetTranslated()->SetVar("data", answer);
  }
  Wipe(answer);
  // The view reads through the client's variables, so it goes before Answer starts changing them.
  ques.reset();
  Answer(client, confirm, {"daddr"});
}

void clientErrorPause(Client* client, Error* e) {
  Start(client);
  StrPtr* data = client->GetTranslated()->GetVar("data", e);
  if (!data) return;
  StrBuf text(*data);
  client->GetUi()->ErrorPause(text.Text(), e);
}

void clientHandleError(Client* client, Error* e) {
  Start(client);
  StrPtr* data = client->GetTranslated()->GetVar("data", e);
  if (!data) {
    ReportUnlessFatal(client, e);
    return;
  }
  Error relayed;
  // The whole error arrives packed in "data", unlike clientMessage, which rebuilds it from
  // separate variables.
  relayed.UnMarshall0(*data);
  if (relayed.GetSeverity() > E_WARN) client->CountError();
  client->GetUi()->HandleError(&relayed);
  // Done at any severity here, whereas clientMessage does so only from E_WARN up.
  client->ClearSecretKey();
  client->ClearPBuf();
}

void clientMessage(Client* client, Error*) {
  Start(client);
  std::unique_ptr<StrDict> ques = QuesView(client);
  Error msg;
  msg.UnMarshall1(ques ? *ques : static_cast<StrDict&>(*client));
  // The two thresholds differ on purpose of use: a warning clears the saved secret below but isn't
  // counted as an error, while a failure does both.
  if (msg.GetSeverity() >= E_FAILED) client->CountError();
  client->GetUi()->Message(&msg);
  if (msg.GetSeverity() >= E_WARN) {
    client->ClearSecretKey();
    client->ClearPBuf();
  }
  const ErrorId* first = msg.GetId(0);
  // The message is recognised by subsystem and subcode, not by its text. Without "zerosync" among
  // its variables, the same message is only shown.
  if (first && first->Subsystem() == MsgDm::DomainSave.Subsystem() &&
      first->SubCode() == MsgDm::DomainSave.SubCode() && client->GetVar("zerosync")) {
    Error trigger;
    // Called directly, so the trigger sees this message's variables and can expand names such as
    // %domainName% from them.
    clientSyncTrigger(client, &trigger);
    if (trigger.GetSeverity() >= E_WARN) client->GetUi()->Message(&trigger);
  }
}

void clientOutputError(Client* client, Error* e) {
  Start(client);
  // Counted before "data" is fetched, so an error that arrives without its text still counts. The
  // mere presence of "warning" prevents the count.
  if (!client->GetVar("warning")) client->CountError();
  StrPtr* data = client->GetTranslated()->GetVar("data", e);
  if (!data) {
    ReportUnlessFatal(client, e);
    return;
  }
  client->GetUi()->OutputError(data->Text());
}

void clientOutputInfo(Client* client, Error* e) {
  Start(client);
  StrPtr* levelVar = client->GetVar("level");
  // Only the first character matters, so "12" is level '1'. A missing or empty level is '0'.
  char level = levelVar && levelVar->Length() ? levelVar->Text()[0] : '0';
  StrPtr* data = client->GetTranslated()->GetVar("data", e);
  if (!data) {
    ReportUnlessFatal(client, e);
    return;
  }
  client->GetUi()->OutputInfo(level, data->Text());
}

void clientOutputText(Client* client, Error* e) {
  Start(client);
  StrPtr* trans = client->GetVar("trans");
  // With "trans" set to "no", the text is read from the client itself and reaches the user
  // unconverted.
  StrDict* from = trans && *trans == "no" ? static_cast<StrDict*>(client) : client->GetTranslated();
  StrPtr* data = from->GetVar("data", e);
  if (!data) {
    ReportUnlessFatal(client, e);
    return;
  }
  client->GetUi()->OutputText(data->Text(), data->Length());
}

void clientOutputBinary(Client* client, Error* e) {
  client->FstatPartialClear();
  // Read from the client and not from the translated view, because converting would alter the
  // bytes. The length goes along since the data may hold zeros.
  StrPtr* data = client->GetVar("data", e);
  if (!data) return;
  client->GetUi()->OutputBinary(data->Text(), data->Length());
}

void clientFstatInfo(Client* client, Error*) {
  client->NewHandler();
  // Adds this message's fields to the parts gathered so far and shows them as one record. With no
  // parts waiting, the message is the whole record.
  client->FstatPartialAppend(client->GetTranslated());
  client->GetUi()->OutputStat(client->GetFstatPartial());
  client->FstatPartialClear();
}

void clientFstatPartial(Client* client, Error* e) {
  client->NewHandler();
  client->FstatPartialAppend(client->GetTranslated());
  // A nonzero return means the user object has taken the part itself. Otherwise the parts are kept
  // for clientFstatInfo to finish.
  if (client->GetUi()->OutputStatPartial(client->GetFstatPartial())) {
    client->FstatPartialClear();
    return;
  }
  // A record that is never finished must not grow without end.
  static const Q7TunableRef kLimitMiB("cmd.memory.limit");
  // Widened before the shift so that a large setting doesn't overflow an int. A setting of 2
  // allows 2097152 bytes, and 0 means no limit.
  int64_t limit = static_cast<int64_t>(kLimitMiB.Get()) << 20;
  if (limit && client->FstatPartialBytes() > limit) {
    client->FstatPartialClear();
    e->Set(MsgClient::RecordTooLarge) << kLimitMiB.Get();
  }
}

void clientProgress(Client* client, Error* e) {
  client->NewHandler();
  StrPtr* handleVar = client->GetVar("handle", e);
  if (!handleVar) return;
  StrBuf handleName(*handleVar);
  Handlers* handles = client->GetHandlers();
  // Yields null both for an unknown handle and for one that holds some other kind of handler.
  // Either way the message is taken as the start of a new display, and "type" becomes required.
  auto* handle = dynamic_cast<ProgressHandle*>(handles->Get(&handleName, nullptr));
  ClientProgress* progress = handle ? handle->progress : nullptr;
  if (!progress) {
    StrPtr* typeVar = client->GetVar("type", e);
    if (!typeVar) return;
    int64_t type = 0;
    if (!ReadNumber(*typeVar, "type", INT_MIN, INT_MAX, &type, e)) {
      client->OutputError(e);
      return;
    }
    progress = client->GetUi()->CreateProgress(static_cast<int>(type));
    // The user object may decline to show progress. Nothing is remembered then, so the next
    // message with this handle asks again.
    if (!progress) return;
  }

  if (StrPtr* desc = client->GetVar("desc")) {
    int64_t units = 0;
    OptionalNumber(client, "units", INT_MIN, INT_MAX, &units);
    progress->Description(desc, static_cast<int>(units));
  }
  int64_t value = 0;
  // A bad number is shown and skipped, and the rest of the message still applies.
  if (OptionalNumber(client, "total", INT_MIN, INT_MAX, &value)) progress->Total(value);
  if (OptionalNumber(client, "update", INT_MIN, INT_MAX, &value)) progress->Update(value);

  if (StrPtr* done = client->GetVar("done")) {
    // "0" is passed on as 1, and other numbers as 2.
    progress->Done(done->Atoi() == 0 ? 1 : 2);
    // Deleting the handle deletes its display as well. A display created by this same message has
    // no handle yet and is deleted on its own.
    if (handle)
      delete handle;
    else
      delete progress;
    return;
  }
  if (handle) return;
  auto* fresh = new ProgressHandle(progress);
  handles->Install(&handleName, fresh, e);
  // The new handle already owns the display, so this one delete frees both when the install fails.
  if (e->Test()) delete fresh;
}

void clientPing(Client* client, Error* e) {
  if (e->Test()) return;
  if (client->GetVar("fileSize")) {
    int64_t size = 0;
    // A negative size asks for no payload; a larger one gets the cap.
    if (OptionalNumber(client, "fileSize", INT64_MIN, INT64_MAX, &size) && size >= 0) {
      StrBuf payload;
      // The limit is applied before the narrowing, so the result fits an int: 5000000 becomes
      // 1000000, while 10 stays 10.
      int n = static_cast<int>(size < kMaxPingPayload ? size : kMaxPingPayload);
      std::memset(payload.Alloc(n), 'b', static_cast<size_t>(n));
      client->SetVar("desc", payload);
    }
  }
  // Only these names are sent back, unlike Answer, which returns everything. Each value is copied
  // first because v points into the client's own variables.
  for (const char* var : {"fileSize", "value", "blockCount", "token", "tag", "time"}) {
    if (StrPtr* v = client->GetVar(var)) {
      StrBuf copy(*v);
      client->SetVar(var, copy);
    }
  }
  client->Invoke("dm-Ping");
}

void clientOpenUrl(Client* client, Error* e) {
  StrPtr* url = client->GetVar("url", e);
  if (!url) return;
  // The comparison covers just the length of the constant, so whatever follows the scheme is
  // accepted.
  if (StrRef("http://").SCompareN(*url) != 0 && StrRef("https://").SCompareN(*url) != 0)
    e->Set(MsgClient::InvalidUrl);
  if (!e->Test()) {
    StrBuf address(*url);
    client->GetUi()->HandleUrl(&address);
    return;
  }
  ReportUnlessFatal(client, e);
}

void clientProtocol(Client* client, Error*) {
  int64_t v = 0;
  if (OptionalNumber(client, "xfiles", INT_MIN, INT_MAX, &v)) client->protocolXfiles = static_cast<int>(v);
  // "server2" wins when both are sent. The level stored here decides how clientPrompt builds its
  // digests, at 20 and at 29.
  const char* levelVar = client->GetVar("server2") ? "server2" : "server";
  if (OptionalNumber(client, levelVar, 0, INT_MAX, &v)) client->SetServerProtocol(static_cast<int>(v));
  if (OptionalNumber(client, "security", INT_MIN, INT_MAX, &v)) client->protocolSecurity = static_cast<int>(v);
  client->protocolNocase = client->GetVar("nocase") != nullptr;
  client->protocolUnicode = client->GetVar("unicode") != nullptr;
  // Extensions count as enabled unless the server sends a number that says otherwise. A bad value
  // is shown and leaves the 1 in place.
  client->protocolClientExts = 1;
  if (client->GetVar("extensionsEnabled") &&
      OptionalNumber(client, "extensionsEnabled", INT_MIN, INT_MAX, &v))
    client->protocolClientExts = static_cast<int>(v);
  // Cleared when absent, so that a name from an earlier protocol message can't make clientRelease
  // call it.
  StrPtr* stats = client->GetVar("clientStatsFunc");
  if (stats)
    client->statCallback.Set(*stats);
  else
    client->statCallback.Clear();
}

void clientFatalError(Client* client, Error* e) {
  // Added to the error already in e, so the user sees the cause together with the notice that the
  // connection ends.
  e->Set(MsgClient::Fatal);
  client->CountError();
  client->CountFatal();
  EscapeArguments(e);
  client->GetUi()->HandleError(e);
  client->ClearSecretKey();
  client->ClearPBuf();
  client->SetEndDispatch();
}

void clientRelease(Client* client, Error* e) {
  // The statistics have to go before dispatch is told to end.
  if (client->statCallback.Length()) client->ConditionalInvokeStats(e);
  client->SetEndDispatch();
}

void clientSyncTrigger(Client* client, Error* e) {
  StrPtr* zerosync = client->GetVar("zerosync", e);
  if (!zerosync) {
    ReportUnlessFatal(client, e);
    return;
  }
  if (client->ExtensionsEnabled()) {
    int ran = 0;
    // Extensions come before the user's command. A failure stops here, and if at least one ran,
    // the command is skipped; it runs only when none did.
    ClientScriptAction action = client->GetExtensions()->Run("zeroSync", nullptr, client->GetUi(), true, e, &ran);
    if (e->Test() || action == ClientScriptAction::FAIL) {
      if (e->Test()) client->OutputError(e);
      return;
    }
    if (ran > 0) return;
  }
  const StrPtr& trigger = client->GetSyncTrigger();
  if (trigger == "unset") return;

  // The program word is the user's own text; the server's values fill
  // only the arguments after it, each staying one argument.
  StrBuf words;
  char* vec[1024];
  // Split into words before expansion, so a value with spaces or semicolons can't add words. At
  // most 1024 words are taken.
  int count = StrOps::WordsQ(words, trigger, vec, 1024, e);
  if (e->Test() || count == 0) return;
  RunArgv argv;
  argv.AddArg(vec[0]);
  for (int i = 1; i < count; ++i) {
    StrBuf expanded;
    // An unknown name is left as written, so %missing% reaches the program unchanged.
    StrOps::Expand(expanded, StrRef(vec[i]), *client);
    argv.AddArg(expanded);
  }
  RunCommandIo child;
  StrBuf output;
  child.Run(argv, StrRef::Null(), output, e);
}
