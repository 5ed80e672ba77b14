/*
 * Predicts, as text entries in a Trace, how a storage library answers its calls and which
 * callbacks it runs. call() passes a Call to one handler, which checks the arguments, updates
 * records_ and requests_, drives the simulator sim_ and appends the result entry last. The
 * simulator delivers back through subscribe_events_cb, setup_cb and release_cb, possibly inside
 * the call that caused the delivery, so those callback entries precede that call's own result.
 * Handlers therefore store their state before entering the simulator. Requests are keyed by user
 * data, which must not be reused while a request still needs it. A callback with an armed action
 * makes one further call through nested().
 */
#include "library_model.h"

#include "messages.h"

#include <algorithm>
#include <utility>

namespace zel_model {

using namespace zel_test;

namespace {

std::string
quoted (const std::optional<std::string> &s)
{
  // An absent string prints as NULL without quotes, so it cannot be confused with a string whose
  // text is NULL, which prints with them.
  return s ? "\"" + *s + "\"" : std::string ("NULL");
}

std::string
number (guint64 n)
{
  return std::to_string (n);
}

}  // namespace

namespace {

// The error as the caller sees it: nothing without an error location.
std::string
reported (const Call &c, const Err &error)
{
  return c.no_error_location ? std::string ("-") : describe (error);
}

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
  // Handles are reduced to H or NULL, so neither the model's uid nor the library's pointer enters
  // the text and both sides can produce the same entry.
  const std::string handle = c.record >= 0 || c.handle != nullptr ? "H" : "NULL";
  const std::string cb = c.with_callback ? "cb" : "NULL";
  const std::string ud = "ud=" + number (c.user_data);
  return describe_call (c, handle, cb, ud) + (c.no_error_location ? " [no error location]" : "");
}

// sim_ is the first member, so the rest of this object is not constructed yet while it receives
// *this; its constructor can keep the reference but must not deliver through it.
LibraryModel::LibraryModel (std::string root) : sim_ (std::move (root), *this) {}

void
LibraryModel::reset_simulator ()
{
  sim_.reset ();
  // The simulator is reset only while the library is clean: no record, and
  // no request still owed a delivery.
  requests_.clear ();
  // Predictions not yet taken are dropped with their requests. The uid counter, the application
  // name and the armed actions are left alone here.
  planned_.clear ();
}

// --- Registry ----------------------------------------------------------------

LibraryModel::Record *
LibraryModel::find_storage (const std::string &storage_id)
{
  // Compares the id the storage info carried, which may differ from the one passed to subscribe.
  // Should two records share an id, the older subscription wins, as records_ is in subscription
  // order.
  for (Record &r : records_)
    if (r.storage_id == storage_id)
      return &r;
  return nullptr;
}

const LibraryModel::Record *
LibraryModel::find_storage (const std::string &storage_id) const
{
  for (const Record &r : records_)
    if (r.storage_id == storage_id)
      return &r;
  return nullptr;
}

LibraryModel::Record *
LibraryModel::find_record (int uid)
{
  for (Record &r : records_)
    if (r.uid == uid)
      return &r;
  return nullptr;
}

const LibraryModel::Record *
LibraryModel::find_record (int uid) const
{
  for (const Record &r : records_)
    if (r.uid == uid)
      return &r;
  return nullptr;
}

LibraryModel::Record *
LibraryModel::find_subscription (guint subscription_id)
{
  // Records not yet bound still hold id 0, so 0 would match one of them; unsubscribe filters it
  // out first.
  for (Record &r : records_)
    if (r.subscription_id == subscription_id)
      return &r;
  return nullptr;
}

void
LibraryModel::derive_status (Record &r, const Flags &f)
{
  // The first and third words are derived, the others copied. With a=1, b=0, d=0, e=0 the words
  // are 1, 0, 1, c; changing b to 1 turns the third into 0, and a=0 with e=1 gives 1, 1, 0, c.
  r.status[0] = (f.a != 0 || f.e != 0) ? 1 : 0;
  r.status[1] = f.e;
  r.status[2] = (f.a != 0 && f.d == 0 && f.b == 0) ? 1 : 0;
  r.status[3] = f.c;
}

void
LibraryModel::deinit_storage_manager ()
{
  // The flag pairs this uninit with the one init that subscribe made, so calling this with nothing
  // held does nothing. list pairs its own init and uninit and does not touch the flag.
  if (manager_initialized_)
    {
      sim_.uninit ();
      manager_initialized_ = false;
    }
}

// --- The library's interface ------------------------------------------------

void
LibraryModel::call (const Call &c, Trace &t)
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
LibraryModel::list (const Call &c, Trace &t)
{
  auto result = [&] (const std::vector<std::string> &ids, const Err &error) {
    std::string text = describe (c) + " -> [";
    for (std::size_t i = 0; i < ids.size (); i++)
      text += (i ? "," : "") + ids[i];
    t.push_back ({ text + "] " + reported (c, error) });
  };
  if (!sim_.init ())
    {
      result ({}, library_error (ZEL_STORAGE_ERROR_FAILED, kListInitFailed));
      return;
    }
  Err name_error;
  // Kept beyond this call because setup and release pass it on. It stays empty until a list gets
  // past init, and a later list whose init fails leaves the earlier name in place.
  app_name_ = sim_.app_name ();
  if (!app_name_)
    name_error = library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kNoAppName);
  Err query_error;
  auto ids = sim_.get_all (&query_error);
  sim_.uninit ();
  if (!ids)
    {
      // The query's error explains the missing list; the name's is dropped.
      result ({}, query_error);
      return;
    }
  // A missing application name does not withhold the list: the ids are returned together with the
  // name's error.
  result (*ids, name_error);
}

