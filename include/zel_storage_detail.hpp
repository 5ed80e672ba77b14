// The machinery behind zel_storage.hpp, which includes this header after
// its public types; it is not to be included by itself, and nothing here
// is interface.
//
// How it hangs together.  The library is handed tokens, never pointers:
// its callbacks find the live state of a subscription or request in a
// table, so a callback that comes when nobody waits for it any more finds
// nothing.  What runs in a GMainContext is queued there as a source that
// holds no reference to the context, so that a context dropped by its
// owner is finalised and takes what was queued with it.  A subscription
// that could not be ended is owed an end, retried from its context or at
// the next call into the interface.
#ifndef ZEL_STORAGE_DETAIL_HPP
#define ZEL_STORAGE_DETAIL_HPP

#if !defined(ZEL_STORAGE_HPP)
#  error "Include <zel_storage.hpp>, not <zel_storage_detail.hpp>."
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

namespace zel {
namespace storage {
namespace detail {

// --- Process-wide state ------------------------------------------------

// An object that lives until the process ends: the storage manager may
// deliver on its own threads while static destructors run.
template <typename T>
T &
immortal ()
{
  alignas (T) static unsigned char storage[sizeof (T)];
  static T *object = ::new (storage) T ();
  return *object;
}

// The live states that the library's callbacks reach by token.
template <typename T>
class Table {
 public:
  std::uintptr_t
  add (std::shared_ptr<T> state)
  {
    std::lock_guard<std::mutex> hold (mutex_);
    std::uintptr_t token = next_++;
    live_.emplace (token, std::move (state));
    return token;
  }

  std::shared_ptr<T>
  find (std::uintptr_t token)
  {
    std::lock_guard<std::mutex> hold (mutex_);
    auto it = live_.find (token);
    return it == live_.end () ? nullptr : it->second;
  }

  std::shared_ptr<T>
  take (std::uintptr_t token)
  {
    std::lock_guard<std::mutex> hold (mutex_);
    auto it = live_.find (token);
    if (it == live_.end ())
      return nullptr;
    std::shared_ptr<T> state = std::move (it->second);
    live_.erase (it);
    return state;
  }

  bool
  contains (std::uintptr_t token)
  {
    std::lock_guard<std::mutex> hold (mutex_);
    return live_.count (token) != 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<T>> live_;
  std::uintptr_t next_ = 1;  // 0 would be a NULL user data
};

template <typename T>
Table<T> &
table ()
{
  return immortal<Table<T>> ();
}

inline gpointer
to_user_data (std::uintptr_t token) noexcept
{
  return reinterpret_cast<gpointer> (token);
}

inline std::uintptr_t
to_token (gpointer user_data) noexcept
{
  return reinterpret_cast<std::uintptr_t> (user_data);
}

// --- Where a thread is -----------------------------------------------------

// How deep this thread is in the library's callbacks into this interface.
// Inside one the thread may hold the library's lock (a synchronous
// delivery within a call), so nothing there waits for another thread, and
// a refusal to unsubscribe met there may be that very callback's.
inline int &
delivery_depth () noexcept
{
  static thread_local int depth = 0;
  return depth;
}

// How deep this thread is in calls into this interface.
inline int &
call_depth () noexcept
{
  static thread_local int depth = 0;
  return depth;
}

inline void retry_owed_ends () noexcept;

// One call into the interface, by the application or by a callback of the
// library.  The outermost one on a thread first retries the ends that
// subscriptions are owed; nested ones do not, since their thread may be in
// the middle of a library call.
class Call {
 public:
  Call () noexcept
  {
    if (call_depth ()++ == 0)
      retry_owed_ends ();
  }
  ~Call () { call_depth ()--; }
  Call (const Call &) = delete;
  Call &operator= (const Call &) = delete;
};

// One callback of the library into this interface, running on this thread.
// The depth counts before the call's retries, which may destroy handlers
// and so run application code.
class DeliveryScope {
 public:
  DeliveryScope () noexcept = default;
  DeliveryScope (const DeliveryScope &) = delete;
  DeliveryScope &operator= (const DeliveryScope &) = delete;

 private:
  struct Depth {
    Depth () noexcept { delivery_depth ()++; }
    ~Depth () { delivery_depth ()--; }
  };

  Depth depth_;
  Call call_;
};

// --- Running application code ----------------------------------------------

// Runs application code for the C library, which no exception may cross.
template <typename F>
void
run_handler (F &f) noexcept
{
  try
    {
      f ();
    }
  catch (const std::exception &e)
    {
      g_error ("zel::storage: a handler threw: %s", e.what ());
    }
  catch (...)
    {
      g_error ("zel::storage: a handler threw");
    }
}

// Admits the handler calls of one subscription until it is closed, and lets
// the closing wait for those still running.  Each thread knows which gates
// it is inside, so that a subscription ended from its own handler does not
// wait for itself.
class Gate {
 public:
  // Runs @f unless the gate is closed.
  template <typename F>
  void
  pass (F &&f)
  {
    if (!enter ())
      return;
    struct Leave {
      Gate &gate;
      ~Leave () { gate.leave (); }
    } leave{ *this };
    f ();
  }

