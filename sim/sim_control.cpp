/* The simulator's control interface: the switches tests flip and the
 * records they read.  Each is a short hold of the mutex, apart from the
 * emits, which run synchronous deliveries after releasing it. */
#include "sim_state.h"

using namespace zel_sim;

namespace {

// Lets a test set up the simulated storage manager, inject faults, raise events and read back what
// was recorded. Nearly every function takes the process-wide state, locks its mutex and sets or
// copies a few fields of its Model, which platform calls consult later, as injected_failure() does
// with the failure counters. Raising events takes two steps: emit_locked() builds the deliveries
// under the mutex, and run_now() gets whatever it hands back once the lock is released.
// zel_sim_reset() swaps in a fresh Model, so settings made before it do not carry over.
bool
valid_op (ZelSimOp op)
{
  // The op indexes per-operation arrays of the Model (calls, fail_next, records), so it has to be
  // checked before any of them is touched.
  return op >= 0 && op < ZEL_SIM_N_OPS;
}

/* Events to every live subscription of @storage, which must exist.  Caller
 * holds the mutex. */
std::vector<Delivery>
emit_locked (State &s, const Storage &storage, guint *n_emitted)
{
  Model &m = s.model;
  std::vector<Delivery> batch;
  if (const std::vector<guint32> *ids = m.subscriptions.of_storage (storage.id.c_str ()))
    for (guint32 id : *ids)
      batch.push_back (make_event (m, id, m.subscriptions.at (id), storage));
  *n_emitted = batch.size ();
  // The count is taken before the batch is moved away. It is the number of events made, whether
  // they run now or later; the returned deliveries are left for the caller to run after unlocking.
  return hand_over (s, std::move (batch));
}

}  // namespace

GQuark
zel_sim_error_quark (void)
{
  return g_quark_from_static_string ("ZelSimError");
}

void
zel_sim_reset (void)
{
  State &s = state ();
  /* Whatever the dispatch thread has is delivered to the test that caused
   * it, before its fixture is gone. */
  flush_thread ();
  // Built before the mutex is taken, so that loading the storages and reading the environment does
  // not hold up other threads.
  Model fresh = fresh_model ();
  Model old;
  std::deque<Delivery> old_queue;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    old = std::move (s.model);
    s.model = std::move (fresh);
    /* Anything handed over since the flush, and any synchronous delivery
     * still on its way, is dropped. */
    old_queue.swap (s.thread_queue);
    s.generation++;
    // Emptying the queue here can make the dispatch thread idle without its taking part, so
    // waiters on idle_cv are woken from here. While a delivery is still running, the thread is not
    // idle yet.
    if (!s.thread_busy)
      s.idle_cv->notify_all ();
  }
  /* @old and @old_queue are freed here, without the mutex. */
}

// A null root goes back to default_root(); an empty string is kept as given.
void
zel_sim_set_root (const gchar *root)
{
  std::string new_root = root != nullptr ? root : default_root ();
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.root = std::move (new_root);
}

gboolean
zel_sim_add_storage (const gchar *storage_id, guint32 kind, const ZelSimFlags *flags,
                     const gchar *root)
{
  if (storage_id == nullptr)
    return FALSE;
  Storage storage;
  storage.id = storage_id;
  storage.kind = kind;
  if (flags != nullptr)
    storage.flags = *flags;
  if (root != nullptr)
    storage.root = root;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.storages.add (std::move (storage));
}

// Only the storage goes, not its subscriptions. Emitting for the id then returns 0, since the
// storage is looked up first.
gboolean
zel_sim_remove_storage (const gchar *storage_id)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.storages.remove (storage_id);
}

void
zel_sim_clear_storages (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.storages.clear ();
}

// Changes the flags without telling subscribers; zel_sim_change() does the same and also emits.
// Null flags mean a value-initialised ZelSimFlags.
gboolean
zel_sim_set_flags (const gchar *storage_id, const ZelSimFlags *flags)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Storage *storage = find_storage (s.model, storage_id);
  if (storage == nullptr)
    return FALSE;
  storage->flags = flags != nullptr ? *flags : ZelSimFlags{};
  return TRUE;
}

gboolean
zel_sim_set_kind (const gchar *storage_id, guint32 kind)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Storage *storage = find_storage (s.model, storage_id);
  if (storage == nullptr)
    return FALSE;
  storage->kind = kind;
  return TRUE;
}

gboolean
zel_sim_set_info_id (const gchar *storage_id, const gchar *info_id)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Storage *storage = find_storage (s.model, storage_id);
  if (storage == nullptr)
    return FALSE;
  // Null leaves the storage with no info id at all, which is distinct from an empty one.
  if (info_id != nullptr)
    storage->info_id = info_id;
  else
    storage->info_id.reset ();
  return TRUE;
}

guint
zel_sim_n_storages (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.storages.size ();
}

// Returns the number of events made, which may not have been delivered yet. 0 means either an
// unknown storage or one without subscriptions.
guint
zel_sim_emit (const gchar *storage_id)
{
  State &s = state ();
  std::vector<Delivery> to_run;
  guint n = 0;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    const Storage *storage = find_storage (s.model, storage_id);
    if (storage == nullptr)
      return 0;
    to_run = emit_locked (s, *storage, &n);
  }
  // The mutex is not recursive, so a callback that calls back into this interface would deadlock
  // if it ran inside the block above.
  run_now (std::move (to_run));
  return n;
}

