/*
 * Opens a library, lets the caller's resolver look up entry points, and returns the first failure
 * as text; the handle is never closed, so resolved pointers stay valid.
 */
#include "core/utils/late_library.h"

#include <fmt/format.h>

namespace utils {

std::string LoadLibrary(const char* soname, const char* what, const std::function<void(LibrarySymbols&)>& resolve) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    return fmt::format("cannot load {} {}: {}", what, soname, error ? error : "unknown error");
  }
  LibrarySymbols symbols(library);
  resolve(symbols);
  if (!symbols.ok()) return fmt::format("{} {} lacks {}", what, soname, symbols.missing());
  return {};
}

}  // namespace utils
