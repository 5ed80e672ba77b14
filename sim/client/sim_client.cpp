/* The client of the simulator's service.
 *
 * Threads: the application's threads make the calls, each a synchronous
 * D-Bus call bounded by bus::kCallTimeoutMs, connecting included.  One
 * thread of the client's own (the I/O thread) owns every D-Bus object that
 * needs a main context: the connection's closing, the watch on the
 * service's name, the signals, the subscriptions made again after a
 * restart.  It never runs application
 * code and never waits for the library: events and completions go from it
 * to the simulator's dispatch thread, which delivers them as it does
 * in-process, so that a delivery blocked on the library's lock never keeps
 * a call from connecting.
 *
 * Names: a subscription is known to the application by the client's own id
 * (its tag), which stays the same while the service behind it restarts;
 * a request by its tag.  Both travel with the call and come back in every
 * signal, so that a signal that overtakes its call's reply still finds
 * what it belongs to.
 *
 * Lock: one mutex guards the client's tables and connection state.  It is
 * never held across a D-Bus call, a wait for the I/O thread, or a
 * g_cancellable_disconnect() (which waits for a cancelled handler that
 * takes it).
 */
#include "sim_client.h"

#include "sim_dbus.h"
#include "sim_mode.h"
#include "sim_tasks.h"

#include <condition_variable>
#include <functional>

namespace zel_sim {
namespace client {

namespace {

struct Subscription {
  std::optional<std::string> storage_id;
  StorageEventFunc func = nullptr;
  gpointer user_data = nullptr;
  guint32 service_id = 0;    /* 0: not subscribed at the current service */
  std::string owner;         /* the service that @service_id belongs to */
  bool establishing = false; /* a Subscribe call for it is under way */
};

struct Request {
  Delivery::Kind kind = Delivery::Kind::SETUP;
  StorageSetupFunc setup_func = nullptr;
  StorageReleaseFunc release_func = nullptr;
  gpointer user_data = nullptr;
  CancellablePtr cancellable;
  gulong cancel_handler = 0;
  bool accepted = false;      /* the service's reply has been seen */
  bool vanished = false;      /* the service went away before that */
  bool cancel_wanted = false; /* cancelled before it was accepted */
};

/* A connection as the callers use it, outside the lock. */
struct Link {
  ConnectionPtr connection;
  bool bus = false;
  std::string owner;  /* bus: the name's owner when taken; peer: this connection */
};

using Task = std::function<void ()>;
using Clock = std::chrono::steady_clock;

/* An initialisation that found no service, kept for the call its thread
 * makes next: the library always follows one with a call at once, and a
 * stopped service must cost that pair one timeout, as the message says,
 * not two.  A call after the timeout has passed asks the service anew. */
struct Unanswered {
  ErrorPtr error;
  Clock::time_point until;
};
thread_local Unanswered unanswered_init;

bool
take_unanswered_init (GError **error)
{
  ErrorPtr kept = std::move (unanswered_init.error);
  if (!kept || Clock::now () >= unanswered_init.until)
    return false;
  g_propagate_error (error, kept.release ());
  return true;
}

/* The info that this thread's latest Subscribe reply carried.  A
 * subscriber asks for the storage's info next (libzelstorage does, for its
 * first status): that storage_get() is answered from it, so that
 * subscribing costs one round trip.  Taken by the next storage_get() or
 * listing of the thread; what changes after the reply reaches the
 * subscription as an event. */
struct Subscribed {
  std::optional<std::string> storage_id;
  InfoPtr info;
};
thread_local Subscribed last_subscribed;

bool
is_unreachable (const GError *error)
{
  /* Transport failures, but for a D-Bus error GDBus could not map. */
  if (error->domain == G_IO_ERROR)
    return error->code != G_IO_ERROR_DBUS_ERROR;
  if (error->domain != G_DBUS_ERROR)
    return false;
  switch (error->code)
    {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
    }
}

ErrorPtr
timed_out_error ()
{
  return ErrorPtr (g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                                "The storage manager service did not answer within %d ms",
                                bus::kCallTimeoutMs));
}

/* What a failed call reports: the service's own errors as they come, and
 * one error of the simulator's domain for a service that cannot be
 * reached or does not answer in time. */
ErrorPtr
call_error (ErrorPtr error)
{
  g_dbus_error_strip_remote_error (error.get ());
  if (!is_unreachable (error.get ()))
    return error;
  if (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return timed_out_error ();
  return ErrorPtr (g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                                "No storage manager service: %s", error->message));
}

ErrorPtr
vanished_error ()
{
  return ErrorPtr (g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_SERVICE_VANISHED,
                                        "The storage manager service vanished"));
}

Delivery
completion (Request &request, guint32 result, CharPtr path, ErrorPtr error)
{
  Delivery d;
  d.kind = request.kind;
  d.user_data = request.user_data;
  d.setup_func = request.setup_func;
  d.release_func = request.release_func;
  d.result = result;
  d.path = std::move (path);
  d.error = std::move (error);
  /* Looked at again on delivery, as a release cancelled on its way ends. */
  d.cancellable = std::move (request.cancellable);
  return d;
}

class Client {
public:
  static Client &get ();