  // No handler starts after this.
  void
  close ()
  {
    std::lock_guard<std::mutex> hold (mutex_);
    closed_ = true;
  }

  // Returns when no handler runs but those that this thread is inside.
  void
  wait_idle ()
  {
    auto &stack = inside ();
    const long mine = std::count (stack.begin (), stack.end (), this);
    std::unique_lock<std::mutex> hold (mutex_);
    idle_.wait (hold, [&] { return running_ <= mine; });
  }

 private:
  bool
  enter ()
  {
    std::lock_guard<std::mutex> hold (mutex_);
    if (closed_)
      return false;
    running_++;
    inside ().push_back (this);
    return true;
  }

  void
  leave ()
  {
    std::lock_guard<std::mutex> hold (mutex_);
    auto &stack = inside ();
    stack.erase (std::find (stack.begin (), stack.end (), this));
    running_--;
    idle_.notify_all ();
  }

  static std::vector<Gate *> &
  inside ()
  {
    static thread_local std::vector<Gate *> stack;
    return stack;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  long running_ = 0;
};

// Runs @f in @context, or at once on this thread without a context.  In a
// context, @f is queued as an idle source that the context owns and
// destroys once it has run, or unrun when the context is finalised; it runs
// at once only on the thread that owns the context, where it cannot wait
// for a main loop that this thread is in.  (g_main_context_invoke_full()
// would also take a context that nobody owns, the global default one
// included, and run @f on the storage manager's thread.)
template <typename F>
void
deliver (GMainContext *context, F f) noexcept
{
  if (context == nullptr || g_main_context_is_owner (context))
    {
      run_handler (f);
      return;
    }
  struct Invocation {
    static gboolean
    run (gpointer data)
    {
      run_handler (static_cast<Invocation *> (data)->f);
      return G_SOURCE_REMOVE;
    }
    static void
    destroy (gpointer data)
    {
      std::unique_ptr<Invocation> owned (static_cast<Invocation *> (data));
    }

    F f;
  };
  auto invocation = std::make_unique<Invocation> (Invocation{ std::move (f) });
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_name (source, "zel::storage handler");
  g_source_set_callback (source, &Invocation::run, invocation.release (), &Invocation::destroy);
  g_source_attach (source, context);
  g_source_unref (source);
}

// --- Subscriptions and requests --------------------------------------------

struct Access {
  static bool usual (const Delivery &delivery) noexcept { return delivery.place_ == Delivery::Place::usual; }

  static Storage
  storage (ZELStorage *handle, std::shared_ptr<SubscriptionState> subscription) noexcept
  {
    return Storage (handle, std::move (subscription));
  }

  static Subscription
  subscription (std::shared_ptr<SubscriptionState> state) noexcept
  {
    return Subscription (std::move (state));
  }
};

struct SubscriptionState {
  SubscriptionState (std::string id, EventHandler h, Delivery d)
    : storage_id (std::move (id)), handler (std::move (h)), delivery (std::move (d))
  {
  }

  const std::string storage_id;
  const EventHandler handler;
  std::uintptr_t token = 0;
  Gate gate;  // the event and release handlers

  // No lock of ours is held across a library call, since the library may
  // call back into us (and so into code that takes our locks) while it
  // holds its own.
  std::mutex mutex;  // guards the fields below
  std::condition_variable quiet;  // callbacks and handle_uses have fallen to 0
  // Where the handlers run, until the Subscription is gone: then it is
  // dropped, so that what is queued in a context no longer keeps it alive.
  Delivery delivery;
  guint subscription_id = 0;
  bool subscribed = false;
  bool unsubscribing = false;
  bool closed = false;  // the Subscription is gone
  // The library's callbacks for this subscription running now; it refuses
  // to end the subscription meanwhile.
  int callbacks = 0;
  // Uses of the storage's handle, which is valid only while subscribed.
  int handle_uses = 0;
  std::vector<std::uintptr_t> releases;  // release requests that may still complete
};

inline bool
is_closed (SubscriptionState &state)
{
  std::lock_guard<std::mutex> hold (state.mutex);
  return state.closed;
}

inline bool
is_subscribed (SubscriptionState &state)
{
  std::lock_guard<std::mutex> hold (state.mutex);
  return state.subscribed;
}

// The delivery of a request's handler: the one it was given, or its
// subscription's.
inline Delivery
resolve (Delivery given, SubscriptionState &state)
{
  if (!Access::usual (given))
    return given;
  std::lock_guard<std::mutex> hold (state.mutex);
  return state.delivery;
}

// One callback of the library for a subscription, counted while it runs.
class CallbackUse {
 public:
  explicit CallbackUse (SubscriptionState &state) : state_ (state)
  {
    std::lock_guard<std::mutex> hold (state_.mutex);
    state_.callbacks++;
  }
  ~CallbackUse ()
  {
    std::lock_guard<std::mutex> hold (state_.mutex);
    if (--state_.callbacks == 0 && state_.handle_uses == 0)
      state_.quiet.notify_all ();
  }
  CallbackUse (const CallbackUse &) = delete;
  CallbackUse &operator= (const CallbackUse &) = delete;

