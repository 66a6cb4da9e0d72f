/*
 * Gathers helpers for digests, JSON and MessagePack checks, file reading, random names and time
 * text. File content goes through one loop in ReadFdInto, on which ReadFd, ReadFile and
 * ReadLinesFromFile build in turn, while Md5OfFile streams by itself. Time text has a general
 * writer, FormatTimeRFC3339, and a faster one, TimeTextWriter, which caches zone offsets by the
 * hour and hands unusual values back to the general one, so a change to the format of one must be
 * made in both.
 */
#include "core/utils/utils.h"

// The digest functions of the algorithm itself are deprecated in favour of
// EVP, which this program avoids on purpose (see Sha256 in utils.h).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <climits>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <random>

namespace utils {
namespace {

std::mt19937_64& randomG() {
  static std::mt19937_64 generator(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return generator;
}

// The sizes of these three arrays must match their word counts: too small a size fails to compile,
// but too large a one leaves empty views at the end, which pick could return, giving a name such
// as "amber--pizza-track".
constexpr std::array<std::string_view, 32> kColours = {
    "amber", "ash",    "aquamarine", "azure", "beige", "bisque",  "blue",   "bordeaux", "bronze", "brown", "camel",
    "caramel", "coral", "corn",      "cream", "cyan",  "gold",    "green",  "lime",     "magenta", "maroon", "mint",
    "navy",  "olive",  "orange",     "pink",  "purple", "silver", "tavix",  "teal",     "violet", "yellow"};
constexpr std::array<std::string_view, 24> kAdjectives = {
    "blazing", "bright",  "brilliant", "clean", "colorful", "drab",    "glowing", "light",
    "new",     "radiant", "shiny",     "sunny", "vibrant",  "vivid",   "cheerful", "excited",
    "happy",   "jolly",   "kind",      "upbeat", "awesome", "amazing", "fantastic", "glorious"};
constexpr std::array<std::string_view, 93> kNouns = {
    "beans",    "biscuit", "bread",    "burger",   "burrito",   "butter",  "cake",    "candy",    "cheese",
    "chili",    "chocolate", "cocoa",  "coffee",   "cookie",    "croissant", "crumble", "cuisine", "dessert",
    "drink",    "eggs",    "filet",    "fish",     "ice",       "ketchup", "kitchen", "liquor",   "mushroom",
    "olive",    "omelette", "pan",     "pasta",    "paste",     "pastry",  "pizza",   "pudding",  "raclette",
    "recipe",   "rice",    "salad",    "salsa",    "sandwich",  "sauce",   "soda",    "soup",     "soy",
    "steak",    "syrup",   "taste",    "tea",      "toast",     "waffle",  "water",   "wheat",    "wine",
    "yogurt",   "aqueduct", "bridge",  "canal",    "road",      "skyway",  "tunnel",  "wall",     "aluminum",
    "bronze",   "chrome",  "copper",   "gold",     "iron",      "lead",    "mercury", "nickel",   "platinum",
    "silver",   "steel",   "titanium", "zinc",     "flower",    "house",   "table",   "chair",    "camera",
    "laptop",   "airplane", "jacket",  "mountain", "city",      "street",  "highway", "sky",      "earth",
    "moon",     "sun",     "phone"};

template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& words) {
  std::uniform_int_distribution<size_t> dist(0, N - 1);
  return words[dist(randomG())];
}

}  // namespace

bool IsTrue(std::string_view value) {
  std::string lowered(value);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "true" || lowered == "1" || lowered == "yes" || lowered == "y" || lowered == "on";
}

std::string ByteToString(int64_t size) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "K", "M", "G", "T"};
  int power = 0;
  if (size > 0) power = static_cast<int>(std::floor(std::log(double(size)) / std::log(1000.0)));
  // The power is chosen before rounding, so a value just short of the next unit keeps its own:
  // 999999 has power 1, gives 999.999 and prints as "1000K". 1500 gives 1.5 and "2K"; 2500 gives
  // 2.5, which rounds to the even "2K" as well.
  double value = double(size) / std::pow(1000.0, power);
  // Exact halves round to even, as printf does under the default rounding mode.
  std::string number = fmt::format("{:.0f}", value);
  const char* unit = power < int(kUnits.size()) ? kUnits[size_t(power)] : "P";
  return number + unit;
}

