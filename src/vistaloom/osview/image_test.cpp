#include "vistaloom/osview/image.h"

#include <gtest/gtest.h>

#include "vistaloom/osview/icons.h"

namespace osview {
namespace {

uint32_t crc(const std::string& bytes);

// A PNG whose header claims the given size, followed by a tiny IDAT: a
// decompression bomb in the making.
std::string pngClaiming(uint32_t width, uint32_t height) {
  std::string png = *EncodePng(Image::Blank(1, 1));
  std::string ihdr = png.substr(12, 17);  // type and data
  for (int i = 0; i < 4; ++i) {
    ihdr[4 + i] = char(width >> (24 - 8 * i));
    ihdr[8 + i] = char(height >> (24 - 8 * i));
  }
  uint32_t sum = crc(ihdr);
  std::string crcBytes;
  for (int i = 0; i < 4; ++i) crcBytes += char(sum >> (24 - 8 * i));
  return png.substr(0, 12) + ihdr + crcBytes + png.substr(33);
}

uint32_t crc(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A JPEG whose frame header claims the given size.
std::string jpegClaiming(uint16_t width, uint16_t height) {
  std::string jpeg = *EncodeJpeg(Image::Blank(8, 8), 90);
  size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(height >> 8);
  jpeg[sof + 6] = char(height & 0xFF);
  jpeg[sof + 7] = char(width >> 8);
  jpeg[sof + 8] = char(width & 0xFF);
  return jpeg;
}

TEST(Image, DecodersRefuseHugeClaimsBeforeAllocating) {
  struct Case {
    const char* name;
    std::string data;
    bool png;
  } cases[] = {
      {"png 100000 x 100000", pngClaiming(100000, 100000), true},
      {"png 30000 x 30000 (over the pixel cap)", pngClaiming(30000, 30000), true},
      {"jpeg 60000 x 60000", jpegClaiming(60000, 60000), false},
      {"jpeg 10000 x 9000 (over the pixel cap)", jpegClaiming(10000, 9000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = c.png ? DecodePng(c.data) : DecodeJpeg(c.data, 256);
    EXPECT_FALSE(decoded.image);
    EXPECT_FALSE(decoded.error.empty());
  }
}

TEST(Image, DamagedDataIsAnErrorNotACrash) {
  std::string png = *EncodePng(DrawFolderIcon(64));
  std::string jpeg = *EncodeJpeg(DrawFolderIcon(64), 90);
  for (size_t cut : {9ul, 40ul, png.size() / 2, png.size() - 13}) {
    EXPECT_FALSE(DecodePng(png.substr(0, cut)).image) << "png cut at " << cut;
  }
  for (size_t cut : {3ul, 30ul, jpeg.size() / 2}) {
    EXPECT_FALSE(DecodeJpeg(jpeg.substr(0, cut)).image) << "jpeg cut at " << cut;
  }
}

TEST(Image, ConsumedBytesEndAtTheImagesLastByte) {
  std::string png = *EncodePng(DrawDocumentIcon(16));
  PngInfo info;
  ASSERT_TRUE(DecodePng(png + "trailing noise", &info).image);
  EXPECT_EQ(info.consumed, int64_t(png.size()));
  std::string jpeg = *EncodeJpeg(DrawDocumentIcon(16), 90);
  JpegInfo jinfo;
  ASSERT_TRUE(DecodeJpeg(jpeg + "trailing noise", 0, &jinfo).image);
  EXPECT_EQ(jinfo.consumed, int64_t(jpeg.size()));
  EXPECT_EQ(jinfo.components, 3);
}

TEST(Image, LargeJpegIsDecodedAtAReducedScale) {
  std::string jpeg = *EncodeJpeg(Image::Blank(2000, 1500), 80);
  Decoded decoded = DecodeJpeg(jpeg, 256);
  ASSERT_TRUE(decoded.image) << decoded.error;
  // 1/4 scale is the smallest that keeps at least 256 pixels on the long side.
  EXPECT_EQ(decoded.image->width, 500);
  EXPECT_EQ(decoded.image->height, 375);
  Image fitted = ScaleToFit(*decoded.image, 256);
  EXPECT_EQ(fitted.width, 256);
  EXPECT_EQ(fitted.height, 192);
}

TEST(Image, ScaleToFitKeepsAspectAndAveragesWithAlpha) {
  Image image = Image::Blank(4, 2);
  // Left half opaque red, right half transparent: the average keeps red.
  for (int y = 0; y < 2; ++y) {
    image.At(0, y)[0] = 255, image.At(0, y)[3] = 255;
    image.At(1, y)[0] = 255, image.At(1, y)[3] = 255;
  }
  Image half = ScaleToFit(image, 2);
  ASSERT_EQ(half.width, 2);
  ASSERT_EQ(half.height, 1);
  EXPECT_EQ(half.At(0, 0)[0], 255);
  EXPECT_EQ(half.At(0, 0)[3], 255);
  EXPECT_EQ(half.At(1, 0)[3], 0);
  EXPECT_EQ(ScaleToFit(image, 8).width, 4) << "small images are not enlarged";
}

TEST(Image, OpaqueImagesMayBeWrittenWithoutAlpha) {
  Image opaque = DrawFolderIcon(8);
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = char(0xFF);
  PngInfo info;
  Decoded back = DecodePng(*EncodePng(opaque, true), &info);
  ASSERT_TRUE(back.image);
  EXPECT_EQ(info.colorType, 2);
  EXPECT_EQ(back.image->pixels, opaque.pixels);
}

TEST(Icons, DrawnAtExactlyTheSizeAsked) {
  for (int size : {1, 17, 256, 1024}) {
    EXPECT_EQ(DrawFolderIcon(size).width, size);
    EXPECT_EQ(DrawDocumentIcon(size).height, size);
  }
  EXPECT_EQ(DrawProjectIcon().width, 512);
  EXPECT_EQ(DrawUpEmblem().width, 100);
}

}  // namespace
}  // namespace osview