 private:
  SubscriptionState &state_;
};

// One use of a storage's handle, admitted while its Subscription lasts and
// is not being ended.  The uses are counted rather than locked out, as no
// lock of ours may be held across a library call; an unsubscription waits
// for them.
class HandleUse {
 public:
  explicit HandleUse (std::shared_ptr<SubscriptionState> state) : state_ (std::move (state))
  {
    std::lock_guard<std::mutex> hold (state_->mutex);
    admitted_ = state_->subscribed && !state_->unsubscribing && !state_->closed;
    if (admitted_)
      state_->handle_uses++;
  }
  ~HandleUse ()
  {
    if (!admitted_)
      return;
    std::lock_guard<std::mutex> hold (state_->mutex);
    if (--state_->handle_uses == 0 && state_->callbacks == 0)
      state_->quiet.notify_all ();
  }
  HandleUse (const HandleUse &) = delete;
  HandleUse &operator= (const HandleUse &) = delete;

  explicit operator bool () const noexcept { return admitted_; }
  SubscriptionState &state () const noexcept { return *state_; }

 private:
  std::shared_ptr<SubscriptionState> state_;
  bool admitted_ = false;
};

// A setup or release request whose completion is awaited: what the
// completion reaches by its token.
struct AwaitedSetup {
  std::shared_ptr<SubscriptionState> subscription;
  SetupHandler handler;
  Delivery delivery;
};

struct AwaitedRelease {
  std::shared_ptr<SubscriptionState> subscription;
  ReleaseHandler handler;
  Delivery delivery;
};

inline Error
invalid_argument ()
{
  return Error (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, "Invalid argument");
}

// What a handle's use meets once its Subscription is gone, as the library
// answers a setup that completes then.
inline Error
storage_not_found ()
{
  return Error (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_SETUP, "Storage not found");
}

inline bool
is_busy (const Result<void> &outcome) noexcept
{
  return outcome.error () != nullptr
         && outcome.error ()->matches (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY);
}

inline std::optional<std::array<guint32, 4>>
read_status (const gchar *storage_id) noexcept
{
  std::array<guint32, 4> words{};
  for (guint i = 0; i < words.size (); i++)
    {
      GError *error = nullptr;
      words[i] = static_cast<guint32> (
        zel_storage_get_status (storage_id, static_cast<ZELStorageStatusEventId> (i), &error));
      if (error != nullptr)
        {
          g_error_free (error);
          return std::nullopt;
        }
    }
  return words;
}

// --- Ending a subscription ---------------------------------------------------

// Forgets the release requests of @state: a release cut short by the end of
// its subscription never completes, and one whose Subscription is gone is
// owed to nobody.
inline void
drop_releases (SubscriptionState &state)
{
  std::vector<std::uintptr_t> releases;
  {
    std::lock_guard<std::mutex> hold (state.mutex);
    releases.swap (state.releases);
  }
  for (std::uintptr_t release : releases)
    table<AwaitedRelease> ().take (release);
}

// One attempt to end the subscription, which never waits.  Once it has
// ended, or the library no longer knows it (it was ended through the C
// interface), no callback of it or of its releases comes any more, so the
// states they would reach go.
inline Result<void>
unsubscribe_once (SubscriptionState &state)
{
  {
    std::lock_guard<std::mutex> hold (state.mutex);
    if (!state.subscribed)
      return {};
    // A handle in use (on another thread, or further up this one) must
    // stay valid: the same as a running callback.  So is an attempt under
    // way elsewhere.
    if (state.handle_uses > 0 || state.unsubscribing)
      return Error (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY, "Failed to unsubscribe, storage in use.");
    state.unsubscribing = true;
  }
  GError *error = nullptr;
  const bool ended = zel_storage_unsubscribe (state.subscription_id, &error) != FALSE;
  const bool over = ended || g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  {
    std::lock_guard<std::mutex> hold (state.mutex);
    state.unsubscribing = false;
    if (over)
      state.subscribed = false;
  }
  if (over)
    {
      drop_releases (state);
      table<SubscriptionState> ().take (state.token);
    }
  if (!ended)
    return Error::take (error);
  return {};
}

// Ends the subscription from outside the library's callbacks, waiting for
// what makes the library refuse that this interface can see: its own
// callbacks for the subscription and the uses of its handle, whose ends
// wake it.  After the last callback of ours has returned, the library runs
// a few instructions of its own before it takes note; for those the thread
// only yields the processor between attempts, and sleeps for nothing.  A
// refusal that outlasts 100 ms of that is not ours to wait for (a callback
// of the application's own C code, for one), and is left to the retries.
inline Result<void>
unsubscribe_waiting (SubscriptionState &state)
{
  Result<void> outcome = unsubscribe_once (state);
  const gint64 give_up = g_get_monotonic_time () + 100 * G_TIME_SPAN_MILLISECOND;
  while (is_busy (outcome))
    {
      bool waited;
      {
        std::unique_lock<std::mutex> hold (state.mutex);
        waited = state.callbacks > 0 || state.handle_uses > 0;
        state.quiet.wait (hold, [&] { return state.callbacks == 0 && state.handle_uses == 0; });
      }
      if (!waited)
        {
          if (g_get_monotonic_time () >= give_up)
            break;
          g_thread_yield ();
        }
      outcome = unsubscribe_once (state);
    }
  return outcome;
}

// The subscriptions owed an end, retried by the next calls into the
// interface: those that no context retries, which are kept here, and
// those that a context retries, which are only seen from here.  A call
// does not wait for a context's next retry: its thread may be the one
// that iterates the context, and the call (a new subscription of the same
// storage, say) must find the end made.
class OwedEnds {
 public:
  void
  add (std::shared_ptr<SubscriptionState> state)
  {
    std::lock_guard<std::mutex> hold (mutex_);
    owed_.push_back (std::move (state));
    count_.store (owed_.size () + seen_.size (), std::memory_order_release);
  }

