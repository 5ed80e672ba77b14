/*
 * Predicts, as lines of text in a Trace, what calls to the storage library and the callbacks they
 * cause should look like when run against the simulator. The lower layer (the sim_ methods) models
 * the simulator with its counters, injected faults and queue of deliveries; the upper layer models
 * the library's registry of records and its public calls. call() enters the upper layer, which
 * asks the lower one; deliveries come back through deliver() to the callback methods, at once when
 * the simulator is synchronous, otherwise from dispatch(). A callback may issue one armed nested
 * call, which goes through call() again, so state is updated before control is handed on.
 */
#include "api_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace zel_model {

namespace {

constexpr char kZel[] = "ZELStorageError";
constexpr char kSim[] = "ZelSimError";
// The string behind GIO's G_IO_ERROR quark; domains are kept as text here, not as quark numbers.
constexpr char kGio[] = "g-io-error-quark";

// The simulator's error codes (ZelSimErrorCode) and GIO's cancellation.
enum { kSimInjected = 0, kSimNotInitialised = 1, kSimUnknownStorage = 2, kSimBadName = 3,
       kSimUnknownSubscription = 4 };
constexpr int kGioCancelled = 19;

ErrDesc
zel (int code, const char *message)
{
  return { kZel, code, message };
}

ErrDesc
sim (int code, std::string message)
{
  return { kSim, code, std::move (message) };
}

// A missing string prints as a bare NULL and a present one in quotes, so the text "NULL" and no
// string at all stay distinct in the trace.
std::string
quoted (const std::optional<std::string> &s)
{
  return s ? "\"" + *s + "\"" : std::string ("NULL");
}

std::string
number (guint64 n)
{
  return std::to_string (n);
}

// A name becomes one component of the path that sim_setup() builds, so anything that would add a
// level, climb out or leave the component empty is refused, as is a missing name.
bool
valid_name (const std::optional<std::string> &name)
{
  return name && !name->empty () && name->find ('/') == std::string::npos && *name != "."
         && *name != "..";
}

}  // namespace

// Gives "-" for no error, otherwise domain, code and message, for instance ZELStorageError/1
// "Invalid argument".
std::string
describe (const Err &error)
{
  if (!error)
    return "-";
  return error->domain + "/" + std::to_string (error->code) + " \"" + error->message + "\"";
}

namespace {

// The error as the caller sees it: nothing without an error location.
std::string
reported (const Call &c, const Err &error)
{
  return c.no_error_location ? std::string ("-") : describe (error);
}

// The handle, callback and user data arrive already formatted, so that only the choice and order
// of arguments is decided here. A release with a callback and user data 7 reads release(H, cb,
// ud=7).
std::string
describe_call (const Call &c, const std::string &handle, const std::string &cb, const std::string &ud)
{
  switch (c.fn)
    {
    case Fn::list: return "list()";
    case Fn::subscribe: return "subscribe(" + quoted (c.storage_id) + ", " + cb + ", " + ud + ")";
    case Fn::unsubscribe: return "unsubscribe(" + number (c.subscription_id) + ")";
    case Fn::get_status:
      return "get_status(" + quoted (c.storage_id) + ", " + std::to_string (c.event) + ")";
    case Fn::setup: return "setup(" + quoted (c.storage_id) + ", " + cb + ", " + ud + ")";
    case Fn::release: return "release(" + handle + ", " + cb + ", " + ud + ")";
    case Fn::get_path: return "get_path(" + handle + ")";
    case Fn::get_storage_id: return "get_storage_id(" + handle + ")";
    case Fn::get_type: return "get_type(" + handle + ")";
    }
  return "?";
}

}  // namespace

std::string
describe (const Call &c)
{
  // A handle prints as H whatever its address or record uid, since those values would tie the text
  // to one particular run.
  const std::string handle = c.record >= 0 || c.handle != nullptr ? "H" : "NULL";
  const std::string cb = c.with_callback ? "cb" : "NULL";
  const std::string ud = "ud=" + number (c.user_data);
  return describe_call (c, handle, cb, ud) + (c.no_error_location ? " [no error location]" : "");
}

ApiModel::ApiModel (std::string root) : root_ (std::move (root))
{
  reset_simulator ();
}

void
ApiModel::reset_simulator ()
{
  // Restores the simulator's starting state but leaves the registry, the application name and the
  // armed actions alone. Records hold indices into cancellables_ and keys into requests_, both
  // emptied below, so a record that survived this would refer to entries that are gone.
  sim_ = Sim ();
  sim_.storages.push_back ({ "internal", 0, { 1, 0, 0, 0, 0 }, std::nullopt });
  sim_.storages.push_back ({ "removable", 1, { 1, 0, 1, 0, 0 }, std::nullopt });
  sim_.storages.push_back ({ kOddStorage, kOddKind, odd_flags (), std::nullopt });
  // Deliveries wait in the queue until dispatch() is called.
  sim_.synchronous = false;
  // The simulator is reset only while the library is clean: no record, and
  // no request still owed a delivery.
  requests_.clear ();
  cancellables_.clear ();
  planned_.clear ();
  fault_struck_.reset ();
}

