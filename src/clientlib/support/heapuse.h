// What the allocator holds for the program: the one figure that the memory
// limit of a server command (cmd.memory.limit) is measured against. A
// command takes it when it begins and compares as it receives, so whatever
// shape a server's answers take (records, variables sent in parts, chunk
// maps), their real cost is what counts, the allocator's own overhead per
// block included where the allocator reports it.
#pragma once

#include <cstdint>

namespace heapuse {

// Bytes of the heap in use now: the sanitizer allocator's count in a
// sanitized build, glibc's blocks in use (small and mapped) otherwise.
int64_t InUse();

}  // namespace heapuse