  // @state is retried in a context, which owns it.
  void
  see (const std::shared_ptr<SubscriptionState> &state)
  {
    std::lock_guard<std::mutex> hold (mutex_);
    seen_.push_back (state);
    count_.store (owed_.size () + seen_.size (), std::memory_order_release);
  }

  void
  retry ()
  {
    if (count_.load (std::memory_order_acquire) == 0)
      return;
    std::vector<std::shared_ptr<SubscriptionState>> batch;
    std::vector<std::weak_ptr<SubscriptionState>> seen;
    {
      std::lock_guard<std::mutex> hold (mutex_);
      batch.swap (owed_);
      seen.swap (seen_);
      count_.store (0, std::memory_order_release);
    }
    // No lock of ours is held here: an attempt may run application code.
    // One that meets a context's own attempt under way is refused as busy,
    // and the context goes on retrying.
    std::vector<std::shared_ptr<SubscriptionState>> still;
    for (std::shared_ptr<SubscriptionState> &state : batch)
      {
        (void) unsubscribe_once (*state);
        if (is_subscribed (*state))
          still.push_back (std::move (state));
      }
    std::vector<std::weak_ptr<SubscriptionState>> still_seen;
    for (std::weak_ptr<SubscriptionState> &weak : seen)
      if (std::shared_ptr<SubscriptionState> state = weak.lock ())
        {
          (void) unsubscribe_once (*state);
          if (is_subscribed (*state))
            still_seen.push_back (std::move (weak));
        }
    if (still.empty () && still_seen.empty ())
      return;
    std::lock_guard<std::mutex> hold (mutex_);
    owed_.insert (owed_.end (), std::make_move_iterator (still.begin ()),
                  std::make_move_iterator (still.end ()));
    seen_.insert (seen_.end (), std::make_move_iterator (still_seen.begin ()),
                  std::make_move_iterator (still_seen.end ()));
    count_.store (owed_.size () + seen_.size (), std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SubscriptionState>> owed_;
  // Those of the contexts' retries, held by their retries (or, from a
  // context finalised first, by owed_): an entry goes once the end is made
  // or nothing holds the state any more.
  std::vector<std::weak_ptr<SubscriptionState>> seen_;
  std::atomic<std::size_t> count_{ 0 };
};

inline OwedEnds &
owed_ends ()
{
  return immortal<OwedEnds> ();
}

inline void
retry_owed_ends () noexcept
{
  owed_ends ().retry ();
}

// The retries of an end owed in a subscription's context: a source that
// holds no reference to the context, ready at growing intervals until the
// subscription has ended.  Finalised with its context first, it hands the
// end on to the next calls into the interface.
class ContextRetry {
 public:
  static void
  start (std::shared_ptr<SubscriptionState> state, GMainContext *context)
  {
    static GSourceFuncs funcs = [] {
      GSourceFuncs f{};
      f.dispatch = &ContextRetry::dispatch;
      return f;
    }();
    owed_ends ().see (state);
    auto retry = std::make_unique<ContextRetry> (std::move (state));
    GSource *source = g_source_new (&funcs, sizeof (GSource));
    g_source_set_name (source, "zel::storage unsubscription");
    g_source_set_ready_time (source, g_get_monotonic_time () + retry->pause_);
    g_source_set_callback (source, &ContextRetry::run, retry.release (), &ContextRetry::destroy);
    g_source_attach (source, context);
    g_source_unref (source);
  }

  explicit ContextRetry (std::shared_ptr<SubscriptionState> state) : state_ (std::move (state)) {}

 private:
  static constexpr gint64 first_pause = G_TIME_SPAN_MILLISECOND;
  static constexpr gint64 last_pause = G_TIME_SPAN_SECOND;

  static gboolean
  dispatch (GSource *, GSourceFunc callback, gpointer data)
  {
    return callback (data);
  }

  static gboolean
  run (gpointer data)
  {
    auto *self = static_cast<ContextRetry *> (data);
    (void) unsubscribe_once (*self->state_);
    self->ended_ = !is_subscribed (*self->state_);
    if (!self->ended_)
      {
        self->pause_ = std::min (self->pause_ * 2, last_pause);
        g_source_set_ready_time (g_main_current_source (), g_get_monotonic_time () + self->pause_);
      }
    return self->ended_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  static void
  destroy (gpointer data)
  {
    std::unique_ptr<ContextRetry> self (static_cast<ContextRetry *> (data));
    if (!self->ended_)
      owed_ends ().add (std::move (self->state_));
  }

  std::shared_ptr<SubscriptionState> state_;
  gint64 pause_ = first_pause;
  bool ended_ = false;
};

// Owes @state an end, retried in @context or, without one, by the next
// calls into the interface.
inline void
owe_end (std::shared_ptr<SubscriptionState> state, GMainContext *context)
{
  if (context != nullptr)
    ContextRetry::start (std::move (state), context);
  else
    owed_ends ().add (std::move (state));
}

// Marks the Subscription of @state gone: no event or release handler
// starts any more.  Returns the delivery, which the state gives up.
inline Delivery
close (SubscriptionState &state)
{
  state.gate.close ();
  Delivery delivery;
  {
    std::lock_guard<std::mutex> hold (state.mutex);
    state.closed = true;
    delivery = std::exchange (state.delivery, Delivery::on_storage_manager_thread ());
  }
  drop_releases (state);
  return delivery;
}

// Ends the subscription of a Subscription that goes.  Inside a library
// callback nothing waits: one attempt, and the retries if it fails.
inline void
end (std::shared_ptr<SubscriptionState> state) noexcept
{
  const Delivery delivery = close (*state);
  if (delivery_depth () > 0)
    (void) unsubscribe_once (*state);
  else
    {
      state->gate.wait_idle ();
      (void) unsubscribe_waiting (*state);
    }
  if (is_subscribed (*state))
    owe_end (std::move (state), delivery.context ());
}

// --- The library's callbacks -----------------------------------------------

inline void
on_event (const gchar *storage_id, gpointer user_data, GError *error) noexcept
{
  (void) error;  // always NULL
  DeliveryScope scope;
  std::shared_ptr<SubscriptionState> state = table<SubscriptionState> ().find (to_token (user_data));
  if (state == nullptr)
    return;
  CallbackUse use (*state);
  Delivery delivery;
  {
    std::lock_guard<std::mutex> hold (state->mutex);
    if (state->closed)
      return;
    delivery = state->delivery;
  }
  Event event{ storage_id, read_status (storage_id) };
  deliver (delivery.context (), [state, event = std::move (event)] {
    state->gate.pass ([&] { state->handler (event); });
  });
}

// The request that a completion answers; nullptr, and its error freed,
// when nobody waits for it any more.
template <typename Awaited>
std::shared_ptr<Awaited>
take_awaited (gpointer user_data, GError *error) noexcept
{
  std::shared_ptr<Awaited> request = table<Awaited> ().take (to_token (user_data));
  if (request == nullptr && error != nullptr)
    g_error_free (error);
  return request;
}

inline void
on_setup (ZELStorage *storage, gpointer user_data, GError *error) noexcept
{
  DeliveryScope scope;
  std::shared_ptr<AwaitedSetup> request = take_awaited<AwaitedSetup> (user_data, error);
  if (request == nullptr)
    return;
  CallbackUse use (*request->subscription);
  Result<Storage> result = storage != nullptr ? Result<Storage> (Access::storage (storage, request->subscription))
                                              : Result<Storage> (Error::take (error));
  // What is queued takes the handler, not the request, whose delivery holds
  // the context.
  deliver (request->delivery.context (),
           [state = request->subscription, handler = std::move (request->handler),
            result = std::move (result)] () mutable {
             // Its Subscription gone, the storage is no longer there to use.
             if (result.has_value () && is_closed (*state))
               result = Result<Storage> (storage_not_found ());
             if (handler)
               handler (std::move (result));
           });
}

inline void
on_release (gpointer user_data, GError *error) noexcept
{
  DeliveryScope scope;
  std::shared_ptr<AwaitedRelease> request = take_awaited<AwaitedRelease> (user_data, error);
  if (request == nullptr)
    return;
  CallbackUse use (*request->subscription);
  Result<void> outcome = error != nullptr ? Result<void> (Error::take (error)) : Result<void> ();
  deliver (request->delivery.context (),
           [state = request->subscription, handler = std::move (request->handler),
            outcome = std::move (outcome)] {
             state->gate.pass ([&] {
               if (handler)
                 handler (outcome);
             });
           });
}

}  // namespace detail

// --- The public types' members -------------------------------------------------

inline Error
Error::take (GError *error)
{
  Error taken (error->domain, error->code, error->message);
  g_error_free (error);
  return taken;
}

inline GError *
Error::to_gerror () const
{
  return g_error_new_literal (domain_, code_, message_.c_str ());
}

inline Delivery
Delivery::in (GMainContext *context)
{
  Delivery delivery;
  GMainContext *target = context != nullptr ? context : g_main_context_default ();
  delivery.place_ = Place::context;
  delivery.context_.reset (g_main_context_ref (target), &g_main_context_unref);
  return delivery;
}

inline Delivery
Delivery::on_storage_manager_thread () noexcept
{
  Delivery delivery;
  delivery.place_ = Place::storage_manager_thread;
  return delivery;
}

inline Storage::Storage (ZELStorage *handle, std::shared_ptr<detail::SubscriptionState> subscription) noexcept
  : handle_ (handle), subscription_ (std::move (subscription))
{
}

inline Storage::Storage (Storage &&other) noexcept
  : handle_ (std::exchange (other.handle_, nullptr)), subscription_ (std::move (other.subscription_))
{
}

inline Storage &
Storage::operator= (Storage &&other) noexcept
{
  if (this != &other)
    {
      release_quietly ();
      handle_ = std::exchange (other.handle_, nullptr);
      subscription_ = std::move (other.subscription_);
    }
  return *this;
}

inline Storage::~Storage ()
{
  release_quietly ();
}

template <typename T, typename F>
Result<T>
Storage::with_handle (F f) const
{
  detail::Call call;
  if (handle_ == nullptr)
    return detail::invalid_argument ();
  detail::HandleUse use (subscription_);
  if (!use)
    return detail::storage_not_found ();
  return f (handle_);
}

inline Result<std::string>
Storage::try_path () const
{
  return with_handle<std::string> ([] (ZELStorage *handle) -> Result<std::string> {
    GError *error = nullptr;
    gchar *path = zel_storage_get_path (handle, &error);
    if (error != nullptr)
      return Error::take (error);
    std::string copy = path != nullptr ? path : "";
    g_free (path);
    return copy;
  });
}

inline std::string
Storage::path () const
{
  return try_path ().value ();
}

inline Result<std::string>
Storage::try_storage_id () const
{
  return with_handle<std::string> ([] (ZELStorage *handle) -> Result<std::string> {
    GError *error = nullptr;
    gchar *id = zel_storage_get_storage_id (handle, &error);
    if (id == nullptr)
      return Error::take (error);
    std::string copy = id;
    g_free (id);
    return copy;
  });
}

inline std::string
Storage::storage_id () const
{
  return try_storage_id ().value ();
}

inline Result<ZELStorageType>
Storage::try_type () const
{
  return with_handle<ZELStorageType> ([] (ZELStorage *handle) -> Result<ZELStorageType> {
    GError *error = nullptr;
    ZELStorageType type = zel_storage_get_type (handle, &error);
    if (error != nullptr)
      return Error::take (error);
    return type;
  });
}

inline ZELStorageType
Storage::type () const
{
  return try_type ().value ();
}

inline Result<void>
Storage::try_release (ReleaseHandler handler, Delivery delivery)
{
  return with_handle<void> ([&] (ZELStorage *handle) -> Result<void> {
    detail::SubscriptionState &state = *subscription_;
    auto &requests = detail::table<detail::AwaitedRelease> ();
    std::uintptr_t token = requests.add (std::make_shared<detail::AwaitedRelease> (detail::AwaitedRelease{
      subscription_, std::move (handler), detail::resolve (std::move (delivery), state) }));
    {
      // Remembered so that the subscription's end can drop it: a release
      // cut short by the unsubscription never completes.
      std::lock_guard<std::mutex> hold (state.mutex);
      auto &pending = state.releases;
      pending.erase (std::remove_if (pending.begin (), pending.end (),
                                     [&] (std::uintptr_t t) { return !requests.contains (t); }),
                     pending.end ());
      pending.push_back (token);
    }

    // Emptied before the call: a completion delivered inside it may run a
    // handler that destroys this object.
    std::shared_ptr<detail::SubscriptionState> subscription = std::move (subscription_);
    handle_ = nullptr;
    GError *error = nullptr;
    if (!zel_storage_release_async (handle, &detail::on_release, detail::to_user_data (token), &error))
      {
        // No completion will come; one delivered inside the call has taken
        // its request already.
        requests.take (token);
        handle_ = handle;
        subscription_ = std::move (subscription);
        return Error::take (error);
      }
    return {};
  });
}

inline void
Storage::release (ReleaseHandler handler, Delivery delivery)
{
  try_release (std::move (handler), std::move (delivery)).value ();
}

inline void
Storage::release_quietly () noexcept
{
  if (handle_ == nullptr)
    return;
  detail::Call call;
  {
    detail::HandleUse use (subscription_);
    if (use)
      zel_storage_release_async (handle_, nullptr, nullptr, nullptr);
  }
  handle_ = nullptr;
  subscription_.reset ();
}

inline Subscription::Subscription (std::shared_ptr<detail::SubscriptionState> state) noexcept
  : state_ (std::move (state))
{
}

inline Subscription::Subscription (const std::string &storage_id, EventHandler handler, Delivery delivery)
{
  *this = try_subscribe (storage_id, std::move (handler), std::move (delivery)).value ();
}

inline Result<Subscription>
Subscription::try_subscribe (const std::string &storage_id, EventHandler handler, Delivery delivery)
{
  detail::Call call;  // ends first what an earlier subscription of this storage is owed
  if (!handler)
    return detail::invalid_argument ();
  if (detail::Access::usual (delivery))
    delivery = Delivery::on_storage_manager_thread ();
  auto state = std::make_shared<detail::SubscriptionState> (storage_id, std::move (handler),
                                                            std::move (delivery));
  auto &states = detail::table<detail::SubscriptionState> ();
  state->token = states.add (state);

  GError *error = nullptr;
  guint id = zel_storage_subscribe (storage_id.c_str (), &detail::on_event,
                                    detail::to_user_data (state->token), &error);
  if (id == 0)
    {
      states.take (state->token);
      return Error::take (error);
    }
  {
    std::lock_guard<std::mutex> hold (state->mutex);
    state->subscription_id = id;
    state->subscribed = true;
  }
  return detail::Access::subscription (std::move (state));
}

inline Subscription &
Subscription::operator= (Subscription &&other) noexcept
{
  if (this != &other)
    {
      end ();
      state_ = std::move (other.state_);
    }
  return *this;
}

inline Subscription::~Subscription ()
{
  end ();
}

inline Subscription::operator bool () const noexcept
{
  return state_ != nullptr;
}

inline guint
Subscription::id () const noexcept
{
  return state_ ? state_->subscription_id : 0;
}

inline const std::string &
Subscription::storage_id () const noexcept
{
  static const std::string none;
  return state_ ? state_->storage_id : none;
}

inline Result<guint32>
Subscription::try_status (ZELStorageStatusEventId word) const
{
  detail::Call call;
  if (!state_)
    return detail::invalid_argument ();
  GError *error = nullptr;
  auto value = static_cast<guint32> (zel_storage_get_status (state_->storage_id.c_str (), word, &error));
  if (error != nullptr)
    return Error::take (error);
  return value;
}

inline guint32
Subscription::status (ZELStorageStatusEventId word) const
{
  return try_status (word).value ();
}

inline Result<void>
Subscription::try_setup (SetupHandler handler, Delivery delivery)
{
  detail::Call call;
  if (!state_)
    return detail::invalid_argument ();
  // Held here: a completion delivered inside the call may run a handler
  // that destroys this object, while the library still reads the id.
  std::shared_ptr<detail::SubscriptionState> state = state_;
  auto &requests = detail::table<detail::AwaitedSetup> ();
  std::uintptr_t token = requests.add (std::make_shared<detail::AwaitedSetup> (detail::AwaitedSetup{
    state, std::move (handler), detail::resolve (std::move (delivery), *state) }));
  GError *error = nullptr;
  if (!zel_storage_setup_async (state->storage_id.c_str (), &detail::on_setup, detail::to_user_data (token),
                                &error))
    {
      requests.take (token);
      return Error::take (error);
    }
  return {};
}

inline void
Subscription::setup (SetupHandler handler, Delivery delivery)
{
  try_setup (std::move (handler), std::move (delivery)).value ();
}

inline Result<void>
Subscription::try_unsubscribe ()
{
  detail::Call call;
  if (!state_)
    return detail::invalid_argument ();
  Result<void> outcome = detail::unsubscribe_once (*state_);
  if (!outcome)
    return outcome;
  std::shared_ptr<detail::SubscriptionState> state = std::move (state_);
  (void) detail::close (*state);
  if (detail::delivery_depth () == 0)
    state->gate.wait_idle ();
  return {};
}

inline void
Subscription::unsubscribe ()
{
  try_unsubscribe ().value ();
}

inline void
Subscription::end () noexcept
{
  if (!state_)
    return;
  detail::Call call;
  detail::end (std::move (state_));
}

inline Result<std::vector<std::string>>
try_list ()
{
  detail::Call call;
  GError *error = nullptr;
  GList *ids = zel_storage_list (&error);
  const bool listed = ids != nullptr;
  std::vector<std::string> copy;
  for (GList *l = ids; l != nullptr; l = l->next)
    {
      // A storage without an id could not be subscribed.
      if (l->data != nullptr)
        copy.emplace_back (static_cast<const char *> (l->data));
    }
  g_list_free_full (ids, g_free);
  if (error == nullptr)
    return copy;
  if (!listed)
    return Error::take (error);
  return { std::move (copy), Error::take (error) };
}

inline std::vector<std::string>
list ()
{
  Result<std::vector<std::string>> result = try_list ();
  if (!result)
    throw *result.error ();
  return std::move (result).value ();
}

// --- Monitor: the storages that come and go --------------------------------

namespace detail {

// What a Monitor's source keeps: it outlives the Monitor while a dispatch
// of the source still runs.
struct MonitorState {
  ChangeHandler handler;
  std::atomic<bool> ended{ false };
  std::vector<std::string> known;  // the latest list, in the listing's order
  GSource *source = nullptr;       // owned; attached to the context
};

inline gboolean
monitor_tick (gpointer data)
{
  std::shared_ptr<MonitorState> state = *static_cast<std::shared_ptr<MonitorState> *> (data);
  if (state->ended)
    return G_SOURCE_REMOVE;
  Result<std::vector<std::string>> listed = try_list ();
  if (!listed.has_value ())
    return G_SOURCE_CONTINUE;
  std::vector<std::string> now = std::move (listed).value ();
  std::vector<Change> changes;
  for (const std::string &id : state->known)
    if (std::find (now.begin (), now.end (), id) == now.end ())
      changes.push_back ({ false, id });
  for (const std::string &id : now)
    if (std::find (state->known.begin (), state->known.end (), id) == state->known.end ()
        && std::none_of (changes.begin (), changes.end (), [&id] (const Change &c) { return c.storage_id == id; }))
      changes.push_back ({ true, id });
  state->known = std::move (now);
  for (const Change &change : changes)
    {
      // A handler may have destroyed the Monitor.
      if (state->ended)
        break;
      auto call = [&state, &change] { state->handler (change); };
      run_handler (call);
    }
  return G_SOURCE_CONTINUE;
}

inline void
monitor_state_free (gpointer data)
{
  std::unique_ptr<std::shared_ptr<MonitorState>> owned (static_cast<std::shared_ptr<MonitorState> *> (data));
}

}  // namespace detail

inline Monitor::Monitor (ChangeHandler handler, Delivery delivery, std::chrono::milliseconds interval)
  : state_ (std::make_shared<detail::MonitorState> ())
{
  state_->handler = std::move (handler);
  GMainContext *context = delivery.context () != nullptr ? delivery.context () : g_main_context_default ();
  const auto ms = std::max<std::chrono::milliseconds::rep> (interval.count (), 1);
  state_->source = g_timeout_source_new (static_cast<guint> (std::min<std::chrono::milliseconds::rep> (ms, G_MAXUINT)));
  // The first listing at once, the next ones at the interval.
  g_source_set_ready_time (state_->source, 0);
  g_source_set_name (state_->source, "zel::storage::Monitor");
  auto kept = std::make_unique<std::shared_ptr<detail::MonitorState>> (state_);
  g_source_set_callback (state_->source, detail::monitor_tick, kept.release (), detail::monitor_state_free);
  g_source_attach (state_->source, context);
}

inline Monitor::~Monitor ()
{
  state_->ended = true;
  g_source_destroy (state_->source);
  g_source_unref (state_->source);
}

}  // namespace storage
}  // namespace zel

#endif  // ZEL_STORAGE_DETAIL_HPP
