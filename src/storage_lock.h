// storage_lock, the library's one lock, and StorageHold, the scoped hold
// through which the library takes it.
//
// storage_lock guards:
//  - the registry (registry.h): the records, the index by storage id (with
//    the status words and the subscriptions under way) and the index by
//    subscription id, and every record field that can change (path,
//    release_state, setup_callbacks, the three data blocks, next_same_*);
//  - the callback table (callback_table.h): every request's data block;
//  - the application's name (app_name());
//  - the subscriptions' initialisation of the storage-manager client
//    (storage_manager_init.h), whose own manager_lock is taken only inside
//    storage_lock.
// Used without it, and made for that: a record's storage_id and type, which
// never change after creation; the atomic hints that lookups read to
// prefetch before taking the lock; and a data block's atomic reach word,
// which a delivery decrements when it leaves (callback_table.h).
//
// The lock is recursive: the storage manager may deliver inside a call the
// library makes under it, on the same thread.  The library gives its own
// hold up before running an application callback (StorageHold).  Every
// function that needs the lock says so by ZEL_ASSERT_STORAGE_LOCK_HELD at
// its entry, which builds with ZEL_STORAGE_CHECK_LOCK check: a function
// called without the lock then stops the process there.
#ifndef ZEL_STORAGE_STORAGE_LOCK_H
#define ZEL_STORAGE_STORAGE_LOCK_H

#include "fatal.h"

#include <glib.h>

namespace zel {

// Statically allocated: zero at load, never initialised or cleared.
extern GRecMutex storage_lock;

#ifdef ZEL_STORAGE_CHECK_LOCK
// Kept beside storage_lock by StorageHold: which thread holds it, how deep.
void note_storage_lock_taken () noexcept;
void note_storage_lock_given_up () noexcept;
bool storage_lock_held () noexcept;
#define ZEL_ASSERT_STORAGE_LOCK_HELD() ZEL_FATAL_ASSERT (zel::storage_lock_held ())
#else
inline void note_storage_lock_taken () noexcept {}
inline void note_storage_lock_given_up () noexcept {}
#define ZEL_ASSERT_STORAGE_LOCK_HELD() ((void) 0)
#endif

// Holds storage_lock for a scope.  unlock() gives the hold up early, which
// is how the library steps out of its lock before running an application
// callback; lock() takes it again for the bookkeeping after the callback.
class StorageHold {
 public:
  StorageHold () noexcept { lock (); }
  ~StorageHold ()
  {
    if (held_)
      unlock ();
  }
  StorageHold (const StorageHold &) = delete;
  StorageHold &operator= (const StorageHold &) = delete;

  void
  lock () noexcept
  {
    g_rec_mutex_lock (&storage_lock);
    note_storage_lock_taken ();
    held_ = true;
  }
  void
  unlock () noexcept
  {
    held_ = false;
    note_storage_lock_given_up ();
    g_rec_mutex_unlock (&storage_lock);
  }

 private:
  bool held_ = false;
};

}  // namespace zel

#endif
