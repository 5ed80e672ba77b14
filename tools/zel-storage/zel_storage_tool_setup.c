/* zel-storage setup [--hold] ID: a storage set up for this application,
 * then released.
 *
 * Through libzelstorage's own setup and release, not libzelstorage-glib's:
 * the tool may give up on a completion that does not come (a second
 * interruption, or the bound after the first), and it ends the storage's
 * subscription before it returns all the same, so that nothing of the run
 * stays behind it; likewise after a release that failed, whose storage
 * libzelstorage counts as set up until that subscription ends.  A setup of
 * libzelstorage-glib keeps the subscription until the storage manager
 * answers, and a mount that failed to release is released again once
 * dropped: both outlive the command. */
#include "zel_storage_commands.h"

/* How long a completion is waited for once the tool has been
 * interrupted: the bound within which a storage manager answers. */
#define INTERRUPTED_PATIENCE_MS 5000

/* A completion, from the storage manager's thread to the main loop.  It
 * holds a reference to the tool. */
typedef struct {
  Tool       *tool;
  Completion *completion;
  ZELStorage *storage;
  GError     *error;
} Completed;

static gboolean
deliver_completion (gpointer data)
{
  Completed *completed = data;
  Tool *tool = completed->tool;
  if (tool->finished)
    return G_SOURCE_REMOVE;
  completed->completion->done = TRUE;
  completed->completion->storage = completed->storage;
  completed->completion->error = g_steal_pointer (&completed->error);
  g_main_loop_quit (tool->loop);
  return G_SOURCE_REMOVE;
}

static void
completed_free (gpointer data)
{
  Completed *completed = data;
  g_clear_error (&completed->error);
  g_atomic_rc_box_release (completed->tool);
  g_free (completed);
}

/* Callable on any thread; takes @error. */
static void
hand_over (Tool *tool, Completion *completion, ZELStorage *storage, GError *error)
{
  Completed *completed = g_new0 (Completed, 1);
  completed->tool = g_atomic_rc_box_acquire (tool);
  completed->completion = completion;
  completed->storage = storage;
  completed->error = error;
  g_idle_add_full (G_PRIORITY_DEFAULT, deliver_completion, completed, completed_free);
}

/* On the storage manager's thread.  The request holds a reference to the
 * tool: a setup still under way when the run ends (interrupted twice, its
 * storage then unsubscribed) completes later all the same. */
static void
on_setup (ZELStorage *storage, gpointer user_data, GError *error)
{
  Tool *tool = user_data;
  hand_over (tool, &tool->setup, storage, error);
  g_atomic_rc_box_release (tool);
}

/* On the storage manager's thread. */
static void
on_release (gpointer user_data, GError *error)
{
  Tool *tool = user_data;
  hand_over (tool, &tool->release, NULL, error);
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

/* Runs the main loop until @completion is done or the tool gives up on it
 * after an interruption. */
static WaitOutcome
wait_for (Tool *tool, Completion *completion)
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
  return outcome;
}

/* Waits for the completion of a request that the library accepted if
 * @started (else reports @error) and reports how it failed; returns the
 * exit status so far. */
static int
finish_request (Tool *tool, gboolean started, GError *error, Completion *completion,
                const char *what)
{
  if (!started)
    {
      zel_cli_error (&tool->cli, error);
      g_error_free (error);
      return ZEL_CLI_EXIT_FAILED;
    }
  switch (wait_for (tool, completion))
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
release (Tool *tool, const char *storage_id, ZELStorage *storage)
{
  GError *error = NULL;
  gboolean started = zel_storage_release_async (storage, on_release, tool, &error);
  int status = finish_request (tool, started, error, &tool->release, "release");
  if (status != ZEL_CLI_EXIT_OK)
    return status;

  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("event", NULL, "released"),
    ZEL_CLI_FIELD_STRING ("id", "%s: released", storage_id),
  };
  return zel_cli_print_fields (&tool->cli, fields) ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

static gboolean
print_setup (Tool *tool, const char *storage_id, ZELStorage *storage)
{
  gchar *path = zel_storage_get_path (storage, NULL);
  ZELStorageType type = zel_storage_get_type (storage, NULL);
  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("event", NULL, "setup"),
    ZEL_CLI_FIELD_STRING ("id", "%s", storage_id),
    { "path", ": set up at %s", ZEL_CLI_STRING, FALSE, "(no path)", { .string = path } },
    { "type", " (type %s)", ZEL_CLI_NUMBER, type == ZEL_STORAGE_TYPE_UNDEFINED, "undefined",
      { .number = (guint64) type } },
  };
  gboolean written = zel_cli_print_fields (&tool->cli, fields);
  g_free (path);
  return written;
}

static int
set_up (Tool *tool, const char *storage_id)
{
  GError *error = NULL;
  gboolean started
    = zel_storage_setup_async (storage_id, on_setup, g_atomic_rc_box_acquire (tool), &error);
  if (!started)
    g_atomic_rc_box_release (tool);
  int status = finish_request (tool, started, error, &tool->setup, "setup");
  if (status != ZEL_CLI_EXIT_OK)
    return status;

  ZELStorage *storage = tool->setup.storage;
  /* A storage that is set up is released, also when its line could not
   * be written. */
  gboolean written = print_setup (tool, storage_id, storage);

  /* An interruption that came while the setup was under way ends the hold
   * before it begins. */
  if (written && tool->hold && tool->interruptions == 0)
    {
      zel_cli_message (&tool->cli, "held until interrupted (Ctrl-C)");
      g_main_loop_run (tool->loop);
    }
  status = release (tool, storage_id, storage);
  return written ? status : ZEL_CLI_EXIT_FAILED;
}

/* The listing reads the application's name, which the storage manager is
 * given with the setup and release requests: without one no request is
 * sent (a storage manager would refuse it, or set up a storage for no
 * application).  FALSE after reporting why. */
static gboolean
read_application_name (Tool *tool)
{
  GError *error = NULL;
  g_list_free_full (zel_storage_list (&error), g_free);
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
set_up_storage (Tool *tool, const char *storage_id)
{
  if (!read_application_name (tool))
    return ZEL_CLI_EXIT_FAILED;

  guint subscription_id = subscribe (tool, storage_id);
  if (subscription_id == 0)
    return ZEL_CLI_EXIT_FAILED;
  int status = set_up (tool, storage_id);
  return finish_subscription (tool, subscription_id, status);
}

int
handle_setup (ZelCli *cli, int argc, char **argv)
{
  return handle_one_storage (cli, argc, argv, set_up_storage);
}
