#include "cmd/changelist_bucket.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>

#include "cmd/changelist_cache.h"
#include "core/repo/cache.h"
#include "core/repo/listfile.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace cmd {
namespace {

// A cursor over the text; every step checks the bounds, and any byte out of
// the exact form makes the read decline (ok() false) rather than guess.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return at_ == text_.size(); }
  size_t at() const { return at_; }
  std::string_view text() const { return text_; }

  // Consumes `literal` exactly.
  void expect(std::string_view literal) {
    if (!ok_ || text_.substr(at_, literal.size()) != literal) {
      ok_ = false;
      return;
    }
    at_ += literal.size();
  }

  // Consumes `literal` when it comes next.
  bool take(std::string_view literal) {
    if (!ok_ || text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  // A JSON integer as the general decoder reads one into an int64: an
  // optional minus, then 0 or digits without a leading zero, in range.
  int64_t integer() {
    if (!ok_) return 0;
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) {
      ok_ = false;
      return 0;
    }
    // A fraction or an exponent makes it a number of another kind.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      ok_ = false;
      return 0;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + at_, value);
    if (ec != std::errc() || end != text_.data() + at_) ok_ = false;
    return value;
  }

  // A JSON string into `into`.
  void string(std::string& into) {
    expect("\"");
    if (!ok_) return;
    into.clear();
    size_t run = at_;  // start of the bytes copied as they are
    while (true) {
      if (at_ >= text_.size()) {
        ok_ = false;
        return;
      }
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        into.append(text_.data() + run, at_ - run);
        ++at_;
        return;
      }
      if (c < 0x20) {
        ok_ = false;
        return;
      }
      if (c == '\\') {
        into.append(text_.data() + run, at_ - run);
        if (!escape(into)) {
          ok_ = false;
          return;
        }
        run = at_;
        continue;
      }
      if (c >= 0x80) {
        size_t length = utf8Length(at_);
        if (length == 0) {
          ok_ = false;
          return;
        }
        at_ += length;
        continue;
      }
      ++at_;
    }
  }

 private:
  // One short escape after the backslash at at_; false for \u and anything
  // else.
  bool escape(std::string& into) {
    if (at_ + 1 >= text_.size()) return false;
    char decoded = 0;
    switch (text_[at_ + 1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: return false;
    }
    into.push_back(decoded);
    at_ += 2;
    return true;
  }

  // The length of the well-formed UTF-8 sequence at `at` (no overlong
  // forms, no surrogates, nothing above U+10FFFF), or 0.
  size_t utf8Length(size_t at) const {
    auto byte = [&](size_t i) -> unsigned { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0; };
    auto tail = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    unsigned first = byte(at);
    if (first >= 0xC2 && first <= 0xDF) return tail(at + 1) ? 2 : 0;
    if (first >= 0xE0 && first <= 0xEF) {
      unsigned second = byte(at + 1);
      if (first == 0xE0 && second < 0xA0) return 0;
      if (first == 0xED && second > 0x9F) return 0;
      return tail(at + 1) && tail(at + 2) ? 3 : 0;
    }
    if (first >= 0xF0 && first <= 0xF4) {
      unsigned second = byte(at + 1);
      if (first == 0xF0 && second < 0x90) return 0;
      if (first == 0xF4 && second > 0x8F) return 0;
      return tail(at + 1) && tail(at + 2) && tail(at + 3) ? 4 : 0;
    }
    return 0;
  }

  std::string_view text_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Fields are assigned over what a reused record held, so a field the text
// leaves out is cleared.
void file(Scanner& in, tavix::Q7FileResponse& f) {
  in.expect("{\"action\":");
  in.string(f.Action);
  if (in.take(",\"clientFile\":")) {
    in.string(f.ClientFile);
  } else {
    f.ClientFile.clear();
  }
  in.expect(",\"depotFile\":");
  in.string(f.DepotFile);
  in.expect(",\"rev\":");
  in.string(f.Rev);
  if (in.take(",\"type\":")) {
    in.string(f.Type);
  } else {
    f.Type.clear();
  }
  in.expect("}");
}

// The changelist's keys in the order the writer gives them.
using ChangeText = std::string tavix::Q7ChangesResponse::*;
constexpr std::pair<std::string_view, ChangeText> kChangelistKeys[] = {
    {"\"change\":", &tavix::Q7ChangesResponse::Change},
    {",\"changeType\":", &tavix::Q7ChangesResponse::ChangeType},
    {",\"client\":", &tavix::Q7ChangesResponse::Client},
    {",\"desc\":", &tavix::Q7ChangesResponse::Desc},
    {",\"oldChange\":", &tavix::Q7ChangesResponse::OldChange},
    {",\"path\":", &tavix::Q7ChangesResponse::Path},
    {",\"status\":", &tavix::Q7ChangesResponse::Status},
    {",\"time\":", &tavix::Q7ChangesResponse::Time},
    {",\"user\":", &tavix::Q7ChangesResponse::User},
};

// Into a record that may be reused: its texts and its files keep their
// memory for the new values.
void entry(Scanner& in, tavix::CmdGetChangelist& e) {
  in.expect("{\"change\":");
  e.Change = in.integer();
  in.expect(",\"exchanges\":[],\"changelist\":{");
  e.Exchanges.clear();
  for (const auto& [key, field] : kChangelistKeys) {
    in.expect(key);
    in.string(e.Changelist.*field);
  }
  in.expect("},\"files\":[");
  size_t files = 0;
  if (!in.take("]}")) {
    do {
      if (files == e.Files.size()) e.Files.emplace_back();
      file(in, e.Files[files++]);
    } while (in.ok() && in.take(","));
    in.expect("]}");
  }
  e.Files.resize(files);
}

}  // namespace

