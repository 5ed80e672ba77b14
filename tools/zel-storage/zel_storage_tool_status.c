/* zel-storage status ID: the four status words of one storage. */
#include "zel_storage_commands.h"

static int
print_status (Tool *tool, const char *storage_id)
{
  guint subscription_id = subscribe (tool, storage_id, NULL, NULL);
  if (subscription_id == 0)
    return ZEL_CLI_EXIT_FAILED;

  GError *error = NULL;
  Status status = read_status (storage_id, &error);
  if (!status.known)
    {
      zel_cli_error (&tool->cli, error);
      g_error_free (error);
      return finish_subscription (tool, subscription_id, ZEL_CLI_EXIT_FAILED);
    }

  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("id", "%s", storage_id),
    status_field (": status %s", &status),
  };
  gboolean written = zel_cli_print_fields (&tool->cli, fields);
  return finish_subscription (tool, subscription_id,
                              written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED);
}

int
handle_status (ZelCli *cli, int argc, char **argv)
{
  return handle_one_storage (cli, argc, argv, print_status);
}