// --- Simulator ---------------------------------------------------------------

bool
ApiModel::injected (SimOp op, const char *function, Err *error)
{
  // The call is counted whether or not it then fails. Both kinds of injection are worked through
  // below, so a call failed by fail_next still advances the count for fail_call_at.
  sim_.calls[op]++;
  bool fail = false;
  if (sim_.fail_next[op] > 0)
    {
      sim_.fail_next[op]--;
      fail = true;
    }
  if (sim_.fail_call_at != 0)
    {
      // With fail_call_at 3 the first two calls bring the count to 1 and 2, the third makes it 3
      // and fails, and the fourth makes it 4, where it stops. A single fault has then passed,
      // while a persistent one goes on failing because 4 is greater than 3.
      if (sim_.counted_calls <= sim_.fail_call_at)
        sim_.counted_calls++;
      if (sim_.counted_calls == sim_.fail_call_at
          || (sim_.fail_call_persistent && sim_.counted_calls > sim_.fail_call_at))
        fail = true;
    }
  if (fail)
    {
      // An error that is already set is kept, and callers without an error to fill pass nullptr.
      if (error != nullptr && !*error)
        *error = sim (kSimInjected, std::string ("Injected failure of ") + function);
      // The first function struck is remembered until take_fault_struck() or a reset clears it;
      // later faults do not replace it.
      if (!fault_struck_)
        fault_struck_ = function;
    }
  return fail;
}

// Callers test this after injected(), joined by ||, so an injected fault hides this error and the
// call is counted in either case.
bool
ApiModel::not_initialised (const char *function, Err *error)
{
  if (sim_.depth > 0)
    return false;
  if (error != nullptr && !*error)
    *error = sim (kSimNotInitialised,
                  std::string (function) + " called while the storage manager is not initialised");
  return true;
}

// Initialisations nest: a success adds one to the depth and needs a sim_uninit() of its own to
// undo it.
bool
ApiModel::sim_init ()
{
  if (injected (kInit, "init_lib_storage_manager", nullptr))
    return false;
  sim_.depth++;
  return true;
}

void
ApiModel::sim_uninit ()
{
  // A failed uninitialisation leaves the depth as it was, so the simulator remains usable although
  // the caller believes it has let go.
  if (injected (kUninit, "uninit_lib_storage_manager", nullptr))
    return;
  if (sim_.depth > 0)
    sim_.depth--;
}

ApiModel::SimStorage *
ApiModel::sim_storage (const std::string &id)
{
  for (SimStorage &s : sim_.storages)
    if (s.id == id)
      return &s;
  return nullptr;
}

// An info id set through set_info_id() stands in for the storage's own id. Lookups in the
// simulator still go by the own id, while the library sees this one.
ApiModel::Info
ApiModel::info_of (const SimStorage &storage) const
{
  return { storage.info_id ? *storage.info_id : storage.id, storage.kind, storage.flags };
}

// No value means the query failed; an empty vector means it succeeded and there are no storages.
std::optional<std::vector<std::string>>
ApiModel::sim_get_all (Err *error)
{
  if (injected (kGetAll, "storage_get_all", error) || not_initialised ("storage_get_all", error))
    return std::nullopt;
  std::vector<std::string> ids;
  for (const SimStorage &s : sim_.storages)
    ids.push_back (info_of (s).storage_id);
  return ids;
}

std::optional<ApiModel::Info>
ApiModel::sim_get (const std::string &storage_id, Err *error)
{
  if (injected (kGet, "storage_get", error) || not_initialised ("storage_get", error))
    return std::nullopt;
  const SimStorage *s = sim_storage (storage_id);
  if (s == nullptr)
    {
      // Unlike injected(), this needs a valid error pointer.
      if (!*error)
        *error = sim (kSimUnknownStorage, "No storage \"" + storage_id + "\"");
      return std::nullopt;
    }
  return info_of (*s);
}

std::optional<std::size_t>
ApiModel::sim_subscribe (const std::string &storage_id, guintptr user_data, Err *error, Trace &t)
{
  if (injected (kSubscribe, "storage_subscribe", error)
      || not_initialised ("storage_subscribe", error))
    return std::nullopt;
  SimStorage *s = sim_storage (storage_id);
  if (s == nullptr)
    {
      if (!*error)
        *error = sim (kSimUnknownStorage, "No storage \"" + storage_id + "\"");
      return std::nullopt;
    }
  // The index is the subscription's identity for sim_unsubscribe(). Ended entries are marked dead
  // rather than erased, so indices already handed out keep their meaning until the simulator is
  // reset.
  std::size_t index = sim_.subscriptions.size ();
  sim_.subscriptions.push_back ({ storage_id, user_data, true });
  // With synchronous delivery this event reaches subscribe_events_cb() before subscribe() has
  // filed a record, so the callback runs but there are no status words to update yet.
  if (sim_.event_on_subscribe)
    {
      Delivery d;
      d.kind = kEventCallback;
      d.user_data = user_data;
      d.flags = s->flags;
      hand_over ({ d }, t);
    }
  return index;
}