std::string HexEncode(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Result<std::string> StringToHash(std::string_view text) {
  Sha256 sha;
  sha.Update(text.data(), text.size());
  Sha256::Digest digest = sha.Final();
  return HexEncode(digest.data(), digest.size());
}

// The header spells the size as 32 without including OpenSSL. SHA256_Final writes
// SHA256_DIGEST_LENGTH bytes into a Digest, so a smaller array would be overrun.
static_assert(std::tuple_size_v<Sha256::Digest> == SHA256_DIGEST_LENGTH);

Sha256::Sha256() : state_(std::make_unique<SHA256_CTX>()) { SHA256_Init(state_.get()); }

// Defined here because unique_ptr needs the complete SHA256_CTX to delete it, and the header only
// forward-declares the struct.
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) { SHA256_Update(state_.get(), data, size); }

Sha256::Digest Sha256::Final() {
  Digest digest;
  SHA256_Final(digest.data(), state_.get());
  // The finished context is set up again at once, since Update must find a fresh one to begin the
  // next digest.
  SHA256_Init(state_.get());
  return digest;
}

Result<std::string> Md5OfFile(int fd) {
  MD5_CTX md5;
  MD5_Init(&md5);
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return builtins::Throw(fmt::format("cannot read a file to digest it: {}", std::strerror(errno)));
    }
    MD5_Update(&md5, buffer.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, MD5_DIGEST_LENGTH> digest;
  MD5_Final(digest.data(), &md5);
  return HexEncode(digest.data(), digest.size());
}

Result<std::string> GetUniqueHash() {
  std::uniform_int_distribution<int64_t> dist(0, INT64_MAX);
  auto now = std::chrono::system_clock::now();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string seed = fmt::format("{}{}.{:09d} {}", dist(randomG()), stamp, nanos % 1000000000, local.tm_zone);
  return StringToHash(seed);
}

bool IsTerminal() { return isatty(STDIN_FILENO) == 1; }

