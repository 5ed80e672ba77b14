// The registry: one record for each subscribed storage, in the order of
// subscription, with indexes by storage id and by subscription id so that
// lookups cost the same with one storage or ten thousand.
#ifndef ZEL_STORAGE_REGISTRY_H
#define ZEL_STORAGE_REGISTRY_H

#include "callback_table.h"
#include "glib_ptr.h"
#include "storage_manager/storage_manager.h"
#include "zel_storage.h"

#include <gio/gio.h>

#include <list>
#include <string_view>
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
// by storage_lock.
struct _ZELStorage {
  zel::GString_ptr path;
  zel::GString_ptr storage_id;
  ZELStorageType type = ZEL_STORAGE_TYPE_UNDEFINED;
  guint32 status[4] = {0, 0, 0, 0};
  guint32 subscription_id = 0;
  zel::GObject_ptr<GCancellable> cancellable;
  zel::CallbackState release_state = zel::CALLBACK_IDLE;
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
  static std::string_view key_of (const gchar *id) noexcept { return std::string_view (id); }

  std::list<ZELStorage> records_;
  std::unordered_map<std::string_view, ZELStorage *> by_id_;
  ZELStorage *null_id_ = nullptr;  // records whose info carried no id
  std::unordered_map<guint32, ZELStorage *> by_subscription_;
};

Registry &registry () noexcept;

// Refreshes the record's four status words from an info.
void derive_status (ZELStorage &record, const StorageInfo &info) noexcept;

ZELStorageType map_type (guint32 kind) noexcept;

}  // namespace zel

#endif
