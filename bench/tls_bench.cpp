// Bytes per second through this library's TLS transport: one connection on
// loopback, TLS 1.3 with AES-GCM, the server side sending SIZE bytes (default
// 1 GiB) that the client reads. Both ends are in this process, one thread
// each. Credentials are made in a temporary folder at start.
//
//   tls_bench [MiB]        prints one line: "tls_bench: N MiB in S s = R MiB/s"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/net/netssl.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

int Fail(const char* what, const Error& e) {
  StrBuf text;
  e.Fmt(text);
  fprintf(stderr, "tls_bench: %s: %s\n", what, text.Text());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = argc > 1 ? atoll(argv[1]) : 1024;
  long long total = mib << 20;
  char tmpl[] = "/tmp/tls_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 0700);
  Error e;
  {
    NetSslCredentials gen(false);
    StrBuf d(dir.c_str());
    gen.SetSslDir(&d);
    gen.GenerateCredentials(&e);
    if (e.Test()) return Fail("credentials", e);
  }
  setenv("Q7SSLDIR", dir.c_str(), 1);
  q7tunable.Set("ssl.tls.version.min=13,ssl.tls.version.max=13,ssl.client.tls.version.min=13");
  std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create("ssl:127.0.0.1:0", &e));
  ep->Listen(&e);
  if (e.Test()) return Fail("listen", e);
  std::string port = std::string("ssl:") + ep->GetListenAddress(2)->Text();

  Error se;
  std::thread sender([&] {
    Error ae;
    std::unique_ptr<NetTransport> t(ep->Accept(nullptr, &ae));
    if (!t) return;
    std::vector<char> block(1 << 20, 'x');
    for (long long sent = 0; sent < total && !se.Test(); sent += static_cast<long long>(block.size()))
      t->Send(block.data(), static_cast<int>(block.size()), &se);
    char c;
    t->Receive(&c, 1, &ae);  // until the client has read everything and closed
  });
  std::unique_ptr<NetEndPoint> cep(NetEndPoint::Create(port.c_str(), &e));
  std::unique_ptr<NetTransport> client(cep->Connect(&e));
  if (!client) return Fail("connect", e);
  std::vector<char> buf(1 << 20);
  auto start = std::chrono::steady_clock::now();
  long long got = 0;
  Error re;
  while (got < total) {
    int n = client->Receive(buf.data(), static_cast<int>(buf.size()), &re);
    if (n <= 0) break;
    got += n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->Close();
  sender.join();
  unlink((dir + "/privatekey.txt").c_str());
  unlink((dir + "/certificate.txt").c_str());
  rmdir(dir.c_str());
  if (re.Test()) return Fail("receive", re);
  if (se.Test()) return Fail("send", se);
  printf("tls_bench: %lld MiB in %.2f s = %.0f MiB/s\n", got >> 20, secs, static_cast<double>(got) / (1 << 20) / secs);
  return got == total ? 0 : 1;
}
