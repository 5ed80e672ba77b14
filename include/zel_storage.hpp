/* libzelstorage for C++: RAII subscriptions and set-up storages over the C
 * interface of zel_storage.h.
 *
 * Header-only and C++17: it adds no symbol to the library, links nothing of
 * its own and starts no thread.  Its machinery is in zel_storage_detail.hpp,
 * installed beside it and included by it; include this header only.
 *
 *  1. Errors.  Every operation comes in two forms.  The plain one throws
 *     zel::storage::Error (domain, code and message of the GError the
 *     library set); the try_ one returns a zel::storage::Result, which the
 *     compiler asks the caller to look at, and never throws for a failure
 *     of the library.  Destructors never throw.
 *
 *  2. Lifetimes.  A Subscription ends its subscription when it is
 *     destroyed.  A Storage, handed to a setup handler, releases its
 *     storage when it is destroyed, unless it was released first or its
 *     Subscription is gone.  The handlers given here are kept, with what
 *     they capture, as long as they may still be called, and destroyed
 *     after that, on the thread that lets go of them last.
 *
 *  3. Where handlers run.  A Subscription's event handler runs on the
 *     thread on which the storage manager delivers the event, unless the
 *     Subscription was given Delivery::in(context): then it runs where that
 *     GMainContext is iterated.  Setup and release handlers run where their
 *     Subscription's handler runs, unless their request names a Delivery of
 *     its own, such as Delivery::on_storage_manager_thread().  A storage
 *     manager may deliver events of one storage on several threads at
 *     once; their handlers then run at once too.  One object may not be
 *     used from two threads at once; distinct objects may.
 *
 *  4. What a handler may do.  It may call this interface and the C
 *     library, including destroying its own Subscription or Storage.  It
 *     must not throw: an exception leaving a handler aborts the program
 *     with its message, since it cannot pass through the C library that
 *     called the handler.  A handler that runs on the storage manager's
 *     thread runs within the library's callback, and may run while the
 *     library holds its lock: when the storage manager delivers
 *     synchronously, inside a call that this interface makes into the
 *     library (subscribing, a setup request, an unsubscription that cancels
 *     a release), the handler runs within that call, on the caller's
 *     thread.  Calling the library from there works; waiting there for
 *     another thread that calls the library deadlocks.  A handler queued to
 *     a GMainContext runs from that context's main loop, never under the
 *     library's lock; only when the delivering thread owns the context (it
 *     is iterating it) does the handler run at once, as on the storage
 *     manager's thread.  While an event handler, a setup handler given its
 *     Storage, or a release handler runs within the library's callback, the
 *     library refuses to end that storage's subscription
 *     (%ZEL_STORAGE_ERROR_BUSY): try_unsubscribe() reports the refusal, and
 *     a Subscription destroyed there ends later (6).
 *
 *  5. What ~Subscription() guarantees.  Once it has returned, no event or
 *     release handler of the Subscription starts; a setup handler still
 *     owed is called once, with an error (%ZEL_STORAGE_ERROR_SETUP "Storage
 *     not found" where it would have had the Storage); and the
 *     Subscription's Storage objects answer "Storage not found".  A handler
 *     already running on another thread touches nothing of the destroyed
 *     object: it runs on with what the Subscription kept for it.  Outside
 *     the library's callbacks, the destructor also waits for such a handler
 *     to return (but not for one that the calling thread is inside), and,
 *     while a callback of the library for the storage runs on another
 *     thread, for the library to accept the unsubscription; it must not be
 *     called there while holding something that those handlers wait for.
 *     Inside a library callback, where the calling thread may hold the
 *     library's lock, it waits for nothing, so what a handler running
 *     elsewhere uses beyond its captures must outlive it.
 *
 *  6. An unsubscription that fails (refused while a callback of the storage
 *     runs, or failed by the storage manager) is retried, one attempt at a
 *     time, never by waiting inside a callback: in the Subscription's
 *     GMainContext if it has one, at intervals growing from 1 ms to 1 s
 *     while that context is iterated; otherwise, and once that context has
 *     been dropped, at the next calls into this interface, on any thread
 *     (the application's calls, and the events and completions that the
 *     library delivers to it).  The retries stop once the unsubscription
 *     succeeds, or once the library no longer knows the subscription (it
 *     was ended through the C interface).  Until then the storage counts as
 *     subscribed; a new subscription to it first retries.  While the
 *     subscription stays, the library keeps the storage manager's client
 *     initialised for it, so a storage manager that keeps failing keeps
 *     the retries going for the life of the process.
 */
