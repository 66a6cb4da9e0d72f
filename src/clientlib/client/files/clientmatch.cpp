// Similarity match: which of several local files is most like, line by
// line, a file the server sends? The server finds moved files that were
// also edited this way.
//
// The received file goes to a global temporary file (the Diff form of the
// open), the candidates named at the open are kept in the handle's match
// dictionary, the close compares them, and the acknowledgement sends the
// result and drops the handle. Every candidate is confined to the
// workspace like any other path the server names before it is read.
#include <algorithm>
#include <memory>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/client/clientservice.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/diff/diffan.h"
#include "clientlib/diff/diffsp.h"
#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strdict.h"

namespace {

// What a candidate shares with the received file.
struct Likeness {
  LineNo common = 0;  // lines in common runs
  LineNo lastEnd = 0; // the furthest end, in the received file, of a run
};

// Compares the candidate at path with the received sequence; false when the
// candidate cannot be read (it is then skipped).
bool Compare(Client *client, ClientFile *cf, Sequence *received,
             const DiffFlags &flags, const StrPtr &path, Likeness *out) {
  Error e;
  FileSysType kind = cf->Type();
  std::unique_ptr<FileSys> candidate(
      ClientSvc::FileAt(client, path, kind, ClientSvc::ThroughHeld, &e));
  if (!candidate)
    return false;
  clientServiceRace("match-read");
  candidate->SetContentCharSetPriv(cf->Written()->GetContentCharSetPriv());
  Sequence local(candidate.get(), flags, &e);
  if (e.Test())
    return false;
  DiffAnalyze analysis(received, &local);
  for (Snake *s = analysis.GetSnake(); s; s = s->next) {
    if (s->u <= s->x)
      continue;
    out->common += s->u - s->x;
    out->lastEnd = std::max(out->lastEnd, s->u);
  }
  return true;
}

} // namespace

void clientOpenMatch(Client *client, ClientFile *cf, Error *e) {
  StrPtr *fromFile = client->GetVar("fromFile", e);
  StrPtr *key = client->GetVar("key", e);
  if (e->Test())
    return;
  auto dict = std::make_unique<StrBufDict>();
  dict->SetVar("fromFile", *fromFile);
  dict->SetVar("key", *key);
  if (StrPtr *flags = client->GetVar("diffFlags"))
    dict->SetVar("diffFlags", *flags);
  for (int i = 0;; ++i) {
    StrPtr *index = client->GetVar("index", i);
    StrPtr *toFile = client->GetVar("toFile", i);
    if (!index || !toFile)
      break;
    dict->SetVar("index", i, *index);
    dict->SetVar("toFile", i, *toFile);
  }
  cf->matchDict = std::move(dict);
}

void clientCloseMatch(Client *client, ClientFile *cf, Error *e) {
  StrBufDict *dict = cf->matchDict.get();
  if (!dict) {
    e->Set(MsgSupp::NoParm) << "clientCloseMatch";
    return;
  }
  DiffFlags flags;
  flags.Init(dict->GetVar("diffFlags"));
  Sequence received(cf->Written(), flags, e);
  if (e->Test())
    return;
  int best = -1;
  Likeness bestLikeness;
  LineNo lastEnd = 0;
  for (int i = 0; StrPtr *toFile = dict->GetVar("toFile", i); ++i) {
    Likeness l;
    if (!Compare(client, cf, &received, flags, *toFile, &l))
      continue;
    lastEnd = std::max(lastEnd, l.lastEnd);
    if (l.common > bestLikeness.common) {
      best = i;
      bestLikeness = l;
    }
  }
  if (best < 0)
    return;
  // Copies: setting a variable may move the dictionary's storage.
  StrBuf index(*dict->GetVar("index", best));
  StrBuf toFile(*dict->GetVar("toFile", best));
  dict->SetVar("index", index);
  dict->SetVar("toFile", toFile);
  dict->SetVar("lower", static_cast<long long>(bestLikeness.common));
  dict->SetVar("upper", static_cast<long long>(lastEnd) + 1);
}

void clientAckMatch(Client *client, Error *e) {
  StrPtr *handle = client->GetVar("handle", e);
  StrPtr *confirmVar = client->GetVar("confirm", e);
  if (e->Test())
    return;
  StrBuf confirm(*confirmVar);
  auto *cf = dynamic_cast<ClientFile *>(client->GetHandlers()->Get(handle, e));
  if (e->Test())
    return;
  // Dropped whatever the outcome: the handle ends with its answer.
  std::unique_ptr<ClientFile> owned(cf);
  StrBufDict *dict = cf ? cf->matchDict.get() : nullptr;
  StrPtr *fromFile = dict ? dict->GetVar("fromFile") : nullptr;
  StrPtr *key = dict ? dict->GetVar("key") : nullptr;
  if (!fromFile || !key) {
    e->Set(MsgSupp::NoParm) << "fromFile/key";
    return;
  }
  client->SetVar("fromFile", *fromFile);
  client->SetVar("key", *key);
  StrPtr *toFile = dict->GetVar("toFile");
  StrPtr *index = dict->GetVar("index");
  StrPtr *lower = dict->GetVar("lower");
  StrPtr *upper = dict->GetVar("upper");
  if (toFile && index && lower && upper) {
    client->SetVar("toFile", *toFile);
    client->SetVar("index", *index);
    client->SetVar("lower", *lower);
    client->SetVar("upper", *upper);
  }
  client->Confirm(&confirm);
}
