/* The simulator's state, shared by its files and guarded by one mutex.
 *
 * Everything here is internal: the library is built with hidden visibility
 * and a version script, so only the platform functions and zel_sim_* leave
 * it.  The state lives for the whole process and is never destroyed, since
 * the detached dispatch thread may still be waiting on it at exit.
 */
#ifndef ZEL_SIM_STATE_H
#define ZEL_SIM_STATE_H

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "glib_ptr.h"

/* The platform and control declarations are the library's interface; all
 * else stays hidden. */
#pragma GCC visibility push(default)
#include "storage_manager.h"
#include "zel_storage_sim.h"
#pragma GCC visibility pop

namespace zel_sim {

struct InfoDeleter {
  void operator() (StorageInfo *info) const;
};

using zel::GErrorDeleter;
using zel::GFreeDeleter;
using zel::GObjectDeleter;
using CharPtr = zel::GCharPtr;
using ErrorPtr = zel::GErrorPtr;
using CancellablePtr = zel::GObjectPtr<GCancellable>;
using InfoPtr = std::unique_ptr<StorageInfo, InfoDeleter>;

/* A condition variable that a forked child can renew in place.  The child
 * inherits the parent's with waiters that do not exist there; the old one's
 * lifetime ends by reuse of its storage, as it must not be destroyed with
 * those waiters, and nothing is allocated (the state is never freed). */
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

struct Storage {
  std::string id;
  guint32 kind = 0;
  ZelSimFlags flags = {};
  std::string root;                    /* empty: the simulator's root */
  std::optional<std::string> info_id;  /* the id its infos carry, if not its own */
  /* Keeps its tree in place whatever its flags say ("medium=fixed"). */
  bool fixed_medium = false;
  /* While its medium is out with a tree moved aside: where the tree was,
   * and where it is. */
  std::string tree;
  std::optional<std::string> aside;
};

struct Subscription {
  guint32 id = 0;
  StorageEventFunc func = nullptr;
  gpointer user_data = nullptr;
};

/* One event or completion on its way to the client.  It owns what travels
 * with it until it is run: the info snapshot is freed after the event
 * function returns, the error is handed over to the completion. */
struct Delivery {
  enum class Kind { EVENT, SETUP, RELEASE };
  Kind kind = Kind::EVENT;
  gpointer user_data = nullptr;
  /* The subscription the delivery belongs to (0: none), for dropping late
   * deliveries when the test asks for that. */
  guint32 subscription_id = 0;
  /* A setup or release request whose completion this is, not a duplicate. */
  bool counts_as_request = false;
  /* The reset it was handed over after: one from before the latest reset
   * is dropped. */
  guint64 generation = 0;

  StorageEventFunc event_func = nullptr;
  InfoPtr info;  /* NULL: the event passes a NULL info */

  StorageSetupFunc setup_func = nullptr;
  StorageReleaseFunc release_func = nullptr;
  guint32 result = 0;
  CharPtr path;
  ErrorPtr error;
  CancellablePtr cancellable;
  /* Random mode: a release completion not to deliver if its cancellable is
   * cancelled by the time it is due. */
  bool drop_if_cancelled = false;
};

/* The seeded random mode of zel_sim_set_random_delivery(). */
struct RandomMode {
  bool on = false;
  guint64 seed = 0;
  guint64 state = 0;  /* the generator's */
  gdouble fault_probability = 0;
};

/* A delivery the random mode holds back, and where it goes once let out. */
struct HeldDelivery {
  Delivery delivery;
  bool to_pool = false;
  bool until_unsubscribed = false;  /* or until it is due, whichever first */
};

struct CallRecord {
  bool made = false;
  std::optional<std::string> args[3];
  CancellablePtr cancellable;
};

/* The next setup completion's arguments, as zel_sim_next_setup_raw() asks. */
struct RawSetup {
  guint32 success = 0;
  std::optional<std::string> path;
  bool with_error = false;
  bool null_user_data = false;
};

/* Setup or release completions made to fail, with a copy of @error each. */
struct CompletionFault {
  ErrorPtr error;
  guint count = 0;

