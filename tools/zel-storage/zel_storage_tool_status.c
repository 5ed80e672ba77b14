/* zel-storage status ID: the four status words of one storage, watched
 * through libzelstorage-glib's monitor for the length of the call. */
#include "zel_storage_commands.h"

static int
print_status (Tool *tool, const char *storage_id)
{
  ZelStorageMonitor *monitor = zel_storage_monitor_get ();
  if (!watch_storage (tool, monitor, storage_id))
    {
      g_object_unref (monitor);
      return ZEL_CLI_EXIT_FAILED;
    }

  GError *error = NULL;
  Status status = read_status (monitor, storage_id, &error);
  int result = ZEL_CLI_EXIT_FAILED;
  if (!status.known)
    {
      zel_cli_error (&tool->cli, error);
      g_error_free (error);
    }
  else
    {
      const ZelCliField fields[] = {
        ZEL_CLI_FIELD_STRING ("id", "%s", storage_id),
        status_field (": status %s", &status),
      };
      if (zel_cli_print_fields (&tool->cli, fields))
        result = ZEL_CLI_EXIT_OK;
    }
  zel_storage_monitor_unwatch (monitor, storage_id, NULL);
  g_object_unref (monitor);
  return result;
}

int
handle_status (ZelCli *cli, int argc, char **argv)
{
  return handle_one_storage (cli, argc, argv, print_status);
}
