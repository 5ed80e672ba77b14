// The platform storage manager's operations as the in-process simulator
// performs them: in the application's process, or in the service's.
//
// Each takes the mutex, counts and records the call, applies the faults a
// test injected, does its work and hands any event or completion over to
// the delivery mode.  Deliveries due on the calling thread run after the
// mutex is released: the client holds its own lock while it calls in, and
// its event and completion functions take that lock.
#include "sim_platform.h"

#include "glib_ptr.h"
#include "sim_delivery.h"
#include "sim_errors.h"
#include "sim_faults.h"
#include "sim_medium.h"
#include "sim_scheduler.h"
#include "sim_state.h"

#include <errno.h>

namespace zel_sim {

namespace {

// Refuses an operation while the client is not initialised.  Caller holds
// the mutex.
bool
not_initialised (Model &m, const gchar *function, GError **error)
{
  // Each successful init raises the depth and each successful uninit lowers it, so after two inits
  // and one uninit it is 1 and calls still pass.
  if (m.depth > 0)
    return false;
  set_sim_error (error, ZEL_SIM_ERROR_NOT_INITIALISED,
                 "%s called while the storage manager is not initialised", function);
  return true;
}

// Keeps only the latest call of each operation: a new call overwrites the record of the one
// before, whether or not the call is refused later on.
void
record (Model &m, ZelSimOp op, const gchar *storage_id, const gchar *app_name = nullptr,
        const gchar *owner_name = nullptr, GCancellable *cancellable = nullptr)
{
  CallRecord &r = m.records[op];
  r.made = true;
  const gchar *args[] = { storage_id, app_name, owner_name };
  // The index fixes the meaning: 0 is the storage id, 1 the application name, 2 the owner name. A
  // null argument clears its slot, as otherwise the value of an earlier call would show through.
  for (int i = 0; i < 3; i++)
    {
      if (args[i] != nullptr)
        r.args[i] = args[i];
      else
        r.args[i].reset ();
    }
  // The record outlives the call, so it takes a reference of its own; the reset gives up the one
  // held for the previous call.
  r.cancellable.reset (cancellable != nullptr ? G_CANCELLABLE (g_object_ref (cancellable))
                                              : nullptr);
}

// Refuses a storage id or name longer than the service takes, so that a
// program meets the same limit in both modes.
bool
names_too_long (std::initializer_list<std::pair<const gchar *, const char *>> names,
                GError **error)
{
  // Null names are passed over here, since strlen() cannot take them. The first name that is too
  // long sets the error and ends the loop, so the error is set once at most.
  for (const auto &name : names)
    if (name.first != nullptr && too_long (strlen (name.first), name.second, error))
      return true;
  return false;
}

// Checks the form of all three names before the lookup, so find() gets a non-null id here and the
// names are fit to be joined into a path. A setup or release reports what fails here through its
// completion, not through the call's own error.
bool
check_request (const Model &m, const gchar *storage_id, const gchar *app_name,
               const gchar *owner_name, GError **error)
{
  for (const gchar *name : { storage_id, app_name, owner_name })
    if (!valid_name (name))
      {
        set_sim_error (error, ZEL_SIM_ERROR_BAD_NAME, "Bad storage id or name \"%s\"",
                       name != nullptr ? name : "(null)");
        return false;
      }
  if (m.storages.find (storage_id) == nullptr)
    {
      set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"%s\"", storage_id);
      return false;
    }
  return true;
}

// A setup needs the medium in reach: its tree is not there meanwhile.
bool
check_medium (const Model &m, const gchar *storage_id, GError **error)
{
  // The result of find() is dereferenced unchecked, so the storage must be known to exist: call
  // this only after check_request() has succeeded, under the same hold of the mutex.
  if (!medium_out (*m.storages.find (storage_id)))
    return true;
  set_sim_error (error, ZEL_SIM_ERROR_NO_MEDIUM, "No medium in storage \"%s\"", storage_id);
  return false;
}

// Creates <root>/<storage id>/<app name>; the names have been checked.
zel::GCharPtr
setup_directory (const Model &m, const gchar *storage_id, const gchar *app_name, GError **error)
{
  // Like check_medium(), relies on check_request() having found the storage. A root of the
  // storage's own wins over the model's: with root "/r", storage "usb" and application "a" the
  // path is "/r/usb/a".
  const SimStorage *storage = m.storages.find (storage_id);
  const std::string &root = storage->root.empty () ? m.root : storage->root;
  zel::GCharPtr path (g_build_filename (root.c_str (), storage_id, app_name, nullptr));
  // A directory that already exists counts as success, so setting up the same application twice
  // gives the same path. Directories made on the way are open to their owner only.
  if (g_mkdir_with_parents (path.get (), 0700) != 0)
    {
      // Saved at once, because the calls that build the message may change errno.
      int saved_errno = errno;
      set_sim_error (error, ZEL_SIM_ERROR_IO, "Could not create \"%s\": %s", path.get (),
                     g_strerror (saved_errno));
      return nullptr;
    }
  return path;
}

// The newest live subscription of @storage_id, which a request made now is
// taken to belong to (0: none).
guint32
request_subscription (const Model &m, const gchar *storage_id)
{
  // A non-null list must hold at least one subscription, as back() is undefined on an empty one.
  const std::vector<Subscription> *subs = nullptr;
  m.storages.find (storage_id, &subs);
  return subs != nullptr ? subs->back ().id : 0;
}

// The completion and, when a test asked for it, its duplicate.
std::vector<PendingDelivery>
completions (Model &m, PendingDelivery d)
{
  // Raised once for the request, not for each delivery: a duplicated completion puts two entries
  // in the batch but adds 1 here.
  m.pending_requests++;
  std::vector<PendingDelivery> batch;
  bool duplicate = m.duplicate_next || m.duplicate_all;
  // Good for one completion only, and used up even when duplicate_all would have caused the
  // duplicate anyway.
  m.duplicate_next = false;
  if (duplicate)
    {
      // The copy has to be made before the original is moved into the batch, which takes its
      // contents away.
      PendingDelivery copy = copy_completion (d);
      batch.push_back (std::move (d));
      batch.push_back (std::move (copy));
    }
  else
    batch.push_back (std::move (d));
  return batch;
}

// What setup and release do before their completion is shaped: record the
// call, then refuse it for an injected failure, a missing initialisation or
// a missing completion function.  Otherwise starts @d as a request of
// @kind.  Caller holds the mutex.
bool
begin_request (Model &m, ZelSimOp op, const char *function, const gchar *storage_id,
               const gchar *app_name, const gchar *owner_name, GCancellable *cancellable,
               bool has_completion, gpointer user_data, PendingDelivery::Kind kind,
               PendingDelivery &d, GError **error)
{
  record (m, op, storage_id, app_name, owner_name, cancellable);
  // The injected failure is asked for first because that step also counts the call; a call made
  // while not initialised is therefore counted too. The short circuit keeps a second error from
  // being set over the first.
  if (injected_failure (m, op, function, error) || not_initialised (m, function, error))
    return false;
  if (!has_completion)
    {
      set_sim_error (error, ZEL_SIM_ERROR_INVALID_ARGUMENT, "%s: no completion function", function);
      return false;
    }
  // A name that is too long fails the call itself and no completion follows, whereas a malformed
  // or unknown one is accepted here and fails in the completion, through check_request().
  if (names_too_long ({ { storage_id, "storage id" },
                        { app_name, "application name" },
                        { owner_name, "owner name" } },
                      error))
    return false;
  // The delivery is filled in only once nothing can refuse the call any more, so a refused request
  // neither raises pending_requests nor delivers anything.
  d.kind = kind;
  d.user_data = user_data;
  d.subscription_id = request_subscription (m, storage_id);
  // The random mode turns a successful completion into a failure only if this is set.
  d.counts_as_request = true;
  return true;
}

}  // namespace

