// The loader table: picture makers by file extension, filled once before
// serving (built-in asset loaders first, then plug-ins, a later entry
// replacing an earlier one) and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace service {

// What a request task hands to a loader: whether the client is still there.
struct RequestContext {
  std::function<bool()> clientGone;  // may be empty: the client never goes
};

// True when the client has closed its connection; loaders call it between
// stages and give up when it is.
bool CheckIfConnIsAborted(const RequestContext& context);

struct LoaderResult {
  std::string bytes;
  std::string error;     // non-empty: this loader has no picture
  std::string mimetype;  // when set, replaces the entry's declared type
};

struct Loader {
  std::string mimetype;  // empty: sniffed from the bytes
  std::function<LoaderResult(const std::string& path, const RequestContext& context)> loader;
  std::function<std::string(const std::string& path)> fallback;  // may be empty
  std::string fallbackMimetype;                                  // empty: mimetype stays
};

// Keys are extensions with their leading dot, compared exactly.
using LoaderTable = std::map<std::string, Loader>;

// The extension of a path: from the last "." after the last "/" to the end,
// or empty when the last element holds no dot.
std::string PathExtension(const std::string& path);

}  // namespace service
