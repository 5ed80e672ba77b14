/* Fan-out through the simulator's service, as scripts/bench-service-load.sh
 * runs it: CONNECTIONS clients on the session bus subscribe SUBSCRIPTIONS
 * times each to one storage, then EVENTS emits of it are made; each emit's
 * own call, and a listing by an unrelated client right after it, are
 * timed, and so is the time until every event has arrived.  Prints
 * figures; fails only when the service cannot be used at all.
 *
 *   service-fanout STORAGE CONNECTIONS SUBSCRIPTIONS EVENTS
 */
#include <gio/gio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NAME     "org.zelstorage.StorageManagerSim1"
#define PATH     "/org/zelstorage/StorageManagerSim1"
#define PLATFORM NAME ".Platform"
#define CONTROL  NAME ".Control"

/* Replies that one connection waits for at once: below what a bus lets a
 * connection have pending. */
#define BATCH 100

static guint64 events_seen;
static guint pending;
static guint refused;

static void
on_status (GDBusConnection *connection, const gchar *sender, const gchar *path,
           const gchar *interface, const gchar *signal, GVariant *args, gpointer data)
{
  (void) connection, (void) sender, (void) path, (void) interface, (void) signal, (void) args,
    (void) data;
  events_seen++;
}

static void
subscribed (GObject *source, GAsyncResult *result, gpointer data)
{
  (void) data;
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error);
  if (reply != NULL)
    g_variant_unref (reply);
  else
    {
      refused++;
      g_error_free (error);
    }
  pending--;
}

static GDBusConnection *
connect_bus (void)
{
  GError *error = NULL;
  gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, NULL, &error);
  GDBusConnection *connection = NULL;
  if (address != NULL)
    connection = g_dbus_connection_new_for_address_sync (
      address,
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
      NULL, NULL, &error);
  g_free (address);
  if (connection == NULL)
    {
      fprintf (stderr, "service-fanout: %s\n", error->message);
      exit (1);
    }
  return connection;
}

static double
ms_since (gint64 start)
{
  return (g_get_monotonic_time () - start) / 1000.0;
}

/* A call of the control or platform interface, timed; -1 if it failed. */
static double
timed_call (GDBusConnection *connection, const char *interface, const char *method,
            GVariant *args)
{
  gint64 start = g_get_monotonic_time ();
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_sync (connection, NAME, PATH, interface, method, args,
                                                 NULL, G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
  double ms = ms_since (start);
  if (reply == NULL)
    {
      fprintf (stderr, "service-fanout: %s: %s\n", method, error->message);
      g_error_free (error);
      return -1;
    }
  g_variant_unref (reply);
  return ms;
}

int
main (int argc, char **argv)
{
  if (argc != 5)
    {
      fprintf (stderr, "usage: service-fanout STORAGE CONNECTIONS SUBSCRIPTIONS EVENTS\n");
      return 2;
    }
  const char *id = argv[1];
  guint connections = (guint) atoi (argv[2]);
  guint subscriptions = (guint) atoi (argv[3]);
  guint events = (guint) atoi (argv[4]);
  GDBusConnection **clients = g_new0 (GDBusConnection *, connections);
  GVariant *id_bytes = g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, id, strlen (id), 1);
  GVariant *storage = g_variant_ref_sink (g_variant_new ("(b@ay)", TRUE, id_bytes));

  gint64 start = g_get_monotonic_time ();
  for (guint c = 0; c < connections; c++)
    {
      clients[c] = connect_bus ();
      g_dbus_connection_signal_subscribe (clients[c], NULL, PLATFORM, "StatusChanged", PATH, NULL,
                                          G_DBUS_SIGNAL_FLAGS_NONE, on_status, NULL, NULL);
      for (guint s = 0; s < subscriptions; s++)
        {
          while (pending >= BATCH)
            g_main_context_iteration (NULL, TRUE);
          pending++;
          g_dbus_connection_call (clients[c], NAME, PATH, PLATFORM, "Subscribe",
                                  g_variant_new ("(@(bay)u)", storage, s + 1), NULL,
                                  G_DBUS_CALL_FLAGS_NONE, 60000, NULL, subscribed, NULL);
        }
    }
  while (pending > 0)
    g_main_context_iteration (NULL, TRUE);
  guint64 total = (guint64) connections * subscriptions - refused;
  printf ("%u connections of %u subscriptions: %" G_GUINT64_FORMAT " made in %.0f ms (%u refused)\n",
          connections, subscriptions, total, ms_since (start), refused);

  GDBusConnection *other = connect_bus ();
  double worst_emit = 0, worst_list = 0;
  start = g_get_monotonic_time ();
  for (guint e = 0; e < events; e++)
    {
      double emit = timed_call (other, CONTROL, "Emit", g_variant_new ("(@ay)", g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, id, strlen (id), 1)));
      double list = timed_call (other, PLATFORM, "GetAll", NULL);
      if (emit < 0 || list < 0)
        return 1;
      worst_emit = MAX (worst_emit, emit);
      worst_list = MAX (worst_list, list);
    }
  guint64 expected = total * events;
  gint64 deadline = g_get_monotonic_time () + 120 * G_USEC_PER_SEC;
  while (events_seen < expected && g_get_monotonic_time () < deadline)
    g_main_context_iteration (NULL, TRUE);
  printf ("%u emits of %" G_GUINT64_FORMAT " events each: slowest Emit call %.0f ms, slowest "
          "listing by another client right after one %.0f ms, all %" G_GUINT64_FORMAT
          " of %" G_GUINT64_FORMAT " events in %.0f ms\n",
          events, total, worst_emit, worst_list, events_seen, expected, ms_since (start));
  return 0;
}