// The null test must come first, as the later ones read the string. Only the whole names "." and
// ".." are refused: ".hidden" and "a..b" pass, "a/b" does not.
bool
valid_name (const gchar *name)
{
  return name != nullptr && *name != '\0' && strchr (name, '/') == nullptr
         && !g_str_equal (name, ".") && !g_str_equal (name, "..");
}

bool
too_long (gsize length, const char *what, GError **error)
{
  // The limit itself is allowed: 4096 bytes pass, 4097 are refused. Bytes are counted, not
  // characters.
  if (length <= kMaxNameBytes)
    return false;
  set_sim_error (error, ZEL_SIM_ERROR_BAD_NAME, "The %s is longer than %u bytes", what,
                 static_cast<unsigned> (kMaxNameBytes));
  return true;
}

std::string
storage_id_problem (const std::string &id)
{
  GError *raw = nullptr;
  if (too_long (id.size (), "storage id", &raw))
    {
      // Takes ownership of the error; the message is copied into the returned string before the
      // error is freed.
      zel::GErrorPtr error (raw);
      return error->message;
    }
  // Made valid UTF-8 for the message only; the check below looks at the id as it was given.
  zel::GCharPtr shown (g_utf8_make_valid (id.c_str (), -1));
  // The id becomes a directory's name under the root.
  if (!valid_name (id.c_str ()))
    return std::string ("\"") + shown.get ()
           + "\" cannot be a storage id: it is empty, holds \"/\" or is \".\" or \"..\"";
  return std::string ();
}

