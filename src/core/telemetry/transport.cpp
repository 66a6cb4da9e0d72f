// The HTTP transport: events queue in memory and one background thread posts
// them, in order, to the endpoint. Sending never blocks the run for long: the
// queue is bounded, every request has a time limit, and shutting down aborts a
// request in flight.
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/builtins/throw.h"
#include "core/telemetry/client.h"

namespace telemetry {
namespace {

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
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  CURL* curl = curl_easy_init();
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
    Error err = curl ? post(curl, body) : builtins::Throw("cannot start the report client");
    {
      std::lock_guard lock(mu_);
      inFlight_ = false;
      if (err && !failure_) failure_ = err;
      // Once a delivery failed, what is queued would fail the same way.
      if (err) queue_.clear();
    }
    changed_.notify_all();
  }
  if (curl) curl_easy_cleanup(curl);
}

int HttpTransport::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpTransport*>(self)->stopping_.load() ? 1 : 0;
}

size_t discardResponse(char*, size_t size, size_t count, void*) { return size * count; }

Error HttpTransport::post(CURL* curl, const std::string& body) {
  curl_easy_reset(curl);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tavix");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardResponse);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    return builtins::Throwf("cannot send a report to {}: {}", EndpointForDisplay(endpoint_), curl_easy_strerror(code));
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
