// The mounts that successful setups make.
#ifndef ZEL_STORAGE_GLIB_MOUNT_H
#define ZEL_STORAGE_GLIB_MOUNT_H

#include "shared_storage.h"

namespace zel_glib {

// The mount of a setup that has just succeeded; its storage's handle is
// @entry's.  Caller holds the lock.
ZelStorageMount *mount_new (const std::shared_ptr<StorageEntry> &entry, guint64 generation);

}  // namespace zel_glib

#endif
