// How the house tries again what libzelstorage refuses only for a moment,
// above all the end of a subscription refused with
// ZEL_STORAGE_ERROR_BUSY (code 4) while one of the storage's deliveries is
// still returning.  This is the project's one policy for such a refusal:
// whatever stands on this library (the zel-storage tool among them) has it
// from here; only the C++ header, an installed header that cannot use
// internal code, keeps an engine of its own, documented there.
//
// The call is posted again, never waited for on the thread that was
// refused: that thread may be the very delivery that has to return first,
// or a main context that other work is queued on.  A refusal that lasts
// only while a delivery returns normally ends within microseconds: the
// first try again is as soon as the context is idle, the next ones on
// timers ever later, 1 ms doubling up to a tenth of a second apart, so
// that a delivery that takes long costs no busy loop.
#ifndef ZEL_STORAGE_GLIB_TRY_AGAIN_H
#define ZEL_STORAGE_GLIB_TRY_AGAIN_H

#include "main_context.h"

namespace zel_glib {

// Runs @call in @context after its @attempt-th refusal in a row (0 the
// first), by the policy above.
void try_again (GMainContext *context, guint attempt, zel::ContextCall call);

}  // namespace zel_glib

#endif
