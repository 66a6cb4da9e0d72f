/*
 * Exercises the balanced tree with small int-keyed items, then checks a prefix tree and a bit
 * array. The tree tests drive puts, removals and lookups, and several have VerifyTree recheck
 * order, links and heights afterwards. ItemTree counts live copies, so comparing that count with
 * the expected number of items shows a leak or a double free. StingyTree builds on it to make
 * copying or adding fail on demand.
 */
#include "clientlib/support/vartree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/bitarray.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tnode.h"

namespace {

struct Item {
  int key;
  int payload;
};

// A tree of Items ordered by key; counts live copies to catch leaks and
// double frees.
class ItemTree : public VVarTree {
 public:
  // Clear has to run here, while Delete still reaches this class.
  ~ItemTree() override { Clear(); }
  int Compare(const void* a, const void* b) const override {
    int x = static_cast<const Item*>(a)->key;
    int y = static_cast<const Item*>(b)->key;
    // Comparing instead of subtracting avoids int overflow for keys that are far apart.
    return x < y ? -1 : x > y ? 1 : 0;
  }
  void* Copy(const void* item) const override {
    ++live;
    return new Item(*static_cast<const Item*>(item));
  }
  void Delete(void* item) const override {
    --live;
    delete static_cast<Item*>(item);
  }
  void Dump(void* item, StrBuf& buf) const override { buf.Set(StrNum(static_cast<Item*>(item)->key)); }

  std::vector<int> Keys() const {
    std::vector<int> out;
    for (VarTreeNode* n = FirstNode(); n; n = n->Next()) out.push_back(static_cast<Item*>(n->Value())->key);
    return out;
  }
  mutable int live = 0;
};

// The AVL bound: height < 1.4405 log2(n + 2).
void ExpectBalanced(const ItemTree& t) {
  EXPECT_EQ(t.VerifyTree(), 0);
  // For 48 items the bound is 1.4405 * log2(50), about 8.13, so a height of 8 passes and 9 fails.
  // Adding 2 keeps the bound above zero for an empty tree.
  double bound = 1.4405 * std::log2(t.Count() + 2.0);
  EXPECT_LT(t.Height(), bound + 1e-9) << "count " << t.Count();
}

TEST(VVarTree, PutModes) {
  ItemTree t;
  Item a{5, 1};
  void* stored = t.Put(&a, nullptr, VVarTree::Insert);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, &a);  // the tree keeps its own copy

  Item a2{5, 2};
  EXPECT_EQ(t.Put(&a2, nullptr, VVarTree::Insert), nullptr);
  EXPECT_EQ(static_cast<Item*>(t.Get(&a))->payload, 1);
  void* updated = t.Put(&a2, nullptr, VVarTree::Update);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(static_cast<Item*>(t.Get(&a))->payload, 2);

  Item b{6, 3};
  EXPECT_EQ(t.Put(&b, nullptr, VVarTree::Update), nullptr);
  EXPECT_EQ(t.Count(), 1);
  EXPECT_NE(t.Put(&b, nullptr, VVarTree::Upsert), nullptr);
  EXPECT_EQ(t.Count(), 2);
  Item b2{6, 4};
  EXPECT_EQ(static_cast<Item*>(t.Put(&b2, nullptr, VVarTree::Upsert))->payload, 4);
  EXPECT_EQ(t.Count(), 2);
  EXPECT_EQ(t.live, 2);
  // Putting the stored item itself replaces nothing.
  void* self = t.Get(&b);
  EXPECT_EQ(t.Put(self, nullptr, VVarTree::Update), self);
  EXPECT_EQ(t.live, 2);
}

// A tree that runs out of memory on its third copy, or refuses puts.
class StingyTree : public ItemTree {
 public:
  void* Copy(const void* item) const override {
    // The throw comes before ItemTree::Copy, so live does not count a copy that was never made.
    // Only the third call fails.
    if (++copies == 3) throw std::bad_alloc();
    return ItemTree::Copy(item);
  }
  int CanPut(Error* e) override {
    if (!refuse) return 1;
    e->Set(MsgDb::MaxMemory);
    return 0;
  }
  mutable int copies = 0;
  bool refuse = false;
};

