#include "vistaloom/osview/os_thumbnail.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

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

// Reads a regular file of at most `limit` bytes; nothing otherwise.
std::optional<std::string> readSmallFile(const std::string& path, off_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> data;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit) {
    std::string buffer(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = read(fd, buffer.data() + done, buffer.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    buffer.resize(done);
    data = std::move(buffer);
  }
  close(fd);
  return data;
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

std::optional<std::string> fromThumbnailCache(const std::string& path, const struct stat& st, int size) {
  std::string root = cacheRoot();
  if (root.empty()) return std::nullopt;
  struct Folder {
    const char* name;
    int size;
  };
  static constexpr Folder kFolders[] = {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
  // The smallest cached size that is at least as large as asked for comes
  // first, then larger ones, then the smaller ones from the largest down.
  std::vector<const Folder*> order;
  for (const Folder& f : kFolders)
    if (f.size >= size) order.push_back(&f);
  for (int i = 3; i >= 0; --i)
    if (kFolders[i].size < size) order.push_back(&kFolders[i]);

  std::string key = ThumbnailCacheKey(path);
  std::string uri = fileUri(path);
  std::string mtime = std::to_string(int64_t(st.st_mtime));
  for (const Folder* folder : order) {
    std::optional<std::string> png = readSmallFile(root + "/" + folder->name + "/" + key + ".png", kMaxCachedThumbnailBytes);
    if (!png || !IsPng(*png)) continue;
    // A thumbnail of an older state of the file, or of another file with the
    // same key, is not this file's picture.
    if (pngText(*png, "Thumb::MTime") != mtime) continue;
    std::optional<std::string> cachedUri = pngText(*png, "Thumb::URI");
    if (cachedUri && *cachedUri != uri) continue;
    PngInfo info;
    Decoded decoded = DecodePng(*png, &info);
    if (!decoded.image) continue;
    if (std::max(decoded.image->width, decoded.image->height) <= size) return png;
    if (auto fitted = encodeFitted(*decoded.image, size)) return fitted;
  }
  return std::nullopt;
}

std::optional<std::string> decodeDirectly(const std::string& path, int size) {
  std::optional<std::string> data = readSmallFile(path, kMaxDirectFileBytes);
  if (!data) return std::nullopt;
  Decoded decoded;
  if (IsPng(*data)) {
    decoded = DecodePng(*data);
  } else if (IsJpeg(*data)) {
    decoded = DecodeJpeg(*data, size);
  } else {
    return std::nullopt;
  }
  if (!decoded.image) return std::nullopt;
  return encodeFitted(*decoded.image, size);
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

std::string GetThumbnailFromOs(const std::string& path, int size) {
  if (path.empty() || path.find('\0') != std::string::npos || !validUtf8(path)) return genericDocument();
  size = ClampThumbnailSize(size);
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    if (auto cached = fromThumbnailCache(path, st, size)) return *cached;
    if (auto direct = decodeDirectly(path, size)) return *direct;
  }
  Image icon = exists && S_ISDIR(st.st_mode) ? DrawFolderIcon(size) : DrawDocumentIcon(size);
  return EncodePng(icon).value_or(genericDocument());
}

}  // namespace osview