bool DecodeClBucketQuickly(std::string_view text, std::vector<tavix::CmdGetChangelist>& entries, size_t& count,
                           std::string_view& meta) {
  Scanner in(text);
  in.expect("{\"meta\":");
  size_t metaStart = in.at();
  std::string timestamp;
  in.expect("{\"timestamp\":");
  in.string(timestamp);
  in.expect(",\"ttl\":");
  in.integer();
  in.expect(",\"ttw\":");
  in.integer();
  in.expect("}");
  size_t metaEnd = in.at();
  in.expect(",\"data\":[");
  count = 0;
  if (!in.take("]}")) {
    if (entries.empty()) entries.reserve(static_cast<size_t>(kClBucketWidth));
    do {
      if (count == entries.size()) entries.emplace_back();
      entry(in, entries[count++]);
    } while (in.ok() && in.take(","));
    in.expect("]}");
  }
  if (!in.ok() || !in.atEnd()) return false;
  meta = text.substr(metaStart, metaEnd - metaStart);
  return true;
}

bool DecodeClBucketQuickly(std::string_view text, std::vector<tavix::CmdGetChangelist>& entries,
                           std::string_view& meta) {
  size_t count = 0;
  bool decoded = DecodeClBucketQuickly(text, entries, count, meta);
  entries.resize(count);
  return decoded;
}

builtins::Error ReadClBucketInto(const repo::Repository& repository, const std::string& name,
                                 ClBucketBuffers& buffers) {
  auto general = [&]() -> builtins::Error {
    std::vector<tavix::CmdGetChangelist> entries;
    auto meta = repo::ReadCachedJsonFile(name, entries, repository);
    if (!meta.ok()) return meta.error();
    buffers.count = entries.size();
    buffers.entries = std::move(entries);
    return {};
  };
  // Bucket names are made here from numbers ("cls_<digits>.json"), so the
  // path needs none of the general reader's name checks.
  builtins::AbsPath path = repository.Commondir.Join("cache", name);
  auto fd = repo::openRegularFile(path, O_RDONLY);
  if (!fd.ok()) return general();
  builtins::Error read = utils::ReadFdInto(*fd, path.String(), buffers.text);
  close(*fd);
  std::string_view metaText;
  if (read || !DecodeClBucketQuickly(buffers.text, buffers.entries, buffers.count, metaText)) return general();
  // The meta data is checked as the general reader checks it (a timestamp
  // it cannot read makes the whole file undecodable).
  utils::Json metaJson = utils::Json::parse(metaText, nullptr, false);
  repo::CacheInformation info;
  if (metaJson.is_discarded() || utils::FromJson(metaJson, info)) return general();
  return {};
}

builtins::Result<std::vector<tavix::CmdGetChangelist>> ReadClBucket(const repo::Repository& repository,
                                                                    const std::string& name) {
  ClBucketBuffers buffers;
  if (builtins::Error err = ReadClBucketInto(repository, name, buffers)) return err;
  buffers.entries.resize(buffers.count);
  return std::move(buffers.entries);
}

}  // namespace cmd
