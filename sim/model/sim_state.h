// The simulator's process-wide state, guarded by one mutex: the model that
// a reset renews, and what outlives a reset (subscription ids, the infos
// handed out, the dispatch thread).
//
// The state lives for the whole process and is never destroyed, since the
// detached dispatch thread may still be waiting on it at exit.  It knows
// nothing of where its configuration comes from: the layer above gives it
// (configure_model()).
#ifndef ZEL_SIM_STATE_H
#define ZEL_SIM_STATE_H

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <glib.h>

#include "sim_config.h"
#include "sim_delivery.h"
#include "sim_faults.h"
#include "sim_interface.h"
#include "sim_scheduler.h"
#include "sim_storage_table.h"

namespace zel_sim {

// A condition variable that a forked child can renew in place.  The child
// inherits the parent's with waiters that do not exist there; the old one's
// lifetime ends by reuse of its storage, as it must not be destroyed with
// those waiters, and nothing is allocated (the state is never freed).
class RenewableCond {
public:
  RenewableCond () : cond_ (::new (storage_) std::condition_variable) {}
  RenewableCond (const RenewableCond &) = delete;
  RenewableCond &operator= (const RenewableCond &) = delete;
  void renew () { cond_ = ::new (storage_) std::condition_variable; }
  std::condition_variable *operator-> () { return cond_; }

private:
  alignas (std::condition_variable) unsigned char storage_[sizeof (std::condition_variable)];
  std::condition_variable *cond_;
};

// Everything zel_sim_reset() returns to its state at load.
struct Model {
  StorageTable storages;  // with their subscriptions
  std::string root;
  gint depth = 0;
  // The key file could not be used: no initialisation succeeds.
  bool config_failed = false;
  // Nor while the root given was refused, or while the configuration
  // asks for queued delivery with nothing to dispatch it, until the
  // program's own control call (a root, a delivery mode) takes its place.
  bool root_refused = false;
  bool queue_undispatched = false;

  guint32 last_subscription_id = 0;

  guint calls[ZEL_SIM_N_OPS] = {};
  CallRecord records[ZEL_SIM_N_OPS];
  guint package_calls_at_reset = 0;

  guint fail_next[ZEL_SIM_N_OPS] = {};
  // The message of fail_next's failures, if not the default one.
  std::optional<std::string> fail_message[ZEL_SIM_N_OPS];
  guint fail_call_at = 0;  // 0: off
  bool fail_call_persistent = false;
  guint counted_calls = 0;  // since zel_sim_fail_call()
  CompletionFault setup_fault;
  CompletionFault release_fault;
  std::optional<RawSetup> raw_setup;
  bool raw_event = false;
  bool raw_null_info = false;
  bool raw_null_user_data = false;
  bool duplicate_next = false;
  // Every completion twice: the environment's setting for a program that
  // cannot ask for the next one.
  bool duplicate_all = false;
  bool event_on_subscribe = false;
  bool late_delivery = true;
  gboolean true_value = TRUE;

  ZelSimDelivery mode = ZEL_SIM_DELIVER_THREAD;
  std::deque<PendingDelivery> held;  // queued mode
  guint dispatch_interval_ms = 0;    // queued mode: 0, or delivered by a timer
  guint pending_requests = 0;

  RandomMode random;
  // By the platform call after which each is due.
  std::multimap<guint64, HeldDelivery> held_back;
  guint64 platform_calls = 0;
  ZelSimStats stats = {};
};

struct State {
  std::mutex mutex;
  Model model;

  // Never reset: stale ids must never name a later subscription.
  guint32 next_subscription_id = 1;

  // Infos handed out survive a reset: they are still the client's to
  // dispose, and must not then look foreign.
  std::unordered_set<StorageInfo *> live_infos;
  std::unordered_map<StorageInfo **, guint> live_arrays;
  guint n_live_infos = 0;

  // The dispatch thread.  Its condition variables are renewed in a forked
  // child, where the parent's thread no longer exists.
  std::deque<PendingDelivery> thread_queue;
  bool thread_running = false;
  bool thread_busy = false;
  std::thread::id thread_id;
  RenewableCond work_cv;
  RenewableCond idle_cv;

  guint64 generation = 0;  // resets so far

  // Where the model is configured from; none: an empty model (a client of
  // the service keeps no storages of its own).
  ConfigSource config_source;
};

// The process's state, created at first use with an empty model.
State &state ();

// Makes @source the model's configuration and builds the model from it:
// the in-process platform's from its environment, the service's from its
// options, before either uses the model.
void configure_model (ConfigSource source);
// The root the model's source gives now, resolved (resolve_root()).
std::optional<std::string> current_root ();

// The model at load: configured storages and root, nothing else.
Model fresh_model (const ConfigSource &source);
// Returns the model to a fresh one from its source, after delivering
// what the dispatch thread has and putting the media back; what was
// handed over before is dropped.
void reset_model ();

}  // namespace zel_sim


#endif  // ZEL_SIM_STATE_H
