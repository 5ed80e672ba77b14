// Process-wide state that is never destroyed.  Other threads (the storage
// manager's deliveries, the simulator's dispatch thread) may still run
// while the process runs its exit handlers; state they reach must outlive
// them.
#ifndef ZEL_STORAGE_NO_DESTRUCTOR_H
#define ZEL_STORAGE_NO_DESTRUCTOR_H

#include <new>
#include <utility>

namespace zel {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor (Args &&...args)
  {
    new (storage_) T (std::forward<Args> (args)...);
  }
  NoDestructor (const NoDestructor &) = delete;
  NoDestructor &operator= (const NoDestructor &) = delete;

  T &operator* () noexcept { return *get (); }
  T *operator-> () noexcept { return get (); }
  T *get () noexcept { return std::launder (reinterpret_cast<T *> (storage_)); }

 private:
  alignas (T) unsigned char storage_[sizeof (T)];
};

}  // namespace zel

#endif
