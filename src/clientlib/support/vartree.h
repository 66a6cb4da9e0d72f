// An ordered tree of caller-defined items.
//
// `VVarTree` is a height-balanced (AVL) binary search tree with parent links.
// The tree stores copies of the items it is given (`Copy`) and frees them
// (`Delete`); the derived class says how items compare, copy, free and print.
// Every insertion and every removal rebalances all the way up as far as the
// subtree height changes, so the tree stays within the AVL bound after any
// sequence of operations.
//
// A derived tree must call `Clear` in its own destructor: the base cannot
// call the derived `Delete` once the derived part is gone.
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
class VVarTree;

class VarTreeNode {
 public:
  void* Value() const { return k; }
  VarTreeNode* Next() const;
  VarTreeNode* Prev() const;

 private:
  friend class VVarTree;
  VarTreeNode(void* item, VarTreeNode* parent, VVarTree* tree);
  // Deletes the item and both subtrees.
  ~VarTreeNode();

  void* k;
  VarTreeNode* p;
  VarTreeNode* l = nullptr;
  VarTreeNode* r = nullptr;
  int b = 0;  // height of the left subtree minus height of the right
  int h = 1;  // 1 for a leaf; a missing child counts 0
  VVarTree* t;
};

class VVarTree {
 public:
  enum PutMode { Insert = 0, Update = 1, Upsert = 2 };

  VVarTree() = default;
  VVarTree(const VVarTree&) = delete;
  VVarTree& operator=(const VVarTree&) = delete;
  virtual ~VVarTree();
  virtual int Compare(const void* a, const void* b) const = 0;
  virtual void* Copy(const void* item) const = 0;
  virtual void Delete(void* item) const = 0;
  virtual void Dump(void* item, StrBuf& buf) const = 0;
  // Whether another item may be added; a refusal is reported into e.
  virtual int CanPut(Error* e);
  // Replaces a stored item: by default deletes it and stores a copy.
  virtual void* CopyOver(void* stored, const void* item) const;
  // Writes the item's printable form and a newline to the debug output.
  virtual void Dump(void* item) const;

  // Insert: add when absent (null and nothing changed when present).
  // Update: replace when present (null when absent). Upsert: either.
  // Returns the stored item.
  void* Put(const void* item, Error* e, PutMode mode = Insert);
  void* Get(const void* key) const;
  VarTreeNode* GetNode(const void* key) const;
  // The node of an equal item, else the last node visited on the way down.
  VarTreeNode* Find(const void* key) const;
  int Remove(const void* key);
  int RemoveNode(VarTreeNode* node);
  // Removes the smallest item; the caller owns the copy returned.
  void* Shift();
  // Cursor on the first item not less than key (the first item for null).
  void Position(const void* key);
  // The cursor's item, moving the cursor on; null at the end.
  void* Fetch();
  VarTreeNode* FirstNode() const;
  VarTreeNode* LastNode() const;
  int Count() const { return count; }
  void Clear();

  // Debugging aids on the debug output; VerifyTree returns the number of
  // faults found (order, node count, heights and balances).
  void DumpTree() const;
  int VerifyTree() const;
  // Height of the tree (0 when empty).
  int Height() const;

 private:
  friend class VarTreeNode;
  void Replace(VarTreeNode* old, VarTreeNode* replacement);
  VarTreeNode* RotateLeft(VarTreeNode* p);
  VarTreeNode* RotateRight(VarTreeNode* p);
  // Recomputes heights and balances from node to the root, rotating where a
  // balance leaves -1..1; stops when a subtree's height is unchanged.
  void Rebalance(VarTreeNode* node);
  void DumpNode(const VarTreeNode* node, int depth) const;
  static int HeightOf(const VarTreeNode* n) { return n ? n->h : 0; }
  static void Measure(VarTreeNode* n);
  int VerifyNode(const VarTreeNode* node, int* seen) const;

  VarTreeNode* root = nullptr;
  VarTreeNode* iterNode = nullptr;
  int count = 0;
};
