// The service's clients: who sent each call, what each holds, what each
// is sent, on the bus or as peers connected directly.
#include "service.h"

#include "no_destructor.h"
#include "service_call.h"
#include "service_control.h"
#include "service_platform.h"
#include "zel-sim-dbus-generated.h"

#include <algorithm>

namespace zel_sim {
namespace service {

namespace {

// Peer connections at once, so that a flood of connections costs the
// service a bounded amount.
constexpr std::size_t kMaxDirectPeers = 256;

Service *current = nullptr;

void
method_call (GDBusConnection *, const gchar *, const gchar *, const gchar *interface_name,
             const gchar *, GVariant *, GDBusMethodInvocation *invocation, gpointer user_data)
{
  auto *service = static_cast<Service *> (user_data);
  if (g_str_equal (interface_name, ZEL_SIM_DBUS_PLATFORM_INTERFACE))
    platform_call (*service, invocation);
  else
    control_call (*service, invocation);
}

const GDBusInterfaceVTable vtable = { method_call, nullptr, nullptr, {} };

void
on_peer_vanished (GDBusConnection *, const gchar *, gpointer user_data)
{
  // A copy: forgetting the peer unwatches the name, which frees
  // @user_data.
  std::string name = *static_cast<std::string *> (user_data);
  current->peer_gone (name);
}

void
free_name (gpointer data)
{
  std::unique_ptr<std::string> name (static_cast<std::string *> (data));
}

// A client of the service as a later callback finds it again: by name, and
// the same client only if its serial matches.
struct PeerRef {
  Service *service;
  std::string name;
  guint64 serial;

