/* The service's clients and how it serves them: on a bus under the
 * project's well-known name, or to peers that connect directly. */
#include "service.h"

#include "sim_environment.h"
#include "sim_mode.h"
#include "sim_state.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zel_sim {
namespace service {

namespace {

/* Peer connections at once, so that a flood of connections costs the
 * service a bounded amount. */
constexpr std::size_t kMaxDirectPeers = 256;

Service *current = nullptr;

void
method_call (GDBusConnection *, const gchar *, const gchar *, const gchar *interface_name,
             const gchar *, GVariant *, GDBusMethodInvocation *invocation, gpointer user_data)
{
  auto *service = static_cast<Service *> (user_data);
  if (g_str_equal (interface_name, bus::kPlatform))
    service->platform_call (invocation, false);
  else
    service->control_call (invocation);
}

const GDBusInterfaceVTable vtable = { method_call, nullptr, nullptr, {} };

void
on_peer_vanished (GDBusConnection *, const gchar *, gpointer user_data)
{
  /* A copy: forgetting the peer unwatches the name, which frees
   * @user_data. */
  std::string name = *static_cast<std::string *> (user_data);
  current->peer_gone (name);
}

void
free_name (gpointer data)
{
  std::unique_ptr<std::string> name (static_cast<std::string *> (data));
}

/* A client of the service as a later callback finds it again: by name, and
 * the same client only if its serial matches. */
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
  CharPtr path (g_strdup_printf ("/proc/%u/comm", pid));
  gchar *text = nullptr;
  if (pid == 0 || !g_file_get_contents (path.get (), &text, nullptr, nullptr))
    return "";
  CharPtr owned (text);
  g_strchomp (text);
  CharPtr valid (g_utf8_make_valid (text, -1));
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

void
return_error (GDBusMethodInvocation *invocation, const GError *error)
{
  CharPtr message (g_utf8_make_valid (error->message, -1));
  g_dbus_method_invocation_return_error_literal (invocation, error->domain, error->code,
                                                 message.get ());
}

bool
Service::register_objects (GDBusConnection *connection, GError **error)
{
  for (GDBusInterfaceInfo *info : { bus::platform_interface (), bus::control_interface () })
    {
      guint id = g_dbus_connection_register_object (connection, bus::kPath, info, &vtable, this,
                                                    nullptr, error);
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
  /* A client on the bus, at its first call: it holds what it gets until
   * its name goes away (also if it went already, which the watch reports
   * at once). */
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

/* Who the client is, for Show: the bus knows a bus client's process (asked
 * once, without waiting for it), a peer connection's socket its own. */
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
    G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, bus::kCallTimeoutMs, nullptr,
    [] (GObject *source, GAsyncResult *result, gpointer data) {
      std::unique_ptr<PeerRef> ref (static_cast<PeerRef *> (data));
      VariantPtr reply (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, nullptr));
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
      ErrorPtr error (raw);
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
  /* Requests under way complete to nobody; a release is cancelled first,
   * and a setup that succeeds is held by nobody.  The client's setups are
   * released: the service forgets them (their directories stay, as after
   * any release). */
  for (guint32 key : peer.requests)
    {
      auto request = requests.find (key);
      if (request != requests.end () && request->second.cancellable)
        g_cancellable_cancel (request->second.cancellable.get ());
    }
}

void
Service::emit (const std::string &peer_name, const char *signal, GVariant *args)
{
  VariantPtr owned (g_variant_ref_sink (args));
  Peer *peer = find_peer (peer_name);
  if (peer == nullptr)
    return;
  /* A client that has just gone cannot be told; its peer_gone follows. */
  g_dbus_connection_emit_signal (peer->connection.get (), peer->on_bus ? peer->name.c_str () : nullptr,
                                 bus::kPath, bus::kPlatform, signal, owned.get (), nullptr);
  sent (*peer);
}

/* GDBus queues what it cannot write at once, without a bound, and says how
 * much only through a flush: each flush covers what was queued when it
 * started, and what it covers is written once it completes.  A peer that
 * stops reading lets no flush complete; it is dropped once the messages
 * waiting for it pass the limit, as if it had gone.  On a bus the service
 * writes to the bus daemon, which reads at once and holds (within its own
 * limits) what a slow client has not read. */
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
      ConnectionPtr connection (G_DBUS_CONNECTION (g_object_ref (peer.connection.get ())));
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
      /* What was queued meanwhile is covered by the next flush. */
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

/* --- Serving ------------------------------------------------------------- */

namespace {

struct Run {
  const char *program = "zel-storage-simd";
  GMainLoop *loop = nullptr;
  int status = 0;
  FILE *out = nullptr;
  FILE *err = nullptr;
  std::string where;
};

void
stop (Run *run, int status)
{
  if (status > run->status)
    run->status = status;
  g_main_loop_quit (run->loop);
}

gboolean
on_signal (gpointer data)
{
  stop (static_cast<Run *> (data), 0);
  return G_SOURCE_CONTINUE;
}

/* A socket left behind by a service that was killed, and that nothing
 * listens on any more, is in the way of the next one. */
void
remove_stale_socket (const std::string &address)
{
  const char prefix[] = "unix:path=";
  if (address.compare (0, sizeof prefix - 1, prefix) != 0
      || address.find_first_of (",;") != std::string::npos)
    return;
  CharPtr path (g_uri_unescape_string (address.c_str () + sizeof prefix - 1, nullptr));
  struct sockaddr_un sun = {};
  if (!path || strlen (path.get ()) >= sizeof sun.sun_path)
    return;
  struct stat st;
  if (lstat (path.get (), &st) != 0 || !S_ISSOCK (st.st_mode))
    return;
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  sun.sun_family = AF_UNIX;
  strcpy (sun.sun_path, path.get ());
  bool refused = connect (fd, reinterpret_cast<struct sockaddr *> (&sun), sizeof sun) != 0
                 && errno == ECONNREFUSED;
  close (fd);
  if (refused)
    unlink (path.get ());
}

int
serve_peers (Service &service, Run &run, const std::string &address)
{
  remove_stale_socket (address);
  CharPtr guid (g_dbus_generate_guid ());
  GError *raw = nullptr;
  /* Only peers of the service's own user may connect. */
  std::unique_ptr<GDBusServer, GObjectDeleter> server (g_dbus_server_new_sync (
    address.c_str (), G_DBUS_SERVER_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER, guid.get (), nullptr,
    nullptr, &raw));
  ErrorPtr error (raw);
  if (!server)
    {
      fprintf (run.err, "%s: cannot serve at %s: %s\n", run.program, address.c_str (),
               error->message);
      return 1;
    }
  g_signal_connect (server.get (), "new-connection",
                    G_CALLBACK (+[] (GDBusServer *, GDBusConnection *connection, gpointer self) {
                      static_cast<Service *> (self)->add_direct_peer (connection);
                      return TRUE;
                    }),
                    &service);
  g_dbus_server_start (server.get ());
  fprintf (run.out, "%s: serving peers at %s\n", run.program,
           g_dbus_server_get_client_address (server.get ()));
  fflush (run.out);
  g_main_loop_run (run.loop);
  g_dbus_server_stop (server.get ());
  return run.status;
}

void
on_name_acquired (GDBusConnection *, const gchar *name, gpointer data)
{
  auto *run = static_cast<Run *> (data);
  fprintf (run->out, "%s: serving %s on %s\n", run->program, name, run->where.c_str ());
  fflush (run->out);
}

void
on_name_lost (GDBusConnection *connection, const gchar *name, gpointer data)
{
  auto *run = static_cast<Run *> (data);
  /* A closed connection has said so already. */
  if (connection != nullptr && !g_dbus_connection_is_closed (connection))
    fprintf (run->err, "%s: %s is taken on %s: another zel-storage-simd serves there\n",
             run->program, name, run->where.c_str ());
  stop (run, 1);
}

int
serve_on_bus (Service &service, Run &run, const std::string &address)
{
  GError *raw = nullptr;
  ConnectionPtr connection;
  if (!address.empty ())
    {
      run.where = address;
      connection.reset (g_dbus_connection_new_for_address_sync (
        address.c_str (),
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    }
  else
    {
      /* Started by the bus (D-Bus activation), on the bus that started it. */
      bool activated = g_getenv ("DBUS_STARTER_ADDRESS") != nullptr;
      run.where = "the session bus";
      connection.reset (g_bus_get_sync (activated ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SESSION,
                                        nullptr, &raw));
    }
  ErrorPtr error (raw);
  if (!connection)
    {
      fprintf (run.err, "%s: no bus at %s: %s\n", run.program, run.where.c_str (), error->message);
      if (address.empty ())
        fprintf (run.err, "%s: without a session bus, run under dbus-run-session, "
                          "or serve peers directly with --address unix:path=FILE\n",
                 run.program);
      return 1;
    }
  g_dbus_connection_set_exit_on_close (connection.get (), FALSE);
  g_signal_connect (connection.get (), "closed",
                    G_CALLBACK (+[] (GDBusConnection *, gboolean, GError *, gpointer data) {
                      auto *closed = static_cast<Run *> (data);
                      fprintf (closed->err, "%s: the bus went away\n", closed->program);
                      stop (closed, 1);
                    }),
                    &run);
  if (!service.register_objects (connection.get (), &raw))
    {
      error.reset (raw);
      fprintf (run.err, "%s: %s\n", run.program, error->message);
      return 1;
    }
  guint owner = g_bus_own_name_on_connection (connection.get (), bus::kName,
                                              G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                              on_name_acquired, on_name_lost, &run, nullptr);
  g_main_loop_run (run.loop);
  g_bus_unown_name (owner);
  service.unregister_objects (connection.get ());
  g_dbus_connection_flush_sync (connection.get (), nullptr, nullptr);
  return run.status;
}

}  // namespace

int
run (const ZelSimServiceOptions &options, FILE *out, FILE *err)
{
  /* This process is the one whose simulator the clients share. */
  use_local_mode ();
  /* Its simulator's configuration: the environment's, with the options'
   * key file and root in its place. */
  ConfigSource source = environment_source ();
  if (options.config != nullptr)
    source.key_file = [path = std::string (options.config)] {
      KeyFile key_file;
      key_file.path = path;
      key_file.consequence = "not serving until --config names a valid key file";
      return key_file;
    };
  Run run;
  if (options.program != nullptr)
    run.program = options.program;
  /* One rule for every root: absolute, or refused, as in the key file and
   * in ZEL_STORAGE_SIM_ROOT. */
  if (options.root != nullptr && !g_path_is_absolute (options.root))
    {
      fprintf (err, "%s: --root takes an absolute directory, not \"%s\"\n", run.program,
               options.root);
      return 2;
    }
  if (options.root != nullptr)
    {
      CharPtr root (g_canonicalize_filename (options.root, nullptr));
      source.root = [root = std::string (root.get ())] { return std::optional<std::string> (root); };
    }
  /* Its clients get their events and completions as signals whatever the
   * service's own delivery; a mode from the environment (queued, say),
   * meant for one process, would only hold them back. */
  source.delivery = [] { return delivery_from_environment (false); };
  configure_model (std::move (source));

  /* Never destroyed: the simulator's dispatch thread may still hand it a
   * delivery while the process exits. */
  alignas (Service) static unsigned char storage[sizeof (Service)];
  current = ::new (storage) Service (g_main_context_default (), read_limits (err));
  Service &service = *current;
  GMainContext *context = g_main_context_default ();
  /* The service's own initialisation, held while it serves: each client
   * keeps a depth of its own.  It fails only for a key file or a root
   * that cannot be used, which the simulator has reported. */
  if (!local::init_lib_storage_manager ())
    {
      fprintf (err, "%s: the storages' key file or root cannot be used (said above); not serving\n",
               run.program);
      return 1;
    }
  run.out = out;
  run.err = err;
  run.loop = g_main_loop_new (context, FALSE);
  guint sigint = g_unix_signal_add (SIGINT, on_signal, &run);
  guint sigterm = g_unix_signal_add (SIGTERM, on_signal, &run);
  int status = options.peer_address != nullptr
                 ? serve_peers (service, run, options.peer_address)
                 : serve_on_bus (service, run,
                                 options.bus_address != nullptr ? options.bus_address : "");
  g_source_remove (sigint);
  g_source_remove (sigterm);
  g_main_loop_unref (run.loop);
  return status;
}

}  // namespace service
}  // namespace zel_sim

int
zel_sim_service_run (const ZelSimServiceOptions *options, FILE *out, FILE *err)
{
  static const ZelSimServiceOptions defaults = {};
  return zel_sim::service::run (options != nullptr ? *options : defaults, out, err);
}
