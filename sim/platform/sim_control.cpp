// The simulator's in-process control interface: the switches tests flip
// and the records they read.  Each is refused in service mode, where this
// process has no model to act on, and is otherwise a short hold of the
// mutex, apart from the emits, which run synchronous deliveries after
// releasing it.
#include "zel_storage_sim.h"

#include "glib_ptr.h"
#include "sim_dbus.h"
#include "sim_delivery.h"
#include "sim_faults.h"
#include "sim_medium.h"
#include "sim_mode.h"
#include "sim_state.h"
#include "sim_storage_changes.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

using namespace zel_sim;

namespace {

// The one prologue of every control call: @function is refused in service
// mode (@refused is its result then); otherwise @body runs on the state
// under the mutex and gives the result.
template <typename Result, typename Body>
Result
locked (const char *function, Result refused, Body body)
{
  if (control_refused (function))
    return refused;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return body (s);
}

template <typename Body>
void
locked (const char *function, Body body)
{
  if (control_refused (function))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  body (s);
}

bool
valid_op (ZelSimOp op)
{
  return op >= 0 && op < ZEL_SIM_N_OPS;
}

// Reports a control call refused on stderr: the in-process control
// interface has only its result to say it with, and a GLib warning would
// abort the tests, which run with fatal warnings.
void
report (GError *raw)
{
  zel::GErrorPtr error (raw);
  if (error)
    g_printerr ("zel-storage-sim: %s\n", error->message);
}

// The result of a change for the in-process control interface: an unknown
// storage makes it FALSE (0) alone, as it always did; another refusal is
// also reported.
bool
changed (bool done, GError *raw)
{
  if (!done && raw != nullptr && raw->code == ZEL_SIM_ERROR_UNKNOWN_STORAGE)
    g_clear_error (&raw);
  report (raw);
  return done;
}

// zel_sim_emit() and zel_sim_change(): @flags (with @change; NULL: all 0),
// then one event to every live subscription of @storage_id; how many.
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

// zel_sim_fail_next_setup_completion() and _release_completion(): @error
// is the caller's to give, refused or not.
void
fail_completion (const char *function, PendingDelivery::Kind kind, GError *error)
{
  if (control_refused (function))
    {
      g_clear_error (&error);
      return;
    }
  fail_completions (kind, error != nullptr ? 1 : 0, zel::GErrorPtr (error));
}

}  // namespace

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
  reset_model ();
}

void
zel_sim_set_root (const gchar *root)
{
  // Read without the mutex: the source may read the environment.  A
  // process in service mode has none and refuses below.
  std::optional<std::string> new_root = root != nullptr ? std::string (root) : current_root ();
  locked (__func__, [&] (State &s) {
    s.model.root_refused = !new_root;
    s.model.root = new_root.value_or ("");
  });
}

gboolean
zel_sim_add_storage (const gchar *storage_id, guint32 kind, const ZelSimFlags *flags,
                     const gchar *root)
{
  if (control_refused (__func__))
    return FALSE;
  if (storage_id == nullptr)
    return FALSE;
  SimStorage storage;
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
  return locked (__func__, gboolean (FALSE), [&] (State &s) -> gboolean {
    if (SimStorage *storage = s.model.storages.find (storage_id))
      return_tree (*storage);
    return s.model.storages.remove (storage_id);
  });
}

void
zel_sim_clear_storages (void)
{
  locked (__func__, [] (State &s) {
    return_trees (s.model);
    s.model.storages.clear ();
  });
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
  return locked (__func__, gboolean (FALSE), [&] (State &s) -> gboolean {
    SimStorage *storage = s.model.storages.find (storage_id);
    if (storage == nullptr)
      return FALSE;
    storage->kind = kind;
    return TRUE;
  });
}

gboolean
zel_sim_set_info_id (const gchar *storage_id, const gchar *info_id)
{
  return locked (__func__, gboolean (FALSE), [&] (State &s) -> gboolean {
    SimStorage *storage = s.model.storages.find (storage_id);
    if (storage == nullptr)
      return FALSE;
    if (info_id != nullptr)
      storage->info_id = info_id;
    else
      storage->info_id.reset ();
    return TRUE;
  });
}

guint
zel_sim_n_storages (void)
{
  return locked (__func__, 0u, [] (State &s) -> guint { return s.model.storages.size (); });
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
  locked (__func__, [&] (State &s) { s.model.event_on_subscribe = enabled; });
}

void
zel_sim_set_delivery (ZelSimDelivery mode)
{
  locked (__func__, [&] (State &s) {
    if (mode != ZEL_SIM_DELIVER_THREAD && mode != ZEL_SIM_DELIVER_SYNC
        && mode != ZEL_SIM_DELIVER_QUEUED)
      return;
    s.model.mode = mode;
    // The program dispatches, or chose a mode that needs nobody to.
    s.model.queue_undispatched = false;
  });
}

