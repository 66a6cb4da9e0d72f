#include "clientlib/support/heapuse.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_HEAP_FROM_SANITIZER 1
#endif

#if defined(TAVIX_HEAP_FROM_SANITIZER)
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace heapuse {

int64_t InUse() {
#if defined(TAVIX_HEAP_FROM_SANITIZER)
  // Under the sanitizer glibc's malloc is not used at all; its own count
  // leaves out the quarantine of freed blocks.
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace heapuse
