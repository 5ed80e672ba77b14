// What reaches the monitors from the storages they watch and from the
// listing: emissions posted to each monitor's own main context.
#ifndef ZEL_STORAGE_GLIB_MONITOR_H
#define ZEL_STORAGE_GLIB_MONITOR_H

#include "shared_storage.h"
#include "storage_listing.h"

namespace zel_glib {

// Posts a storage-changed emission to every monitor that watches @entry.
// Caller holds the lock.
void deliver_event (StorageEntry &entry);
// Emits @changes on @link's monitor, in its main context, while @token
// stays current.
void emit_listed (const std::shared_ptr<MonitorLink> &link, guint64 token,
                  const std::vector<ListedChange> &changes);

}  // namespace zel_glib

#endif
