#include "core/render/graph.h"

namespace render {

IntMinHeap::IntMinHeap(std::vector<int> elements) : items_(std::move(elements)) {
  // Standard heapify: sift every inner node down, the last one first.
  int n = Len();
  for (int root = n / 2 - 1; root >= 0; --root) {
    int i = root;
    for (;;) {
      int smallest = i;
      int left = 2 * i + 1;
      int right = left + 1;
      if (left < n && Less(left, smallest)) smallest = left;
      if (right < n && Less(right, smallest)) smallest = right;
      if (smallest == i) break;
      Swap(i, smallest);
      i = smallest;
    }
  }
}

int IntMinHeap::PopSmallestInt() {
  int value = at(0);
  ++start_;
  // Reclaim the dropped prefix now and then so a long layout keeps the array small.
  if (start_ > 64 && start_ * 2 > items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return value;
}

void IntMinHeap::Insert(int value) {
  Push(value);
  int i = Len() - 1;
  while (i > 0) {
    int parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

}  // namespace render