  gboolean init ();
  gboolean uninit ();
  bool not_initialised (const char *function, GError **error);
  VariantPtr call (const char *method, GVariant *args, const char *reply_type, std::string *owner,
                   GError **error);

  guint32 subscribe (const gchar *storage_id, StorageEventFunc func, gpointer user_data,
                     GError **error);
  gboolean unsubscribe (guint32 id, GError **error);
  gboolean request (Delivery::Kind kind, const gchar *storage_id, const gchar *app_name,
                    const gchar *owner_name, StorageSetupFunc setup_func,
                    StorageReleaseFunc release_func, GCancellable *cancellable,
                    gpointer user_data, GError **error);

private:
  Client ();
  void io_loop ();
  void on_io (Task task);
  void send_no_reply (const char *method, GVariant *args);

  bool link (Link *out, Clock::time_point deadline, GError **error);
  /* The connection as it is; caller holds the mutex. */
  void take_link (Link *out);
  /* The same while a service is there to call. */
  bool at_service (Link *out);
  void start_connecting ();
  void connected (ConnectionPtr connection, bool bus, ErrorPtr error);
  void ready ();
  void service_gone ();
  void closed ();
  void retry_later ();
  void subscribe_again ();
  void subscribed_again (GDBusConnection *connection, guint32 tag, GAsyncResult *result);
  void check_owner (guint32 tag);
  void status_changed (GVariant *args);
  void completed (Delivery::Kind kind, GVariant *args);
  void cancelled (guint32 tag);
  void finish (guint32 tag, ErrorPtr vanished);

  static void on_closed (GDBusConnection *, gboolean, GError *, gpointer);
  static void on_signal (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                         const gchar *signal, GVariant *args, gpointer);
  static void on_appeared (GDBusConnection *, const gchar *, const gchar *owner, gpointer);
  static void on_vanished (GDBusConnection *, const gchar *, gpointer);
  static void on_cancelled (GCancellable *, gpointer tag);

  GMainContext *context_;
  TaskQueue io_tasks_;

  std::mutex mutex_;
  std::condition_variable attempt_done_;
  ConnectionPtr connection_;
  bool bus_ = false;
  bool ready_ = false;       /* connected, and the name's owner known */
  bool connecting_ = false;
  guint64 attempts_ = 0;     /* finished connection attempts */
  std::string last_problem_;
  std::string owner_;        /* the current service; empty while there is none */
  guint64 peers_ = 0;        /* peer connections made, naming each */
  bool retry_pending_ = false;
  /* The I/O thread's handles on the connection. */
  guint watch_ = 0;
  guint signal_ = 0;
  gulong closed_handler_ = 0;

  gint depth_ = 0;
  std::map<guint32, Subscription> subscriptions_;
  guint32 next_subscription_ = 1;
  std::unordered_map<guint32, Request> requests_;
  guint32 next_tag_ = 1;
};

Client &
Client::get ()
{
  /* Never destroyed: its thread runs until the process ends. */
  alignas (Client) static unsigned char storage[sizeof (Client)];
  static Client *client = ::new (storage) Client;
  return *client;
}

Client::Client () : context_ (g_main_context_new ()), io_tasks_ (context_)
{
  /* The service's errors map back into the simulator's domain only once
   * it is registered. */
  bus::error_quark ();
  std::thread thread ([this] { io_loop (); });
  thread.detach ();
}

void
Client::io_loop ()
{
  g_main_context_push_thread_default (context_);
  GMainLoop *loop = g_main_loop_new (context_, FALSE);
  g_main_loop_run (loop);
}

/* Always later, on the I/O thread, also when called there. */
void
Client::on_io (Task task)
{
  io_tasks_.push (std::move (task));
}

/* --- Connecting ---------------------------------------------------------- */

bool
Client::link (Link *out, Clock::time_point deadline, GError **error)
{
  const ServiceTarget &target = service_target ();
  if (target.kind == ServiceTarget::Kind::INVALID)
    {
      g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE, "No storage manager service: %s",
                   target.problem.c_str ());
      return false;
    }
  std::unique_lock<std::mutex> lock (mutex_);
  if (!(connection_ && ready_))
    {
      guint64 seen = attempts_;
      if (!connecting_)
        {
          connecting_ = true;
          on_io ([this] { start_connecting (); });
        }
      /* The attempt ends by the deadline on its own timer, started a
       * moment later on the I/O thread; the slack lets it say why. */
      bool finished = attempt_done_.wait_until (lock, deadline + std::chrono::seconds (1),
                                                [this, seen] { return attempts_ != seen; });
      if (!(connection_ && ready_))
        {
          if (finished)
            g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                         "No storage manager service: %s", last_problem_.c_str ());
          else
            g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                         "No storage manager service: no connection within %d ms",
                         bus::kCallTimeoutMs);
          return false;
        }
    }
  take_link (out);
  return true;
}

