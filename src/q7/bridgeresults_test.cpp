// The result list on its own: its counters and formatting members, and
// items a consumer has taken, which must outlive a reset of the list and be
// freed exactly once (the sanitizers catch a leak or a double free).
#include "q7/bridgeresults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/support/tunable.h"

namespace {

using q7::Q7BridgeResult;
using q7::Q7BridgeResults;
using q7::Q7BridgeResultType;

Error Message(int severity, const char* text) {
  Error e;
  e.Set(ErrorId{severity << 28, text});
  return e;
}

TEST(BridgeResultList, CountersByKind) {
  Q7BridgeResults list;
  list.AddOutput(Message(E_INFO, "fyi"));
  list.AddOutput(Message(E_WARN, "careful"));
  list.AddOutput(Message(E_WARN, "careful again"));
  list.AddOutput(Message(E_FAILED, "failed"));
  list.AddOutput(Message(E_FATAL, "fatal"));
  list.AddOutput(Error());
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.ErrorCount(), 2);
  EXPECT_EQ(list.WarningCount(), 2);
  list.Reset();
  EXPECT_EQ(list.ErrorCount(), 0);
  EXPECT_EQ(list.WarningCount(), 0);
}

// Whatever kind of item a server floods a command with, the list stops at
// cmd.memory.limit with one error that names it, and a reset starts over.
TEST(BridgeResultList, HoldsNoMoreThanTheLimitAndSaysSo) {
  q7tunable.Set("cmd.memory.limit=1");
  const std::string line(1000, 'x');
  struct Flood {
    const char* kind;
    std::function<void(Q7BridgeResults&)> add;
  } floods[] = {
      {"texts", [&](Q7BridgeResults& l) { l.AddOutput(line.data(), static_cast<int>(line.size())); }},
      {"tracks", [&](Q7BridgeResults& l) { l.AddTrack(line.data(), static_cast<int>(line.size())); }},
      {"messages", [&](Q7BridgeResults& l) { l.AddOutput(Message(E_INFO, line.c_str())); }},
      {"empty dictionaries", [](Q7BridgeResults& l) { l.AddOutput(std::make_unique<StrBufDict>()); }},
      {"dictionaries",
       [&](Q7BridgeResults& l) {
         auto dict = std::make_unique<StrBufDict>();
         dict->SetVar("depotFile", line.c_str());
         l.AddOutput(std::move(dict));
       }},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.kind);
    Q7BridgeResults list;
    for (int i = 0; i < 100000 && !list.Overflowed(); ++i) f.add(list);
    ASSERT_TRUE(list.Overflowed());
    EXPECT_LE(list.HeldBytes(), (int64_t{1} << 20) + 2000);
    int count = list.Count();
    f.add(list);
    EXPECT_EQ(list.Count(), count);
    EXPECT_EQ(list.ErrorCount(), 1);
    const Q7BridgeResult* last = list.Get(count - 1);
    ASSERT_EQ(last->type, Q7BridgeResultType::ERROR);
    char* text = Q7BridgeResults::FmtMessage(*last->err);
    EXPECT_NE(std::string(text).find("cmd.memory.limit: 1 MiB"), std::string::npos) << text;
    std::free(text);
    list.Reset();
    EXPECT_FALSE(list.Overflowed());
    f.add(list);
    EXPECT_EQ(list.Count(), 1);
  }
  q7tunable.Unset("cmd.memory.limit");
}

// The limit counts what the allocator holds for the items, not their names
// and values: dictionaries of many tiny variables cost far more than their
// two or three bytes each, and the list stops when their real cost reaches
// the limit. (Counted by names and values, about 3,800 of them would fit.)
TEST(BridgeResultList, ItemsCountAtWhatTheyReallyCost) {
  q7tunable.Set("cmd.memory.limit=1");
  Q7BridgeResults list;
  list.Reset();
  int added = 0;
  for (; added < 100000 && !list.Overflowed(); ++added) {
    auto dict = std::make_unique<StrBufDict>();
    for (int i = 0; i < 100; ++i) dict->SetVar(std::to_string(i).c_str(), "1");
    list.AddOutput(std::move(dict));
  }
  ASSERT_TRUE(list.Overflowed());
  EXPECT_LT(list.HeldBytes(), int64_t{1} << 19) << added;
  EXPECT_LT(added, 1000);
  q7tunable.Unset("cmd.memory.limit");
}

