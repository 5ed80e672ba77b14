#include "storage_lock.h"

#include <atomic>

namespace zel {

GRecMutex storage_lock;

#ifdef ZEL_STORAGE_CHECK_LOCK
namespace {

// The address of this names the thread.
thread_local char this_thread;
// Which thread holds storage_lock; read by any thread, so atomic.
std::atomic<const void *> lock_owner{ nullptr };
// How deep the holder is; only the holder touches it.
guint lock_depth;

}  // namespace

void
note_storage_lock_taken () noexcept
{
  if (lock_depth++ == 0)
    lock_owner.store (&this_thread, std::memory_order_relaxed);
}

void
note_storage_lock_given_up () noexcept
{
  ZEL_FATAL_ASSERT (storage_lock_held ());
  if (--lock_depth == 0)
    lock_owner.store (nullptr, std::memory_order_relaxed);
}

bool
storage_lock_held () noexcept
{
  // Only the holder can find itself here, and only it reads the depth.
  return lock_owner.load (std::memory_order_relaxed) == &this_thread && lock_depth > 0;
}
#endif

}  // namespace zel
