/* libzelstorage for C++: RAII subscriptions and set-up storages over the C
 * interface of zel_storage.h.
 *
 * Header-only: it adds no symbol to the library and links nothing of its
 * own.  C++17.
 *
 *  1. Errors.  Every operation comes in two forms.  The plain one throws
 *     zel::storage::Error (domain, code and message of the GError the
 *     library set); the try_ one returns a zel::storage::Result and never
 *     throws for a failure of the library.  Destructors never throw.
 *
 *  2. Lifetimes.  A Subscription ends its subscription when it is
 *     destroyed.  A Storage, handed to a setup handler, releases its
 *     storage when it is destroyed, unless it was released or its
 *     subscription ended first.  The handlers given here are kept alive as
 *     long as the library may still call them, and destroyed after that.
 *
 *  3. Threads.  Handlers run on the storage manager's delivery thread, or,
 *     with Delivery::in(), in a GMainContext of the application's choosing
 *     (a UI thread's, for instance).  Once a Subscription's destructor has
 *     returned, its event handler is not running and will not run again;
 *     called from inside that handler, the destructor returns at once and
 *     the handler is not called again after it returns.  A destructor that
 *     waits for a handler running on another thread must not be called
 *     while holding something that handler waits for.  One object may not
 *     be used from two threads at once; distinct objects may.
 *
 *  4. Handlers must not throw: an exception leaving a handler aborts the
 *     program with its message, since it cannot be passed through the C
 *     library that called the handler.
 */
#ifndef ZEL_STORAGE_HPP
#define ZEL_STORAGE_HPP

#include "zel_storage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zel {
namespace storage {

/**
 * Error:
 *
 * A failure reported by the library or by the storage manager: the domain,
 * code and message of its GError.  Thrown by the plain forms, carried by a
 * Result in the try_ forms.
 */
class Error : public std::exception {
 public:
  Error (GQuark domain, int code, std::string message)
    : domain_ (domain), code_ (code), message_ (std::move (message))
  {
  }

  /* Takes over @error (transfer full) and frees it. */
  static Error
  take (GError *error)
  {
    Error taken (error->domain, error->code, error->message);
    g_error_free (error);
    return taken;
  }

  GQuark domain () const noexcept { return domain_; }
  int code () const noexcept { return code_; }
  const std::string &message () const noexcept { return message_; }
  const char *what () const noexcept override { return message_.c_str (); }

  bool
  matches (GQuark domain, int code) const noexcept
  {
    return domain_ == domain && code_ == code;
  }

  /* A new GError with the same contents, for handing on to C code. */
  GError *
  to_gerror () const
  {
    return g_error_new_literal (domain_, code_, message_.c_str ());
  }

 private:
  GQuark domain_;
  int code_;
  std::string message_;
};

/**
 * Result:
 *
 * The outcome of a try_ operation: a value, an error, or (only from
 * try_list()) both.  value() throws the error when there is no value.
 */
template <typename T>
class Result {
 public:
  Result (T value) : value_ (std::move (value)) {}
  Result (Error error) : error_ (std::move (error)) {}
  Result (T value, Error error) : value_ (std::move (value)), error_ (std::move (error)) {}

  /* TRUE when no error was reported. */
  bool ok () const noexcept { return !error_; }
  explicit operator bool () const noexcept { return ok (); }
  bool has_value () const noexcept { return value_.has_value (); }

  /* The error, or nullptr. */
  const Error *error () const noexcept { return error_ ? &*error_ : nullptr; }

  T &
  value () &
  {
    check ();
    return *value_;
  }
  const T &
  value () const &
  {
    check ();
    return *value_;
  }
  T &&
  value () &&
  {
    check ();
    return std::move (*value_);
  }

 private:
  void
  check () const
  {
    if (!value_)
      throw *error_;
  }

  std::optional<T> value_;
  std::optional<Error> error_;
};

template <>
class Result<void> {
 public:
  Result () noexcept = default;
  Result (Error error) : error_ (std::move (error)) {}

  bool ok () const noexcept { return !error_; }
  explicit operator bool () const noexcept { return ok (); }
  const Error *error () const noexcept { return error_ ? &*error_ : nullptr; }

