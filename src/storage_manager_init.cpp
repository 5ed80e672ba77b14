/*
 * Keeps one client initialisation for the subscriptions, recorded as a flag and not a count, so a
 * single de-initialisation undoes it however many subscriptions shared it.
 */
#include "storage_manager_init.h"

#include "error.h"
#include "rec_lock.h"
#include "registry.h"
#include "storage_lock.h"
#include "storage_manager.h"

namespace zel {

namespace {

GRecMutex manager_lock;
guint32 manager_initialized;
// SubscriptionUnderWay objects alive now (under storage_lock).
guint subscriptions_under_way;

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

}  // namespace

gboolean
init_storage_manager (GError **error) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  RecLock hold (&manager_lock);
  if (manager_initialized == 0)
    {
      // On failure the flag stays 0, so the next subscription tries again.
      if (init_lib_storage_manager ())
        manager_initialized = 1;
      else
        set_error (error, ZEL_STORAGE_ERROR_FAILED, message::init_failed);
    }
  return manager_initialized != 0;
}

void
deinit_storage_manager_if_unused () noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  // A subscription under way has no record yet, so an empty registry alone does not prove the
  // client unused.
  if (registry ().empty () && subscriptions_under_way == 0)
    deinit_storage_manager ();
}

SubscriptionUnderWay::SubscriptionUnderWay (const IdKey &storage_id) : storage_id_ (storage_id)
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  registry ().begin_subscription (storage_id_);
  subscriptions_under_way++;
}

void
SubscriptionUnderWay::end () noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  // The destructor calls this again after an explicit end(); a second decrement would wrap the
  // unsigned count from 0.
  if (ended_)
    return;
  ended_ = true;
  subscriptions_under_way--;
  registry ().end_subscription (storage_id_);
}

}  // namespace zel
