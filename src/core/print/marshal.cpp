#include "core/print/marshal.h"

#include <bson/bson.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <msgpack.hpp>

#include "core/builtins/utf8.h"
#include "core/builtins/yamltext.h"
#include "core/builtins/throw.h"

namespace print::detail {
namespace {

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD;
// nullopt when the text is valid already (the common case, no copy).
std::optional<std::string> replaceInvalidUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t length = builtins::Utf8SequenceLength(text, at);
    if (length == 0) break;
    at += length;
  }
  if (at == text.size()) return std::nullopt;
  std::string fixed(text.substr(0, at));
  while (at < text.size()) {
    size_t length = builtins::Utf8SequenceLength(text, at);
    if (length == 0) {
      fixed += "\xef\xbf\xbd";
      ++at;
    } else {
      fixed.append(text.substr(at, length));
      at += length;
    }
  }
  return fixed;
}

// ---------------------------------------------------------------------------
// JSON, compact

// Bytes a JSON text cannot hold as they are, and bytes beyond ASCII, which
// may start invalid UTF-8.
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[uint8_t(c)] = true;
  return table;
}();

// Appends valid UTF-8 as a JSON text: what utils::JsonMarshal makes of it,
// nlohmann's compact dump (control characters as their short escapes or
// \u00xx, everything else as it is) with "<", ">" and "&" escaped.
void appendQuoted(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs without a character to escape are copied whole.
  size_t plain = 0;
  while (plain < text.size() && (uint8_t(text[plain]) >= 0x80 || !kNotPlain[uint8_t(text[plain])])) ++plain;
  out.append(text.substr(0, plain));
  for (char c : text.substr(plain)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (uint8_t(c) < 0x20) {
          out += "\\u00";
          out += kHex[uint8_t(c) >> 4];
          out += kHex[uint8_t(c) & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes what utils::JsonMarshal makes of the same value.
class JsonSink : public ValueSink {
 public:
  explicit JsonSink(std::string& out) : out_(out) {}
  bool ByName() const override { return false; }
  void Null() override { value("null"); }
  void Bool(bool v) override { value(v ? "true" : "false"); }
  void DefaultInt(int64_t v) override { Signed(v, 64); }
  void Signed(int64_t v, int) override { number(v); }
  void Unsigned(uint64_t v, int) override { number(v); }
  void Float(double v, int) override {
    separate();
    appendJsonFloat(v, out_);
  }
  void String(std::string_view text) override {
    separate();
    appendQuoted(text, out_);
  }
  void BeginMap(size_t) override { open('{'); }
  void Key(std::string_view key) override {
    separate();
    appendQuoted(key, out_);
    out_ += ':';
    afterKey_ = true;
  }
  void EndMap() override { close('}'); }
  void BeginList(size_t) override { open('['); }
  void EndList() override { close(']'); }

 private:
  // A comma before every value of a map or list but its first; none after a key.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!firsts_.empty()) {
      if (!firsts_.back()) out_ += ',';
      firsts_.back() = false;
    }
  }
  void value(std::string_view text) {
    separate();
    out_ += text;
  }
  template <class Int>
  void number(Int v) {
    separate();
    appendJsonInteger(v, out_);
  }
  void open(char bracket) {
    separate();
    out_ += bracket;
    firsts_.push_back(true);
  }
  void close(char bracket) {
    firsts_.pop_back();
    out_ += bracket;
  }
  std::string& out_;
  std::vector<bool> firsts_;  // per open map or list: nothing written in it yet
  bool afterKey_ = false;
};

// ---------------------------------------------------------------------------
// YAML

// yaml-cpp writes every text that is a valid plain scalar without quotes, even
// "123", "true" or "null", which a reader would take for a number, a boolean
// or nothing. Such texts are double-quoted.
bool readsAsNonText(std::string_view text) {
  if (text.empty()) return false;  // yaml-cpp quotes the empty text itself
  if (std::string_view("0123456789+-.").find(text.front()) != std::string_view::npos) return true;
  if (text.size() > 5) return false;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static constexpr std::string_view kWords[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null", "~", "=", "<<"};
  return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
}

// A reader takes a key written on its own line for at most 1024 characters;
// a longer one (a deep path) is written as an explicit key, "? " and the key,
// then ": " and the value. The bound counts bytes, never fewer than
// characters.
constexpr size_t kLongestImplicitKey = 1024;

class YamlSink : public ValueSink {
 public:
  YamlSink() {
    out_.SetIndent(4);
    out_.SetNullFormat(YAML::LowerNull);
  }
  bool ByName() const override { return false; }
  void Null() override { out_ << YAML::Null; }
  void Bool(bool value) override { plain(value ? "true" : "false"); }
  void DefaultInt(int64_t value) override { plain(fmt::format("{}", value)); }
  void Signed(int64_t value, int) override { plain(fmt::format("{}", value)); }
  void Unsigned(uint64_t value, int) override { plain(fmt::format("{}", value)); }
  void Float(double value, int bits) override {
    if (std::isnan(value)) return plain(".nan");
    if (std::isinf(value)) return plain(value > 0 ? ".inf" : "-.inf");
    std::string text = bits == 32 ? fmt::format("{}", float(value)) : fmt::format("{}", value);
    // A YAML 1.1 float needs a dot; "3" or "1e+20" would read as an integer
    // or a text.
    if (text.find('.') == std::string::npos) {
      size_t exponent = text.find('e');
      text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    plain(text);
  }
  void String(std::string_view text) override {
    if (builtins::YamlTextNeedsEscapes(text)) {
      out_ << standIns_.Hold(text);
    } else if (readsAsNonText(text)) {
      out_ << YAML::DoubleQuoted << std::string(text);
    } else {
      out_ << std::string(text);
    }
  }
  // Empty maps and lists are written in flow style, "{}" and "[]", on the line
  // of their key.
  void BeginMap(size_t size) override {
    if (size == 0) out_ << YAML::Flow;
    out_ << YAML::BeginMap;
  }
  void Key(std::string_view key) override {
    std::string standIn;
    // Quotes, and an escape for each quote or backslash, at the most.
    size_t written = key.size() + 2 + size_t(std::count_if(key.begin(), key.end(), [](char c) {
                       return c == '"' || c == '\\';
                     }));
    if (builtins::YamlTextNeedsEscapes(key)) {
      standIn = standIns_.Hold(key);
      written = standIns_.LastQuoted().size();
    }
    if (written > kLongestImplicitKey) out_ << YAML::LongKey;
    out_ << YAML::Key;
    if (standIn.empty()) {
      String(key);
    } else {
      out_ << standIn;
    }
    out_ << YAML::Value;
  }
  void EndMap() override { out_ << YAML::EndMap; }
  void BeginList(size_t size) override {
    if (size == 0) out_ << YAML::Flow;
    out_ << YAML::BeginSeq;
  }
  void EndList() override { out_ << YAML::EndSeq; }

  Result<std::string> Finish() {
    if (!out_.good()) return builtins::Throwf("cannot write YAML: {}", out_.GetLastError());
    std::string text = standIns_.Restore(std::string_view(out_.c_str(), out_.size()));
    text += '\n';
    return text;
  }

 private:
  void plain(std::string_view text) { out_ << std::string(text); }
  YAML::Emitter out_;
  builtins::YamlStandIns standIns_;
};

// ---------------------------------------------------------------------------
// BSON

class BsonSink : public ValueSink {
 public:
  ~BsonSink() override {
    if (started_) bson_destroy(&root_);
  }
  bool ByName() const override { return false; }
  void Null() override {
    if (Slot slot = next()) appended(bson_append_null(slot.doc, slot.key, slot.length));
  }
  void Bool(bool value) override {
    if (Slot slot = next()) appended(bson_append_bool(slot.doc, slot.key, slot.length, value));
  }
  void DefaultInt(int64_t value) override {
    bool fits = value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
    Signed(value, fits ? 32 : 64);
  }
  void Signed(int64_t value, int bits) override {
    Slot slot = next();
    if (!slot) return;
    appended(bits <= 32 ? bson_append_int32(slot.doc, slot.key, slot.length, int32_t(value))
                        : bson_append_int64(slot.doc, slot.key, slot.length, value));
  }
  void Unsigned(uint64_t value, int bits) override {
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) {
      fail(fmt::format("{} does not fit a BSON integer", value));
      return;
    }
    Signed(int64_t(value), bits < 32 ? 32 : 64);
  }
  void Float(double value, int) override {
    if (Slot slot = next()) appended(bson_append_double(slot.doc, slot.key, slot.length, value));
  }
  void String(std::string_view text) override {
    if (text.size() > size_t(std::numeric_limits<int>::max())) {
      fail("text too long for BSON");
      return;
    }
    if (Slot slot = next()) appended(bson_append_utf8(slot.doc, slot.key, slot.length, text.data(), int(text.size())));
  }
  void BeginMap(size_t) override { begin(false); }
  void Key(std::string_view key) override { key_ = key; }
  void EndMap() override { end(); }
  void BeginList(size_t) override { begin(true); }
  void EndList() override { end(); }

  Result<std::string> Finish() {
    if (!error_.empty()) return builtins::Throwf("cannot write BSON: {}", error_);
    if (!started_ || !stack_.empty()) return builtins::Throw("cannot write BSON: no document");
    return std::string(reinterpret_cast<const char*>(bson_get_data(&root_)), root_.len);
  }

 private:
  struct Level {
    bson_t doc;
    bool isArray;
    uint32_t nextIndex = 0;
  };
  // Where the next value goes: the open document and the value's key (the
  // pending map key, or the next index inside an array).
  struct Slot {
    bson_t* doc = nullptr;
    const char* key = nullptr;
    int length = 0;
    explicit operator bool() const { return doc != nullptr; }
  };

  Slot next() {
    if (!error_.empty()) return {};
    if (!started_) {
      fail("BSON holds only a document at the top");
      return {};
    }
    if (stack_.empty()) return {&root_, key_.data(), int(key_.size())};
    Level& level = stack_.back();
    if (!level.isArray) return {&level.doc, key_.data(), int(key_.size())};
    indexKey_ = std::to_string(level.nextIndex++);
    return {&level.doc, indexKey_.c_str(), int(indexKey_.size())};
  }

  void appended(bool ok) {
    if (!ok) fail(fmt::format("cannot append field \"{}\"", key_));
  }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  void begin(bool isArray) {
    if (!started_ && error_.empty()) {
      if (isArray) return fail("BSON holds only a document at the top");
      bson_init(&root_);
      started_ = true;
      return;
    }
    Slot slot = next();
    if (!slot) return;
    stack_.push_back(Level{{}, isArray});
    bool ok = isArray ? bson_append_array_begin(slot.doc, slot.key, slot.length, &stack_.back().doc)
                      : bson_append_document_begin(slot.doc, slot.key, slot.length, &stack_.back().doc);
    if (!ok) {
      stack_.pop_back();
      appended(false);
    }
  }

  void end() {
    if (!error_.empty() || stack_.empty()) return;
    Level& level = stack_.back();
    bson_t* parent = stack_.size() > 1 ? &stack_[stack_.size() - 2].doc : &root_;
    bool ok = level.isArray ? bson_append_array_end(parent, &level.doc) : bson_append_document_end(parent, &level.doc);
    stack_.pop_back();
    appended(ok);
  }

  bson_t root_;
  bool started_ = false;
  // Open children write into their parent's buffer; a deque keeps them in place.
  std::deque<Level> stack_;
  std::string key_;
  std::string indexKey_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// MessagePack

class MsgpackSink : public ValueSink {
 public:
  MsgpackSink() : packer_(&buffer_) {}
  bool ByName() const override { return true; }
  void Null() override { packer_.pack_nil(); }
  void Bool(bool value) override { value ? packer_.pack_true() : packer_.pack_false(); }
  void DefaultInt(int64_t value) override { packer_.pack_fix_int64(value); }
  void Signed(int64_t value, int bits) override {
    switch (bits) {
      case 8: packer_.pack_fix_int8(int8_t(value)); break;
      case 16: packer_.pack_fix_int16(int16_t(value)); break;
      case 32: packer_.pack_fix_int32(int32_t(value)); break;
      default: packer_.pack_fix_int64(value);
    }
  }
  void Unsigned(uint64_t value, int bits) override {
    switch (bits) {
      case 8: packer_.pack_fix_uint8(uint8_t(value)); break;
      case 16: packer_.pack_fix_uint16(uint16_t(value)); break;
      case 32: packer_.pack_fix_uint32(uint32_t(value)); break;
      default: packer_.pack_fix_uint64(value);
    }
  }
  // msgpack-cxx packs a float with a whole value as an integer; the declared
  // width is kept by writing the IEEE 754 bytes ourselves, most significant
  // first.
  void Float(double value, int bits) override {
    char bytes[9];
    size_t size;
    if (bits == 32) {
      uint32_t raw;
      float narrow = float(value);
      std::memcpy(&raw, &narrow, sizeof raw);
      bytes[0] = char(0xca);
      for (int i = 0; i < 4; ++i) bytes[1 + i] = char(raw >> (24 - 8 * i));
      size = 5;
    } else {
      uint64_t raw;
      std::memcpy(&raw, &value, sizeof raw);
      bytes[0] = char(0xcb);
      for (int i = 0; i < 8; ++i) bytes[1 + i] = char(raw >> (56 - 8 * i));
      size = 9;
    }
    buffer_.write(bytes, size);
  }
  void String(std::string_view text) override {
    packer_.pack_str(uint32_t(text.size()));
    packer_.pack_str_body(text.data(), uint32_t(text.size()));
  }
  void BeginMap(size_t size) override { packer_.pack_map(uint32_t(size)); }
  void Key(std::string_view key) override { String(key); }
  void EndMap() override {}
  void BeginList(size_t size) override { packer_.pack_array(uint32_t(size)); }
  void EndList() override {}

  Result<std::string> Finish() { return std::string(buffer_.data(), buffer_.size()); }

 private:
  msgpack::sbuffer buffer_;
  msgpack::packer<msgpack::sbuffer> packer_;
};

template <class Sink>
Result<std::string> encodeWith(void (*walk)(const void*, ValueSink&), const void* value) {
  Sink sink;
  walk(value, sink);
  return sink.Finish();
}

}  // namespace

void WriteText(ValueSink& sink, std::string_view text) {
  if (std::optional<std::string> fixed = replaceInvalidUtf8(text)) return sink.String(*fixed);
  sink.String(text);
}

void WriteKey(ValueSink& sink, std::string_view key) {
  if (std::optional<std::string> fixed = replaceInvalidUtf8(key)) return sink.Key(*fixed);
  sink.Key(key);
}

void WalkJson(const utils::Json& value, ValueSink& sink) {
  switch (value.type()) {
    case utils::Json::value_t::null:
    case utils::Json::value_t::discarded: sink.Null(); return;
    case utils::Json::value_t::boolean: sink.Bool(value.get<bool>()); return;
    case utils::Json::value_t::number_integer: sink.DefaultInt(value.get<int64_t>()); return;
    case utils::Json::value_t::number_unsigned: {
      uint64_t number = value.get<uint64_t>();
      if (number <= uint64_t(std::numeric_limits<int64_t>::max())) return sink.DefaultInt(int64_t(number));
      return sink.Unsigned(number, 64);
    }
    case utils::Json::value_t::number_float: sink.Float(value.get<double>(), 64); return;
    case utils::Json::value_t::string: WriteText(sink, value.get_ref<const std::string&>()); return;
    case utils::Json::value_t::binary: sink.Null(); return;  // never built by the program
    case utils::Json::value_t::array:
      sink.BeginList(value.size());
      for (const utils::Json& item : value) WalkJson(item, sink);
      sink.EndList();
      return;
    case utils::Json::value_t::object: {
      // Entries are sorted with their values at hand: looking a value up by
      // key searches the object, which made large maps quadratic.
      using Entry = std::pair<const std::string*, const utils::Json*>;
      std::vector<Entry> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return *a.first < *b.first; });
      sink.BeginMap(entries.size());
      for (const auto& [key, item] : entries) {
        WriteKey(sink, *key);
        WalkJson(*item, sink);
      }
      sink.EndMap();
      return;
    }
  }
}

bool PlainJsonText(std::string_view text) {
  for (char c : text) {
    if (kNotPlain[uint8_t(c)]) return false;
  }
  return true;
}

void AppendJsonText(std::string_view text, std::string& out) {
  // Most texts are plain ASCII: one look at each byte, then one copy.
  if (PlainJsonText(text)) {
    // Short texts, most of them, are quoted in place and appended at once.
    char quoted[64];
    if (text.size() + 2 <= sizeof(quoted)) {
      quoted[0] = '"';
      if (!text.empty()) std::memcpy(quoted + 1, text.data(), text.size());
      quoted[text.size() + 1] = '"';
      out.append(quoted, text.size() + 2);
      return;
    }
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  if (std::optional<std::string> fixed = replaceInvalidUtf8(text)) return appendQuoted(*fixed, out);
  appendQuoted(text, out);
}

void appendJsonFloat(double value, std::string& out) { out += utils::Json(value).dump(); }

void appendJsonValue(const utils::Json& value, std::string& out) {
  JsonSink sink(out);
  WalkJson(value, sink);
}

Result<std::string> encodeWalked(std::string_view format, void (*walk)(const void*, ValueSink&), const void* value) {
  try {
    if (format == FormatYaml) return encodeWith<YamlSink>(walk, value);
    if (format == FormatBson) return encodeWith<BsonSink>(walk, value);
    if (format == FormatMsgpack) return encodeWith<MsgpackSink>(walk, value);
  } catch (const std::exception& e) {
    return builtins::Throwf("cannot encode {}: {}", format, e.what());
  }
  return builtins::Throw("unsupported print format");
}

}  // namespace print::detail
