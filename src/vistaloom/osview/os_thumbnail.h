// The system's picture of a file or folder, as PNG bytes.
//
// In order: a thumbnail that the desktop already made in the shared
// thumbnail cache ($XDG_CACHE_HOME/thumbnails, read only, used only while it
// matches the file's modification time and its size class covers the size
// asked for); a PNG or JPEG file decoded directly, scaled down to fit and, for
// a JPEG, turned upright as its EXIF orientation says; and last a folder or document icon drawn at exactly
// the size asked for.
#pragma once

#include <chrono>
#include <string>

namespace osview {

// Sizes below 1 or above 1024 mean 1024.
int ClampThumbnailSize(int size);

// Never fails: a path that is not valid UTF-8 gets the generic document
// icon made once at 256 pixels.
std::string GetThumbnailFromOs(const std::string& path, int size);

// The same, except that when the picture could be decoded but the decodes
// running at once leave no room for it within `patience` (decode_budget.h),
// *busy is set and the result is empty: the caller answers "try again"
// rather than an icon.
std::string GetThumbnailFromOs(const std::string& path, int size, bool* busy, std::chrono::milliseconds patience);

// The thumbnail cache's key of a path: the MD5 of its file URI, in hex.
std::string ThumbnailCacheKey(const std::string& path);

}  // namespace osview
