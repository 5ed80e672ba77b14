/* zel-storage list: the storages that the storage manager knows.
 *
 * Through libzelstorage's own list, as the storage manager gives it: the
 * monitor's list of libzelstorage-glib is a NULL-terminated array, which
 * cannot hold a storage listed without an id, and it fails as a whole
 * without an application name, where this command lists and warns. */
#include "zel_storage_commands.h"

int
handle_list (ZelCli *cli, int argc, char **argv)
{
  (void) argv;
  Tool *tool = tool_of (cli);
  if (argc != 0)
    return zel_cli_usage_error (cli, "list takes no arguments");

  gboolean failed;
  GList *ids = list_storages (tool, &failed);
  if (failed)
    return ZEL_CLI_EXIT_FAILED;

  /* A storage manager may list a storage without an id, which cannot be
   * subscribed: JSON shows it as null, the text leaves it out. */
  if (g_list_find (ids, NULL) != NULL)
    zel_cli_message (cli, "warning: the storage manager lists a storage without an id");

  const ZelCliField fields[] = { ZEL_CLI_FIELD_LIST ("storages", "%s", ids) };
  gboolean written = zel_cli_print_fields (cli, fields);
  g_list_free_full (ids, g_free);
  return written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}