Result<std::string> JsonMarshal(const Json& value, bool indent) {
  std::string text = value.dump(indent ? 2 : -1, ' ', false, Json::error_handler_t::replace);
  // "<", ">" and "&" can only occur inside strings in JSON text, so replacing
  // them everywhere escapes exactly the string contents.
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string escaped;
  escaped.reserve(text.size() + 32);
  for (char c : text) {
    switch (c) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

// Counts open brackets outside strings in one pass and without recursion, so deep input cannot
// exhaust the stack here. With limit 2, "[[1]]" passes and "[[[" fails at the third bracket.
// Brackets are not matched by kind.
bool JsonNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string. Of two
        // backslashes the second is skipped, and a quote after them does end it.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

// Big-endian unsigned number of `size` bytes at `at`; false when the bytes end.
bool readBigEndian(std::string_view bytes, size_t at, size_t size, uint64_t* value) {
  if (at > bytes.size() || bytes.size() - at < size) return false;
  *value = 0;
  // The first byte ends up highest: 0x01 0x2c gives 1 * 256 + 44 = 300.
  for (size_t i = 0; i < size; ++i) *value = (*value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return true;
}

}  // namespace

// Walks the headers without decoding values. Each header gives a payload to skip, a count of
// elements to await, or both; open holds one count per unfinished container, so its size is the
// current depth. For 0x92 0x01 0x91 0x02 the outer array pushes 2, the 1 lowers that to 1, the
// inner array pushes 1, and the 2 completes both. The walk ends with the first complete top-level
// value.
bool MsgpackNestingWithin(std::string_view bytes, int limit) {
  // Elements still to come in each open array or map (a map's pairs count twice).
  std::vector<uint64_t> open;
  size_t at = 0;
  while (at < bytes.size()) {
    unsigned char head = static_cast<unsigned char>(bytes[at++]);
    uint64_t payload = 0;   // bytes of a scalar after its header
    uint64_t elements = 0;  // elements of a container
    bool container = false;
    uint64_t length = 0;
    if (head <= 0x7f || head >= 0xe0 || head == 0xc0 || head == 0xc1 || head == 0xc2 || head == 0xc3) {
      payload = 0;
    } else if (head <= 0x8f) {
      container = true;
      // A map's header counts pairs, while the stack counts keys and values singly: 0x82 announces
      // two pairs, so four elements.
      elements = uint64_t(head & 0x0f) * 2;
    } else if (head <= 0x9f) {
      container = true;
      elements = head & 0x0f;
    } else if (head <= 0xbf) {
      payload = head & 0x1f;
    } else {
      switch (head) {
        // The payload counts from the byte after head, so it takes in the length field as well as
        // the data: 0xd9 with length 5 skips 1 + 5 = 6 bytes. The ext formats 0xc7 to 0xc9 add one
        // more byte for the type.
        case 0xc4: case 0xd9: if (!readBigEndian(bytes, at, 1, &length)) return true; payload = 1 + length; break;
        case 0xc5: case 0xda: if (!readBigEndian(bytes, at, 2, &length)) return true; payload = 2 + length; break;
        case 0xc6: case 0xdb: if (!readBigEndian(bytes, at, 4, &length)) return true; payload = 4 + length; break;
        case 0xc7: if (!readBigEndian(bytes, at, 1, &length)) return true; payload = 2 + length; break;
        case 0xc8: if (!readBigEndian(bytes, at, 2, &length)) return true; payload = 3 + length; break;
        case 0xc9: if (!readBigEndian(bytes, at, 4, &length)) return true; payload = 5 + length; break;
        case 0xca: case 0xce: case 0xd2: payload = 4; break;
        case 0xcb: case 0xcf: case 0xd3: payload = 8; break;
        case 0xcc: case 0xd0: payload = 1; break;
        case 0xcd: case 0xd1: payload = 2; break;
        case 0xd4: payload = 2; break;
        case 0xd5: payload = 3; break;
        case 0xd6: payload = 5; break;
        case 0xd7: payload = 9; break;
        case 0xd8: payload = 17; break;
        case 0xdc: case 0xde:
          if (!readBigEndian(bytes, at, 2, &elements)) return true;
          payload = 2;
          container = true;
          break;
        default:  // 0xdd, 0xdf
          if (!readBigEndian(bytes, at, 4, &elements)) return true;
          payload = 4;
          container = true;
          break;
      }
      // Of the containers with a separate count, 0xdc and 0xdd are arrays and 0xde and 0xdf maps,
      // so this doubles maps only. The short maps were doubled above.
      if (container && head >= 0xde) elements *= 2;
    }
    if (payload > bytes.size() - at) return true;
    at += size_t(payload);
    // A container with elements is complete only with its last one, so it must not count against
    // its parent yet. An empty one falls through and counts as a complete element at once.
    if (container && elements > 0) {
      open.push_back(elements);
      if (open.size() > size_t(limit)) return false;
      continue;
    }
    // One element is complete; so is every container it completes.
    while (!open.empty() && --open.back() == 0) open.pop_back();
    if (open.empty()) return true;
  }
  return true;
}

void AdviseHugePages(void* data, size_t size) {
  constexpr uintptr_t kSpan = uintptr_t(2) << 20;
  // Rounds the start up and the end down, so that only spans wholly inside the buffer are advised:
  // 6 MiB starting at address 3 MiB reach to 9 MiB and give the range 4 to 8. A buffer without a
  // whole span leaves end at or below begin, and no call is made.
  auto begin = (reinterpret_cast<uintptr_t>(data) + kSpan - 1) & ~(kSpan - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kSpan - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Result<std::string> ReadFd(int fd, std::string_view name) {
  std::string content;
  if (Error err = ReadFdInto(fd, name, content)) return err;
  return content;
}

Error ReadFdInto(int fd, std::string_view name, std::string& content) {
  // Read straight into the result: a regular file's size is known, and one
  // byte more is asked for so that a file that grew meanwhile is still read
  // to its end; anything else is read in growing pieces.
  struct stat st {};
  bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // For a 10-byte file the buffer has 11 bytes: the first read takes 10, and the second has room
  // to find the end. Without the spare byte the buffer would be full and would double just to
  // learn that nothing follows. Other input starts with whatever the reused string can already
  // hold, but at least 64 KiB.
  content.resize(sized ? size_t(st.st_size) + 1 : std::max(content.capacity(), size_t(65536)));
  size_t used = 0;
  while (true) {
    // A read of zero bytes returns 0, which would pass for the end of the file, so there must be
    // room before each call.
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t n = read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      content.clear();
      return Error::FromErrno(errno, "read", name);
    }
    if (n == 0) break;
    used += size_t(n);
  }
  content.resize(used);
  return {};
}

Result<std::string> ReadFile(const AbsPath& path) {
  int fd = open(path.String().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path.String());
  auto content = ReadFd(fd, path.String());
  close(fd);
  return content;
}

Result<std::vector<std::string>> ReadLinesFromFile(const AbsPath& path) {
  auto read = ReadFile(path);
  if (!read.ok()) return builtins::ThrowErr(read.error());
  const std::string& content = *read;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Steps over the newline. After a final newline pos equals the size, so "a\n" gives one line
    // and no empty second one; after a last line without a newline pos passes the size, which also
    // ends the loop. An empty file gives no lines.
    pos = end + 1;
  }
  return lines;
}

Result<AbsPath> GetQuillmorePrefsPath() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    return builtins::NewAbsPath(xdg).Join();
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    struct passwd pwd{};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are
    // tested. pw_dir points into buffer, so it is copied to home before this block ends.
    if (getpwuid_r(getuid(), &pwd, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) home = found->pw_dir;
  }
  if (home.empty()) return builtins::Throw("cannot determine the home directory: $HOME is not set");
  return builtins::NewAbsPath(home).Join(".config");
}

std::string GetRandomWord() {
  std::string_view colour = pick(kColours);
  std::string_view adjective = pick(kAdjectives);
  std::string_view noun = pick(kNouns);
  return fmt::format("{}-{}-{}-track", colour, adjective, noun);
}

bool IsSha256String(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    run = hex ? run + 1 : 0;
    if (run >= 64) return true;
  }
  return false;
}

