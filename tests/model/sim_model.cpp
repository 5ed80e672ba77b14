/*
 * Plays the storage manager in memory, so that a run's results and callbacks can be predicted.
 * Client calls first go through injected(), which counts them and may fail them; all but init()
 * and uninit() then need a positive depth before they touch the state. Events and completions
 * become deliveries that hand_over() either passes to deliver() at once or queues until
 * dispatch(). In synchronous delivery the target therefore runs inside the request and may call
 * back into this object, so state is updated before deliveries are handed over.
 */
#include "sim_model.h"

#include <utility>

namespace zel_model {

namespace {

// Keeps a name to a single path component, since setup() joins it into a path. An absent or empty
// name fails, and so does kBadAppName, because of its slash.
bool
valid_name (const std::optional<std::string> &name)
{
  return name && !name->empty () && name->find ('/') == std::string::npos && *name != "."
         && *name != "..";
}

}  // namespace

SimModel::SimModel (std::string root, DeliveryTarget &target) : root_ (std::move (root)), target_ (target)
{
  reset ();
}

void
SimModel::reset ()
{
  // Drops subscriptions, held deliveries, armed faults and counts together. package_ lives outside
  // State and keeps its value across a reset.
  state_ = State ();
  state_.storages.push_back ({ "internal", 0, { 1, 0, 0, 0, 0 }, std::nullopt });
  state_.storages.push_back ({ "removable", 1, { 1, 0, 1, 0, 0 }, std::nullopt });
  state_.storages.push_back ({ kOddStorage, kOddKind, odd_flags (), std::nullopt });
  state_.synchronous = false;
  // Cancellable numbers start again at 0; the held deliveries that carried old numbers went with
  // the state above.
  cancellables_.clear ();
  fault_struck_.reset ();
}

std::optional<std::string>
SimModel::app_name () const
{
  switch (package_)
    {
    case Package::named: return std::string (kAppName);
    case Package::bad_name: return std::string (kBadAppName);
    case Package::missing: break;
    }
  return std::nullopt;
}


bool
SimModel::injected (SimOp op, const char *function, Err *error)
{
  // Counted before any fault is decided, so failed calls show up in calls() too.
  state_.calls[op]++;
  bool fail = false;
  if (state_.fail_next[op] > 0)
    {
      state_.fail_next[op]--;
      fail = true;
    }
  if (state_.fail_call_at != 0)
    {
      // The count stops one past the target. With fail_call_at 3, the third call brings it to 3
      // and fails; the fourth brings it to 4, where it stays, and from then on calls fail only if
      // the fault is persistent.
      if (state_.counted_calls <= state_.fail_call_at)
        state_.counted_calls++;
      if (state_.counted_calls == state_.fail_call_at
          || (state_.fail_call_persistent && state_.counted_calls > state_.fail_call_at))
        fail = true;
    }
  if (fail)
    {
      if (error != nullptr && !*error)
        *error = sim_error (ZEL_SIM_ERROR_INJECTED, std::string ("Injected failure of ") + function);
      // Keeps the first function struck until take_fault_struck() collects it; later faults do not
      // replace it.
      if (!fault_struck_)
        fault_struck_ = function;
    }
  return fail;
}

bool
SimModel::not_initialised (const char *function, Err *error)
{
  if (state_.depth > 0)
    return false;
  if (error != nullptr && !*error)
    *error = sim_error (ZEL_SIM_ERROR_NOT_INITIALISED,
                  std::string (function) + " called while the storage manager is not initialised");
  return true;
}

bool
SimModel::init ()
{
  if (injected (kInit, "init_lib_storage_manager", nullptr))
    return false;
  state_.depth++;
  return true;
}

void
SimModel::uninit ()
{
  // An injected failure leaves the depth as it was, so the manager stays initialised.
  if (injected (kUninit, "uninit_lib_storage_manager", nullptr))
    return;
  if (state_.depth > 0)
    state_.depth--;
}

SimModel::Storage *
SimModel::find (const std::string &id)
{
  for (Storage &s : state_.storages)
    if (s.id == id)
      return &s;
  return nullptr;
}

SimModel::Info
SimModel::info_of (const Storage &storage) const
{
  return { storage.info_id ? *storage.info_id : storage.id, storage.kind, storage.flags };
}

std::optional<std::vector<std::string>>
SimModel::get_all (Err *error)
{
  if (injected (kGetAll, "storage_get_all", error) || not_initialised ("storage_get_all", error))
    return std::nullopt;
  std::vector<std::string> ids;
  // Lists the ids the infos carry, so an id can appear twice: if "removable" carries "internal",
  // the list is "internal", "internal", "odd".
  for (const Storage &s : state_.storages)
    ids.push_back (info_of (s).storage_id);
  return ids;
}

std::optional<SimModel::Info>
SimModel::get (const std::string &storage_id, Err *error)
{
  if (injected (kGet, "storage_get", error) || not_initialised ("storage_get", error))
    return std::nullopt;
  // Looks up the storage's own id, though the info returned may carry another.
  const Storage *s = find (storage_id);
  if (s == nullptr)
    {
      if (!*error)
        *error = sim_error (ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"" + storage_id + "\"");
      return std::nullopt;
    }
  return info_of (*s);
}

std::optional<std::size_t>
SimModel::subscribe (const std::string &storage_id, guintptr user_data, Err *error, Trace &t)
{
  if (injected (kSubscribe, "storage_subscribe", error)
      || not_initialised ("storage_subscribe", error))
    return std::nullopt;
  Storage *s = find (storage_id);
  if (s == nullptr)
    {
      if (!*error)
        *error = sim_error (ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"" + storage_id + "\"");
      return std::nullopt;
    }
  // Taken before the event below, whose callback may subscribe again and lengthen the list.
  // Entries are marked dead rather than erased, so an index holds until reset().
  std::size_t index = state_.subscriptions.size ();
  state_.subscriptions.push_back ({ storage_id, user_data, true });
  if (state_.event_on_subscribe)
    {
      Delivery d;
      d.kind = kEventCallback;
      d.user_data = user_data;
      d.flags = s->flags;
      hand_over ({ d }, t);
    }
  return index;
}

bool
SimModel::unsubscribe (std::size_t subscription, Err *error)
{
  if (injected (kUnsubscribe, "storage_unsubscribe", error)
      || not_initialised ("storage_unsubscribe", error))
    return false;
  // The library only ever ends subscriptions it holds.
  state_.subscriptions[subscription].live = false;
  // Events already held for this subscription stay queued and are still delivered.
  return true;
}

bool
SimModel::check_request (const std::string &storage_id, const std::optional<std::string> &name,
                         Err *error) const
{
  for (const std::optional<std::string> &n : { std::optional<std::string> (storage_id), name, name })
    if (!valid_name (n))
      {
        *error = sim_error (ZEL_SIM_ERROR_BAD_NAME, "Bad storage id or name \"" + (n ? *n : std::string ("(null)")) + "\"");
        return false;
      }
  for (const Storage &s : state_.storages)
    if (s.id == storage_id)
      return true;
  *error = sim_error (ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"" + storage_id + "\"");
  return false;
}

bool
SimModel::check_medium (const std::string &storage_id, Err *error) const
{
  // Refused when c is nonzero while a and e are both 0. After a reset no storage is refused:
  // "internal" has c 0, "removable" has a 1, and "odd" has e 1.
  for (const Storage &s : state_.storages)
    if (s.id == storage_id && s.flags.c != 0 && s.flags.a == 0 && s.flags.e == 0)
      {
        *error = sim_error (ZEL_SIM_ERROR_NO_MEDIUM, "No medium in storage \"" + storage_id + "\"");
        return false;
      }
  return true;
}

std::vector<SimModel::Delivery>
SimModel::completions (Delivery d)
{
  // A request counts once even if its completion is duplicated: the copy does not count, so
  // delivering both takes the number from 1 to 0 and no lower.
  state_.pending_requests++;
  std::vector<Delivery> batch;
  Delivery copy = d;
  copy.counts_as_request = false;
  batch.push_back (std::move (d));
  if (state_.duplicate_next)
    batch.push_back (std::move (copy));
  state_.duplicate_next = false;
  return batch;
}

bool
SimModel::setup (const std::string &storage_id, const std::optional<std::string> &name,
                     guintptr user_data, Err *error, Trace &t)
{
  if (injected (kSetup, "storage_setup_async", error)
      || not_initialised ("storage_setup_async", error))
    return false;
  Delivery d;
  d.kind = kSetupCallback;
  d.user_data = user_data;
  d.counts_as_request = true;
  if (state_.setup_completion_error)
    {
      d.error = std::move (state_.setup_completion_error);
      // A moved-from optional still holds a value; without the reset the next setup would fail as
      // well.
      state_.setup_completion_error.reset ();
    }
  else
    {
      Err failure;
      // The checks run in this order so that *name is read only once it is known to exist.
      if (check_request (storage_id, name, &failure) && check_medium (storage_id, &failure))
        d.path = root_ + "/" + storage_id + "/" + *name;
      d.error = std::move (failure);
      d.success = d.error ? 0 : 1;
    }
  hand_over (completions (std::move (d)), t);
  return true;
}

bool
SimModel::release (const std::string &storage_id, const std::optional<std::string> &name,
                       guintptr user_data, int cancellable, Err *error, Trace &t)
{
  if (injected (kRelease, "storage_release_async", error)
      || not_initialised ("storage_release_async", error))
    return false;
  Delivery d;
  d.kind = kReleaseCallback;
  d.user_data = user_data;
  d.counts_as_request = true;
  d.cancellable = cancellable;
  if (state_.release_completion_error)
    {
      d.error = std::move (state_.release_completion_error);
      state_.release_completion_error.reset ();
    }
  else
    {
      Err failure;
      // A bad name or unknown storage takes precedence over cancellation. -1 means no cancellable.
      if (check_request (storage_id, name, &failure) && cancellable >= 0
          && cancellables_[cancellable])
        failure = cancelled_error ();
      d.error = std::move (failure);
    }
  hand_over (completions (std::move (d)), t);
  return true;
}

void
SimModel::hand_over (std::vector<Delivery> batch, Trace &t)
{
  for (Delivery &d : batch)
    {
      if (state_.synchronous)
        deliver (std::move (d), t);
      else
        state_.held.push_back (std::move (d));
    }
}

void
SimModel::deliver (Delivery d, Trace &t)
{
  // Lowered before the callback runs, so the callback no longer sees its own request as pending.
  if (d.counts_as_request && state_.pending_requests > 0)
    state_.pending_requests--;
  switch (d.kind)
    {
    case kEventCallback:
      target_.subscribe_events_cb (d.user_data, d.flags, t);
      break;
    case kSetupCallback:
      target_.setup_cb (d.success, d.path, d.user_data, std::move (d.error), t);
      break;
    case kReleaseCallback:
      // A release cancelled while under way ends with the cancellation.
      if (!d.error && d.cancellable >= 0 && cancellables_[d.cancellable])
        d.error = cancelled_error ();
      target_.release_cb (d.user_data, std::move (d.error), t);
      break;
    case kNCallbackKinds:
      break;
    }
}

guint
SimModel::emit_storage (Storage &storage, Trace &t)
{
  // Collected first, because a synchronous callback may subscribe and reallocate the list being
  // walked. Subscriptions made by these callbacks miss this event; ones they end still get it.
  std::vector<Delivery> batch;
  for (const Subscription &sub : state_.subscriptions)
    if (sub.live && sub.storage_id == storage.id)
      {
        Delivery d;
        d.kind = kEventCallback;
        d.user_data = sub.user_data;
        d.flags = storage.flags;
        batch.push_back (d);
      }
  guint n = batch.size ();
  hand_over (std::move (batch), t);
  return n;
}

guint
SimModel::emit (std::size_t storage, Trace &t)
{
  return emit_storage (state_.storages[storage], t);
}

guint
SimModel::change_flags (std::size_t storage, const Flags &flags, Trace &t)
{
  state_.storages[storage].flags = flags;
  return emit_storage (state_.storages[storage], t);
}

void
SimModel::set_flags (std::size_t storage, const Flags &flags)
{
  state_.storages[storage].flags = flags;
}

guint
SimModel::dispatch (guint max, Trace &t)
{
  guint n = 0;
  // A max of 0 means no limit, and deliveries queued by the callbacks are then dispatched in the
  // same call.
  while ((max == 0 || n < max) && !state_.held.empty ())
    {
      Delivery d = std::move (state_.held.front ());
      // Removed before delivery, so a callback that reads or extends the queue does not find this
      // one in it.
      state_.held.pop_front ();
      deliver (std::move (d), t);
      n++;
    }
  return n;
}

void
SimModel::fail_call (guint k, bool persistent)
{
  // Counting restarts here, so k is relative to now: 1 fails the very next call, 0 turns the fault
  // off.
  state_.fail_call_at = k;
  state_.fail_call_persistent = k != 0 && persistent;
  state_.counted_calls = 0;
}

void
SimModel::fail_next (SimOp op)
{
  // Set rather than added to, so arming twice still gives one failure.
  state_.fail_next[op] = 1;
}

void
SimModel::fail_next_setup_completion (ErrDesc error)
{
  state_.setup_completion_error = std::move (error);
}

void
SimModel::fail_next_release_completion (ErrDesc error)
{
  state_.release_completion_error = std::move (error);
}

void
SimModel::clear_completion_failures ()
{
  state_.setup_completion_error.reset ();
  state_.release_completion_error.reset ();
}

// Leaves armed completion errors alone; clear_completion_failures() drops those.
void
SimModel::clear_faults ()
{
  fail_call (0, false);
  for (guint &n : state_.fail_next)
    n = 0;
}

void
SimModel::set_info_id (std::size_t storage, std::optional<std::string> info_id)
{
  state_.storages[storage].info_id = std::move (info_id);
}

int
SimModel::new_cancellable ()
{
  cancellables_.push_back (false);
  return static_cast<int> (cancellables_.size () - 1);
}

guint
SimModel::live_subscriptions () const
{
  guint n = 0;
  for (const Subscription &s : state_.subscriptions)
    n += s.live ? 1 : 0;
  return n;
}

std::optional<std::string>
SimModel::take_fault_struck ()
{
  auto f = std::move (fault_struck_);
  fault_struck_.reset ();
  return f;
}

}  // namespace zel_model
