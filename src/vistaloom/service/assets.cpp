// Pictures of game-engine files: the loaders behind the ".uasset",
// ".uproject" and ".umap" entries of the loader table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "vistaloom/osview/icons.h"
#include "vistaloom/osview/image.h"
#include "vistaloom/service/loaders.h"

namespace service {

namespace {

constexpr int kJpegQuality = 90;

// Reads at most `limit` bytes from the start of a file.
bool readPrefix(const std::string& path, size_t limit, std::string* data, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  data->resize(std::min<size_t>(limit, size_t(st.st_size)));
  size_t done = 0;
  while (done < data->size()) {
    ssize_t n = read(fd, data->data() + done, data->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "read " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  data->resize(done);
  close(fd);
  return true;
}

LoaderResult failure(std::string text) { return LoaderResult{"", std::move(text), ""}; }

LoaderResult aborted() { return failure("Connection interrupted"); }

struct Search {
  std::optional<osview::Image> image;
  osview::PngInfo pngInfo;  // for the PNG search
  std::string raw;          // the bytes the decoder consumed, from the signature on
  std::string error;
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Finds the first occurrence of the signature and decodes the picture that
// starts there; later occurrences are not tried.
Search extractImageFromByteArray(std::string_view data, const RequestContext& context, bool png) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJpeg("\xFF\xD8\xFF", 3);
  std::string_view signature = png ? kPng : kJpeg;
  const char* name = png ? "PNG" : "JPEG";
  Search search;
  size_t at = data.find(signature);
  if (at == std::string_view::npos) {
    search.error = std::string(name) + " signature (" + hex(signature) + ") not found";
    return search;
  }
  if (CheckIfConnIsAborted(context)) {
    search.error = "Connection interrupted";
    return search;
  }
  std::string_view rest = data.substr(at);
  int64_t consumed = 0;
  osview::Decoded decoded;
  if (png) {
    decoded = osview::DecodePng(rest, &search.pngInfo);
    consumed = search.pngInfo.consumed;
  } else {
    osview::JpegInfo info;
    decoded = osview::DecodeJpeg(rest, 0, &info);
    consumed = info.consumed;
  }
  if (!decoded.image) {
    search.error = std::string(name) + ": failed to decode image";
    return search;
  }
  if (CheckIfConnIsAborted(context)) {
    search.error = "Connection interrupted";
    return search;
  }
  if (consumed <= 0) {
    search.error = std::string(name) + ": decode consumed 0 or negative bytes";
    return search;
  }
  search.image = std::move(decoded.image);
  search.raw = std::string(rest.substr(0, size_t(consumed)));
  return search;
}

// A search on a task of its own; a failure inside it leaves its result empty.
std::thread startSearch(std::string_view data, const RequestContext& context, bool png, Search* result) {
  return std::thread([data, &context, png, result] {
    try {
      *result = extractImageFromByteArray(data, context, png);
    } catch (const std::exception& e) {
      *result = Search{};
      result->error = e.what();
    }
  });
}

// Straight-alpha PNG kinds whose colours the packages store swapped and whose
// swap goes through premultiplied colour, as the packages' writer does.
bool straightAlpha(const osview::PngInfo& info) {
  bool eightBit = info.bitDepth == 8 && (info.colorType == 6 || info.colorType == 4 ||
                                         (info.colorType == 2 && info.hasTrns));
  return eightBit || (info.colorType == 0 && info.bitDepth <= 8 && info.hasTrns);
}

LoaderResult convertPngBgrToRgb(osview::Image image, const osview::PngInfo& info, const RequestContext& context) {
  bool premultiply = straightAlpha(info);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    auto* p = reinterpret_cast<uint8_t*>(image.pixels.data() + i);
    uint8_t red = p[0], green = p[1], blue = p[2], alpha = p[3];
    if (premultiply) {
      // Premultiplied, then divided again when written: the same rounding
      // as the packages' own pictures, and all zero where transparent.
      float a = float(alpha) / 255.0f;
      auto through = [alpha, a](uint8_t c) -> uint8_t {
        if (alpha == 0) return 0;
        uint32_t premultiplied = uint32_t(float(c) * a);
        return uint8_t(std::min<uint32_t>(255, (premultiplied * 0x101u * 0xFFFFu / (alpha * 0x101u)) >> 8));
      };
      p[0] = through(blue);
      p[1] = through(green);
      p[2] = through(red);
    } else {
      p[0] = blue;
      p[2] = red;
    }
  }
  std::optional<std::string> png = osview::EncodePngRows(image, osview::ColorProfile{}, true);
  if (!png) return failure("failed to encode RGBA PNG: encoder failed");
  if (CheckIfConnIsAborted(context)) return aborted();
  return LoaderResult{std::move(*png), "", "image/png"};
}

LoaderResult convertJpegBgrToRgb(osview::Image image, const RequestContext& context) {
  for (size_t i = 0; i < image.pixels.size(); i += 4) std::swap(image.pixels[i], image.pixels[i + 2]);
  if (CheckIfConnIsAborted(context)) return aborted();
  std::optional<std::string> jpeg = osview::EncodeJpeg(image, kJpegQuality);
  if (!jpeg) return failure("failed to encode RGBA JPEG: encoder failed");
  if (CheckIfConnIsAborted(context)) return aborted();
  return LoaderResult{std::move(*jpeg), "", "image/jpeg"};
}

}  // namespace

LoaderResult ExtractImageFromUasset(const std::string& path, const RequestContext& context) {
  std::string data, error;
  if (CheckIfConnIsAborted(context)) return aborted();
  if (!readPrefix(path, kAssetScanBytes, &data, &error)) return failure(error);
  if (CheckIfConnIsAborted(context)) return aborted();

  Search jpeg, png;
  std::thread jpegSearch = startSearch(data, context, false, &jpeg);
  std::thread pngSearch = startSearch(data, context, true, &png);
  jpegSearch.join();
  pngSearch.join();
  if (CheckIfConnIsAborted(context)) return aborted();

  // A PNG that decodes wins over a JPEG, wherever either lies.
  Search* chosen = !png.raw.empty() ? &png : !jpeg.raw.empty() ? &jpeg : nullptr;
  if (!chosen) return failure("no embedded image found");
  osview::Image& image = *chosen->image;

  // A one-pixel-high picture is a colour strip: it is shown as a square of
  // that row repeated, as it is.
  if (image.height == 1 && osview::SizeAllowed(image.width, image.width)) {
    osview::Image square = osview::Image::Blank(image.width, image.width);
    for (int y = 0; y < image.width; ++y) std::memcpy(square.At(0, y), image.At(0, 0), size_t(image.width) * 4);
    if (std::optional<std::string> encoded = osview::EncodePngRows(square, osview::ColorProfile{}, true)) {
      if (CheckIfConnIsAborted(context)) return aborted();
      return LoaderResult{std::move(*encoded), "", "image/png"};
    }
  }
  if (chosen == &png) return convertPngBgrToRgb(std::move(image), png.pngInfo, context);
  return convertJpegBgrToRgb(std::move(image), context);
}

LoaderResult ExtractPngFromUproject(const std::string& path, const RequestContext& context) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string screenshot = folder + "/Saved/AutoScreenshot.png";
  struct stat st {};
  if (stat(screenshot.c_str(), &st) != 0) return failure("no screenshot " + screenshot);
  if (size_t(st.st_size) > kAssetScanBytes) return failure("screenshot " + screenshot + " is too large");
  std::string data, error;
  if (!readPrefix(screenshot, kAssetScanBytes + 1, &data, &error)) return failure(error);
  if (data.size() > kAssetScanBytes) return failure("screenshot " + screenshot + " is too large");
  if (CheckIfConnIsAborted(context)) return aborted();
  return LoaderResult{std::move(data), "", ""};
}

const std::string& UprojectIconPng() {
  static const std::string png = osview::EncodePng(osview::DrawProjectIcon()).value_or("");
  return png;
}

const std::string& DefaultUassetSvg() {
  static const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <radialGradient id="disc" cx="50%" cy="40%" r="60%">
      <stop offset="0" stop-color="#8a8f96"/>
      <stop offset="1" stop-color="#3d4146"/>
    </radialGradient>
  </defs>
  <circle cx="128" cy="128" r="120" fill="url(#disc)"/>
  <g stroke="#2a2d31" stroke-width="4" stroke-linejoin="round">
    <path d="M128 58 L190 92 L128 126 L66 92 Z" fill="#d4d7db"/>
    <path d="M66 92 L128 126 L128 196 L66 162 Z" fill="#a9adb3"/>
    <path d="M190 92 L128 126 L128 196 L190 162 Z" fill="#7e838a"/>
  </g>
</svg>
)svg";
  return svg;
}

