// Setups and releases as GIO does asynchronous work, each on a GTask: the
// requests the objects make, and the steps an entry's advance takes.
#ifndef ZEL_STORAGE_GLIB_SETUP_REQUEST_H
#define ZEL_STORAGE_GLIB_SETUP_REQUEST_H

#include "shared_storage.h"

namespace zel_glib {

// Runs a setup for the task of zel_storage_monitor_setup_async().
void start_setup_request (zel::GObjectPtr<GTask> task, const gchar *storage_id);
// The mount that task gives zel_storage_monitor_setup_finish(), or NULL
// with @error set (also when the task was cancelled after its mount was
// given to it: the task then releases it).
ZelStorageMount *finish_setup_request (GTask *task, GError **error);
// Starts the first waiting setup; @entry is free.  Returns FALSE when
// libzelstorage still counts the storage set up by the release that has
// just completed: the setup waits on, to be tried again.  Caller holds the
// lock.
bool start_waiting_setup (const std::shared_ptr<StorageEntry> &entry, Deferred &later);
// Completes every waiting setup with a copy of @error.  Caller holds the
// lock.
void fail_waiting_setups (StorageEntry &entry, const GError *error, Deferred &later);
// Releases the mount of @generation for the task of
// zel_storage_mount_release_async().
void start_release_request (zel::GObjectPtr<GTask> task, const std::shared_ptr<StorageEntry> &entry,
                            guint64 generation);
// Releases a storage that no mount owns (@entry dirty with a handle, or
// set up for a mount being finalised).  Caller holds the lock.
void start_internal_release (const std::shared_ptr<StorageEntry> &entry, Deferred &later);

}  // namespace zel_glib

#endif
