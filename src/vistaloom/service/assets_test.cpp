/*
 * Writes small package and project files into a scratch folder and checks what the asset loaders
 * make of them, by calling the loaders directly or by sending whole requests through Handle.
 * Pictures are encoded on the spot in known colours, hidden among seeded noise, and the answers
 * are decoded again to compare single pixels or sizes. The budget tests use the one decode budget
 * of the process, so each must leave nothing reserved or it would disturb those that run after it.
 * The remaining tests cover damaged input, a departed client, links and FIFOs in place of
 * screenshots, and the placeholder answers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "vistaloom/osview/decode_budget.h"
#include "vistaloom/osview/image.h"
#include "vistaloom/service/handler.h"
#include "vistaloom/service/loaders.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using osview::Image;

// The same seed gives the same bytes on each run, so a failing case can be repeated. Values stay
// within 0 to 199, which keeps out 0xFF, the byte a JPEG starts with.
std::string noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = char(random() % 200);  // never 0xFF or 0x89: no stray signatures
  }
  return bytes;
}

// Gives one pixel as "r,g,b,a" text. Whatever is not PNG is decoded as JPEG. A failed decode is
// reported through EXPECT, as ASSERT cannot be used in a function that returns a value, and the
// empty string then fails the caller's comparison too.
std::string pixelOf(const std::string& encoded, int x, int y) {
  osview::Decoded decoded = osview::IsPng(encoded) ? osview::DecodePng(encoded) : osview::DecodeJpeg(encoded);
  EXPECT_TRUE(decoded.image) << decoded.error;
  if (!decoded.image) return "";
  const uint8_t* p = decoded.image->At(x, y);
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

// Gives each test an empty folder of its own and removes it afterwards.
class Assets : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files. Tests
    // within one process share the name, which is why the folder is emptied first.
    root_ = fs::path(testing::TempDir()) / ("assets-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    // Joining an absolute name replaces root_ altogether, so callers may pass either a name
    // relative to root_ or a full path beneath it.
    fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a loader opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path root_;
  RequestContext context_;
};

// A PNG is preferred to a JPEG wherever the two stand in the file. The JPEG is plain red, so
// choosing it would show in the pixel as well as in the type.
TEST_F(Assets, EmbeddedPngComesBackWithRedAndBlueExchanged) {
  std::string png = *osview::EncodePng(Image::Filled(8, 8, 10, 20, 30, 255));
  std::string jpeg = *osview::EncodeJpeg(Image::Filled(8, 8, 200, 0, 0, 255), 90);
  struct Case {
    std::string name, content;
  } cases[] = {
      {"png in noise", noise(5000, 1) + png + noise(700, 2)},
      {"jpeg first, png wins", noise(100, 3) + jpeg + noise(100, 4) + png},
      {"png first, png wins", png + noise(100, 5) + jpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderResult result = ExtractImageFromUasset(Write("a.uasset", c.content), context_);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.mimetype, "image/png");
    // The picture was written as 10,20,30: first and third channel change places, green and alpha
    // stay.
    EXPECT_EQ(pixelOf(result.bytes, 3, 3), "30,20,10,255");
  }
}

// The other channels follow the same arithmetic, rounded down on the way back: 100 becomes 50 and
// then 99, 50 becomes 25 and then 49. With the exchange, 199,99,49 is expected as 49,99,199.
TEST_F(Assets, PixelKindsAreAllSwapped) {
  Image translucent = Image::Filled(2, 1, 200, 100, 50, 128);
  translucent.At(1, 0)[3] = 0;  // fully transparent: all zero
  // Two rows so the single-row rule does not apply. Translucent colours go
  // through premultiplied form: 200 * 128/255 = 100, written straight again
  // as 100 * 255/128 = 199.
  Image twoRows = Image::Blank(2, 2);
  for (int y = 0; y < 2; ++y) {
    // Eight bytes are one whole row: two pixels of four bytes each.
    std::memcpy(twoRows.At(0, y), translucent.At(0, 0), 8);
  }
  LoaderResult result = ExtractImageFromUasset(Write("t.uasset", *osview::EncodePng(twoRows)), context_);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(pixelOf(result.bytes, 0, 1), "49,99,199,128");
  EXPECT_EQ(pixelOf(result.bytes, 1, 1), "0,0,0,0");
  // An opaque RGB picture is swapped as well, so its colours come out right.
  Image opaque = Image::Filled(2, 2, 200, 100, 50, 255);
  result = ExtractImageFromUasset(Write("o.uasset", *osview::EncodePng(opaque, true)), context_);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(pixelOf(result.bytes, 1, 1), "50,100,200,255");
}

// A picture one pixel high is repeated downwards until it is as high as it is wide, and its
// channels are not exchanged.
TEST_F(Assets, OnePixelRowBecomesASquareAsItIs) {
  Image row = Image::Blank(64, 1);
  for (int x = 0; x < 64; ++x) {
    uint8_t* p = row.At(x, 0);
    // Red differs from column to column, and 63 * 4 = 252 still fits a byte.
    p[0] = uint8_t(x * 4), p[1] = 7, p[2] = 200, p[3] = 255;
  }
  LoaderResult result = ExtractImageFromUasset(Write("row.uasset", noise(300, 6) + *osview::EncodePng(row)), context_);
  ASSERT_EQ(result.error, "");
  osview::Decoded square = osview::DecodePng(result.bytes);
  ASSERT_TRUE(square.image);
  EXPECT_EQ(square.image->width, 64);
  EXPECT_EQ(square.image->height, 64);
  // Column 10 holds 10 * 4 = 40 in red. An exchange would give 200,7,40, and reading row 63 shows
  // that the repetition reaches the bottom.
  EXPECT_EQ(pixelOf(result.bytes, 10, 63), "40,7,200,255");
}

// A strip 6300 pixels long (as a square, 159 MB of pixels), and pictures
// decoded and encoded whole, in small asset files.
struct BudgetCase {
  std::string name;
  std::string picture;
};

// The strip has to stay first: the test with concurrent requests takes it by index 0.
std::vector<BudgetCase> budgetCases() {
  Image strip = Image::Blank(6300, 1);
  for (int x = 0; x < strip.width; ++x) strip.At(x, 0)[0] = uint8_t(x), strip.At(x, 0)[3] = 255;
  // Each of the 2000 x 1500 pictures is 12 MB of pixels at four bytes each, though a single colour
  // keeps the encoded file small.
  return {{"strip", *osview::EncodePng(strip)},
          {"png", *osview::EncodePng(Image::Filled(2000, 1500, 1, 2, 3, 255))},
          {"jpeg", *osview::EncodeJpeg(Image::Filled(2000, 1500, 9, 8, 7, 255), 90)}};
}

// The loader takes the memory of its decode and of its answer from the
// service's one budget: with little room left it waits and the request is
// answered as busy, never with the placeholder; with room it is answered.
TEST_F(Assets, DecodesDrawFromTheSharedBudget) {
  LoaderTable table;
  AddBuiltinLoaders(&table);
  osview::FolderImages images;
  // Services holds the table and the images by address, so both must outlive the Handle calls. The
  // port, 1, must match the one in the Host header below, or route answers 403 before a loader
  // runs.
  Services services{1, &table, &images};
  osview::DecodeBudget& budget = osview::SharedDecodeBudget();
  for (const BudgetCase& c : budgetCases()) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.name + ".uasset", noise(20000, 12) + c.picture);
    Request request;
    request.method = "GET";
    // The path goes into the query unescaped and is unescaped on arrival, so a name holding "%",
    // "+", "&" or ";" would not reach the loader as written.
    request.target = "/get_thumbnail?url=" + path;
    request.headers["host"] = "127.0.0.1:1";
    {
      // Room for the file, not for what its picture takes: what large
      // reservations may hold, and all but a mebibyte of the small ones' part.
      const std::chrono::milliseconds now(0);
      // The zero wait makes a reservation that does not fit fail at once, so the ASSERT reports
      // budget left over from elsewhere instead of stalling.
      osview::DecodeLease large(&budget, osview::kDecodeBudgetBytes, now);
      ASSERT_TRUE(large);
      std::vector<osview::DecodeLease> small;
      // Fills the small part in pieces of at most kSmallDecodeBytes; the last piece takes just the
      // remainder, so exactly one mebibyte is left over.
      for (int64_t left = osview::kSmallDecodeReserve - (1 << 20); left > 0; left -= osview::kSmallDecodeBytes) {
        small.emplace_back(&budget, std::min(left, osview::kSmallDecodeBytes), now);
        ASSERT_TRUE(small.back());
      }
      // While the leases are held, Handle keeps polling for room every 5 ms and returns the 503
      // only once kDecodePatience has run out, so each case takes at least that long.
      Response refused = Handle(request, services);
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.Get("Retry-After"), "1");
    }
    // The leases ended with the block above. Zero here also shows that the refused attempts kept
    // nothing.
    EXPECT_EQ(budget.InUse(), 0);
    Response answered = Handle(request, services);
    EXPECT_EQ(answered.status, 200);
    EXPECT_NE(answered.Get("Content-Type"), "image/svg+xml") << "the picture, not the placeholder";
    EXPECT_EQ(budget.InUse(), 0);
  }
}

// A picture near the largest allowed (38.4 megapixels, small as a file):
// its decode and answer together take more than the whole budget, so it is
// made alone. On an idle service it is answered with the picture, and
// everything it reserved is handed back.
TEST_F(Assets, APictureAsLargeAsTheBudgetIsAnsweredOnAnIdleService) {
  // At four bytes a pixel, 6400 x 6000 comes to 153.6 MB once decoded. Repeating a single row
  // builds the file without holding that many pixels here.
  Image row = Image::Blank(6400, 1);
  for (int x = 0; x < row.width; ++x) row.At(x, 0)[0] = uint8_t(x), row.At(x, 0)[3] = 255;
  std::optional<std::string> picture = osview::EncodePngRowRepeated(row, 6000, true, size_t(8) << 20);
  ASSERT_TRUE(picture);
  LoaderTable table;
  AddBuiltinLoaders(&table);
  osview::FolderImages images;
  Services services{1, &table, &images};
  Request request;
  request.method = "GET";
  request.target = "/get_thumbnail?url=" + Write("large.uasset", noise(20000, 14) + *picture);
  request.headers["host"] = "127.0.0.1:1";
  Response answered = Handle(request, services);
  // A busy answer would print its Retry-After value here, which tells it apart from other
  // failures.
  ASSERT_EQ(answered.status, 200) << answered.Get("Retry-After");
  EXPECT_EQ(answered.Get("Content-Type"), "image/png");
  // Reading the header out of the body is enough to check the size, without decoding the whole
  // picture a second time.
  osview::ReadAt read = [&](int64_t offset, size_t length) { return answered.body.substr(size_t(offset), length); };
  std::optional<osview::PictureHeader> header = osview::ReadPictureHeader(read);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 6400);
  EXPECT_EQ(header->height, 6000);
  EXPECT_EQ(osview::SharedDecodeBudget().InUse(), 0);
}

// Many requests at once for the strip: each is answered with the square or as
// busy, what they hold together never passes the budget, and all of it is
// handed back.
TEST_F(Assets, ConcurrentRequestsStayWithinTheBudget) {
  std::string path = Write("strip.uasset", noise(20000, 13) + budgetCases()[0].picture);
  osview::DecodeBudget& budget = osview::SharedDecodeBudget();
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  // Samples the budget about every 200 microseconds, so a shorter peak can slip by unseen. This
  // thread alone writes peak, which is why a separate load and store are enough.
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), budget.InUse());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Sized before the threads start: each writes to its own element, and the vector must not grow
  // while they hold references into it.
  std::vector<LoaderResult> results(8);
  std::vector<std::thread> requests;
  for (LoaderResult& result : results) {
    requests.emplace_back([&] { result = ExtractImageFromUasset(path, context_); });
  }
  // The requests are joined before the watcher is told to stop, so sampling covers all of their
  // work. The ASSERTs come after the joins because returning early with a joinable thread would
  // end the process.
  for (std::thread& request : requests) request.join();
  done = true;
  watch.join();
  int answered = 0;
  for (const LoaderResult& result : results) {
    if (result.busy) continue;
    ASSERT_EQ(result.error, "");
    osview::ReadAt read = [&](int64_t offset, size_t length) { return result.bytes.substr(size_t(offset), length); };
    std::optional<osview::PictureHeader> header = osview::ReadPictureHeader(read);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 6300);
    EXPECT_EQ(header->height, 6300);
    ++answered;
  }
  // Without this, a run in which all eight were refused as busy would pass.
  EXPECT_GT(answered, 0);
  EXPECT_LE(peak.load(), osview::kDecodeBudgetBytes);
  EXPECT_EQ(budget.InUse(), 0);
}

TEST_F(Assets, DamagedOrMissingPicturesFallThrough) {
  std::string png = *osview::EncodePng(Image::Filled(8, 8, 10, 20, 30, 255));
  // The first 33 bytes are the PNG signature and the complete header chunk, so this still looks
  // like a PNG with a valid size; it breaks off seven bytes into the next chunk.
  std::string damaged = png.substr(0, 40) + noise(50, 7);
  std::string jpeg = *osview::EncodeJpeg(Image::Filled(16, 16, 200, 60, 10, 255), 95);
  // Once the first PNG fails to decode, a later PNG is not tried, but a JPEG is. In the last case
  // the PNG begins 30 bytes before the scan limit, so its signature is seen while its data is cut
  // off.
  struct Case {
    std::string name, content, error, type;
  } cases[] = {
      {"damaged png then a good one", damaged + png, "no embedded image found", ""},
      {"damaged png, then jpeg", damaged + png + jpeg, "", "image/jpeg"},
      {"nothing", noise(4000, 8), "no embedded image found", ""},
      {"png across the 3 MiB mark", noise(kAssetScanBytes - 30, 10) + png, "no embedded image found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderResult result = ExtractImageFromUasset(Write("d.uasset", c.content), context_);
    EXPECT_EQ(result.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result.mimetype, c.type);
      EXPECT_TRUE(osview::IsJpeg(result.bytes));
      // JPEG is lossy: red and blue swapped, within a few levels.
      osview::Decoded decoded = osview::DecodeJpeg(result.bytes);
      ASSERT_TRUE(decoded.image);
      const uint8_t* p = decoded.image->At(8, 8);
      // The source colour was 200,60,10, so about 10 in red and about 200 in blue proves the
      // exchange.
      EXPECT_NEAR(p[0], 10, 8);
      EXPECT_NEAR(p[2], 200, 8);
    }
  }
  EXPECT_NE(ExtractImageFromUasset((root_ / "missing.uasset").string(), context_).error, "");
}

TEST_F(Assets, ClientGoneStopsTheWork) {
  // The callback reports the client as gone from the first time it is asked. The file itself holds
  // a good PNG, so only the callback can account for the error.
  RequestContext gone{[] { return true; }};
  std::string path = Write("g.uasset", *osview::EncodePng(Image::Filled(4, 4, 1, 2, 3, 255)));
  EXPECT_EQ(ExtractImageFromUasset(path, gone).error, "Connection interrupted");
}

// The screenshot comes back only as a picture made here from a PNG that
// decodes, found beneath the project's folder without following links.
TEST_F(Assets, ProjectScreenshotIsOnlyAPictureOfItsOwn) {
  std::string shot = *osview::EncodePng(Image::Filled(8, 6, 10, 20, 30, 255));
  // A text chunk of the file's own: the answer is written again without it.
  std::string marked = shot.substr(0, 33) + "\0\0\0\x0ctEXtsecret\0mark\x12\x34\x56\x78" + shot.substr(33);
  // The link targets hold a PNG that would be accepted in its proper place, so a refusal below can
  // only come from the link itself.
  std::string secret = Write("elsewhere/secret.png", shot);
  Write("elsewhere/Saved/AutoScreenshot.png", shot);
  Write("elsewhere/notes.txt", "secret words");
  fs::create_directories(root_ / "fifo/Saved");
  Write("fifo/Game.uproject", "{}");
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo((root_ / "fifo/Saved/AutoScreenshot.png").c_str(), 0600), 0);
  // The two size cases mark the limit: a file of exactly kAssetScanBytes, padded after the
  // picture's end, is answered, and one longer by the size of the picture is refused.
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> plant;
    bool answered;
  } cases[] = {
      {"a PNG", [&](const fs::path& dir) { Write(dir / "Saved/AutoScreenshot.png", marked); }, true},
      {"a PNG exactly at the size cap",
       [&](const fs::path& dir) { Write(dir / "Saved/AutoScreenshot.png", shot + std::string(kAssetScanBytes - shot.size(), 'x')); },
       true},
      {"no screenshot", [](const fs::path& dir) { fs::create_directories(dir / "Saved"); }, false},
      {"bytes that are no picture", [&](const fs::path& dir) { Write(dir / "Saved/AutoScreenshot.png", "any bytes at all"); }, false},
      {"a PNG over the size cap",
       [&](const fs::path& dir) { Write(dir / "Saved/AutoScreenshot.png", shot + std::string(kAssetScanBytes, 'x')); }, false},
      {"a link to a PNG elsewhere",
       [&](const fs::path& dir) {
         // Saved is a real folder here, so that the screenshot's own name is the only link on the
         // path.
         fs::create_directories(dir / "Saved");
         fs::create_symlink(secret, dir / "Saved/AutoScreenshot.png");
       },
       false},
      {"a link to a file that is no picture",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "Saved");
         fs::create_symlink(root_ / "elsewhere/notes.txt", dir / "Saved/AutoScreenshot.png");
       },
       false},
      {"Saved a link to a folder elsewhere",
       [&](const fs::path& dir) { fs::create_directory_symlink(root_ / "elsewhere/Saved", dir / "Saved"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's screenshot from answering for the next.
    fs::path dir = root_ / ("p" + std::to_string(n++));
    // Written before plant runs, as this also creates the folder in which the last case places its
    // link.
    std::string project = Write((dir / "Game.uproject").string(), "{}");
    c.plant(dir);
    LoaderResult result = ExtractPngFromUproject(project, context_);
    EXPECT_EQ(result.error.empty(), c.answered) << result.error;
    if (c.answered) {
      EXPECT_EQ(result.mimetype, "image/png");
      // Unlike pictures from asset packages, a screenshot keeps its channel order.
      EXPECT_EQ(pixelOf(result.bytes, 7, 5), "10,20,30,255");
      EXPECT_EQ(result.bytes.find("secret"), std::string::npos) << "written again, not as read";
    } else {
      EXPECT_EQ(result.bytes, "");
    }
  }
  EXPECT_NE(ExtractPngFromUproject((root_ / "fifo/Game.uproject").string(), context_).error, "") << "a FIFO";
  // A project file that is not there has no screenshot, whatever lies beside it.
  EXPECT_NE(ExtractPngFromUproject((root_ / "elsewhere/Missing.uproject").string(), context_).error, "");
}

TEST_F(Assets, HandlerAnswersWithTheEntriesTypes) {
  LoaderTable table;
  AddBuiltinLoaders(&table);
  osview::FolderImages images;
  Services services{1, &table, &images};
  auto get = [&](const std::string& path) {
    Request request;
    request.method = "GET";
    request.target = "/get_thumbnail?url=" + path;
    request.headers["host"] = "127.0.0.1:1";
    return Handle(request, services);
  };
  Write("Game/Game.uproject", "{}");
  Write("Game/noise.uasset", noise(100, 11));
  // Both spellings hold the same picture, so the different colours expected at the end come from
  // the route taken: the loader for .uasset exchanges red and blue, while .UASSET matches no
  // loader.
  Write("Game/pic.uasset", *osview::EncodePng(Image::Filled(4, 4, 1, 2, 3, 255)));
  Write("Game/pic.UASSET", *osview::EncodePng(Image::Filled(4, 4, 1, 2, 3, 255)));
  // An empty body means that only the status and type are compared. A file that does not exist is
  // still answered with 200 and the placeholder of its extension.
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {(root_ / "Game/Game.uproject").string(), "image/png", UprojectIconPng()},
      {(root_ / "Game/noise.uasset").string(), "image/svg+xml", DefaultUassetSvg()},
      {(root_ / "Game/missing.umap").string(), "image/svg+xml", DefaultUmapSvg()},
      {(root_ / "Game/pic.uasset").string(), "image/png", ""},
      {(root_ / "Game/pic.UASSET").string(), "image/png", ""},
  };
  for (const Case& c : cases) {
    Response response = get(c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.Get("Content-Type"), c.type) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
  EXPECT_EQ(pixelOf(get((root_ / "Game/pic.uasset").string()).body, 0, 0), "3,2,1,255");
  EXPECT_EQ(pixelOf(get((root_ / "Game/pic.UASSET").string()).body, 0, 0), "1,2,3,255") << "no loader: decoded as it is";
}

}  // namespace
}  // namespace service