ZelSimDelivery
zel_sim_get_delivery (void)
{
  return locked (__func__, ZEL_SIM_DELIVER_THREAD, [] (State &s) { return s.model.mode; });
}

guint
zel_sim_pending (void)
{
  return locked (__func__, 0u, [] (State &s) -> guint { return s.model.held.size (); });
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
  locked (__func__, [] (State &s) { s.model.duplicate_next = true; });
}

void
zel_sim_set_late_delivery (gboolean enabled)
{
  locked (__func__, [&] (State &s) { s.model.late_delivery = enabled; });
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
  locked (__func__, [&] (State &s) {
    s.model.fail_call_at = k;
    s.model.fail_call_persistent = k != 0 && persistent;
    s.model.counted_calls = 0;
  });
}

void
zel_sim_fail_next_setup_completion (GError *error)
{
  fail_completion (__func__, PendingDelivery::Kind::setup, error);
}

void
zel_sim_fail_next_release_completion (GError *error)
{
  fail_completion (__func__, PendingDelivery::Kind::release, error);
}

void
zel_sim_set_true_value (gboolean value)
{
  locked (__func__, [&] (State &s) { s.model.true_value = value; });
}

void
zel_sim_next_event_raw (gboolean null_info, gboolean null_user_data)
{
  locked (__func__, [&] (State &s) {
    s.model.raw_event = null_info || null_user_data;
    s.model.raw_null_info = null_info;
    s.model.raw_null_user_data = null_user_data;
  });
}

void
zel_sim_next_setup_raw (guint32 success, const gchar *path, gboolean with_error,
                        gboolean null_user_data)
{
  locked (__func__, [&] (State &s) {
    RawSetup raw;
    raw.success = success;
    if (path != nullptr)
      raw.path = path;
    raw.with_error = with_error;
    raw.null_user_data = null_user_data;
    s.model.raw_setup = std::move (raw);
  });
}

void
zel_sim_set_random_delivery (guint64 seed, gdouble fault_probability)
{
  locked (__func__, [&] (State &s) {
    if (seed == 0)
      {
        // Any nonzero seed will do; the caller reads it back to print it.
        seed = static_cast<guint64> (g_get_real_time ())
               ^ (static_cast<guint64> (getpid ()) << 40);
        if (seed == 0)
          seed = 1;
      }
    RandomMode &r = s.model.random;
    r.on = true;
    r.seed = seed;
    r.state = seed;
    r.fault_probability = CLAMP (fault_probability, 0.0, 1.0);
  });
}

guint64
zel_sim_get_random_seed (void)
{
  return locked (__func__, guint64 (0), [] (State &s) -> guint64 {
    return s.model.random.on ? s.model.random.seed : 0;
  });
}

void
zel_sim_get_stats (ZelSimStats *stats)
{
  if (stats == nullptr)
    return;
  *stats = ZelSimStats{};
  locked (__func__, [&] (State &s) { *stats = s.model.stats; });
}

gint
zel_sim_init_depth (void)
{
  return locked (__func__, 0, [] (State &s) { return s.model.depth; });
}

guint
zel_sim_calls (ZelSimOp op)
{
  // The package library keeps its own count, read without the mutex.
  guint package = op == ZEL_SIM_OP_PACKAGE_GET ? package_calls () : 0;
  return locked (__func__, 0u, [&] (State &s) -> guint {
    if (!valid_op (op))
      return 0;
    if (op == ZEL_SIM_OP_PACKAGE_GET)
      return package - s.model.package_calls_at_reset;
    return s.model.calls[op];
  });
}

guint
zel_sim_n_subscriptions (void)
{
  return locked (__func__, 0u,
                 [] (State &s) -> guint { return s.model.storages.n_subscriptions (); });
}

guint32
zel_sim_last_subscription_id (void)
{
  return locked (__func__, guint32 (0), [] (State &s) { return s.model.last_subscription_id; });
}

gchar *
zel_sim_last_arg (ZelSimOp op, guint which)
{
  return locked (__func__, static_cast<gchar *> (nullptr), [&] (State &s) -> gchar * {
    if (!valid_op (op) || which > 2)
      return nullptr;
    const CallRecord &r = s.model.records[op];
    if (!r.made || !r.args[which])
      return nullptr;
    return g_strdup (r.args[which]->c_str ());
  });
}

GCancellable *
zel_sim_last_cancellable (ZelSimOp op)
{
  return locked (__func__, static_cast<GCancellable *> (nullptr),
                 [&] (State &s) -> GCancellable * {
                   if (!valid_op (op))
                     return nullptr;
                   GCancellable *cancellable = s.model.records[op].cancellable.get ();
                   return cancellable != nullptr ? G_CANCELLABLE (g_object_ref (cancellable))
                                                 : nullptr;
                 });
}

guint
zel_sim_live_infos (void)
{
  return locked (__func__, 0u, [] (State &s) { return s.n_live_infos; });
}

guint
zel_sim_pending_requests (void)
{
  return locked (__func__, 0u, [] (State &s) { return s.model.pending_requests; });
}
