/*
 * Stores and finds items by walking one node per byte of a name, starting at the root. Nodes begin
 * with a table for all byte values, which insertion indexes directly; trimming cuts each table to
 * its used range and records where that range starts, and lookups subtract this start. The byte
 * and node totals are shared by all tries and kept without locking.
 */
#include "clientlib/support/tnode.h"

#include <cstring>
#include <deque>

long Tnode::memuse = 0;
int Tnode::nodes = 0;

namespace {

// Bytes a new node accounts for: its full table and itself.
constexpr long kNodeBytes = Tnode::MAX_CHARS * sizeof(void*) + 24;

}  // namespace

Tnode::Tnode() : children(new Tnode*[MAX_CHARS]()) {
  memuse += kNodeBytes;
  ++nodes;
}

Tnode::~Tnode() {
  for (int i = 0; i < nofkids; ++i) delete children[i];
  delete[] children;
  // Subtracts the table at its present size plus the fixed part, since Trim has already taken off
  // what it released.
  memuse -= static_cast<long>(nofkids * sizeof(void*)) + (kNodeBytes - MAX_CHARS * static_cast<long>(sizeof(void*)));
  --nodes;
}

void Tnode::insert(const char* name, void* item) {
  Tnode* node = this;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    Tnode*& child = node->children[*p];
    if (!child) child = new Tnode;
    node = child;
  }
  node->EndOfCmdInvokes = item;
}

// The untrimmed tables are the trimmed form with offset 0 and all 256
// entries, so one walk serves both.
void* Tnode::search(const char* name) const { return trimsearch(name); }

// Works through a queue, not recursion. Children 'a' (97) and 'd' (100) leave a table of 4 entries
// with offset 97; a leaf gets no table.
void Tnode::Trim() {
  std::deque<Tnode*> work{this};
  while (!work.empty()) {
    Tnode* node = work.front();
    work.pop_front();
    int lowest = -1, highest = -1;
    for (int i = 0; i < node->nofkids; ++i) {
      if (!node->children[i]) continue;
      if (lowest < 0) lowest = i;
      highest = i;
      work.push_back(node->children[i]);
    }
    int kept = lowest < 0 ? 0 : highest - lowest + 1;
    Tnode** table = nullptr;
    if (kept) {
      table = new Tnode*[static_cast<size_t>(kept)];
      memcpy(table, node->children + lowest, sizeof(Tnode*) * static_cast<size_t>(kept));
    }
    memuse -= static_cast<long>((node->nofkids - kept) * sizeof(void*));
    delete[] node->children;
    node->children = table;
    // Adding the old offset keeps a repeated Trim correct, as lowest is then 0.
    node->offset = (lowest < 0 ? 0 : lowest) + node->offset;
    node->nofkids = kept;
  }
}

void* Tnode::trimsearch(const char* name) const {
  const Tnode* node = this;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    // With offset 97, 'b' gives index 1, a null gap, and 'A' (65) gives -32, outside the table.
    int index = *p - node->offset;
    if (index < 0 || index >= node->nofkids) return nullptr;
    node = node->children[index];
    if (!node) return nullptr;
  }
  return node->EndOfCmdInvokes;
}
