/* The library calls that several commands make, with the reporting of
 * their failures. */
#define _GNU_SOURCE 1 /* RTLD_DEFAULT */
#include "zel_storage_commands.h"

#include <dlfcn.h>

/* How long an unsubscription is tried again while libzelstorage refuses
 * it because a callback of ours is still returning on the storage
 * manager's thread (ours only hand a completion over). */
#define BUSY_PATIENCE_US (5 * G_USEC_PER_SEC)

/* Reports @error and frees it; returns ZEL_CLI_EXIT_FAILED. */
static int
fail (Tool *tool, GError *error)
{
  zel_cli_error (&tool->cli, error);
  g_error_free (error);
  return ZEL_CLI_EXIT_FAILED;
}

int
handle_one_storage (ZelCli *cli, int argc, char **argv,
                    int (*run) (Tool *tool, const char *storage_id))
{
  if (argc != 1)
    return zel_cli_usage_error (cli, "%s takes one storage id", cli->command->name);
  Tool *tool = tool_of (cli);
  gchar *storage_id = parse_storage_id (tool, argv[0]);
  if (storage_id == NULL)
    return ZEL_CLI_EXIT_USAGE;
  int status = run (tool, storage_id);
  g_free (storage_id);
  return status;
}

gchar *
parse_storage_id (Tool *tool, const char *arg)
{
  GError *error = NULL;
  gchar *storage_id = zel_cli_unescape (arg, &error);
  if (storage_id == NULL)
    {
      zel_cli_usage_error (&tool->cli, "%s", error->message);
      g_error_free (error);
    }
  return storage_id;
}

/* Says once, before the first call to the storage manager, that the host
 * simulator fell back to a storage manager inside this process, which a
 * person who forgot ZEL_STORAGE_SIM_SERVICE would otherwise never learn.
 * Looked up at run time: on a device the storage manager is not the
 * simulator, and the tool runs there unchanged. */
static void
say_where_it_runs (Tool *tool)
{
  static gboolean said;
  if (said)
    return;
  said = TRUE;
  const gchar *(*local_fallback) (void);
  /* POSIX's way past ISO C, which has no conversion to a function pointer. */
  *(void **) &local_fallback = dlsym (RTLD_DEFAULT, "zel_sim_local_fallback");
  const gchar *why = local_fallback != NULL ? local_fallback () : NULL;
  if (why != NULL)
    zel_cli_message (&tool->cli, "note: %s", why);
}

GList *
list_storages (Tool *tool, gboolean *failed)
{
  say_where_it_runs (tool);
  GError *error = NULL;
  GList *ids = zel_storage_list (&error);
  *failed = ids == NULL && error != NULL;
  if (*failed)
    fail (tool, error);
  /* A missing application name matters only to setup requests. */
  else if (error != NULL)
    {
      zel_cli_warning (&tool->cli, error);
      g_error_free (error);
    }
  return ids;
}

gboolean
watch_storage (Tool *tool, ZelStorageMonitor *monitor, const char *storage_id)
{
  say_where_it_runs (tool);
  GError *error = NULL;
  if (zel_storage_monitor_watch (monitor, storage_id, &error))
    return TRUE;
  fail (tool, error);
  return FALSE;
}

static void
ignore_event (const gchar *storage_id G_GNUC_UNUSED, gpointer user_data G_GNUC_UNUSED,
              GError *error G_GNUC_UNUSED)
{
}

guint
subscribe (Tool *tool, const char *storage_id)
{
  say_where_it_runs (tool);
  GError *error = NULL;
  guint subscription_id = zel_storage_subscribe (storage_id, ignore_event, NULL, &error);
  if (subscription_id == 0)
    fail (tool, error);
  return subscription_id;
}

/* An unsubscription that libzelstorage refused as busy, tried again from
 * the main loop as libzelstorage-glib tries its own: at once when the loop
 * is idle, then on timers that lengthen to 100 ms, never sleeping.  The
 * command waits for it: it ends its subscriptions before it returns. */
typedef struct {
  Tool     *tool;
  guint     subscription_id;
  guint     attempt;
  gint64    give_up;
  gboolean  done;
  GError   *error;
} Unsubscription;

static gboolean try_unsubscribe (gpointer data);

static void
try_again (Unsubscription *u)
{
  if (u->attempt++ == 0)
    g_idle_add_full (G_PRIORITY_DEFAULT_IDLE, try_unsubscribe, u, NULL);
  else
    g_timeout_add (MIN (1u << MIN (u->attempt - 2, 7u), 100u), try_unsubscribe, u);
}

static gboolean
try_unsubscribe (gpointer data)
{
  Unsubscription *u = data;
  GError *error = NULL;
  if (!zel_storage_unsubscribe (u->subscription_id, &error)
      && g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY)
      && g_get_monotonic_time () < u->give_up)
    {
      g_error_free (error);
      try_again (u);
      return G_SOURCE_REMOVE;
    }
  u->done = TRUE;
  u->error = error;
  g_main_loop_quit (u->tool->loop);
  return G_SOURCE_REMOVE;
}

int
finish_subscription (Tool *tool, guint subscription_id, int status)
{
  GError *error = NULL;
  if (zel_storage_unsubscribe (subscription_id, &error))
    return status;
  if (g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY))
    {
      g_clear_error (&error);
      Unsubscription u = { tool, subscription_id, 0, g_get_monotonic_time () + BUSY_PATIENCE_US,
                           FALSE, NULL };
      try_again (&u);
      /* An interruption meanwhile quits the loop too. */
      while (!u.done)
        g_main_loop_run (tool->loop);
      error = u.error;
    }
  return error != NULL ? fail (tool, error) : status;
}

Status
read_status (ZelStorageMonitor *monitor, const char *storage_id, GError **error)
{
  Status status = { FALSE, { 0, 0, 0, 0 } };
  for (int i = 0; i < 4; i++)
    {
      GError *local = NULL;
      status.words[i] = zel_storage_monitor_get_status (monitor, storage_id, (ZELStorageStatusEventId) i, &local);
      if (local != NULL)
        {
          g_propagate_error (error, local);
          return status;
        }
    }
  status.known = TRUE;
  return status;
}

ZelCliField
status_field (const char *text, const Status *status)
{
  ZelCliField field = { "status", text, ZEL_CLI_NUMBERS, !status->known, NULL,
                        { .numbers = { status->words, G_N_ELEMENTS (status->words) } } };
  return field;
}