  /* Throws the error, if there is one. */
  void
  value () const
  {
    if (error_)
      throw *error_;
  }

 private:
  std::optional<Error> error_;
};

/**
 * Delivery:
 *
 * Where handlers run.  By default on the thread on which the storage
 * manager delivers the event or completion, within the library's callback.
 * Delivery::in(context) queues them to @context with
 * g_main_context_invoke_full(), so that they run where that context is
 * iterated; they run at once when the delivering thread owns the context.
 */
class Delivery {
 public:
  Delivery () noexcept = default;

  /* @context: (nullable): the context, or NULL for the global default one. */
  static Delivery
  in (GMainContext *context)
  {
    Delivery delivery;
    GMainContext *target = context != nullptr ? context : g_main_context_default ();
    delivery.context_.reset (g_main_context_ref (target), &g_main_context_unref);
    return delivery;
  }

  /* The context, or nullptr for delivery on the storage manager's thread. */
  GMainContext *context () const noexcept { return context_.get (); }

 private:
  std::shared_ptr<GMainContext> context_;
};

/**
 * Event:
 *
 * A status event of a subscribed storage.  @status holds the storage's four
 * status words as the event left them (indexed by #ZELStorageStatusEventId),
 * or nothing if the library could not read them (a storage that the
 * storage manager reports under another id).
 */
struct Event {
  std::string storage_id;
  std::optional<std::array<guint32, 4>> status;
};

class Storage;
class Subscription;

using EventHandler = std::function<void (const Event &event)>;
using SetupHandler = std::function<void (Result<Storage> storage)>;
using ReleaseHandler = std::function<void (Result<void> outcome)>;

namespace detail {

/* An object that lives until the process ends: the storage manager may
 * deliver on its own threads while static destructors run. */
template <typename T>
T &
immortal ()
{
  alignas (T) static unsigned char storage[sizeof (T)];
  static T *object = ::new (storage) T ();
  return *object;
}

/* The live states that the library's callbacks reach by token.  The library
 * is handed a number, never a pointer: a completion that comes when nobody
 * waits for it any more finds nothing. */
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

/* How deep this thread is inside the library's callbacks.  A refusal with
 * ZEL_STORAGE_ERROR_BUSY met there may be caused by the very callback the
 * thread is in, so it is not waited out there. */
inline int &
callback_depth () noexcept
{
  static thread_local int depth = 0;
  return depth;
}

struct CallbackScope {
  CallbackScope () noexcept { callback_depth ()++; }
  ~CallbackScope () { callback_depth ()--; }
  CallbackScope (const CallbackScope &) = delete;
  CallbackScope &operator= (const CallbackScope &) = delete;
};

/* Runs application code for the C library, which no exception may cross. */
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

/* Admits the handler calls of one subscription until it is closed, and lets
 * the closing wait for those still running.  Each thread knows which gates
 * it is inside, so that a subscription ended from its own handler does not
 * wait for itself. */
class Gate {
 public:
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

  /* No handler starts after this; returns when none runs but those that
   * this thread is inside. */
  void
  close ()
  {
    auto &stack = inside ();
    const long mine = std::count (stack.begin (), stack.end (), this);
    std::unique_lock<std::mutex> hold (mutex_);
    closed_ = true;
    idle_.wait (hold, [&] { return running_ <= mine; });
  }

 private:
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

/* Runs @f as @delivery says.  With a context, @f is moved into an
 * invocation that the context owns and destroys once it has run (or when
 * the context drops it). */
template <typename F>
void
deliver (const Delivery &delivery, F f) noexcept
{
  GMainContext *context = delivery.context ();
  if (context == nullptr)
    {
      run_handler (f);
      return;
    }
  struct Invocation {
    explicit Invocation (F &&handler) : f (std::move (handler)) { published.store (true, std::memory_order_release); }

    /* GLib hands the invocation over under locks that ThreadSanitizer does
     * not see; this pair shows it the hand-over that they make. */
    static Invocation *
    receive (gpointer data)
    {
      auto *invocation = static_cast<Invocation *> (data);
      (void) invocation->published.load (std::memory_order_acquire);
      return invocation;
    }
    static gboolean
    run (gpointer data)
    {
      run_handler (receive (data)->f);
      return G_SOURCE_REMOVE;
    }
    static void
    destroy (gpointer data)
    {
      std::unique_ptr<Invocation> owned (receive (data));
    }

    F f;
    std::atomic<bool> published{ false };
  };
  auto invocation = std::make_unique<Invocation> (std::move (f));
  g_main_context_invoke_full (context, G_PRIORITY_DEFAULT, &Invocation::run, invocation.release (),
                              &Invocation::destroy);
}

struct SubscriptionState {
  SubscriptionState (std::string id, EventHandler h, Delivery d)
    : storage_id (std::move (id)), handler (std::move (h)), delivery (std::move (d))
  {
  }

