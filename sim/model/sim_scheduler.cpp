// The seeded random mode: each event and completion goes out in a way drawn
// from one generator, and platform calls and completions fail with a
// chosen probability.
//
// Every draw is made under the mutex by the thread that makes the platform
// call (or the control call) that causes it, never at delivery: the choices
// then depend only on the order of the calls, not on how the delivery
// threads happen to run, so a single-threaded run replays them from its
// seed.
//
// Held deliveries wait in the model and are handed to the dispatch thread
// or the pool later; the pool's threads run deliveries as the dispatch
// thread does, popping under the mutex and delivering without it.
#include "sim_scheduler.h"

#include "no_destructor.h"
#include "sim_delivery.h"
#include "sim_faults.h"
#include "sim_state.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace zel_sim {

namespace {

// Threads of the pool.  Two are enough for deliveries of one subscription
// to overlap with each other and with the dispatch thread.
constexpr guint kPoolThreads = 2;

// A held delivery waits this many platform calls at most; one that waits
// for its subscription to end, this many at most.  The bound keeps what is
// held small even for a subscription that never ends (one whose client
// ignored a failed unsubscription).
constexpr guint kMaxHoldCalls = 16;
constexpr guint kMaxHoldUntilUnsubscribed = 512;

// The pool, guarded by the mutex like the rest of the state.  Never
// destroyed, as its threads are detached.
struct Pool {
  std::deque<PendingDelivery> queue;
  guint busy = 0;
  guint running = 0;
  std::vector<std::thread::id> ids;
  RenewableCond work_cv;
};

void pool_after_fork ();

Pool &
pool ()
{
  static zel::NoDestructor<Pool> p;
  static const bool ready = [] {
    pthread_atfork (nullptr, nullptr, pool_after_fork);
    return true;
  }();
  (void) ready;
  return *p;
}

// The child of a fork has no pool threads; what was queued for them is run
// by new ones.
void
pool_after_fork ()
{
  Pool &p = pool ();
  p.busy = 0;
  p.running = 0;
  p.ids.clear ();
  p.work_cv.renew ();
}

// splitmix64: small, fast and the same on every platform, so that a seed
// means the same run everywhere.
guint64
next_random (RandomMode &r)
{
  guint64 z = (r.state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform in [0, 1).
gdouble
next_unit (RandomMode &r)
{
  return static_cast<gdouble> (next_random (r) >> 11) * (1.0 / 9007199254740992.0);
}

guint
next_below (RandomMode &r, guint n)
{
  return static_cast<guint> (next_random (r) % n);
}

void
pool_loop ()
{
  State &s = state ();
  Pool &p = pool ();
  std::unique_lock<std::mutex> lock (s.mutex);
  for (;;)
    {
      p.work_cv->wait (lock, [&p] { return !p.queue.empty (); });
      {
        PendingDelivery d = std::move (p.queue.front ());
        p.queue.pop_front ();
        p.busy++;
        bool go = admit (s, d);
        lock.unlock ();
        if (go)
          deliver (d);
        // @d goes before the mutex is taken again, as on the dispatch
        // thread: unreferencing the cancellable may run the client's code.
      }
      lock.lock ();
      p.busy--;
      if (p.busy == 0 && p.queue.empty ())
        s.idle_cv->notify_all ();
    }
}

// Caller holds the mutex.
void
to_pool (State &s, PendingDelivery d)
{
  (void) s;
  Pool &p = pool ();
  p.queue.push_back (std::move (d));
  while (p.running < kPoolThreads)
    {
      std::thread thread (pool_loop);
      p.ids.push_back (thread.get_id ());
      p.running++;
      thread.detach ();  // lives as long as the process, as the dispatch thread
    }
  p.work_cv->notify_one ();
}

// Caller holds the mutex.
void
to_dispatch_thread (State &s, PendingDelivery d)
{
  s.thread_queue.push_back (std::move (d));
  ensure_thread (s);
  s.work_cv->notify_one ();
}

// Hands a held delivery on, to the dispatch thread or the pool as was drawn
// when it was held.  Caller holds the mutex.
void
let_out (State &s, HeldDelivery held)
{
  if (held.to_pool)
    to_pool (s, std::move (held.delivery));
  else
    to_dispatch_thread (s, std::move (held.delivery));
}

// A completion that would succeed fails instead.  Caller holds the mutex.
void
fail_completion (Model &m, PendingDelivery &d)
{
  m.stats.faults_injected++;
  d.result = 0;
  d.path.reset ();
  const gchar *which = d.kind == PendingDelivery::Kind::setup ? "setup" : "release";
  d.error.reset (g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED,
                              "Injected failure of the %s completion", which));
}

}  // namespace

void
route_random (State &s, PendingDelivery d, std::vector<PendingDelivery> &to_run)
{
  Model &m = s.model;
  RandomMode &r = m.random;

  const bool completion = d.kind != PendingDelivery::Kind::event;
  if (completion && d.counts_as_request && !d.error && d.result != 0
      && next_unit (r) < r.fault_probability)
    fail_completion (m, d);
  if (d.kind == PendingDelivery::Kind::release)
    d.drop_if_cancelled = next_below (r, 2) == 0;

  switch (next_below (r, 5))
    {
    case 0:
      m.stats.sync++;
      to_run.push_back (std::move (d));
      break;
    case 1:
      m.stats.dispatched++;
      to_dispatch_thread (s, std::move (d));
      break;
    case 2:
      m.stats.pooled++;
      to_pool (s, std::move (d));
      break;
    default:
      {
        m.stats.held++;
        HeldDelivery held;
        held.to_pool = next_below (r, 2) == 0;
        // Half of them wait for their subscription to end, so that they
        // arrive after the unsubscription (and a release after the
        // cancellation it made); the rest, and those of no subscription,
        // wait a few platform calls.
        held.until_unsubscribed = d.subscription_id != 0 && next_below (r, 2) == 0;
        guint64 due = m.platform_calls
                      + (held.until_unsubscribed ? kMaxHoldUntilUnsubscribed
                                                 : 1 + next_below (r, kMaxHoldCalls));
        held.delivery = std::move (d);
        m.held_back.emplace (due, std::move (held));
        break;
      }
    }
}

bool
random_fault (Model &m, ZelSimOp op)
{
  RandomMode &r = m.random;
  if (!r.on)
    return false;
  // The client ignores what uninitialisation returns and could not undo a
  // failed one; failing it would only leak the depth.
  if (op == ZEL_SIM_OP_UNINIT)
    return false;
  return next_unit (r) < r.fault_probability;
}

void
count_platform_call (State &s)
{
  Model &m = s.model;
  m.platform_calls++;
  while (!m.held_back.empty () && m.held_back.begin ()->first <= m.platform_calls)
    {
      auto first = m.held_back.begin ();
      let_out (s, std::move (first->second));
      m.held_back.erase (first);
    }
}

void
subscription_ended (State &s, guint32 subscription_id)
{
  Model &m = s.model;
  for (auto it = m.held_back.begin (); it != m.held_back.end ();)
    {
      if (it->second.until_unsubscribed && it->second.delivery.subscription_id == subscription_id)
        {
          let_out (s, std::move (it->second));
          it = m.held_back.erase (it);
        }
      else
        ++it;
    }
}

bool
random_admit (Model &m, const PendingDelivery &d, bool go)
{
  if (go && d.drop_if_cancelled && d.cancellable
      && g_cancellable_is_cancelled (d.cancellable.get ()))
    go = false;
  if (!go)
    m.stats.dropped++;
  else if (d.kind == PendingDelivery::Kind::event)
    m.stats.events_delivered++;
  else
    m.stats.completions_delivered++;
  return go;
}

bool
scheduler_idle (State &s)
{
  Model &m = s.model;
  for (auto &entry : m.held_back)
    let_out (s, std::move (entry.second));
  m.held_back.clear ();
  Pool &p = pool ();
  return p.queue.empty () && p.busy == 0;
}

bool
on_pool_thread (State &s)
{
  (void) s;
  const Pool &p = pool ();
  return std::find (p.ids.begin (), p.ids.end (), std::this_thread::get_id ()) != p.ids.end ();
}

}  // namespace zel_sim
