// Pictures of game-engine files: the loaders behind the ".uasset",
// ".uproject" and ".umap" entries of the loader table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "vistaloom/osview/decode_budget.h"
#include "vistaloom/osview/icons.h"
#include "vistaloom/osview/image.h"
#include "vistaloom/service/loaders.h"

namespace service {

namespace {

constexpr int kJpegQuality = 90;

constexpr const char* kNoRoom = "no room in the decode budget";

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int opened) : fd(opened) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// Reads at most `limit` bytes from the start of an open regular file named
// `name` (for messages). With `lease`, their memory (or `reserve` bytes,
// when more) is first reserved in the shared decode budget, waiting up to
// `patience`; when it has no room nothing is read and *noRoom is set.
bool readOpened(int fd, const std::string& name, size_t limit, std::string* data, std::string* error,
                osview::DecodeLease* lease, bool* noRoom, int64_t reserve, std::chrono::milliseconds patience) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = name + " is not a regular file";
    return false;
  }
  size_t size = std::min<size_t>(limit, size_t(st.st_size));
  if (lease) {
    *lease = osview::DecodeLease(&osview::SharedDecodeBudget(), std::max(int64_t(size), reserve), patience);
    if (!*lease) {
      *error = kNoRoom;
      if (noRoom) *noRoom = true;
      return false;
    }
  }
  data->resize(size);
  size_t done = 0;
  while (done < data->size()) {
    ssize_t n = pread(fd, data->data() + done, data->size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "read " + name + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  data->resize(done);
  return true;
}

bool readPrefix(const std::string& path, size_t limit, std::string* data, std::string* error,
                osview::DecodeLease* lease, bool* noRoom, int64_t reserve, std::chrono::milliseconds patience) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) {
    *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  return readOpened(file.fd, path, limit, data, error, lease, noRoom, reserve, patience);
}

LoaderResult failure(std::string text) { return LoaderResult{"", std::move(text), ""}; }

LoaderResult aborted() { return failure("Connection interrupted"); }

LoaderResult busy() {
  LoaderResult result = failure(kNoRoom);
  result.busy = true;
  return result;
}

struct Search {
  std::optional<osview::Image> image;
  osview::PngInfo pngInfo;  // for the PNG search
  int64_t consumed = 0;     // bytes the decoder read, from the signature on
  std::string error;
};

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJpegSignature("\xFF\xD8\xFF", 3);

// The header of the picture at the first occurrence of the signature, when it
// declares one that may be decoded. Only such a picture is decoded: what its
// decode takes is known, and reserved, beforehand.
std::optional<osview::PictureHeader> embeddedHeader(std::string_view data, bool png) {
  size_t at = data.find(png ? kPngSignature : kJpegSignature);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = data.substr(at);
  osview::ReadAt read = [rest](int64_t offset, size_t length) {
    if (offset < 0 || size_t(offset) >= rest.size()) return std::string();
    return std::string(rest.substr(size_t(offset), length));
  };
  std::optional<osview::PictureHeader> header = osview::ReadPictureHeader(read);
  osview::PictureHeader::Kind kind = png ? osview::PictureHeader::Kind::Png : osview::PictureHeader::Kind::Jpeg;
  if (!header || header->kind != kind || !osview::SizeAllowed(header->width, header->height)) {
    return std::nullopt;
  }
  return header;
}

// A one-pixel-high picture is a colour strip: it is shown as a square of that
// row repeated, as it is.
bool isStrip(int64_t width, int64_t height) { return height == 1 && osview::SizeAllowed(width, width); }

// The most the answer made of a decoded picture may take: the square of a
// strip is encoded from its one row (every later row filters to zeros, which
// compress far below this bound, and the encode stops past it); any other
// picture is encoded whole, at most its raw rows as a PNG plus deflate's
// overhead, or about as much as a JPEG.
int64_t strippedSquareBytes(int64_t width) {
  int64_t row = width * 4 + 1;
  return 2 * row + row * width / 32 + (64 << 10);
}

int64_t answerBytes(const osview::PictureHeader& header) {
  if (isStrip(header.width, header.height)) return strippedSquareBytes(header.width);
  int64_t raw = header.height * (header.width * 4 + 1);
  return raw + raw / 64 + (64 << 10);
}