const std::string& DefaultUmapSvg() {
  static const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#9aa0a6"/>
      <stop offset="1" stop-color="#4a4f55"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="16" fill="url(#sky)"/>
  <path d="M8 196 L70 110 L104 150 L150 78 L248 196 Z" fill="#6c7178"/>
  <path d="M150 78 L172 108 L160 104 L150 116 L138 100 Z" fill="#d0d3d7"/>
  <path d="M8 196 L248 196 L248 232 Q248 248 232 248 L24 248 Q8 248 8 232 Z" fill="#34383d"/>
  <circle cx="196" cy="60" r="18" fill="#c7cbd0"/>
</svg>
)svg";
  return svg;
}

void AddBuiltinLoaders(LoaderTable* table) {
  (*table)[".umap"] = Loader{"image/svg+xml",
                             [](const std::string&, const RequestContext&) {
                               return LoaderResult{DefaultUmapSvg(), "", ""};
                             },
                             nullptr, ""};
  (*table)[".uasset"] = Loader{"image/png", ExtractImageFromUasset,
                               [](const std::string&) { return DefaultUassetSvg(); }, "image/svg+xml"};
  (*table)[".uproject"] = Loader{"image/png", ExtractPngFromUproject,
                                 [](const std::string&) { return UprojectIconPng(); }, ""};
}

}  // namespace service
