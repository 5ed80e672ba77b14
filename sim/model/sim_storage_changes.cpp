// Changes to the storages made from outside the platform calls: by the
// in-process control interface and by the service's control object.
#include "sim_storage_changes.h"

#include "sim_delivery.h"
#include "sim_errors.h"
#include "sim_medium.h"
#include "sim_platform.h"
#include "sim_state.h"

#include <mutex>

namespace zel_sim {

namespace {

void
unknown_storage (const gchar *storage_id, GError **error)
{
  set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"%s\"",
                 storage_id != nullptr ? storage_id : "(null)");
}

}  // namespace

bool
change_storage (const gchar *storage_id, const ZelSimFlags *flags,
                std::optional<bool> fixed_medium, bool emit_events, guint *events,
                GError **error)
{
  State &s = state ();
  std::vector<PendingDelivery> to_run;
  guint n = 0;
  {
    // Held for the lookup, the move and the handover, and let go before run_now(): std::mutex is
    // not recursive, so a callback run there that came back into change_storage() would deadlock.
    std::lock_guard<std::mutex> lock (s.mutex);
    Model &m = s.model;
    const std::vector<Subscription> *subs = nullptr;
    SimStorage *storage = m.storages.find (storage_id, &subs);
    if (storage == nullptr)
      {
        unknown_storage (storage_id, error);
        return false;
      }
    // On a refusal no event is made and @events is left as it was.
    if (!change_medium (m.root, *storage, flags != nullptr ? *flags : storage->flags,
                        fixed_medium.value_or (storage->fixed_medium), error))
      return false;
    std::vector<PendingDelivery> batch;
    // Made after the change, from the storage as it now stands; @subs is NULL when nobody
    // subscribes, and the count is then 0.
    if (emit_events && subs != nullptr)
      for (const Subscription &sub : *subs)
        batch.push_back (make_event (m, sub, *storage));
    // Counted before the move below, which leaves the size of @batch unspecified.
    n = batch.size ();
    to_run = hand_over (s, std::move (batch));
  }
  run_now (std::move (to_run));
  if (events != nullptr)
    *events = n;
  return true;
}

bool
add_storage (SimStorage storage, GError **error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  // Looked up before settle_medium(), as add() would refuse a taken id only once a tree might have
  // been moved.
  if (s.model.storages.find (storage.id.c_str ()) != nullptr)
    return false;
  if (!settle_medium (s.model.root, storage, error))
    return false;
  return s.model.storages.add (std::move (storage));
}

ModelView
view_model ()
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  ModelView view;
  view.root = s.model.root;
  // Copied under the lock, so the caller can read the view without it.
  view.storages.assign (s.model.storages.begin (), s.model.storages.end ());
  return view;
}

}  // namespace zel_sim
