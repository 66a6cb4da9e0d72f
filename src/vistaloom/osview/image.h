// Pixel images and the PNG and JPEG codecs the thumbnail service uses.
//
// Every decoder reads images from outside (workspace files, the thumbnail
// cache, asset packages), so each one checks the declared width, height and
// pixel count against the limits below before it allocates anything: a small
// file that claims a huge picture is refused, never expanded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace osview {

inline constexpr int64_t kMaxImageSide = 32768;
inline constexpr int64_t kMaxImagePixels = 40'000'000;  // 160 MB of RGBA

// True when a picture of this size may be decoded.
bool SizeAllowed(int64_t width, int64_t height);

// The processor time one decode may spend. A picture within the size limits
// decodes in a fraction of this; a file made to take longer (deflate streams
// that expand without end, endless scans) is given up as undecodable.
inline constexpr std::chrono::milliseconds kDecodeProcessorTime{5000};

// A point in the processor time of the thread that makes it: decoders check
// it between rows and passes.
class ProcessorDeadline {
 public:
  explicit ProcessorDeadline(std::chrono::nanoseconds budget);
  bool Passed() const;
  // What is left of the budget; 0 once it passed.
  std::chrono::nanoseconds Left() const;

 private:
  int64_t until_;  // nanoseconds of the thread's processor clock
};

// 8-bit straight-alpha RGBA, rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 4 bytes

  static Image Blank(int width, int height);
  static Image Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  uint8_t* At(int x, int y) { return reinterpret_cast<uint8_t*>(pixels.data()) + (size_t(y) * width + x) * 4; }
  const uint8_t* At(int x, int y) const {
    return reinterpret_cast<const uint8_t*>(pixels.data()) + (size_t(y) * width + x) * 4;
  }
};

// What a PNG stored before it was expanded to RGBA; some callers treat the
// kinds differently.
struct PngInfo {
  int colorType = 0;  // PNG colour type as stored
  int bitDepth = 0;
  bool hasTrns = false;
  int64_t consumed = 0;  // bytes of the input up to and including IEND
  // Bytes the PNG library allocated during the decode, in all: chunks that
  // the picture does not need are skipped, never inflated, so this stays
  // near the size of a few rows whatever the file carries besides.
  int64_t libraryBytes = 0;
};

struct Decoded {
  std::optional<Image> image;
  std::string error;  // set when image is empty
};

bool IsPng(std::string_view data);
bool IsJpeg(std::string_view data);

// Decodes any PNG to RGBA. Bytes after the end chunk are ignored; info, when
// given, tells what the file held. Ancillary chunks are skipped unread
// (only the colour profile is kept, when asked for); a decode that spends
// more than `processorTime` fails.
Decoded DecodePng(std::string_view data, PngInfo* info = nullptr,
                  std::chrono::nanoseconds processorTime = kDecodeProcessorTime);

// An embedded ICC colour profile (the iCCP chunk), kept when a picture is
// decoded and written again.
struct ColorProfile {
  std::string name;
  int compression = 0;
  std::string data;
};

// The full result of the PNG decoder: the image, one pointer per row into
// it, what the file stored and its colour profile when asked for. The error
// texts name the failing step ("invalid PNG signature or buffer", "libpng
// error during PNG decoding", ...).
struct PngDecodeResult {
  std::optional<Image> image;
  std::vector<unsigned char*> rows;
  PngInfo info;
  ColorProfile profile;
  std::string error;
};
PngDecodeResult DecodePngRows(std::string_view data, bool keepProfile,
                              std::chrono::nanoseconds processorTime = kDecodeProcessorTime);

// Encodes RGBA as PNG, with the colour profile when it has a name and data.
// A compression level below 0 is zlib's default.
std::optional<std::string> EncodePngRows(const Image& image, const ColorProfile& profile, bool dropOpaqueAlpha,
                                         int compressionLevel = -1);

// Encodes `height` copies of the one-row image `row` as a PNG (as
// EncodePngRows without a profile), without making the taller image: every
// row after the first is the same, so the whole is small. Nothing when the
// result would exceed `maxBytes`.
std::optional<std::string> EncodePngRowRepeated(const Image& row, int height, bool dropOpaqueAlpha, size_t maxBytes);

// Thumbnails are made per request: a quick zlib level costs a few percent in
// size and saves most of the encoding time.
inline constexpr int kFastCompression = 2;

// Encodes RGBA as PNG. With dropOpaqueAlpha an image without any transparent
// pixel is written as plain RGB, which is smaller.
std::optional<std::string> EncodePng(const Image& image, bool dropOpaqueAlpha = false);

// What a PNG or JPEG declares about itself, read from its first bytes.
struct PictureHeader {
  enum class Kind { Png, Jpeg } kind = Kind::Png;
  int64_t width = 0;
  int64_t height = 0;
  int components = 0;        // JPEG only
  bool progressive = false;  // JPEG only: every coefficient is kept until the end
};

// Reads `length` bytes at `offset` of a picture; fewer at its end or on a
// failure.
using ReadAt = std::function<std::string(int64_t offset, size_t length)>;

// The header of a PNG (its IHDR) or of a JPEG (its frame header, found by
// walking at most a few hundred segments); nothing for other data. Only the
// bytes the header needs are read, so a large file can be refused unread.
std::optional<PictureHeader> ReadPictureHeader(const ReadAt& read);

// The memory a decode of such a picture takes at its peak (the picture, and
// for a progressive JPEG its coefficients), for a thumbnail of `fitWithin`.
int64_t DecodeMemory(const PictureHeader& header, int fitWithin);

// The DCT scaling (1/1 to 1/8) that makes a JPEG of this size just large
// enough for fitWithin; 1 when fitWithin is 0 or less.
int JpegScaleDenominator(int64_t width, int64_t height, int fitWithin);

// A progressive JPEG with more scans than this is refused: each scan is a
// pass over all its coefficients, and encoders write ten to twenty.
inline constexpr int kMaxJpegScans = 32;

// The EXIF orientation (1 to 8) of a JPEG, from its APP1 segment; 1 when it
// has none or it cannot be read.
int JpegOrientation(std::string_view data);

// The image turned and mirrored as an EXIF orientation says, so that it
// shows upright (5 to 8 exchange width and height).
Image Orient(const Image& image, int orientation);

struct JpegInfo {
  int components = 0;
  int64_t consumed = 0;  // bytes of the input up to the end marker
};

// Decodes a JPEG to RGBA. When fitWithin is above 0 the decoder's DCT scaling
// is used to produce the smallest image that is still at least fitWithin on
// its longer side, which makes large photos cheap to thumbnail. A decode
// that spends more than `processorTime` fails.
Decoded DecodeJpeg(std::string_view data, int fitWithin = 0, JpegInfo* info = nullptr,
                   std::chrono::nanoseconds processorTime = kDecodeProcessorTime);

std::optional<std::string> EncodeJpeg(const Image& image, int quality);

// Scales down with a box filter so the image fits in a square of side
// `size`, keeping its aspect ratio; a smaller image is returned unchanged.
Image ScaleToFit(const Image& image, int size);

}  // namespace osview
