/*
 * Exercises the thumbnail lookup end to end: pictures and cache entries are written to a scratch
 * directory, a thumbnail is requested, and the returned PNG is decoded again to check its
 * dimensions or pixels. Because a failed lookup ends in a drawn icon rather than an error, the
 * tests tell the sources apart by size, choosing pictures whose width differs from the icon's. The
 * fixture points the thumbnail cache into the scratch directory, so it must be set up before a
 * lookup runs.
 */
#include "vistaloom/osview/os_thumbnail.h"

#include <gtest/gtest.h>

#include <vector>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "vistaloom/osview/decode_budget.h"
#include "vistaloom/osview/icons.h"
#include "vistaloom/osview/image.h"

namespace osview {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the bytes are on disk before a test
// calls stat for the modification time.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A failed decode is recorded without stopping the test; the default Image returned instead lets
// the caller's comparisons run without dereferencing an empty optional.
Image size(const std::string& png) {
  Decoded decoded = DecodePng(png);
  EXPECT_TRUE(decoded.image) << decoded.error;
  return decoded.image.value_or(Image{});
}

// Adds a tEXt chunk after the header, the way desktop thumbnailers record
// what a cached picture belongs to.
std::string withText(const std::string& png, const std::string& keyword, const std::string& value) {
  std::string body = "tEXt" + keyword + std::string(1, '\0') + value;
  // A PNG chunk's length counts only its data, so the four type bytes are subtracted; the CRC
  // below covers type and data together.
  uint32_t length = uint32_t(body.size() - 4);
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  std::string chunk;
  for (int i = 0; i < 4; ++i) chunk += char(length >> (24 - 8 * i));
  chunk += body;
  for (int i = 0; i < 4; ++i) chunk += char(crc >> (24 - 8 * i));
  // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk (length 4, type 4, data 13, CRC
  // 4), which has to stay first.
  return png.substr(0, 33) + chunk + png.substr(33);
}

class OsThumbnail : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    root_ = fs::path(testing::TempDir()) / ("osthumb-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The cache root is read from the environment at each lookup, so this takes effect at once and
    // keeps the user's own cached thumbnails out of the results.
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(OsThumbnail, CachedThumbnailIsUsedWhileItMatchesTheFile) {
  fs::path file = root_ / "notes.txt";
  writeFile(file, "some text");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A recognisable 200 x 100 picture in the "large" cache folder.
  std::string cached = *EncodePng(DrawProjectIcon());
  cached = *EncodePng(ScaleToFit(size(cached), 200));
  fs::path entry = root_ / "cache/thumbnails/large" / (ThumbnailCacheKey(file) + ".png");

  // The Note chunk stands for unrelated metadata in a cache entry; it must not survive into the
  // answer.
  std::string entryBytes = withText(withText(cached, "Thumb::MTime", std::to_string(st.st_mtime)), "Note", "private");
  writeFile(entry, entryBytes);
  std::string answer = GetThumbnailFromOs(file, 256);
  EXPECT_EQ(size(answer).width, 200) << "the cached picture, at its size";
  EXPECT_EQ(size(answer).pixels, size(cached).pixels);
  EXPECT_EQ(answer.find("private"), std::string::npos) << "written again, not answered as read";
  // The 128 class also covers 64 but has no entry here, so the search moves on to the 256 class
  // and shrinks its picture.
  EXPECT_EQ(size(GetThumbnailFromOs(file, 64)).width, 64) << "scaled down to fit";

  // The time must match exactly, so five seconds' difference rejects the entry. The text file
  // cannot be decoded either, which leaves the 256-pixel icon; a width of 200 would mean the stale
  // entry was used.
  writeFile(entry, withText(cached, "Thumb::MTime", std::to_string(st.st_mtime - 5)));
  Image stale = size(GetThumbnailFromOs(file, 256));
  EXPECT_EQ(stale.width, 256) << "a thumbnail of an older file is ignored: the drawn icon";
}

// A cache folder is chosen by its nominal size, not by the width of the picture inside: a
// 100-pixel picture in the 128 class answers a request for 128 as it is, while a request for 256
// skips that folder.
TEST_F(OsThumbnail, CachedThumbnailSmallerThanAskedIsNotUsed) {
  fs::path file = root_ / "notes.txt";
  writeFile(file, "some text");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  std::string cached = *EncodePng(ScaleToFit(size(*EncodePng(DrawProjectIcon())), 100));
  writeFile(root_ / "cache/thumbnails/normal" / (ThumbnailCacheKey(file) + ".png"),
            withText(cached, "Thumb::MTime", std::to_string(st.st_mtime)));
  EXPECT_EQ(size(GetThumbnailFromOs(file, 128)).width, 100) << "the normal size class covers 128";
  EXPECT_EQ(size(GetThumbnailFromOs(file, 256)).width, 256) << "but not 256: the drawn icon";
}

// Pins the exact URI spelling that is hashed: slashes stay, the space becomes %20, and the digest
// is in lowercase hex. Any change here would make existing cache entries unfindable.
TEST_F(OsThumbnail, CacheKeyIsTheDigestOfTheFileUri) {
  // md5("file:///tmp/a%20b.png")
  EXPECT_EQ(ThumbnailCacheKey("/tmp/a b.png"), "f2584ab78dd95a88bd0d3f0ecaee7a8c");
}

TEST_F(OsThumbnail, PicturesAreDecodedAndScaledToFit) {
  Image wide = Image::Blank(800, 400);
  writeFile(root_ / "wide.jpg", *EncodeJpeg(wide, 90));
  writeFile(root_ / "wide.png", *EncodePng(wide));
  for (const char* name : {"wide.jpg", "wide.png"}) {
    Image out = size(GetThumbnailFromOs(root_ / name, 128));
    EXPECT_EQ(out.width, 128) << name;
    EXPECT_EQ(out.height, 64) << name;
  }
  // 2048 is out of range and becomes 1024, which still exceeds the picture's 800 pixels.
  Image small = size(GetThumbnailFromOs(root_ / "wide.png", 2048));
  EXPECT_EQ(small.width, 800) << "a picture smaller than the size is not enlarged";
}

TEST_F(OsThumbnail, PhotosAreTurnedAsTheirExifSays) {
  // 128 x 64 as stored; orientation 6 says it shows turned, 64 x 128.
  std::string jpeg = *EncodeJpeg(Image::Filled(128, 64, 200, 30, 30, 255), 90);
  // A minimal big-endian TIFF block: an 8-byte header, a count of one entry, the 12-byte entry for
  // tag 0x0112 with value 6, and a zero next-directory offset, 26 bytes in total. The explicit
  // length keeps the embedded zero bytes.
  std::string tiff = std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  // The segment length 0x22 is 34: its own 2 bytes, the 6 of the Exif marker and the 26 of the
  // TIFF block.
  std::string segment = std::string("\xFF\xE1\0\x22" "Exif\0\0", 10) + tiff;
  // The segment goes right after the two-byte start-of-image marker.
  writeFile(root_ / "phone.jpg", jpeg.substr(0, 2) + segment + jpeg.substr(2));
  Image out = size(GetThumbnailFromOs(root_ / "phone.jpg", 256));
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.height, 128);
}

TEST_F(OsThumbnail, DecodeWithoutRoomInTheSharedBudgetIsBusy) {
  writeFile(root_ / "wide.png", *EncodePng(Image::Blank(800, 400)));
  bool busy = false;
  // Zero patience makes a refused reservation return at once instead of waiting for room.
  const std::chrono::milliseconds now(0);
  {
    // What large reservations may hold, and the part left to small ones.
    DecodeLease large(&SharedDecodeBudget(), kDecodeBudgetBytes, now);
    ASSERT_TRUE(large);
    std::vector<DecodeLease> small;
    for (int64_t left = kSmallDecodeReserve; left > 0; left -= kSmallDecodeBytes) {
      small.emplace_back(&SharedDecodeBudget(), kSmallDecodeBytes, now);
      ASSERT_TRUE(small.back());
    }
    // No cache entry exists, so the refusal comes from the direct decode. With a busy pointer
    // given, the answer is empty rather than an icon.
    EXPECT_EQ(GetThumbnailFromOs(root_ / "wide.png", 64, &busy, now), "");
    EXPECT_TRUE(busy);
    EXPECT_GT(DecodeBudget::RefusedOnThisThread(), 800 * 400 * 4) << "the room it wanted";
    // Giving back one small lease while the large one is still held is enough for this picture.
    small.pop_back();
    // The lookup only ever sets the flag, so it has to be cleared before each further call.
    busy = false;
    EXPECT_EQ(size(GetThumbnailFromOs(root_ / "wide.png", 64, &busy, now)).width, 64)
        << "a small picture is made beside a large one";
  }
  busy = false;
  EXPECT_EQ(size(GetThumbnailFromOs(root_ / "wide.png", 64, &busy, now)).width, 64);
  EXPECT_FALSE(busy);
  // Leases are returned when they go out of scope, so nothing may remain reserved after the block
  // and the finished lookups.
  EXPECT_EQ(SharedDecodeBudget().InUse(), 0);
}

TEST_F(OsThumbnail, IconsAreDrawnAtExactlyTheSize) {
  writeFile(root_ / "data.bin", std::string("\x00\x01\x02", 3));
  fs::create_directories(root_ / "folder");
  // It has the PNG signature but no usable content, so the lookup must fall through to the
  // document icon.
  writeFile(root_ / "broken.png", "\x89PNG\r\n\x1a\nnot really");
  struct Case {
    std::string path;
    int asked, expected;
  } cases[] = {
      {root_ / "data.bin", 48, 48},   {root_ / "folder", 300, 300}, {root_ / "missing", 16, 16},
      {root_ / "broken.png", 32, 32}, {root_ / "data.bin", 2048, 1024}, {root_ / "data.bin", 0, 1024},
      {root_ / "data.bin", -5, 1024},
  };
  for (const Case& c : cases) {
    Image out = size(GetThumbnailFromOs(c.path, c.asked));
    EXPECT_EQ(out.width, c.expected) << c.path << " at " << c.asked;
    EXPECT_EQ(out.height, c.expected) << c.path << " at " << c.asked;
  }
  EXPECT_NE(GetThumbnailFromOs(root_ / "folder", 64), GetThumbnailFromOs(root_ / "data.bin", 64))
      << "a folder gets the folder icon";
}

TEST_F(OsThumbnail, PathThatIsNotUtf8GetsTheGenericDocument) {
  // The path is rejected before the size is looked at, hence 256 although 64 was asked; no such
  // file needs to exist.
  EXPECT_EQ(size(GetThumbnailFromOs(root_.string() + "/bad\xff\xfe", 64)).width, 256);
}

}  // namespace
}  // namespace osview