  const std::string storage_id;
  const EventHandler handler;
  const Delivery delivery;
  Gate gate;
  std::uintptr_t token = 0;
  guint subscription_id = 0;

  /* The storage's handle is valid only while it is subscribed.  Its uses
   * are counted rather than locked out: no lock of ours is held across a
   * library call, since the library may call back into us (and so into
   * code that takes our locks) while it holds its own. */
  std::mutex handle_mutex;  // guards the fields below
  bool subscribed = false;
  bool unsubscribing = false;
  int handle_uses = 0;
  std::vector<std::uintptr_t> releases;  // release requests that may still complete
};

/* One use of a storage's handle, admitted while the storage is subscribed
 * and not being unsubscribed.  It keeps the subscription's state alive. */
class HandleUse {
 public:
  explicit HandleUse (std::shared_ptr<SubscriptionState> state) : state_ (std::move (state))
  {
    std::lock_guard<std::mutex> hold (state_->handle_mutex);
    admitted_ = state_->subscribed && !state_->unsubscribing;
    if (admitted_)
      state_->handle_uses++;
  }
  ~HandleUse ()
  {
    if (!admitted_)
      return;
    std::lock_guard<std::mutex> hold (state_->handle_mutex);
    state_->handle_uses--;
  }
  HandleUse (const HandleUse &) = delete;
  HandleUse &operator= (const HandleUse &) = delete;

  explicit operator bool () const noexcept { return admitted_; }
  SubscriptionState &state () const noexcept { return *state_; }

