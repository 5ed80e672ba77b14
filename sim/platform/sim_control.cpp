/* The simulator's control interface: the switches tests flip and the
 * records they read.  Each is a short hold of the mutex, apart from the
 * emits, which run synchronous deliveries after releasing it. */
#include "sim_dbus.h"
#include "sim_local.h"
#include "sim_mode.h"
#include "sim_state.h"

using namespace zel_sim;

namespace {

bool
valid_op (ZelSimOp op)
{
  return op >= 0 && op < ZEL_SIM_N_OPS;
}

/* Reports a control call refused on stderr: the in-process control
 * interface has only its result to say it with, and a GLib warning would
 * abort the tests, which run with fatal warnings. */
void
report (GError *raw)
{
  ErrorPtr error (raw);
  if (error)
    g_printerr ("zel-storage-sim: %s\n", error->message);
}

/* The result of a change for the in-process control interface: an unknown
 * storage makes it FALSE (0) alone, as it always did; another refusal is
 * also reported. */
bool
changed (bool done, GError *raw)
{
  if (!done && raw != nullptr && raw->code == ZEL_SIM_ERROR_UNKNOWN_STORAGE)
    g_clear_error (&raw);
  report (raw);
  return done;
}

void
unknown_storage (const gchar *storage_id, GError **error)
{
  set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"%s\"",
                 storage_id != nullptr ? storage_id : "(null)");
}

/* zel_sim_emit() and zel_sim_change(): @flags (with @change; NULL: all 0),
 * then one event to every live subscription of @storage_id; how many. */
guint
emit (const gchar *storage_id, bool change, const ZelSimFlags *flags)
{
  const ZelSimFlags none = {};
  GError *error = nullptr;
  guint n = 0;
  bool done = change_storage (storage_id, change ? (flags != nullptr ? flags : &none) : nullptr,
                              std::nullopt, true, &n, &error);
  changed (done, error);
  return n;
}

}  // namespace

namespace zel_sim {

bool
change_storage (const gchar *storage_id, const ZelSimFlags *flags,
                std::optional<bool> fixed_medium, bool emit_events, guint *events,
                GError **error)
{
  State &s = state ();
  std::vector<Delivery> to_run;
  guint n = 0;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    Model &m = s.model;
    const std::vector<Subscription> *subs = nullptr;
    Storage *storage = m.storages.find (storage_id, &subs);
    if (storage == nullptr)
      {
        unknown_storage (storage_id, error);
        return false;
      }
    if (!change_medium (m.root, *storage, flags != nullptr ? *flags : storage->flags,
                        fixed_medium.value_or (storage->fixed_medium), error))
      return false;
    std::vector<Delivery> batch;
    if (emit_events && subs != nullptr)
      for (const Subscription &sub : *subs)
        batch.push_back (make_event (m, sub, *storage));
    n = batch.size ();
    to_run = hand_over (s, std::move (batch));
  }
  run_now (std::move (to_run));
  if (events != nullptr)
    *events = n;
  return true;
}

bool
add_storage (Storage storage, GError **error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  if (s.model.storages.find (storage.id.c_str ()) != nullptr)
    return false;
  if (!settle_medium (s.model.root, storage, error))
    return false;
  return s.model.storages.add (std::move (storage));
}

void
fail_next (ZelSimOp op, guint n, const gchar *message)
{
  if (!valid_op (op))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.fail_next[op] = n;
  if (message != nullptr)
    s.model.fail_message[op] = message;
  else
    s.model.fail_message[op].reset ();
}

void
fail_completions (Delivery::Kind kind, guint n, ErrorPtr error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  CompletionFault &fault = kind == Delivery::Kind::SETUP ? s.model.setup_fault
                                                         : s.model.release_fault;
  /* The error replaced goes with @error's old owner, after the mutex. */
  std::swap (fault.error, error);
  fault.count = fault.error ? n : 0;
}

