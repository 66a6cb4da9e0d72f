/*
 * Converts SVG text to PNG files in temporary folders and checks the results by decoding them
 * again with libpng. Successful conversions are compared by size or by single pixels; refused ones
 * by their message or error type and, for unloadable or empty pictures, by the absence of the
 * file. Small helpers draw a picture of a given size, unpack an image and capture standard output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>

#include "core/render/svg.h"
#include "core/render/testhistory.h"
#include "harness/run.h"

namespace render {
namespace {

using testing::TestHistory;

// Reads a 32-bit number with its highest byte first, as PNG stores them: 00 00 01 E0 is 480. Each
// char goes through uint8_t first because a signed char above 0x7F would spread its sign over the
// higher bits.
uint32_t bigEndian(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

struct Decoded {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  // The pixel at (x, y) as "#RRGGBBAA".
  std::string At(uint32_t x, uint32_t y) const {
    // Four bytes per pixel, rows without padding: with a width of 208, (64, 64) starts at byte (64
    // * 208 + 64) * 4 = 53504. The point has to lie inside the image.
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    char text[10];
    std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", p[0], p[1], p[2], p[3]);
    return text;
  }
};

Decoded decode(const std::string& bytes) {
  Decoded out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  // The buffer size below depends on this format, so it has to be set first; ok stays false if
  // either read step fails.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return out;
  out.ok = true;
  out.width = image.width;
  out.height = image.height;
  return out;
}

// The shapes sit at fixed places whatever the size, so a small or empty canvas does not show all
// of them.
std::string svgOfSize(int width, int height) {
  std::string svg;
  TavixVG vg(svg);
  vg.Begin(width, height);
  vg.Circle(32, 32, 8, "fill:#17BEBB");
  vg.Line(32, 40, 32, 72, "stroke:#17BEBB;stroke-width:2");
  vg.End();
  return svg;
}

TEST(ConvertSVGToPNG, WritesAPngScaledByTheMultiplier) {
  harness::TempDir dir;
  struct Case {
    float multiplier;
    uint32_t width, height;
  };
  for (Case c : {Case{1, 104, 240}, Case{2, 208, 480}, Case{0.5, 52, 120}}) {
    SCOPED_TRACE(c.multiplier);
    std::string path = dir / "out/deeper/graph.png";
    Error err = ConvertSVGToPNG(builtins::NewAbsPath(path), svgOfSize(104, 240), {c.multiplier});
    ASSERT_FALSE(err) << err.Message();
    std::string png = harness::ReadFile(path);
    // The signature takes 8 bytes and the IHDR chunk 25, so the width at 16 and the height at 20
    // are inside the data.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian(png, 16), c.width);
    EXPECT_EQ(bigEndian(png, 20), c.height);
    Decoded image = decode(png);
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
  }
}

TEST(ConvertSVGToPNG, DrawsTheGraph) {
  harness::TempDir dir;
  TestHistory history({{"a", {}}, {"b", {"a"}}}, {{"main", "a"}, {"feature", "b"}}, "main");
  Result<GraphStructureInternal> graph =
      BuildGraphStructure({}, history, builtins::NewAbsPath(dir / "cache/graph.cache"));
  ASSERT_TRUE(graph.ok());
  std::string svg = RenderAsSVG(*graph, {}, DarkTheme());
  std::string path = dir / "graph.png";
  ASSERT_FALSE(ConvertSVGToPNG(builtins::NewAbsPath(path), svg, {2}));
  Decoded image = decode(harness::ReadFile(path));
  ASSERT_TRUE(image.ok);
  // feature's version b in lane 0, row 0; main's version a in lane 1, row 1,
  // inside the HEAD ring; nothing drawn between the lanes above the rows.
  EXPECT_EQ(image.At(32 * 2, 32 * 2), "#E4572EFF");
  EXPECT_EQ(image.At(56 * 2, 80 * 2), "#17BEBBFF");
  EXPECT_EQ(image.At(56 * 2 + 7 * 2, 80 * 2), "#FFFFFFFF");
  // x = 44 is halfway between the lanes at 32 and 56; the surface starts out transparent and
  // nothing has covered it.
  EXPECT_EQ(image.At(44 * 2, 20 * 2), "#00000000");
}

TEST(ConvertSVGToPNG, RefusesPathsThatAreNoPng) {
  harness::TempDir dir;
  // The comparison is exact, so capitals fail, and only the last extension counts, so a trailing
  // .tmp fails as well.
  for (std::string name : {"graph.PNG", "graph.svg", "graph.png.tmp", "png", "graph.png/"}) {
    SCOPED_TRACE(name);
    Error err = ConvertSVGToPNG(builtins::NewAbsPath(dir / name), svgOfSize(10, 10), {1});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "The given path is not a .png file");
  }
}

// Runs fn with standard output sent to a file and returns what it wrote there.
template <class F>
std::string stdoutOf(F fn) {
  // Text still buffered has to go to the real output before the switch, and fn's text to the file
  // before the switch back.
  std::fflush(stdout);
  char name[] = "/tmp/render-stdout-XXXXXX";
  int file = mkstemp(name);
  // Keeps the real output under a second descriptor so that it can be put back afterwards.
  int saved = dup(1);
  dup2(file, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(file);
  std::string text = harness::ReadFile(name);
  unlink(name);
  return text;
}

// The renderer writes nothing itself: an SVG it cannot load is an error of
// its own kind, whose diagnostic the command shows where the format allows.
TEST(ConvertSVGToPNG, UnreadableSvgFailsWithoutWritingAnything) {
  harness::TempDir dir;
  std::string path = dir / "graph.png";
  Error err;
  std::string out = stdoutOf([&] { err = ConvertSVGToPNG(builtins::NewAbsPath(path), "<svg <<", {1}); });
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Message().empty());
  EXPECT_EQ(out, "");
  const SvgLoadError* unloadable = err.As<SvgLoadError>();
  ASSERT_NE(unloadable, nullptr);
  EXPECT_EQ(unloadable->Diagnostic(), "Error loading SVG: " + err.Message() + "\n");
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// An image without a pixel is refused with its size, before the encoder
// would fail on it with no cause.
TEST(ConvertSVGToPNG, EmptyPictureIsAnError) {
  harness::TempDir dir;
  GraphStructureInternal empty;
  LayoutOptions layout;
  layout.PaddingLeft = 32;
  struct Case {
    const char* name;
    std::string svg;
    float multiplier;
    std::string message;
  };
  // In the last case 104 * 0.001 = 0.104 and 48 * 0.001 = 0.048 both round to 0, though the
  // multiplier is above 0.
  const Case cases[] = {
      {"no version to draw", RenderAsSVG(empty, layout, DarkTheme()), 1,
       "cannot write a PNG image of 32 x 0 pixels: a PNG image needs at least one pixel each way (the picture is "
       "32 x 0 at a resolution multiplier of 1)"},
      {"no width", svgOfSize(0, 10), 2,
       "cannot write a PNG image of 0 x 20 pixels: a PNG image needs at least one pixel each way (the picture is "
       "0 x 10 at a resolution multiplier of 2)"},
      {"a multiplier of 0", svgOfSize(104, 48), 0,
       "cannot write a PNG image of 0 x 0 pixels: a PNG image needs at least one pixel each way (the picture is "
       "104 x 48 at a resolution multiplier of 0)"},
      {"a multiplier that rounds to nothing", svgOfSize(104, 48), 0.001f,
       "cannot write a PNG image of 0 x 0 pixels: a PNG image needs at least one pixel each way (the picture is "
       "104 x 48 at a resolution multiplier of 0.001)"},
  };
  for (const Case& c : cases) {
    std::string path = dir / "empty.png";
    Error err = ConvertSVGToPNG(builtins::NewAbsPath(path), c.svg, {c.multiplier});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << c.name;
  }
}

}  // namespace
}  // namespace render