 private:
  std::shared_ptr<SubscriptionState> state_;
  bool admitted_ = false;
};

struct SetupRequest {
  std::shared_ptr<SubscriptionState> subscription;
  SetupHandler handler;
  Delivery delivery;
};

struct ReleaseRequest {
  ReleaseHandler handler;
  Delivery delivery;
};

inline Error
invalid_argument ()
{
  return Error (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, "Invalid argument");
}

/* What a handle's use meets once its storage is no longer subscribed, as
 * the library answers a setup that completes then. */
inline Error
storage_not_found ()
{
  return Error (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_SETUP, "Storage not found");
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

/* One attempt to end the subscription.  On success no callback of it or of
 * its releases comes any more, so the states they would reach go. */
inline Result<void>
unsubscribe_once (SubscriptionState &state)
{
  {
    std::lock_guard<std::mutex> hold (state.handle_mutex);
    if (!state.subscribed)
      return {};
    // A handle in use (on another thread, or further up this one) must
    // stay valid: wait, as for a running callback.
    if (state.handle_uses > 0)
      return Error (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY,
                    "Failed to unsubscribe, storage in use.");
    state.unsubscribing = true;
  }
  GError *error = nullptr;
  const bool ended = zel_storage_unsubscribe (state.subscription_id, &error) != FALSE;
  std::vector<std::uintptr_t> releases;
  {
    std::lock_guard<std::mutex> hold (state.handle_mutex);
    state.unsubscribing = false;
    if (ended)
      {
        state.subscribed = false;
        releases.swap (state.releases);
      }
  }
  if (!ended)
    return Error::take (error);
  for (std::uintptr_t release : releases)
    table<ReleaseRequest> ().take (release);
  table<SubscriptionState> ().take (state.token);
  return {};
}

inline bool
is_busy (const Result<void> &outcome) noexcept
{
  return outcome.error () != nullptr
         && outcome.error ()->matches (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY);
}

/* Ends the subscription whatever runs now.  The library refuses while a
 * handler of the storage runs; from outside every callback that passes
 * soon, so it is waited out.  Inside a callback on this thread the refusal
 * may be this very callback's, so a thread of its own retries once the
 * callback has returned. */
inline void
unsubscribe_eventually (std::shared_ptr<SubscriptionState> state) noexcept
{
  Result<void> outcome = unsubscribe_once (*state);
  if (is_busy (outcome) && callback_depth () > 0)
    {
      std::thread ([state = std::move (state)] {
        while (is_busy (unsubscribe_once (*state)))
          std::this_thread::sleep_for (std::chrono::milliseconds (1));
      }).detach ();
      return;
    }
  while (is_busy (outcome))
    {
      std::this_thread::sleep_for (std::chrono::microseconds (200));
      outcome = unsubscribe_once (*state);
    }
  /* Any other refusal is the storage manager's: the subscription stays, and
   * so does its state in the table, where a late event finds the gate
   * closed.  Call unsubscribe() first to hear of it. */
}

inline void
on_event (const gchar *storage_id, gpointer user_data, GError *error) noexcept
{
  (void) error;  // always NULL
  CallbackScope scope;
  std::shared_ptr<SubscriptionState> state = table<SubscriptionState> ().find (to_token (user_data));
  if (state == nullptr)
    return;
  // Read here, where they are still those of this event.
  Event event{ storage_id, read_status (storage_id) };
  deliver (state->delivery, [state, event = std::move (event)] {
    if (!state->gate.enter ())
      return;
    struct Leave {
      Gate &gate;
      ~Leave () { gate.leave (); }
    } leave{ state->gate };
    state->handler (event);
  });
}

inline void on_setup (ZELStorage *storage, gpointer user_data, GError *error) noexcept;
inline void on_release (gpointer user_data, GError *error) noexcept;

}  // namespace detail

/**
 * Storage:
 *
 * A set-up storage, handed to the setup handler.  Move-only.  Destroying it
 * releases the storage (without a handler) unless release() was called or
 * the storage is no longer subscribed.  Its accessors fail with
 * %ZEL_STORAGE_ERROR_SETUP "Storage not found" once the subscription has
 * ended.
 */
class Storage {
 public:
  Storage () noexcept = default;
  Storage (Storage &&other) noexcept
    : handle_ (std::exchange (other.handle_, nullptr)), subscription_ (std::move (other.subscription_))
  {
  }
  Storage &
  operator= (Storage &&other) noexcept
  {
    if (this != &other)
      {
        release_quietly ();
        handle_ = std::exchange (other.handle_, nullptr);
        subscription_ = std::move (other.subscription_);
      }
    return *this;
  }
  Storage (const Storage &) = delete;
  Storage &operator= (const Storage &) = delete;
  ~Storage () { release_quietly (); }

  /* Whether this object still holds a set-up storage. */
  explicit operator bool () const noexcept { return handle_ != nullptr; }

  /* The library's handle, for the C interface; valid while the storage is
   * subscribed. */
  ZELStorage *handle () const noexcept { return handle_; }

  /* The storage's path: that of the latest successful setup. */
  Result<std::string>
  try_path () const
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
  std::string path () const { return try_path ().value (); }

  Result<std::string>
  try_storage_id () const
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
  std::string storage_id () const { return try_storage_id ().value (); }

  Result<ZELStorageType>
  try_type () const
  {
    return with_handle<ZELStorageType> ([] (ZELStorage *handle) -> Result<ZELStorageType> {
      GError *error = nullptr;
      ZELStorageType type = zel_storage_get_type (handle, &error);
      if (error != nullptr)
        return Error::take (error);
      return type;
    });
  }
  ZELStorageType type () const { return try_type ().value (); }

