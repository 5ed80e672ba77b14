// The registry: one record for each subscribed storage, in the order of
// subscription, with indexes by storage id and by subscription id so that
// lookups cost the same with one storage or ten thousand.
#ifndef ZEL_STORAGE_REGISTRY_H
#define ZEL_STORAGE_REGISTRY_H

#include "callback_table.h"
#include "glib_ptr.h"
#include "hash_index.h"
#include "storage_id.h"
#include "storage_manager/storage_manager.h"
#include "zel_storage.h"

#include <gio/gio.h>

#include <list>
#include <unordered_map>

namespace zel {

enum CallbackState : guint32 {
  CALLBACK_IDLE = 0,
  CALLBACK_REQUESTED = 1,
  CALLBACK_RUNNING = 2,
};

}  // namespace zel

// The record behind a ZELStorage handle.  storage_id and type never change
// after creation and are read without the lock; everything else is guarded
// by storage_lock.  What a lookup reads, the id and the status words, comes
// first and together.
struct _ZELStorage {
  zel::StorageId storage_id;
  guint32 status[4] = {0, 0, 0, 0};
  zel::GString_ptr path;
  ZELStorageType type = ZEL_STORAGE_TYPE_UNDEFINED;
  guint32 subscription_id = 0;
  zel::GObject_ptr<GCancellable> cancellable;
  zel::CallbackState release_state = zel::CALLBACK_IDLE;
  // Setup callbacks running now with this record's handle.  The record
  // cannot be unsubscribed meanwhile, so the handle stays valid for the
  // whole callback.  A count, since a callback may release the storage and
  // set it up again, and the new completion may run inside it.
  guint setup_callbacks = 0;
  // Whether a subscription callback runs is counted on subscribe_data, not
  // flagged here: the count also covers deliveries that found no record.
  zel::StorageCallbackData *subscribe_data = nullptr;
  zel::StorageCallbackData *setup_data = nullptr;
  zel::StorageCallbackData *release_data = nullptr;

  // Later records with the same storage id, or the same subscription id, in
  // subscription order.  Ids collide only when the storage manager reports
  // another id than the one subscribed to.
  _ZELStorage *next_same_id = nullptr;
  _ZELStorage *next_same_subscription = nullptr;
  std::list<_ZELStorage>::iterator self;
};

namespace zel {

// All members are called with storage_lock held.
class Registry {
 public:
  // The first record, in subscription order, whose storage id equals
  // @storage_id (both may be NULL); nullptr if none.
  ZELStorage *find_storage (const gchar *storage_id) const noexcept;
  // Likewise for an id whose hash is known.
  ZELStorage *find_storage (const StorageId &storage_id) const noexcept;
  // Likewise by subscription id.
  ZELStorage *find_subscription (guint32 subscription_id) const noexcept;

  // Creates a record from the storage manager's info and appends it.
  ZELStorage &add (const StorageInfo &info, guint32 subscription_id,
                   StorageCallbackData &subscribe_data);
  // Tears a record down: lets its callback data go and frees it.
  void remove (ZELStorage &record) noexcept;

  bool empty () const noexcept { return records_.empty (); }
  std::size_t size () const noexcept { return records_.size (); }

 private:
  // The by_id_ slot of @record's id (whose id is not NULL), or nullptr.
  ZELStorage **by_id_slot (const ZELStorage &record) noexcept;

  // @hash is hash_storage_id() of the non-NULL @storage_id.
  ZELStorage *find_hashed (const gchar *storage_id, guint64 hash) const noexcept;

  std::list<ZELStorage> records_;
  // The first record of each storage id's chain, keyed by that record's id.
  HashIndex<ZELStorage *> by_id_;
  ZELStorage *null_id_ = nullptr;  // records whose info carried no id
  std::unordered_map<guint32, ZELStorage *> by_subscription_;
};

Registry &registry () noexcept;

// Refreshes the record's four status words from an info.
void derive_status (ZELStorage &record, const StorageInfo &info) noexcept;

ZELStorageType map_type (guint32 kind) noexcept;

}  // namespace zel

#endif