// On failure the subscription stays live and goes on receiving events. On success, events already
// queued for it remain in the queue and are dropped at delivery, when the request is no longer
// live.
bool
ApiModel::sim_unsubscribe (std::size_t subscription, Err *error)
{
  if (injected (kUnsubscribe, "storage_unsubscribe", error)
      || not_initialised ("storage_unsubscribe", error))
    return false;
  // The library only ever ends subscriptions it holds.
  sim_.subscriptions[subscription].live = false;
  return true;
}

bool
ApiModel::check_request (const std::string &storage_id, const std::optional<std::string> &name,
                         Err *error) const
{
  // The name is listed twice because the request takes two name arguments and the application name
  // is passed for both. Names are checked before the storage is looked up, so a missing name with
  // an unknown storage reports the bad name, shown as "(null)".
  for (const std::optional<std::string> &n : { std::optional<std::string> (storage_id), name, name })
    if (!valid_name (n))
      {
        *error = sim (kSimBadName, "Bad storage id or name \"" + (n ? *n : std::string ("(null)")) + "\"");
        return false;
      }
  for (const SimStorage &s : sim_.storages)
    if (s.id == storage_id)
      return true;
  *error = sim (kSimUnknownStorage, "No storage \"" + storage_id + "\"");
  return false;
}

std::vector<ApiModel::Delivery>
ApiModel::completions (Delivery d)
{
  // One accepted request adds one to the pending count. When a duplicate is asked for, its copy is
  // marked as not counting, so the two deliveries together take off just that one.
  sim_.pending_requests++;
  std::vector<Delivery> batch;
  Delivery copy = d;
  // The copy has to be taken before d is moved into the batch.
  copy.counts_as_request = false;
  batch.push_back (std::move (d));
  if (sim_.duplicate_next)
    batch.push_back (std::move (copy));
  sim_.duplicate_next = false;
  return batch;
}

bool
ApiModel::sim_setup (const std::string &storage_id, const std::optional<std::string> &name,
                     guintptr user_data, Err *error, Trace &t)
{
  // Only these failures are reported by the call itself. An unknown storage or a bad name still
  // makes the call succeed, and the error travels in the completion.
  if (injected (kSetup, "storage_setup_async", error)
      || not_initialised ("storage_setup_async", error))
    return false;
  Delivery d;
  d.kind = kSetupCallback;
  d.user_data = user_data;
  d.counts_as_request = true;
  if (sim_.setup_completion_error)
    {
      // Moving out of an optional leaves it holding a moved-from value, so without the reset the
      // next setup would fail as well.
      d.error = std::move (sim_.setup_completion_error);
      sim_.setup_completion_error.reset ();
    }
  else
    {
      Err failure;
      // check_request() refuses a missing name, which is what allows *name to be read. Root "/r",
      // storage "internal" and name "app" give "/r/internal/app".
      if (check_request (storage_id, name, &failure))
        d.path = root_ + "/" + storage_id + "/" + *name;
      d.error = std::move (failure);
      d.success = d.error ? 0 : 1;
    }
  hand_over (completions (std::move (d)), t);
  return true;
}

bool
ApiModel::sim_release (const std::string &storage_id, const std::optional<std::string> &name,
                       guintptr user_data, int cancellable, Err *error, Trace &t)
{
  if (injected (kRelease, "storage_release_async", error)
      || not_initialised ("storage_release_async", error))
    return false;
  Delivery d;
  d.kind = kReleaseCallback;
  d.user_data = user_data;
  d.counts_as_request = true;
  // An index into cancellables_, or negative for none. It travels with the delivery because the
  // cancellation can still come while the completion is queued; deliver() looks again.
  d.cancellable = cancellable;
  if (sim_.release_completion_error)
    {
      d.error = std::move (sim_.release_completion_error);
      sim_.release_completion_error.reset ();
    }
  else
    {
      Err failure;
      // A bad name or an unknown storage takes precedence over a cancellation made before the
      // request.
      if (check_request (storage_id, name, &failure) && cancellable >= 0
          && cancellables_[cancellable].cancelled)
        failure = ErrDesc{ kGio, kGioCancelled, "Operation was cancelled" };
      d.error = std::move (failure);
    }
  hand_over (completions (std::move (d)), t);
  return true;
}

void
ApiModel::hand_over (std::vector<Delivery> batch, Trace &t)
{
  // Synchronous deliveries run their callbacks here, inside the simulator call that caused them,
  // so library methods must have their state in place before that call. Otherwise deliveries join
  // the end of the queue and keep their order.
  for (Delivery &d : batch)
    {
      if (sim_.synchronous)
        deliver (std::move (d), t);
      else
        sim_.held.push_back (std::move (d));
    }
}