  /* Asks for the release; @handler (may be empty) receives its outcome
   * once, unless the subscription ends first.  Once the request is
   * accepted this object is empty and its destructor does nothing more; a
   * refused request leaves it as it was. */
  Result<void>
  try_release (ReleaseHandler handler = {}, Delivery delivery = {})
  {
    if (handle_ == nullptr)
      return detail::invalid_argument ();
    detail::HandleUse use (subscription_);
    if (!use)
      return detail::storage_not_found ();

    auto &requests = detail::table<detail::ReleaseRequest> ();
    std::uintptr_t token = requests.add (std::make_shared<detail::ReleaseRequest> (
      detail::ReleaseRequest{ std::move (handler), std::move (delivery) }));
    {
      // Remembered so that the subscription's end can drop it: a release
      // cut short by the unsubscription never completes.
      std::lock_guard<std::mutex> hold (use.state ().handle_mutex);
      auto &pending = use.state ().releases;
      pending.erase (std::remove_if (pending.begin (), pending.end (),
                                     [&] (std::uintptr_t t) { return !requests.contains (t); }),
                     pending.end ());
      pending.push_back (token);
    }

    GError *error = nullptr;
    if (!zel_storage_release_async (handle_, &detail::on_release, detail::to_user_data (token),
                                    &error))
      {
        // No completion will come; one delivered inside the call has taken
        // its request already.
        requests.take (token);
        return Error::take (error);
      }
    handle_ = nullptr;
    subscription_.reset ();
    return {};
  }
  void
  release (ReleaseHandler handler = {}, Delivery delivery = {})
  {
    try_release (std::move (handler), std::move (delivery)).value ();
  }

 private:
  friend void detail::on_setup (ZELStorage *, gpointer, GError *) noexcept;

  Storage (ZELStorage *handle, std::shared_ptr<detail::SubscriptionState> subscription) noexcept
    : handle_ (handle), subscription_ (std::move (subscription))
  {
  }

  template <typename T, typename F>
  Result<T>
  with_handle (F f) const
  {
    if (handle_ == nullptr)
      return detail::invalid_argument ();
    detail::HandleUse use (subscription_);
    if (!use)
      return detail::storage_not_found ();
    return f (handle_);
  }

  void
  release_quietly () noexcept
  {
    if (handle_ == nullptr)
      return;
    {
      detail::HandleUse use (subscription_);
      if (use)
        zel_storage_release_async (handle_, nullptr, nullptr, nullptr);
    }
    handle_ = nullptr;
    subscription_.reset ();
  }

  ZELStorage *handle_ = nullptr;
  std::shared_ptr<detail::SubscriptionState> subscription_;
};

/**
 * Subscription:
 *
 * A subscription to one storage's status events.  Move-only; an empty one
 * (default-constructed or moved from) holds nothing.  Destroying it ends the
 * subscription (see the thread rules at the top).
 */
class Subscription {
 public:
  Subscription () noexcept = default;

  /* Subscribes; @handler receives each status event.  Throws Error. */
  Subscription (const std::string &storage_id, EventHandler handler, Delivery delivery = {})
  {
    *this = try_subscribe (storage_id, std::move (handler), std::move (delivery)).value ();
  }

  static Result<Subscription>
  try_subscribe (const std::string &storage_id, EventHandler handler, Delivery delivery = {})
  {
    if (!handler)
      return detail::invalid_argument ();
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
    state->subscription_id = id;
    std::lock_guard<std::mutex> hold (state->handle_mutex);
    state->subscribed = true;
    return Subscription (std::move (state));
  }

  Subscription (Subscription &&other) noexcept : state_ (std::move (other.state_)) {}
  Subscription &
  operator= (Subscription &&other) noexcept
  {
    if (this != &other)
      {
        end ();
        state_ = std::move (other.state_);
      }
    return *this;
  }
  Subscription (const Subscription &) = delete;
  Subscription &operator= (const Subscription &) = delete;
  ~Subscription () { end (); }

  explicit operator bool () const noexcept { return state_ != nullptr; }

  /* The library's subscription id; 0 for an empty subscription. */
  guint id () const noexcept { return state_ ? state_->subscription_id : 0; }

  const std::string &
  storage_id () const
  {
    static const std::string none;
    return state_ ? state_->storage_id : none;
  }

  /* One status word, as the latest event left it. */
  Result<guint32>
  try_status (ZELStorageStatusEventId word) const
  {
    if (!state_)
      return detail::invalid_argument ();
    GError *error = nullptr;
    auto value = static_cast<guint32> (zel_storage_get_status (state_->storage_id.c_str (), word, &error));
    if (error != nullptr)
      return Error::take (error);
    return value;
  }
  guint32 status (ZELStorageStatusEventId word) const { return try_status (word).value (); }

