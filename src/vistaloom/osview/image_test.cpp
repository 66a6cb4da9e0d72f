/*
 * Checks the PNG and JPEG codecs, the header reader, orientation, scaling and the icon drawings on
 * pictures built in memory. The helpers start from the encoders' own output or from libjpeg, then
 * patch or splice bytes at fixed offsets of the two formats, so a test of the decoders also leans
 * on the encoders and on that byte layout. Checksums and length fields are rebuilt where bytes
 * change under them, so that a refusal comes from the property under test and not from a broken
 * container. The tests share these helpers but no state, and can run in any order.
 */
#include "vistaloom/osview/image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vistaloom/osview/icons.h"

namespace osview {
namespace {

// Declared ahead because pngClaiming uses it before its definition below.
uint32_t crc(const std::string& bytes);

// A PNG whose header claims the given size, followed by a tiny IDAT: a
// decompression bomb in the making.
std::string pngClaiming(uint32_t width, uint32_t height) {
  std::string png = *EncodePng(Image::Blank(1, 1));
  // The signature (8 bytes) and the chunk length (4) come first, so the type starts at 12; 4 type
  // bytes and 13 data bytes end at 29, and the old checksum fills 29 to 32.
  std::string ihdr = png.substr(12, 17);  // type and data
  for (int i = 0; i < 4; ++i) {
    // Big-endian, width before height: 100000 is 0x000186A0 and is stored as 00 01 86 A0.
    ihdr[4 + i] = char(width >> (24 - 8 * i));
    ihdr[8 + i] = char(height >> (24 - 8 * i));
  }
  // A PNG checksum covers type and data but not the length. It has to match the new size, or the
  // decoder could reject the chunk for its checksum before it looks at the dimensions.
  uint32_t sum = crc(ihdr);
  std::string crcBytes;
  for (int i = 0; i < 4; ++i) crcBytes += char(sum >> (24 - 8 * i));
  return png.substr(0, 12) + ihdr + crcBytes + png.substr(33);
}

uint32_t crc(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // The bitwise CRC-32 that PNG uses, low bit first. The subtraction gives a mask of all ones
    // when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A JPEG whose frame header claims the given size.
std::string jpegClaiming(uint16_t width, uint16_t height) {
  std::string jpeg = *EncodeJpeg(Image::Blank(8, 8), 90);
  // FF C0 starts a baseline frame header: marker (2 bytes), length (2), precision (1), then height
  // at +5 and width at +7. Height comes first, unlike in PNG; 60000 is written as EA 60.
  size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(height >> 8);
  jpeg[sof + 6] = char(height & 0xFF);
  jpeg[sof + 7] = char(width >> 8);
  jpeg[sof + 8] = char(width & 0xFF);
  return jpeg;
}

// A progressive JPEG as libjpeg writes it (ten scans), with its last scan
// repeated `extra` times more: few bytes, and a pass over every coefficient
// each.
std::string progressiveJpeg(int width, int height, int extra) {
  // A square as large as the longer side, so that both dimensions are covered: for 64 x 48 the
  // icon is 64 x 64 and only its top 48 rows are written.
  Image image = DrawFolderIcon(std::max(width, height));
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it.
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the output itself and may replace it as it grows, so
  // buffer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 4;
  // A libjpeg-turbo extension that takes four bytes per pixel and ignores the alpha. It must be
  // set before jpeg_set_defaults, which picks the stored colour space from it; the scan script in
  // turn depends on that colour space.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The library advances next_scanline itself; the loop only supplies the matching row.
    JSAMPROW row = image.At(0, int(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string jpeg(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress releases the library's own memory but not the output buffer, which
  // belongs to the caller; the bytes were copied into the string before this.
  std::free(buffer);
  // Entropy-coded data stuffs every 0xFF, so FF DA is only ever a scan header.
  size_t lastScan = jpeg.rfind("\xFF\xDA");
  // From the last scan header up to, but without, the two-byte end marker. The copies go in before
  // that marker, since a decoder stops there.
  std::string scan = jpeg.substr(lastScan, jpeg.size() - 2 - lastScan);
  std::string repeated;
  for (int i = 0; i < extra; ++i) repeated += scan;
  return jpeg.insert(jpeg.size() - 2, repeated);
}

// An APP1 segment with an EXIF orientation, put right after the start marker.
std::string withOrientation(const std::string& jpeg, int orientation, bool littleEndian) {
  auto u16 = [&](uint32_t v) {
    return littleEndian ? std::string{char(v & 0xFF), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xFF)};
  };
  // Built from two u16 halves in the chosen order: 8 becomes 08 00 00 00 in little-endian and 00
  // 00 00 08 in big-endian.
  auto u32 = [&](uint32_t v) { return littleEndian ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF); };
  // The TIFF header: byte order mark, the fixed number 42, and the offset of the first directory,
  // counted from the start of this header.
  std::string tiff = std::string(littleEndian ? "II" : "MM") + u16(42) + u32(8);
  tiff += u16(2);                                               // two entries
  // Type 2 is text. Its four bytes, NUL included, just fit the entry's value field and so need no
  // offset; the explicit length keeps the NUL in the string.
  tiff += u16(0x010F) + u16(2) + u32(4) + std::string("Cam\0", 4);  // the maker, as a decoy
  // Type 3 is a 16-bit number. It sits at the start of the four-byte value field in both byte
  // orders, so the padding follows it.
  tiff += u16(0x0112) + u16(3) + u32(1) + u16(uint32_t(orientation)) + u16(0);
  tiff += u32(0);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 38 + 2 = 46 here.
  size_t length = payload.size() + 2;
  std::string segment = std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + payload;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// The picture starts with ten scans and each extra copy adds one, so 20 stays under kMaxJpegScans
// (32) and 190 goes over it.
TEST(Image, ProgressiveJpegWithTooManyScansIsRefused) {
  struct Case {
    const char* name;
    int extra;
    bool decodes;
  } cases[] = {
      {"as written (10 scans)", 0, true},
      {"20 scans", 10, true},
      {"190 scans", 180, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = DecodeJpeg(progressiveJpeg(64, 48, c.extra), 32);
    EXPECT_EQ(bool(decoded.image), c.decodes) << decoded.error;
    if (!c.decodes) {
      EXPECT_EQ(decoded.error, "more than " + std::to_string(kMaxJpegScans) + " scans");
    }
  }
}

TEST(Image, HeaderIsReadFromTheFirstBytesAlone) {
  // A mebibyte behind each complete picture, so that a reader which fetches the whole file would
  // go far past the bound checked below.
  std::string tail(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string data;
    bool found;
    PictureHeader::Kind kind;
    int64_t width, height;
    bool progressive;
  } cases[] = {
      {"png", *EncodePng(Image::Blank(300, 200)) + tail, true, PictureHeader::Kind::Png, 300, 200, false},
      {"png claiming a huge size", pngClaiming(100000, 90000) + tail, true, PictureHeader::Kind::Png, 100000, 90000,
       false},
      {"baseline jpeg after exif", withOrientation(*EncodeJpeg(Image::Blank(40, 30), 90), 6, true) + tail, true,
       PictureHeader::Kind::Jpeg, 40, 30, false},
      {"progressive jpeg", progressiveJpeg(64, 48, 0) + tail, true, PictureHeader::Kind::Jpeg, 64, 48, true},
      {"jpeg cut before its frame", EncodeJpeg(Image::Blank(8, 8), 90)->substr(0, 30), false,
       PictureHeader::Kind::Jpeg, 0, 0, false},
      {"not a picture", "GIF89a" + tail, false, PictureHeader::Kind::Png, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t furthest = 0;
    // Keeps the ReadAt contract of short reads at the end, and records the furthest byte handed
    // out.
    ReadAt read = [&](int64_t offset, size_t length) {
      if (size_t(offset) >= c.data.size()) return std::string();
      std::string bytes = c.data.substr(size_t(offset), length);
      furthest = std::max(furthest, size_t(offset) + bytes.size());
      return bytes;
    };
    std::optional<PictureHeader> header = ReadPictureHeader(read);
    ASSERT_EQ(header.has_value(), c.found);
    // Checked before the early continue, so data that is no picture must also be given up after a
    // few reads.
    EXPECT_LT(furthest, 4096u) << "read no further than the header";
    if (!c.found) continue;
    EXPECT_EQ(header->kind, c.kind);
    EXPECT_EQ(header->width, c.width);
    // The size is the stored one: the case tagged with orientation 6 still reports 40 x 30, not 30
    // x 40.
    EXPECT_EQ(header->height, c.height);
    EXPECT_EQ(header->progressive, c.progressive);
  }
}

TEST(Image, DecodeMemoryCountsPixelsAndProgressiveCoefficients) {
  PictureHeader png{PictureHeader::Kind::Png, 6000, 6000, 0, false};
  EXPECT_GE(DecodeMemory(png, 256), int64_t(6000) * 6000 * 4);
  PictureHeader photo{PictureHeader::Kind::Jpeg, 4000, 3000, 3, false};
  // 4000 / 8 = 500 is still at least 256, so only 500 x 375 pixels of four bytes are counted:
  // 750,000 bytes.
  EXPECT_EQ(DecodeMemory(photo, 256), int64_t(500) * 375 * 4) << "decoded at 1/8 scale";
  photo.progressive = true;
  // Two bytes for each coefficient of three components at full resolution, 72,000,000 bytes,
  // although the picture comes out at 1/8 scale.
  EXPECT_GE(DecodeMemory(photo, 256), int64_t(4000) * 3000 * 3 * 2) << "every coefficient is kept";
  // The largest sizes a PNG header can claim count as the most memory, not
  // as an overflowed (possibly small) number.
  PictureHeader huge{PictureHeader::Kind::Png, 0xFFFFFFFF, 0xFFFFFFFF, 0, false};
  // The pixel count alone is about 1.8e19, twice what int64_t holds, so the result has to stop at
  // the maximum.
  EXPECT_EQ(DecodeMemory(huge, 256), INT64_MAX);
}

TEST(Image, ExifOrientationIsRead) {
  std::string jpeg = *EncodeJpeg(Image::Blank(16, 8), 90);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    EXPECT_EQ(JpegOrientation(withOrientation(jpeg, orientation, true)), orientation) << "II " << orientation;
    EXPECT_EQ(JpegOrientation(withOrientation(jpeg, orientation, false)), orientation) << "MM " << orientation;
  }
  std::string tagged = withOrientation(jpeg, 6, true);
  // The offsets used with this assume the little-endian file. TIFF byte 9 is the high byte of the
  // entry count, turning 2 into 0xFF02; byte 7 is the high byte of the directory offset, turning 8
  // into 0x7F000008.
  auto changed = [&](size_t at, char value) {
    std::string bad = tagged;
    bad[at] = value;
    return bad;
  };
  // The TIFF data begins 12 bytes in: start marker, APP1 marker and length, "Exif\0\0".
  struct Case {
    const char* name;
    std::string data;
    int orientation;
  } cases[] = {
      {"no exif", jpeg, 1},
      {"orientation out of range", withOrientation(jpeg, 9, true), 1},
      {"entry count past the segment: the entries there are read", changed(12 + 9, char(0xFF)), 6},
      {"first directory past the segment", changed(12 + 7, char(0x7F)), 1},
      {"neither byte order", changed(12, 'X'), 1},
      {"segment cut short", tagged.substr(0, 30), 1},
      {"not a jpeg", "plain text", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(JpegOrientation(c.data), c.orientation) << c.name;
}

TEST(Image, OrientTurnsAndMirrorsUpright) {
  // 3 x 2 pixels, each holding its own coordinates.
  Image image = Image::Blank(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.At(x, y)[0] = uint8_t(x), image.At(x, y)[1] = uint8_t(y);
  struct Case {
    // topLeftX and topLeftY name the source pixel that must land in the top left corner.
    // Orientations 1 and 5, 2 and 8, 3 and 7, 4 and 6 share a corner, so the exchanged size is
    // what tells them apart.
    int orientation, width, height, topLeftX, topLeftY;
  } cases[] = {
      {1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
      {5, 2, 3, 0, 0}, {6, 2, 3, 0, 1}, {7, 2, 3, 2, 1}, {8, 2, 3, 2, 0},
  };
  for (const Case& c : cases) {
    Image out = Orient(image, c.orientation);
    EXPECT_EQ(out.width, c.width) << c.orientation;
    EXPECT_EQ(out.height, c.height) << c.orientation;
    EXPECT_EQ(out.At(0, 0)[0], c.topLeftX) << c.orientation;
    EXPECT_EQ(out.At(0, 0)[1], c.topLeftY) << c.orientation;
  }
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
    // The declared size counts, not the scaled one: 10000 x 9000 is refused although 1/8 scale
    // would give only 1250 x 1125. In the 30000 x 30000 case each side is allowed and only the 900
    // million pixels are too many.
    Decoded decoded = c.png ? DecodePng(c.data) : DecodeJpeg(c.data, 256);
    EXPECT_FALSE(decoded.image);
    EXPECT_FALSE(decoded.error.empty());
  }
}

TEST(Image, DamagedDataIsAnErrorNotACrash) {
  std::string png = *EncodePng(DrawFolderIcon(64));
  std::string jpeg = *EncodeJpeg(DrawFolderIcon(64), 90);
  // 9 leaves one byte after the signature, 40 ends shortly after the IHDR chunk, and size - 13
  // drops the 12-byte IEND chunk and one byte before it.
  for (size_t cut : {9ul, 40ul, png.size() / 2, png.size() - 13}) {
    EXPECT_FALSE(DecodePng(png.substr(0, cut)).image) << "png cut at " << cut;
  }
  // The half file matters most: libjpeg by itself only warns about missing data and fills in the
  // rest, so the decoder has to turn that into an error.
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
  // The end marker itself is included, so the count equals the size of the encoded picture without
  // the noise.
  EXPECT_EQ(jinfo.consumed, int64_t(jpeg.size()));
  EXPECT_EQ(jinfo.components, 3);
}

std::string pngChunk(const std::string& type, const std::string& data) {
  std::string length;
  // The length covers the data alone, while the checksum covers type and data; a chunk is
  // therefore 12 bytes longer than its data.
  for (int i = 0; i < 4; ++i) length += char(uint32_t(data.size()) >> (24 - 8 * i));
  uint32_t sum = crc(type + data);
  std::string crcBytes;
  for (int i = 0; i < 4; ++i) crcBytes += char(sum >> (24 - 8 * i));
  return length + type + data + crcBytes;
}

std::string deflated(const std::string& text) {
  uLongf size = compressBound(uLong(text.size()));
  std::string out(size, '\0');
  // size goes in as the capacity, from compressBound's worst case, and comes out as the number of
  // bytes written, hence the resize after it.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
            Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// A small picture that carries, before and after its pixels, compressed text
// chunks of a mebibyte each and chunks of no known kind: none of them is
// inflated, so the library allocates about what the plain picture takes,
// far less than one such chunk expanded.
TEST(Image, ChunksThePictureDoesNotNeedAreNeverInflated) {
  std::string plain = *EncodePng(DrawFolderIcon(64));
  std::string text = deflated(std::string(1 << 20, 'a'));
  std::string extra;
  for (int i = 0; i < 16; ++i) {
    // Keyword, its NUL, then compression method 0: nine bytes, with an explicit length because of
    // the NULs.
    extra += pngChunk("zTXt", std::string("Comment\0\0", 9) + text);
    // After the keyword and its NUL come the compressed flag (1), method 0, and an empty language
    // and translated keyword, each just a NUL: twelve bytes.
    extra += pngChunk("iTXt", std::string("Comment\0\1\0\0\0", 12) + text);
    // The lower-case first letter marks the chunk as ancillary, so a decoder may skip a type it
    // does not know.
    extra += pngChunk("exTr", text);
  }
  size_t end = plain.size() - 12;  // the IEND chunk
  // Byte 33 is the end of the IHDR chunk, which must stay first; the second batch goes between the
  // pixel data and IEND.
  std::string loaded = plain.substr(0, 33) + extra + plain.substr(33, end - 33) + extra + plain.substr(end);
  ASSERT_LT(loaded.size(), 256u << 10) << "a small file";

  PngInfo plainInfo, loadedInfo;
  Decoded expected = DecodePng(plain, &plainInfo);
  Decoded decoded = DecodePng(loaded, &loadedInfo);
  ASSERT_TRUE(decoded.image) << decoded.error;
  EXPECT_EQ(decoded.image->pixels, expected.image->pixels);
  EXPECT_EQ(loadedInfo.consumed, int64_t(loaded.size()));
  // The margin of 256 KiB is a quarter of one expanded text, so inflating even a single one in
  // memory would show.
  EXPECT_LT(loadedInfo.libraryBytes, plainInfo.libraryBytes + (256 << 10))
      << "the plain picture took " << plainInfo.libraryBytes << " bytes";

  // A colour profile asked for is still read.
  std::string profile = pngChunk("iCCP", std::string("p\0\0", 3) + deflated(std::string(200, 'x')));
  // The profile goes right after IHDR because iCCP has to come before the pixel data. Its 200
  // bytes are no valid ICC profile, and the picture must decode all the same.
  PngDecodeResult withProfile = DecodePngRows(plain.substr(0, 33) + profile + plain.substr(33), true);
  EXPECT_TRUE(withProfile.image) << withProfile.error;
}

// A decode that passes its processor time fails between rows or passes,
// whatever the picture.
TEST(Image, DecodeEndsWhenItsProcessorTimeIsSpent) {
  std::string png = *EncodePng(DrawFolderIcon(256));
  std::string jpeg = *EncodeJpeg(DrawFolderIcon(256), 90);
  // A budget of zero is spent by the first check, which makes the outcome independent of the
  // machine's speed.
  Decoded outOfTime = DecodePng(png, nullptr, std::chrono::nanoseconds(0));
  EXPECT_FALSE(outOfTime.image);
  EXPECT_EQ(outOfTime.error, "decoding took longer than its processor time");
  outOfTime = DecodeJpeg(jpeg, 0, nullptr, std::chrono::nanoseconds(0));
  EXPECT_FALSE(outOfTime.image);
  EXPECT_EQ(outOfTime.error, "decoding took longer than its processor time");
  outOfTime = DecodeJpeg(progressiveJpeg(256, 256, 0), 0, nullptr, std::chrono::nanoseconds(0));
  EXPECT_FALSE(outOfTime.image);
  // The same bytes decode with the default budget, so the failures above come from the time alone.
  EXPECT_TRUE(DecodePng(png).image) << "with the usual time";
  EXPECT_TRUE(DecodeJpeg(jpeg).image) << "with the usual time";
}

TEST(Image, LargeJpegIsDecodedAtAReducedScale) {
  std::string jpeg = *EncodeJpeg(Image::Blank(2000, 1500), 80);
  Decoded decoded = DecodeJpeg(jpeg, 256);
  ASSERT_TRUE(decoded.image) << decoded.error;
  // 1/4 scale is the smallest that keeps at least 256 pixels on the long side.
  EXPECT_EQ(decoded.image->width, 500);
  // 2000 / 4 = 500 is enough, while 2000 / 8 = 250 would fall below 256.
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
  // Each result pixel averages a block of 2 x 2: the left block is wholly opaque red, the right
  // one wholly transparent.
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
  // Every fourth byte from index 3 is an alpha. One transparent pixel would keep the alpha channel
  // in the file and defeat the test.
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = char(0xFF);
  PngInfo info;
  Decoded back = DecodePng(*EncodePng(opaque, true), &info);
  ASSERT_TRUE(back.image);
  // Colour type 2 is RGB without alpha; decoding fills in 255, so the pixels still match.
  EXPECT_EQ(info.colorType, 2);
  EXPECT_EQ(back.image->pixels, opaque.pixels);
}

// A row repeated is the same PNG as the square made of it, byte for byte,
// opaque or not; past its limit the encode gives nothing.
TEST(Image, RowRepeatedEncodesAsTheSquareWouldWithoutMakingIt) {
  // 255 makes the encoder drop the alpha channel and 90 makes it keep it, so both row formats are
  // compared.
  for (uint8_t alpha : {uint8_t(255), uint8_t(90)}) {
    SCOPED_TRACE(int(alpha));
    Image row = Image::Blank(300, 1);
    for (int x = 0; x < row.width; ++x) {
      uint8_t* p = row.At(x, 0);
      // The red value wraps at 256 (x = 37 gives 259, stored as 3), so the row is not a flat
      // colour.
      p[0] = uint8_t(x * 7), p[1] = uint8_t(x), p[2] = 40, p[3] = alpha;
    }
    Image square = Image::Blank(300, 300);
    for (int y = 0; y < square.height; ++y) std::memcpy(square.At(0, y), row.At(0, 0), 300 * 4);
    std::optional<std::string> repeated = EncodePngRowRepeated(row, 300, true, SIZE_MAX);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, *EncodePngRows(square, ColorProfile{}, true));
    // The limit is inclusive: one byte less than the result fails, exactly its size succeeds.
    EXPECT_FALSE(EncodePngRowRepeated(row, 300, true, repeated->size() - 1));
    EXPECT_TRUE(EncodePngRowRepeated(row, 300, true, repeated->size()));
  }
  EXPECT_FALSE(EncodePngRowRepeated(Image::Blank(4, 2), 4, true, SIZE_MAX)) << "not one row";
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