void
ApiModel::deliver (Delivery d, Trace &t)
{
  // The request stops being pending before its callback runs.
  if (d.counts_as_request && sim_.pending_requests > 0)
    sim_.pending_requests--;
  switch (d.kind)
    {
    case kEventCallback:
      subscribe_events_cb (d.user_data, d.flags, t);
      break;
    case kSetupCallback:
      setup_cb (d.success, d.path, d.user_data, std::move (d.error), t);
      break;
    case kReleaseCallback:
      // A release cancelled while under way ends with the cancellation.
      if (!d.error && d.cancellable >= 0 && cancellables_[d.cancellable].cancelled)
        d.error = ErrDesc{ kGio, kGioCancelled, "Operation was cancelled" };
      release_cb (d.user_data, std::move (d.error), t);
      break;
    case kNCallbackKinds:
      break;
    }
}

guint
ApiModel::emit_storage (SimStorage &storage, Trace &t)
{
  // The batch is complete before anything is delivered, because a synchronous callback can
  // subscribe or unsubscribe and so change the list being walked. The flags are copied too: a
  // change made later does not alter an event already queued.
  std::vector<Delivery> batch;
  for (const SimSubscription &sub : sim_.subscriptions)
    if (sub.live && sub.storage_id == storage.id)
      {
        Delivery d;
        d.kind = kEventCallback;
        d.user_data = sub.user_data;
        d.flags = storage.flags;
        batch.push_back (d);
      }
  // Taken before the batch is moved away. It counts events handed over, not callbacks that ran.
  guint n = batch.size ();
  hand_over (std::move (batch), t);
  return n;
}

guint
ApiModel::emit (std::size_t storage, Trace &t)
{
  return emit_storage (sim_.storages[storage], t);
}

guint
ApiModel::change_flags (std::size_t storage, const Flags &flags, Trace &t)
{
  sim_.storages[storage].flags = flags;
  return emit_storage (sim_.storages[storage], t);
}

// Changes the flags without an event, so records keep their old status words until the next event
// for the storage is delivered.
void
ApiModel::set_flags (std::size_t storage, const Flags &flags)
{
  sim_.storages[storage].flags = flags;
}

guint
ApiModel::dispatch (guint max, Trace &t)
{
  // A max of 0 drains the queue, including deliveries that callbacks add on the way. With max 1
  // and three held, one runs and the other two stay, followed by whatever its callback queued.
  guint n = 0;
  while ((max == 0 || n < max) && !sim_.held.empty ())
    {
      Delivery d = std::move (sim_.held.front ());
      sim_.held.pop_front ();
      deliver (std::move (d), t);
      n++;
    }
  return n;
}

// k counts from 1 and starts at the next simulator call, since the counter is reset here; 0
// switches the fault off.
void
ApiModel::fail_call (guint k, bool persistent)
{
  sim_.fail_call_at = k;
  sim_.fail_call_persistent = k != 0 && persistent;
  sim_.counted_calls = 0;
}

void
ApiModel::fail_next (SimOp op)
{
  // Sets rather than adds, so arming the same operation twice still fails one call.
  sim_.fail_next[op] = 1;
}

void
ApiModel::fail_next_setup_completion (ErrDesc error)
{
  // Stays armed until a setup request is accepted, which takes it in place of the usual checks; a
  // setup call that is refused does not use it up.
  sim_.setup_completion_error = std::move (error);
}

void
ApiModel::fail_next_release_completion (ErrDesc error)
{
  sim_.release_completion_error = std::move (error);
}

void
ApiModel::clear_completion_failures ()
{
  sim_.setup_completion_error.reset ();
  sim_.release_completion_error.reset ();
}

void
ApiModel::clear_faults ()
{
  // Leaves the armed completion errors alone, which clear_completion_failures() removes, and also
  // the record of the function last struck.
  fail_call (0, false);
  for (guint &n : sim_.fail_next)
    n = 0;
}

void
ApiModel::set_info_id (std::size_t storage, std::optional<std::string> info_id)
{
  sim_.storages[storage].info_id = std::move (info_id);
}

void
ApiModel::disarm ()
{
  for (Nested &a : armed_)
    a = Nested::none;
}

int
ApiModel::new_cancellable ()
{
  // The index serves as the cancellable's identity. Entries are not removed one by one, so an
  // index stays valid until reset_simulator().
  cancellables_.push_back ({});
  return static_cast<int> (cancellables_.size () - 1);
}

// --- Registry ----------------------------------------------------------------

ApiModel::Record *
ApiModel::find_storage (const std::string &storage_id)
{
  // Records are filed under the id the storage's info gave, which may differ from the id
  // subscribed with. Several records can then share an id, and the one subscribed first is found.
  for (Record &r : records_)
    if (r.storage_id == storage_id)
      return &r;
  return nullptr;
}

const ApiModel::Record *
ApiModel::find_storage (const std::string &storage_id) const
{
  for (const Record &r : records_)
    if (r.storage_id == storage_id)
      return &r;
  return nullptr;
}

ApiModel::Record *
ApiModel::find_record (int uid)
{
  // Uids are what code keeps across a callback or a removal, where a pointer to the record might
  // no longer be good. A uid of -1 is used for no record.
  for (Record &r : records_)
    if (r.uid == uid)
      return &r;
  return nullptr;
}

const ApiModel::Record *
ApiModel::find_record (int uid) const
{
  for (const Record &r : records_)
    if (r.uid == uid)
      return &r;
  return nullptr;
}

