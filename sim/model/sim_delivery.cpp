// How events and completions reach the client: on the caller's thread,
// held until dispatched, or on the one dispatch thread, in FIFO order.
//
// Every path pops a delivery under the mutex and runs it after releasing
// it: the client's event and completion functions take the client's own
// lock, which the client holds while it calls the simulator.
#include "sim_delivery.h"

#include "sim_dispatch_timer.h"
#include "sim_scheduler.h"
#include "sim_state.h"

#include <chrono>

namespace zel_sim {

bool
admit (State &s, const PendingDelivery &d)
{
  if (d.generation != s.generation)
    return false;
  Model &m = s.model;
  if (d.counts_as_request && m.pending_requests > 0)
    m.pending_requests--;
  bool go = m.late_delivery || d.subscription_id == 0
            || m.storages.subscribed (d.subscription_id);
  return random_admit (m, d, go);
}

// The completion's error passes to the client; the info snapshot, path and
// cancellable stay with @d.
void
deliver (PendingDelivery &d)
{
  switch (d.kind)
    {
    case PendingDelivery::Kind::event:
      d.event_func (d.info.get (), d.user_data);
      break;
    case PendingDelivery::Kind::setup:
      d.setup_func (d.result, d.path.get (), d.user_data, d.error.release ());
      break;
    case PendingDelivery::Kind::release:
      // Checked at delivery, as a release cancelled while under way ends.
      if (!d.error && d.cancellable && g_cancellable_is_cancelled (d.cancellable.get ()))
        {
          d.result = 0;
          d.error.reset (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                              "Operation was cancelled"));
        }
      d.release_func (d.result, d.user_data, d.error.release ());
      break;
    }
}

static void
dispatch_loop ()
{
  State &s = state ();
  std::unique_lock<std::mutex> lock (s.mutex);
  for (;;)
    {
      s.work_cv->wait (lock, [&s] { return !s.thread_queue.empty (); });
      {
        PendingDelivery d = std::move (s.thread_queue.front ());
        s.thread_queue.pop_front ();
        s.thread_busy = true;
        bool go = admit (s, d);
        lock.unlock ();
        if (go)
          deliver (d);
        // @d goes here, before the mutex is taken again: unreferencing the
        // cancellable may run the client's code.
      }
      lock.lock ();
      s.thread_busy = false;
      if (s.thread_queue.empty ())
        s.idle_cv->notify_all ();
    }
}

void
ensure_thread (State &s)
{
  if (s.thread_running)
    return;
  std::thread thread (dispatch_loop);
  s.thread_id = thread.get_id ();
  s.thread_running = true;
  // Detached: it lives as long as the process, and a joinable thread left
  // at exit would abort it.
  thread.detach ();
}

std::vector<PendingDelivery>
hand_over (State &s, std::vector<PendingDelivery> batch)
{
  std::vector<PendingDelivery> to_run;
  for (PendingDelivery &d : batch)
    {
      d.generation = s.generation;
      if (s.model.random.on)
        {
          route_random (s, std::move (d), to_run);
          continue;
        }
      switch (s.model.mode)
        {
        case ZEL_SIM_DELIVER_SYNC:
          to_run.push_back (std::move (d));
          break;
        case ZEL_SIM_DELIVER_QUEUED:
          s.model.held.push_back (std::move (d));
          ensure_dispatch_timer (s);
          break;
        case ZEL_SIM_DELIVER_THREAD:
          s.thread_queue.push_back (std::move (d));
          ensure_thread (s);
          s.work_cv->notify_one ();
          break;
        }
    }
  return to_run;
}

void
post_to_thread (std::vector<PendingDelivery> batch)
{
  if (batch.empty ())
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  for (PendingDelivery &d : batch)
    {
      d.generation = s.generation;
      s.thread_queue.push_back (std::move (d));
    }
  ensure_thread (s);
  s.work_cv->notify_one ();
}

void
run_now (std::vector<PendingDelivery> batch)
{
  State &s = state ();
  for (PendingDelivery &d : batch)
    {
      bool go;
      {
        std::lock_guard<std::mutex> lock (s.mutex);
        go = admit (s, d);
      }
      if (go)
        deliver (d);
      PendingDelivery gone = std::move (d);
    }
}

guint
dispatch_held (guint max)
{
  State &s = state ();
  guint delivered = 0;
  while (max == 0 || delivered < max)
    {
      PendingDelivery d;
      bool go;
      {
        std::lock_guard<std::mutex> lock (s.mutex);
        if (s.model.held.empty ())
          break;
        d = std::move (s.model.held.front ());
        s.model.held.pop_front ();
        go = admit (s, d);
      }
      if (go)
        {
          deliver (d);
          delivered++;
        }
    }
  return delivered;
}

void
flush_thread ()
{
  State &s = state ();
  std::unique_lock<std::mutex> lock (s.mutex);
  // From a delivery on the dispatch thread (or the random mode's pool),
  // waiting would wait for itself.
  if (std::this_thread::get_id () == s.thread_id || on_pool_thread (s))
    return;
  // In a forked child the queue may hold what the parent's thread had not
  // run yet.
  if (!s.thread_queue.empty ())
    ensure_thread (s);
  // Each look lets out what the random mode holds back; a delivery may hold
  // back more without waking this wait, so look again now and then.
  auto idle = [&s] {
    bool pool_idle = scheduler_idle (s);
    return pool_idle && s.thread_queue.empty () && !s.thread_busy;
  };
  while (!s.idle_cv->wait_for (lock, std::chrono::milliseconds (5), idle))
    ;
}

PendingDelivery
copy_completion (const PendingDelivery &d)
{
  PendingDelivery copy;
  copy.kind = d.kind;
  copy.user_data = d.user_data;
  copy.subscription_id = d.subscription_id;
  copy.setup_func = d.setup_func;
  copy.release_func = d.release_func;
  copy.result = d.result;
  copy.path.reset (g_strdup (d.path.get ()));
  if (d.error)
    copy.error.reset (g_error_copy (d.error.get ()));
  if (d.cancellable)
    copy.cancellable.reset (G_CANCELLABLE (g_object_ref (d.cancellable.get ())));
  return copy;
}

}  // namespace zel_sim