ModelView
view_model ()
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  ModelView view;
  view.root = s.model.root;
  view.storages.assign (s.model.storages.begin (), s.model.storages.end ());
  return view;
}

}  // namespace zel_sim

GQuark
zel_sim_error_quark (void)
{
  return bus::error_quark ();
}

void
zel_sim_reset (void)
{
  if (control_refused (__func__))
    return;
  State &s = state ();
  /* Whatever the dispatch thread has is delivered to the test that caused
   * it, before its fixture is gone. */
  flush_thread ();
  /* The media that are out come back before the fresh model looks for
   * trees left aside, or it would take them for a dead simulator's. */
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    return_trees (s.model);
  }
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
    if (!s.thread_busy)
      s.idle_cv->notify_all ();
  }
  /* @old and @old_queue are freed here, without the mutex. */
}

void
zel_sim_set_root (const gchar *root)
{
  if (control_refused (__func__))
    return;
  std::optional<std::string> new_root = root != nullptr ? std::string (root) : default_root ();
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.root_refused = !new_root;
  s.model.root = new_root.value_or ("");
}

gboolean
zel_sim_add_storage (const gchar *storage_id, guint32 kind, const ZelSimFlags *flags,
                     const gchar *root)
{
  if (control_refused (__func__))
    return FALSE;
  if (storage_id == nullptr)
    return FALSE;
  Storage storage;
  storage.id = storage_id;
  storage.kind = kind;
  if (flags != nullptr)
    storage.flags = *flags;
  if (root != nullptr)
    storage.root = root;
  GError *error = nullptr;
  bool added = add_storage (std::move (storage), &error);
  report (error);
  return added;
}

gboolean
zel_sim_remove_storage (const gchar *storage_id)
{
  if (control_refused (__func__))
    return FALSE;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  if (Storage *storage = find_storage (s.model, storage_id))
    return_tree (*storage);
  return s.model.storages.remove (storage_id);
}

void
zel_sim_clear_storages (void)
{
  if (control_refused (__func__))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return_trees (s.model);
  s.model.storages.clear ();
}

gboolean
zel_sim_set_flags (const gchar *storage_id, const ZelSimFlags *flags)
{
  if (control_refused (__func__))
    return FALSE;
  const ZelSimFlags none = {};
  GError *error = nullptr;
  bool done = change_storage (storage_id, flags != nullptr ? flags : &none, std::nullopt, false,
                              nullptr, &error);
  return changed (done, error);
}

gboolean
zel_sim_set_medium_fixed (const gchar *storage_id, gboolean fixed)
{
  if (control_refused (__func__))
    return FALSE;
  GError *error = nullptr;
  bool done = change_storage (storage_id, nullptr, fixed != FALSE, false, nullptr, &error);
  return changed (done, error);
}

gboolean
zel_sim_set_kind (const gchar *storage_id, guint32 kind)
{
  if (control_refused (__func__))
    return FALSE;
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
  if (control_refused (__func__))
    return FALSE;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Storage *storage = find_storage (s.model, storage_id);
  if (storage == nullptr)
    return FALSE;
  if (info_id != nullptr)
    storage->info_id = info_id;
  else
    storage->info_id.reset ();
  return TRUE;
}

guint
zel_sim_n_storages (void)
{
  if (control_refused (__func__))
    return 0;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.storages.size ();
}

guint
zel_sim_emit (const gchar *storage_id)
{
  if (control_refused (__func__))
    return 0;
  return emit (storage_id, false, nullptr);
}

guint
zel_sim_change (const gchar *storage_id, const ZelSimFlags *flags)
{
  if (control_refused (__func__))
    return 0;
  return emit (storage_id, true, flags);
}

void
zel_sim_set_event_on_subscribe (gboolean enabled)
{
  if (control_refused (__func__))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.event_on_subscribe = enabled;
}

