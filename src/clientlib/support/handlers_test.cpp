/*
 * Tests the table of named handles, the throttling of progress reports and the defaults of
 * KeepAlive. Handle tests install objects that count their own destruction, then compare those
 * counters with the table's slots and error counts to see who owned what and when a slot became
 * free. The progress tests use a report that records each call and can shift its own clock, so no
 * test has to sleep.
 */
#include "clientlib/support/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "clientlib/msgs/msgos.h"
#include "clientlib/support/error.h"
#include "clientlib/support/progress.h"

namespace {

// Counts its destructions, so tests see what the table destroyed.
class Tracked : public LastChance {
 public:
  // The counter belongs to the test and must outlive the object, also when the table destroys it.
  // deleteOnRelease is a base member, so it is assigned in the body.
  explicit Tracked(int* destroyed, int onRelease = 0) : destroyed_(destroyed) { deleteOnRelease = onRelease; }
  ~Tracked() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

StrRef Name(const char* n) { return StrRef(n); }

TEST(Handlers, InstallingTheSameNameReusesItsSlotAndDestroysWhatItHeld) {
  int destroyed = 0;
  Handlers table;
  Error e;
  auto* first = new Tracked(&destroyed);
  auto* second = new Tracked(&destroyed);
  StrRef a = Name("a");
  table.Install(&a, first, &e);
  first->SetError();
  // Install detaches the first object before deleting it and adds its failure to the slot itself,
  // as a detached object's destructor no longer reaches the slot.
  table.Install(&a, second, &e);
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(destroyed, 1) << "the replaced object is the table's, and destroyed";
  EXPECT_EQ(table.Get(&a, &e), second);
  EXPECT_EQ(table.AnyErrors(&a), 1) << "what failed under the name stays counted";
  // Installing the object a slot already holds keeps it.
  table.Install(&a, second, &e);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(table.Get(&a, &e), second);
  EXPECT_FALSE(e.Test());
}

TEST(Handlers, ANameKeepsItsOwnSlotWhenAFreeOneComesFirst) {
  int destroyed = 0;
  Handlers table;
  Error e;
  StrRef x = Name("x"), a = Name("a");
  auto* gone = new Tracked(&destroyed);
  table.Install(&x, gone, &e);
  auto* old = new Tracked(&destroyed);
  table.Install(&a, old, &e);
  delete gone;  // slot 0 is free now
  auto* fresh = new Tracked(&destroyed);
  // The search by name runs before the search for a free slot. Taking slot 0 here would leave "a"
  // in two slots, with lookups finding whichever came first.
  table.Install(&a, fresh, &e);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(table.Get(&a, &e), fresh);
  // The slot still carries the name "x" with no object in it, so the lookup fails, quietly because
  // no Error is passed.
  EXPECT_EQ(table.Get(&x, nullptr), nullptr);
  EXPECT_FALSE(e.Test());
}

TEST(Handlers, AGoneObjectFailsAndCountsAsAnError) {
  int destroyed = 0;
  Handlers table;
  Error e;
  StrRef a = Name("a");
  auto* obj = new Tracked(&destroyed);
  table.Install(&a, obj, &e);
  obj->SetError();
  delete obj;
  EXPECT_EQ(table.Get(&a, &e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgOs::Deleted));
  EXPECT_TRUE(e.IsFatal());
  // One error comes from the destructor, which passes on the object's failure, and one from the
  // Get that found the object gone. Asking resets the count.
  EXPECT_EQ(table.AnyErrors(&a), 2);
  EXPECT_EQ(table.AnyErrors(&a), 0);
  // The slot is free now: the next new name takes it.
  StrRef b = Name("b");
  Error ok;
  // A slot is free only with no object and no pending errors, so the AnyErrors calls above had to
  // come first. The new name overwrites "a", which is why "a" is then unknown and not deleted.
  table.Install(&b, new Tracked(&destroyed), &ok);
  EXPECT_EQ(table.Count(), 1);
  Error unknown;
  EXPECT_EQ(table.Get(&a, &unknown), nullptr);
  EXPECT_TRUE(unknown.CheckId(MsgOs::NoSuch));
  EXPECT_EQ(table.Get(&a, nullptr), nullptr);  // silent without an error object
}

TEST(Handlers, TenLiveNamesAtMost) {
  // Both counters outlive the table, whose destruction deletes what it holds.
  int destroyed = 0;
  int eleventhDestroyed = 0;
  Handlers table;
  std::string names[11];
  Tracked* objs[10];
  Error e;
  for (int i = 0; i < 10; ++i) {
    names[i] = "h" + std::to_string(i);
    StrRef n(names[i].c_str());
    objs[i] = new Tracked(&destroyed);
    table.Install(&n, objs[i], &e);
  }
  ASSERT_FALSE(e.Test());
  names[10] = "eleventh";
  StrRef eleventh(names[10].c_str());
  auto* extra = new Tracked(&eleventhDestroyed);
  // A failed Install does not take ownership: the object stays with the test, which installs it
  // again below.
  table.Install(&eleventh, extra, &e);
  EXPECT_TRUE(e.CheckId(MsgOs::TooMany));
  StrBuf text;
  e.Fmt(text);
  EXPECT_STREQ(text.Text(), "eleventh: too many handles!");

  delete objs[3];  // without error; its count is read below
  StrRef third(names[3].c_str());
  EXPECT_EQ(table.AnyErrors(&third), 0);
  Error ok;
  // Slot 3 has neither object nor errors now, so the eleventh name fits and the count stays at 10.
  table.Install(&eleventh, extra, &ok);
  EXPECT_FALSE(ok.Test());
  EXPECT_EQ(table.Get(&eleventh, &ok), extra);
  EXPECT_EQ(table.Count(), 10);
}

TEST(Handlers, ReleaseDestroysOnlyWhatAskedForIt) {
  int released = 0, kept = 0;
  StrRef a = Name("a"), b = Name("b");
  Error e;
  {
    Handlers table;
    table.Install(&a, new Tracked(&released, 1), &e);
    table.Install(&b, new Tracked(&kept, 0), &e);
    table.Release();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(kept, 0);
    // Deleting the object on release cleared its slot through the destructor, so no dangling
    // pointer is returned.
    EXPECT_EQ(table.Get(&a, nullptr), nullptr);
    EXPECT_NE(table.Get(&b, nullptr), nullptr);
  }
  EXPECT_EQ(kept, 1);  // the table's destruction takes the rest
}

TEST(Handlers, SetErrorReservesTheName) {
  // Outlives the table, whose destruction deletes the object counting into it.
  int destroyed = 0;
  Handlers table;
  Error e;
  StrRef a = Name("a");
  // An unknown name gets a slot with an error but no object; the pending error keeps other names
  // from taking that slot.
  table.SetError(&a, &e);
  EXPECT_EQ(table.Count(), 1);
  EXPECT_NE(table.Find(&a), nullptr);
  EXPECT_EQ(table.AnyErrors(&a), 1);
  EXPECT_EQ(table.AnyErrors(&a), 0);
  auto* obj = new Tracked(&destroyed);
  table.Install(&a, obj, &e);
  // For a name that already has a slot only the error is recorded, and the installed object stays
  // where it is.
  table.SetError(&a, &e);
  EXPECT_EQ(table.AnyErrors(&a), 1);
  EXPECT_EQ(table.Get(&a, &e), obj);
}

class CountingReport : public ProgressReport {
 public:
  // Clearing fieldChanged here makes the next report show only what changed since this one.
  void DoReport(int flag) override {
    ++reports;
    lastFlag = flag;
    lastFields = fieldChanged;
    fieldChanged = 0;
  }
  // Moves the throttle's start into the past, as if time had passed.
  void Age(int ms) { tm -= std::chrono::milliseconds(ms); }
  int reports = 0;
  int lastFlag = -1;
  int lastFields = 0;
};

TEST(Progress, ThrottleAndImmediateReports) {
  CountingReport r;
  EXPECT_EQ(r.fieldChanged, ProgressReport::FC_FRESH);
  EXPECT_EQ(r.total, -1);
  r.Description(StrRef("sync"));
  r.Units(3);
  r.Total(100);
  r.Position(10, CPP_NORMAL);  // within 500 ms of the start: held back
  EXPECT_EQ(r.reports, 0);
  r.Age(600);
  r.Position(20, CPP_NORMAL);
  EXPECT_EQ(r.reports, 1);
  // Fields set while reports were held back are not lost: their bits add up until a report goes
  // out, 31 in all.
  EXPECT_EQ(r.lastFields, 1 | 2 | 4 | 8 | 16);
  r.Position(30, CPP_NORMAL);  // the timer restarted at the report
  EXPECT_EQ(r.reports, 1);
  r.Position(30, CPP_DONE);  // any flag reports at once
  EXPECT_EQ(r.reports, 2);
  EXPECT_EQ(r.lastFlag, CPP_DONE);
  EXPECT_EQ(r.lastFields, 8);
  // Adding 0 changes no field, yet the flag still forces a report, so the report arrives with no
  // bits set.
  r.Increment(0, CPP_FAILDONE);
  EXPECT_EQ(r.lastFields, 0);
  r.Increment(5, CPP_DONE);
  EXPECT_EQ(r.position, 35);
  EXPECT_EQ(r.lastFields, 8);
}

// Overrides only the pure virtual method, so the other two answers come from the base class.
class Always : public KeepAlive {
 public:
  int IsAlive() override { return 1; }
};

TEST(Progress, KeepAliveDefaults) {
  Always k;
  EXPECT_EQ(k.PollMs(), 500);
  k.Clear();
  EXPECT_EQ(k.IsAlive(), 1);
}

}  // namespace
