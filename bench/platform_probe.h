// The benchmark executable stands between the library and the simulator for
// some calls, so that it can measure the library's share of a case without
// the simulator's:
//  - storage_subscribe: the event function and user data the library gives
//    are recorded, so that a case can deliver an event to the library
//    itself;
//  - storage_subscribe, storage_get, storage_info_dispose and
//    storage_unsubscribe: when a case asks, a subscription is answered by
//    the executable (with an id of its own and an info of its own, which it
//    does not allocate), as a storage manager that costs nothing would;
//  - storage_setup_async and storage_release_async: when a case asks, they
//    are answered at once by the executable (setup succeeds with a fixed
//    path, release succeeds), as a storage manager that completes inside
//    the request would; otherwise they reach the simulator.
#ifndef ZEL_BENCH_PLATFORM_PROBE_H
#define ZEL_BENCH_PLATFORM_PROBE_H

#include "storage_manager.h"

namespace zel_bench {

struct CapturedSubscription {
  StorageEventFunc event_func = nullptr;
  gpointer user_data = nullptr;
};

// What the latest successful storage_subscribe on any thread was given.
// Recording it allocates nothing, so heap figures stay the library's.
CapturedSubscription last_subscription () noexcept;

// Whether setup and release requests are answered by the executable.
void answer_requests_here (bool enabled) noexcept;
// Whether new subscriptions are answered by the executable.  Those it
// answered it also ends; the others still go to the simulator.
void answer_subscriptions_here (bool enabled) noexcept;

}  // namespace zel_bench

#endif
