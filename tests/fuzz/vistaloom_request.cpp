// Requests to the thumbnail service: the first line of the input is the
// target (path and query), the rest the body of a POST; the target is also tried
// as a GET and a preflight. The body also serves as the Origin header.
#include "fuzz.h"
#include "vistaloom/osview/overlay.h"
#include "vistaloom/service/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string target = input.substr(0, newline);
  std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);
  static const service::LoaderTable loaders = [] {
    service::LoaderTable table;
    service::AddBuiltinLoaders(&table);
    return table;
  }();
  static const osview::FolderImages images;
  service::Services services{1, &loaders, &images};
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    service::Request request;
    request.method = method;
    request.target = target;
    request.body = body;
    request.headers["host"] = "127.0.0.1:1";
    request.headers["origin"] = body.substr(0, 40);
    service::Response response = service::Handle(request, services);
    if (response.status == 500) __builtin_trap();
  }
  return 0;
}
