// The thumbnail service's picture work: a 12-megapixel photo thumbnailed to
// 256 pixels (DCT-scaled decode, box filter, PNG), the folder images made at
// start, and a folder icon drawn at the largest size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "vistaloom/osview/icons.h"
#include "vistaloom/osview/image.h"
#include "vistaloom/osview/os_thumbnail.h"
#include "vistaloom/osview/overlay.h"

namespace {

// A 4000 x 3000 picture with smooth gradients and some detail, as a camera
// JPEG at quality 90, written once.
const std::string& photoPath() {
  static const std::string path = [] {
    osview::Image image = osview::Image::Blank(4000, 3000);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        uint8_t* p = image.At(x, y);
        p[0] = uint8_t(x * 255 / image.width);
        p[1] = uint8_t(y * 255 / image.height);
        p[2] = uint8_t(128 + 127 * std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.03f));
        p[3] = 255;
      }
    }
    std::string dir = std::filesystem::temp_directory_path() / ("vistaloom-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string file = dir + "/photo.jpg";
    std::ofstream(file, std::ios::binary) << osview::EncodeJpeg(image, 90).value();
    return file;
  }();
  return path;
}

void BM_ThumbnailOfPhoto(benchmark::State& state) {
  const std::string& path = photoPath();
  setenv("XDG_CACHE_HOME", "/nonexistent", 1);  // no desktop thumbnail cache
  for (auto _ : state) {
    std::string png = osview::GetThumbnailFromOs(path, int(state.range(0)));
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_ThumbnailOfPhoto)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderImagesAtStart(benchmark::State& state) {
  std::string dir = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    osview::FolderImages images;
    benchmark::DoNotOptimize(osview::GenerateOverlayImages(dir, &images));
  }
}
BENCHMARK(BM_FolderImagesAtStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawFolderIcon(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(osview::EncodePng(osview::DrawFolderIcon(int(state.range(0)))));
}
BENCHMARK(BM_DrawFolderIcon)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
