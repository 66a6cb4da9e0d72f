/*
 * Lays an emblem over a base picture and encodes the result as PNG, and uses that to build a set
 * of folder images. The plain document and folder pictures come from the thumbnail lookup; the
 * folder picture has to be ready before the emblems are blended onto it. Failures travel as error
 * text, and an empty string from the generator means success.
 */
#include "vistaloom/osview/overlay.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "vistaloom/osview/icons.h"
#include "vistaloom/osview/image.h"
#include "vistaloom/osview/os_thumbnail.h"

namespace osview {

namespace {

// The offsets count from the centred position: a 64-pixel emblem on a 256-pixel base with dx 40
// starts at x = 96 + 40 = 136. Parts outside the base are clipped.
void blend(Image& base, const Image& emblem, int dx, int dy) {
  int x0 = (base.width - emblem.width) / 2 + dx;
  int y0 = (base.height - emblem.height) / 2 + dy;
  for (int i = 0; i < emblem.height; ++i) {
    int y = y0 + i;
    if (y < 0 || y >= base.height) continue;
    for (int j = 0; j < emblem.width; ++j) {
      int x = x0 + j;
      if (x < 0 || x >= base.width) continue;
      uint8_t* target = base.At(x, y);
      const uint8_t* source = emblem.At(j, i);
      float s = float(source[3]) / 255.0f;
      float t = float(target[3]) / 255.0f;
      // Emblem value 200 at alpha 128 over 100 gives about 100.4 + 49.8, stored as 150.
      for (int c = 0; c < 3; ++c) target[c] = uint8_t(float(source[c]) * s + float(target[c]) * (1 - s));
      target[3] = uint8_t((t * (1 - s) + s) * 255.0f);
    }
  }
}

}  // namespace

OverlayResult OverlayImage(std::string_view base, std::string_view emblem, int dx, int dy) {
  OverlayResult result;
  PngDecodeResult decodedBase = DecodePngRows(base, true);
  if (!decodedBase.image) {
    result.error = decodedBase.error;
    return result;
  }
  PngDecodeResult decodedEmblem = DecodePngRows(emblem, false);
  if (!decodedEmblem.image) {
    result.error = decodedEmblem.error;
    return result;
  }
  blend(*decodedBase.image, *decodedEmblem.image, dx, dy);
  // The base's profile goes into the output; the emblem's is not used.
  std::optional<std::string> png = EncodePngRows(*decodedBase.image, decodedBase.profile, false);
  if (!png) {
    result.error = "failed to encode final PNG to memory";
    return result;
  }
  result.png = std::move(*png);
  return result;
}

std::string GenerateOverlayImages(const std::string& tempDir, FolderImages* images) {
  std::string dummy = tempDir + "/dummy-XXXXXX";
  // mkstemp writes the real name into the buffer, so dummy names the created file afterwards. If
  // it fails, the document image is left as it was.
  int fd = mkstemp(dummy.data());
  if (fd >= 0) {
    images->genericDocumentImg = GetThumbnailFromOs(dummy, 256);
    close(fd);
    unlink(dummy.c_str());
  }
  images->genericDirImg = GetThumbnailFromOs(tempDir, 256);

  struct Row {
    Image (*draw)();
    int dx;
    std::string* out;
  };
  const Row rows[] = {
      {DrawUpEmblem, kUpEmblemOffsetX, &images->upDirWithOverlayImg},
      {DrawProductEmblem, kProductEmblemOffsetX, &images->q7DirWithOverlayImg},
      {DrawGitEmblem, kGitEmblemOffsetX, &images->gitDirWithOverlayImg},
  };
  for (const Row& row : rows) {
    std::optional<std::string> emblem = EncodePng(row.draw());
    if (!emblem) return "cannot encode a built-in emblem";
    // Each emblem goes onto the untouched folder picture, so they do not accumulate. A failure
    // returns at once, leaving later outputs unset.
    OverlayResult blended = OverlayImage(images->genericDirImg, *emblem, row.dx, kEmblemOffsetY);
    if (blended.png.empty()) return blended.error.empty() ? "overlayImage() returned null output" : blended.error;
    *row.out = std::move(blended.png);
  }
  return "";
}

}  // namespace osview