void
LibraryModel::subscribe (const Call &c, Trace &t)
{
  Err error;
  auto fail = [&] (Err e) { t.push_back ({ describe (c) + " -> 0 " + reported (c, e) }); };
  if (!c.storage_id || !c.with_callback)
    return fail (library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument));
  const std::string &id = *c.storage_id;
  // A subscription under way counts: an event delivered inside it may
  // subscribe to its id again.
  if (find_storage (id) != nullptr
      || std::find (subscribing_.begin (), subscribing_.end (), id) != subscribing_.end ())
    return fail (library_error (ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED, kAlreadySubscribed));
  // Initialised by the first subscription and then shared. If init fails the flag stays false, so
  // the next subscribe tries again.
  if (!manager_initialized_)
    {
      if (!sim_.init ())
        return fail (library_error (ZEL_STORAGE_ERROR_FAILED, kInitFailed));
      manager_initialized_ = true;
    }
  // Pushed before the simulator is entered, since an event delivered in there may call subscribe
  // again. The guard below pops it on each return path; nested subscriptions end innermost first,
  // so the last element is this call's own.
  subscribing_.push_back (id);
  struct UnderWay {
    std::vector<std::string> &stack;
    ~UnderWay () { stack.pop_back (); }
  } under_way{ subscribing_ };

  // Filled in before sim_.subscribe because an event delivered inside it is looked up here by user
  // data and ignored unless live. Assigning a fresh Request clears what an earlier use of the same
  // key left.
  Request &req = requests_[c.user_data];
  req = Request ();
  req.kind = kEventCallback;
  req.storage_id = id;
  req.live = true;
  auto sub = sim_.subscribe (id, c.user_data, &error, t);
  if (!sub)
    {
      // Events that still arrive for this user data are ignored from here on. The client
      // initialisation stays held on this path.
      requests_[c.user_data].live = false;
      return fail (error);
    }
  // The record's id, type and first status words come from this query, made after subscribing. An
  // event delivered during sim_.subscribe still runs its callback, but this call has no record yet
  // whose status it could update.
  auto info = sim_.get (id, &error);
  if (!info)
    {
      // The caller must see why the query failed, so an error from undoing the subscription goes
      // to a separate variable and is dropped.
      Err ignored;
      sim_.unsubscribe (*sub, &ignored);
      // This subscription no longer holds the client; an outer one under
      // way still does.
      if (records_.empty () && subscribing_.size () == 1)
        deinit_storage_manager ();
      requests_[c.user_data].live = false;
      return fail (error);
    }

  Record r;
  r.uid = next_record_uid_++;
  r.storage_id = info->storage_id;
  // Kinds 0 and 1 pass through and larger ones collapse to 2, so a kind of 5 is reported as 2.
  r.type = info->kind <= 1 ? info->kind : 2;
  derive_status (r, info->flags);
  r.sim_subscription = *sub;
  r.cancellable = sim_.new_cancellable ();
  r.subscribe_request = c.user_data;
  requests_[c.user_data].record = r.uid;
  subscribed_records_.push_back (r.uid);
  records_.push_back (std::move (r));
  // The entry says ok and not an id: the library chooses the id, and bind_subscription_ids
  // supplies it afterwards.
  t.push_back ({ describe (c) + " -> ok -" });
}

