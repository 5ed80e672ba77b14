// The storages as libzelstorage lists them, for zel_storage_monitor_list()
// and for the setups: a listing is what reads this application's name,
// which a setup hands to the storage manager.
#ifndef ZEL_STORAGE_GLIB_LIST_STORAGES_H
#define ZEL_STORAGE_GLIB_LIST_STORAGES_H

#include <glib.h>

#include "glib_ptr.h"

namespace zel_glib {

// The ids of the storages, or NULL with @error set.  A list that comes
// with an error (no application name) counts as a failure.
zel::GStrvPtr list_storages (GError **error);
// Whether a listing has succeeded once in this process.
bool listed_once ();

}  // namespace zel_glib

#endif
