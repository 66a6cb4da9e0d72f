// The TLS library's table: loaded by the first TLS set-up and not before, so
// a program that makes no TLS connection never maps libssl.
#include "clientlib/net/sslapi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "clientlib/net/netssl.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"

namespace {

// Ends the process with the first failed check on standard error.
void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "%s\n", what);
  exit(1);
}

}  // namespace

// In a process of its own, so that no earlier test has loaded the library.
TEST(TlsLibrary, LoadedByTheFirstTlsSetUpAndNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Error e;
        {
          NetSslCredentials none(true);
          NetSslTransport neverConnected(-1, false);
        }
        Check(!NetSslTransport::CheckCtxErrors("test", &e) && !e.Test(), "errors reported without the library");
        Check(!SslApi::Loaded(), "loaded without a TLS set-up");

        NetSslTransport client(-1, false);
        client.SslClientInit(&e);
        Check(!e.Test(), "the client's TLS set-up failed");
        Check(SslApi::Loaded(), "not loaded by the client's TLS set-up");
        StrBuf why;
        const SslApi* api = SslApi::Load(&why);
        Check(api && api == &SslApi::Get() && !why.Length(), "no table after loading");
        Check(api->OpenSSL_version_num() >> 28 == OPENSSL_VERSION_NUMBER >> 28, "another major version loaded");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