ApiModel::Record *
ApiModel::find_subscription (guint subscription_id)
{
  for (Record &r : records_)
    if (r.subscription_id == subscription_id)
      return &r;
  return nullptr;
}

void
ApiModel::derive_status (Record &r, const Flags &f)
{
  // Words 0 and 2 are reduced to 0 or 1, while words 1 and 3 pass the raw flag on. With a = 1 and
  // the rest 0 the words are 1, 0, 1, 0; with e = 1 alone they are 1, 1, 0, 0.
  r.status[0] = (f.a != 0 || f.e != 0) ? 1 : 0;
  r.status[1] = f.e;
  r.status[2] = (f.a != 0 && f.d == 0 && f.b == 0) ? 1 : 0;
  r.status[3] = f.c;
}

void
ApiModel::deinit_storage_manager ()
{
  if (manager_initialized_)
    {
      // The mark is cleared even when the uninitialisation fails, so the next subscription
      // initialises again on top of a depth that was not lowered.
      sim_uninit ();
      manager_initialized_ = false;
    }
}

// --- The library's interface ------------------------------------------------

void
ApiModel::call (const Call &c, Trace &t)
{
  switch (c.fn)
    {
    case Fn::list: list (c, t); break;
    case Fn::subscribe: subscribe (c, t); break;
    case Fn::unsubscribe: unsubscribe (c, t); break;
    case Fn::get_status: get_status (c, t); break;
    case Fn::setup: setup (c, t); break;
    case Fn::release: release (c, t); break;
    case Fn::get_path:
    case Fn::get_storage_id:
    case Fn::get_type: accessor (c, t); break;
    }
}

void
ApiModel::list (const Call &c, Trace &t)
{
  auto result = [&] (const std::vector<std::string> &ids, const Err &error) {
    std::string text = describe (c) + " -> [";
    for (std::size_t i = 0; i < ids.size (); i++)
      text += (i ? "," : "") + ids[i];
    t.push_back ({ text + "] " + reported (c, error) });
  };
  // The listing takes an initialisation of its own, whether or not subscriptions hold one. If it
  // fails, the application name from an earlier listing is kept.
  if (!sim_init ())
    {
      result ({}, zel (0, "Failed to initate"));
      return;
    }
  // The name is replaced or dropped before the query, so the change stands for later setups and
  // releases even if the query then fails.
  Err name_error;
  switch (package_)
    {
    case Package::named: app_name_ = kAppName; break;
    case Package::bad_name: app_name_ = kBadAppName; break;
    case Package::missing:
      app_name_.reset ();
      name_error = zel (1, "Could not get a valid application name from package.conf");
      break;
    }
  Err query_error;
  auto ids = sim_get_all (&query_error);
  // Runs before the result is looked at, so that a failed query is balanced too.
  sim_uninit ();
  if (!ids)
    {
      // The query's error explains the missing list; the name's is dropped.
      result ({}, query_error);
      return;
    }
  result (*ids, name_error);
}

void
ApiModel::subscribe (const Call &c, Trace &t)
{
  Err error;
  auto fail = [&] (Err e) { t.push_back ({ describe (c) + " -> 0 " + reported (c, e) }); };
  if (!c.storage_id || !c.with_callback)
    return fail (zel (1, "Invalid argument"));
  const std::string &id = *c.storage_id;
  // A subscription under way counts: an event delivered inside it may
  // subscribe to its id again.
  if (find_storage (id) != nullptr
      || std::find (subscribing_.begin (), subscribing_.end (), id) != subscribing_.end ())
    return fail (zel (3, "Already have an active event subscription"));
  // The initialisation is shared by the subscriptions and held until the last record goes, so a
  // second subscription does not initialise again.
  if (!manager_initialized_)
    {
      if (!sim_init ())
        return fail (zel (0, "Failed to initiate"));
      manager_initialized_ = true;
    }
  subscribing_.push_back (id);
  // Takes the id off the stack on every way out, including the early returns.
  struct UnderWay {
    std::vector<std::string> &stack;
    ~UnderWay () { stack.pop_back (); }
  } under_way{ subscribing_ };

  // The request must be live before the simulator is asked, because an event delivered inside
  // sim_subscribe() is dropped unless it finds a live request.
  Request &req = requests_[c.user_data];
  req = Request ();
  req.kind = kEventCallback;
  req.storage_id = id;
  req.live = true;
  auto sub = sim_subscribe (id, c.user_data, &error, t);
  if (!sub)
    {
      requests_[c.user_data].live = false;
      return fail (error);
    }
  auto info = sim_get (id, &error);
  if (!info)
    {
      // The caller is given the error of the failed query; one from this clean-up would hide it.
      Err ignored;
      sim_unsubscribe (*sub, &ignored);
      // This subscription no longer holds the client; an outer one under
      // way still does.
      if (records_.empty () && subscribing_.size () == 1)
        deinit_storage_manager ();
      // An event queued by the subscription may still be waiting; marking the request dead makes
      // its delivery do nothing.
      requests_[c.user_data].live = false;
      return fail (error);
    }

  Record r;
  r.uid = next_record_uid_++;
  r.storage_id = info->storage_id;
  // Kinds 0 and 1 are kept and any other becomes 2, the same value that accessor() gives for an
  // invalid handle.
  r.type = info->kind <= 1 ? info->kind : 2;
  derive_status (r, info->flags);
  r.sim_subscription = *sub;
  r.cancellable = new_cancellable ();
  r.subscribe_request = c.user_data;
  requests_[c.user_data].record = r.uid;
  // The model cannot know which number the library hands out, so the trace says just "ok" and the
  // uid waits here for bind_subscription_ids().
  subscribed_records_.push_back (r.uid);
  records_.push_back (std::move (r));
  t.push_back ({ describe (c) + " -> ok -" });
}