Result<builtins::RelPath> HashToRelPath(std::string_view hash) {
  if (hash.size() < 4) return builtins::Throwf("hash {:?} is too short to name a stored object", hash);
  std::string_view first = hash.substr(0, 2);
  std::string_view second = hash.substr(2, 2);
  bool unsafe = hash.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  for (std::string_view element : {first, second, hash}) {
    // A hash such as "ab..cd" passes the character test, yet its second element ".." would climb
    // back out of the folder "ab".
    if (element == "." || element == "..") unsafe = true;
  }
  if (unsafe) return builtins::Throwf("hash {:?} cannot name a stored object", hash);
  return builtins::NewRelPath(fmt::format("{}/{}/{}", first, second, hash));
}

std::string FormatTimeRFC3339(int64_t seconds, int32_t nanos) {
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&when, &local)) gmtime_r(&when, &local);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int64_t(local.tm_year) + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos > 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset / 60 % 60);
}

namespace {

struct civilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// The proleptic Gregorian date and time of day of seconds since 1970-01-01
// (days to date after Howard Hinnant's civil_from_days).
civilTime civilFromSeconds(int64_t seconds) {
  // Division truncates towards zero, so negative times are rounded down by hand: -1 gives day -1
  // and then second 86399 of it, which is 1969-12-31 23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t ofDay = seconds - days * 86400;
  // Counts days from 0000-03-01 instead. Years that start in March have their leap day last, and
  // each era of 400 years has 146097 days.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t ofEra = days - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the right year:
  // 1970-01-01 is day 135080 of era 4, and (135080 - 92 + 3 - 0) / 365 = 369.
  int64_t yearOfEra = (ofEra - ofEra / 1460 + ofEra / 36524 - ofEra / 146096) / 365;
  int64_t ofYear = ofEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Month 0 is March and month 10 is January. Day 306 of the shifted year gives (5 * 306 + 2) /
  // 153 = 10, so January, and the day 306 - 1532 / 5 + 1 = 1. January and February belong to the
  // next calendar year, hence one more below: 369 + 1600 + 1 = 1970.
  int64_t shiftedMonth = (5 * ofYear + 2) / 153;
  int month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  return civilTime{yearOfEra + era * 400 + (month <= 2), month, int(ofYear - (153 * shiftedMonth + 2) / 5 + 1),
                   int(ofDay / 3600), int(ofDay / 60 % 60), int(ofDay % 60)};
}

bool sameTime(const civilTime& civil, const std::tm& local) {
  return civil.year == int64_t(local.tm_year) + 1900 && civil.month == local.tm_mon + 1 &&
         civil.day == local.tm_mday && civil.hour == local.tm_hour && civil.minute == local.tm_min &&
         civil.second == local.tm_sec;
}

}  // namespace