// All that decoding the asset's pictures takes at once: both decodes run side
// by side and either picture may become the answer.
int64_t assetDecodeBytes(const std::optional<osview::PictureHeader>& png,
                         const std::optional<osview::PictureHeader>& jpeg) {
  int64_t decodes = 0, answer = 0;
  for (const std::optional<osview::PictureHeader>& header : {png, jpeg}) {
    if (!header) continue;
    decodes += osview::DecodeMemory(*header, 0);
    answer = std::max(answer, answerBytes(*header));
  }
  return decodes + answer;
}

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
// starts there (only one whose header embeddedHeader reads); later
// occurrences are not tried.
Search extractImageFromByteArray(std::string_view data, const RequestContext& context, bool png) {
  std::string_view signature = png ? kPngSignature : kJpegSignature;
  const char* name = png ? "PNG" : "JPEG";
  Search search;
  size_t at = data.find(signature);
  if (at == std::string_view::npos) {
    search.error = std::string(name) + " signature (" + hex(signature) + ") not found";
    return search;
  }
  if (!embeddedHeader(data, png)) {
    search.error = std::string(name) + ": failed to decode image";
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
  search.consumed = consumed;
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
  // Every byte this loader holds beyond its bookkeeping comes from the
  // service's one decode budget, in one reservation: the file read, both
  // decodes and the answer. The file is read under a reservation of its
  // size, which then grows by what its pictures take; as a reservation, the
  // whole is capped at the budget, so on an idle service every picture is
  // made. Growing never waits while it holds part of the budget (two
  // requests that each held some and waited for the rest would keep each
  // other waiting): when there is no room at once, all is handed back, the
  // whole is waited for as one reservation and the file read again under it.
  osview::DecodeLease lease;
  int64_t reserve = 0;
  for (int reading = 0;; ++reading) {
    bool noRoom = false;
    if (!readPrefix(path, kAssetScanBytes, &data, &error, &lease, &noRoom, reserve, context.decodePatience)) {
      return noRoom ? busy() : failure(error);
    }
    if (CheckIfConnIsAborted(context)) return aborted();
    int64_t wanted = int64_t(data.size()) + assetDecodeBytes(embeddedHeader(data, true), embeddedHeader(data, false));
    if (lease.GrowTo(wanted, std::chrono::milliseconds(0))) break;
    // The file changed between the readings and now needs more than was
    // waited for.
    if (reading > 0) return busy();
    data = std::string();
    lease = osview::DecodeLease();
    reserve = wanted;
  }

  Search jpeg, png;
  std::thread jpegSearch = startSearch(data, context, false, &jpeg);
  std::thread pngSearch = startSearch(data, context, true, &png);
  jpegSearch.join();
  pngSearch.join();
  if (CheckIfConnIsAborted(context)) return aborted();

  // A PNG that decodes wins over a JPEG, wherever either lies.
  Search* chosen = png.consumed > 0 ? &png : jpeg.consumed > 0 ? &jpeg : nullptr;
  if (!chosen) return failure("no embedded image found");
  (chosen == &png ? jpeg : png).image.reset();
  osview::Image& image = *chosen->image;

  if (isStrip(image.width, image.height)) {
    if (std::optional<std::string> encoded =
            osview::EncodePngRowRepeated(image, image.width, true, size_t(strippedSquareBytes(image.width)))) {
      if (CheckIfConnIsAborted(context)) return aborted();
      return LoaderResult{std::move(*encoded), "", "image/png"};
    }
  }
  if (chosen == &png) return convertPngBgrToRgb(std::move(image), png.pngInfo, context);
  return convertJpegBgrToRgb(std::move(image), context);
}

LoaderResult ExtractPngFromUproject(const std::string& path, const RequestContext& context) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string project = slash == std::string::npos ? path : path.substr(slash + 1);
  // The screenshot is found beneath the project's folder as held open, one
  // name at a time, following no link: a "Saved" or a screenshot that is a
  // link (to a file of someone else's, say) is no screenshot. A project file
  // that is not there has none.
  Descriptor dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return failure("open " + folder + ": " + std::strerror(errno));
  struct stat st {};
  if (fstatat(dir.fd, project.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return failure("no project file " + path);
  }
  Descriptor saved(openat(dir.fd, "Saved", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (saved.fd < 0) return failure("no folder Saved beside " + path);
  std::string screenshot = folder + "/Saved/AutoScreenshot.png";
  Descriptor file(openat(saved.fd, "AutoScreenshot.png", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return failure("no screenshot " + screenshot);
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return failure(screenshot + " is not a regular file");
  if (size_t(st.st_size) > kAssetScanBytes) return failure("screenshot " + screenshot + " is too large");

  // The answer is a picture made here, never the file's bytes: only a PNG
  // that decodes comes back, written again. What its decode and the answer
  // take is reserved first, as for any picture.
  std::optional<osview::PictureHeader> header = osview::ReadPictureHeader([&](int64_t offset, size_t length) {
    std::string out(length, '\0');
    ssize_t n = pread(file.fd, out.data(), length, off_t(offset));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  });
  if (!header || header->kind != osview::PictureHeader::Kind::Png || !osview::SizeAllowed(header->width, header->height)) {
    return failure("screenshot " + screenshot + " is no PNG that may be decoded");
  }
  std::string data, error;
  osview::DecodeLease lease;
  bool noRoom = false;
  int64_t reserve = st.st_size + osview::DecodeMemory(*header, 0) + answerBytes(*header);
  if (!readOpened(file.fd, screenshot, kAssetScanBytes, &data, &error, &lease, &noRoom, reserve,
                  context.decodePatience)) {
    return noRoom ? busy() : failure(error);
  }
  if (CheckIfConnIsAborted(context)) return aborted();
  osview::Decoded decoded = osview::DecodePng(data);
  if (!decoded.image) return failure("screenshot " + screenshot + ": " + decoded.error);
  data = std::string();
  if (CheckIfConnIsAborted(context)) return aborted();
  std::optional<std::string> png = osview::EncodePng(*decoded.image, true);
  if (!png) return failure("failed to encode the screenshot");
  return LoaderResult{std::move(*png), "", "image/png"};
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
