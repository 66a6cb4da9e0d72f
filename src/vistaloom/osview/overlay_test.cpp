/*
 * Checks the emblem blend pixel by pixel on small made-up pictures, then checks the generated
 * folder pictures. Inputs are filled in memory, encoded and passed to OverlayImage as PNG bytes;
 * the answer is decoded again, so positions, colours and the profile are judged on what a reader
 * of the PNG gets. Pixels are compared as text such as "10,20,30,255", so a mismatch prints all
 * four channels. The last two tests run GenerateOverlayImages on a folder where a file can be
 * created and on one where it cannot.
 */
#include "vistaloom/osview/overlay.h"

#include <gtest/gtest.h>
#include <png.h>

#include "vistaloom/osview/icons.h"
#include "vistaloom/osview/image.h"

namespace osview {
namespace {

Image decode(const std::string& png) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. After
  // a failed decode the caller goes on with an empty Image.
  Decoded decoded = DecodePng(png);
  EXPECT_TRUE(decoded.image) << decoded.error;
  return decoded.image ? *decoded.image : Image{};
}

std::string pixel(const Image& image, int x, int y) {
  const uint8_t* p = image.At(x, y);
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

TEST(Overlay, EmblemIsCentredAndMovedByItsOffsets) {
  std::string base = *EncodePng(Image::Filled(256, 256, 10, 20, 30, 255));
  std::string emblem = *EncodePng(Image::Filled(100, 100, 200, 0, 0, 255));
  // A 100-pixel emblem on 256 pixels starts at (256 - 100) / 2 = 78 and ends at 78 + 99 = 177.
  // With dx -10 that becomes 68 to 167, and the vertical offset of 10 gives rows 88 to 187.
  struct Case {
    int dx, firstColumn, lastColumn;
  } cases[] = {{0, 78, 177}, {-10, 68, 167}};
  for (const Case& c : cases) {
    OverlayResult result = OverlayImage(base, emblem, c.dx, kEmblemOffsetY);
    ASSERT_TRUE(result.error.empty()) << result.error;
    Image out = decode(result.png);
    int firstRow = 78 + kEmblemOffsetY, lastRow = 177 + kEmblemOffsetY;
    SCOPED_TRACE("dx " + std::to_string(c.dx));
    EXPECT_EQ(pixel(out, c.firstColumn, firstRow), "200,0,0,255");
    EXPECT_EQ(pixel(out, c.lastColumn, lastRow), "200,0,0,255");
    // One pixel outside each of the four edges must still be the base, so an emblem shifted or
    // grown by a single pixel fails.
    EXPECT_EQ(pixel(out, c.firstColumn - 1, firstRow), "10,20,30,255");
    EXPECT_EQ(pixel(out, c.lastColumn + 1, lastRow), "10,20,30,255");
    EXPECT_EQ(pixel(out, c.firstColumn, firstRow - 1), "10,20,30,255");
    EXPECT_EQ(pixel(out, c.lastColumn, lastRow + 1), "10,20,30,255");
  }
}

TEST(Overlay, BlendWeighsOnlyTheEmblemsAlpha) {
  // A half-transparent base and an emblem whose columns carry alpha 0, 255
  // and 128.
  Image emblem = Image::Filled(3, 1, 100, 200, 50, 0);
  // Both pictures are 3 by 1, so with zero offsets each emblem column lands on the same base
  // column and each alpha gets its own pixel.
  emblem.At(1, 0)[3] = 255;
  emblem.At(2, 0)[3] = 128;
  std::string base = *EncodePng(Image::Filled(3, 1, 40, 40, 40, 128));
  OverlayResult result = OverlayImage(base, *EncodePng(emblem), 0, 0);
  ASSERT_TRUE(result.error.empty()) << result.error;
  Image out = decode(result.png);
  EXPECT_EQ(pixel(out, 0, 0), "40,40,40,128");     // alpha 0: unchanged
  EXPECT_EQ(pixel(out, 1, 0), "100,200,50,255");   // alpha 255: replaced, opaque
  // s = 128/255: colour 100*s + 40*(1-s) = 70.1 -> 70 (blue 45.0 -> 45); alpha (t(1-s)+s)*255 = 191.7 -> 191
  EXPECT_EQ(pixel(out, 2, 0), "70,120,45,191");
}

TEST(Overlay, EmblemLargerThanTheBaseIsClipped) {
  std::string base = *EncodePng(Image::Filled(10, 6, 0, 0, 0, 255));
  std::string emblem = *EncodePng(Image::Filled(100, 100, 255, 255, 255, 255));
  // The emblem starts at column (10 - 100) / 2 = -45 and row (6 - 100) / 2 + 10 = -37, so it
  // covers the whole base and overhangs every side.
  OverlayResult result = OverlayImage(base, emblem, 0, kEmblemOffsetY);
  ASSERT_TRUE(result.error.empty()) << result.error;
  Image out = decode(result.png);
  EXPECT_EQ(out.width, 10);
  EXPECT_EQ(pixel(out, 0, 0), "255,255,255,255");
  EXPECT_EQ(pixel(out, 9, 5), "255,255,255,255");
}

// A small colour profile that libpng accepts: the header, one tag and its
// data.
std::string minimalProfile() {
  std::string profile(512, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    // Most significant byte first, as ICC profiles store numbers: 512 becomes 00 00 02 00.
    for (int i = 0; i < 4; ++i) profile[at + i] = char(v >> (24 - 8 * i));
  };
  put32(0, 512);
  put32(8, 0x02100000);
  profile.replace(12, 4, "mntr");
  profile.replace(16, 4, "RGB ");
  profile.replace(20, 4, "XYZ ");
  profile.replace(36, 4, "acsp");
  put32(68, 0x0000F6D6);  // D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  // The tag table follows the 128-byte header: a count of 1, then a 12-byte entry at 132. The
  // tag's data therefore starts at 144, and 144 + 368 = 512 ends exactly at the profile's length.
  put32(128, 1);
  profile.replace(132, 4, "wtpt");
  put32(136, 144);
  put32(140, 368);
  for (int i = 144; i < 512; ++i) profile[i] = char(i * 7);
  return profile;
}

TEST(Overlay, BaseColourProfileIsKept) {
  ColorProfile profile{"test profile", PNG_COMPRESSION_TYPE_BASE, minimalProfile()};
  std::optional<std::string> base = EncodePngRows(Image::Filled(20, 20, 1, 2, 3, 255), profile, false);
  ASSERT_TRUE(base);
  // Reading the fixture back first keeps a profile dropped while encoding it from looking like a
  // loss in OverlayImage.
  PngDecodeResult check = DecodePngRows(*base, true);
  ASSERT_EQ(check.profile.data, profile.data) << "the fixture must carry its profile";

  OverlayResult result = OverlayImage(*base, *EncodePng(Image::Filled(4, 4, 9, 9, 9, 255)), 0, 0);
  ASSERT_TRUE(result.error.empty()) << result.error;
  PngDecodeResult out = DecodePngRows(result.png, true);
  EXPECT_EQ(out.profile.name, "test profile");
  EXPECT_EQ(out.profile.data, profile.data);
}

TEST(Overlay, BrokenInputsAreNamed) {
  std::string good = *EncodePng(Image::Filled(4, 4, 0, 0, 0, 255));
  EXPECT_EQ(OverlayImage("", good, 0, 0).error, "invalid PNG signature or buffer");
  EXPECT_EQ(OverlayImage(good, "not a png at all", 0, 0).error, "invalid PNG signature or buffer");
  // The signature survives, so this error comes from libpng: the cut takes the 12-byte IEND chunk
  // and the last 8 bytes of the chunk before it.
  EXPECT_EQ(OverlayImage(good.substr(0, good.size() - 20), good, 0, 0).error, "libpng error during PNG decoding");
}

TEST(Overlay, GeneratedImagesAreFolderPicturesWithEmblems) {
  FolderImages images;
  std::string dir = testing::TempDir();
  ASSERT_EQ(GenerateOverlayImages(dir, &images), "");
  for (const std::string* png : {&images.genericDocumentImg, &images.genericDirImg, &images.upDirWithOverlayImg,
                                 &images.q7DirWithOverlayImg, &images.gitDirWithOverlayImg}) {
    Image image = decode(*png);
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 256);
  }
  // An opaque emblem pixel replaces the folder's: the emblems' centres land
  // at column 128 (product: 118) and row 138.
  Image git = decode(images.gitDirWithOverlayImg);
  Image product = decode(images.q7DirWithOverlayImg);
  // Emblem pixel (50, 50) lands at column 78 + 50 and row 78 + 10 + 50; the product's offset of
  // -10 moves its column to 118.
  EXPECT_EQ(pixel(git, 128, 138), pixel(DrawGitEmblem(), 50, 50));
  EXPECT_EQ(pixel(product, 118, 138), pixel(DrawProductEmblem(), 50, 50));
  // Golden pixels, looked at once: the folder's front, the git diamond's
  // blue, the product mark's white "T", the up arrow's blue.
  EXPECT_EQ(pixel(decode(images.genericDirImg), 128, 200), "106,173,241,255");
  EXPECT_EQ(pixel(git, 128, 138), "190,213,244,255");
  EXPECT_EQ(pixel(product, 118, 138), "255,255,255,255");
  // Emblem pixel (30, 80), which is column 108, row 168 of the folder picture.
  EXPECT_EQ(pixel(decode(images.upDirWithOverlayImg), 78 + 30, 78 + kEmblemOffsetY + 80), "24,112,220,255");
  EXPECT_EQ(pixel(decode(images.genericDirImg), 2, 2), "0,0,0,0");
}

TEST(Overlay, UnwritableTempFolderLeavesOnlyTheDocumentIconOut) {
  FolderImages images;
  // Not even root can create a file in /proc, so the document icon fails whoever runs the test,
  // while the icon of the folder itself can still be made.
  ASSERT_EQ(GenerateOverlayImages("/proc", &images), "");
  EXPECT_TRUE(images.genericDocumentImg.empty());
  EXPECT_FALSE(images.genericDirImg.empty());
  EXPECT_FALSE(images.gitDirWithOverlayImg.empty());
}

}  // namespace
}  // namespace osview
