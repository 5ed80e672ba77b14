// Counts the process's heap calls.  The benchmark executable defines malloc
// and its relatives itself; the dynamic linker resolves every library's
// malloc through the executable first, so the library's allocations, GLib's
// and the simulator's all pass through here.
#ifndef ZEL_BENCH_ALLOC_HOOK_H
#define ZEL_BENCH_ALLOC_HOOK_H

#include <cstdint>

namespace zel_bench {

// Heap blocks obtained by the calling thread so far (malloc, calloc,
// realloc and the aligned forms; a realloc counts as one).
std::uint64_t thread_allocations () noexcept;

// Bytes held in live heap blocks by the whole process, counted by
// malloc_usable_size, so that what the allocator rounds up is included.
std::int64_t live_heap_bytes () noexcept;

}  // namespace zel_bench

#endif