void
Client::take_link (Link *out)
{
  out->connection.reset (G_DBUS_CONNECTION (g_object_ref (connection_.get ())));
  out->bus = bus_;
  out->owner = owner_;
}

bool
Client::at_service (Link *out)
{
  if (!connection_ || owner_.empty ())
    return false;
  take_link (out);
  return true;
}

void
Client::start_connecting ()
{
  const ServiceTarget &target = service_target ();
  std::string address = target.address;
  if (target.kind == ServiceTarget::Kind::SESSION)
    {
      GError *raw = nullptr;
      CharPtr session (g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, nullptr, &raw));
      if (!session)
        {
          connected (nullptr, true, ErrorPtr (raw));
          return;
        }
      address = session.get ();
    }
  bus::connect (address, true, target.kind == ServiceTarget::Kind::ADDRESS, bus::kCallTimeoutMs,
                [this] (ConnectionPtr connection, bool bus, ErrorPtr error) {
                  connected (std::move (connection), bus, std::move (error));
                });
}

void
Client::connected (ConnectionPtr connection, bool bus, ErrorPtr error)
{
  if (!connection)
    {
      {
        std::lock_guard<std::mutex> lock (mutex_);
        connecting_ = false;
        last_problem_ = error->message;
        attempts_++;
      }
      attempt_done_.notify_all ();
      retry_later ();
      return;
    }
  GDBusConnection *c = connection.get ();
  g_dbus_connection_set_exit_on_close (c, FALSE);
  closed_handler_ = g_signal_connect (c, "closed", G_CALLBACK (on_closed), this);
  /* On a bus GDBus lets through only the signals of the name's current
   * owner; a peer connection is the service itself. */
  signal_ = g_dbus_connection_signal_subscribe (c, bus ? bus::kName : nullptr, bus::kPlatform,
                                                nullptr, bus::kPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                                nullptr);
  {
    std::lock_guard<std::mutex> lock (mutex_);
    connection_ = std::move (connection);
    bus_ = bus;
    if (!bus)
      owner_ = "peer " + std::to_string (++peers_);
  }
  if (bus)
    /* Ready once the watch has said whether the service is there. */
    watch_ = g_bus_watch_name_on_connection (c, bus::kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_appeared, on_vanished, this, nullptr);
  else
    ready ();
}

void
Client::ready ()
{
  bool first;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    first = !ready_;
    ready_ = true;
    if (first)
      {
        connecting_ = false;
        attempts_++;
      }
  }
  if (first)
    attempt_done_.notify_all ();
  subscribe_again ();
}

void
Client::on_appeared (GDBusConnection *, const gchar *, const gchar *owner, gpointer self)
{
  auto *client = static_cast<Client *> (self);
  {
    std::lock_guard<std::mutex> lock (client->mutex_);
    client->owner_ = owner;
  }
  client->ready ();
}

void
Client::on_vanished (GDBusConnection *, const gchar *, gpointer self)
{
  auto *client = static_cast<Client *> (self);
  client->service_gone ();
  client->ready ();
}

/* Every request under way completes with the error; subscriptions wait to
 * be made again at the next service. */
void
Client::service_gone ()
{
  std::vector<guint32> gone;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    owner_.clear ();
    for (auto &entry : subscriptions_)
      {
        entry.second.service_id = 0;
        entry.second.owner.clear ();
      }
    for (auto &entry : requests_)
      {
        if (entry.second.accepted)
          gone.push_back (entry.first);
        else
          entry.second.vanished = true;
      }
  }
  for (guint32 tag : gone)
    finish (tag, vanished_error ());
}

