// A thumbnail plug-in of the service's own C++ kind: it answers .psd and .cxx
// files with a blue pixel. Built with THROW_IN_INIT it fails while starting
// and would claim .thrown, which no working plug-in claims.
#include <stdexcept>

#include "pixels.h"
#include "vistaloom/plugins/plugin_api.h"

extern "C" __attribute__((visibility("default"))) const uint32_t vistaloom_cxx_plugin_abi = plugins::kCxxPluginAbi;

extern "C" __attribute__((visibility("default"))) void InitPlugin() {
#ifdef THROW_IN_INIT
  throw std::runtime_error("boom");
#endif
}

// The C++ plugin interface hands C++ values across unmangled names: both
// sides are built by the same compiler and standard library.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" __attribute__((visibility("default"))) std::vector<std::string> GetThumbnailHandlers() {
#ifdef THROW_IN_INIT
  return {".thrown"};
#else
  return {".psd", ".cxx"};
#endif
}

extern "C" __attribute__((visibility("default"))) plugins::CxxAnswer ThumbnailHandler(const std::string& path) {
  if (path.find("fail") != std::string::npos) return {"", "asked to fail"};
  return {std::string(reinterpret_cast<const char*>(kBluePixelPng), sizeof kBluePixelPng), ""};
}
