#include "vistaloom/service/handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "vistaloom/osview/decode_budget.h"
#include "vistaloom/osview/image.h"
#include "vistaloom/osview/os_thumbnail.h"

namespace service {

namespace {

constexpr int kDefaultSize = 256;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string header(const Request& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "" : it->second;
}

// A JSON string answer such as "missing url parameter", ended by a newline.
Response jsonString(int status, const std::string& text) {
  Response response;
  response.status = status;
  response.Set("Content-Type", "application/json");
  response.body = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return response;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Query = std::map<std::string, std::vector<std::string>>;

// Pairs separated by "&"; a pair that cannot be decoded, or that holds a
// ";", is left out, as browsers' query parsers do.
Query parseQuery(const std::string& raw) {
  Query query;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    std::string pair = raw.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value, error;
    if (!QueryUnescape(pair.substr(0, eq), &key, &error)) continue;
    if (eq != std::string::npos && !QueryUnescape(pair.substr(eq + 1), &value, &error)) continue;
    query[key].push_back(value);
  }
  return query;
}

std::string first(const Query& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? "" : it->second.front();
}

// A whole decimal integer with an optional sign, within 64 bits.
bool parseInteger(const std::string& text, int64_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    magnitude = magnitude * 10 + uint64_t(text[i] - '0');
    if (magnitude > uint64_t(INT64_MAX) + (negative ? 1 : 0)) return false;
  }
  *value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return true;
}

enum class FolderFlag { Undecided, No, Yes };

FolderFlag parseFolderFlag(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* word : kTrue)
    if (text == word) return FolderFlag::Yes;
  for (const char* word : kFalse)
    if (text == word) return FolderFlag::No;
  return FolderFlag::Undecided;
}

// Browsers let any web page send requests to loopback addresses; a page from
// elsewhere must not read thumbnails of the user's files.
bool foreignWebOrigin(const std::string& origin) {
  std::string text = lower(origin);
  size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return false;
  std::string scheme = text.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return false;
  std::string authority = text.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string host = authority.substr(authority.find('@') == std::string::npos ? 0 : authority.find('@') + 1);
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host != "127.0.0.1" && host != "localhost" && host != "[::1]";
}

// Only names that resolve to this machine may reach the service; another
// name is a page that rebound its own host name to 127.0.0.1.
bool loopbackHost(const std::string& host, int port) {
  std::string text = lower(host);
  std::string suffix = ":" + std::to_string(port);
  return text == "127.0.0.1" + suffix || text == "localhost" + suffix;
}

struct Choice {
  std::string bytes;
  std::string type;
};

// A thumbnail request, read and checked: what the slow part needs, copied
// out of the request it outlives.
struct Ask {
  std::string path;
  int64_t size = kDefaultSize;
  FolderFlag folder = FolderFlag::Undecided;
  std::string format;
  RequestContext context;
};

// The emblem of a folder holding a repository; nothing for anything else.
// Settles `folder` when it can. Only a folder can hold ".git" or ".tavix",
// so those entries are looked up first: the folder itself needs no look-up
// of its own, and a ".git" (which wins over ".tavix") needs no other. This
// is the whole cost of the precomputed answers, so each system call counts.
std::optional<Choice> folderEmblem(const std::string& path, FolderFlag* folder, const Services& services) {
  if (*folder == FolderFlag::No) return std::nullopt;
  const osview::FolderImages& images = *services.images;
  // An entry of a path that is no folder fails with ENOTDIR: no other
  // entry of it can exist.
  auto holds = [&](const char* entry) {
    struct stat st {};
    if (lstat((path + entry).c_str(), &st) == 0) {
      *folder = FolderFlag::Yes;
      return true;
    }
    if (errno == ENOTDIR) *folder = FolderFlag::No;
    return false;
  };
  if (!images.gitDirWithOverlayImg.empty() && holds("/.git")) return Choice{images.gitDirWithOverlayImg, "image/png"};
  if (*folder == FolderFlag::No) return std::nullopt;
  if (!images.q7DirWithOverlayImg.empty() && holds("/.tavix")) return Choice{images.q7DirWithOverlayImg, "image/png"};
  return std::nullopt;
}

Response answer(Choice choice, const std::string& format) {
  Response response;
  response.Set("Cache-Control", "public, max-age=1800");
  if (choice.type.empty() && !choice.bytes.empty()) choice.type = SniffContentType(choice.bytes);
  // A loader that declares PNG but hands back JPEG data (an asset package
  // holding a JPEG picture) is answered with the type of what it sent.
  if (choice.type == "image/png" && osview::IsJpeg(choice.bytes)) choice.type = "image/jpeg";
  if (format == "base64") {
    response.Set("Content-Type", "text/plain; charset=UTF-8");
    response.body = "data:" + choice.type + ";base64," + Base64(choice.bytes);
  } else {
    if (!choice.type.empty()) response.Set("Content-Type", choice.type);
    response.body = std::move(choice.bytes);
  }
  return response;
}

