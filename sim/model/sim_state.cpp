// The simulator's process-wide state: made at first use, configured from
// above, renewed by a reset.
#include "sim_state.h"

#include "glib_ptr.h"
#include "no_destructor.h"
#include "sim_delivery.h"
#include "sim_faults.h"
#include "sim_medium.h"

#include <algorithm>
#include <utility>

#include <pthread.h>

namespace zel_sim {

namespace {

// fork() copies the mutex in whatever state another thread left it and no
// thread but the caller: hold the mutex across the fork, and give the child
// new condition variables and no dispatch thread.  Death tests fork.
void
fork_prepare ()
{
  state ().mutex.lock ();
}

void
fork_parent ()
{
  state ().mutex.unlock ();
}

void
fork_child ()
{
  State &s = state ();
  s.thread_running = false;
  s.thread_busy = false;
  s.thread_id = std::thread::id ();
  s.work_cv.renew ();
  s.idle_cv.renew ();
  s.mutex.unlock ();
}

// Where trees may have been left aside: the simulator's root and the
// roots of its storages.
std::vector<std::string>
medium_dirs (const std::string &root, const std::vector<SimStorage> &storages)
{
  std::vector<std::string> dirs = { root };
  for (const SimStorage &storage : storages)
    if (!storage.root.empty ()
        && std::find (dirs.begin (), dirs.end (), storage.root) == dirs.end ())
      dirs.push_back (storage.root);
  return dirs;
}

}  // namespace

State &
state ()
{
  // Never destroyed: the detached dispatch thread may outlive static
  // destruction at exit.
  static zel::NoDestructor<State> s;
  static const bool ready = [] {
    pthread_atfork (fork_prepare, fork_parent, fork_child);
    return true;
  }();
  (void) ready;
  return *s;
}

void
configure_model (ConfigSource source)
{
  State &s = state ();
  Model fresh = fresh_model (source);
  Model old;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    s.config_source = std::move (source);
    old = std::move (s.model);
    s.model = std::move (fresh);
  }
  // @old is freed here, without the mutex.
}

std::optional<std::string>
current_root ()
{
  State &s = state ();
  ConfigSource source;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    source = s.config_source;
  }
  return resolve_root (source.root ? source.root () : ModelConfig ().root);
}

Model
fresh_model (const ConfigSource &source)
{
  const ModelConfig defaults;
  Model m;
  std::optional<std::vector<SimStorage>> storages
    = load_storages (source.key_file ? source.key_file () : defaults.key_file);
  m.config_failed = !storages;
  std::optional<std::string> root = resolve_root (source.root ? source.root () : defaults.root);
  m.root_refused = !root;
  m.root = root.value_or ("");
  if (storages)
    {
      // Without a root nothing is moved: the storage manager does not
      // initialise until one is given.
      if (!m.root_refused)
        recover_trees (medium_dirs (m.root, *storages));
      for (SimStorage &storage : *storages)
        {
          GError *raw = nullptr;
          if (!m.root_refused && !settle_medium (m.root, storage, &raw))
            {
              // As a mistake in the key file: the storage must not be
              // there with its medium's files still in reach.
              zel::GErrorPtr error (raw);
              g_printerr ("zel-storage-sim: %s; the storage manager will not initialise until "
                          "a reset finds the storages' media where they can be\n",
                          error->message);
              m.config_failed = true;
            }
          m.storages.add (std::move (storage));
        }
    }
  m.package_calls_at_reset = package_calls ();
  const DeliveryConfig delivery = source.delivery ? source.delivery () : defaults.delivery;
  m.mode = delivery.mode.value_or (m.mode);
  m.dispatch_interval_ms = delivery.dispatch_interval_ms;
  m.queue_undispatched = delivery.queue_undispatched;
  m.event_on_subscribe = delivery.event_on_subscribe.value_or (m.event_on_subscribe);
  m.late_delivery = delivery.late_delivery.value_or (m.late_delivery);
  m.duplicate_all = delivery.duplicate_all.value_or (m.duplicate_all);
  return m;
}

void
reset_model ()
{
  State &s = state ();
  // Whatever the dispatch thread has is delivered to the test that caused
  // it, before its fixture is gone.
  flush_thread ();
  // The media that are out come back before the fresh model looks for
  // trees left aside, or it would take them for a dead simulator's.
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    return_trees (s.model);
  }
  ConfigSource source;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    source = s.config_source;
  }
  Model fresh = fresh_model (source);
  Model old;
  std::deque<PendingDelivery> old_queue;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    old = std::move (s.model);
    s.model = std::move (fresh);
    // Anything handed over since the flush, and any synchronous delivery
    // still on its way, is dropped.
    old_queue.swap (s.thread_queue);
    s.generation++;
    if (!s.thread_busy)
      s.idle_cv->notify_all ();
  }
  // @old and @old_queue are freed here, without the mutex.
}

}  // namespace zel_sim
