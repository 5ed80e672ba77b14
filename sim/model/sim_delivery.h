// How events and completions reach the client: on the caller's thread,
// held until dispatched, or on the one dispatch thread.
#ifndef ZEL_SIM_DELIVERY_H
#define ZEL_SIM_DELIVERY_H

#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "glib_ptr.h"
#include "sim_info.h"
#include "sim_interface.h"

namespace zel_sim {

struct State;

// One event or completion on its way to the client.  It owns what travels
// with it until it is run: the info snapshot is freed after the event
// function returns, the error is handed over to the completion.  (Not the
// C++ header's zel::storage::Delivery, which says where an application's
// handler runs, nor the control interface's ZelSimDelivery, the mode that
// decides how this one travels.)
struct PendingDelivery {
  enum class Kind {
    event,
    setup,
    release,
  };
  Kind kind = Kind::event;
  gpointer user_data = nullptr;
  // The subscription the delivery belongs to (0: none), for dropping late
  // deliveries when the test asks for that.
  guint32 subscription_id = 0;
  // A setup or release request whose completion this is, not a duplicate.
  bool counts_as_request = false;
  // The reset it was handed over after: one from before the latest reset
  // is dropped.
  guint64 generation = 0;

  StorageEventFunc event_func = nullptr;
  InfoPtr info;  // NULL: the event passes a NULL info

  StorageSetupFunc setup_func = nullptr;
  StorageReleaseFunc release_func = nullptr;
  guint32 result = 0;
  zel::GCharPtr path;
  zel::GErrorPtr error;
  zel::GObjectPtr<GCancellable> cancellable;
  // Random mode: a release completion not to deliver if its cancellable is
  // cancelled by the time it is due.
  bool drop_if_cancelled = false;
};

// Takes @batch according to the delivery mode and returns what the caller
// must run on its own thread, with run_now(), once it has released the
// mutex.  Caller holds the mutex.
std::vector<PendingDelivery> hand_over (State &s, std::vector<PendingDelivery> batch);
// Queues @batch for the dispatch thread, whatever the delivery mode: the
// service's client delivers there.  Caller does not hold the mutex.
void post_to_thread (std::vector<PendingDelivery> batch);
// Runs deliveries on the calling thread.  Caller does not hold the mutex:
// the client's functions take the client's own lock, and the client holds
// that lock while it calls the simulator.
void run_now (std::vector<PendingDelivery> batch);
// Delivers up to @max held deliveries (0: until none is left).
guint dispatch_held (guint max);
// Waits until the dispatch thread is idle with an empty queue.
void flush_thread ();
// A copy of a completion, for zel_sim_duplicate_next_completion().
PendingDelivery copy_completion (const PendingDelivery &d);
// Whether a popped delivery still goes out; its request stops counting as
// pending either way.  Caller holds the mutex.
bool admit (State &s, const PendingDelivery &d);
// Runs @d.  Caller does not hold the mutex.
void deliver (PendingDelivery &d);
// Starts the dispatch thread if it is not running.  Caller holds the mutex.
void ensure_thread (State &s);

}  // namespace zel_sim

#endif  // ZEL_SIM_DELIVERY_H
