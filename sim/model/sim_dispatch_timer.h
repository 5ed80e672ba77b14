// The thread that delivers what queued mode holds at an interval.
#ifndef ZEL_SIM_DISPATCH_TIMER_H
#define ZEL_SIM_DISPATCH_TIMER_H

namespace zel_sim {

struct State;

// Starts the thread that delivers what queued mode holds, if the model has
// an interval for it and it is not running.  Caller holds the mutex.
void ensure_dispatch_timer (State &s);

}  // namespace zel_sim

#endif  // ZEL_SIM_DISPATCH_TIMER_H
