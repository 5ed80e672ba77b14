// What reaches the monitors from the storages they watch: emissions posted
// to each monitor's own main context.
#ifndef ZEL_STORAGE_GLIB_MONITOR_H
#define ZEL_STORAGE_GLIB_MONITOR_H

#include "shared_storage.h"

namespace zel_glib {

// Posts a storage-changed emission to every monitor that watches @entry,
// with the words its event left, read here: inside libzelstorage's event
// callback, before a later event changes them.  Caller holds the lock.
void deliver_event (StorageEntry &entry);

}  // namespace zel_glib

#endif
