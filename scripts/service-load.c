/* Load on the simulator's service, as scripts/bench-service-load.sh runs
 * it, from clients on the session bus.  Prints figures; fails only when the
 * service cannot be used at all.
 *
 *   service-load fanout STORAGE CONNECTIONS SUBSCRIPTIONS EVENTS
 *     CONNECTIONS clients subscribe SUBSCRIPTIONS times each to STORAGE,
 *     then EVENTS emits of it are made; each emit's own call, and a listing
 *     by an unrelated client right after it, are timed, and so is the time
 *     until every event has arrived.
 *   service-load delayed SERVICE_PID CONNECTIONS CALLS
 *     With "init" delayed, CONNECTIONS clients each send CALLS Init calls at
 *     once: the service's CPU time to take them in and in all, and how many
 *     were held and how many refused.
 */
#include <gio/gio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NAME     "org.zelstorage.StorageManagerSim1"
#define PATH     "/org/zelstorage/StorageManagerSim1"
#define PLATFORM NAME ".Platform"
#define CONTROL  NAME ".Control"

/* Replies that one connection waits for at once, while subscribing: below
 * what a bus lets a connection have pending. */
#define BATCH 100

static guint64 events_seen;
static guint pending;
static guint refused;
static guint answered;

static void
on_status (GDBusConnection *connection, const gchar *sender, const gchar *path,
           const gchar *interface, const gchar *signal, GVariant *args, gpointer data)
{
  (void) connection, (void) sender, (void) path, (void) interface, (void) signal, (void) args,
    (void) data;
  events_seen++;
}

/* A reply counted: answered, or refused (by a limit, or otherwise). */
static void
replied (GObject *source, GAsyncResult *result, gpointer data)
{
  (void) data;
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error);
  if (reply != NULL)
    {
      g_variant_unref (reply);
      answered++;
    }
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
      fprintf (stderr, "service-load: %s\n", error->message);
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
      fprintf (stderr, "service-load: %s: %s\n", method, error->message);
      g_error_free (error);
      return -1;
    }
  g_variant_unref (reply);
  return ms;
}

/* The CPU time, user and system, of process @pid in ms. */
static long
cpu_ms (int pid)
{
  gchar *path = g_strdup_printf ("/proc/%d/stat", pid);
  gchar *text = NULL;
  long ticks = 0;
  if (g_file_get_contents (path, &text, NULL, NULL))
    {
      /* The fields after the command's closing parenthesis; utime and
       * stime are the 12th and 13th of them. */
      gchar **fields = g_strsplit (strrchr (text, ')') + 2, " ", 0);
      if (g_strv_length (fields) > 12)
        ticks = atol (fields[11]) + atol (fields[12]);
      g_strfreev (fields);
    }
  g_free (text);
  g_free (path);
  return ticks * 1000 / sysconf (_SC_CLK_TCK);
}

static int
fanout (char **argv)
{
  const char *id = argv[0];
  guint connections = (guint) atoi (argv[1]);
  guint subscriptions = (guint) atoi (argv[2]);
  guint events = (guint) atoi (argv[3]);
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
                                  G_DBUS_CALL_FLAGS_NONE, 60000, NULL, replied, NULL);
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

static int
delayed (char **argv)
{
  int pid = atoi (argv[0]);
  guint connections = (guint) atoi (argv[1]);
  guint calls = (guint) atoi (argv[2]);
  GDBusConnection *control = connect_bus ();
  /* Long enough for every call to be in before the first is due. */
  GVariant *reply = g_dbus_connection_call_sync (control, NAME, PATH, NAME ".Control", "Delay",
                                                 g_variant_new ("(su)", "init", 20000), NULL,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
  if (reply == NULL)
    return 1;
  g_variant_unref (reply);

  long before = cpu_ms (pid);
  gint64 start = g_get_monotonic_time ();
  for (guint c = 0; c < connections; c++)
    {
      GDBusConnection *client = connect_bus ();
      for (guint i = 0; i < calls; i++)
        {
          pending++;
          g_dbus_connection_call (client, NAME, PATH, NAME ".Platform", "Init", NULL, NULL,
                                  G_DBUS_CALL_FLAGS_NONE, 120000, NULL, replied, NULL);
        }
    }
  /* The refusals come at once, the held calls after 20 s: taken in by then. */
  while (pending > 0 && g_get_monotonic_time () - start < 10 * G_USEC_PER_SEC)
    if (!g_main_context_iteration (NULL, FALSE))
      g_usleep (1000);
  long taken_in = cpu_ms (pid) - before;
  while (pending > 0)
    g_main_context_iteration (NULL, TRUE);
  /* Those refused are refused by the limit: the others are answered. */
  printf ("%u x %u delayed Init calls: %u held and answered, %u refused; the service's CPU "
          "%ld ms to take them in, %ld ms in all\n",
          connections, calls, answered, refused, taken_in, cpu_ms (pid) - before);
  return 0;
}

int
main (int argc, char **argv)
{
  if (argc == 6 && g_str_equal (argv[1], "fanout"))
    return fanout (argv + 2);
  if (argc == 5 && g_str_equal (argv[1], "delayed"))
    return delayed (argv + 2);
  fprintf (stderr, "usage: service-load fanout STORAGE CONNECTIONS SUBSCRIPTIONS EVENTS\n"
                   "       service-load delayed SERVICE_PID CONNECTIONS CALLS\n");
  return 2;
}
