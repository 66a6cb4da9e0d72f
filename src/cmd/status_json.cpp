/*
 * Builds the JSON entry of one status item in the writer's own buffer, then appends it to the
 * caller's string in one step. AppendEntry makes a cursor, the write position in that buffer, and
 * hands it down through appendSide and appendText, so pieces land in call order. The buffer and
 * scratch strings outlive an entry and are reused by the next. Many braces are written as part of
 * a neighbouring key, so moving or dropping a call breaks the nesting.
 */
#include "cmd/status_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/print/marshal.h"
#include "core/utils/record_json.h"

namespace cmd {

namespace {

// The longest number: 20 digits and a sign.
constexpr size_t kNumberRoom = 21;

}  // namespace

// A place in the writer's buffer that grows it when a piece would not fit.
class StatusJsonWriter::cursor {
 public:
  // Starts at the front of the buffer, so a new cursor overwrites the previous entry; only one may
  // be in use at a time.
  explicit cursor(StatusJsonWriter& writer) : writer_(writer), at_(writer.buffer_.get()) {}

  size_t used() const { return size_t(at_ - writer_.buffer_.get()); }

  // Growing replaces the buffer, so the position is carried over as an offset. With 4000 of 4096
  // bytes used and 9000 asked for, the new capacity is the largest of 4096, 8192 and 13000.
  void room(size_t bytes) {
    if (writer_.capacity_ - used() >= bytes) return;
    size_t keep = used();
    size_t capacity = std::max({size_t(4096), writer_.capacity_ * 2, keep + bytes});
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (keep > 0) std::memcpy(grown.get(), writer_.buffer_.get(), keep);
    writer_.buffer_ = std::move(grown);
    writer_.capacity_ = capacity;
    at_ = writer_.buffer_.get() + keep;
  }

  // A fixed text (keys, punctuation).
  void put(std::string_view bytes) {
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (bytes.empty()) return;
    room(bytes.size());
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }

  template <class Number>
  void number(Number value) {
    room(kNumberRoom);
    at_ = std::to_chars(at_, at_ + kNumberRoom, value).ptr;
  }

  // A key and a number after it.
  template <class Number>
  void field(std::string_view key, Number value) {
    room(key.size() + kNumberRoom);
    std::memcpy(at_, key.data(), key.size());
    at_ = std::to_chars(at_ + key.size(), at_ + key.size() + kNumberRoom, value).ptr;
  }

 private:
  StatusJsonWriter& writer_;
  char* at_;
};

void StatusJsonWriter::appendText(std::string_view text, cursor& at) {
  if (print::detail::PlainJsonText(text)) {
    at.room(text.size() + 2);
    at.put("\"");
    at.put(text);
    at.put("\"");
    return;
  }
  // No quotes are added on this path, so AppendJsonText has to supply them.
  escaped_.clear();
  print::detail::AppendJsonText(text, escaped_);
  at.put(escaped_);
}

void StatusJsonWriter::appendSide(const repo::StatusDeltaInfo& side, cursor& at) {
  at.put("{\"type\":");
  appendText(side.Type, at);
  at.field(",\"size\":", int64_t(side.Size));
  at.field(",\"mode\":", uint64_t(side.Mode));
  auto [seconds, nanos] = utils::detail::TimeParts(side.Mtime);
  time_.clear();
  times_.Append(seconds, nanos, time_);
  // The texts of times need no escapes.
  at.room(time_.size() + 32);
  at.put(",\"mtime\":\"");
  at.put(time_);
  at.put("\"");
  if (!side.Sys) {
    at.put(",\"sys\":null");
  } else {
    const repo::SysStat& sys = *side.Sys;
    at.field(",\"sys\":{\"Dev\":", uint64_t(sys.Dev));
    at.field(",\"Ino\":", uint64_t(sys.Ino));
    at.field(",\"Nlink\":", uint64_t(sys.Nlink));
    at.field(",\"Mode\":", uint64_t(sys.Mode));
    at.field(",\"Uid\":", uint64_t(sys.Uid));
    at.field(",\"Gid\":", uint64_t(sys.Gid));
    at.field(",\"Rdev\":", uint64_t(sys.Rdev));
    at.field(",\"Size\":", int64_t(sys.Size));
    at.field(",\"Blksize\":", int64_t(sys.Blksize));
    at.field(",\"Blocks\":", int64_t(sys.Blocks));
    at.field(",\"Atim\":{\"Sec\":", int64_t(sys.Atim.Sec));
    at.field(",\"Nsec\":", int64_t(sys.Atim.Nsec));
    // The leading brace closes Atim; the next key closes Mtim the same way.
    at.field("},\"Mtim\":{\"Sec\":", int64_t(sys.Mtim.Sec));
    at.field(",\"Nsec\":", int64_t(sys.Mtim.Nsec));
    at.field("},\"Ctim\":{\"Sec\":", int64_t(sys.Ctim.Sec));
    at.field(",\"Nsec\":", int64_t(sys.Ctim.Nsec));
    at.put("}}");
  }
  at.field(",\"nodeId\":", uint64_t(side.NodeId));
  at.put(",\"symlink\":");
  appendText(side.Symlink, at);
  at.put("}");
}

void StatusJsonWriter::AppendEntry(const repo::StatusItem& item, std::string& out) {
  cursor at(*this);
  const std::string& path = item.Path.String();
  appendText(path, at);
  at.put(":{\"statusDelta\":{\"headToStage\":");
  appendSide(item.StatusDelta.HeadToStage, at);
  at.put(",\"stageToWorkdir\":");
  appendSide(item.StatusDelta.StageToWorkdir, at);
  at.put(",\"restoreInfo\":{\"origin\":");
  appendText(item.StatusDelta.RestoreInfo.Origin, at);
  at.field(",\"revision\":", int64_t(item.StatusDelta.RestoreInfo.Revision));
  // The two braces close restoreInfo and statusDelta, which leaves status and path on the item
  // itself.
  at.field("}},\"status\":", int64_t(item.Status));
  at.put(",\"path\":");
  appendText(path, at);
  at.put("}");
  // No comma is written; separating entries is up to the caller.
  out.append(buffer_.get(), at.used());
}

}  // namespace cmd
