/* zel-storage watch ID...: the status of storages, at each event, until
 * interrupted; watched through libzelstorage-glib's monitor, whose
 * storage-changed signal comes in this program's main loop. */
#include "zel_storage_commands.h"

typedef struct {
  Tool              *tool;
  ZelStorageMonitor *monitor;
} Watch;

/* A line of the storage's words; @subscribed for the first, else at an
 * event.  A failure to write ends the watch. */
static void
print_status (Tool *tool, const char *storage_id, const Status *status, gboolean subscribed)
{
  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_TIME ("time", "%s  ", g_get_real_time ()),
    ZEL_CLI_FIELD_STRING ("event", NULL, subscribed ? "subscribed" : "status"),
    ZEL_CLI_FIELD_STRING ("id", "%s: ", storage_id),
    ZEL_CLI_FIELD_LITERAL (subscribed ? "subscribed, " : ""),
    status_field ("status %s", status),
  };
  if (!zel_cli_print_fields (&tool->cli, fields))
    g_main_loop_quit (tool->loop);
}

/* In this program's main loop.  The words are those the event, or one
 * after it, left: the interface sends none with an event. */
static void
on_changed (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
{
  Watch *watch = user_data;
  Status status = read_status (monitor, storage_id, NULL);
  print_status (watch->tool, storage_id, &status, FALSE);
}

/* Watches each storage and prints its words; returns how many are
 * watched, all of them unless one failed. */
static int
watch_all (Watch *watch, char **storage_ids, int n)
{
  Tool *tool = watch->tool;
  for (int i = 0; i < n; i++)
    {
      if (!watch_storage (tool, watch->monitor, storage_ids[i]))
        return i;
      Status current = read_status (watch->monitor, storage_ids[i], NULL);
      print_status (tool, storage_ids[i], &current, TRUE);
      if (tool->cli.out_failed)
        return i + 1;
    }
  return n;
}

/* The results' reader has gone: nothing more can be told. */
static gboolean
quit (gpointer user_data)
{
  g_main_loop_quit (((Tool *) user_data)->loop);
  return G_SOURCE_REMOVE;
}

static gboolean
mark (gpointer user_data)
{
  *(gboolean *) user_data = TRUE;
  return G_SOURCE_REMOVE;
}

static int
watch_storages (Tool *tool, char **storage_ids, int n)
{
  Watch watch = { tool, zel_storage_monitor_get () };
  g_signal_connect (watch.monitor, "storage-changed", G_CALLBACK (on_changed), &watch);
  /* The service is watched from before the storages, so that a service
   * that goes away right after their subscriptions is noted, not taken for
   * the state at the start. */
  ServiceWatch *service = service_watch_start (tool);
  int watched = watch_all (&watch, storage_ids, n);
  int status = watched == n ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
  if (status == ZEL_CLI_EXIT_OK && !tool->cli.out_failed)
    {
      GSource *gone = zel_cli_reader_gone_source (&tool->cli, quit, tool);
      g_main_loop_run (tool->loop);
      if (gone != NULL)
        {
          g_source_destroy (gone);
          g_source_unref (gone);
        }
    }
  service_watch_stop (service);

  /* The events that reached the main loop before the end are printed
   * (those after the mark, which an unwatch drops, are not waited for). */
  gboolean marked = FALSE;
  g_idle_add_full (G_PRIORITY_DEFAULT, mark, &marked, NULL);
  while (!marked)
    g_main_context_iteration (NULL, TRUE);
  for (int i = 0; i < watched; i++)
    zel_storage_monitor_unwatch (watch.monitor, storage_ids[i], NULL);
  g_signal_handlers_disconnect_by_data (watch.monitor, &watch);
  g_object_unref (watch.monitor);
  return tool->cli.out_failed ? ZEL_CLI_EXIT_FAILED : status;
}

int
handle_watch (ZelCli *cli, int argc, char **argv)
{
  if (argc < 1)
    return zel_cli_usage_error (cli, "watch takes one or more storage ids");
  Tool *tool = tool_of (cli);

  gchar **storage_ids = g_new0 (gchar *, argc + 1);
  int status = ZEL_CLI_EXIT_OK;
  for (int i = 0; i < argc && status == ZEL_CLI_EXIT_OK; i++)
    {
      storage_ids[i] = parse_storage_id (tool, argv[i]);
      if (storage_ids[i] == NULL)
        status = ZEL_CLI_EXIT_USAGE;
      /* A storage is watched once; the second watch would be refused
       * after the first had printed. */
      for (int j = 0; j < i && status == ZEL_CLI_EXIT_OK; j++)
        if (g_str_equal (storage_ids[j], storage_ids[i]))
          status = zel_cli_usage_error (cli, "storage id '%s' is given twice", argv[i]);
    }
  if (status == ZEL_CLI_EXIT_OK)
    status = watch_storages (tool, storage_ids, argc);

  g_strfreev (storage_ids);
  return status;
}
