/*
 * Links, rotates and frees the nodes of a search tree that knows its items only through the
 * virtual Compare, Copy and Delete. Put and RemoveNode change the links at one spot, then call
 * Rebalance there, which climbs the parent links and repairs heights on the way. Replace and the
 * two rotations keep child and parent pointers in step. Position and Fetch share one cursor per
 * tree, iterNode, which Clear and the removal of its node reset.
 */
#include "clientlib/support/vartree.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "clientlib/msgs/msgdb.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"

namespace {

void DebugText(const char* text) { q7debug.printf("%s", text); }

}  // namespace

VarTreeNode::VarTreeNode(void* item, VarTreeNode* parent, VVarTree* tree) : k(item), p(parent), t(tree) {
  ++t->count;
}

VarTreeNode::~VarTreeNode() {
  // A tree torn down by the base destructor has lost its Delete; its nodes
  // are detached (t null) and free only themselves.
  if (t) {
    t->Delete(k);
    --t->count;
  }
  // Each child takes on this node's t before it is deleted, so a null set at the root reaches
  // every node below it and no Delete is called.
  if (l) l->t = t;
  if (r) r->t = t;
  delete l;
  delete r;
}

// With a right child, the successor is the leftmost node below it; otherwise it is the first
// ancestor reached from a left branch. After the last node the climb runs out at the root and
// gives null.
VarTreeNode* VarTreeNode::Next() const {
  const VarTreeNode* n = this;
  if (n->r) {
    n = n->r;
    while (n->l) n = n->l;
    return const_cast<VarTreeNode*>(n);
  }
  while (n->p && n->p->r == n) n = n->p;
  return n->p;
}

VarTreeNode* VarTreeNode::Prev() const {
  const VarTreeNode* n = this;
  if (n->l) {
    n = n->l;
    while (n->r) n = n->r;
    return const_cast<VarTreeNode*>(n);
  }
  while (n->p && n->p->l == n) n = n->p;
  return n->p;
}

VVarTree::~VVarTree() {
  if (root) {
    root->t = nullptr;
    delete root;
  }
}

int VVarTree::CanPut(Error*) { return 1; }

void* VVarTree::CopyOver(void* stored, const void* item) const {
  Delete(stored);
  return Copy(item);
}

void VVarTree::Dump(void* item) const {
  StrBuf buf;
  Dump(item, buf);
  buf.Append("\n");
  DebugText(buf.Text());
}

void VVarTree::Measure(VarTreeNode* n) {
  int hl = HeightOf(n->l);
  int hr = HeightOf(n->r);
  n->h = 1 + std::max(hl, hr);
  n->b = hl - hr;
}

// Redirects only the link above: old keeps its own p and children for the caller to reset. A null
// replacement empties the slot.
void VVarTree::Replace(VarTreeNode* old, VarTreeNode* replacement) {
  VarTreeNode* parent = old->p;
  if (replacement) replacement->p = parent;
  if (!parent)
    root = replacement;
  else if (parent->l == old)
    parent->l = replacement;
  else
    parent->r = replacement;
}

VarTreeNode* VVarTree::RotateLeft(VarTreeNode* p) {
  VarTreeNode* t = p->r;
  // Must run while p->p still names the old parent. Further down, p is measured before t because
  // it ends up below t.
  Replace(p, t);
  p->r = t->l;
  if (p->r) p->r->p = p;
  t->l = p;
  p->p = t;
  Measure(p);
  Measure(t);
  return t;
}

VarTreeNode* VVarTree::RotateRight(VarTreeNode* p) {
  VarTreeNode* t = p->l;
  Replace(p, t);
  p->l = t->r;
  if (p->l) p->l->p = p;
  t->r = p;
  p->p = t;
  Measure(p);
  Measure(t);
  return t;
}

