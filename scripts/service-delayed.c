/* Calls held back by the simulator's service, as scripts/bench-service-load.sh
 * runs it: with "init" delayed, CONNECTIONS clients on the session bus
 * each send CALLS Init calls at once; prints the service's CPU time to
 * take them in and in all, and how many were held and how many refused.
 * Prints figures; fails only when the service cannot be used at all.
 *
 *   service-delayed SERVICE_PID CONNECTIONS CALLS
 */
#include <gio/gio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NAME "org.zelstorage.StorageManagerSim1"
#define PATH "/org/zelstorage/StorageManagerSim1"

static guint pending, refused, answered;

static void
done (GObject *source, GAsyncResult *result, gpointer data)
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
      if (g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
        refused++;
      g_error_free (error);
    }
  pending--;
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

static GDBusConnection *
connect_bus (const gchar *address)
{
  GError *error = NULL;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
    address,
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
    NULL, NULL, &error);
  if (connection == NULL)
    {
      fprintf (stderr, "service-delayed: %s\n", error->message);
      exit (1);
    }
  return connection;
}

int
main (int argc, char **argv)
{
  if (argc != 4)
    {
      fprintf (stderr, "usage: service-delayed SERVICE_PID CONNECTIONS CALLS\n");
      return 2;
    }
  int pid = atoi (argv[1]);
  guint connections = (guint) atoi (argv[2]);
  guint calls = (guint) atoi (argv[3]);
  gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, NULL, NULL);
  if (address == NULL)
    return 1;
  GDBusConnection *control = connect_bus (address);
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
      GDBusConnection *client = connect_bus (address);
      for (guint i = 0; i < calls; i++)
        {
          pending++;
          g_dbus_connection_call (client, NAME, PATH, NAME ".Platform", "Init", NULL, NULL,
                                  G_DBUS_CALL_FLAGS_NONE, 120000, NULL, done, NULL);
        }
    }
  /* The refusals come at once, the held calls after 20 s: taken in by then. */
  while (pending > 0 && g_get_monotonic_time () - start < 10 * G_USEC_PER_SEC)
    if (!g_main_context_iteration (NULL, FALSE))
      g_usleep (1000);
  long taken_in = cpu_ms (pid) - before;
  while (pending > 0)
    g_main_context_iteration (NULL, TRUE);
  printf ("%u x %u delayed Init calls: %u held and answered, %u refused; the service's CPU "
          "%ld ms to take them in, %ld ms in all\n",
          connections, calls, answered, refused, taken_in, cpu_ms (pid) - before);
  return 0;
}