void
Client::on_closed (GDBusConnection *, gboolean, GError *, gpointer self)
{
  static_cast<Client *> (self)->closed ();
}

void
Client::closed ()
{
  ConnectionPtr connection;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    connection = std::move (connection_);
    ready_ = false;
  }
  if (connection)
    {
      if (watch_ != 0)
        g_bus_unwatch_name (watch_);
      g_dbus_connection_signal_unsubscribe (connection.get (), signal_);
      g_signal_handler_disconnect (connection.get (), closed_handler_);
      watch_ = signal_ = 0;
      closed_handler_ = 0;
    }
  service_gone ();
  retry_later ();
}

/* Subscriptions come back by themselves once a service is there again: on
 * a bus the watch on the name says so, elsewhere only trying tells. */
void
Client::retry_later ()
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (retry_pending_ || subscriptions_.empty ())
      return;
    retry_pending_ = true;
  }
  attach_task (context_, 500, [this] {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock (mutex_);
      retry_pending_ = false;
      start = !connection_ && !connecting_ && !subscriptions_.empty ();
      if (start)
        connecting_ = true;
    }
    if (start)
      start_connecting ();
  });
}

/* --- Subscriptions made again -------------------------------------------- */

struct Again {
  Client *client;
  guint32 tag;
};

void
Client::subscribe_again ()
{
  std::vector<std::pair<guint32, std::optional<std::string>>> wanted;
  Link link;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (!at_service (&link))
      return;
    for (auto &entry : subscriptions_)
      if (entry.second.service_id == 0 && !entry.second.establishing)
        {
          entry.second.establishing = true;
          wanted.emplace_back (entry.first, entry.second.storage_id);
        }
  }
  for (const auto &entry : wanted)
    {
      MessagePtr message (g_dbus_message_new_method_call (link.bus ? bus::kName : nullptr, bus::kPath,
                                                          bus::kPlatform, "Subscribe"));
      const std::optional<std::string> &id = entry.second;
      g_dbus_message_set_body (message.get (),
                               g_variant_new ("(@(bay)u)",
                                              bus::nullable_bytes (id ? id->c_str () : nullptr),
                                              entry.first));
      g_dbus_connection_send_message_with_reply (
        link.connection.get (), message.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE, bus::kCallTimeoutMs,
        nullptr, nullptr,
        [] (GObject *source, GAsyncResult *result, gpointer data) {
          std::unique_ptr<Again> again (static_cast<Again *> (data));
          again->client->subscribed_again (G_DBUS_CONNECTION (source), again->tag, result);
        },
        std::make_unique<Again> (Again{ this, entry.first }).release ());
    }
}

void
Client::subscribed_again (GDBusConnection *connection, guint32 tag, GAsyncResult *result)
{
  GError *raw = nullptr;
  MessagePtr reply (g_dbus_connection_send_message_with_reply_finish (connection, result, &raw));
  ErrorPtr error (raw);
  if (reply && g_dbus_message_to_gerror (reply.get (), &raw))
    {
      error.reset (raw);
      reply.reset ();
    }
  guint32 service_id = 0;
  InfoPtr info;
  if (reply)
    {
      GVariant *body = g_dbus_message_get_body (reply.get ());
      if (body != nullptr && g_variant_is_of_type (body, G_VARIANT_TYPE ("(u(ayuuuuuu))")))
        {
          VariantPtr info_value (g_variant_get_child_value (body, 1));
          g_variant_get_child (body, 0, "u", &service_id);
          info = bus::read_info (info_value.get ());
        }
    }
  const gchar *sender = reply ? g_dbus_message_get_sender (reply.get ()) : nullptr;

  std::vector<Delivery> event;
  bool orphan = false;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = subscriptions_.find (tag);
    if (found == subscriptions_.end ())
      orphan = service_id != 0;  /* unsubscribed meanwhile */
    else
      {
        Subscription &sub = found->second;
        sub.establishing = false;
        std::string owner = sender != nullptr ? sender : owner_;
        if (service_id != 0 && owner == owner_)
          {
            sub.service_id = service_id;
            sub.owner = owner;
            /* One event, so that the application sees the words of the
             * service it has now. */
            Delivery d;
            d.kind = Delivery::Kind::EVENT;
            d.event_func = sub.func;
            d.user_data = sub.user_data;
            d.info = std::move (info);
            event.push_back (std::move (d));
          }
        /* Otherwise the service is gone already, or the storage with it:
         * the next service is asked again. */
      }
  }
  if (orphan)
    send_no_reply ("Unsubscribe", g_variant_new ("(u)", service_id));
  post_to_thread (std::move (event));
}