void VVarTree::Rebalance(VarTreeNode* node) {
  while (node) {
    int oldHeight = node->h;
    Measure(node);
    VarTreeNode* subtree = node;
    if (node->b > 1) {
      // A left child leaning right needs a rotation of its own first. With keys 3, 1, 2, node 3
      // has balance 2 and node 1 has -1: turning 1 left puts 2 above it, and turning 3 right makes
      // 2 the root. A child with balance 0, possible after a removal, takes the single rotation.
      if (node->l->b < 0) RotateLeft(node->l);
      subtree = RotateRight(node);
    } else if (node->b < -1) {
      if (node->r->b > 0) RotateRight(node->r);
      subtree = RotateLeft(node);
    }
    // Ancestors see only the subtree's height.
    if (subtree->h == oldHeight) return;
    node = subtree->p;
  }
}

void* VVarTree::Put(const void* item, Error* e, PutMode mode) {
  if (!CanPut(e)) return nullptr;
  VarTreeNode* parent = nullptr;
  VarTreeNode* node = root;
  int c = 0;
  while (node) {
    c = Compare(item, node->k);
    if (c == 0) break;
    parent = node;
    node = c < 0 ? node->l : node->r;
  }
  if (node) {
    if (mode == Insert) return nullptr;
    // CopyOver by default frees the stored item before copying, so putting the stored item itself
    // must change nothing.
    if (item != node->k) node->k = CopyOver(node->k, item);
    return node->k;
  }
  if (mode == Update) return nullptr;
  void* copy = nullptr;
  VarTreeNode* leaf = nullptr;
  try {
    copy = Copy(item);
    leaf = new VarTreeNode(copy, parent, this);
  } catch (const std::bad_alloc&) {
    // A non-null copy here means that Copy worked and the node allocation failed. Nothing is
    // linked or counted yet, so the tree is unchanged.
    if (copy) Delete(copy);
    if (e) e->Set(MsgDb::MaxMemory);
    return nullptr;
  }
  if (!parent)
    root = leaf;
  else if (c < 0)
    parent->l = leaf;
  else
    parent->r = leaf;
  Rebalance(parent);
  return copy;
}

VarTreeNode* VVarTree::Find(const void* key) const {
  VarTreeNode* node = root;
  while (node) {
    int c = Compare(key, node->k);
    if (c == 0) return node;
    VarTreeNode* next = c < 0 ? node->l : node->r;
    if (!next) return node;
    node = next;
  }
  return nullptr;
}

VarTreeNode* VVarTree::GetNode(const void* key) const {
  VarTreeNode* node = Find(key);
  return node && Compare(key, node->k) == 0 ? node : nullptr;
}

void* VVarTree::Get(const void* key) const {
  VarTreeNode* node = GetNode(key);
  return node ? node->k : nullptr;
}

int VVarTree::Remove(const void* key) { return RemoveNode(GetNode(key)); }

// Moves nodes, not items, so pointers to other nodes and a cursor resting on one of them stay
// valid.
int VVarTree::RemoveNode(VarTreeNode* node) {
  if (!node) return 0;
  if (iterNode == node) iterNode = nullptr;
  VarTreeNode* start;
  if (node->l && node->r) {
    VarTreeNode* s = node->r;
    while (s->l) s = s->l;
    // Rebalancing starts at the lowest node whose subtree changed. That is the successor itself
    // when it is the node's own right child, and otherwise the successor's old parent, which takes
    // over its right child.
    if (s->p == node) {
      start = s;
    } else {
      start = s->p;
      s->p->l = s->r;
      if (s->r) s->r->p = s->p;
      s->r = node->r;
      s->r->p = s;
    }
    s->l = node->l;
    s->l->p = s;
    // The successor stands for the removed subtree's old height, so that
    // rebalancing can tell when the height stopped changing.
    s->h = node->h;
    s->b = node->b;
    Replace(node, s);
  } else {
    start = node->p;
    Replace(node, node->l ? node->l : node->r);
  }
  // The destructor deletes whatever hangs below, so the children that were moved away must be
  // unhooked first.
  node->l = node->r = nullptr;
  delete node;
  Rebalance(start);
  return 1;
}

