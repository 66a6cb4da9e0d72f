// A character trie that maps names to items.
//
// A trie is built with `insert` (every node has a full 256-entry child
// table), then `Trim`med once so that each table covers only the range of
// byte values in use, and from then on read with `trimsearch` only. The item
// of a name sits at the node reached after its last byte; the root holds the
// item of the empty name.
#pragma once

class Tnode {
 public:
  static constexpr int MAX_CHARS = 256;

  Tnode();
  Tnode(const Tnode&) = delete;
  Tnode& operator=(const Tnode&) = delete;
  // Destroys the whole subtree (not the items).
  ~Tnode();

  // Stores item for name, replacing an earlier item.
  void insert(const char* name, void* item);
  void* search(const char* name) const;
  // Compacts every table of the trie; afterwards use trimsearch.
  void Trim();
  void* trimsearch(const char* name) const;

  // Bytes held by all live nodes and the number of live nodes (reporting).
  static long memuse;
  static int nodes;

 private:
  Tnode** children;
  int nofkids = MAX_CHARS;
  int offset = 0;
  void* EndOfCmdInvokes = nullptr;
};