/* After a subscription made by an application's call: the service that
 * answered may have gone meanwhile, before the call saw it. */
void
Client::check_owner (guint32 tag)
{
  bool again = false;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = subscriptions_.find (tag);
    if (found != subscriptions_.end () && found->second.service_id != 0
        && found->second.owner != owner_)
      {
        found->second.service_id = 0;
        found->second.owner.clear ();
        again = true;
      }
  }
  if (again)
    subscribe_again ();
}

/* --- Signals ------------------------------------------------------------- */

void
Client::on_signal (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                   const gchar *signal, GVariant *args, gpointer self)
{
  auto *client = static_cast<Client *> (self);
  if (g_str_equal (signal, "StatusChanged")
      && g_variant_is_of_type (args, G_VARIANT_TYPE ("(uu(ayuuuuuu))")))
    client->status_changed (args);
  else if (g_str_equal (signal, "SetupCompleted")
           && g_variant_is_of_type (args, G_VARIANT_TYPE ("(uu(bay)(bsis))")))
    client->completed (Delivery::Kind::SETUP, args);
  else if (g_str_equal (signal, "ReleaseCompleted")
           && g_variant_is_of_type (args, G_VARIANT_TYPE ("(uu(bsis))")))
    client->completed (Delivery::Kind::RELEASE, args);
}

void
Client::status_changed (GVariant *args)
{
  guint32 service_id = 0;
  guint32 tag = 0;
  g_variant_get_child (args, 0, "u", &service_id);
  g_variant_get_child (args, 1, "u", &tag);
  VariantPtr info_value (g_variant_get_child_value (args, 2));

  std::vector<Delivery> event;
  bool unwanted = false;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = subscriptions_.find (tag);
    if (found == subscriptions_.end ())
      unwanted = true;
    else
      {
        Subscription &sub = found->second;
        /* While its own Subscribe call is under way the id is not known
         * yet; a subscription the service holds under another id is one
         * this client no longer uses. */
        if (sub.service_id == service_id || (sub.service_id == 0 && sub.establishing))
          {
            Delivery d;
            d.kind = Delivery::Kind::EVENT;
            d.event_func = sub.func;
            d.user_data = sub.user_data;
            d.info = bus::read_info (info_value.get ());
            event.push_back (std::move (d));
          }
        else
          unwanted = true;
      }
  }
  /* The service holds a subscription nobody here wants (its call timed
   * out, or it was ended meanwhile): end it there too. */
  if (unwanted)
    send_no_reply ("Unsubscribe", g_variant_new ("(u)", service_id));
  post_to_thread (std::move (event));
}

void
Client::completed (Delivery::Kind kind, GVariant *args)
{
  guint32 tag = 0;
  guint32 result = 0;
  g_variant_get_child (args, 0, "u", &tag);
  g_variant_get_child (args, 1, "u", &result);
  CharPtr path;
  VariantPtr error_value (g_variant_get_child_value (args, kind == Delivery::Kind::SETUP ? 3 : 2));
  if (kind == Delivery::Kind::SETUP)
    {
      VariantPtr path_value (g_variant_get_child_value (args, 2));
      std::optional<std::string> text;
      if (bus::read_nullable_bytes (path_value.get (), &text, "path", nullptr) && text)
        path.reset (g_strdup (text->c_str ()));
    }
  ErrorPtr error = bus::read_error (error_value.get ());

  Request request;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = requests_.find (tag);
    /* A completion of a request whose call failed (it timed out) or of one
     * already completed as vanished has nobody to go to. */
    if (found == requests_.end () || found->second.kind != kind)
      return;
    request = std::move (found->second);
    requests_.erase (found);
  }
  if (request.cancel_handler != 0)
    g_cancellable_disconnect (request.cancellable.get (), request.cancel_handler);
  std::vector<Delivery> batch;
  batch.push_back (completion (request, result, std::move (path), std::move (error)));
  post_to_thread (std::move (batch));
}

/* Completes @tag with @vanished, if it is still under way. */
void
Client::finish (guint32 tag, ErrorPtr vanished)
{
  Request request;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = requests_.find (tag);
    if (found == requests_.end ())
      return;
    request = std::move (found->second);
    requests_.erase (found);
  }
  if (request.cancel_handler != 0)
    g_cancellable_disconnect (request.cancellable.get (), request.cancel_handler);
  std::vector<Delivery> batch;
  batch.push_back (completion (request, 0, nullptr, std::move (vanished)));
  post_to_thread (std::move (batch));
}

