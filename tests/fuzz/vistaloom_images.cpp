// Pictures from outside the thumbnail service: PNG and JPEG decoding with
// its size caps, the header check before a file is read, the EXIF
// orientation and the turn it asks for, the emblem blend over a decoded folder picture, and the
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
  osview::Decoded jpeg = osview::DecodeJpeg(bytes, 64, &jpegInfo);
  int orientation = osview::JpegOrientation(bytes);
  if (orientation < 1 || orientation > 8) __builtin_trap();
  if (jpeg.image) {
    osview::Image upright = osview::Orient(osview::ScaleToFit(*jpeg.image, 16), orientation);
    if (upright.pixels.size() != size_t(upright.width) * upright.height * 4) __builtin_trap();
  }
  osview::ReadAt read = [bytes](int64_t offset, size_t length) {
    if (offset < 0 || size_t(offset) >= bytes.size()) return std::string();
    return std::string(bytes.substr(size_t(offset), length));
  };
  if (auto header = osview::ReadPictureHeader(read)) (void)osview::DecodeMemory(*header, 64);
  static const std::string emblem = osview::EncodePng(osview::Image::Blank(3, 3)).value();
  (void)osview::OverlayImage(bytes, emblem, 0, 10);
  (void)osview::OverlayImage(emblem, bytes, -10, 10);

  static const std::string asset = fuzz::Scratch() + "/fuzz.uasset";
  fuzz::WriteFile(asset, bytes);
  (void)service::ExtractImageFromUasset(asset, service::RequestContext{});
  return 0;
}
