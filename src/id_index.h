// The registry's index by storage id: open addressing with linear probing
// over an array of one-cache-line slots, and beside it an array of one-byte
// tags, one per slot.
//
// A lookup walks the tags from the key's home slot; a tag is 0 for an empty
// slot, else seven bits of the hash, so only a slot whose tag matches is
// read, and that read finds the whole hash, the id (in place when short)
// and the status words in one line.  The tags of ten thousand storages fit
// in 16 KiB, which stays cached; so a lookup costs about one line of memory
// at any size.  A second byte per slot, its entry's distance from its home
// slot, lets an insertion and a removal walk a run of entries without
// reading their slots either.
//
// Slots move when the index grows and when an entry is taken out, so no
// pointer to a slot is kept across a change of the index.
#ifndef ZEL_STORAGE_ID_INDEX_H
#define ZEL_STORAGE_ID_INDEX_H

#include "storage_id.h"

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

struct _ZELStorage;

namespace zel {

// What the registry keeps for one storage id.  An id stays filed while a
// record carries it or a subscription of it is under way.
struct alignas (64) IdSlot {
  StorageId id;
  // The status words of @first.  They live here, not in the record, so
  // that a status query and an event read one line.
  guint32 status[4] = {0, 0, 0, 0};
  // The first record, in subscription order, whose id this is; the others
  // follow through next_same_id.
  _ZELStorage *first = nullptr;
  // Subscriptions of this id between their call into the storage manager
  // and the append of their record.
  guint32 subscribing = 0;

  bool unused () const noexcept { return first == nullptr && subscribing == 0; }
};

static_assert (sizeof (IdSlot) == 64, "a slot is one cache line");

class IdIndex {
 public:
  // The slot of @key (not NULL), or nullptr.
  IdSlot *
  find (const IdKey &key) noexcept
  {
    const std::size_t i = locate (key);
    return i == npos ? nullptr : &slots_[i];
  }

  // The slot of @key (not NULL), filed empty if it was not.
  IdSlot &
  find_or_add (const IdKey &key)
  {
    // At most seven eighths full: the tags keep longer probes cheap.
    if ((size_ + 1) * 8 > slots_.size () * 7)
      grow ();
    // One walk of the run finds the key or the empty slot that ends it.
    const guint8 tag = tag_of (key.hash);
    std::size_t i = home (key.hash);
    std::size_t distance = 0;
    for (; tags_[i] != 0; i = next (i), distance++)
      if (tags_[i] == tag && slots_[i].id.equals (key))
        return slots_[i];
    tags_[i] = tag;
    distances_[i] = saturated (distance);
    slots_[i] = IdSlot ();
    slots_[i].id = StorageId (key);
    size_++;
    return slots_[i];
  }

  // Takes @slot, a slot of this index, out.
  void
  remove (IdSlot &slot) noexcept
  {
    std::size_t hole = static_cast<std::size_t> (&slot - slots_.data ());
    size_--;
    // Moves later entries of the run back into the hole, so that no probe
    // stops early at it: an entry may move if the hole lies between its
    // home slot and its slot, cyclically.
    for (std::size_t i = next (hole); tags_[i] != 0; i = next (i))
      {
        const std::size_t distance = distance_of (i);
        const std::size_t gap = (i - hole) & mask ();
        if (distance >= gap)
          {
            tags_[hole] = tags_[i];
            distances_[hole] = saturated (distance - gap);
            slots_[hole] = std::move (slots_[i]);
            hole = i;
          }
      }
    tags_[hole] = 0;
    distances_[hole] = 0;
    slots_[hole] = IdSlot ();
  }

  std::size_t size () const noexcept { return size_; }

  // Asks the processor to fetch the home slot and tag of @hash.  Unlike
  // every other member this may be called without storage_lock: it reads
  // only hint_, and a prefetch of memory that the index has meanwhile given
  // up does nothing but waste a fetch.  Called before the lock is taken, it
  // lets the lookup's one miss overlap with taking the lock.
  void
  prefetch (guint64 hash) const noexcept
  {
    const guintptr hint = hint_.load (std::memory_order_relaxed);
    if (hint == 0)
      return;
    const guintptr slots = hint & ~guintptr (kAlignMask);
    const guintptr mask = (guintptr (1) << (hint & kAlignMask)) - 1;
    const guintptr home = hash & mask;
    __builtin_prefetch (reinterpret_cast<const void *> (slots + home * sizeof (IdSlot)));
    __builtin_prefetch (tags_hint_.load (std::memory_order_relaxed) + home);
  }

 private:
  static constexpr guintptr kAlignMask = alignof (IdSlot) - 1;
  static constexpr std::size_t npos = ~std::size_t (0);

  static guint8 tag_of (guint64 hash) noexcept { return static_cast<guint8> (0x80 | (hash >> 57)); }
  std::size_t mask () const noexcept { return tags_.size () - 1; }
  static guint8 saturated (std::size_t distance) noexcept { return distance < 255 ? guint8 (distance) : 255; }
  // How far the entry in slot @i is from its home slot.
  std::size_t
  distance_of (std::size_t i) const noexcept
  {
    if (distances_[i] < 255)
      return distances_[i];
    return (i - home (slots_[i].id.hash ())) & mask ();
  }
  std::size_t home (guint64 hash) const noexcept { return hash & mask (); }
  std::size_t next (std::size_t i) const noexcept { return (i + 1) & mask (); }

  std::size_t
  locate (const IdKey &key) const noexcept
  {
    if (tags_.empty ())
      return npos;
    const guint8 tag = tag_of (key.hash);
    for (std::size_t i = home (key.hash); tags_[i] != 0; i = next (i))
      if (tags_[i] == tag && slots_[i].id.equals (key))
        return i;
    return npos;
  }

  void
  grow ()
  {
    const std::size_t capacity = tags_.empty () ? 16 : tags_.size () * 2;
    std::vector<guint8> old_tags (capacity, 0);
    std::vector<IdSlot> old_slots (capacity);
    old_tags.swap (tags_);
    old_slots.swap (slots_);
    distances_.assign (capacity, 0);
    for (std::size_t j = 0; j < old_tags.size (); j++)
      if (old_tags[j] != 0)
        {
          std::size_t i = home (old_slots[j].id.hash ());
          std::size_t distance = 0;
          for (; tags_[i] != 0; i = next (i))
            distance++;
          tags_[i] = old_tags[j];
          distances_[i] = saturated (distance);
          slots_[i] = std::move (old_slots[j]);
        }
    // The slots are aligned to a cache line, so the low bits of their
    // address are free for the log2 of the capacity.
    static_assert (alignof (IdSlot) >= 64, "room for a capacity of up to 2^63");
    guintptr log2 = 0;
    while ((guintptr (1) << log2) < capacity)
      log2++;
    tags_hint_.store (tags_.data (), std::memory_order_relaxed);
    hint_.store (reinterpret_cast<guintptr> (slots_.data ()) | log2, std::memory_order_relaxed);
  }

  std::vector<guint8> tags_;
  std::vector<guint8> distances_;  // of each entry from its home slot, 255 for 255 or more
  std::vector<IdSlot> slots_;
  std::size_t size_ = 0;
  // The slots' address and the log2 of their number, for prefetch(); and
  // the tags' address.  Written under the lock, read without it.
  std::atomic<guintptr> hint_{ 0 };
  std::atomic<const guint8 *> tags_hint_{ nullptr };
};

}  // namespace zel

#endif