guint
zel_sim_change (const gchar *storage_id, const ZelSimFlags *flags)
{
  State &s = state ();
  std::vector<Delivery> to_run;
  guint n = 0;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    Storage *storage = find_storage (s.model, storage_id);
    if (storage == nullptr)
      return 0;
    // The flags change and the events are built under one lock, so no other thread can alter the
    // storage in between.
    storage->flags = flags != nullptr ? *flags : ZelSimFlags{};
    to_run = emit_locked (s, *storage, &n);
  }
  run_now (std::move (to_run));
  return n;
}

void
zel_sim_set_event_on_subscribe (gboolean enabled)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.event_on_subscribe = enabled;
}

// An unknown mode is ignored. Only the mode changes: deliveries already held or queued stay where
// they are.
void
zel_sim_set_delivery (ZelSimDelivery mode)
{
  if (mode != ZEL_SIM_DELIVER_THREAD && mode != ZEL_SIM_DELIVER_SYNC
      && mode != ZEL_SIM_DELIVER_QUEUED)
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.mode = mode;
}

ZelSimDelivery
zel_sim_get_delivery (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.mode;
}

guint
zel_sim_pending (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.held.size ();
}

guint
zel_sim_dispatch (guint max)
{
  return dispatch_held (max);
}

void
zel_sim_flush (void)
{
  flush_thread ();
}

void
zel_sim_duplicate_next_completion (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.duplicate_next = true;
}

void
zel_sim_set_late_delivery (gboolean enabled)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.late_delivery = enabled;
}

// Sets the count rather than adding to it: with n = 2 the next two calls of op fail and the third
// passes, unless another fault hits it. 0 cancels.
void
zel_sim_fail_next (ZelSimOp op, guint n)
{
  if (!valid_op (op))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.fail_next[op] = n;
}

// Counts calls of all operations together, starting afresh here. With k = 3 the first two pass and
// the third fails; the fourth passes, or fails too if persistent. k = 0 turns this off.
void
zel_sim_fail_call (guint k, gboolean persistent)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.fail_call_at = k;
  s.model.fail_call_persistent = k != 0 && persistent;
  s.model.counted_calls = 0;
}

// Takes ownership of the error, so the caller must not free it; null clears one set earlier.
void
zel_sim_fail_next_setup_completion (GError *error)
{
  // Declared before the lock so that it is destroyed after it: the replaced error is freed without
  // the mutex.
  ErrorPtr replaced;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  replaced = std::move (s.model.setup_completion_error);
  s.model.setup_completion_error.reset (error);
}

void
zel_sim_fail_next_release_completion (GError *error)
{
  ErrorPtr replaced;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  replaced = std::move (s.model.release_completion_error);
  s.model.release_completion_error.reset (error);
}

void
zel_sim_set_true_value (gboolean value)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.true_value = value;
}

// Passing FALSE for both cancels a raw event still waiting to be used.
void
zel_sim_next_event_raw (gboolean null_info, gboolean null_user_data)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.raw_event = null_info || null_user_data;
  s.model.raw_null_info = null_info;
  s.model.raw_null_user_data = null_user_data;
}

void
zel_sim_next_setup_raw (guint32 success, const gchar *path, gboolean with_error,
                        gboolean null_user_data)
{
  RawSetup raw;
  raw.success = success;
  if (path != nullptr)
    raw.path = path;
  raw.with_error = with_error;
  raw.null_user_data = null_user_data;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.raw_setup = std::move (raw);
}

gint
zel_sim_init_depth (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.depth;
}

guint
zel_sim_calls (ZelSimOp op)
{
  if (!valid_op (op))
    return 0;
  if (op == ZEL_SIM_OP_PACKAGE_GET)
    {
      guint calls = package_calls ();
      State &s = state ();
      std::lock_guard<std::mutex> lock (s.mutex);
      // The package library's counter is never reset, so the value noted when the Model was made
      // is subtracted: 7 then and 9 now gives 2.
      return calls - s.model.package_calls_at_reset;
    }
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.calls[op];
}

guint
zel_sim_n_subscriptions (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.subscriptions.size ();
}

guint32
zel_sim_last_subscription_id (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.last_subscription_id;
}

// Returns a copy to be freed with g_free(). Null stands for an invalid op or index, no recorded
// call, or an argument that was absent.
gchar *
zel_sim_last_arg (ZelSimOp op, guint which)
{
  if (!valid_op (op) || which > 2)
    return nullptr;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  const CallRecord &r = s.model.records[op];
  if (!r.made || !r.args[which])
    return nullptr;
  return g_strdup (r.args[which]->c_str ());
}

GCancellable *
zel_sim_last_cancellable (ZelSimOp op)
{
  if (!valid_op (op))
    return nullptr;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  GCancellable *cancellable = s.model.records[op].cancellable.get ();
  // The reference is taken under the mutex, before another call can replace the record; the caller
  // must drop it.
  return cancellable != nullptr ? G_CANCELLABLE (g_object_ref (cancellable)) : nullptr;
}

guint
zel_sim_live_infos (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  // Kept in State rather than in the Model, so zel_sim_reset() does not zero it and infos from
  // before a reset still count.
  return s.n_live_infos;
}

guint
zel_sim_pending_requests (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.pending_requests;
}
