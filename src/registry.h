// The registry: one record for each subscribed storage and its indexes.
//
// Every member of the registry is called with storage_lock held
// (storage_lock.h), which guards the records and both indexes.
//
// How a lookup works.  The caller's id is measured and hashed (IdKey)
// before the lock is taken, and the index slot it will read is asked of
// the processor then (prefetch()), so that the fetch overlaps with taking
// the lock.  Under the lock, the index by id (id_index.h) walks its one-byte
// tags from the hash's home slot and reads the one slot whose tag and hash
// match: it holds the id, in place when short, the first record of that id
// and that record's four status words.  A status query reads its word
// there and touches nothing else of the registry's.  An event's user data
// is a token (callback_table.h) that names its request's block by index:
// the block (one line, which keeps the id's hash) and the slot are both
// asked for before the lock, then the block is checked with one compare and
// the new words written into the slot; the record itself is not touched.
// Records are found by subscription id through a second, small hash index
// (unsubscription), and by handle directly.
//
// Several records may carry one id when the storage manager reports another
// id than the one subscribed to.  Lookups find the first in subscription
// order; the others wait behind it (next_same_id) with their status words
// in their own record, and move into the slot when the first one goes.
// Records whose info carried no id are chained the same way on a slot of
// their own.
#ifndef ZEL_STORAGE_REGISTRY_H
#define ZEL_STORAGE_REGISTRY_H

#include "callback_table.h"
#include "fatal.h"
#include "glib_ptr.h"
#include "hash_index.h"
#include "id_index.h"
#include "no_destructor.h"
#include "storage_id.h"
#include "storage_lock.h"
#include "storage_manager.h"
#include "zel_storage.h"

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zel {

// The four status words an info gives.
void derive_status (guint32 (&status)[4], const StorageInfo &info) noexcept;

enum class ReleaseState : std::uint8_t {
  idle,       // no release outstanding
  requested,  // a release passed the library's checks; its completion has not run
  running,    // the application's release callback runs
};

}  // namespace zel

// The record behind a ZELStorage handle.  Records live in chunks that
// never move, so a handle stays put for the record's whole life.
struct _ZELStorage {
  zel::StorageId storage_id;  // from the storage manager's info
  // The status words while another record of the same id comes first in
  // the index; the first record's own are in its index slot.
  guint32 waiting_status[4] = {0, 0, 0, 0};
  zel::GCharPtr path;
  // Created with the first release request, which is the first to need
  // it, and kept from then on.
  zel::GObjectPtr<GCancellable> cancellable;
  zel::StorageCallbackData *subscribe_data = nullptr;
  zel::StorageCallbackData *setup_data = nullptr;
  zel::StorageCallbackData *release_data = nullptr;
  // Later records with the same storage id, or the same subscription id, in
  // subscription order.
  _ZELStorage *next_same_id = nullptr;
  _ZELStorage *next_same_subscription = nullptr;
  guint32 subscription_id = 0;
  // Setup callbacks running now with this record's handle.  The record
  // cannot be unsubscribed meanwhile, so the handle stays valid for the
  // whole callback.  A count, since a callback may release the storage and
  // set it up again, and the new completion may run inside it.
  guint16 setup_callbacks = 0;
  zel::ReleaseState release_state = zel::ReleaseState::idle;
  guint8 type = ZEL_STORAGE_TYPE_UNDEFINED;  // a ZELStorageType
  // Whether a subscription callback runs is counted on subscribe_data, not
  // here: the count also covers deliveries that found no record.
};

static_assert (sizeof (_ZELStorage) == 112, "the heap a subscribed storage costs");

namespace zel {

// All members are called with storage_lock held.
class Registry {
 public:
  Registry () = default;
  Registry (const Registry &) = delete;
  Registry &operator= (const Registry &) = delete;

  // The first record, in subscription order, whose storage id is @id
  // (which may be NULL); nullptr if none.
  ZELStorage *
  find_storage (const IdKey &id) noexcept
  {
    ZEL_ASSERT_STORAGE_LOCK_HELD ();
    IdSlot *slot = slot_of (id);
    return slot == nullptr ? nullptr : slot->first;
  }
  // May be called without storage_lock: fetches what a lookup of @id will
  // read into the cache (IdIndex::prefetch).
  void
  prefetch (const IdKey &id) const noexcept
  {
    if (id.text != nullptr)
      by_id_.prefetch (id.hash);
  }
  // Likewise for an id of which only the low bits of the hash are known.
  void prefetch (guint32 id_hash) const noexcept { by_id_.prefetch (id_hash); }
  // The first record whose subscription id is @subscription_id.
  ZELStorage *find_subscription (guint32 subscription_id) noexcept;
  // The status words of the first record of @id, or nullptr if none.
  const guint32 *
  status_of (const IdKey &id) noexcept
  {
    ZEL_ASSERT_STORAGE_LOCK_HELD ();
    IdSlot *slot = slot_of (id);
    return slot == nullptr || slot->first == nullptr ? nullptr : slot->status;
  }
  // Refreshes them from an event's info; nothing if @id has no record.
  void
  refresh_status (const IdKey &id, const StorageInfo &info) noexcept
  {
    ZEL_ASSERT_STORAGE_LOCK_HELD ();
    IdSlot *slot = slot_of (id);
    if (slot != nullptr && slot->first != nullptr)
      derive_status (slot->status, info);
  }

  // Whether @id (not NULL) has a record or a subscription under way.
  bool subscribed_or_under_way (const IdKey &id) noexcept;
  // From the call into the storage manager to the append of the record
  // (or the undoing), @id (not NULL) counts as subscribed.
  void begin_subscription (const IdKey &id);
  void end_subscription (const IdKey &id) noexcept;

  // Creates a record from the storage manager's info and appends it.
  ZELStorage &add (const StorageInfo &info, guint32 subscription_id,
                   StorageCallbackData &subscribe_data);
  // Tears a record down: lets its callback data go and frees it.
  void remove (ZELStorage &record) noexcept;

  bool empty () const noexcept { return size_ == 0; }

 private:
  static constexpr std::size_t kChunk = 64;  // records per allocation
  using Chunk = std::array<ZELStorage, kChunk>;

  // The slot of @id, the NULL id's own when it is NULL; nullptr if none.
  IdSlot *
  slot_of (const IdKey &id) noexcept
  {
    return id.text == nullptr ? &null_id_ : by_id_.find (id);
  }
  ZELStorage &new_record ();

  IdIndex by_id_;
  IdSlot null_id_;  // records whose info carried no id
  HashIndex<ZELStorage *> by_subscription_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  ZELStorage *free_ = nullptr;  // freed records, chained through next_same_id
  std::size_t used_ = 0;        // records handed out at least once
  std::size_t size_ = 0;
};

// Never destroyed: the storage manager may still deliver on its own threads
// while the process exits.
extern NoDestructor<Registry> the_registry;
inline Registry &
registry () noexcept
{
  return *the_registry;
}

// The application's name from its package configuration, handed to the
// storage manager with every setup and release.  Written by each listing.
GCharPtr &app_name () noexcept;

ZELStorageType map_type (guint32 kind) noexcept;

}  // namespace zel

#endif
