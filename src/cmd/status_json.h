// The JSON of status items written field by field for the "status" output,
// where a large workspace has hundreds of thousands of them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/repo/status.h"
#include "core/utils/utils.h"

namespace cmd {

// Writes `"<path>":{<item>}`, the entry of one item in the map of a status
// result, byte for byte as print::JsonWriter writes the key and the record.
// Each entry is made in a buffer of the writer's own and appended in one
// piece; the numbers go straight into that buffer and the texts are copied
// as they are unless a byte needs an escape. One writer serves one thread.
class StatusJsonWriter {
 public:
  void AppendEntry(const repo::StatusItem& item, std::string& out);

 private:
  class cursor;
  void appendSide(const repo::StatusDeltaInfo& side, cursor& at);
  void appendText(std::string_view text, cursor& at);

  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  std::string escaped_;
  std::string time_;
  utils::TimeTextWriter times_;
};

}  // namespace cmd
