// The result list of one run: every text, track line, tagged dictionary,
// message and spec form a command reported, in the order it arrived.
//
// Items own what they hold; the list owns its items and is emptied at the
// start of every run. Binary output is kept byte for byte (NUL bytes
// included), and a dictionary item keeps the received variables in the
// order the server sent them.
#pragma once

#include <memory>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"
#include "q7/bridgespec.h"

namespace q7 {

enum class Q7BridgeResultType { STRING = 0, TRACK = 1, DICT = 2, ERROR = 3, SPEC = 4 };

struct Q7BridgeResult {
  Q7BridgeResultType type = Q7BridgeResultType::STRING;
  std::unique_ptr<StrBuf> str;
  std::unique_ptr<StrBufDict> dict;
  std::unique_ptr<Error> err;
  std::unique_ptr<Q7BridgeSpecData> spec;
};

class Q7BridgeResults {
 public:
  // A message item unless the error is empty; counted by its severity.
  void AddOutput(const Error& err);
  // A text item of exactly length bytes.
  void AddOutput(const char* text, int length);
  // A dictionary item; takes the dictionary over.
  void AddOutput(std::unique_ptr<StrBufDict> dict);
  // A spec form item; takes the spec data over.
  void AddOutput(std::unique_ptr<Q7BridgeSpecData> spec);
  void AddTrack(const char* text, int length);
  // Drops the track items at the end of the list.
  void DeleteTrack();
  void Reset();

  int Count() const { return static_cast<int>(items.size()); }
  // Null for an index outside the list.
  const Q7BridgeResult* Get(int i) const;

  int infoCount = 0;
  int warnCount = 0;
  int errorCount = 0;
  int trackCount = 0;
  int dictCount = 0;
  int specCount = 0;
  int stringCount = 0;
  int apiLevel = 97;

 private:
  std::vector<std::unique_ptr<Q7BridgeResult>> items;
};

}  // namespace q7