VarTreeNode* VVarTree::FirstNode() const {
  VarTreeNode* n = root;
  while (n && n->l) n = n->l;
  return n;
}

VarTreeNode* VVarTree::LastNode() const {
  VarTreeNode* n = root;
  while (n && n->r) n = n->r;
  return n;
}

void* VVarTree::Shift() {
  VarTreeNode* first = FirstNode();
  if (!first) return nullptr;
  // RemoveNode deletes the stored item, so the copy has to be taken first.
  void* copy = Copy(first->k);
  RemoveNode(first);
  return copy;
}

void VVarTree::Position(const void* key) {
  if (!key) {
    iterNode = FirstNode();
    return;
  }
  VarTreeNode* candidate = nullptr;
  for (VarTreeNode* n = root; n;) {
    // A node not less than key becomes the candidate, and the search goes on to its left for a
    // smaller one. With items 10, 20, 30, 40 and key 25 the cursor ends on 30; with key 99 it ends
    // null.
    if (Compare(n->k, key) >= 0) {
      candidate = n;
      n = n->l;
    } else {
      n = n->r;
    }
  }
  iterNode = candidate;
}

void* VVarTree::Fetch() {
  if (!iterNode) return nullptr;
  void* item = iterNode->k;
  iterNode = iterNode->Next();
  return item;
}

void VVarTree::Clear() {
  delete root;
  root = nullptr;
  iterNode = nullptr;
  count = 0;
}

int VVarTree::Height() const { return HeightOf(root); }

void VVarTree::DumpNode(const VarTreeNode* node, int depth) const {
  if (!node) return;
  if (node->r && node->r->p != node) DebugText("ORPHANED NODE!\n");
  // Right before left prints the largest item at the top, like the tree turned on its side.
  DumpNode(node->r, depth + 1);
  StrBuf line;
  for (int i = 0; i < depth; ++i) line.Append("  ");
  DebugText(line.Text());
  Dump(node->k);
  if (node->l && node->l->p != node) DebugText("ORPHANED NODE!\n");
  DumpNode(node->l, depth + 1);
}

void VVarTree::DumpTree() const { DumpNode(root, 0); }

int VVarTree::VerifyNode(const VarTreeNode* node, int* seen) const {
  if (!node) return 0;
  ++*seen;
  int faults = 0;
  for (const VarTreeNode* child : {node->l, node->r}) {
    if (child && child->p != node) {
      DebugText("ORPHANED NODE!\n");
      ++faults;
    }
  }
  int hl = HeightOf(node->l);
  int hr = HeightOf(node->r);
  if (node->h != 1 + std::max(hl, hr) || node->b != hl - hr || node->b < -1 || node->b > 1) {
    char text[96];
    snprintf(text, sizeof(text), "Node out of balance: height %d balance %d, subtrees %d and %d!\n", node->h,
             node->b, hl, hr);
    DebugText(text);
    ++faults;
  }
  return faults + VerifyNode(node->l, seen) + VerifyNode(node->r, seen);
}

int VVarTree::VerifyTree() const {
  int faults = 0;
  for (VarTreeNode* n = FirstNode(); n; n = n->Next()) {
    VarTreeNode* next = n->Next();
    // Equal neighbours are a fault too, since Put never stores two equal items.
    if (next && Compare(n->k, next->k) >= 0) {
      DebugText("Nodes are out of order!\n");
      Dump(n->k);
      Dump(next->k);
      ++faults;
    }
  }
  int seen = 0;
  faults += VerifyNode(root, &seen);
  if (seen != count) {
    char text[80];
    snprintf(text, sizeof(text), "Expected %d nodes, but only saw %d!\n", count, seen);
    DebugText(text);
    DumpTree();
    ++faults;
  }
  return faults;
}
