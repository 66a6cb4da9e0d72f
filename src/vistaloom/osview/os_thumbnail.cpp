#include "vistaloom/osview/os_thumbnail.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "vistaloom/osview/decode_budget.h"
#include "vistaloom/osview/icons.h"
#include "vistaloom/osview/image.h"

namespace osview {

namespace {

// Files read whole to be decoded directly; larger pictures get an icon.
constexpr off_t kMaxDirectFileBytes = 128 << 20;
// Cached thumbnails are at most 1024 pixels square.
constexpr off_t kMaxCachedThumbnailBytes = 16 << 20;

bool validUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

struct PictureFile {
  std::string data;
  PictureHeader header;
  DecodeLease lease;  // the memory its decode may take, held until it is done
};

// A PNG or JPEG file of at most `limit` bytes, read whole only after its
// header was checked and the memory of its decode and of the thumbnail made
// from it (for a thumbnail of `fitWithin`) reserved. Nothing when it is no
// such picture or too large; nothing with *busy set when the shared budget
// had no room.
std::optional<PictureFile> readPicture(const std::string& path, off_t limit, int fitWithin, bool* busy,
                                       std::chrono::milliseconds patience) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return std::nullopt;
  ReadAt read = [fd](int64_t offset, size_t length) {
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd, out.data() + done, length - done, off_t(offset + int64_t(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    out.resize(done);
    return out;
  };
  std::optional<PictureHeader> header = ReadPictureHeader(read);
  if (!header || !SizeAllowed(header->width, header->height)) return std::nullopt;
  // The picture scaled to fit, and a JPEG's turned upright beside it.
  int64_t thumbnails = 2 * int64_t(fitWithin) * fitWithin * 4;
  int64_t memory = int64_t(st.st_size) + DecodeMemory(*header, fitWithin) + thumbnails;
  PictureFile picture{"", *header, DecodeLease(&SharedDecodeBudget(), memory, patience)};
  if (!picture.lease) {
    *busy = true;
    return std::nullopt;
  }
  picture.data = read(0, size_t(st.st_size));
  return picture;
}

std::string fileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c)) {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

uint32_t bigEndian(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3]; }

// The value of a tEXt chunk of a PNG, found by walking the chunk list.
std::optional<std::string> pngText(std::string_view png, std::string_view keyword) {
  size_t offset = 8;
  while (offset + 12 <= png.size()) {
    const auto* head = reinterpret_cast<const unsigned char*>(png.data() + offset);
    uint32_t length = bigEndian(head);
    if (length > png.size() - offset - 12) return std::nullopt;
    std::string_view type = png.substr(offset + 4, 4);
    std::string_view body = png.substr(offset + 8, length);
    if (type == "tEXt") {
      size_t nul = body.find('\0');
      if (nul != std::string_view::npos && body.substr(0, nul) == keyword) return std::string(body.substr(nul + 1));
    }
    if (type == "IEND") break;
    offset += 12 + size_t(length);
  }
  return std::nullopt;
}

std::string cacheRoot() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::string(cache) + "/thumbnails";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.cache/thumbnails";
  return "";
}

std::optional<std::string> encodeFitted(const Image& image, int size) {
  return EncodePng(ScaleToFit(image, size));
}

std::optional<std::string> fromThumbnailCache(const std::string& path, const struct stat& st, int size, bool* busy,
                                              std::chrono::milliseconds patience, const ProcessorDeadline& deadline) {
  std::string root = cacheRoot();
  if (root.empty()) return std::nullopt;
  struct Folder {
    const char* name;
    int size;
  };
  static constexpr Folder kFolders[] = {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
  std::string key = ThumbnailCacheKey(path);
  std::string uri = fileUri(path);
  std::string mtime = std::to_string(int64_t(st.st_mtime));
  // Only a size class that covers the request, the smallest first: a smaller
  // cached picture would come back smaller than asked for.
  for (const Folder& folder : kFolders) {
    if (folder.size < size) continue;
    std::string file = root + "/" + folder.name + "/" + key + ".png";
    std::optional<PictureFile> png = readPicture(file, kMaxCachedThumbnailBytes, size, busy, patience);
    if (*busy) return std::nullopt;
    if (!png || png->header.kind != PictureHeader::Kind::Png) continue;
    // A thumbnail of an older state of the file, or of another file with the
    // same key, is not this file's picture.
    if (pngText(png->data, "Thumb::MTime") != mtime) continue;
    std::optional<std::string> cachedUri = pngText(png->data, "Thumb::URI");
    if (cachedUri && *cachedUri != uri) continue;
    Decoded decoded = DecodePng(png->data, nullptr, deadline.Left());
    if (!decoded.image) continue;
    // Written again, never answered as read: the cached file's other chunks
    // are not the picture.
    if (auto fitted = encodeFitted(*decoded.image, size)) return fitted;
  }
  return std::nullopt;
}

std::optional<std::string> decodeDirectly(const std::string& path, int size, bool* busy,
                                          std::chrono::milliseconds patience, const ProcessorDeadline& deadline) {
  std::optional<PictureFile> picture = readPicture(path, kMaxDirectFileBytes, size, busy, patience);
  if (!picture) return std::nullopt;
  if (picture->header.kind == PictureHeader::Kind::Png) {
    Decoded decoded = DecodePng(picture->data, nullptr, deadline.Left());
    if (!decoded.image) return std::nullopt;
    return encodeFitted(*decoded.image, size);
  }
  Decoded decoded = DecodeJpeg(picture->data, size, nullptr, deadline.Left());
  if (!decoded.image) return std::nullopt;
  // Cameras store pictures as the sensor saw them and say in EXIF which way
  // is up.
  return EncodePng(Orient(ScaleToFit(*decoded.image, size), JpegOrientation(picture->data)));
}

const std::string& genericDocument() {
  static const std::string image = EncodePng(DrawDocumentIcon(256)).value_or("");
  return image;
}

}  // namespace

int ClampThumbnailSize(int size) { return size < 1 || size > 1024 ? 1024 : size; }

std::string ThumbnailCacheKey(const std::string& path) {
  std::string uri = fileUri(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(uri.data(), uri.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string GetThumbnailFromOs(const std::string& path, int size, bool* busy, std::chrono::milliseconds patience) {
  if (path.empty() || path.find('\0') != std::string::npos || !validUtf8(path)) return genericDocument();
  size = ClampThumbnailSize(size);
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  bool noRoom = false;
  if (exists && S_ISREG(st.st_mode)) {
    // One processor-time budget for every decode the request makes: a
    // picture that runs out of it gets the icon.
    const ProcessorDeadline deadline(kDecodeProcessorTime);
    if (auto cached = fromThumbnailCache(path, st, size, &noRoom, patience, deadline)) return *cached;
    if (!noRoom) {
      if (auto direct = decodeDirectly(path, size, &noRoom, patience, deadline)) return *direct;
    }
  }
  if (noRoom && busy) {
    *busy = true;
    return "";
  }
  Image icon = exists && S_ISDIR(st.st_mode) ? DrawFolderIcon(size) : DrawDocumentIcon(size);
  return EncodePng(icon).value_or(genericDocument());
}

std::string GetThumbnailFromOs(const std::string& path, int size) {
  return GetThumbnailFromOs(path, size, nullptr, kDecodePatience);
}

}  // namespace osview
