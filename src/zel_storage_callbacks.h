// The functions through which the storage manager delivers status events
// and request completions to the library.
#ifndef ZEL_STORAGE_CALLBACKS_H
#define ZEL_STORAGE_CALLBACKS_H

#include "storage_manager.h"

namespace zel {

void subscribe_events_cb (StorageInfo *info, gpointer user_data) noexcept;
void setup_cb (guint32 success, const gchar *path, gpointer data, GError *error) noexcept;
void release_cb (guint32 result, gpointer data, GError *error) noexcept;

}  // namespace zel

#endif
