// An open-addressing hash table with linear probing: the registry's index
// by subscription id.  Each slot keeps its entry's hash beside the entry, so
// that a probe compares hashes before it reads an entry and growth never
// hashes a key again; an entry is found with one or two reads of memory
// where a node based map needs a chain of them.
//
// T is a pointer (or owning pointer) to the entry; an empty slot holds a
// null one.  The caller's equality test reads the key from the entry.
#ifndef ZEL_STORAGE_HASH_INDEX_H
#define ZEL_STORAGE_HASH_INDEX_H

#include <glib.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace zel {

template <typename T>
class HashIndex {
 public:
  // The value filed under @hash for which @matches (taking the value) holds;
  // nullptr if none.
  template <typename Matches>
  T *
  find (guint64 hash, Matches &&matches) noexcept
  {
    const std::size_t i = locate (hash, matches);
    return i == npos ? nullptr : &slots_[i].value;
  }
  template <typename Matches>
  const T *
  find (guint64 hash, Matches &&matches) const noexcept
  {
    const std::size_t i = locate (hash, matches);
    return i == npos ? nullptr : &slots_[i].value;
  }

  // The value filed under @hash for which @matches holds, or, if there is
  // none, @value filed in one walk of the run: the filed value and whether
  // it is @value.
  template <typename Matches>
  std::pair<T *, bool>
  find_or_insert (guint64 hash, Matches &&matches, T value)
  {
    // At most three quarters full, so that probes stay short.
    if ((size_ + 1) * 4 > slots_.size () * 3)
      grow ();
    std::size_t i = hash & mask ();
    for (; slots_[i].value; i = (i + 1) & mask ())
      if (slots_[i].hash == hash && matches (slots_[i].value))
        return { &slots_[i].value, false };
    slots_[i].hash = hash;
    slots_[i].value = std::move (value);
    size_++;
    return { &slots_[i].value, true };
  }

  // Takes out the value at @found, which find() returned.
  T
  take (T *found) noexcept
  {
    std::size_t hole = static_cast<std::size_t> (reinterpret_cast<const char *> (found)
                                                 - reinterpret_cast<const char *> (&slots_[0].value))
                       / sizeof (Slot);
    T value = std::move (slots_[hole].value);
    size_--;
    // Moves later entries of the run back into the hole, so that no probe
    // stops early at it: an entry may move if the hole lies between its home
    // slot and its slot, cyclically.
    for (std::size_t i = (hole + 1) & mask (); slots_[i].value; i = (i + 1) & mask ())
      {
        const std::size_t home = slots_[i].hash & mask ();
        if (((i - home) & mask ()) >= ((i - hole) & mask ()))
          {
            slots_[hole] = std::move (slots_[i]);
            hole = i;
          }
      }
    slots_[hole].value = T ();
    return value;
  }

  std::size_t size () const noexcept { return size_; }

 private:
  struct Slot {
    guint64 hash = 0;
    T value = T ();
  };
  static constexpr std::size_t npos = ~std::size_t (0);

  std::size_t mask () const noexcept { return slots_.size () - 1; }

  template <typename Matches>
  std::size_t
  locate (guint64 hash, Matches &matches) const noexcept
  {
    if (slots_.empty ())
      return npos;
    for (std::size_t i = hash & mask (); slots_[i].value; i = (i + 1) & mask ())
      if (slots_[i].hash == hash && matches (slots_[i].value))
        return i;
    return npos;
  }

  void
  place (guint64 hash, T value) noexcept
  {
    std::size_t i = hash & mask ();
    while (slots_[i].value)
      i = (i + 1) & mask ();
    slots_[i].hash = hash;
    slots_[i].value = std::move (value);
  }

  void
  grow ()
  {
    std::vector<Slot> old (slots_.empty () ? 16 : slots_.size () * 2);
    old.swap (slots_);
    for (Slot &slot : old)
      if (slot.value)
        place (slot.hash, std::move (slot.value));
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace zel

#endif