PendingDelivery
make_event (Model &m, const Subscription &sub, const SimStorage &storage)
{
  PendingDelivery d;
  d.kind = PendingDelivery::Kind::event;
  d.event_func = sub.func;
  d.user_data = sub.user_data;
  d.subscription_id = sub.id;
  d.info = make_info (storage);
  // The raw settings spoil one event: the first one made after raw_event is set uses it up,
  // whichever subscription it is for. The two raw_null flags have no effect here without it.
  if (m.raw_event)
    {
      if (m.raw_null_info)
        d.info.reset ();
      if (m.raw_null_user_data)
        d.user_data = nullptr;
      m.raw_event = false;
    }
  return d;
}

namespace local {

gboolean
init_lib_storage_manager (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Model &m = s.model;
  // The platform function has no error parameter, so the reason for a failure is lost and the
  // caller sees just FALSE. The depth is left alone on this path.
  if (injected_failure (m, ZEL_SIM_OP_INIT, "init_lib_storage_manager", nullptr)
      || m.config_failed || m.root_refused || m.queue_undispatched)
    return FALSE;
  m.depth++;
  // Success is reported with the model's own value, while failure is FALSE.
  return m.true_value;
}

gboolean
uninit_lib_storage_manager (void)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Model &m = s.model;
  if (injected_failure (m, ZEL_SIM_OP_UNINIT, "uninit_lib_storage_manager", nullptr))
    return FALSE;
  // An uninit without a matching init fails here, which keeps the depth from being lowered past 0.
  if (m.depth == 0)
    return FALSE;
  m.depth--;
  return m.true_value;
}

StorageInfo **
storage_get_all (GError **error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Model &m = s.model;
  if (injected_failure (m, ZEL_SIM_OP_GET_ALL, "storage_get_all", error)
      || not_initialised (m, "storage_get_all", error))
    return nullptr;
  guint n = m.storages.size ();
  // The extra zeroed slot is the terminating NULL. With no storages the result is still an array,
  // holding just that NULL, so a null return means failure.
  StorageInfo **infos = g_new0 (StorageInfo *, n + 1);
  guint i = 0;
  for (const SimStorage &storage : m.storages)
    infos[i++] = make_info (storage).release ();
  // Ownership has left the smart pointers by now; the array and its n infos are registered before
  // the mutex is released.
  track_array (s, infos, n);
  return infos;
}

StorageInfo *
storage_get (const gchar *storage_id, GError **error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Model &m = s.model;
  record (m, ZEL_SIM_OP_GET, storage_id);
  if (injected_failure (m, ZEL_SIM_OP_GET, "storage_get", error)
      || not_initialised (m, "storage_get", error)
      || names_too_long ({ { storage_id, "storage id" } }, error))
    return nullptr;
  const SimStorage *storage = m.storages.find (storage_id);
  if (storage == nullptr)
    {
      set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"%s\"",
                     storage_id != nullptr ? storage_id : "(null)");
      return nullptr;
    }
  StorageInfo *info = make_info (*storage).release ();
  track_info (s, info);
  return info;
}