// No room in the shared decode budget. Not an icon: that would be cached by
// the client as the file's picture. Made again once the room the work was
// refused is there.
Response busyResponse() {
  Response response = MessageResponse(503, "Service Unavailable");
  response.Set("Retry-After", "1");
  response.roomFreed = [wanted = osview::DecodeBudget::RefusedOnThisThread()] {
    return osview::SharedDecodeBudget().HasRoomFor(wanted);
  };
  return response;
}

// The slow part: the extension's loader, then the folder emblem, then the
// system's thumbnail.
Response makeThumbnail(Ask ask, const Services& services) {
  // It may have waited in a queue; a client that left wants nothing.
  if (CheckIfConnIsAborted(ask.context)) return MessageResponse(408, "Connection interrupted");
  Choice choice;
  bool chosen = false;
  std::string extension = PathExtension(ask.path);
  if (auto entry = services.loaders->find(extension); entry != services.loaders->end()) {
    const Loader& loader = entry->second;
    LoaderResult result = loader.loader(ask.path, ask.context);
    if (result.busy) return busyResponse();
    choice.type = result.mimetype.empty() ? loader.mimetype : result.mimetype;
    if (result.error.empty()) {
      choice.bytes = std::move(result.bytes);
      chosen = true;
    } else if (loader.fallback) {
      choice.bytes = loader.fallback(ask.path);
      if (!loader.fallbackMimetype.empty()) choice.type = loader.fallbackMimetype;
      chosen = true;
    }
  }
  if (!chosen || choice.bytes.empty()) {
    if (auto emblem = folderEmblem(ask.path, &ask.folder, services)) choice = std::move(*emblem);
  }
  if (choice.bytes.empty()) {
    int osSize = ask.size > 1024 ? 1024 : int(ask.size);
    bool busy = false;
    choice.bytes = osview::GetThumbnailFromOs(ask.path, osSize, &busy, ask.context.decodePatience);
    if (busy) return busyResponse();
  }
  return answer(std::move(choice), ask.format);
}

Response getThumbnail(const Request& request, const Services& services, const std::string& rawQuery) {
  Query query = parseQuery(rawQuery);
  Ask ask;
  ask.format = first(query, "format");
  if (CheckIfConnIsAborted(request.context)) return MessageResponse(408, "Connection interrupted");

  if (request.method == "GET") {
    std::string url = first(query, "url");
    if (url.empty()) return jsonString(400, "missing url parameter");
    std::string error;
    if (!QueryUnescape(url, &ask.path, &error)) return jsonString(400, error);
    int64_t asked = 0;
    if (parseInteger(first(query, "maxSize"), &asked) && asked > 0) ask.size = asked;
    ask.folder = parseFolderFlag(first(query, "isDir"));
  } else {
    nlohmann::json body;
    try {
      body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::exception& e) {
      std::string text = e.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (!text.empty() && text[0] == '[' && text.find("] ") != std::string::npos) text = text.substr(text.find("] ") + 2);
      return jsonString(400, text);
    }
    if (!body.is_object() && !body.is_null()) return jsonString(400, "request body is not a JSON object");
    // Member names match without regard to case; the last one of a name counts.
    for (const auto& [name, value] : body.is_object() ? body.items() : nlohmann::json::object().items()) {
      std::string key = lower(name);
      if (value.is_null()) continue;
      if (key == "url") {
        if (!value.is_string()) return jsonString(400, "\"url\" must be a string");
        ask.path = value.get<std::string>();
      } else if (key == "maxsize") {
        if (!value.is_number_integer()) return jsonString(400, "\"maxSize\" must be an integer");
        ask.size = value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX) ? -1 : value.get<int64_t>();
      } else if (key == "isdir") {
        if (!value.is_boolean()) return jsonString(400, "\"isDir\" must be true or false");
      }
    }
    if (ask.size <= 0) ask.size = kDefaultSize;
  }
  // Paths are looked up on this machine: only absolute ones name a file
  // without depending on the service's working directory.
  if (ask.path.empty() || ask.path[0] != '/' || ask.path.find('\0') != std::string::npos) {
    return jsonString(400, "url must be an absolute path");
  }

  // A folder emblem is made at start and costs a few stat calls: answered at
  // once, unless a loader claims the name first.
  if (!services.loaders->contains(PathExtension(ask.path))) {
    if (auto emblem = folderEmblem(ask.path, &ask.folder, services)) return answer(std::move(*emblem), ask.format);
  }
  ask.context = request.context;
  // Work that finds no room is answered busy at once and run again when
  // there is room (Response::roomFreed), holding no thread meanwhile.
  ask.context.decodePatience = std::chrono::milliseconds(0);
  Response later;
  later.deferred = [ask = std::move(ask), &services] { return makeThumbnail(ask, services); };
  return later;
}