void
ApiModel::bind_subscription_ids (const std::vector<guint> &subscription_ids)
{
  // Pairs ids with records in the order the subscriptions succeeded: after two, the ids 5 and 6 go
  // to the first and the second. A record that has ended meanwhile still uses up its id, which
  // keeps the later pairs aligned.
  for (std::size_t i = 0; i < subscribed_records_.size () && i < subscription_ids.size (); i++)
    if (Record *r = find_record (subscribed_records_[i]))
      {
        r->subscription_id = subscription_ids[i];
        requests_[r->subscribe_request].subscription_id = subscription_ids[i];
      }
  subscribed_records_.clear ();
}

void
ApiModel::unsubscribe (const Call &c, Trace &t)
{
  auto result = [&] (gboolean value, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (value) + " " + reported (c, e) });
  };
  // Zero is refused before the lookup, so it cannot match a record that has no id bound yet.
  Record *r = c.subscription_id != 0 ? find_subscription (c.subscription_id) : nullptr;
  if (r == nullptr)
    return result (FALSE, zel (1, "Failed to unsubscribe, no storage matching subscription id found!"));
  // A running subscription callback keeps its storage id, a running setup
  // callback its handle.
  if (requests_[r->subscribe_request].running > 0 || r->setup_callbacks > 0)
    return result (FALSE, zel (4, "Failed to unsubscribe, subscribe action in progress."));
  bool cancelled = false;
  if (r->release_state == ReleaseState::requested)
    {
      // Cancelling comes before the simulator is asked. If the unsubscription then fails, the
      // record is left idle, and the release's completion still reaches its callback, with the
      // cancellation as its error, unless a newer release has replaced it.
      cancellables_[r->cancellable].cancelled = true;
      r->release_state = ReleaseState::idle;
      cancelled = true;
    }
  else if (r->release_state == ReleaseState::running)
    return result (FALSE, zel (4, "Failed to unsubscribe, release of storage in progress."));

  Err error;
  if (!sim_unsubscribe (r->sim_subscription, &error))
    {
      // Later releases get a cancellable of their own, not the cancelled one.
      if (cancelled)
        r->cancellable = new_cancellable ();
      return result (FALSE, error);
    }
  requests_[r->subscribe_request].live = false;
  // Copied out because r points into the record that is about to be removed.
  int uid = r->uid;
  records_.remove_if ([uid] (const Record &x) { return x.uid == uid; });
  // A subscription still under way relies on the initialisation although it has no record yet, so
  // it must keep the client alive.
  if (records_.empty () && subscribing_.empty ())
    deinit_storage_manager ();
  // The value is traced as a number, so it has to be exactly what the simulator answers for true
  // and not just TRUE.
  result (sim_.true_value, std::nullopt);
}

void
ApiModel::get_status (const Call &c, Trace &t)
{
  auto result = [&] (guint32 word, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (word) + " " + reported (c, e) });
  };
  if (!c.storage_id)
    return result (0, zel (1, "Invalid argument"));
  // The storage is looked up before the event is checked, so an unknown storage with a bad event
  // reports the storage.
  const Record *r = find_storage (*c.storage_id);
  if (r == nullptr)
    return result (0, zel (0, "Failed to get event status"));
  // The unsigned cast lets one comparison catch negative events too: -1 becomes 4294967295, which
  // is above 3.
  auto word = static_cast<guint> (c.event);
  if (word > 3)
    return result (0, zel (1, "Invalid ZELStorageStatusEventId argument"));
  result (r->status[word], std::nullopt);
}

void
ApiModel::setup (const Call &c, Trace &t)
{
  auto result = [&] (gboolean value, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (value) + " " + reported (c, e) });
  };
  if (!c.storage_id)
    return result (FALSE, zel (1, "Invalid argument"));
  Record *r = find_storage (*c.storage_id);
  if (r == nullptr)
    return result (FALSE, zel (0, "Failed to setup storage"));
  // A setup_request of 0 means not set up, so the user data given to a setup must not be 0.
  if (r->setup_request != 0)
    return result (FALSE, zel (5, "Storage already setup for use."));

  // The storage counts as set up from here, whatever the storage manager
  // answers; the request is the record's before the storage manager is
  // asked, so that a completion inside the call counts as current.
  Request &req = requests_[c.user_data];
  req = Request ();
  req.kind = kSetupCallback;
  req.with_callback = c.with_callback;
  req.storage_id = *c.storage_id;
  req.record = r->uid;
  req.subscription_id = r->subscription_id;
  req.owed = true;
  r->setup_request = c.user_data;

  Err error;
  if (!sim_setup (*c.storage_id, app_name_, c.user_data, &error, t))
    {
      // No completion is expected any more, but setup_request stays. A second try is therefore
      // refused as already set up until a release of the record ends without an error.
      requests_[c.user_data].owed = false;
      return result (FALSE, error);
    }
  result (sim_.true_value, std::nullopt);
}