void
Client::on_cancelled (GCancellable *, gpointer tag)
{
  Client::get ().cancelled (GPOINTER_TO_UINT (tag));
}

void
Client::cancelled (guint32 tag)
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = requests_.find (tag);
    if (found == requests_.end ())
      return;
    if (!found->second.accepted)
      {
        found->second.cancel_wanted = true;
        return;
      }
  }
  send_no_reply ("CancelRelease", g_variant_new ("(u)", tag));
}

/* Fire and forget, from any thread; never starts a service. */
void
Client::send_no_reply (const char *method, GVariant *args)
{
  g_variant_ref_sink (args);
  VariantPtr owned (args);
  Link link;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (!at_service (&link))
      return;
  }
  g_dbus_connection_call (link.connection.get (), link.bus ? bus::kName : nullptr, bus::kPath,
                          bus::kPlatform, method, owned.get (), nullptr,
                          G_DBUS_CALL_FLAGS_NO_AUTO_START, bus::kCallTimeoutMs, nullptr, nullptr,
                          nullptr);
}

/* --- The calls ----------------------------------------------------------- */

VariantPtr
Client::call (const char *method, GVariant *args, const char *reply_type, std::string *owner,
              GError **error)
{
  VariantPtr owned_args (args != nullptr ? g_variant_ref_sink (args) : nullptr);
  if (take_unanswered_init (error))
    return nullptr;
  /* Connecting and the call share the one timeout. */
  const Clock::time_point deadline
    = Clock::now () + std::chrono::milliseconds (bus::kCallTimeoutMs);
  Link link;
  if (!this->link (&link, deadline, error))
    return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ());
  if (left.count () <= 0)
    {
      g_propagate_error (error, timed_out_error ().release ());
      return nullptr;
    }
  MessagePtr message (g_dbus_message_new_method_call (link.bus ? bus::kName : nullptr, bus::kPath,
                                                      bus::kPlatform, method));
  if (owned_args)
    g_dbus_message_set_body (message.get (), owned_args.get ());
  GError *raw = nullptr;
  MessagePtr reply (g_dbus_connection_send_message_with_reply_sync (
    link.connection.get (), message.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
    static_cast<gint> (left.count ()), nullptr, nullptr, &raw));
  if (reply && g_dbus_message_to_gerror (reply.get (), &raw))
    reply.reset ();
  if (!reply)
    {
      g_propagate_error (error, call_error (ErrorPtr (raw)).release ());
      return nullptr;
    }
  GVariant *body = g_dbus_message_get_body (reply.get ());
  VariantPtr result (body != nullptr ? g_variant_ref (body) : g_variant_ref_sink (g_variant_new ("()")));
  if (!g_variant_is_of_type (result.get (), G_VARIANT_TYPE (reply_type)))
    {
      g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_SIGNATURE,
                   "The storage manager service answered %s with '%s', not '%s'", method,
                   g_variant_get_type_string (result.get ()), reply_type);
      return nullptr;
    }
  if (owner != nullptr)
    {
      const gchar *sender = g_dbus_message_get_sender (reply.get ());
      *owner = link.bus && sender != nullptr ? sender : link.owner;
    }
  return result;
}

gboolean
Client::init ()
{
  GError *raw = nullptr;
  VariantPtr reply = call ("Init", nullptr, "()", nullptr, &raw);
  ErrorPtr error (raw);
  /* Only a failure the service injects refuses the initialisation; one
   * without a service lets the calls that follow say so, with an error. */
  if (!reply && g_error_matches (error.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED))
    return FALSE;
  if (!reply && g_error_matches (error.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE))
    {
      unanswered_init.error = std::move (error);
      unanswered_init.until = Clock::now () + std::chrono::milliseconds (bus::kCallTimeoutMs);
    }
  std::lock_guard<std::mutex> lock (mutex_);
  depth_++;
  return TRUE;
}

gboolean
Client::uninit ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  if (depth_ == 0)
    return FALSE;
  depth_--;
  return TRUE;
}

bool
Client::not_initialised (const char *function, GError **error)
{
  std::lock_guard<std::mutex> lock (mutex_);
  if (depth_ > 0)
    return false;
  set_sim_error (error, ZEL_SIM_ERROR_NOT_INITIALISED,
                 "%s called while the storage manager is not initialised", function);
  return true;
}

