#include "q7/bridgeresults.h"

namespace q7 {

void Q7BridgeResults::AddOutput(const Error& err) {
  ErrorSeverity sev = err.GetSeverity();
  if (sev == E_EMPTY) return;
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::ERROR;
  item->err = std::make_unique<Error>(err);
  // The copy must not point into the message it came from.
  item->err->Snap();
  if (sev == E_INFO)
    ++infoCount;
  else if (sev == E_WARN)
    ++warnCount;
  else
    ++errorCount;
  items.push_back(std::move(item));
}

void Q7BridgeResults::AddOutput(const char* text, int length) {
  auto item = std::make_unique<Q7BridgeResult>();
  item->str = std::make_unique<StrBuf>();
  item->str->Set(text, length);
  ++stringCount;
  items.push_back(std::move(item));
}

void Q7BridgeResults::AddOutput(std::unique_ptr<StrBufDict> dict) {
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::DICT;
  item->dict = std::move(dict);
  ++dictCount;
  items.push_back(std::move(item));
}

void Q7BridgeResults::AddOutput(std::unique_ptr<Q7BridgeSpecData> spec) {
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::SPEC;
  item->spec = std::move(spec);
  ++specCount;
  items.push_back(std::move(item));
}

void Q7BridgeResults::AddTrack(const char* text, int length) {
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::TRACK;
  item->str = std::make_unique<StrBuf>();
  item->str->Set(text, length);
  ++trackCount;
  items.push_back(std::move(item));
}

void Q7BridgeResults::DeleteTrack() {
  while (!items.empty() && items.back()->type == Q7BridgeResultType::TRACK) items.pop_back();
}

void Q7BridgeResults::Reset() {
  while (!items.empty()) items.pop_back();
  infoCount = warnCount = errorCount = trackCount = dictCount = specCount = stringCount = 0;
}

const Q7BridgeResult* Q7BridgeResults::Get(int i) const {
  if (i < 0 || i >= Count()) return nullptr;
  return items[static_cast<size_t>(i)].get();
}

}  // namespace q7
