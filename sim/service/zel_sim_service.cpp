// The service as a program: serving on a bus or to peers until a signal
// ends it, shaped by its options.
#include "zel_sim_service.h"

#include "service.h"
#include "service_like.h"
#include "sim_environment.h"
#include "sim_mode.h"
#include "sim_state.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace zel_sim {
namespace service {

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

// A socket left behind by a service that was killed, and that nothing
// listens on any more, is in the way of the next one.
void
remove_stale_socket (const std::string &address)
{
  const char prefix[] = "unix:path=";
  if (address.compare (0, sizeof prefix - 1, prefix) != 0
      || address.find_first_of (",;") != std::string::npos)
    return;
  zel::GCharPtr path (g_uri_unescape_string (address.c_str () + sizeof prefix - 1, nullptr));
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
  zel::GCharPtr guid (g_dbus_generate_guid ());
  GError *raw = nullptr;
  // Only peers of the service's own user may connect.
  zel::GObjectPtr<GDBusServer> server (g_dbus_server_new_sync (
    address.c_str (), G_DBUS_SERVER_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER, guid.get (), nullptr,
    nullptr, &raw));
  zel::GErrorPtr error (raw);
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
  // A closed connection has said so already.
  if (connection != nullptr && !g_dbus_connection_is_closed (connection))
    fprintf (run->err, "%s: %s is taken on %s: another zel-storage-simd serves there\n",
             run->program, name, run->where.c_str ());
  stop (run, 1);
}

int
serve_on_bus (Service &service, Run &run, const std::string &address)
{
  GError *raw = nullptr;
  zel::GObjectPtr<GDBusConnection> connection;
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
      // Started by the bus (D-Bus activation), on the bus that started it.
      bool activated = g_getenv ("DBUS_STARTER_ADDRESS") != nullptr;
      run.where = "the session bus";
      connection.reset (g_bus_get_sync (activated ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SESSION,
                                        nullptr, &raw));
    }
  zel::GErrorPtr error (raw);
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
  guint owner = g_bus_own_name_on_connection (connection.get (), ZEL_SIM_DBUS_NAME,
                                              G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                              on_name_acquired, on_name_lost, &run, nullptr);
  g_main_loop_run (run.loop);
  g_bus_unown_name (owner);
  service.unregister_objects (connection.get ());
  g_dbus_connection_flush_sync (connection.get (), nullptr, nullptr);
  return run.status;
}

// The key file of the storages a recording shows, while the service
// reads it.
struct LikeConfig {
  std::string path;

  ~LikeConfig ()
  {
    if (!path.empty ())
      g_unlink (path.c_str ());
  }

  bool
  write (const char *program, const std::string &storages, FILE *err)
  {
    GError *raw = nullptr;
    gchar *name = nullptr;
    gint fd = g_file_open_tmp ("zel-storage-sim-like-XXXXXX.conf", &name, &raw);
    zel::GCharPtr owned (name);
    if (fd >= 0)
      {
        close (fd);
        path = name;
        g_file_set_contents (name, storages.c_str (), -1, &raw);
      }
    zel::GErrorPtr error (raw);
    if (error)
      fprintf (err, "%s: %s (%s %d)\n", program, error->message,
               g_quark_to_string (error->domain), error->code);
    return !error;
  }
};

// A latency that a recording asks for, as Delay would set it.
void
like_delay (Service &service, ZelSimOp op, double ms)
{
  if (ms >= 0.5 && std::lround (ms) <= static_cast<long> (kMaxDelayMs))
    service.delays[op] = static_cast<guint> (std::lround (ms));
}

}  // namespace

int
run (const ZelSimServiceOptions &options, FILE *out, FILE *err)
{
  Run run;
  if (options.program != nullptr)
    run.program = options.program;
  LikePlan like;
  LikeConfig like_config;
  const char *config = options.config;
  if (options.like != nullptr)
    {
      if (options.like[0] == nullptr)
        {
          fprintf (err, "%s: --like takes one or more recordings\n", run.program);
          return 2;
        }
      if (options.config != nullptr)
        {
          fprintf (err, "%s: --like and --config exclude each other\n", run.program);
          return 2;
        }
      if (!read_like (run.program, options.like, &like, out, err))
        return 2;
      // The service reads its storages from a key file when it starts;
      // this one is removed when it stops.
      if (!like.storages.empty ())
        {
          if (!like_config.write (run.program, like.storages, err))
            return 1;
          config = like_config.path.c_str ();
        }
    }
  // This process is the one whose simulator the clients share.
  use_local_mode ();
  // Its simulator's configuration: the environment's, with the options'
  // key file and root in its place.
  ConfigSource source = environment_source ();
  if (config != nullptr)
    source.key_file = [path = std::string (config)] {
      KeyFile key_file;
      key_file.path = path;
      key_file.consequence = "not serving until --config names a valid key file";
      return key_file;
    };
  // One rule for every root: absolute, or refused, as in the key file and
  // in ZEL_STORAGE_SIM_ROOT.
  if (options.root != nullptr && !g_path_is_absolute (options.root))
    {
      fprintf (err, "%s: --root takes an absolute directory, not \"%s\"\n", run.program,
               options.root);
      return 2;
    }
  if (options.root != nullptr)
    {
      zel::GCharPtr root (g_canonicalize_filename (options.root, nullptr));
      source.root = [root = std::string (root.get ())] { return std::optional<std::string> (root); };
    }
  // Its clients get their events and completions as signals whatever the
  // service's own delivery; a mode from the environment (queued, say),
  // meant for one process, would only hold them back.  A device that
  // answers a subscription with an event is the recording's to say.
  const bool event_on_subscribe = like.event_on_subscribe;
  source.delivery = [event_on_subscribe] {
    DeliveryConfig delivery = delivery_from_environment (false);
    if (event_on_subscribe)
      delivery.event_on_subscribe = true;
    return delivery;
  };
  configure_model (std::move (source));

  Service &service = Service::start (g_main_context_default (), read_limits (err));
  like_delay (service, ZEL_SIM_OP_SETUP, like.setup_ms);
  like_delay (service, ZEL_SIM_OP_RELEASE, like.release_ms);
  GMainContext *context = g_main_context_default ();
  // The service's own initialisation, held while it serves: each client
  // keeps a depth of its own.  It fails only for a key file or a root
  // that cannot be used, which the simulator has reported.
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
