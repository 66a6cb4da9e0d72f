/*
 * Loads libssl at run time and fills a table with one typed pointer per listed entry point. The
 * first Load runs Resolve under call_once and keeps either the table or the failure text, so a
 * failed load is not tried again and later callers get the same reason. g_loaded tells Loaded the
 * outcome without going through call_once.
 */
#include "clientlib/net/sslapi.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"

namespace {

const char kLibrary[] = "libssl.so.3";

SslApi g_api;
StrBuf g_why;
std::once_flag g_once;
std::atomic<bool> g_loaded{false};

// Fills g_api; an empty result when every entry point was found, else why not.
// The library stays loaded for the rest of the process.
StrBuf Resolve() {
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    StrBuf why("cannot load the TLS library: ");
    why << (error ? error : kLibrary);
    return why;
  }
  SslApi api;
  const char* missing = nullptr;
  auto resolve = [&](const char* symbol, auto& entry) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, symbol));
    // Only the first missing symbol is remembered for the message, but a single gap is enough to
    // reject the whole table.
    if (!entry && !missing) missing = symbol;
  };
#define TAVIX_SSL_RESOLVE(name) resolve(#name, api.name);
  TAVIX_SSL_ENTRY_POINTS(TAVIX_SSL_RESOLVE)
#undef TAVIX_SSL_RESOLVE
  if (missing) {
    StrBuf why("the TLS library ");
    why << kLibrary << " lacks " << missing;
    return why;
  }
  // Copied only when complete, so after a failure g_api still holds nothing but null pointers.
  g_api = api;
  return StrBuf();
}

}  // namespace

const SslApi* SslApi::Load(StrBuf* why) {
  std::call_once(g_once, [] {
    g_why = Resolve();
    // An empty reason means success. The release store comes after g_api is filled, so a thread
    // that reads true also sees the pointers.
    g_loaded.store(!g_why.Length(), std::memory_order_release);
  });
  if (g_loaded.load(std::memory_order_acquire)) return &g_api;
  if (why) *why = g_why;
  return nullptr;
}

const SslApi* SslApi::Load(const char* service, Error* e) {
  StrBuf why;
  const SslApi* api = Load(&why);
  if (!api) {
    StrBuf text(service);
    text << " (" << why << ")";
    e->Set(MsgRpc::SslCtx) << text;
  }
  return api;
}

const SslApi& SslApi::Get() {
  StrBuf why;
  const SslApi* api = Load(&why);
  if (!api) {
    // Only a loaded library makes the objects whose holders come here.
    fprintf(stderr, "TLS object without the TLS library: %s\n", why.Text());
    abort();
  }
  return *api;
}

bool SslApi::Loaded() { return g_loaded.load(std::memory_order_acquire); }