void
LibraryModel::bind_subscription_ids (const std::vector<guint> &subscription_ids)
{
  // Pairs by position: with records 4 and 5 waiting and ids 10 and 11 returned, record 4 gets 10
  // and record 5 gets 11. A vanished record still uses up its position, and surplus entries on
  // either side are ignored.
  for (std::size_t i = 0; i < subscribed_records_.size () && i < subscription_ids.size (); i++)
    if (Record *r = find_record (subscribed_records_[i]))
      {
        r->subscription_id = subscription_ids[i];
        // The request needs the id too, since an event callback armed with unsubscribe_own reads
        // it from there.
        requests_[r->subscribe_request].subscription_id = subscription_ids[i];
      }
  subscribed_records_.clear ();
}

void
LibraryModel::unsubscribe (const Call &c, Trace &t)
{
  auto result = [&] (gboolean value, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (value) + " " + reported (c, e) });
  };
  // Id 0 means no subscription and is also what an unbound record holds, so it must not reach the
  // search.
  Record *r = c.subscription_id != 0 ? find_subscription (c.subscription_id) : nullptr;
  if (r == nullptr)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kUnknownSubscription));
  // A running subscription callback keeps its storage id, a running setup
  // callback its handle.
  if (requests_[r->subscribe_request].running > 0 || r->setup_callbacks > 0)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_BUSY, kEventRunning));
  bool cancelled = false;
  if (r->release_state == ReleaseState::requested)
    {
      // A release that was asked for but has not completed does not block unsubscription; it is
      // cancelled. The state goes back to idle even if the unsubscription then fails, so a new
      // release is accepted afterwards.
      sim_.cancel (r->cancellable);
      r->release_state = ReleaseState::idle;
      cancelled = true;
    }
  else if (r->release_state == ReleaseState::running)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_BUSY, kReleaseRunning));

  Err error;
  if (!sim_.unsubscribe (r->sim_subscription, &error))
    {
      // Later releases get a cancellable of their own, not the cancelled one.
      if (cancelled)
        r->cancellable = sim_.new_cancellable ();
      return result (FALSE, error);
    }
  // The request entry stays in the map after its record is erased. Late events find it no longer
  // live, and late completions find no record for their uid.
  requests_[r->subscribe_request].live = false;
  // The uid is copied because remove_if destroys the record that r points to; r must not be used
  // after it.
  int uid = r->uid;
  records_.remove_if ([uid] (const Record &x) { return x.uid == uid; });
  // An unsubscribe made from an event inside a running subscribe may empty the registry, but that
  // outer call still needs the client.
  if (records_.empty () && subscribing_.empty ())
    deinit_storage_manager ();
  // Success is reported with the value the simulator uses for true, which callers must not assume
  // to be 1.
  result (sim_.true_value (), std::nullopt);
}

void
LibraryModel::get_status (const Call &c, Trace &t)
{
  auto result = [&] (guint32 word, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (word) + " " + reported (c, e) });
  };
  if (!c.storage_id)
    return result (0, library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument));
  const Record *r = find_storage (*c.storage_id);
  if (r == nullptr)
    return result (0, library_error (ZEL_STORAGE_ERROR_FAILED, kStatusFailed));
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and fails like 4
  // does. An unknown storage is answered before this, so it wins over a bad event.
  auto word = static_cast<guint> (c.event);
  if (word > 3)
    return result (0, library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidEventId));
  result (r->status[word], std::nullopt);
}