TEST(VVarTree, ExhaustedMemoryAndRefusedPutsReportIntoTheError) {
  StingyTree t;
  Error e;
  for (int k : {1, 2}) {
    Item i{k, 0};
    ASSERT_NE(t.Put(&i, &e), nullptr);
  }
  Item third{3, 0};
  EXPECT_EQ(t.Put(&third, &e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgDb::MaxMemory));
  EXPECT_EQ(t.Count(), 2);
  EXPECT_EQ(t.VerifyTree(), 0);
  // Cleared so that the next error can come only from the refusal; Copy would succeed again, as
  // its third call is past.
  e.Clear();
  t.refuse = true;
  EXPECT_EQ(t.Put(&third, &e), nullptr);
  EXPECT_TRUE(e.Test());
  EXPECT_EQ(t.Count(), 2);
}

TEST(VVarTree, RotationsOnInsert) {
  // The four orders take the four paths in Rebalance: single left, left then right, single right,
  // and right then left.
  for (auto order : std::vector<std::vector<int>>{{1, 2, 3}, {3, 1, 2}, {3, 2, 1}, {1, 3, 2}}) {
    ItemTree t;
    for (int k : order) {
      Item i{k, 0};
      t.Put(&i, nullptr);
    }
    // Three nodes at height 2: the middle key is the root.
    EXPECT_EQ(t.Height(), 2);
    EXPECT_EQ(t.VerifyTree(), 0);
  }
}

TEST(VVarTree, FindGetPositionFetchShift) {
  ItemTree t;
  for (int k : {10, 20, 30, 40}) {
    Item i{k, k};
    t.Put(&i, nullptr);
  }
  Item key{25, 0};
  EXPECT_EQ(t.Get(&key), nullptr);
  ASSERT_NE(t.Find(&key), nullptr);
  int near = static_cast<Item*>(t.Find(&key)->Value())->key;
  // For a missing key Find may stop on either neighbour, depending on the tree's shape. Here the
  // path is 20, then 30, which has no left child.
  EXPECT_TRUE(near == 20 || near == 30);

  t.Position(&key);
  std::vector<int> fetched;
  while (void* item = t.Fetch()) fetched.push_back(static_cast<Item*>(item)->key);
  EXPECT_EQ(fetched, (std::vector<int>{30, 40}));
  Item big{99, 0};
  t.Position(&big);
  EXPECT_EQ(t.Fetch(), nullptr);
  t.Position(nullptr);
  EXPECT_EQ(static_cast<Item*>(t.Fetch())->key, 10);

  EXPECT_EQ(static_cast<Item*>(t.FirstNode()->Value())->key, 10);
  EXPECT_EQ(static_cast<Item*>(t.LastNode()->Value())->key, 40);
  EXPECT_EQ(t.LastNode()->Prev()->Next(), t.LastNode());

  Item* smallest = static_cast<Item*>(t.Shift());
  EXPECT_EQ(smallest->key, 10);
  EXPECT_EQ(t.Count(), 3);
  t.Delete(smallest);  // the caller owns it
  EXPECT_EQ(t.live, 3);

  ItemTree empty;
  EXPECT_EQ(empty.Find(&key), nullptr);
  EXPECT_EQ(empty.Shift(), nullptr);
  EXPECT_EQ(empty.FirstNode(), nullptr);
  EXPECT_EQ(empty.Remove(&key), 0);
  EXPECT_EQ(empty.RemoveNode(nullptr), 0);
}

TEST(VVarTree, StaysBalancedUnderRandomInsertsAndRemoves) {
  // The fixed seed makes every run repeat the same steps, so a failing step number can be
  // reproduced.
  std::mt19937 rng(42);
  ItemTree t;
  std::set<int> model;
  for (int step = 0; step < 20000; ++step) {
    int k = static_cast<int>(rng() % 3000);
    Item i{k, step};
    if (rng() % 3 == 0) {
      EXPECT_EQ(t.Remove(&i), static_cast<int>(model.erase(k))) << "step " << step;
    } else {
      bool added = t.Put(&i, nullptr, VVarTree::Insert) != nullptr;
      // Both sides say whether the key was new: Insert returns null for a duplicate, and the set's
      // insert gives false.
      EXPECT_EQ(added, model.insert(k).second) << "step " << step;
    }
    if (step % 1000 == 0) ExpectBalanced(t);
  }
  ExpectBalanced(t);
  EXPECT_EQ(t.Keys(), std::vector<int>(model.begin(), model.end()));
  EXPECT_EQ(t.live, t.Count());
}

