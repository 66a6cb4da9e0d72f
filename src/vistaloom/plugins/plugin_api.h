// What a thumbnail plug-in exports. A plug-in is a shared library named
// "<anything>.linux.x64.tavixplugin" (the words of the operating system and
// architecture it was built for) in the plug-ins folder, one of its
// sub-folders, or beside the vistaloom program.
//
// Native plug-ins (any language with C calling conventions) export:
//
//   void _InitPlugin(void* scratch8);            optional, called once
//   const char** GetThumbnailHandlers(void);     extensions with their dot, ended by NULL
//   const unsigned char* ThumbnailHandler(const char* path, int32_t* length);
//                                                the picture, or NULL; the buffer stays the plug-in's
//
// C++ plug-ins built with the service's own compiler and standard library
// export the marker below with kCxxPluginAbi as its value, and the three
// functions declared in namespace cxx_plugin, with C linkage so they are
// found by name. ThumbnailHandler may be called from many requests at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define VISTALOOM_CXX_PLUGIN_MARKER "vistaloom_cxx_plugin_abi"

namespace plugins {

// Changes whenever the C++ functions' types change; a plug-in with another
// value is treated as having functions of the wrong type.
inline constexpr uint32_t kCxxPluginAbi = 1;

struct CxxAnswer {
  std::string bytes;
  std::string error;  // non-empty: no picture
};

using CxxInitFn = void (*)();
using CxxHandlersFn = std::vector<std::string> (*)();
using CxxThumbnailFn = CxxAnswer (*)(const std::string& path);

}  // namespace plugins
