/* zel-storage monitor: every storage, those there at the start and those
 * that appear later, with their status events, until interrupted.  On
 * libzelstorage-glib, whose monitor lists the storages at an interval and
 * emits its signals in this program's main loop. */
#include "zel_storage_commands.h"
#include "zel_storage_glib.h"

typedef struct {
  Tool              *tool;
  ZelStorageMonitor *monitor;
  GHashTable        *watched;  /* the ids this run subscribed */
} Monitor;

/* A line of one storage: @event "added" (subscribed, @status its words),
 * "status" (an event, @status read after it) or "removed" (@status NULL).
 * A failure to write ends the run. */
static void
print_storage (Monitor *m, const char *event, const char *storage_id, const Status *status)
{
  const ZelCliField head[] = {
    ZEL_CLI_FIELD_TIME ("time", "%s  ", g_get_real_time ()),
    ZEL_CLI_FIELD_STRING ("event", NULL, event),
    ZEL_CLI_FIELD_STRING ("id", "%s: ", storage_id),
  };
  ZelCliField fields[G_N_ELEMENTS (head) + 2];
  gsize n = 0;
  for (; n < G_N_ELEMENTS (head); n++)
    fields[n] = head[n];
  if (status == NULL)
    fields[n++] = (ZelCliField) ZEL_CLI_FIELD_LITERAL ("removed");
  else
    {
      if (g_str_equal (event, "added"))
        fields[n++] = (ZelCliField) ZEL_CLI_FIELD_LITERAL ("added, ");
      fields[n++] = status_field ("status %s", status);
    }
  if (!zel_cli_print (&m->tool->cli, fields, n))
    g_main_loop_quit (m->tool->loop);
}

static void
on_added (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
{
  Monitor *m = user_data;
  GError *error = NULL;
  Status status = { FALSE, { 0, 0, 0, 0 } };
  /* A storage that is gone again before it could be subscribed is still
   * reported, with its words unknown, and its removal follows. */
  if (zel_storage_monitor_watch (monitor, storage_id, &error))
    {
      g_hash_table_add (m->watched, g_strdup (storage_id));
      status = read_status (monitor, storage_id, NULL);
    }
  else
    {
      zel_cli_warning (&m->tool->cli, error);
      g_error_free (error);
    }
  print_storage (m, "added", storage_id, &status);
}

static void
on_changed (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
{
  (void) monitor;
  Monitor *m = user_data;
  Status status = read_status (monitor, storage_id, NULL);
  print_storage (m, "status", storage_id, &status);
}

static void
on_removed (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
{
  Monitor *m = user_data;
  /* Subscriptions end with their storage, so that one that comes back is
   * subscribed anew, whether or not the storage manager kept the old. */
  if (g_hash_table_remove (m->watched, storage_id))
    zel_storage_monitor_unwatch (monitor, storage_id, NULL);
  print_storage (m, "removed", storage_id, NULL);
}

/* The layer logs the storage manager's run-time failures (a listing that
 * fails, a release refused) with g_debug (), which an application keeps
 * quiet; a person watching every storage is told of them. */
static void
on_layer_log (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer user_data)
{
  (void) domain;
  (void) level;
  zel_cli_message (user_data, "note: %s", message);
}

int
handle_monitor (ZelCli *cli, int argc, char **argv)
{
  (void) argv;
  if (argc != 0)
    return zel_cli_usage_error (cli, "monitor takes no storage id");
  Tool *tool = tool_of (cli);
  if (tool->listing_interval <= 0)
    return zel_cli_usage_error (cli, "--interval takes a number of milliseconds from 1");

  /* A storage manager that cannot be reached fails the command at once, as
   * every other command does; later failures are noted and the run goes
   * on. */
  ServiceWatch *service = service_watch_start (tool);
  guint log_handler = g_log_set_handler ("zel_storage_glib", G_LOG_LEVEL_DEBUG, on_layer_log, cli);
  gboolean failed = FALSE;
  g_list_free_full (list_storages (tool, &failed), g_free);
  if (failed)
    {
      g_log_remove_handler ("zel_storage_glib", log_handler);
      service_watch_stop (service);
      return ZEL_CLI_EXIT_FAILED;
    }

  Monitor m = { tool, zel_storage_monitor_get (), g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL) };
  g_signal_connect (m.monitor, "storage-added", G_CALLBACK (on_added), &m);
  g_signal_connect (m.monitor, "storage-changed", G_CALLBACK (on_changed), &m);
  g_signal_connect (m.monitor, "storage-removed", G_CALLBACK (on_removed), &m);
  zel_storage_monitor_set_listing_interval (m.monitor, (guint) tool->listing_interval);
  zel_storage_monitor_set_listing (m.monitor, TRUE);
  g_main_loop_run (tool->loop);

  zel_storage_monitor_set_listing (m.monitor, FALSE);
  g_signal_handlers_disconnect_by_data (m.monitor, &m);
  GHashTableIter iter;
  gpointer id;
  g_hash_table_iter_init (&iter, m.watched);
  while (g_hash_table_iter_next (&iter, &id, NULL))
    zel_storage_monitor_unwatch (m.monitor, id, NULL);
  g_hash_table_destroy (m.watched);
  /* Let the subscriptions that a delivery still held end. */
  while (g_main_context_iteration (NULL, FALSE))
    ;
  g_object_unref (m.monitor);
  g_log_remove_handler ("zel_storage_glib", log_handler);
  service_watch_stop (service);
  return tool->cli.out_failed ? ZEL_CLI_EXIT_FAILED : ZEL_CLI_EXIT_OK;
}
