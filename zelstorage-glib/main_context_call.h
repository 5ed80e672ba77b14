/* Hands a call to a main context: how every delivery of the storage
 * manager, which arrives on its own thread or inside a call under
 * libzelstorage's lock, reaches the thread that owns the context.
 *
 * The call runs from a source attached to the context, never from the
 * thread that posts it: g_main_context_invoke() would run it right there
 * when the context happens to be free.  The library's own worker context
 * takes what belongs to no caller's context. */
#ifndef ZEL_STORAGE_GLIB_MAIN_CONTEXT_CALL_H
#define ZEL_STORAGE_GLIB_MAIN_CONTEXT_CALL_H

#include <functional>

#include <glib.h>

namespace zel_glib {

/* Runs @call once in @context, at @priority, and gives it that context.
 * If the context is finalised first, @call is destroyed without running,
 * and what it holds is released there. */
void post (GMainContext *context, gint priority, std::function<void (GMainContext *)> call);
/* Runs @call again after its @attempt-th refusal in a row (0 the first),
 * never by waiting on this thread.  A refusal of libzelstorage that lasts
 * only while one of its deliveries is returning normally ends within
 * microseconds: the first try again is as soon as @context is idle, the
 * next ones ever later, up to a tenth of a second apart, so that a
 * delivery that takes long costs no busy loop. */
void post_again (GMainContext *context, guint attempt, std::function<void (GMainContext *)> call);

/* The library's own main context, iterated for the life of the process by
 * a thread of its own, "zelstorage-glib", started at the first call.
 * Completions of the storage manager and tries again are handled there,
 * never in a requester's context: a thread may stop iterating its context
 * as soon as it has its result (a GTask is done then), and what its
 * request leaves behind must be done all the same. */
GMainContext *worker_context ();

}  // namespace zel_glib

#endif
