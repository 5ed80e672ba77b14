// The library's own main context, iterated for the life of the process by
// a thread of its own, "zelstorage-glib", started at the first call.
// Completions of the storage manager and tries again are handled there,
// never in a requester's context: a thread may stop iterating its context
// as soon as it has its result (a GTask is done then), and what its
// request leaves behind must be done all the same.
#ifndef ZEL_STORAGE_GLIB_WORKER_CONTEXT_H
#define ZEL_STORAGE_GLIB_WORKER_CONTEXT_H

#include <glib.h>

namespace zel_glib {

GMainContext *worker_context ();

}  // namespace zel_glib

#endif