guint32
storage_subscribe (const gchar *storage_id, guint32 flags, StorageEventFunc event_func,
                   gpointer user_data, GError **error)
{
  (void) flags;  // always 0 from the client; it means nothing here
  State &s = state ();
  // Declared outside the locked block so that the deliveries outlive it and can run once the mutex
  // is free.
  std::vector<PendingDelivery> to_run;
  guint32 id;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    Model &m = s.model;
    record (m, ZEL_SIM_OP_SUBSCRIBE, storage_id);
    if (injected_failure (m, ZEL_SIM_OP_SUBSCRIBE, "storage_subscribe", error)
        || not_initialised (m, "storage_subscribe", error))
      return 0;
    if (event_func == nullptr)
      {
        set_sim_error (error, ZEL_SIM_ERROR_INVALID_ARGUMENT,
                       "storage_subscribe: no event function");
        return 0;
      }
    if (names_too_long ({ { storage_id, "storage id" } }, error))
      return 0;
    const SimStorage *storage = m.storages.find (storage_id);
    if (storage == nullptr)
      {
        set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"%s\"",
                       storage_id != nullptr ? storage_id : "(null)");
        return 0;
      }
    // Zero is both the failure result and the mark for "no subscription", so the counter skips it
    // when it wraps: after 4294967295 comes 1.
    id = s.next_subscription_id++;
    if (s.next_subscription_id == 0)
      s.next_subscription_id = 1;
    Subscription sub;
    sub.id = id;
    sub.func = event_func;
    sub.user_data = user_data;
    m.storages.subscribe (storage_id, sub);
    m.last_subscription_id = id;
    // Only the new subscriber gets this event. hand_over() returns the deliveries due on this
    // thread; others go out by the route the delivery mode chose.
    if (m.event_on_subscribe)
      {
        std::vector<PendingDelivery> batch;
        batch.push_back (make_event (m, sub, *storage));
        to_run = hand_over (s, std::move (batch));
      }
  }
  // The id is assigned before a synchronous event reaches the client.
  run_now (std::move (to_run));
  return id;
}

gboolean
storage_unsubscribe (guint32 subscription_id, GError **error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  Model &m = s.model;
  if (injected_failure (m, ZEL_SIM_OP_UNSUBSCRIBE, "storage_unsubscribe", error)
      || not_initialised (m, "storage_unsubscribe", error))
    return FALSE;
  if (!m.storages.unsubscribe (subscription_id))
    {
      set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION, "No subscription %u",
                     subscription_id);
      return FALSE;
    }
  // Comes after the removal and under the same lock: it lets out the deliveries held back until
  // this subscription ended, which are meant to arrive after it.
  subscription_ended (s, subscription_id);
  return m.true_value;
}

namespace {

// What a setup and a release share: the checks every request begins with,
// then the completion @fill makes, handed over as the delivery mode says
// and run once the lock is released.
template <typename Fill>
gboolean
request (ZelSimOp op, const char *function, const gchar *storage_id, const gchar *app_name,
         const gchar *owner_name, GCancellable *cancellable, bool has_completion,
         gpointer user_data, PendingDelivery::Kind kind, GError **error, Fill fill)
{
  State &s = state ();
  std::vector<PendingDelivery> to_run;
  gboolean result;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    Model &m = s.model;
    PendingDelivery d;
    if (!begin_request (m, op, function, storage_id, app_name, owner_name, cancellable,
                        has_completion, user_data, kind, d, error))
      return FALSE;
    // Runs under the mutex and decides the outcome, which travels in the completion. The call
    // itself still reports success when, say, the storage is unknown.
    fill (m, d);
    to_run = hand_over (s, completions (m, std::move (d)));
    // Read while the mutex is held, since the completion run below, or another thread, may change
    // the model.
    result = m.true_value;
  }
  run_now (std::move (to_run));
  return result;
}

}  // namespace