// Hours share the slots by remainder, and a slot is refilled when a different hour lands on it.
// Times in a steady hour are computed from the cached offset; the others go to localtime_r one by
// one. The steady path sets only the date and time members of fields, so callers must take the
// zone from offset.
bool TimeTextWriter::localTime(int64_t seconds, std::tm& fields, long& offset) {
  int64_t hour = seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
  hourZone& zone = hours_[size_t(hour) % hours_.size()];
  if (zone.hour != hour) {
    zone.hour = hour;
    zone.steady = false;
    std::time_t first = std::time_t(hour * 3600);
    std::time_t last = first + 3599;
    std::tm atFirst{};
    std::tm atLast{};
    if (localtime_r(&first, &atFirst) && localtime_r(&last, &atLast) && atFirst.tm_gmtoff == atLast.tm_gmtoff) {
      zone.offset = atFirst.tm_gmtoff;
      // Equal offsets at both ends are not enough: in a zone that counts leap seconds, plain
      // arithmetic gives another time than localtime_r. Comparing both ends of the hour catches
      // that.
      zone.steady = sameTime(civilFromSeconds(first + zone.offset), atFirst) &&
                    sameTime(civilFromSeconds(last + zone.offset), atLast);
    }
  }
  if (!zone.steady) {
    std::time_t when = std::time_t(seconds);
    if (!localtime_r(&when, &fields)) return false;
    offset = fields.tm_gmtoff;
    return true;
  }
  civilTime civil = civilFromSeconds(seconds + zone.offset);
  if (civil.year - 1900 < INT_MIN || civil.year - 1900 > INT_MAX) return false;
  fields = std::tm{};
  fields.tm_year = int(civil.year - 1900);
  fields.tm_mon = civil.month - 1;
  fields.tm_mday = civil.day;
  fields.tm_hour = civil.hour;
  fields.tm_min = civil.minute;
  fields.tm_sec = civil.second;
  offset = zone.offset;
  return true;
}

namespace {

// Appends `value` in exactly `width` decimal digits (zero-padded).
char* putDigits(char* at, int64_t value, int width) {
  // Fills from the last digit backwards. Digits beyond width are dropped and a negative value
  // would not give digits, so callers must check the range first.
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = char('0' + value % 10);
  return at + width;
}

// Writes "YYYY-MM-DD", `separator` and "HH:MM:SS" of a year of four digits.
char* putDateTime(char* at, const std::tm& fields, char separator) {
  at = putDigits(at, int64_t(fields.tm_year) + 1900, 4);
  *at++ = '-';
  at = putDigits(at, fields.tm_mon + 1, 2);
  *at++ = '-';
  at = putDigits(at, fields.tm_mday, 2);
  *at++ = separator;
  at = putDigits(at, fields.tm_hour, 2);
  *at++ = ':';
  at = putDigits(at, fields.tm_min, 2);
  *at++ = ':';
  return putDigits(at, fields.tm_sec, 2);
}

}  // namespace