  /* The error for the next completion, or NULL if it is not to fail. */
  ErrorPtr
  take ()
  {
    if (count == 0)
      return nullptr;
    if (--count == 0)
      return std::move (error);
    return ErrorPtr (g_error_copy (error.get ()));
  }
};

/* The storages in the order the storage manager lists them, and the
 * subscriptions of each storage id, under one index by id: an emit, a
 * setup or a release finds its storage and its subscriptions with one
 * lookup, however many there are.  A storage id keeps its subscriptions
 * while no storage has it, and they see a storage added again under it.
 * Removing a storage re-indexes those after it: the list changes seldom
 * and is read often. */
class StorageTable {
public:
  using const_iterator = std::vector<Storage>::const_iterator;

  /* Appends @storage; false if its id is taken. */
  bool add (Storage storage);
  bool remove (const gchar *storage_id);
  /* Removes every storage; the subscriptions stay. */
  void clear ();
  const Storage *find (const gchar *storage_id) const;
  Storage *find (const gchar *storage_id);
  std::size_t size () const { return list_.size (); }
  const_iterator begin () const { return list_.begin (); }
  const_iterator end () const { return list_.end (); }
  /* For changing the storages in place; their ids must stay. */
  std::vector<Storage>::iterator begin () { return list_.begin (); }
  std::vector<Storage>::iterator end () { return list_.end (); }

  /* @sub.id is new; @storage_id is not NULL. */
  void subscribe (const gchar *storage_id, Subscription sub);
  bool unsubscribe (guint32 id);
  /* Ends each of @ids that is a subscription, with one pass over each
   * storage id's subscriptions however many of them go; returns those
   * ended.  (One by one, each would look through all that stay.) */
  std::vector<guint32> unsubscribe (const std::vector<guint32> &ids);
  bool subscribed (guint32 id) const { return by_id_.count (id) != 0; }
  std::size_t n_subscriptions () const { return by_id_.size (); }
  /* @storage_id's storage (NULL: none) and its subscriptions, oldest
   * first (NULL: none), from one lookup. */
  const Storage *find (const gchar *storage_id,
                       const std::vector<Subscription> **subscriptions) const;
  Storage *find (const gchar *storage_id, const std::vector<Subscription> **subscriptions);

private:
  static constexpr std::size_t kNoStorage = static_cast<std::size_t> (-1);
  struct Slot {
    const std::string *id = nullptr;    /* its key in @slots_ */
    std::size_t position = kNoStorage;  /* in @list_ */
    std::vector<Subscription> subscriptions;
  };
  using Slots = std::unordered_map<std::string, Slot>;

  const Slot *slot (const gchar *storage_id) const;
  Slot &slot_for (const std::string &storage_id);
  /* Forgets @slot once neither a storage nor a subscription needs it. */
  void release (Slot &slot);

  std::vector<Storage> list_;
  Slots slots_;
  /* The elements of an unordered_map, keys included, keep their address
   * across rehashing. */
  std::unordered_map<guint32, Slot *> by_id_;
};

/* Everything zel_sim_reset() returns to its state at load. */
struct Model {
  StorageTable storages;  /* with their subscriptions */
  std::string root;
  gint depth = 0;
  /* The key file could not be used: no initialisation succeeds. */
  bool config_failed = false;
  /* Nor while ZEL_STORAGE_SIM_ROOT is relative, or while the environment
   * asks for queued delivery with nothing to dispatch it, until the
   * program's own control call (a root, a delivery mode) takes its place. */
  bool root_refused = false;
  bool queue_undispatched = false;

  guint32 last_subscription_id = 0;

  guint calls[ZEL_SIM_N_OPS] = {};
  CallRecord records[ZEL_SIM_N_OPS];
  guint package_calls_at_reset = 0;

  guint fail_next[ZEL_SIM_N_OPS] = {};
  /* The message of fail_next's failures, if not the default one. */
  std::optional<std::string> fail_message[ZEL_SIM_N_OPS];
  guint fail_call_at = 0;  /* 0: off */
  bool fail_call_persistent = false;
  guint counted_calls = 0;  /* since zel_sim_fail_call() */
  CompletionFault setup_fault;
  CompletionFault release_fault;
  std::optional<RawSetup> raw_setup;
  bool raw_event = false;
  bool raw_null_info = false;
  bool raw_null_user_data = false;
  bool duplicate_next = false;
  /* Every completion twice: the environment's setting for a program that
   * cannot ask for the next one. */
  bool duplicate_all = false;
  bool event_on_subscribe = false;
  bool late_delivery = true;
  gboolean true_value = TRUE;

