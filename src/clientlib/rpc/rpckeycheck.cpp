/*
 * Decides whether a TLS server's key is accepted, and makes or prints the local credentials. The
 * check looks in the trust file under the server's numeric address, then under its written one: a
 * match ends it, and a conflicting entry ends it with a mismatch. Only when neither form settles
 * the matter can a certificate stand in for an entry. The handshake must come first, since it
 * supplies the fingerprint, and the outcome is reported through the Error alone.
 */
#include "clientlib/rpc/rpckeycheck.h"

#include <cstdio>
#include <cstring>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netsslcredentials.h"
#include "clientlib/net/nettransport.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/ticket.h"
#include "clientlib/support/tunable.h"

namespace {

// These fill the user field of a ticket, so one address can hold both an accepted key and its
// announced successor.
const StrRef kTrusted("**++**");
const StrRef kReplacement("++++++");

StrBuf Lookup(const StrPtr& trustFile, const StrPtr& address, const StrPtr& user) {
  Ticket t(&trustFile);
  const char* v = t.GetTicket(address, user);
  // A missing entry comes back empty, so callers test Length.
  return v ? StrBuf(v) : StrBuf();
}

}  // namespace

void RpcKeyCheck::CheckKnownHost(NetTransport* transport, Error* e, const StrRef& trustFile, const char* debugPrefix) {
  if (!transport) return;
  StrBuf key, encryption;
  transport->GetPeerFingerprint(key);
  transport->GetEncryptionType(encryption);
  NetSslCredentials* credentials = transport->GetPeerCredentials();
  // A cleartext connection has nothing to check (and no need of the peer's
  // address); a TLS connection whose server showed no key is never trusted.
  if (!key.Length() && !credentials && !encryption.Length()) return;
  StrBuf numeric(*transport->GetPeerAddress(2));
  if (!key.Length()) {
    e->Set(MsgRpc::SslNoCredentials);
    e->Set(MsgRpc::HostKeyUnknown) << numeric << "";
    return;
  }
  int validate = q7tunable.GetLevel("ssl.client.cert.validate");
  if (q7debug.GetLevel(DT_RPC) >= 1)
    q7debug.printf("%sChecking host %s pubkey %s\n", debugPrefix, numeric.Text(), key.Text());

  StrBuf written(*transport->GetPeerAddress(6));
  StrBuf trust(trustFile);
  for (const StrBuf* form : {&numeric, &written}) {
    bool mismatch = false;
    StrBuf trusted = Lookup(trust, *form, kTrusted);
    if (trusted.Length()) {
      if (!strcmp(trusted.Text(), key.Text())) return;
      // Not reported yet: the new key may be the announced replacement.
      mismatch = true;
    }
    StrBuf replacement = Lookup(trust, *form, kReplacement);
    if (replacement.Length() && !strcmp(replacement.Text(), key.Text())) {
      Ticket update(&trust);
      update.UpdateTicket(*form, kTrusted, key, 0, e);
      // The old entry is dropped only once the trusted one is written, so a failed write does not
      // lose the key.
      if (!e->Test()) {
        Ticket drop(&trust);
        drop.UpdateTicket(*form, kReplacement, key, 1, e);
      }
      return;
    }
    if (mismatch) {
      e->Set(MsgRpc::HostKeyMismatch) << *form << key;
      return;
    }
  }

  // Level 0 skips certificates; level 1 passes false to ValidateChain and other levels pass true.
  if (credentials && validate != 0 && !credentials->IsSelfSigned()) {
    StrBuf address(*transport->GetPeerAddress(0));
    StrBuf host(*transport->GetPeerAddress(4));
    if (q7debug.GetLevel(DT_RPC) >= 1)
      q7debug.printf("%sChecking host %s/%s cert chain\n", debugPrefix, address.Text(), host.Text());
    credentials->ValidateChain(validate != 1, e);
    // A fatal chain failure is reported alone, while a subject failure falls through and gains
    // HostKeyUnknown.
    if (e->GetSeverity() >= E_FATAL) return;
    credentials->ValidateSubject(&host, &address, e);
    if (!e->Test()) return;
  }
  e->Set(MsgRpc::HostKeyUnknown) << numeric << key;
}

void RpcUtility::Generate(RpcUtilityType type, Error* e) {
  NetSslCredentials credentials(false);
  if (type == Generate_Credentials) {
    credentials.GenerateCredentials(e);
  } else if (type == Generate_Fingerprint) {
    credentials.ReadCredentials(e);
    if (!e->Test() && credentials.GetFingerprint()->Length()) {
      printf("Fingerprint: %s\n", credentials.GetFingerprint()->Text());
      fflush(stdout);
    }
  }
}
