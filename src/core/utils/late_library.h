// Shared libraries loaded with dlopen the first time a command needs them.
//
// A library that only some commands use (HTTP for reports, the SVG
// rasteriser, the XML parser) is not linked: every start of the program would
// load it and the libraries under it. Its entry points are resolved into a
// table of typed function pointers once per process, and it stays loaded.
#pragma once

#include <dlfcn.h>

#include <functional>
#include <mutex>
#include <string>

namespace utils {

// Resolves entry points of a loaded library; the first one missing is kept.
class LibrarySymbols {
 public:
  explicit LibrarySymbols(void* library) : library_(library) {}

  template <class F>
  void operator()(const char* symbol, F& entry) {
    entry = reinterpret_cast<F>(dlsym(library_, symbol));
    if (!entry && missing_.empty()) missing_ = symbol;
  }
  bool ok() const { return missing_.empty(); }
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

// A table is listed once, as X(member, symbol) pairs, and both its members
// and their lookups are made from that list:
//
//   #define XML_ENTRIES(X) X(freeDoc, xmlFreeDoc) X(docGetRootElement, xmlDocGetRootElement)
//   struct XmlApi { XML_ENTRIES(TAVIX_LIBRARY_MEMBER) };
//   void resolveXml(utils::LibrarySymbols& symbols, XmlApi& api) { XML_ENTRIES(TAVIX_LIBRARY_RESOLVE) }
//
// The members have names of their own: a library may define a call of an
// entry point as a macro (libcurl's type checks do), which a member of the
// same name would expand.
#define TAVIX_LIBRARY_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
#define TAVIX_LIBRARY_RESOLVE(member, symbol) symbols(#symbol, api.member);

// Loads `soname` and runs `resolve` over it; empty when every entry point was
// found, else the reason, naming the library as "<what> <soname>".
std::string LoadLibrary(const char* soname, const char* what, const std::function<void(LibrarySymbols&)>& resolve);

// The table `Api` of the library, filled by `resolve` on the first call in
// the process (which may also set the library up once every entry point is
// found). Null when the library cannot be loaded or lacks an entry point,
// with the reason in `failure`.
template <class Api>
const Api* LoadLibraryOnce(const char* soname, const char* what, void (*resolve)(LibrarySymbols&, Api&),
                           std::string* failure) {
  static Api api;
  static std::string why;
  static std::once_flag once;
  std::call_once(once, [&] { why = LoadLibrary(soname, what, [&](LibrarySymbols& symbols) { resolve(symbols, api); }); });
  if (!why.empty()) {
    *failure = why;
    return nullptr;
  }
  return &api;
}

}  // namespace utils