  /* Asks for the storage to be set up.  @handler receives the Storage or
   * the error once, also after this Subscription is gone ("Storage not
   * found"); it is kept until then.  An empty @handler lets the storage be
   * released as soon as it is set up.  A request that the library refuses
   * calls nothing, unless the storage manager completed it before refusing,
   * as the C interface does. */
  Result<void>
  try_setup (SetupHandler handler, Delivery delivery = {})
  {
    if (!state_)
      return detail::invalid_argument ();
    auto &requests = detail::table<detail::SetupRequest> ();
    std::uintptr_t token = requests.add (std::make_shared<detail::SetupRequest> (
      detail::SetupRequest{ state_, std::move (handler), std::move (delivery) }));
    GError *error = nullptr;
    if (!zel_storage_setup_async (state_->storage_id.c_str (), &detail::on_setup,
                                  detail::to_user_data (token), &error))
      {
        requests.take (token);
        return Error::take (error);
      }
    return {};
  }
  void
  setup (SetupHandler handler, Delivery delivery = {})
  {
    try_setup (std::move (handler), std::move (delivery)).value ();
  }

  /* Ends the subscription now and reports a refusal: from inside one of
   * the storage's own handlers run on the storage manager's thread it is
   * refused with %ZEL_STORAGE_ERROR_BUSY (destroying the object works
   * there).  On success this object is empty. */
  Result<void>
  try_unsubscribe ()
  {
    if (!state_)
      return detail::invalid_argument ();
    Result<void> outcome = detail::unsubscribe_once (*state_);
    if (!outcome)
      return outcome;
    state_->gate.close ();
    state_.reset ();
    return {};
  }
  void unsubscribe () { try_unsubscribe ().value (); }

 private:
  explicit Subscription (std::shared_ptr<detail::SubscriptionState> state) noexcept
    : state_ (std::move (state))
  {
  }

  void
  end () noexcept
  {
    if (!state_)
      return;
    std::shared_ptr<detail::SubscriptionState> state = std::move (state_);
    state->gate.close ();
    detail::unsubscribe_eventually (std::move (state));
  }

  std::shared_ptr<detail::SubscriptionState> state_;
};

/**
 * list:
 *
 * The storages that the storage manager knows.  try_list() passes on a
 * listing that came with an error (the application's name could not be
 * read) as a Result holding both; list() throws on any error.
 */
inline Result<std::vector<std::string>>
try_list ()
{
  GError *error = nullptr;
  GList *ids = zel_storage_list (&error);
  std::vector<std::string> copy;
  for (GList *l = ids; l != nullptr; l = l->next)
    copy.emplace_back (static_cast<const char *> (l->data));
  g_list_free_full (ids, g_free);
  if (error == nullptr)
    return copy;
  if (ids == nullptr)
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

namespace detail {

inline void
on_setup (ZELStorage *storage, gpointer user_data, GError *error) noexcept
{
  CallbackScope scope;
  std::shared_ptr<SetupRequest> request = table<SetupRequest> ().take (to_token (user_data));
  if (request == nullptr)
    {
      if (error != nullptr)
        g_error_free (error);
      return;
    }
  std::optional<Result<Storage>> result;
  if (storage != nullptr)
    result.emplace (Storage (storage, request->subscription));
  else
    result.emplace (Error::take (error));
  deliver (request->delivery, [request, result = std::move (result)] () mutable {
    if (request->handler)
      request->handler (std::move (*result));
  });
}

inline void
on_release (gpointer user_data, GError *error) noexcept
{
  CallbackScope scope;
  std::shared_ptr<ReleaseRequest> request = table<ReleaseRequest> ().take (to_token (user_data));
  if (request == nullptr)
    {
      if (error != nullptr)
        g_error_free (error);
      return;
    }
  Result<void> outcome = error != nullptr ? Result<void> (Error::take (error)) : Result<void> ();
  deliver (request->delivery, [request, outcome = std::move (outcome)] {
    if (request->handler)
      request->handler (outcome);
  });
}

}  // namespace detail

}  // namespace storage
}  // namespace zel

#endif /* ZEL_STORAGE_HPP */
