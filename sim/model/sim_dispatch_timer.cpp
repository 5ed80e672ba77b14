// The thread that delivers what queued mode holds, every interval the
// configuration gives (ZEL_STORAGE_SIM_DISPATCH_MS in process), for
// programs that cannot call zel_sim_dispatch() themselves.
#include "sim_dispatch_timer.h"

#include "sim_delivery.h"
#include "sim_state.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace zel_sim {

namespace {

// Whether the dispatch timer's thread runs.  Atomic rather than under the
// mutex, so that a forked child, which has no such thread, can clear it.
std::atomic<bool> timer_running{ false };

void
timer_fork_child ()
{
  timer_running = false;
}

// Delivers what queued mode holds, every interval, for as long as the
// model asks for it; then ends, to be started again by the next delivery
// held under such a model.
void
timer_loop ()
{
  State &s = state ();
  for (;;)
    {
      guint interval;
      {
        std::lock_guard<std::mutex> lock (s.mutex);
        interval = s.model.mode == ZEL_SIM_DELIVER_QUEUED ? s.model.dispatch_interval_ms : 0;
        if (interval == 0 || s.model.held.empty ())
          {
            timer_running = false;
            return;
          }
      }
      // The simulated storage manager taking its time, not a test waiting.
      std::this_thread::sleep_for (std::chrono::milliseconds (interval));
      dispatch_held (0);
    }
}

}  // namespace

void
ensure_dispatch_timer (State &s)
{
  if (s.model.dispatch_interval_ms == 0 || timer_running)
    return;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once (&once, [] { pthread_atfork (nullptr, nullptr, timer_fork_child); });
  timer_running = true;
  // Detached, like the dispatch thread: it may outlive static destruction.
  std::thread (timer_loop).detach ();
}

}  // namespace zel_sim