void
ApiModel::release (const Call &c, Trace &t)
{
  auto result = [&] (gboolean value, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (value) + " " + reported (c, e) });
  };
  // The handle is resolved through the record's uid, so NULL and the handle of an ended
  // subscription both count as an invalid argument.
  Record *r = find_record (c.record);
  if (r == nullptr)
    return result (FALSE, zel (1, "Invalid argument"));
  if (r->release_state != ReleaseState::idle)
    return result (FALSE, zel (0, "Releasing storage is already in progress"));

  Request &req = requests_[c.user_data];
  req = Request ();
  req.kind = kReleaseCallback;
  req.with_callback = c.with_callback;
  req.storage_id = r->storage_id;
  req.record = r->uid;
  req.subscription_id = r->subscription_id;
  req.owed = true;
  // The request keeps the cancellable it was made with, as unsubscribe() may give the record a new
  // one afterwards.
  req.cancellable = r->cancellable;
  r->release_state = ReleaseState::requested;
  r->release_request = c.user_data;

  Err error;
  std::string storage_id = r->storage_id;
  if (!sim_release (storage_id, app_name_, c.user_data, req.cancellable, &error, t))
    {
      // No completion will come; the release stays requested.
      requests_[c.user_data].owed = false;
      return result (FALSE, error);
    }
  result (sim_.true_value, std::nullopt);
}

void
ApiModel::accessor (const Call &c, Trace &t)
{
  const Record *r = find_record (c.record);
  std::string value;
  Err error;
  if (r == nullptr)
    {
      error = zel (1, "Invalid argument");
      // An invalid handle yields the undefined type for get_type and NULL for the two string
      // accessors.
      value = c.fn == Fn::get_type ? "2" : "NULL";
    }
  else if (c.fn == Fn::get_path)
    value = quoted (r->path);
  else if (c.fn == Fn::get_storage_id)
    value = quoted (r->storage_id);
  else
    value = std::to_string (r->type);
  t.push_back ({ describe (c) + " -> " + value + " " + reported (c, error) });
}

// --- Deliveries ------------------------------------------------------------

void
ApiModel::subscribe_events_cb (guintptr user_data, const Flags &flags, Trace &t)
{
  auto it = requests_.find (user_data);
  if (it == requests_.end () || it->second.kind != kEventCallback || !it->second.live)
    return;  // the subscription has ended
  Request &req = it->second;
  // The record is looked up by the id the application subscribed with.
  if (Record *r = find_storage (req.storage_id))
    derive_status (*r, flags);
  // While this is above zero, unsubscribe() refuses to end the subscription, including when the
  // callback itself asks for it.
  req.running++;
  t.push_back ({ "event_cb(" + quoted (req.storage_id) + ", ud=" + number (user_data) + ", -)" });
  nested (kEventCallback, user_data, req, -1, t);
  req.running--;
}

void
ApiModel::setup_cb (guint32 success, const std::optional<std::string> &path, guintptr user_data,
                    Err error, Trace &t)
{
  auto it = requests_.find (user_data);
  if (it == requests_.end () || it->second.kind != kSetupCallback || !it->second.owed)
    return;  // not a completion this request is owed
  Request &req = it->second;
  // Clearing this first makes a duplicate completion fall out at the test above, even one
  // delivered while the callback runs.
  req.owed = false;
  int storage = -1;
  if (!error && success != 0)
    {
      Record *r = find_record (req.record);
      // The record must still be waiting for this very request. If it was unsubscribed, or a
      // release let the setup go and another took its place, a successful completion turns into
      // "Storage not found" and no handle is given.
      if (r != nullptr && r->setup_request == user_data)
        {
          storage = r->uid;
          r->path = path;
        }
      else
        error = zel (5, "Storage not found");
    }
  // Without a callback there is nothing to trace, but the path has already been stored in the
  // record.
  if (!req.with_callback)
    return;
  Entry e{ "setup_cb(" + std::string (storage >= 0 ? "H" : "NULL") + ", ud=" + number (user_data) + ", "
           + describe (error) + ")" };
  e.has_handle = true;
  e.record = storage;
  t.push_back (e);
  // The handle stays valid while the callback runs: the record cannot be
  // unsubscribed meanwhile.
  if (Record *r = find_record (storage))
    r->setup_callbacks++;
  nested (kSetupCallback, user_data, req, storage, t);
  if (Record *r = find_record (storage))
    r->setup_callbacks--;
}

