// The HTTP interface of the thumbnail service, apart from the sockets: one
// request in, one response out. The connection layer (http_server.h) parses
// requests and writes responses; everything a client can observe about
// routing, cross-origin answers, the loopback checks and /get_thumbnail is
// decided here.
//
// Most answers take microseconds (refusals, errors, the precomputed folder
// emblems); making a picture reads files, runs plug-ins and may wait seconds
// for decode memory. Begin answers the quick ones and leaves the slow rest in
// `Response::deferred`, so the connection layer can run it on a thread that
// serves no other connection meanwhile.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vistaloom/osview/overlay.h"
#include "vistaloom/service/loaders.h"

namespace service {

struct Request {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  RequestContext context;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, this response is only a placeholder: the answer is what this
  // returns (it never throws). Holds copies of what it needs from the
  // request and reads the Services, which outlive every request.
  std::function<Response()> deferred;
  // Set on the busy answer of deferred work that found no room in the
  // decode budget: the work waits for room without a thread, and is run
  // again once this says there may be room. The busy answer is sent only
  // when no room came within the patience (ServerLimits::roomPatience).
  std::function<bool()> roomFreed;

  void Set(const std::string& name, const std::string& value);
  void Add(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
  std::string Get(const std::string& name) const;  // first value, or ""
};

// What the handler reads; all of it is complete before serving starts and
// never changed afterwards, so request tasks share it without locks.
struct Services {
  int port = 0;  // the listening port, which the Host header must name
  const LoaderTable* loaders = nullptr;
  const osview::FolderImages* images = nullptr;
};

// Answers one request, leaving slow work in `deferred`. Never throws: a
// failure inside, then or in the deferred work, is answered 500.
Response Begin(const Request& request, const Services& services);

// Answers one request whole: Begin, then its deferred work on this thread,
// again when it waited for room, for up to the decode patience.
Response Handle(const Request& request, const Services& services);

// A JSON error answer {"message":"<text>"} with the given status.
Response MessageResponse(int status, const std::string& text);

// Percent-decoding with query rules ("+" is a space); false with the error
// text when an escape is not "%" and two hexadecimal digits.
bool QueryUnescape(const std::string& text, std::string* out, std::string* error);

// The content type the MIME sniffing rules give for the first 512 bytes.
std::string SniffContentType(const std::string& bytes);

std::string Base64(const std::string& bytes);

}  // namespace service