#ifndef ZEL_STORAGE_HPP
#define ZEL_STORAGE_HPP

#include "zel_storage.h"

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace storage {

class Storage;
class Subscription;

namespace detail {
struct Access;
struct SubscriptionState;
struct MonitorState;
}  // namespace detail

/**
 * Error:
 *
 * A failure reported by the library or by the storage manager: the domain,
 * code and message of its #GError.  Thrown by the plain forms, carried by a
 * #Result in the try_ forms.
 */
class Error : public std::exception {
 public:
  /** An error in @domain with @code and @message. */
  Error (GQuark domain, int code, std::string message)
    : domain_ (domain), code_ (code), message_ (std::move (message))
  {
  }

  /**
   * Takes over @error, which must not be %NULL: returns its contents and
   * frees it.
   */
  static Error take (GError *error);

  /** The error domain: %ZEL_STORAGE_ERROR, or the storage manager's own. */
  GQuark domain () const noexcept { return domain_; }

  /** The code within the domain; a #ZELStorageErrorCode in %ZEL_STORAGE_ERROR. */
  int code () const noexcept { return code_; }

  /** The message, as the library or the storage manager wrote it. */
  const std::string &message () const noexcept { return message_; }

  /** The message, for code that catches std::exception. */
  const char *what () const noexcept override { return message_.c_str (); }

  /** Whether this is the error @code of @domain, as g_error_matches() tells. */
  bool matches (GQuark domain, int code) const noexcept { return domain_ == domain && code_ == code; }

  /**
   * A new #GError with the same domain, code and message, for handing on to
   * C code.
   *
   * Returns: the new error, which the caller frees with g_error_free().
   */
  GError *to_gerror () const;

 private:
  GQuark domain_;
  int code_;
  std::string message_;
};

/**
 * Result:
 *
 * The outcome of a try_ operation: a value, an error, or (only from
 * try_list()) both.  Marked `[[nodiscard]]`: an outcome dropped unread is a
 * compiler warning; cast it to void to drop one on purpose.
 */
template <typename T>
class [[nodiscard]] Result {
 public:
  /** A success that holds @value. */
  Result (T value) : value_ (std::move (value)) {}

  /** A failure, holding @error and no value. */
  Result (Error error) : error_ (std::move (error)) {}

  /** A value that came with an error, as a listing can (try_list()). */
  Result (T value, Error error) : value_ (std::move (value)), error_ (std::move (error)) {}

  /** Whether no error was reported. */
  bool ok () const noexcept { return !error_; }

  /** Whether no error was reported, as ok() tells. */
  explicit operator bool () const noexcept { return ok (); }

  /** Whether a value is held, with or without an error. */
  bool has_value () const noexcept { return value_.has_value (); }

  /** The error, or nullptr when there is none; it stays this Result's. */
  const Error *error () const noexcept { return error_ ? &*error_ : nullptr; }

  /** The value; throws the error when there is no value. */
  T &
  value () &
  {
    check ();
    return *value_;
  }

  /** The value; throws the error when there is no value. */
  const T &
  value () const &
  {
    check ();
    return *value_;
  }

  /** The value, moved out; throws the error when there is no value. */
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

/**
 * Result<void>:
 *
 * The outcome of a try_ operation that has no value: success, or an error.
 */
template <>
class [[nodiscard]] Result<void> {
 public:
  /** A success. */
  Result () noexcept = default;

  /** A failure, holding @error. */
  Result (Error error) : error_ (std::move (error)) {}

  /** Whether no error was reported. */
  bool ok () const noexcept { return !error_; }

  /** Whether no error was reported, as ok() tells. */
  explicit operator bool () const noexcept { return ok (); }

  /** The error, or nullptr when there is none; it stays this Result's. */
  const Error *error () const noexcept { return error_ ? &*error_ : nullptr; }

  /** Throws the error, if there is one. */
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
 * Where a handler runs: on the storage manager's thread, or in a
 * #GMainContext.  Copyable; a copy names the same place.  What a handler
 * may do in each is said in the rules of zel_storage.hpp (3 and 4).  A
 * Delivery is only this choice of place, never an event or a completion
 * on its way.
 */
class Delivery {
 public:
  /**
   * The usual place for the call given it: the storage manager's thread
   * for a #Subscription; for a setup or release request, wherever its
   * Subscription's event handler runs.
   */
  Delivery () noexcept = default;

  /**
   * Handlers run where @context is iterated.  Each is queued to @context
   * as an idle source of default priority; only when the delivering thread
   * owns @context (it is iterating it) does the handler run at once.  A
   * %NULL @context means the global default context, as in GLib's own
   * functions, not the calling thread's thread-default one.  The Delivery
   * holds a reference to @context; what is queued there holds none, so a
   * context that its owner drops unused is finalised, and what was queued
   * to it is destroyed without being called, which releases a #Storage it
   * held.
   *
   * Returns: the delivery, to hand to a Subscription or a request.
   */
  static Delivery in (GMainContext *context);

  /**
   * Handlers run on the thread on which the storage manager delivers the
   * event or completion, within the library's callback (rule 4 of
   * zel_storage.hpp); the usual place for a #Subscription, and for a
   * request the way to ask for it whatever its Subscription does.
   *
   * Returns: the delivery, to hand to a Subscription or a request.
   */
  static Delivery on_storage_manager_thread () noexcept;

  /** The context of Delivery::in(), or %NULL for any other delivery. */
  GMainContext *context () const noexcept { return context_.get (); }

 private:
  friend struct detail::Access;

  enum class Place { usual, storage_manager_thread, context };

  Place place_ = Place::usual;
  std::shared_ptr<GMainContext> context_;
};

/**
 * Event:
 *
 * A status event of a subscribed storage, as its handler receives it.
 */
struct Event {
  /** The id that the storage was subscribed with. */
  std::string storage_id;

  /**
   * The storage's four status words (indexed by #ZELStorageStatusEventId),
   * read from the library one by one after the event had refreshed them.
   * They are the storage's words at that moment, not a record of this
   * event: when events of one storage are delivered at once on two
   * threads, they may be those of the other event, or a mix of both.
   * Empty when the library could not read them (a storage that the storage
   * manager reports under another id).
   */
  std::optional<std::array<guint32, 4>> status;
};

/** Receives each status event of a #Subscription. */
using EventHandler = std::function<void (const Event &event)>;

/** Receives the outcome of a setup request: the set-up #Storage, or the error. */
using SetupHandler = std::function<void (Result<Storage> storage)>;

/** Receives the outcome of a release request: success, or the error. */
using ReleaseHandler = std::function<void (Result<void> outcome)>;

/**
 * Storage:
 *
 * A set-up storage, handed to a setup handler.  Move-only; an empty one
 * (default-constructed, moved from or released) holds nothing.  Destroying
 * it releases the storage, without a handler, unless release() was
 * accepted or its #Subscription is gone (whose unsubscription ends the
 * setup).  Once its Subscription has been destroyed or unsubscribed, its
 * accessors fail with %ZEL_STORAGE_ERROR_SETUP "Storage not found".
 */
class Storage {
 public:
  /** An empty Storage. */
  Storage () noexcept = default;

  /** Takes over what @other holds, leaving it empty. */
  Storage (Storage &&other) noexcept;

  /** Releases what this one holds, as the destructor does, then takes over what @other holds. */
  Storage &operator= (Storage &&other) noexcept;

  /** Not copyable: a set-up storage is released once. */
  Storage (const Storage &) = delete;

  /** Not copyable: a set-up storage is released once. */
  Storage &operator= (const Storage &) = delete;

  /** Releases the storage, unless it was released or its Subscription is gone. */
  ~Storage ();

  /** Whether this object still holds a set-up storage. */
  explicit operator bool () const noexcept { return handle_ != nullptr; }

  /**
   * The library's handle, for the C interface; %NULL for an empty Storage.
   * It is valid while the storage's #Subscription lasts.
   */
  ZELStorage *handle () const noexcept { return handle_; }

  /**
   * The storage's path, a directory of this application's: that of the
   * latest successful setup.
   *
   * Returns: the path; %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid
   *   argument" for an empty Storage; %ZEL_STORAGE_ERROR_SETUP "Storage not
   *   found" once its Subscription is gone.
   */
  [[nodiscard]] Result<std::string> try_path () const;

  /** The storage's path, as try_path() gives it; throws #Error. */
  std::string path () const;

  /**
   * The storage's id, as the storage manager reports it.
   *
   * Returns: the id, or the errors of try_path().
   */
  [[nodiscard]] Result<std::string> try_storage_id () const;

  /** The storage's id, as try_storage_id() gives it; throws #Error. */
  std::string storage_id () const;

  /**
   * The kind of storage.
   *
   * Returns: the type, or the errors of try_path().
   */
  [[nodiscard]] Result<ZELStorageType> try_type () const;

  /** The kind of storage, as try_type() gives it; throws #Error. */
  ZELStorageType type () const;

  /**
   * Asks for the release.  Once the library accepts the request this
   * object is empty, its destructor does nothing more, and @handler (which
   * may be empty) receives the outcome once, where @delivery says (by
   * default, where the Subscription's event handler runs); unless the
   * Subscription is destroyed or unsubscribed first, which cancels the
   * release and calls nothing.  A release that completes without error
   * makes the storage free for a new setup.
   *
   * Returns: success once the request is started; else the refusal, and
   *   this object is left as it was: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT
   *   for an empty Storage, %ZEL_STORAGE_ERROR_SETUP "Storage not found"
   *   once its Subscription is gone, the library's
   *   %ZEL_STORAGE_ERROR_FAILED "Releasing storage is already in progress",
   *   or the storage manager's own error.
   */
  [[nodiscard]] Result<void> try_release (ReleaseHandler handler = {}, Delivery delivery = {});

  /** Asks for the release, as try_release() does; throws #Error. */
  void release (ReleaseHandler handler = {}, Delivery delivery = {});

 private:
  friend struct detail::Access;

  Storage (ZELStorage *handle, std::shared_ptr<detail::SubscriptionState> subscription) noexcept;

  template <typename T, typename F>
  Result<T> with_handle (F f) const;
  void release_quietly () noexcept;

  ZELStorage *handle_ = nullptr;
  std::shared_ptr<detail::SubscriptionState> subscription_;
};

/**
 * Subscription:
 *
 * A subscription to one storage's status events, and the way to have the
 * storage set up.  Move-only; an empty one (default-constructed, moved
 * from or unsubscribed) holds nothing.  Destroying it ends the
 * subscription, as rules 5 and 6 of zel_storage.hpp say.
 */
class Subscription {
 public:
  /** An empty Subscription. */
  Subscription () noexcept = default;

  /**
   * Subscribes to the status events of the storage @storage_id, as
   * try_subscribe() does; throws #Error.
   */
  Subscription (const std::string &storage_id, EventHandler handler, Delivery delivery = {});

  /**
   * Subscribes to the status events of the storage @storage_id.  @handler
   * receives each of them, where @delivery says (by default on the storage
   * manager's thread), until the Subscription is destroyed or
   * unsubscribed.  The ends still owed to Subscriptions already destroyed
   * (the same storage's among them) are retried first, also those that a
   * context retries and that it has not iterated yet.
   *
   * Returns: the Subscription; else %ZEL_STORAGE_ERROR_INVALID_ARGUMENT
   *   "Invalid argument" for an empty @handler,
   *   %ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED while the storage is subscribed
   *   already, %ZEL_STORAGE_ERROR_FAILED "Failed to initiate", or the
   *   storage manager's own error.
   */
  [[nodiscard]] static Result<Subscription> try_subscribe (const std::string &storage_id,
                                                           EventHandler handler,
                                                           Delivery delivery = {});

  /** Takes over @other's subscription, leaving @other empty. */
  Subscription (Subscription &&other) noexcept = default;

  /**
   * Ends this subscription, as the destructor does, then takes over
   * @other's, leaving @other empty.
   */
  Subscription &operator= (Subscription &&other) noexcept;

  /** Not copyable: a subscription is ended once. */
  Subscription (const Subscription &) = delete;

  /** Not copyable: a subscription is ended once. */
  Subscription &operator= (const Subscription &) = delete;

  /** Ends the subscription, with the guarantees of rules 5 and 6 of zel_storage.hpp. */
  ~Subscription ();

  /** Whether this object holds a subscription. */
  explicit operator bool () const noexcept;

  /** The library's subscription id, for the C interface; 0 for an empty Subscription. */
  guint id () const noexcept;

  /** The id that the storage was subscribed with; empty for an empty Subscription. */
  const std::string &storage_id () const noexcept;

  /**
   * Reads one of the storage's status words, as the latest event (or the
   * subscription) left it.
   *
   * Returns: the word; else %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid
   *   argument" for an empty Subscription, "Invalid ZELStorageStatusEventId
   *   argument" for @word out of range, or %ZEL_STORAGE_ERROR_FAILED
   *   "Failed to get event status" for a storage registered under another
   *   id.
   */
  [[nodiscard]] Result<guint32> try_status (ZELStorageStatusEventId word) const;

  /** One status word, as try_status() gives it; throws #Error. */
  guint32 status (ZELStorageStatusEventId word) const;

  /**
   * Asks for the storage to be set up for the application.  @handler
   * receives the set-up #Storage, or the error, once, where @delivery says
   * (by default where this Subscription's event handler runs); also after
   * the Subscription is gone, with %ZEL_STORAGE_ERROR_SETUP "Storage not
   * found".  It is kept until then, unless its delivery's context is
   * dropped first, which destroys it uncalled.  An empty @handler lets the
   * storage be released as soon as it is set up.  A request that the
   * library refuses calls nothing, unless the storage manager completed it
   * before refusing, as in the C interface.
   *
   * Returns: success once the request is started; else
   *   %ZEL_STORAGE_ERROR_INVALID_ARGUMENT for an empty Subscription,
   *   %ZEL_STORAGE_ERROR_SETUP "Storage already setup for use." until a
   *   release of an earlier setup has completed, or the storage manager's
   *   own error.
   */
  [[nodiscard]] Result<void> try_setup (SetupHandler handler, Delivery delivery = {});

  /** Asks for the setup, as try_setup() does; throws #Error. */
  void setup (SetupHandler handler, Delivery delivery = {});

  /**
   * Ends the subscription now, or reports why not, with none of the
   * destructor's retries.  On success this object is empty, no event or
   * release handler of it starts any more, and, outside the library's
   * callbacks, none runs any more on another thread.
   *
   * Returns: success; else %ZEL_STORAGE_ERROR_INVALID_ARGUMENT for an
   *   empty Subscription; %ZEL_STORAGE_ERROR_BUSY "Failed to unsubscribe,
   *   subscribe action in progress." (or "release of storage in progress.")
   *   while a callback of the storage runs within the library, also when
   *   called from inside one of this Subscription's handlers run there,
   *   or "Failed to unsubscribe, storage in use." while one of its Storage
   *   objects is in a call; or the storage manager's own error.  After a
   *   refusal the subscription stays as it was.
   */
  [[nodiscard]] Result<void> try_unsubscribe ();

  /** Ends the subscription now, as try_unsubscribe() does; throws #Error. */
  void unsubscribe ();

 private:
  friend struct detail::Access;

  explicit Subscription (std::shared_ptr<detail::SubscriptionState> state) noexcept;

  void end () noexcept;

  std::shared_ptr<detail::SubscriptionState> state_;
};

/**
 * Change:
 *
 * A storage that appeared or vanished, as a #Monitor's handler receives it.
 */
struct Change {
  /** Whether the storage appeared; otherwise it vanished. */
  bool added = false;
  /** The storage's id, as the storage manager lists it. */
  std::string storage_id;
};

/** Called by a #Monitor for each storage that appeared or vanished. */
using ChangeHandler = std::function<void (const Change &)>;

/**
 * Monitor:
 *
 * Tells its handler which storages appear and vanish.  The storage
 * manager tells no one, so a Monitor lists the storages at an interval
 * (one second unless given) and compares each list with the one before;
 * the first listing, at once, reports every storage there as added.  A
 * storage that vanishes and comes back between two listings is reported
 * by neither.  A listing that fails calls nothing and keeps the last
 * list, so that the next one that succeeds reports what changed meanwhile.
 *
 * Its timer is its own: a source in its Delivery's #GMainContext, where
 * the listing runs and the handler is called; a Delivery that names no
 * context (the default one, Delivery::on_storage_manager_thread()) means
 * the global default context, as no storage manager thread delivers
 * anything here.  Each Monitor lists on its own (libzelstorage-glib's
 * monitors share one listing): each listing is a zel_storage_list(),
 * which initialises the storage manager's client, asks it for every
 * storage and de-initialises the client, 60 a minute at the default
 * interval, and blocks the context while it runs.  Whether that leaves
 * alone the initialisation that the subscriptions hold is the storage
 * manager's matter; the simulator nests them.
 *
 * A #Subscription of a storage that vanishes is left alone: the simulator
 * keeps it and delivers the events of a storage that comes back under the
 * same id; a device's storage manager may end it, so destroy the
 * Subscription on a removal and subscribe again on an addition to be sure.
 *
 * Once the destructor has returned on the thread that iterates the
 * context, no handler call starts; a handler may destroy its own Monitor.
 */
class Monitor {
 public:
  /**
   * Starts listing; the first listing runs at the next iteration of the
   * context.  @interval is at least one millisecond.
   */
  explicit Monitor (ChangeHandler handler, Delivery delivery = {},
                    std::chrono::milliseconds interval = std::chrono::seconds (1));
  ~Monitor ();

  Monitor (const Monitor &) = delete;
  Monitor &operator= (const Monitor &) = delete;

 private:
  std::shared_ptr<detail::MonitorState> state_;
};

/**
 * try_list:
 *
 * Lists the storages that the storage manager knows, in its order, and
 * reads the application's name, which later setup and release requests
 * hand on, as zel_storage_list() does.  A storage that the storage manager
 * lists without an id is left out: it could not be subscribed.
 *
 * Returns: the storage ids; a listing that came with an error (the
 *   application's name could not be read) as a #Result holding both; or
 *   the error alone.
 */
[[nodiscard]] inline Result<std::vector<std::string>> try_list ();

/**
 * list:
 *
 * Lists the storages as try_list() does, and throws #Error on any error,
 * also one that came with a listing.
 *
 * Returns: the storage ids.
 */
inline std::vector<std::string> list ();

}  // namespace storage
}  // namespace zel

#include "zel_storage_detail.hpp"

#endif /* ZEL_STORAGE_HPP */
