// The loader table: picture makers by file extension, filled once before
// serving (built-in asset loaders first, then plug-ins, a later entry
// replacing an earlier one) and only read afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "vistaloom/osview/decode_budget.h"

namespace service {

// What a request task hands to a loader: whether the client is still there.
struct RequestContext {
  std::function<bool()> clientGone;  // may be empty: the client never goes
  // How long a loader waits for room in the shared decode budget before it
  // answers busy. The service waits 0 and runs the request again once there
  // is room, so that no waiting request holds a worker thread.
  std::chrono::milliseconds decodePatience = osview::kDecodePatience;
};

// True when the client has closed its connection; loaders call it between
// stages and give up when it is.
bool CheckIfConnIsAborted(const RequestContext& context);

struct LoaderResult {
  std::string bytes;
  std::string error;     // non-empty: this loader has no picture
  std::string mimetype;  // when set, replaces the entry's declared type
  // With an error: the shared decode budget had no room for the picture. The
  // request is answered as busy, never with the fallback, which the client
  // would keep as the file's picture.
  bool busy = false;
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

namespace service {

// Built-in entries for game-engine files: ".umap" (the level placeholder),
// ".uasset" (the picture embedded in the package, else the asset
// placeholder) and ".uproject" (the project's saved screenshot, else the
// project icon).
void AddBuiltinLoaders(LoaderTable* table);

// At most this much of an asset package, or of a project screenshot, is read.
inline constexpr size_t kAssetScanBytes = 0x300000;

// The picture embedded in an asset package, as PNG or JPEG data with red and
// blue exchanged (the packages store them swapped).
LoaderResult ExtractImageFromUasset(const std::string& path, const RequestContext& context);

// The project's "Saved/AutoScreenshot.png", decoded and written again as a
// PNG; found beneath the project's folder without following links.
LoaderResult ExtractPngFromUproject(const std::string& path, const RequestContext& context);

// The placeholders built into the program.
const std::string& DefaultUassetSvg();
const std::string& DefaultUmapSvg();
const std::string& UprojectIconPng();

}  // namespace service