  Peer *
  find () const
  {
    Peer *peer = service->find_peer (name);
    return peer != nullptr && peer->serial == serial ? peer : nullptr;
  }
};

std::string
command_of (guint32 pid)
{
  zel::GCharPtr path (g_strdup_printf ("/proc/%u/comm", pid));
  gchar *text = nullptr;
  if (pid == 0 || !g_file_get_contents (path.get (), &text, nullptr, nullptr))
    return "";
  zel::GCharPtr owned (text);
  g_strchomp (text);
  zel::GCharPtr valid (g_utf8_make_valid (text, -1));
  return valid.get ();
}

struct LimitName {
  const char *name;
  std::size_t Limits::*member;
};

constexpr LimitName kLimitNames[] = {
  { "subscriptions", &Limits::subscriptions }, { "requests", &Limits::requests },
  { "setups", &Limits::setups },               { "delayed-calls", &Limits::delayed_calls },
  { "queued", &Limits::queued },               { "show-bytes", &Limits::show_bytes },
};

}  // namespace

Limits
read_limits (FILE *err)
{
  Limits limits;
  const gchar *setting = g_getenv ("ZEL_STORAGE_SIMD_LIMITS");
  if (setting == nullptr)
    return limits;
  std::string rest = setting;
  while (!rest.empty ())
    {
      std::size_t comma = rest.find (',');
      std::string item = rest.substr (0, comma);
      rest = comma == std::string::npos ? "" : rest.substr (comma + 1);
      if (item.empty ())
        continue;
      std::size_t equals = item.find ('=');
      const LimitName *found = nullptr;
      for (const LimitName &l : kLimitNames)
        if (item.compare (0, equals, l.name) == 0)
          found = &l;
      guint64 value = 0;
      if (found == nullptr || equals == std::string::npos
          || !g_ascii_string_to_unsigned (item.c_str () + equals + 1, 10, 1, G_MAXSIZE, &value,
                                          nullptr))
        {
          fprintf (err, "ZEL_STORAGE_SIMD_LIMITS: '%s' is not NAME=N (N from 1; the names: "
                        "subscriptions, requests, setups, delayed-calls, queued, show-bytes); "
                        "ignored\n",
                   item.c_str ());
          continue;
        }
      std::size_t &limit = limits.*(found->member);
      limit = std::min<std::size_t> (limit, value);
    }
  return limits;
}

Service &
the_service ()
{
  return *current;
}

Service &
Service::start (GMainContext *context, const Limits &limits)
{
  // Never destroyed: the simulator's dispatch thread may still hand it a
  // delivery while the process exits.
  static zel::NoDestructor<Service> the (context, limits);
  current = the.get ();
  return *current;
}

bool
Service::register_objects (GDBusConnection *connection, GError **error)
{
  for (GDBusInterfaceInfo *info :
       { zel_sim_bus_platform_interface_info (), zel_sim_bus_control_interface_info () })
    {
      guint id = g_dbus_connection_register_object (connection, ZEL_SIM_DBUS_PATH, info, &vtable,
                                                    this, nullptr, error);
      if (id == 0)
        return false;
      registrations_[connection].push_back (id);
    }
  return true;
}

void
Service::unregister_objects (GDBusConnection *connection)
{
  auto found = registrations_.find (connection);
  if (found == registrations_.end ())
    return;
  for (guint id : found->second)
    g_dbus_connection_unregister_object (connection, id);
  registrations_.erase (found);
}

Peer *
Service::find_peer (const std::string &name)
{
  auto found = peers.find (name);
  return found != peers.end () ? &found->second : nullptr;
}

Peer *
Service::peer_of (GDBusMethodInvocation *invocation)
{
  GDBusConnection *connection = g_dbus_method_invocation_get_connection (invocation);
  const gchar *sender = g_dbus_method_invocation_get_sender (invocation);
  if (sender == nullptr)
    {
      auto direct = direct_.find (connection);
      Peer *peer = direct != direct_.end () ? find_peer (direct->second) : nullptr;
      if (peer == nullptr)
        g_dbus_method_invocation_return_error_literal (invocation, G_DBUS_ERROR,
                                                       G_DBUS_ERROR_ACCESS_DENIED,
                                                       "This connection is closing");
      return peer;
    }
  if (Peer *peer = find_peer (sender))
    return peer;
  // A client on the bus, at its first call: it holds what it gets until
  // its name goes away (also if it went already, which the watch reports
  // at once).
  Peer &peer = peers[sender];
  peer.name = sender;
  peer.serial = next_serial_++;
  peer.connection.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
  peer.on_bus = true;
  peer.watch = g_bus_watch_name_on_connection (connection, sender, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               nullptr, on_peer_vanished,
                                               std::make_unique<std::string> (sender).release (),
                                               free_name);
  learn_credentials (peer, connection);
  return &peer;
}

// Who the client is, for Show: the bus knows a bus client's process (asked
// once, without waiting for it), a peer connection's socket its own.
void
Service::learn_credentials (Peer &peer, GDBusConnection *connection)
{
  if (!peer.on_bus)
    {
      GCredentials *credentials = g_dbus_connection_get_peer_credentials (connection);
      pid_t pid = credentials != nullptr ? g_credentials_get_unix_pid (credentials, nullptr) : -1;
      if (pid > 0)
        {
          peer.pid = static_cast<guint32> (pid);
          peer.command = command_of (peer.pid);
        }
      return;
    }
  g_dbus_connection_call (
    connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
    "GetConnectionUnixProcessID", g_variant_new ("(s)", peer.name.c_str ()),
    G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, ZEL_SIM_DBUS_TIMEOUT_MS, nullptr,
    [] (GObject *source, GAsyncResult *result, gpointer data) {
      std::unique_ptr<PeerRef> ref (static_cast<PeerRef *> (data));
      zel::GVariantPtr reply (
        g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, nullptr));
      Peer *peer = ref->find ();
      if (!reply || peer == nullptr)
        return;
      g_variant_get (reply.get (), "(u)", &peer->pid);
      peer->command = command_of (peer->pid);
    },
    std::make_unique<PeerRef> (PeerRef{ this, peer.name, peer.serial }).release ());
}

void
Service::add_direct_peer (GDBusConnection *connection)
{
  if (direct_.size () >= kMaxDirectPeers)
    {
      g_dbus_connection_close (connection, nullptr, nullptr, nullptr);
      return;
    }
  std::string name = "peer " + std::to_string (++direct_peers_);
  GError *raw = nullptr;
  if (!register_objects (connection, &raw))
    {
      zel::GErrorPtr error (raw);
      unregister_objects (connection);
      g_dbus_connection_close (connection, nullptr, nullptr, nullptr);
      return;
    }
  direct_[connection] = name;
  Peer &peer = peers[name];
  peer.name = name;
  peer.serial = next_serial_++;
  peer.connection.reset (G_DBUS_CONNECTION (g_object_ref (connection)));
  learn_credentials (peer, connection);
  peer.closed_handler = g_signal_connect (
    connection, "closed",
    G_CALLBACK (+[] (GDBusConnection *closed, gboolean, GError *, gpointer self) {
      static_cast<Service *> (self)->direct_gone (closed);
    }),
    this);
}

void
Service::direct_gone (GDBusConnection *connection)
{
  auto found = direct_.find (connection);
  if (found == direct_.end ())
    return;
  std::string gone = found->second;
  direct_.erase (found);
  unregister_objects (connection);
  peer_gone (gone);
}

void
Service::peer_gone (const std::string &name)
{
  auto found = peers.find (name);
  if (found == peers.end ())
    return;
  Peer peer = std::move (found->second);
  peers.erase (found);
  if (peer.watch != 0)
    g_bus_unwatch_name (peer.watch);
  if (peer.closed_handler != 0)
    g_signal_handler_disconnect (peer.connection.get (), peer.closed_handler);
  std::vector<guint32> ended;
  for (guint32 key : peer.subscriptions)
    {
      auto sub = subscriptions.find (key);
      if (sub == subscriptions.end ())
        continue;
      ended.push_back (sub->second.model_id);
      subscriptions.erase (sub);
    }
  local::end_subscriptions (ended);
  // Requests under way complete to nobody; a release is cancelled first,
  // and a setup that succeeds is held by nobody.  The client's setups are
  // released: the service forgets them (their directories stay, as after
  // any release).
  for (guint32 key : peer.requests)
    {
      auto request = requests.find (key);
      if (request != requests.end () && request->second.cancellable)
        g_cancellable_cancel (request->second.cancellable.get ());
    }
}

void
Service::emit (const std::string &peer_name, const char *signal,
               std::initializer_list<GVariant *> values)
{
  zel::GVariantPtr owned (g_variant_ref_sink (tuple (values)));
  Peer *peer = find_peer (peer_name);
  if (peer == nullptr)
    return;
  // A client that has just gone cannot be told; its peer_gone follows.
  g_dbus_connection_emit_signal (peer->connection.get (), peer->on_bus ? peer->name.c_str () : nullptr,
                                 ZEL_SIM_DBUS_PATH, ZEL_SIM_DBUS_PLATFORM_INTERFACE, signal,
                                 owned.get (), nullptr);
  sent (*peer);
}

// GDBus queues what it cannot write at once, without a bound, and says how
// much only through a flush: each flush covers what was queued when it
// started, and what it covers is written once it completes.  A peer that
// stops reading lets no flush complete; it is dropped once the messages
// waiting for it pass the limit, as if it had gone.  On a bus the service
// writes to the bus daemon, which reads at once and holds (within its own
// limits) what a slow client has not read.
void
Service::sent (Peer &peer)
{
  if (peer.on_bus)
    return;
  peer.queued++;
  if (peer.queued > limits.queued)
    {
      g_message ("%s reads nothing of what it is sent: dropped with %zu messages waiting",
                 peer.name.c_str (), peer.queued);
      zel::GObjectPtr<GDBusConnection> connection (
        G_DBUS_CONNECTION (g_object_ref (peer.connection.get ())));
      direct_gone (connection.get ());
      g_dbus_connection_close (connection.get (), nullptr, nullptr, nullptr);
      return;
    }
  if (peer.flushing == 0)
    flush (peer);
}

void
Service::flush (Peer &peer)
{
  peer.flushing = peer.queued;
  g_dbus_connection_flush (
    peer.connection.get (), nullptr,
    [] (GObject *source, GAsyncResult *result, gpointer data) {
      std::unique_ptr<PeerRef> ref (static_cast<PeerRef *> (data));
      gboolean flushed = g_dbus_connection_flush_finish (G_DBUS_CONNECTION (source), result, nullptr);
      Peer *peer = ref->find ();
      if (!flushed || peer == nullptr)
        return;
      peer->queued -= peer->flushing;
      peer->flushing = 0;
      // What was queued meanwhile is covered by the next flush.
      if (peer->queued > 0)
        ref->service->flush (*peer);
    },
    std::make_unique<PeerRef> (PeerRef{ this, peer.name, peer.serial }).release ());
}

void
Service::later (guint delay_ms, std::function<void ()> task)
{
  if (delay_ms == 0)
    {
      tasks_.push (std::move (task));
      return;
    }
  delayed_.push (delay_ms, std::move (task));
}

}  // namespace service
}  // namespace zel_sim