void
LibraryModel::setup (const Call &c, Trace &t)
{
  auto result = [&] (gboolean value, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (value) + " " + reported (c, e) });
  };
  if (!c.storage_id)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument));
  Record *r = find_storage (*c.storage_id);
  if (r == nullptr)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_FAILED, kSetupFailed));
  // Zero stands for not set up, so a setup must carry non-zero user data, or a second one would
  // not be refused here.
  if (r->setup_request != 0)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));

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
  if (!sim_.setup (*c.storage_id, app_name_, c.user_data, &error, t))
    {
      // Only the completion is called off. setup_request stays, so another setup answers
      // kAlreadySetUp until a successful release clears it.
      requests_[c.user_data].owed = false;
      return result (FALSE, error);
    }
  result (sim_.true_value (), std::nullopt);
}

void
LibraryModel::release (const Call &c, Trace &t)
{
  auto result = [&] (gboolean value, const Err &e) {
    t.push_back ({ describe (c) + " -> " + std::to_string (value) + " " + reported (c, e) });
  };
  Record *r = find_record (c.record);
  if (r == nullptr)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument));
  // Covers both requested and running, so a release made from inside the record's own release
  // callback is refused as well.
  if (r->release_state != ReleaseState::idle)
    return result (FALSE, library_error (ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress));

  Request &req = requests_[c.user_data];
  req = Request ();
  req.kind = kReleaseCallback;
  req.with_callback = c.with_callback;
  req.storage_id = r->storage_id;
  req.record = r->uid;
  req.subscription_id = r->subscription_id;
  req.owed = true;
  req.cancellable = r->cancellable;
  // Must precede sim_.release: a synchronous completion sets the state back to idle inside that
  // call, and setting it afterwards would leave a finished release marked as requested.
  r->release_state = ReleaseState::requested;
  r->release_request = c.user_data;

  Err error;
  // A delivery inside sim_.release may run a nested call; the copy keeps the id argument valid
  // whatever that call does to the record.
  std::string storage_id = r->storage_id;
  if (!sim_.release (storage_id, app_name_, c.user_data, req.cancellable, &error, t))
    {
      // No completion will come; the release stays requested.
      requests_[c.user_data].owed = false;
      // Later releases of this record answer kReleaseInProgress until an unsubscribe cancels this
      // one.
      return result (FALSE, error);
    }
  result (sim_.true_value (), std::nullopt);
}

