// The event function and user data that the library hands the storage
// manager with a subscription.  The benchmark executable stands between the
// library and the simulator for storage_subscribe, so that it can deliver an
// event to the library itself and measure the library's share of an event
// without the simulator's.
#ifndef ZEL_BENCH_EVENT_CAPTURE_H
#define ZEL_BENCH_EVENT_CAPTURE_H

#include "storage_manager.h"

namespace zel_bench {

struct CapturedSubscription {
  StorageEventFunc event_func = nullptr;
  gpointer user_data = nullptr;
};

// What the latest successful storage_subscribe on any thread was given.
// Recording it allocates nothing, so heap figures stay the library's.
CapturedSubscription last_subscription () noexcept;

}  // namespace zel_bench

#endif