void
ApiModel::release_cb (guintptr user_data, Err error, Trace &t)
{
  auto it = requests_.find (user_data);
  if (it == requests_.end () || it->second.kind != kReleaseCallback || !it->second.owed)
    return;
  Request &req = it->second;
  // Cleared even if the completion is dropped just below, so a duplicate of it is ignored as well.
  req.owed = false;
  Record *r = find_record (req.record);
  // A completion that is no longer its record's current release is dropped.
  if (r == nullptr || r->release_request != user_data)
    return;
  // In this state a further release and an unsubscription are both refused, which keeps the record
  // in place during the callback.
  r->release_state = ReleaseState::running;
  const int uid = r->uid;
  const bool failed = error.has_value ();
  // Only the setup this release ends is let go: a release made without a
  // setup may see one requested from inside its callback.
  const auto released = r->setup_request;
  if (req.with_callback)
    {
      t.push_back ({ "release_cb(ud=" + number (user_data) + ", " + describe (error) + ")" });
      nested (kReleaseCallback, user_data, req, uid, t);
    }
  // The record cannot have gone: unsubscription is refused while it runs.
  r = find_record (uid);
  // A failed release leaves the storage set up. For a release made with no setup, released is 0;
  // if its callback then requests a setup with user data 9, 9 differs from 0 and that setup
  // survives. The stored path is not cleared either way.
  if (!failed && r->setup_request == released)
    r->setup_request = 0;
  // Reached after a failure too, so the release can be requested again.
  r->release_state = ReleaseState::idle;
}

void
ApiModel::nested (CallbackKind kind, guintptr callback_user_data, const Request &request,
                  int callback_record, Trace &t)
{
  Nested action = armed_[kind];
  if (action == Nested::none)
    return;
  // Disarmed before the call is made: the nested call can lead to another callback of the same
  // kind, which would otherwise repeat the action without end.
  armed_[kind] = Nested::none;

  PlannedCall p;
  p.kind = kind;
  p.callback_user_data = callback_user_data;
  Call &c = p.call;
  // Nested calls draw their user data from a counter of their own, as it is the key of the request
  // they create.
  c.user_data = next_nested_ud_++;
  // The handle the callback knows: the one it was given, or the one its
  // release was asked for.
  auto own_handle = [&] {
    // An event callback is given no handle, so for that kind the call keeps its default record and
    // handle.
    if (kind == kSetupCallback)
      {
        c.record = callback_record;
        p.handle_from = HandleFrom::callback_argument;
      }
    else if (kind == kReleaseCallback)
      {
        c.record = request.record;
        p.handle_from = HandleFrom::release_request;
      }
  };
  switch (action)
    {
    case Nested::unsubscribe_own:
      c.fn = Fn::unsubscribe;
      c.subscription_id = request.subscription_id;
      break;
    case Nested::get_status_own:
      c.fn = Fn::get_status;
      c.storage_id = request.storage_id;
      break;
    case Nested::setup_own:
      c.fn = Fn::setup;
      c.storage_id = request.storage_id;
      break;
    case Nested::release_own:
      c.fn = Fn::release;
      own_handle ();
      break;
    case Nested::get_path_own:
      c.fn = Fn::get_path;
      own_handle ();
      break;
    case Nested::subscribe_own:
      c.fn = Fn::subscribe;
      c.storage_id = request.storage_id;
      break;
    case Nested::none:
    case Nested::n_actions:
      return;
    }
  // Stored before the call runs, so that a call nested deeper comes after the one that led to it.
  planned_.push_back (p);
  call (c, t);
}

// --- What the interpreter reads --------------------------------------------

std::vector<ApiModel::RecordView>
ApiModel::records () const
{
  std::vector<RecordView> out;
  for (const Record &r : records_)
    out.push_back ({ r.uid, r.storage_id, r.subscription_id, r.setup_request != 0 });
  return out;
}

bool
ApiModel::record_exists (int uid) const
{
  return find_record (uid) != nullptr;
}

std::optional<std::array<guint32, 4>>
ApiModel::status_words (const std::string &storage_id) const
{
  const Record *r = find_storage (storage_id);
  if (r == nullptr)
    return std::nullopt;
  return std::array<guint32, 4>{ r->status[0], r->status[1], r->status[2], r->status[3] };
}

ApiModel::HandleView
ApiModel::handle_view (int uid) const
{
  // The uid must belong to an existing record, which record_exists() tells; the result is read
  // through the pointer without a test.
  const Record *r = find_record (uid);
  return { r->path, r->storage_id, r->type };
}

guint
ApiModel::live_subscriptions () const
{
  guint n = 0;
  for (const SimSubscription &s : sim_.subscriptions)
    n += s.live ? 1 : 0;
  return n;
}

std::optional<std::string>
ApiModel::take_fault_struck ()
{
  auto f = std::move (fault_struck_);
  // A moved-from optional still counts as holding a value, so it must be emptied for the next
  // fault to be noted.
  fault_struck_.reset ();
  return f;
}

std::deque<PlannedCall>
ApiModel::take_planned ()
{
  std::deque<PlannedCall> p;
  // Swapping with an empty queue hands over the calls planned so far and leaves none behind for
  // the next reader.
  p.swap (planned_);
  return p;
}

}  // namespace zel_model
