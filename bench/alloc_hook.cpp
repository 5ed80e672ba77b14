// The interposed allocator: glibc's own entry points do the work, and every
// call is counted on the way.  Nothing here may allocate.
#include "alloc_hook.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <malloc.h>

extern "C" {
void *__libc_malloc (std::size_t size);
void *__libc_calloc (std::size_t n, std::size_t size);
void *__libc_realloc (void *p, std::size_t size);
void *__libc_memalign (std::size_t alignment, std::size_t size);
void *__libc_valloc (std::size_t size);
void *__libc_pvalloc (std::size_t size);
void __libc_free (void *p);
}

namespace {

// Per thread, so that a figure taken on one thread is not disturbed by
// another; initial-exec, so that reading it never allocates.
__attribute__ ((tls_model ("initial-exec"))) thread_local std::uint64_t allocations;
std::atomic<std::int64_t> live_bytes{ 0 };

void *
counted (void *p) noexcept
{
  if (p != nullptr)
    {
      allocations++;
      live_bytes.fetch_add (static_cast<std::int64_t> (malloc_usable_size (p)),
                            std::memory_order_relaxed);
    }
  return p;
}

void
uncount (void *p) noexcept
{
  if (p != nullptr)
    live_bytes.fetch_sub (static_cast<std::int64_t> (malloc_usable_size (p)),
                          std::memory_order_relaxed);
}

}  // namespace

namespace zel_bench {

std::uint64_t
thread_allocations () noexcept
{
  return allocations;
}

std::int64_t
live_heap_bytes () noexcept
{
  return live_bytes.load (std::memory_order_relaxed);
}

}  // namespace zel_bench

extern "C" {

void *
malloc (std::size_t size)
{
  return counted (__libc_malloc (size));
}

void *
calloc (std::size_t n, std::size_t size)
{
  return counted (__libc_calloc (n, size));
}

void *
realloc (void *p, std::size_t size)
{
  // The old block's size must be read before glibc may free it.
  const std::size_t old_size = p != nullptr ? malloc_usable_size (p) : 0;
  void *q = __libc_realloc (p, size);
  if (q == nullptr && size != 0)
    return nullptr;  // the old block stays as it was
  live_bytes.fetch_sub (static_cast<std::int64_t> (old_size), std::memory_order_relaxed);
  return counted (q);
}

void
free (void *p)
{
  uncount (p);
  __libc_free (p);
}

void *
memalign (std::size_t alignment, std::size_t size)
{
  return counted (__libc_memalign (alignment, size));
}

void *
aligned_alloc (std::size_t alignment, std::size_t size)
{
  return counted (__libc_memalign (alignment, size));
}

int
posix_memalign (void **out, std::size_t alignment, std::size_t size)
{
  if (alignment == 0 || alignment % sizeof (void *) != 0 || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  void *p = counted (__libc_memalign (alignment, size));
  if (p == nullptr)
    return ENOMEM;
  *out = p;
  return 0;
}

void *
valloc (std::size_t size)
{
  return counted (__libc_valloc (size));
}

void *
pvalloc (std::size_t size)
{
  return counted (__libc_pvalloc (size));
}

}  // extern "C"
