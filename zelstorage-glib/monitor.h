// What reaches the monitors from the storages they watch: emissions posted
// to each monitor's own main context.
#ifndef ZEL_STORAGE_GLIB_MONITOR_H
#define ZEL_STORAGE_GLIB_MONITOR_H

#include "shared_storage.h"

namespace zel_glib {

// The four status words as one event left them, read when it was
// delivered; a word that could not be read is not known.
struct EventWords {
  bool known[4] = {};
  guint32 value[4] = {};
};

// Reads the words of @storage_id as libzelstorage keeps them now: inside
// its event callback, as that event left them.
std::shared_ptr<const EventWords> read_event_words (const gchar *storage_id);

// Posts a storage-changed emission to every monitor that watches @entry,
// with the words its event left.  Caller holds the lock.
void deliver_event (StorageEntry &entry, std::shared_ptr<const EventWords> words);

}  // namespace zel_glib

#endif
