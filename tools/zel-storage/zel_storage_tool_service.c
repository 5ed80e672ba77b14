/* The simulator's service, as far as zel-storage watch notes it: where
 * ZEL_STORAGE_SIM_SERVICE names the service that the simulated storage
 * manager uses (the session bus's, or one at a D-Bus address), a person
 * watching is told on stderr when that service goes away and when it is
 * back, since the subscriptions say nothing meanwhile.  Elsewhere (unset,
 * "none", a device's storage manager) nothing is watched: the tool cannot
 * tell whether a service is in use.
 *
 * On a bus the service's name is watched; a service that serves its peers
 * directly is watched through a connection of its own, tried again each
 * second once it has closed, as the simulator itself tries. */
#include "zel_storage_commands.h"

#include <gio/gio.h>

#include "zel_sim_dbus_names.h"

#define PEER_RETRY_S 1

struct _ServiceWatch {
  Tool            *tool;
  gchar           *where;  /* for the notes */
  gchar           *address;
  GDBusConnection *connection;
  guint            name_watch;
  gulong           closed_handler;
  guint            retry;
  gboolean         present;
};

static void
note (ServiceWatch *watch, gboolean present)
{
  if (present == watch->present)
    return;
  watch->present = present;
  if (present)
    zel_cli_message (&watch->tool->cli, "the storage manager service is back (%s)", watch->where);
  else
    zel_cli_message (&watch->tool->cli,
                     "the storage manager service has gone away (%s); waiting for it to come back",
                     watch->where);
}

static void
on_appeared (GDBusConnection *connection, const gchar *name, const gchar *owner, gpointer data)
{
  (void) connection;
  (void) name;
  (void) owner;
  note (data, TRUE);
}

static void
on_vanished (GDBusConnection *connection, const gchar *name, gpointer data)
{
  (void) connection;
  (void) name;
  note (data, FALSE);
}

static gboolean connect_peer (gpointer data);

static void
on_peer_closed (GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                gpointer data)
{
  (void) connection;
  (void) remote_peer_vanished;
  (void) error;
  ServiceWatch *watch = data;
  g_signal_handler_disconnect (watch->connection, watch->closed_handler);
  watch->closed_handler = 0;
  g_clear_object (&watch->connection);
  note (watch, FALSE);
  watch->retry = g_timeout_add_seconds (PEER_RETRY_S, connect_peer, watch);
}

/* Connects to the service as its peer; FALSE when it is not there. */
static gboolean
try_peer (ServiceWatch *watch)
{
  watch->connection = g_dbus_connection_new_for_address_sync (
    watch->address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, NULL, NULL, NULL);
  if (watch->connection == NULL)
    return FALSE;
  watch->closed_handler
    = g_signal_connect (watch->connection, "closed", G_CALLBACK (on_peer_closed), watch);
  return TRUE;
}

static gboolean
connect_peer (gpointer data)
{
  ServiceWatch *watch = data;
  if (!try_peer (watch))
    return G_SOURCE_CONTINUE;
  watch->retry = 0;
  note (watch, TRUE);
  return G_SOURCE_REMOVE;
}

/* Watches the name on the bus at @address, or the service there as a
 * peer when it is no bus; FALSE when there is neither. */
static gboolean
start_on (ServiceWatch *watch)
{
  GError *error = NULL;
  watch->connection = g_dbus_connection_new_for_address_sync (
    watch->address,
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
    NULL, NULL, &error);
  if (watch->connection != NULL)
    {
      /* The watch's first answer is the state at the start, no news. */
      GVariant *owner = g_dbus_connection_call_sync (
        watch->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new ("(s)", ZEL_SIM_DBUS_NAME), NULL, G_DBUS_CALL_FLAGS_NONE,
        ZEL_SIM_DBUS_TIMEOUT_MS, NULL, NULL);
      watch->present = owner != NULL;
      if (owner != NULL)
        g_variant_unref (owner);
      watch->name_watch
        = g_bus_watch_name_on_connection (watch->connection, ZEL_SIM_DBUS_NAME,
                                          G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                                          watch, NULL);
      return TRUE;
    }
  /* A service serving its peers refuses the bus's Hello. */
  gboolean peer = g_dbus_error_is_remote_error (error);
  g_error_free (error);
  if (!peer)
    return FALSE;
  watch->present = try_peer (watch);
  return watch->present;
}

ServiceWatch *
service_watch_start (Tool *tool)
{
  const gchar *setting = g_getenv ("ZEL_STORAGE_SIM_SERVICE");
  if (setting == NULL || *setting == '\0' || g_str_equal (setting, "none"))
    return NULL;
  gboolean session = g_str_equal (setting, "session");
  gchar *address = session ? g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, NULL, NULL)
                           : g_strdup (setting);
  if (address == NULL)
    return NULL;
  ServiceWatch *watch = g_new0 (ServiceWatch, 1);
  watch->tool = tool;
  watch->address = address;
  watch->where = session ? g_strdup ("on the session bus") : g_strdup_printf ("at %s", setting);
  if (!start_on (watch))
    {
      service_watch_stop (watch);
      return NULL;
    }
  return watch;
}

void
service_watch_stop (ServiceWatch *watch)
{
  if (watch == NULL)
    return;
  if (watch->name_watch != 0)
    g_bus_unwatch_name (watch->name_watch);
  if (watch->retry != 0)
    g_source_remove (watch->retry);
  if (watch->closed_handler != 0)
    g_signal_handler_disconnect (watch->connection, watch->closed_handler);
  if (watch->connection != NULL)
    {
      g_dbus_connection_close_sync (watch->connection, NULL, NULL);
      g_object_unref (watch->connection);
    }
  g_free (watch->address);
  g_free (watch->where);
  g_free (watch);
}
