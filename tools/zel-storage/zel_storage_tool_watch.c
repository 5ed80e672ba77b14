/* zel-storage watch ID...: the status of storages, at each event, until
 * interrupted. */
#include "zel_storage_commands.h"

typedef struct {
  Tool  *tool;
  gchar *storage_id;
  guint  subscription_id;
} Watch;

/* A line of the storage's words; @subscribed for the first, else at an
 * event.  A failure to write ends the watch. */
static void
print_status (Tool *tool, gint64 time, const char *storage_id, const Status *status,
              gboolean subscribed)
{
  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_TIME ("time", "%s  ", time),
    ZEL_CLI_FIELD_STRING ("event", NULL, subscribed ? "subscribed" : "status"),
    ZEL_CLI_FIELD_STRING ("id", "%s: ", storage_id),
    ZEL_CLI_FIELD_LITERAL (subscribed ? "subscribed, " : ""),
    status_field ("status %s", status),
  };
  if (!zel_cli_print_fields (&tool->cli, fields))
    g_main_loop_quit (tool->loop);
}

static void
deliver_event (Tool *tool, Message *message)
{
  print_status (tool, message->time, message->storage_id, &message->status, FALSE);
}

/* On the storage manager's thread.  The words are read here, after the
 * library has handed the event on and released its lock: they are the
 * storage's words at this moment, which a later event may already have
 * changed, not a snapshot that came with this event (the interface has
 * none). */
static void
on_event (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) error;
  Watch *watch = user_data;
  Message *message = message_new (watch->tool, deliver_event);
  message->time = g_get_real_time ();
  message->storage_id = g_strdup (storage_id);
  message->status = read_status (storage_id, NULL);
  message_post (message);
}

/* Subscribes to each storage and prints its words; returns how many were
 * subscribed, all of them unless one failed. */
static int
subscribe_all (Tool *tool, Watch *watches, int n)
{
  for (int i = 0; i < n; i++)
    {
      Watch *watch = &watches[i];
      watch->subscription_id = subscribe (tool, watch->storage_id, on_event, watch);
      if (watch->subscription_id == 0)
        return i;
      Status current = read_status (watch->storage_id, NULL);
      print_status (tool, g_get_real_time (), watch->storage_id, &current, TRUE);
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

static int
watch_storages (Tool *tool, Watch *watches, int n)
{
  /* The service is watched from before the subscriptions, so that a
   * service that goes away right after them is noted, not taken for the
   * state at the start. */
  ServiceWatch *service = service_watch_start (tool);
  int subscribed = subscribe_all (tool, watches, n);
  int status = subscribed == n ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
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

  for (int i = 0; i < subscribed; i++)
    status = finish_subscription (tool, watches[i].subscription_id, status);
  /* Print the events that arrived before the subscriptions ended. */
  while (g_main_context_iteration (NULL, FALSE))
    ;
  return tool->cli.out_failed ? ZEL_CLI_EXIT_FAILED : status;
}

int
handle_watch (ZelCli *cli, int argc, char **argv)
{
  if (argc < 1)
    return zel_cli_usage_error (cli, "watch takes one or more storage ids");
  Tool *tool = tool_of (cli);

  Watch *watches = g_new0 (Watch, argc);
  int status = ZEL_CLI_EXIT_OK;
  for (int i = 0; i < argc && status == ZEL_CLI_EXIT_OK; i++)
    {
      watches[i].tool = tool;
      watches[i].storage_id = parse_storage_id (tool, argv[i]);
      if (watches[i].storage_id == NULL)
        status = ZEL_CLI_EXIT_USAGE;
      /* A storage is subscribed once; the second subscription would be
       * refused after the first had printed. */
      for (int j = 0; j < i && status == ZEL_CLI_EXIT_OK; j++)
        if (g_str_equal (watches[j].storage_id, watches[i].storage_id))
          status = zel_cli_usage_error (cli, "storage id '%s' is given twice", argv[i]);
    }
  if (status == ZEL_CLI_EXIT_OK)
    status = watch_storages (tool, watches, argc);

  for (int i = 0; i < argc; i++)
    g_free (watches[i].storage_id);
  g_free (watches);
  return status;
}
