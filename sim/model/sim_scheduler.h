// The seeded random mode: how it holds, routes and fails deliveries.
#ifndef ZEL_SIM_SCHEDULER_H
#define ZEL_SIM_SCHEDULER_H

#include <vector>

#include <glib.h>

#include "sim_delivery.h"
#include "sim_interface.h"

namespace zel_sim {

struct Model;
struct State;

// The seeded random mode of zel_sim_set_random_delivery().
struct RandomMode {
  bool on = false;
  guint64 seed = 0;
  guint64 state = 0;  // the generator's
  gdouble fault_probability = 0;
};

// A delivery the random mode holds back, and where it goes once let out.
struct HeldDelivery {
  PendingDelivery delivery;
  bool to_pool = false;
  bool until_unsubscribed = false;  // or until it is due, whichever first
};

// Callers hold the mutex.

// Sends @d the way the generator draws; what is to run on the calling
// thread is appended to @to_run.
void route_random (State &s, PendingDelivery d, std::vector<PendingDelivery> &to_run);
// Whether the random mode fails this call of @op.
bool random_fault (Model &m, ZelSimOp op);
// One more platform call: held deliveries waiting for calls come closer.
void count_platform_call (State &s);
// Lets out the deliveries held until @subscription_id ended.
void subscription_ended (State &s, guint32 subscription_id);
// The last word on a delivery admit() would let go (@go), and its count.
bool random_admit (Model &m, const PendingDelivery &d, bool go);
// Lets every held delivery out; whether the pool has nothing left to do.
bool scheduler_idle (State &s);
// Whether the calling thread is one of the pool's.
bool on_pool_thread (State &s);

}  // namespace zel_sim

#endif  // ZEL_SIM_SCHEDULER_H
