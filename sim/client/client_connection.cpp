// Connecting to the service, and again.
#include "client_connection.h"

#include "client_resubscribe.h"
#include "client_signals.h"
#include "main_context.h"
#include "sim_dbus.h"
#include "sim_mode.h"

namespace zel_sim {
namespace client {

namespace {

// Keeps one connection to the service for the process and tells waiting callers how each attempt
// to make it ended. link() hands start_connecting() to the I/O thread and waits on attempt_done;
// connected() takes the outcome, installs the handlers, and ready() ends the attempt, on a bus
// only after the name watch has reported. Loss arrives through on_vanished() or on_closed(), which
// settle requests in service_gone(); after a close, retry_later() keeps trying while subscriptions
// exist. State shared with callers changes under the client's mutex, which is released before any
// completion or D-Bus call.
void start_connecting ();

// Every request under way completes with the error; subscriptions wait to
// be made again at the next service.
void
service_gone ()
{
  ClientState &c = client ();
  std::vector<guint32> gone;
  {
    // Only tags are collected here, since finish() locks the same mutex, which is not recursive. A
    // request not yet accepted is just marked, because its call has not seen a reply.
    std::lock_guard<std::mutex> lock (c.mutex);
    c.owner.clear ();
    for (auto &entry : c.subscriptions)
      {
        entry.second.service_id = 0;
        entry.second.owner.clear ();
      }
    for (auto &entry : c.requests)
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

// Subscriptions come back by themselves once a service is there again: on
// a bus the watch on the name says so, elsewhere only trying tells.
void
retry_later ()
{
  ClientState &c = client ();
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    // At most one timer is pending, and with no subscriptions nothing needs a connection until the
    // next call.
    if (c.retry_pending || c.subscriptions.empty ())
      return;
    c.retry_pending = true;
  }
  zel::post_after (c.context, 500, [&c] (GMainContext *) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock (c.mutex);
      c.retry_pending = false;
      // Checked again after the 500 ms, as a call may have connected meanwhile or the last
      // subscription may have ended. Setting connecting under the same lock keeps link() from
      // starting a second attempt. If this one fails, connected() comes back to retry_later().
      start = !c.connection && !c.connecting && !c.subscriptions.empty ();
      if (start)
        c.connecting = true;
    }
    if (start)
      start_connecting ();
  });
}

// Runs at each report of the watch, but only the first on a connection ends an attempt; later ones
// just renew subscriptions.
void
ready ()
{
  ClientState &c = client ();
  bool first;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    first = !c.ready;
    c.ready = true;
    if (first)
      {
        c.connecting = false;
        c.attempts++;
      }
  }
  if (first)
    c.attempt_done.notify_all ();
  subscribe_again ();
}

// The owner is stored before ready(), because subscribe_again() does nothing while it is empty.
void
on_appeared (GDBusConnection *, const gchar *, const gchar *owner, gpointer)
{
  ClientState &c = client ();
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    c.owner = owner;
  }
  ready ();
}

// Also called when the name has no owner as the watch starts, so ready() must run here too, or
// link() would wait out its deadline.
void
on_vanished (GDBusConnection *, const gchar *, gpointer)
{
  service_gone ();
  ready ();
}

void
on_closed (GDBusConnection *, gboolean, GError *, gpointer)
{
  ClientState &c = client ();
  zel::GObjectPtr<GDBusConnection> connection;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    // Moved out under the lock, so link() can no longer take it, while the local reference keeps
    // the object alive for removing the handlers below.
    connection = std::move (c.connection);
    c.ready = false;
  }
  if (connection)
    {
      if (c.watch != 0)
        g_bus_unwatch_name (c.watch);
      g_dbus_connection_signal_unsubscribe (connection.get (), c.signal);
      g_signal_handler_disconnect (connection.get (), c.closed_handler);
      c.watch = c.signal = 0;
      c.closed_handler = 0;
    }
  service_gone ();
  retry_later ();
}

void
connected (zel::GObjectPtr<GDBusConnection> connection, bool bus, zel::GErrorPtr error)
{
  ClientState &c = client ();
  // Without a connection, error must be set: its message becomes last_problem, which link()
  // reports.
  if (!connection)
    {
      {
        std::lock_guard<std::mutex> lock (c.mutex);
        c.connecting = false;
        c.last_problem = error->message;
        c.attempts++;
      }
      c.attempt_done.notify_all ();
      retry_later ();
      return;
    }
  GDBusConnection *raw = connection.get ();
  g_dbus_connection_set_exit_on_close (raw, FALSE);
  c.closed_handler = g_signal_connect (raw, "closed", G_CALLBACK (on_closed), nullptr);
  c.signal = subscribe_signals (raw, bus);
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    c.connection = std::move (connection);
    c.bus = bus;
    // Each peer connection gets a new name, "peer 1" then "peer 2", so a subscription made over an
    // earlier one no longer matches the current owner.
    if (!bus)
      c.owner = "peer " + std::to_string (++c.peers);
  }
  if (bus)
    // Ready once the watch has said whether the service is there.
    c.watch = g_bus_watch_name_on_connection (raw, bus::kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              on_appeared, on_vanished, nullptr, nullptr);
  else
    ready ();
}

void
start_connecting ()
{
  const ServiceTarget &target = service_target ();
  std::string address = target.address;
  if (target.kind == ServiceTarget::Kind::session)
    {
      GError *raw = nullptr;
      zel::GCharPtr session (g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, nullptr, &raw));
      if (!session)
        {
          connected (nullptr, true, zel::GErrorPtr (raw));
          return;
        }
      address = session.get ();
    }
  bus::connect (address, true, target.kind == ServiceTarget::Kind::address, bus::kCallTimeoutMs,
                [] (zel::GObjectPtr<GDBusConnection> connection, bool bus, zel::GErrorPtr error) {
                  connected (std::move (connection), bus, std::move (error));
                });
}

}  // namespace

bool
link (Link *out, Clock::time_point deadline, GError **error)
{
  const ServiceTarget &target = service_target ();
  if (target.kind == ServiceTarget::Kind::invalid)
    {
      g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE, "No storage manager service: %s",
                   target.problem.c_str ());
      return false;
    }
  ClientState &c = client ();
  std::unique_lock<std::mutex> lock (c.mutex);
  if (!(c.connection && c.ready))
    {
      // Taken under the lock that the wait releases: if seen is 4, the wait ends once attempts is
      // 5, whether that attempt succeeded or failed, so the connection is tested again afterwards.
      // Callers that arrive during an attempt share it.
      guint64 seen = c.attempts;
      if (!c.connecting)
        {
          c.connecting = true;
          on_io (start_connecting);
        }
      // The attempt ends by the deadline on its own timer, started a
      // moment later on the I/O thread; the slack lets it say why.
      bool finished = c.attempt_done.wait_until (lock, deadline + std::chrono::seconds (1),
                                                 [&c, seen] { return c.attempts != seen; });
      if (!(c.connection && c.ready))
        {
          if (finished)
            g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                         "No storage manager service: %s", c.last_problem.c_str ());
          else
            g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                         "No storage manager service: no connection within %d ms",
                         bus::kCallTimeoutMs);
          return false;
        }
    }
  c.take_link (out);
  return true;
}

}  // namespace client
}  // namespace zel_sim
