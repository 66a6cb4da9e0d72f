// Small helpers shared across the command program.
#pragma once

#include <array>
#include <ctime>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/builtins/throw.h"

struct SHA256state_st;  // OpenSSL's SHA256_CTX

namespace utils {

using builtins::AbsPath;
using builtins::Error;
using builtins::Result;

// JSON documents are built with insertion order kept, so record fields come out
// in the order they were declared.
using Json = nlohmann::ordered_json;

// "true", "1", "yes", "y" or "on", in any case.
bool IsTrue(std::string_view value);

// Human byte size with decimal units: 0B, 999B, 2K, 15M, 1000G.
std::string ByteToString(int64_t size);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
Result<std::string> StringToHash(std::string_view text);

// SHA-256 of bytes fed in pieces. It calls OpenSSL's functions of the
// algorithm itself, not EVP: EVP reaches digests through providers, and the
// default provider links the tables of every algorithm OpenSSL has into the
// program (three quarters of what the loader relocates on each start of a
// statically linked program). The block function is the same, with the
// processor's SHA instructions where it has them.
class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  // The digest of the bytes fed since construction or the last Final; the
  // next Update starts a new digest.
  Digest Final();

 private:
  std::unique_ptr<SHA256state_st> state_;
};

// MD5 of everything read from fd until its end, as 32 lower-case
// hexadecimal characters: the digest a version server gives a file's
// content, so a file can be held against what the server sent.
Result<std::string> Md5OfFile(int fd);

// A fresh, non-reproducible 64-character hash.
Result<std::string> GetUniqueHash();

// Whether standard input is a terminal.
bool IsTerminal();

// The system's JSON writer: fields in the order built, "<", ">" and "&" written
// as \u003c, \u003e and \u0026, two spaces per level with indent, else compact.
// Invalid UTF-8 in a text is replaced, never a failure.
Result<std::string> JsonMarshal(const Json& value, bool indent);

// Repository files never nest deeper than this; deeper input is refused
// before it reaches the JSON and MessagePack readers, whose recursion would
// otherwise run out of stack on a crafted file.
inline constexpr int kMaxDocumentDepth = 256;

// Whether no array or object of the JSON text lies more than `limit` levels
// deep. Text that is not JSON passes when its brackets do; the parser then
// names the fault.
bool JsonNestingWithin(std::string_view text, int limit = kMaxDocumentDepth);
// The same for a MessagePack document (arrays and maps); bytes that end
// early pass, for the reader to refuse.
bool MsgpackNestingWithin(std::string_view bytes, int limit = kMaxDocumentDepth);

// Asks the kernel to back the whole 2 MiB spans of a large buffer that has
// not been written yet with huge pages, so that writing it takes a fault per
// span instead of one per page. Only a hint: nothing happens where the
// system keeps huge pages off, and the buffer's contents are unaffected.
void AdviseHugePages(void* data, size_t size);

// The whole content of an open file, read from its current offset to its end.
// Errors are untraced system errors naming `name`, so kind tests work.
Result<std::string> ReadFd(int fd, std::string_view name);
// The same into `content`, whose memory is reused: a reader of many files
// keeps one buffer instead of taking fresh pages for each file.
Error ReadFdInto(int fd, std::string_view name, std::string& content);
// The whole content of a file; a missing file gives an error whose
// IsNotExist() is true.
Result<std::string> ReadFile(const AbsPath& path);

// Lines of a file: split at "\n", a trailing "\r" removed, the last line counted
// without a final "\n".
Result<std::vector<std::string>> ReadLinesFromFile(const AbsPath& path);

// The user's preferences folder: $XDG_CONFIG_HOME, else ~/.config.
Result<AbsPath> GetQuillmorePrefsPath();

// A random track name such as "amber-shiny-pizza-track".
std::string GetRandomWord();

template <class T>
Result<std::vector<T>> RemoveItemFromSliceUnordered(std::vector<T> list, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(list.size())) return builtins::Throw("Index out of range");
  list[static_cast<size_t>(index)] = std::move(list.back());
  list.pop_back();
  return list;
}

// True when the text holds a run of 64 lower-case hexadecimal characters.
bool IsSha256String(std::string_view text);

bool IsNativeAbsPath(std::string_view text);

// Where content named by a hash lies below a store folder: the first two
// characters, "/", the next two, "/", the whole hash. A hash shorter than four
// characters, or one that would not stay below the store folder (it holds "/",
// "\\" or NUL, or an element is "." or ".."), is refused.
Result<builtins::RelPath> HashToRelPath(std::string_view hash);

// A point in time given as seconds and nanoseconds since 1970-01-01 UTC, as
// RFC 3339 text in the local zone: "2024-05-01T12:00:00.123+02:00", the
// fraction with trailing zeros dropped (none when zero), "Z" for UTC.
std::string FormatTimeRFC3339(int64_t seconds, int32_t nanos);
// Writes the same texts as FormatTimeRFC3339 without formatting through fmt
// and with the local zone's offset looked up once per hour: for writers of
// many times. Hours in which the zone's offset or its leap-second count
// changes are looked up time by time. The zone is the one of the process at
// the first look-up; a writer is not shared between threads.
class TimeTextWriter {
 public:
  void Append(int64_t seconds, int32_t nanos, std::string& out);
  // The local date and time of day as "YYYY-MM-DD HH:MM:SS" (what strftime
  // makes of "%Y-%m-%d %H:%M:%S"), looked up the same way; false, with
  // nothing appended, for a year of other than four digits or a time the
  // system cannot convert.
  bool AppendDateTime(int64_t seconds, std::string& out);

 private:
  // The local time of `seconds`, with the zone's offset; false when the
  // system cannot convert it.
  bool localTime(int64_t seconds, std::tm& fields, long& offset);

  struct hourZone {
    int64_t hour = std::numeric_limits<int64_t>::min();
    long offset = 0;
    bool steady = false;  // one offset, and local time is UTC plus it, all hour long
  };
  std::array<hourZone, 16> hours_{};
};
// Reads RFC 3339 text (any zone offset, a fraction of up to nine digits) into
// seconds and nanoseconds since 1970-01-01 UTC.
Error ParseTimeRFC3339(std::string_view text, int64_t* seconds, int32_t* nanos);

// Lower-case hexadecimal text of bytes.
std::string HexEncode(const unsigned char* data, size_t size);

}  // namespace utils
