// Scoped holds of the library's recursive mutexes.
#ifndef ZEL_STORAGE_REC_LOCK_H
#define ZEL_STORAGE_REC_LOCK_H

#include <glib.h>

namespace zel {

// Holds a GRecMutex for a scope.  unlock() gives the hold up early, which is
// how the library steps out of its lock before running an application
// callback; lock() takes it again for the bookkeeping after the callback.
class RecLock {
 public:
  explicit RecLock (GRecMutex *mutex) noexcept : mutex_ (mutex) { g_rec_mutex_lock (mutex_); }
  ~RecLock () { if (held_) g_rec_mutex_unlock (mutex_); }
  RecLock (const RecLock &) = delete;
  RecLock &operator= (const RecLock &) = delete;

  void unlock () noexcept { g_rec_mutex_unlock (mutex_); held_ = false; }
  void lock () noexcept { g_rec_mutex_lock (mutex_); held_ = true; }

 private:
  GRecMutex *mutex_;
  bool held_ = true;
};

// Guards the registry, every changeable record field, the callback table
// and the stored application name.  Statically allocated: zero at load,
// never initialised or cleared.
extern GRecMutex storage_lock;

}  // namespace zel

#endif
