/* zel-storage setup [--hold] ID: a storage set up for this application
 * through libzelstorage-glib's monitor, then released.
 *
 * Both requests complete in this program's main loop.  An interruption
 * while one is under way does not give it up at once: the storage manager
 * is given INTERRUPTED_PATIENCE_MS to complete, so that a storage it sets
 * up meanwhile is still printed and released here.  A second interruption,
 * or the end of that time, cancels the request through its GCancellable;
 * what the storage manager completes after that is libzelstorage-glib's
 * to clean up (it releases a storage set up for a cancelled setup, and
 * ends the subscription once nothing needs it). */
#include "zel_storage_commands.h"

/* How long a completion is waited for once the tool has been
 * interrupted: the bound within which a storage manager answers. */
#define INTERRUPTED_PATIENCE_MS 5000

static void
on_setup (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Tool *tool = user_data;
  tool->setup.mount
    = zel_storage_monitor_setup_finish (ZEL_STORAGE_MONITOR (source), result, &tool->setup.error);
  tool->setup.done = TRUE;
  g_main_loop_quit (tool->loop);
}

static void
on_release (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Tool *tool = user_data;
  zel_storage_mount_release_finish (ZEL_STORAGE_MOUNT (source), result, &tool->release.error);
  tool->release.done = TRUE;
  g_main_loop_quit (tool->loop);
}

typedef enum {
  WAIT_DONE,         /* the completion came */
  WAIT_INTERRUPTED,  /* a second interruption gave up on it */
  WAIT_TIMED_OUT     /* it did not come within INTERRUPTED_PATIENCE_MS of the first */
} WaitOutcome;

static gboolean
on_patience_over (gpointer user_data)
{
  Tool *tool = user_data;
  tool->patience_over = TRUE;
  g_main_loop_quit (tool->loop);
  return G_SOURCE_REMOVE;
}

/* Runs the main loop until @completion is done, or cancels the request
 * through @cancellable once the tool gives up on it after an
 * interruption. */
static WaitOutcome
wait_for (Tool *tool, Completion *completion, GCancellable *cancellable)
{
  /* After an interruption the storage manager has INTERRUPTED_PATIENCE_MS
   * to complete, so that one interruption ends the tool also when no
   * completion ever comes (a storage manager that holds it back). */
  guint patience = 0;
  WaitOutcome outcome = WAIT_DONE;
  tool->patience_over = FALSE;
  while (!completion->done)
    {
      if (tool->interruptions >= 2)
        outcome = WAIT_INTERRUPTED;
      else if (tool->patience_over)
        outcome = WAIT_TIMED_OUT;
      if (outcome != WAIT_DONE)
        break;
      if (tool->interruptions == 1 && patience == 0)
        patience = g_timeout_add (INTERRUPTED_PATIENCE_MS, on_patience_over, tool);
      g_main_loop_run (tool->loop);
    }
  if (patience != 0 && !tool->patience_over)
    g_source_remove (patience);
  if (outcome == WAIT_DONE)
    return outcome;

  /* A cancelled request completes at once, with G_IO_ERROR_CANCELLED (or
   * with the result it had just been given): its callback is waited for,
   * so that none runs after the command. */
  g_cancellable_cancel (cancellable);
  while (!completion->done)
    g_main_context_iteration (NULL, TRUE);
  g_clear_error (&completion->error);
  g_clear_object (&completion->mount);
  return outcome;
}

/* Waits for the completion of a request and reports how it failed;
 * returns the exit status so far. */
static int
finish_request (Tool *tool, Completion *completion, GCancellable *cancellable, const char *what)
{
  switch (wait_for (tool, completion, cancellable))
    {
    case WAIT_DONE:
      break;
    case WAIT_INTERRUPTED:
      zel_cli_message (&tool->cli, "interrupted before the storage manager completed the %s", what);
      return ZEL_CLI_EXIT_FAILED;
    case WAIT_TIMED_OUT:
      zel_cli_message (&tool->cli,
                       "interrupted, and the storage manager did not complete the %s within %d ms",
                       what, INTERRUPTED_PATIENCE_MS);
      return ZEL_CLI_EXIT_FAILED;
    }
  if (completion->error != NULL)
    {
      zel_cli_error (&tool->cli, completion->error);
      g_clear_error (&completion->error);
      return ZEL_CLI_EXIT_FAILED;
    }
  return ZEL_CLI_EXIT_OK;
}

