#include "storage_manager_init.h"

#include "error.h"
#include "rec_lock.h"
#include "storage_manager/storage_manager.h"

namespace zel {

namespace {
GRecMutex manager_lock;
guint32 manager_initialized;
}  // namespace

gboolean
init_storage_manager (GError **error) noexcept
{
  RecLock hold (&manager_lock);
  if (manager_initialized == 0)
    {
      if (init_lib_storage_manager ())
        manager_initialized = 1;
      else
        set_error (error, ZEL_STORAGE_ERROR_FAILED, message::init_failed);
    }
  return manager_initialized != 0;
}

void
deinit_storage_manager () noexcept
{
  RecLock hold (&manager_lock);
  if (manager_initialized != 0)
    {
      uninit_lib_storage_manager ();
      manager_initialized = 0;
    }
}

}  // namespace zel
