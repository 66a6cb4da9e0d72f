/*
 * Collects what a command reports into an ordered list and bounds the memory it takes. Each adder
 * wraps its payload in an item for Report, which offers it to the sink and, if it is left, asks
 * Hold whether it fits; the adder counts it only when Report accepts. After Hold refuses once, the
 * list stays closed until Reset. Items leave through DiscardLast, which respects the mark that
 * Take sets.
 */
#include "q7/bridgeresults.h"

#include <cstdlib>
#include <cstring>

#include "clientlib/support/heapuse.h"
#include "clientlib/support/tunable.h"

namespace q7 {
namespace {

constexpr ErrorId kHeldTooMuch = {(E_FAILED << 28) | (1 << 24) | (1 << 16) | (45 << 10) | 11,
                                  "The server sent more results than one command holds (cmd.memory.limit: %limit% MiB); "
                                  "narrow the command, or raise cmd.memory.limit."};

// Bytes of a dictionary's names and values.
int64_t DictBytes(StrDict* dict) {
  int64_t bytes = 0;
  StrRef var, val;
  for (int i = 0; dict && dict->GetVar(i, var, val); ++i) bytes += var.Length() + val.Length();
  return bytes;
}

}  // namespace

bool Q7BridgeResults::Hold(int64_t bytes) {
  static const Q7TunableRef kLimitMiB("cmd.memory.limit");
  if (overflowed) return false;
  // The names and values of what is held, with the item's own bookkeeping:
  // a floor of the real cost, known without asking the allocator.
  heldBytes += bytes + static_cast<int64_t>(sizeof(Q7BridgeResult));
  // Widened before the shift, so a limit of 2048 MiB or more does not overflow an int; 1 MiB gives
  // 1,048,576 bytes.
  int64_t limit = static_cast<int64_t>(kLimitMiB.Get()) << 20;
  if (!limit) return true;
  // The real cost (dictionaries, the allocator's overhead per block) is
  // measured: every kItemsPerMeasure items, or once the floor grew by a
  // 64th of the limit since the last measure.
  bool measure = ++itemsUnmeasured >= kItemsPerMeasure || heldBytes - heldAtMeasure >= limit / 64;
  // With a 1 MiB limit the 64th is 16,384 bytes, so texts of 1,000 bytes bring a measure about
  // every 16 items, long before 256. A floor already past the limit needs no measure to close the
  // list.
  if (heldBytes <= limit && !measure) return true;
  if (measure) {
    itemsUnmeasured = 0;
    heldAtMeasure = heldBytes;
  }
  // A read that would break the pace is left to a later mark.
  if (heldBytes <= limit && (!heapReads.Due() || heapReads.Read() - heapAtReset <= limit)) return true;
  // The error takes the place of the refused item. It is pushed directly, since Report turns
  // everything away once this flag is set.
  overflowed = true;
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::ERROR;
  item->err = std::make_unique<Error>();
  item->err->Set(kHeldTooMuch) << kLimitMiB.Get();
  // Counted here because the adder whose item was refused counts nothing.
  ++errorCount;
  items.push_back(std::move(item));
  return false;
}

bool Q7BridgeResults::Report(std::unique_ptr<Q7BridgeResult> item, int64_t bytes) {
  // A closed list offers nothing to the sink either.
  if (overflowed) return false;
  // A track line may yet be taken back (DeleteTrack), so the list keeps it.
  if (sink.take && item->type != Q7BridgeResultType::TRACK && sink.take(sink.context, taken + Count(), *item)) {
    // Taken and kept items together give the place: after one taken and one kept, the next is
    // offered as index 2.
    ++taken;
    return true;
  }
  if (!Hold(bytes)) return false;
  items.push_back(std::move(item));
  return true;
}

void Q7BridgeResults::AddOutput(const Error& err) {
  ErrorSeverity sev = err.GetSeverity();
  if (sev == E_EMPTY) return;
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::ERROR;
  item->err = std::make_unique<Error>(err);
  // The copy must not point into the message it came from.
  item->err->Snap();
  // The size is read from err because item has been moved from. An item the sink took also reaches
  // the counters below.
  if (!Report(std::move(item), DictBytes(err.GetDict()))) return;
  if (sev == E_INFO)
    ++infoCount;
  else if (sev == E_WARN)
    ++warnCount;
  else
    ++errorCount;
}

void Q7BridgeResults::AddOutput(const char* text, int length) {
  auto item = std::make_unique<Q7BridgeResult>();
  item->str = std::make_unique<StrBuf>();
  item->str->Set(text, length);
  if (Report(std::move(item), length)) ++stringCount;
}

void Q7BridgeResults::AddOutput(std::unique_ptr<StrBufDict> dict) {
  // Measured before the move below empties dict.
  int64_t bytes = DictBytes(dict.get());
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::DICT;
  item->dict = std::move(dict);
  if (Report(std::move(item), bytes)) ++dictCount;
}

void Q7BridgeResults::AddOutput(std::unique_ptr<Q7BridgeSpecData> spec) {
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::SPEC;
  item->spec = std::move(spec);
  // With 0 passed, the floor grows only by the item's own size; what the form holds shows up in
  // the heap measure.
  if (Report(std::move(item), 0)) ++specCount;
}

void Q7BridgeResults::AddTrack(const char* text, int length) {
  auto item = std::make_unique<Q7BridgeResult>();
  item->type = Q7BridgeResultType::TRACK;
  item->str = std::make_unique<StrBuf>();
  item->str->Set(text, length);
  if (Report(std::move(item), length)) ++trackCount;
}

Q7BridgeResults::Q7BridgeResults() : heapAtReset(heapuse::InUse()) {}

// Letting the vector free its items would delete one that a consumer still holds.
Q7BridgeResults::~Q7BridgeResults() {
  while (!items.empty()) DiscardLast();
}

void Q7BridgeResults::DiscardLast() {
  std::unique_ptr<Q7BridgeResult> item = std::move(items.back());
  items.pop_back();
  if (item->taken == 0) return;
  // The consumer is now the last holder, so ownership is let go here and Release deletes the item
  // when it sees 2.
  item->taken = 2;
  (void)item.release();
}

void Q7BridgeResults::DeleteTrack() {
  while (!items.empty() && items.back()->type == Q7BridgeResultType::TRACK) DiscardLast();
}

void Q7BridgeResults::Reset() {
  while (!items.empty()) DiscardLast();
  infoCount = warnCount = errorCount = trackCount = dictCount = specCount = stringCount = 0;
  heldBytes = 0;
  overflowed = false;
  taken = 0;
  itemsUnmeasured = 0;
  heldAtMeasure = 0;
  // Read after the old items are discarded, so the new baseline leaves out the memory they gave
  // back.
  heapAtReset = heapuse::InUse();
}

const Q7BridgeResult* Q7BridgeResults::Get(int i) const {
  if (i < 0 || i >= Count()) return nullptr;
  return items[static_cast<size_t>(i)].get();
}

Q7BridgeResult* Q7BridgeResults::Take(int i) {
  if (i < 0 || i >= Count()) return nullptr;
  Q7BridgeResult* item = items[static_cast<size_t>(i)].get();
  // A mark, not a count: a single Release gives the item back however often it was taken.
  item->taken = 1;
  return item;
}

void Q7BridgeResults::Release(Q7BridgeResult* item) {
  if (!item) return;
  if (item->taken == 2)
    delete item;
  else
    item->taken = 0;
}

char* Q7BridgeResults::FmtMessage(const Error& err) {
  StrBuf text;
  err.Fmt(text, EF_PLAIN);
  // An empty message still gets one byte for the terminator, so null means only that malloc
  // failed.
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(text.Length()) + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.Text(), static_cast<size_t>(text.Length()));
  copy[text.Length()] = '\0';
  return copy;
}

void Q7BridgeResults::Fmt(const char* label, const void*, StrBuf& out) const {
  out.Clear();
  if (items.empty()) return;
  out << "\n\t" << (label ? label : "");
}

}  // namespace q7