bool TimeTextWriter::AppendDateTime(int64_t seconds, std::string& out) {
  std::tm fields{};
  long offset = 0;
  if (!localTime(seconds, fields, offset)) return false;
  int64_t year = int64_t(fields.tm_year) + 1900;
  if (year < 1000 || year > 9999) return false;
  char text[19];
  out.append(text, putDateTime(text, fields, ' '));
  return true;
}

void TimeTextWriter::Append(int64_t seconds, int32_t nanos, std::string& out) {
  std::tm fields{};
  long offset = 0;
  if (!localTime(seconds, fields, offset)) {
    out += FormatTimeRFC3339(seconds, nanos);
    return;
  }
  int64_t year = int64_t(fields.tm_year) + 1900;
  // Years of other than four digits (and fractions out of range) are rare
  // enough for the general writer.
  if (year < 0 || year > 9999 || offset <= -360000 || offset >= 360000 || nanos < 0 || nanos > 999999999) {
    out += FormatTimeRFC3339(seconds, nanos);
    return;
  }
  // The text is made in place and appended at once: "YYYY-MM-DDTHH:MM:SS",
  // up to ten of fraction, up to six of offset.
  char text[36];
  char* at = putDateTime(text, fields, 'T');
  if (nanos > 0) {
    *at++ = '.';
    at = putDigits(at, nanos, 9);
    while (at[-1] == '0') --at;
  }
  if (offset == 0) {
    *at++ = 'Z';
  } else {
    *at++ = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    at = putDigits(at, offset / 3600, 2);
    *at++ = ':';
    at = putDigits(at, offset / 60 % 60, 2);
  }
  out.append(text, at);
}

// Reads from left to right with a shared position. number and literal move pos only when they
// match, so after a failed literal another form can be tried at the same place. The results are
// written only once the whole text is accepted, so a failure leaves them untouched.
Error ParseTimeRFC3339(std::string_view text, int64_t* seconds, int32_t* nanos) {
  auto bad = [&] { return builtins::Throwf("cannot read time {:?}: not an RFC 3339 date-time", text); };
  size_t pos = 0;
  auto number = [&](size_t digits, int* out) {
    if (pos + digits > text.size()) return false;
    int value = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += digits;
    *out = value;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, &year) || !literal('-') || !number(2, &month) || !literal('-') || !number(2, &day) ||
      !literal('T') || !number(2, &hour) || !literal(':') || !number(2, &minute) || !literal(':') ||
      !number(2, &second)) {
    return bad();
  }
  int32_t fraction = 0;
  if (literal('.')) {
    size_t start = pos;
    // The first digit is worth 100000000 nanoseconds and each further one a tenth of the last, so
    // ".12" gives 120000000. A tenth digit is refused, not cut off.
    int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start >= 9) return bad();
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (!literal('Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad();
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours = 0, offsetMinutes = 0;
    if (!number(2, &offsetHours) || !literal(':') || !number(2, &offsetMinutes) || offsetHours > 23 ||
        offsetMinutes > 59) {
      return bad();
    }
    // Zones ahead of UTC have a positive offset, which is subtracted at the end: 12:00:00+02:00 is
    // 10:00:00 UTC.
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  }
  if (pos != text.size()) return bad();
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                   std::chrono::day(unsigned(day))};
  // ok() knows the length of each month, so 2023-02-29 is refused here, before the conversion to
  // days needs a valid date. A leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  *seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  *nanos = fraction;
  return {};
}

bool IsNativeAbsPath(std::string_view text) { return !text.empty() && text[0] == '/'; }

}  // namespace utils