TEST(VVarTree, RemovingMostItemsKeepsTheBound) {
  // Removals from one side: a tree that only rotated once per removal would
  // drift out of balance here.
  ItemTree t;
  for (int k = 0; k < 4096; ++k) {
    Item i{k, 0};
    t.Put(&i, nullptr);
  }
  for (int k = 0; k < 4000; ++k) {
    Item i{k, 0};
    ASSERT_EQ(t.Remove(&i), 1);
    if (k % 500 == 0) ExpectBalanced(t);
  }
  ExpectBalanced(t);
  // The loop above leaves the 96 keys 4000 to 4095. This one takes the odd keys from 4095 down to
  // 4001, 48 of them, so 48 remain.
  for (int k = 4095; k >= 4000; k -= 2) {
    Item i{k, 0};
    ASSERT_EQ(t.Remove(&i), 1);
  }
  ExpectBalanced(t);
  EXPECT_EQ(t.Count(), 48);
  t.Clear();
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.live, 0);
}

TEST(VVarTree, RemovingNodesWithTwoChildren) {
  ItemTree t;
  for (int k : {50, 30, 70, 20, 40, 60, 80, 35, 45, 65}) {
    Item i{k, 0};
    t.Put(&i, nullptr);
  }
  // Each removal meets a different shape. 50 is replaced by 60 from deeper down, whose right child
  // 65 moves up under 70. 30 is replaced by 35, a leaf under 40. 70 is replaced by its own right
  // child 80. By then 40 has only 45 below it, so it takes the path for a single child.
  for (int k : {50, 30, 70, 40}) {
    Item i{k, 0};
    ASSERT_EQ(t.Remove(&i), 1);
    ExpectBalanced(t);
  }
  EXPECT_EQ(t.Keys(), (std::vector<int>{20, 35, 45, 60, 65, 80}));
}

TEST(Tnode, InsertSearchAndTrim) {
  int info = 1, input = 2, empty = 3;
  Tnode root;
  int before = Tnode::nodes;
  root.insert("user-info", &info);
  root.insert("user-input", &input);
  root.insert("", &empty);
  // "user-info" needs nine nodes; "user-input" shares the first seven and adds three, and the
  // empty key adds none.
  EXPECT_EQ(Tnode::nodes - before, 12);  // "user-info" and "put"
  EXPECT_EQ(root.search("user-in"), nullptr);
  EXPECT_EQ(root.search("user-info"), &info);
  EXPECT_EQ(root.search("user-input"), &input);
  EXPECT_EQ(root.search("user-infos"), nullptr);
  EXPECT_EQ(root.search(""), &empty);
  long memBefore = Tnode::memuse;
  root.Trim();
  EXPECT_LT(Tnode::memuse, memBefore);
  EXPECT_EQ(root.trimsearch("user-in"), nullptr);
  EXPECT_EQ(root.trimsearch("user-info"), &info);
  EXPECT_EQ(root.trimsearch("user-input"), &input);
  EXPECT_EQ(root.trimsearch(""), &empty);
  EXPECT_EQ(root.trimsearch("user-inz"), nullptr);  // past the node's range
  EXPECT_EQ(root.trimsearch("user-ina"), nullptr);  // below it
  // This byte is negative where char is signed, so it checks how characters are turned into
  // indexes.
  EXPECT_EQ(root.trimsearch("\xff"), nullptr);
}

TEST(BitArray, TestAndSet) {
  BitArray bits(10);
  EXPECT_EQ(bits.tas(3), 0);
  // Both tas and clear return the value the bit had before the call.
  EXPECT_EQ(bits.tas(3), 1);
  EXPECT_EQ(bits[3], 1);
  EXPECT_EQ(bits.clear(3), 1);
  EXPECT_EQ(bits.clear(3), 0);
  EXPECT_EQ(bits.tas(63), 0);
  EXPECT_EQ(bits[63], 1);
  EXPECT_EQ(bits[62], 0);
  // Bit 3 was cleared above, so bit 63 is the only one left in the first word.
  EXPECT_EQ(static_cast<uint64_t*>(bits.fdset())[0], uint64_t{1} << 63);
}

}  // namespace