  ZelSimDelivery mode = ZEL_SIM_DELIVER_THREAD;
  std::deque<Delivery> held;  /* queued mode */
  guint dispatch_interval_ms = 0;  /* queued mode: 0, or delivered by a timer */
  guint pending_requests = 0;

  RandomMode random;
  /* By the platform call after which each is due. */
  std::multimap<guint64, HeldDelivery> held_back;
  guint64 platform_calls = 0;
  ZelSimStats stats = {};
};

struct State {
  std::mutex mutex;
  Model model;

  /* Never reset: stale ids must never name a later subscription. */
  guint32 next_subscription_id = 1;

  /* Infos handed out survive a reset: they are still the client's to
   * dispose, and must not then look foreign. */
  std::unordered_set<StorageInfo *> live_infos;
  std::unordered_map<StorageInfo **, guint> live_arrays;
  guint n_live_infos = 0;

  /* The dispatch thread.  Its condition variables are renewed in a forked
   * child, where the parent's thread no longer exists. */
  std::deque<Delivery> thread_queue;
  bool thread_running = false;
  bool thread_busy = false;
  std::thread::id thread_id;
  RenewableCond work_cv;
  RenewableCond idle_cv;

  guint64 generation = 0;  /* resets so far */
};

/* The process's state, created at first use. */
State &state ();
/* The model at load: configured storages and root, nothing else. */
Model fresh_model ();

/* --- sim_state.cpp: errors and the prologue of every platform call -------- */

/* Sets an error unless @error is NULL or already holds one: a GError set
 * over another makes GLib warn, and the client may pass either. */
void set_error (GError **error, GQuark domain, gint code, const gchar *format, ...)
  G_GNUC_PRINTF (4, 5);
void set_sim_error (GError **error, ZelSimErrorCode code, const gchar *format, ...)
  G_GNUC_PRINTF (3, 4);

/* Counts a call of @op and decides whether a fault injected for it makes it
 * fail, setting the error if so.  Caller holds the mutex. */
bool injected_failure (Model &m, ZelSimOp op, const gchar *function, GError **error);

/* Refuses an operation while the client is not initialised.  Caller holds
 * the mutex. */
bool not_initialised (Model &m, const gchar *function, GError **error);

inline const Storage *
find_storage (const Model &m, const gchar *storage_id)
{
  return m.storages.find (storage_id);
}
inline Storage *
find_storage (Model &m, const gchar *storage_id)
{
  return m.storages.find (storage_id);
}


/* zel_package_get()'s own count, read from libzelpackage if it is loaded. */
guint package_calls ();

/* --- sim_config.cpp ------------------------------------------------------ */

/* The directory under which storages without a root of their own live;
 * nothing when ZEL_STORAGE_SIM_ROOT is relative, which is then reported on
 * stderr. */
std::optional<std::string> default_root ();
/* The storages of the key file named by ZEL_STORAGE_SIM_CONFIG, else the
 * built-in ones; nothing when that file cannot be read or holds an error,
 * which is then reported on stderr. */
std::optional<std::vector<Storage>> load_storages ();

/* What load_storages() says follows from a key file it cannot use, after
 * the mistake.  By default the applications' view: the storage manager
 * does not initialise until ZEL_STORAGE_SIM_CONFIG names a valid file.  A
 * service given its key file by an option says so instead.  @consequence
 * is a literal, kept. */
void set_config_consequence (const char *consequence);

/* --- sim_medium.cpp: a removable medium that leaves ---------------------- */

/* Whether a storage with @flags has its medium out of reach: removable
 * (flag_c), absent (status word 0 would be 0: flag_a and flag_e are 0) and
 * not kept fixed. */
bool medium_out (const ZelSimFlags &flags, bool fixed_medium);
inline bool
medium_out (const Storage &storage)
{
  return medium_out (storage.flags, storage.fixed_medium);
}
/* Gives @storage @flags and @fixed_medium, first moving its tree aside or
 * back as its medium leaves or returns; false, with @storage unchanged and
 * the reason in @error, when the move is refused or fails.  @sim_root is
 * the simulator's root.  Caller holds the mutex. */
bool change_medium (const std::string &sim_root, Storage &storage, const ZelSimFlags &flags,
                    bool fixed_medium, GError **error);
/* Moves the tree of a storage that has just appeared aside if its medium
 * is out; false, with the reason in @error, when that is refused or
 * fails. */
bool settle_medium (const std::string &sim_root, Storage &storage, GError **error);
/* Puts the tree of @storage back if it is aside, as before the storage
 * goes away; a failure is reported on stderr and leaves the tree aside,
 * where the next simulator to start looks for it. */
void return_tree (Storage &storage);
/* return_tree() for every storage of @m. */
void return_trees (Model &m);
/* Puts back, in each of @dirs, the trees that simulators no longer
 * running left aside. */
void recover_trees (const std::vector<std::string> &dirs);

/* --- sim_environment.cpp ------------------------------------------------- */

/* The delivery settings of the environment, over those of a fresh model;
 * sets @m.queue_undispatched for queued delivery without an interval. */
void apply_environment (Model &m);
/* Starts the thread that delivers what queued mode holds, if the model has
 * an interval for it and it is not running.  Caller holds the mutex. */
void ensure_dispatch_timer (State &s);

/* --- sim_info.cpp -------------------------------------------------------- */

/* A snapshot of @storage's info, not counted as handed out. */
InfoPtr make_info (const Storage &storage);
/* Counts @info (@array) as handed out.  Caller holds the mutex. */
void track_info (State &s, StorageInfo *info);
void track_array (State &s, StorageInfo **array, guint n);
/* Stops counting @info (@array); false if it was not handed out or was
 * already disposed.  Caller holds the mutex. */
bool untrack_info (State &s, StorageInfo *info);
bool untrack_array (State &s, StorageInfo **array);
/* storage_info_dispose() and storage_info_dispose_array(): the same in
 * both modes.  Caller does not hold the mutex. */
void dispose_info (StorageInfo *info);
void dispose_array (StorageInfo **infos);

/* --- sim_delivery.cpp ---------------------------------------------------- */

/* Takes @batch according to the delivery mode and returns what the caller
 * must run on its own thread, with run_now(), once it has released the
 * mutex.  Caller holds the mutex. */
std::vector<Delivery> hand_over (State &s, std::vector<Delivery> batch);
/* Queues @batch for the dispatch thread, whatever the delivery mode: the
 * service's client delivers there.  Caller does not hold the mutex. */
void post_to_thread (std::vector<Delivery> batch);
/* Runs deliveries on the calling thread.  Caller does not hold the mutex:
 * the client's functions take the client's own lock, and the client holds
 * that lock while it calls the simulator. */
void run_now (std::vector<Delivery> batch);
/* Delivers up to @max held deliveries (0: until none is left). */
guint dispatch_held (guint max);
/* Waits until the dispatch thread is idle with an empty queue. */
void flush_thread ();
/* A copy of a completion, for zel_sim_duplicate_next_completion(). */
Delivery copy_completion (const Delivery &d);
/* Whether a popped delivery still goes out; its request stops counting as
 * pending either way.  Caller holds the mutex. */
bool admit (State &s, const Delivery &d);
/* Runs @d.  Caller does not hold the mutex. */
void deliver (Delivery &d);
/* Starts the dispatch thread if it is not running.  Caller holds the mutex. */
void ensure_thread (State &s);

/* --- sim_scheduler.cpp: the random mode ---------------------------------- */
/* Callers hold the mutex. */

/* Sends @d the way the generator draws; what is to run on the calling
 * thread is appended to @to_run. */
void route_random (State &s, Delivery d, std::vector<Delivery> &to_run);
/* Whether the random mode fails this call of @op. */
bool random_fault (Model &m, ZelSimOp op);
/* One more platform call: held deliveries waiting for calls come closer. */
void count_platform_call (State &s);
/* Lets out the deliveries held until @subscription_id ended. */
void subscription_ended (State &s, guint32 subscription_id);
/* The last word on a delivery admit() would let go (@go), and its count. */
bool random_admit (Model &m, const Delivery &d, bool go);
/* Lets every held delivery out; whether the pool has nothing left to do. */
bool scheduler_idle (State &s);
/* Whether the calling thread is one of the pool's. */
bool on_pool_thread (State &s);

/* --- storage_manager_sim.cpp --------------------------------------------- */

/* An event for @sub with @storage's current info.  Caller holds the mutex. */
Delivery make_event (Model &m, const Subscription &sub, const Storage &storage);

}  // namespace zel_sim

#endif /* ZEL_SIM_STATE_H */
