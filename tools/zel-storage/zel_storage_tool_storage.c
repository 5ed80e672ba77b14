/* The library calls that several commands make, with the reporting of
 * their failures. */
#define _GNU_SOURCE 1 /* RTLD_DEFAULT */
#include "zel_storage_commands.h"

#include <dlfcn.h>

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

/* The note is that the host simulator fell back to a storage manager
 * inside this process, which a person who forgot ZEL_STORAGE_SIM_SERVICE
 * would otherwise never learn.  Looked up at run time: on a device the
 * storage manager is not the simulator, and the tool runs there
 * unchanged. */
void
note_where_it_runs (Tool *tool)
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
  note_where_it_runs (tool);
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
  note_where_it_runs (tool);
  GError *error = NULL;
  if (zel_storage_monitor_watch (monitor, storage_id, &error))
    return TRUE;
  fail (tool, error);
  return FALSE;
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
