/*
 * Tells loaders whether a request's client has gone and cuts extensions from paths.
 */
#include "vistaloom/service/loaders.h"

namespace service {

bool CheckIfConnIsAborted(const RequestContext& context) { return context.clientGone && context.clientGone(); }

std::string PathExtension(const std::string& path) {
  // Scanning backwards, "/a.b/c" meets its slash first and gives "", while "x.tar.gz" gives ".gz".
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') return "";
    if (path[i] == '.') return path.substr(i);
  }
  return "";
}

}  // namespace service
