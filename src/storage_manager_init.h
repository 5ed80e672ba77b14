// The storage-manager client initialisation that the subscriptions share:
// taken with the first subscription, ended when the registry empties.
// zel_storage_list() makes its own pair beside it.
#ifndef ZEL_STORAGE_MANAGER_INIT_H
#define ZEL_STORAGE_MANAGER_INIT_H

#include <glib.h>

namespace zel {

// Both are called with storage_lock held; manager_lock is taken inside it,
// never the other way round.
gboolean init_storage_manager (GError **error) noexcept;
void deinit_storage_manager () noexcept;

}  // namespace zel

#endif