// A consumer that prints what it is offered takes it: the list keeps only
// what the consumer leaves (failures here, and track lines, never offered),
// so a flood far past the limit never fills it. Every item has its place
// among all the run's items, taken or kept.
TEST(BridgeResultList, ASinkTakesWhatItUsesUpAndTheListHoldsTheRest) {
  q7tunable.Set("cmd.memory.limit=1");
  struct Seen {
    std::vector<std::pair<int, Q7BridgeResultType>> offered;
  } seen;
  Q7BridgeResults list;
  q7::Q7BridgeResultSink sink;
  sink.context = &seen;
  sink.take = [](void* context, int index, const Q7BridgeResult& item) {
    static_cast<Seen*>(context)->offered.emplace_back(index, item.type);
    return item.type != Q7BridgeResultType::ERROR;
  };
  list.SetSink(sink);
  const std::string line(1000, 'x');
  auto record = [&] {
    auto dict = std::make_unique<StrBufDict>();
    dict->SetVar("depotFile", line.c_str());
    return dict;
  };
  list.AddOutput(record());
  list.AddOutput(Message(E_FAILED, "failed"));
  list.AddOutput("text", 4);
  list.AddTrack("lapse 1s", 8);
  list.AddOutput(record());
  using T = Q7BridgeResultType;
  std::vector<std::pair<int, Q7BridgeResultType>> expected = {
      {0, T::DICT}, {1, T::ERROR}, {2, T::STRING}, {4, T::DICT}};
  EXPECT_EQ(seen.offered, expected);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0)->type, T::ERROR);
  EXPECT_EQ(list.Get(1)->type, T::TRACK);
  EXPECT_EQ(list.ErrorCount(), 1);

  int64_t held = list.HeldBytes();
  for (int i = 0; i < 20000; ++i) list.AddOutput(record());
  EXPECT_FALSE(list.Overflowed());
  EXPECT_EQ(list.HeldBytes(), held);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(seen.offered.back().first, 20004);

  // A reset starts the places over; removing the sink keeps everything.
  list.Reset();
  seen.offered.clear();
  list.AddOutput(record());
  EXPECT_EQ(seen.offered, (std::vector<std::pair<int, Q7BridgeResultType>>{{0, T::DICT}}));
  list.SetSink({});
  list.AddOutput(record());
  EXPECT_EQ(list.Count(), 1);
  q7tunable.Unset("cmd.memory.limit");
}

TEST(BridgeResultList, FormattingMembers) {
  Q7BridgeResults list;
  StrBuf out;
  out.Set("stale");
  list.Fmt("label", nullptr, out);
  EXPECT_STREQ(out.Text(), "") << "an empty list gives an empty text";
  list.AddOutput("x", 1);
  list.Fmt("Command output", &list, out);
  EXPECT_STREQ(out.Text(), "\n\tCommand output");
  list.Fmt(nullptr, nullptr, out);
  EXPECT_STREQ(out.Text(), "\n\t");

  out.Set("kept");
  list.FmtErrors(out);
  list.FmtWarnings(out);
  EXPECT_STREQ(out.Text(), "kept");

  Error e = Message(E_FAILED, "cannot write %path%");
  e << "/w/a";
  char* text = Q7BridgeResults::FmtMessage(e);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "cannot write /w/a");
  std::free(text);
  char* empty = Q7BridgeResults::FmtMessage(Error());
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
}

TEST(BridgeResultList, TakenItemsOutliveTheList) {
  struct Case {
    const char* name;
    bool releaseBeforeDiscard;
    bool discardByTrackDrop;
  } cases[] = {
      {"given back before the reset: the list frees it", true, false},
      {"still held at the reset: the consumer frees it", false, false},
      {"still held when trailing track lines are dropped", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q7BridgeResults list;
    list.AddOutput("first", 5);
    if (c.discardByTrackDrop)
      list.AddTrack("rpc.msgs 1", 10);
    else
      list.AddOutput("second", 6);
    Q7BridgeResult* item = list.Take(1);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->taken, 1);
    if (c.releaseBeforeDiscard) {
      Q7BridgeResults::Release(item);
      EXPECT_EQ(item->taken, 0);
      list.Reset();
      continue;
    }
    if (c.discardByTrackDrop)
      list.DeleteTrack();
    else
      list.Reset();
    EXPECT_EQ(list.Get(1), nullptr);
    // The consumer still reads what it took.
    EXPECT_EQ(item->taken, 2);
    EXPECT_EQ(std::string(item->str->Text(), static_cast<size_t>(item->str->Length())),
              c.discardByTrackDrop ? "rpc.msgs 1" : "second");
    Q7BridgeResults::Release(item);
  }

  EXPECT_EQ(Q7BridgeResults().Take(0), nullptr);
  Q7BridgeResults::Release(nullptr);

  // A list destroyed while an item is taken leaves the item to its taker.
  Q7BridgeResult* held = nullptr;
  {
    Q7BridgeResults list;
    list.AddOutput(Message(E_WARN, "careful"));
    held = list.Take(0);
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->taken, 2);
  EXPECT_EQ(held->type, Q7BridgeResultType::ERROR);
  Q7BridgeResults::Release(held);
}

}  // namespace