void
zel_sim_set_delivery (ZelSimDelivery mode)
{
  if (control_refused (__func__))
    return;
  if (mode != ZEL_SIM_DELIVER_THREAD && mode != ZEL_SIM_DELIVER_SYNC
      && mode != ZEL_SIM_DELIVER_QUEUED)
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.mode = mode;
  /* The program dispatches, or chose a mode that needs nobody to. */
  s.model.queue_undispatched = false;
}

ZelSimDelivery
zel_sim_get_delivery (void)
{
  if (control_refused (__func__))
    return ZEL_SIM_DELIVER_THREAD;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.mode;
}

guint
zel_sim_pending (void)
{
  if (control_refused (__func__))
    return 0;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.held.size ();
}

guint
zel_sim_dispatch (guint max)
{
  if (control_refused (__func__))
    return 0;
  return dispatch_held (max);
}

void
zel_sim_flush (void)
{
  if (control_refused (__func__))
    return;
  flush_thread ();
}

void
zel_sim_duplicate_next_completion (void)
{
  if (control_refused (__func__))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.duplicate_next = true;
}

void
zel_sim_set_late_delivery (gboolean enabled)
{
  if (control_refused (__func__))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.late_delivery = enabled;
}

void
zel_sim_fail_next (ZelSimOp op, guint n)
{
  if (control_refused (__func__))
    return;
  fail_next (op, n, nullptr);
}

void
zel_sim_fail_call (guint k, gboolean persistent)
{
  if (control_refused (__func__))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.fail_call_at = k;
  s.model.fail_call_persistent = k != 0 && persistent;
  s.model.counted_calls = 0;
}

void
zel_sim_fail_next_setup_completion (GError *error)
{
  if (control_refused (__func__))
    {
      g_clear_error (&error);
      return;
    }
  fail_completions (Delivery::Kind::SETUP, error != nullptr ? 1 : 0, ErrorPtr (error));
}

void
zel_sim_fail_next_release_completion (GError *error)
{
  if (control_refused (__func__))
    {
      g_clear_error (&error);
      return;
    }
  fail_completions (Delivery::Kind::RELEASE, error != nullptr ? 1 : 0, ErrorPtr (error));
}

void
zel_sim_set_true_value (gboolean value)
{
  if (control_refused (__func__))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.true_value = value;
}

void
zel_sim_next_event_raw (gboolean null_info, gboolean null_user_data)
{
  if (control_refused (__func__))
    return;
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
  if (control_refused (__func__))
    return;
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
  if (control_refused (__func__))
    return 0;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.depth;
}

guint
zel_sim_calls (ZelSimOp op)
{
  if (control_refused (__func__))
    return 0;
  if (!valid_op (op))
    return 0;
  if (op == ZEL_SIM_OP_PACKAGE_GET)
    {
      guint calls = package_calls ();
      State &s = state ();
      std::lock_guard<std::mutex> lock (s.mutex);
      return calls - s.model.package_calls_at_reset;
    }
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.calls[op];
}

guint
zel_sim_n_subscriptions (void)
{
  if (control_refused (__func__))
    return 0;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.storages.n_subscriptions ();
}

guint32
zel_sim_last_subscription_id (void)
{
  if (control_refused (__func__))
    return 0;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.last_subscription_id;
}

gchar *
zel_sim_last_arg (ZelSimOp op, guint which)
{
  if (control_refused (__func__))
    return nullptr;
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
  if (control_refused (__func__))
    return nullptr;
  if (!valid_op (op))
    return nullptr;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  GCancellable *cancellable = s.model.records[op].cancellable.get ();
  return cancellable != nullptr ? G_CANCELLABLE (g_object_ref (cancellable)) : nullptr;
}

guint
zel_sim_live_infos (void)
{
  if (control_refused (__func__))
    return 0;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.n_live_infos;
}

guint
zel_sim_pending_requests (void)
{
  if (control_refused (__func__))
    return 0;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return s.model.pending_requests;
}