static int
release (Tool *tool, ZelStorageMount *mount)
{
  GCancellable *cancellable = g_cancellable_new ();
  zel_storage_mount_release_async (mount, cancellable, on_release, tool);
  int status = finish_request (tool, &tool->release, cancellable, "release");
  g_object_unref (cancellable);
  if (status != ZEL_CLI_EXIT_OK)
    return status;

  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("event", NULL, "released"),
    ZEL_CLI_FIELD_STRING ("id", "%s: released", zel_storage_mount_get_storage_id (mount)),
  };
  return zel_cli_print_fields (&tool->cli, fields) ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

static gboolean
print_setup (Tool *tool, ZelStorageMount *mount)
{
  ZELStorageType type = zel_storage_mount_get_storage_type (mount);
  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("event", NULL, "setup"),
    ZEL_CLI_FIELD_STRING ("id", "%s", zel_storage_mount_get_storage_id (mount)),
    { "path", ": set up at %s", ZEL_CLI_STRING, FALSE, "(no path)",
      { .string = zel_storage_mount_get_path (mount) } },
    { "type", " (type %s)", ZEL_CLI_NUMBER, type == ZEL_STORAGE_TYPE_UNDEFINED, "undefined",
      { .number = (guint64) type } },
  };
  return zel_cli_print_fields (&tool->cli, fields);
}

/* Reads the application's name, which the storage manager is given with
 * the setup and release requests: without one no request is sent (a
 * storage manager would refuse it, or set up a storage for no
 * application).  The monitor's list reads it, and a setup after it lists
 * no more.  FALSE after reporting why. */
static gboolean
read_application_name (Tool *tool, ZelStorageMonitor *monitor)
{
  note_where_it_runs (tool);
  GError *error = NULL;
  g_strfreev (zel_storage_monitor_list (monitor, &error));
  if (error == NULL)
    return TRUE;
  if (g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT))
    g_prefix_error (&error, "No application name to set the storage up for (a line APPNAME=NAME "
                            "in package.conf, in the directory that ZEL_PACKAGE_DIR names, else "
                            "beside the program): ");
  zel_cli_error (&tool->cli, error);
  g_error_free (error);
  return FALSE;
}

static int
set_up (Tool *tool, ZelStorageMonitor *monitor, const char *storage_id)
{
  GCancellable *cancellable = g_cancellable_new ();
  zel_storage_monitor_setup_async (monitor, storage_id, cancellable, on_setup, tool);
  int status = finish_request (tool, &tool->setup, cancellable, "setup");
  g_object_unref (cancellable);
  if (status != ZEL_CLI_EXIT_OK)
    return status;

  ZelStorageMount *mount = g_steal_pointer (&tool->setup.mount);
  /* A storage that is set up is released, also when its line could not
   * be written. */
  gboolean written = print_setup (tool, mount);

  /* An interruption that came while the setup was under way ends the hold
   * before it begins. */
  if (written && tool->hold && tool->interruptions == 0)
    {
      zel_cli_message (&tool->cli, "held until interrupted (Ctrl-C)");
      g_main_loop_run (tool->loop);
    }
  status = release (tool, mount);
  /* A mount whose release the storage manager completed with an error is
   * released again as it goes, from libzelstorage-glib's own thread. */
  g_object_unref (mount);
  return written ? status : ZEL_CLI_EXIT_FAILED;
}

static int
set_up_storage (Tool *tool, const char *storage_id)
{
  ZelStorageMonitor *monitor = zel_storage_monitor_get ();
  int status = read_application_name (tool, monitor) ? set_up (tool, monitor, storage_id)
                                                     : ZEL_CLI_EXIT_FAILED;
  g_object_unref (monitor);
  return status;
}

int
handle_setup (ZelCli *cli, int argc, char **argv)
{
  return handle_one_storage (cli, argc, argv, set_up_storage);
}
