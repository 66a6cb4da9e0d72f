/*
 * Turns the text of a version file into a JsonVersion in one pass, filling the record while the
 * text is scanned. decodeVersionFast moves one reader over the text and hands it a callback for
 * the members of each object; the callback looks at the key and must consume exactly one value.
 * The steps share one cursor and report failure as false, which ends the whole decode, since there
 * is no stepping back. After a failure the record may be partly filled.
 */
#include "core/repo/versiondecode.h"

#include <charconv>
#include <cstring>

#include "core/builtins/utf8.h"

namespace repo {

namespace {

// Bounds the recursion of skipValue, which would otherwise follow the nesting in the text until
// the stack ran out.
constexpr int kMaxDepth = 256;

// A cursor over the text; every reader returns false at the first thing it
// does not take, and the whole decode gives up.
class reader {
 public:
  // The text is not copied; it must outlive the reader.
  explicit reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  // On a mismatch just blanks are passed, so the caller can go on to test for another character at
  // the same place.
  bool consume(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) {
    skipSpace();
    return p_ < end_ && *p_ == c;
  }

  // Calls member(key) for each member of an object; member reads the value.
  template <class F>
  bool object(F&& member) {
    if (!consume('{')) return false;
    if (consume('}')) return true;
    std::string key;
    do {
      // After a comma another quoted key is required, so a trailing comma before the closing brace
      // ends in failure.
      if (!string(key) || !consume(':') || !member(key)) return false;
    } while (consume(','));
    return consume('}');
  }

  template <class F>
  bool array(F&& element) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    do {
      if (!element()) return false;
    } while (consume(','));
    return consume(']');
  }

  bool null() { return literal("null"); }

  // Replaces out with the decoded string. Runs of plain ASCII are appended in one go; a quote,
  // backslash, control byte or byte from 0x80 up ends the run and is handled below.
  bool string(std::string& out) {
    if (!consume('"')) return false;
    out.clear();
    while (true) {
      const char* start = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out.append(start, p_);
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (!utf8(out)) return false;
    }
  }

  bool integer(int64_t& value) {
    skipSpace();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // JSON allows 0 and -0 but no leading zeros, so 01 is refused.
    if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // Fractions and exponents make a number that is no whole number.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    // from_chars reports a value outside int64_t as an error, so 99999999999999999999 fails
    // instead of wrapping.
    auto [last, ec] = std::from_chars(start, p_, value);
    return ec == std::errc() && last == p_;
  }

  // Any valid JSON value, not kept.
  bool skipValue(int depth = 0) {
    if (depth > kMaxDepth) return false;
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object([&](const std::string&) { return skipValue(depth + 1); });
      case '[':
        return array([&] { return skipValue(depth + 1); });
      case '"': {
        // Even a string that is thrown away is decoded, so that a bad escape or bad UTF-8 in it
        // still fails the decode.
        std::string ignored;
        return string(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

 private:
  // The length is compared first so memcmp stays inside the text. What follows the word is not
  // looked at: in nullx the x fails when the caller looks for a comma or bracket.
  bool literal(std::string_view word) {
    skipSpace();
    if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  // Follows the JSON number grammar without computing a value. After a leading 0 no further digit
  // is taken, so 01 stops at the 1 and the caller refuses it.
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  // Puts the high bits in the lead byte and six bits in each following one: U+00E9 gives 0xc0 | 3
  // = 0xc3 and 0x80 | 0x29 = 0xa9.
  static void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out.push_back(char(code));
    } else if (code < 0x800) {
      out.push_back(char(0xc0 | (code >> 6)));
      out.push_back(char(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out.push_back(char(0xe0 | (code >> 12)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(char(0x80 | (code & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (code >> 18)));
      out.push_back(char(0x80 | ((code >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(char(0x80 | (code & 0x3f)));
    }
  }

  bool hex4(uint32_t& code) {
    if (end_ - p_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xdc00 && code <= 0xdfff) return false;  // a lone low surrogate
    if (code >= 0xd800 && code <= 0xdbff) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
      // Joins ten bits from each half: for d83d and de00 this is 0x10000 + (0x3d << 10) + 0x200 =
      // 0x1f600.
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    appendUtf8(out, code);
    return true;
  }

  // One multi-byte UTF-8 character, checked as strictly as the JSON parser
  // checks it (no overlong forms, no surrogates, nothing above U+10FFFF).
  bool utf8(std::string& out) {
    size_t length = builtins::Utf8SequenceLength(std::string_view(p_, size_t(end_ - p_)), 0);
    if (length == 0) return false;
    out.append(p_, length);
    p_ += length;
    return true;
  }

  const char* p_;
  const char* end_;
};

// A null counts as an empty map, and a repeated key in the map is overwritten, since string()
// clears its target first.
bool stringMap(reader& in, MetaData& out) {
  if (in.peek('n')) {
    out.clear();
    return in.null();
  }
  out.clear();
  return in.object([&](const std::string& key) { return in.string(out[key]); });
}

// A repeated key counts with its last value only, as in a JSON document.
bool stats(reader& in, VersionStats& out) {
  // Cleared first so that nothing of an earlier stats object stays: size 1 and mtime 2, followed
  // by a second object with just mtime 3, leaves size 0 and mtime 3.
  out = VersionStats{};
  return in.object([&](const std::string& key) {
    if (key == "size") return in.integer(out.Size);
    if (key == "mtime") return in.integer(out.Mtime);
    return in.skipValue();
  });
}

bool item(reader& in, JsonVersionItem& out) {
  return in.object([&](const std::string& key) {
    if (key == "type") return in.string(out.Type);
    if (key == "path") return in.string(out.Path);
    if (key == "hash") return in.string(out.Hash);
    if (key == "stats") return stats(in, out.Stats);
    if (key == "symlink") return in.string(out.Symlink);
    if (key == "storage") return false;  // rare; the record decoder reads it
    if (key == "Revision") return in.integer(out.Revision);
    if (key == "labels") return stringMap(in, out.Labels);
    if (key == "userdata") return stringMap(in, out.Userdata);
    return in.skipValue();
  });
}

}  // namespace

bool decodeVersionFast(std::string_view text, JsonVersion& version) {
  reader in(text);
  bool read = in.object([&](const std::string& key) {
    if (key == "hash") return in.string(version.Hash);
    if (key == "message") return in.string(version.Message);
    if (key == "date") return in.integer(version.Date);
    if (key == "items") {
      // Emptied so that a second items key replaces the first list instead of adding to it.
      version.Items.clear();
      if (in.peek('n')) return in.null();
      return in.array([&] {
        // The item is read in place at the end of the list, which saves a copy; the reference
        // holds because nothing is added to the list while item() runs.
        version.Items.emplace_back();
        return item(in, version.Items.back());
      });
    }
    if (key == "labels") return stringMap(in, version.Labels);
    if (key == "userdata") return stringMap(in, version.Userdata);
    return in.skipValue();
  });
  // Text after the closing brace makes the file invalid, even when the object itself was read in
  // full.
  return read && in.atEnd();
}

}  // namespace repo
