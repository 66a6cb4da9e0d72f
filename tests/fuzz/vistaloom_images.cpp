// Pictures from outside the thumbnail service: PNG and JPEG decoding with
// its size caps, the emblem blend over a decoded folder picture, and the
// search for a picture embedded in an asset package.
#include "fuzz.h"
#include "vistaloom/osview/image.h"
#include "vistaloom/osview/overlay.h"
#include "vistaloom/service/loaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  osview::PngInfo info;
  osview::Decoded png = osview::DecodePng(bytes, &info);
  if (png.image && size_t(info.consumed) > size) __builtin_trap();
  osview::JpegInfo jpegInfo;
  (void)osview::DecodeJpeg(bytes, 64, &jpegInfo);
  static const std::string emblem = osview::EncodePng(osview::Image::Blank(3, 3)).value();
  (void)osview::OverlayImage(bytes, emblem, 0, 10);
  (void)osview::OverlayImage(emblem, bytes, -10, 10);

  static const std::string asset = fuzz::Scratch() + "/fuzz.uasset";
  fuzz::WriteFile(asset, bytes);
  (void)service::ExtractImageFromUasset(asset, service::RequestContext{});
  return 0;
}