guint32
Client::subscribe (const gchar *storage_id, StorageEventFunc func, gpointer user_data,
                   GError **error)
{
  last_subscribed = Subscribed{};
  guint32 tag;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    tag = next_subscription_++;
    if (next_subscription_ == 0)
      next_subscription_ = 1;
    Subscription &sub = subscriptions_[tag];
    if (storage_id != nullptr)
      sub.storage_id = std::string (storage_id);
    sub.func = func;
    sub.user_data = user_data;
    sub.establishing = true;
  }
  std::string owner;
  GError *raw = nullptr;
  VariantPtr reply = call ("Subscribe",
                           g_variant_new ("(@(bay)u)", bus::nullable_bytes (storage_id), tag),
                           "(u(ayuuuuuu))", &owner, &raw);
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (!reply)
      {
        subscriptions_.erase (tag);
        g_propagate_error (error, raw);
        return 0;
      }
    auto found = subscriptions_.find (tag);
    if (found != subscriptions_.end ())
      {
        Subscription &sub = found->second;
        g_variant_get_child (reply.get (), 0, "u", &sub.service_id);
        sub.owner = owner;
        sub.establishing = false;
        stale = owner != owner_;
        VariantPtr info (g_variant_get_child_value (reply.get (), 1));
        last_subscribed.storage_id = sub.storage_id;
        last_subscribed.info = bus::read_info (info.get ());
      }
  }
  if (stale)
    on_io ([this, tag] { check_owner (tag); });
  return tag;
}

gboolean
Client::unsubscribe (guint32 id, GError **error)
{
  guint32 service_id;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = subscriptions_.find (id);
    if (found == subscriptions_.end ())
      {
        set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION, "No subscription %u", id);
        return FALSE;
      }
    service_id = found->second.service_id;
    /* Not subscribed at any service (it went away), or being subscribed
     * again (the reply will find it gone and end it there): nothing is
     * left to end. */
    if (service_id == 0)
      {
        subscriptions_.erase (found);
        return TRUE;
      }
  }
  GError *raw = nullptr;
  VariantPtr reply = call ("Unsubscribe", g_variant_new ("(u)", service_id), "()", nullptr, &raw);
  ErrorPtr failure (raw);
  /* A service that is gone, or one that no longer knows the subscription
   * (a new one), has ended it; a service that refuses has not. */
  if (!reply && !g_error_matches (failure.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE)
      && !g_error_matches (failure.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION))
    {
      g_propagate_error (error, failure.release ());
      return FALSE;
    }
  std::lock_guard<std::mutex> lock (mutex_);
  subscriptions_.erase (id);
  return TRUE;
}

gboolean
Client::request (Delivery::Kind kind, const gchar *storage_id, const gchar *app_name,
                 const gchar *owner_name, StorageSetupFunc setup_func,
                 StorageReleaseFunc release_func, GCancellable *cancellable, gpointer user_data,
                 GError **error)
{
  const bool release = kind == Delivery::Kind::RELEASE;
  const char *function = release ? "storage_release_async" : "storage_setup_async";
  if (not_initialised (function, error))
    return FALSE;
  if (setup_func == nullptr && release_func == nullptr)
    {
      set_sim_error (error, ZEL_SIM_ERROR_INVALID_ARGUMENT, "%s: no completion function",
                     function);
      return FALSE;
    }
  guint32 tag;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    tag = next_tag_++;
    if (next_tag_ == 0)
      next_tag_ = 1;
    Request &request = requests_[tag];
    request.kind = kind;
    request.setup_func = setup_func;
    request.release_func = release_func;
    request.user_data = user_data;
    /* Setup ignores its cancellable, as in-process. */
    if (release && cancellable != nullptr)
      request.cancellable.reset (G_CANCELLABLE (g_object_ref (cancellable)));
  }
  GVariant *args;
  if (release)
    args = g_variant_new ("(@(bay)@(bay)@(bay)ub)", bus::nullable_bytes (storage_id),
                          bus::nullable_bytes (app_name), bus::nullable_bytes (owner_name), tag,
                          g_cancellable_is_cancelled (cancellable));
  else
    args = g_variant_new ("(@(bay)@(bay)@(bay)u)", bus::nullable_bytes (storage_id),
                          bus::nullable_bytes (app_name), bus::nullable_bytes (owner_name), tag);
  GError *raw = nullptr;
  VariantPtr reply = call (release ? "Release" : "Setup", args, "()", nullptr, &raw);
  ErrorPtr failure (raw);

  bool vanished = false;
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = requests_.find (tag);
    /* Gone: its completion has come already, so it was accepted whatever
     * the call says (a reply lost to the timeout's race). */
    if (found == requests_.end ())
      return TRUE;
    if (!reply)
      {
        requests_.erase (found);
        g_propagate_error (error, failure.release ());
        return FALSE;
      }
    found->second.accepted = true;
    vanished = found->second.vanished;
    cancel = found->second.cancel_wanted;
  }
  if (vanished)
    {
      finish (tag, vanished_error ());
      return TRUE;
    }
  if (!release || cancellable == nullptr)
    return TRUE;
  if (cancel)
    send_no_reply ("CancelRelease", g_variant_new ("(u)", tag));
  /* Later cancellations reach the service; the handler runs at once if the
   * cancellable is cancelled already, which the request said. */
  gulong handler
    = g_cancellable_connect (cancellable, G_CALLBACK (on_cancelled), GUINT_TO_POINTER (tag), nullptr);
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = requests_.find (tag);
    if (found != requests_.end ())
      {
        found->second.cancel_handler = handler;
        kept = true;
      }
  }
  if (!kept && handler != 0)
    g_cancellable_disconnect (cancellable, handler);
  return TRUE;
}

