// A scoped hold of a recursive mutex: manager_lock's.  storage_lock has a
// hold of its own, StorageHold (storage_lock.h), which also keeps the record
// that checks it.
#ifndef ZEL_STORAGE_REC_LOCK_H
#define ZEL_STORAGE_REC_LOCK_H

#include <glib.h>

namespace zel {

class RecLock {
 public:
  explicit RecLock (GRecMutex *mutex) noexcept : mutex_ (mutex) { g_rec_mutex_lock (mutex_); }
  ~RecLock () { g_rec_mutex_unlock (mutex_); }
  RecLock (const RecLock &) = delete;
  RecLock &operator= (const RecLock &) = delete;

 private:
  GRecMutex *mutex_;
};

}  // namespace zel

#endif
