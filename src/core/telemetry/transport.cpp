// The HTTP transport: events queue in memory and one background thread posts
// them, in order, to the endpoint. Sending never blocks the run for long: the
// queue is bounded, every request has a time limit, and shutting down aborts a
// request in flight.
//
// The HTTP library is loaded with dlopen when the first report is sent:
// reports are off by default, and linking it would make the start-up of every
// command load it and the many libraries under it.
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/builtins/throw.h"
#include "core/telemetry/client.h"
#include "core/utils/late_library.h"

namespace telemetry {
namespace {

constexpr const char* kHttpLibrary = "libcurl.so.4";

// The entry points used.
#define TAVIX_HTTP_ENTRIES(X)          \
  X(globalInit, curl_global_init)      \
  X(easyInit, curl_easy_init)          \
  X(easyCleanup, curl_easy_cleanup)    \
  X(easyReset, curl_easy_reset)        \
  X(easySetopt, curl_easy_setopt)      \
  X(easyPerform, curl_easy_perform)    \
  X(easyGetinfo, curl_easy_getinfo)    \
  X(easyStrerror, curl_easy_strerror)  \
  X(slistAppend, curl_slist_append)    \
  X(slistFreeAll, curl_slist_free_all)

struct HttpApi {
  TAVIX_HTTP_ENTRIES(TAVIX_LIBRARY_MEMBER)
};

// Resolves the entry points and, when all are there, sets up the library's
// global state, once per process on the calling thread.
void resolveHttp(utils::LibrarySymbols& symbols, HttpApi& api) {
  TAVIX_HTTP_ENTRIES(TAVIX_LIBRARY_RESOLVE)
  if (symbols.ok()) api.globalInit(CURL_GLOBAL_DEFAULT);
}

const HttpApi* loadHttpApi(std::string* failure) {
  return utils::LoadLibraryOnce<HttpApi>(kHttpLibrary, "the HTTP library", resolveHttp, failure);
}

constexpr size_t kMaxQueued = 100;
constexpr long kConnectTimeoutMs = 3000;
constexpr long kRequestTimeoutMs = 10000;

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  ~HttpTransport() override;

  bool Send(std::string body) override;
  Error Flush(std::chrono::milliseconds timeout) override;

 private:
  void run();
  Error post(CURL* curl, const std::string& body);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const std::string endpoint_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool inFlight_ = false;
  Error failure_;  // first failed delivery since the last Flush
  std::atomic<bool> stopping_{false};
  // Set before the worker starts.
  const HttpApi* api_ = nullptr;
  std::string loadFailure_;
  std::thread worker_;
};

HttpTransport::~HttpTransport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool HttpTransport::Send(std::string body) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < kMaxQueued || failure_ || stopping_; });
  if (failure_ || stopping_) return false;
  queue_.push_back(std::move(body));
  if (!worker_.joinable()) {
    // The library's global state (and OpenSSL's under it) belongs to the
    // thread that sends first, never to the worker that may outlive it.
    api_ = loadHttpApi(&loadFailure_);
    worker_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  return true;
}

Error HttpTransport::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool drained = changed_.wait_for(lock, timeout, [&] { return (queue_.empty() && !inFlight_) || failure_; });
  Error failure = std::move(failure_);
  failure_ = Error();
  if (failure) return failure;
  if (!drained) {
    return builtins::Throwf("reports to {} were not delivered within {} ms", EndpointForDisplay(endpoint_),
                            timeout.count());
  }
  return {};
}

void HttpTransport::run() {
  CURL* curl = api_ ? api_->easyInit() : nullptr;
  while (true) {
    std::string body;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (stopping_) break;
      body = std::move(queue_.front());
      queue_.pop_front();
      inFlight_ = true;
    }
    Error err = curl ? post(curl, body)
                     : builtins::Throw(loadFailure_.empty() ? "cannot start the report client" : loadFailure_);
    {
      std::lock_guard lock(mu_);
      inFlight_ = false;
      if (err && !failure_) failure_ = err;
      // Once a delivery failed, what is queued would fail the same way.
      if (err) queue_.clear();
    }
    changed_.notify_all();
  }
  if (curl) api_->easyCleanup(curl);
}

int HttpTransport::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpTransport*>(self)->stopping_.load() ? 1 : 0;
}

size_t discardResponse(char*, size_t size, size_t count, void*) { return size * count; }

Error HttpTransport::post(CURL* curl, const std::string& body) {
  const HttpApi& http = *api_;
  http.easyReset(curl);
  curl_slist* headers = http.slistAppend(nullptr, "Content-Type: application/json");
  http.easySetopt(curl, CURLOPT_URL, endpoint_.c_str());
  http.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  http.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  http.easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  http.easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  http.easySetopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  http.easySetopt(curl, CURLOPT_USERAGENT, "tavix");
  http.easySetopt(curl, CURLOPT_HTTPHEADER, headers);
  http.easySetopt(curl, CURLOPT_POSTFIELDS, body.data());
  http.easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  http.easySetopt(curl, CURLOPT_WRITEFUNCTION, discardResponse);
  http.easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  http.easySetopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  http.easySetopt(curl, CURLOPT_XFERINFODATA, this);
  CURLcode code = http.easyPerform(curl);
  long status = 0;
  http.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  http.slistFreeAll(headers);
  if (code != CURLE_OK) {
    return builtins::Throwf("cannot send a report to {}: {}", EndpointForDisplay(endpoint_), http.easyStrerror(code));
  }
  if (status < 200 || status > 299) {
    return builtins::Throwf("the report service at {} answered {}", EndpointForDisplay(endpoint_), status);
  }
  return {};
}

}  // namespace

std::unique_ptr<Transport> NewHttpTransport(std::string endpoint) {
  return std::make_unique<HttpTransport>(std::move(endpoint));
}

}  // namespace telemetry