StorageInfo *
track (InfoPtr info)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  track_info (s, info.get ());
  return info.release ();
}

}  // namespace

gboolean
init_lib_storage_manager (void)
{
  return Client::get ().init ();
}

gboolean
uninit_lib_storage_manager (void)
{
  return Client::get ().uninit ();
}

StorageInfo **
storage_get_all (GError **error)
{
  Client &client = Client::get ();
  last_subscribed = Subscribed{};
  if (client.not_initialised ("storage_get_all", error))
    return nullptr;
  VariantPtr reply = client.call ("GetAll", nullptr, "(ay)", nullptr, error);
  if (!reply)
    return nullptr;
  VariantPtr bytes (g_variant_get_child_value (reply.get (), 0));
  VariantPtr list = bus::unpacked (bytes.get (), G_VARIANT_TYPE ("a(ayuuuuuu)"));
  gsize n = g_variant_n_children (list.get ());
  StorageInfo **infos = g_new0 (StorageInfo *, n + 1);
  for (gsize i = 0; i < n; i++)
    {
      VariantPtr item (g_variant_get_child_value (list.get (), i));
      infos[i] = bus::read_info (item.get ()).release ();
    }
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  track_array (s, infos, n);
  return infos;
}

StorageInfo *
storage_get (const gchar *storage_id, GError **error)
{
  Client &client = Client::get ();
  Subscribed subscribed = std::move (last_subscribed);
  last_subscribed = Subscribed{};
  if (client.not_initialised ("storage_get", error))
    return nullptr;
  std::optional<std::string> id;
  if (storage_id != nullptr)
    id = std::string (storage_id);
  if (subscribed.info && subscribed.storage_id == id)
    return track (std::move (subscribed.info));
  VariantPtr reply = client.call ("Get", g_variant_new ("(@(bay))", bus::nullable_bytes (storage_id)),
                                  "((ayuuuuuu))", nullptr, error);
  if (!reply)
    return nullptr;
  VariantPtr info (g_variant_get_child_value (reply.get (), 0));
  return track (bus::read_info (info.get ()));
}

guint32
storage_subscribe (const gchar *storage_id, guint32 flags, StorageEventFunc event_func,
                   gpointer user_data, GError **error)
{
  (void) flags;  /* always 0 from the client; it means nothing here */
  Client &client = Client::get ();
  if (client.not_initialised ("storage_subscribe", error))
    return 0;
  if (event_func == nullptr)
    {
      set_sim_error (error, ZEL_SIM_ERROR_INVALID_ARGUMENT, "storage_subscribe: no event function");
      return 0;
    }
  return client.subscribe (storage_id, event_func, user_data, error);
}

gboolean
storage_unsubscribe (guint32 subscription_id, GError **error)
{
  Client &client = Client::get ();
  if (client.not_initialised ("storage_unsubscribe", error))
    return FALSE;
  return client.unsubscribe (subscription_id, error);
}

gboolean
storage_setup_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                     StorageSetupFunc completion, GCancellable *cancellable, gpointer user_data,
                     GError **error)
{
  return Client::get ().request (Delivery::Kind::SETUP, storage_id, app_name, owner_name,
                                 completion, nullptr, cancellable, user_data, error);
}

gboolean
storage_release_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                       StorageReleaseFunc completion, GCancellable *cancellable,
                       gpointer user_data, GError **error)
{
  return Client::get ().request (Delivery::Kind::RELEASE, storage_id, app_name, owner_name,
                                 nullptr, completion, cancellable, user_data, error);
}

}  // namespace client
}  // namespace zel_sim