gboolean
storage_setup_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                     StorageSetupFunc completion, GCancellable *cancellable, gpointer user_data,
                     GError **error)
{
  return request (
      ZEL_SIM_OP_SETUP, "storage_setup_async", storage_id, app_name, owner_name, cancellable,
      completion != nullptr, user_data, PendingDelivery::Kind::setup, error,
      [&] (Model &m, PendingDelivery &d) {
        d.setup_func = completion;
        // Three sources in order of precedence: a raw completion set by a test, then an injected
        // fault, then the real work. The raw one is used once and its parts are independent, so it
        // can claim success and carry an error as well, or have no path.
        if (m.raw_setup)
          {
            d.result = m.raw_setup->success;
            if (m.raw_setup->path)
              d.path.reset (g_strdup (m.raw_setup->path->c_str ()));
            if (m.raw_setup->with_error)
              d.error.reset (g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED,
                                                  "Injected setup completion failure"));
            if (m.raw_setup->null_user_data)
              d.user_data = nullptr;
            m.raw_setup.reset ();
          }
        else if (zel::GErrorPtr injected = m.setup_fault.take ())
          d.error = std::move (injected);
        else
          {
            GError *failure = nullptr;
            // The order matters: check_medium() and setup_directory() both rely on the storage
            // that check_request() found. The first step to fail sets the error and the rest are
            // skipped.
            if (check_request (m, storage_id, app_name, owner_name, &failure)
                && check_medium (m, storage_id, &failure))
              d.path = setup_directory (m, storage_id, app_name, &failure);
            d.error.reset (failure);
            d.result = d.error ? 0 : 1;
          }
      });
}

// Nothing on disk is touched: the directory a setup made stays, and neither an earlier setup nor a
// medium in reach is required.
gboolean
storage_release_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                       StorageReleaseFunc completion, GCancellable *cancellable,
                       gpointer user_data, GError **error)
{
  return request (
      ZEL_SIM_OP_RELEASE, "storage_release_async", storage_id, app_name, owner_name, cancellable,
      completion != nullptr, user_data, PendingDelivery::Kind::release, error,
      [&] (Model &m, PendingDelivery &d) {
        d.release_func = completion;
        // Held until delivered, when a cancellation since is looked for too.
        if (cancellable != nullptr)
          d.cancellable.reset (G_CANCELLABLE (g_object_ref (cancellable)));
        GError *failure = nullptr;
        if (zel::GErrorPtr injected = m.release_fault.take ())
          d.error = std::move (injected);
        else if (check_request (m, storage_id, app_name, owner_name, &failure))
          g_cancellable_set_error_if_cancelled (cancellable, &failure);
        // Conditional, unlike in a setup, because an unconditional reset would wipe out an
        // injected error stored just above.
        if (failure != nullptr)
          d.error.reset (failure);
        d.result = d.error ? 0 : 1;
      });
}

// Looks at neither the configuration nor the refused root, which init_lib_storage_manager() does
// check.
bool
init_allowed (GError **error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return !injected_failure (s.model, ZEL_SIM_OP_INIT, "init_lib_storage_manager", error);
}

bool
get_all_allowed (GError **error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  return !injected_failure (s.model, ZEL_SIM_OP_GET_ALL, "storage_get_all", error);
}

void
end_subscription (guint32 subscription_id)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  // An id that is no longer subscribed is passed over without an error.
  if (s.model.storages.unsubscribe (subscription_id))
    subscription_ended (s, subscription_id);
}

void
end_subscriptions (const std::vector<guint32> &subscription_ids)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  // The mutex is taken once for the whole list, and the loop follows the ids the table returns,
  // not the ones passed in.
  for (guint32 id : s.model.storages.unsubscribe (subscription_ids))
    subscription_ended (s, id);
}

// Works at depth 0 too, as nothing here asks whether the manager is initialised. The caller owns
// the result, which is not registered as storage_get() does with its own.
InfoPtr
current_info (const gchar *storage_id)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  const SimStorage *storage = s.model.storages.find (storage_id);
  return storage != nullptr ? make_info (*storage) : nullptr;
}

}  // namespace local

}  // namespace zel_sim