Response route(const Request& request, const Services& services) {
  if (!loopbackHost(header(request, "host"), services.port)) return MessageResponse(403, "Forbidden");
  std::string origin = header(request, "origin");
  if (!origin.empty() && foreignWebOrigin(origin)) return MessageResponse(403, "Forbidden");

  // Cross-origin answers: any origin, the usual methods, no credentials.
  std::vector<std::pair<std::string, std::string>> cors{{"Vary", "Origin"}};
  if (request.method == "OPTIONS") {
    Response preflight;
    preflight.status = 204;
    preflight.headers = cors;
    if (origin.empty()) return preflight;
    preflight.Set("Access-Control-Allow-Origin", "*");
    preflight.Add("Vary", "Access-Control-Request-Method");
    preflight.Add("Vary", "Access-Control-Request-Headers");
    preflight.Set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
    std::string asked = header(request, "access-control-request-headers");
    if (!asked.empty()) preflight.Set("Access-Control-Allow-Headers", asked);
    return preflight;
  }
  if (!origin.empty()) cors.emplace_back("Access-Control-Allow-Origin", "*");

  size_t question = request.target.find('?');
  std::string path = request.target.substr(0, question);
  std::string rawQuery = question == std::string::npos ? "" : request.target.substr(question + 1);
  Response response;
  if (path != "/get_thumbnail") {
    response = MessageResponse(404, "Not Found");
  } else if (request.method != "GET" && request.method != "POST") {
    response = MessageResponse(405, "Method Not Allowed");
    response.Set("Allow", "OPTIONS, GET, POST");
  } else {
    response = getThumbnail(request, services, rawQuery);
  }
  if (response.deferred) {
    response.deferred = [work = std::move(response.deferred), cors] {
      Response done = work();
      done.headers.insert(done.headers.begin(), cors.begin(), cors.end());
      return done;
    };
    return response;
  }
  response.headers.insert(response.headers.begin(), cors.begin(), cors.end());
  return response;
}

template <typename Work>
Response recovered(const std::string& target, const Work& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[PANIC RECOVER] %s %s\n", e.what(), target.c_str());
  } catch (...) {
    std::fprintf(stderr, "[PANIC RECOVER] unknown failure %s\n", target.c_str());
  }
  return MessageResponse(500, "Internal Server Error");
}

}  // namespace

void Response::Set(const std::string& name, const std::string& value) {
  std::string key = lower(name);
  std::erase_if(headers, [&](const auto& h) { return lower(h.first) == key; });
  headers.emplace_back(name, value);
}

std::string Response::Get(const std::string& name) const {
  std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == key) return v;
  return "";
}

Response MessageResponse(int status, const std::string& text) {
  Response response;
  response.status = status;
  response.Set("Content-Type", "application/json");
  response.body = nlohmann::json{{"message", text}}.dump() + "\n";
  return response;
}

Response Begin(const Request& request, const Services& services) {
  Response response = recovered(request.target, [&] { return route(request, services); });
  if (response.deferred) {
    response.deferred = [work = std::move(response.deferred), target = request.target] {
      return recovered(target, work);
    };
  }
  return response;
}

Response Handle(const Request& request, const Services& services) {
  Response response = Begin(request, services);
  if (!response.deferred) return response;
  auto until = std::chrono::steady_clock::now() + osview::kDecodePatience;
  for (;;) {
    Response done = response.deferred();
    if (!done.roomFreed) return done;
    while (!done.roomFreed()) {
      if (std::chrono::steady_clock::now() >= until) {
        done.roomFreed = nullptr;
        return done;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

bool QueryUnescape(const std::string& text, std::string* out, std::string* error) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      result += ' ';
    } else if (c == '%') {
      int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        *error = "invalid URL escape \"" + text.substr(i, 3) + "\"";
        return false;
      }
      result += char(high * 16 + low);
      i += 2;
    } else {
      result += c;
    }
  }
  *out = std::move(result);
  return true;
}

std::string SniffContentType(const std::string& bytes) {
  std::string_view data(bytes.data(), std::min<size_t>(bytes.size(), 512));
  auto starts = [&](std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; };
  size_t skip = data.find_first_not_of("\t\n\x0c\r ");
  std::string_view trimmed = skip == std::string_view::npos ? std::string_view() : data.substr(skip);
  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                      "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                      "<!--"};
  for (const char* tag : kHtml) {
    size_t n = std::strlen(tag);
    if (trimmed.size() > n && lower(std::string(trimmed.substr(0, n))) == lower(tag) &&
        (trimmed[n] == ' ' || trimmed[n] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("BM")) return "image/bmp";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace service