void
LibraryModel::accessor (const Call &c, Trace &t)
{
  const Record *r = find_record (c.record);
  std::string value;
  Err error;
  if (r == nullptr)
    {
      error = library_error (ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument);
      // With no record, get_type answers 2, the same number that stands for other kinds. get_path
      // can also give NULL for a live record before a successful setup; there the error is empty.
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

void
LibraryModel::disarm ()
{
  for (Nested &a : armed_)
    a = Nested::none;
}

// --- Deliveries ------------------------------------------------------------

void
LibraryModel::subscribe_events_cb (guintptr user_data, const Flags &flags, Trace &t)
{
  auto it = requests_.find (user_data);
  if (it == requests_.end () || it->second.kind != kEventCallback || !it->second.live)
    return;  // the subscription has ended
  // The reference outlives the iterator: a nested call may insert into requests_ and rehash it,
  // which invalidates iterators but not references to elements.
  Request &req = it->second;
  // The record is looked up by the id the application subscribed with.
  if (Record *r = find_storage (req.storage_id))
    derive_status (*r, flags);
  // Status is updated first, so a nested get_status sees the new flags. While the count is above
  // zero, unsubscribe answers kEventRunning; a count rather than a flag keeps this right if event
  // callbacks overlap.
  req.running++;
  t.push_back ({ "event_cb(" + quoted (req.storage_id) + ", ud=" + number (user_data) + ", -)" });
  nested (kEventCallback, user_data, req, -1, t);
  req.running--;
}

void
LibraryModel::setup_cb (guint32 success, const std::optional<std::string> &path, guintptr user_data,
                    Err error, Trace &t)
{
  auto it = requests_.find (user_data);
  if (it == requests_.end () || it->second.kind != kSetupCallback || !it->second.owed)
    return;  // not a completion this request is owed
  Request &req = it->second;
  // Cleared before anything else runs, so a repeated completion for the same user data is dropped.
  req.owed = false;
  int storage = -1;
  if (!error && success != 0)
    {
      // A success counts only if the record still belongs to this setup. If setup 5 is followed by
      // a successful release before its completion arrives, setup_request is 0, not 5: the
      // callback gets a NULL handle and kNotFound, and the path is not stored.
      Record *r = find_record (req.record);
      if (r != nullptr && r->setup_request == user_data)
        {
          storage = r->uid;
          r->path = path;
        }
      else
        error = library_error (ZEL_STORAGE_ERROR_SETUP, kNotFound);
    }
  // The path has been stored by now, so a setup without a callback still changes what get_path
  // answers.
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
LibraryModel::release_cb (guintptr user_data, Err error, Trace &t)
{
  auto it = requests_.find (user_data);
  if (it == requests_.end () || it->second.kind != kReleaseCallback || !it->second.owed)
    return;
  Request &req = it->second;
  req.owed = false;
  Record *r = find_record (req.record);
  // A completion that is no longer its record's current release is dropped.
  if (r == nullptr || r->release_request != user_data)
    return;
  // While this state holds, a nested release answers kReleaseInProgress and a nested unsubscribe
  // kReleaseRunning.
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
  // A failed release leaves the storage set up. The path is not reset in either case, so get_path
  // keeps answering it.
  if (!failed && r->setup_request == released)
    r->setup_request = 0;
  r->release_state = ReleaseState::idle;
}

void
LibraryModel::nested (CallbackKind kind, guintptr callback_user_data, const Request &request,
                  int callback_record, Trace &t)
{
  Nested action = armed_[kind];
  if (action == Nested::none)
    return;
  // Disarmed before the call, so a callback of the same kind that the nested call triggers does
  // not repeat the action endlessly.
  armed_[kind] = Nested::none;

  PlannedCall p{ kind, callback_user_data, Call (), HandleFrom::none };
  Call &c = p.call;
  // Each nested call takes the next number, so its request does not overwrite the entry of the
  // callback it runs in.
  c.user_data = next_nested_ud_++;
  // The handle the callback knows: the one it was given, or the one its
  // release was asked for.
  auto own_handle = [&] {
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
      // Still 0 if the event arrives before the id is bound, for instance inside its own
      // subscribe; the nested call then answers kUnknownSubscription.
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
      // An event callback has no handle to offer, so record stays -1 and the call is predicted to
      // fail with kInvalidArgument.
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
  // Queued before call() because that call may deliver further callbacks which plan calls of their
  // own; the queue thus follows the order in which the nested calls begin.
  planned_.push_back (p);
  call (c, t);
}

// --- What the interpreter reads --------------------------------------------

std::vector<LibraryModel::RecordView>
LibraryModel::records () const
{
  std::vector<RecordView> out;
  for (const Record &r : records_)
    out.push_back ({ r.uid, r.storage_id, r.subscription_id, r.setup_request != 0 });
  return out;
}

bool
LibraryModel::record_exists (int uid) const
{
  return find_record (uid) != nullptr;
}

std::optional<std::array<guint32, 4>>
LibraryModel::status_words (const std::string &storage_id) const
{
  const Record *r = find_storage (storage_id);
  if (r == nullptr)
    return std::nullopt;
  return std::array<guint32, 4>{ r->status[0], r->status[1], r->status[2], r->status[3] };
}

LibraryModel::HandleView
LibraryModel::handle_view (int uid) const
{
  // The uid must name a live record, as the result is used without a check; record_exists tells
  // beforehand.
  const Record *r = find_record (uid);
  return { r->path, r->storage_id, r->type };
}

std::deque<PlannedCall>
LibraryModel::take_planned ()
{
  std::deque<PlannedCall> p;
  // Swapping hands over the queue and leaves planned_ empty, so a prediction is taken once.
  p.swap (planned_);
  return p;
}

}  // namespace zel_model
