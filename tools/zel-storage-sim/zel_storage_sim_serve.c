/* zel-storage-sim serve: the service in the foreground. */
#include "zel_storage_sim_commands.h"

#include "zel_sim_service.h"

int
handle_serve (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  /* Positional arguments are accepted with --like alone, where they are the recordings. */
  if (argc != 0 && !tool->like)
    return zel_cli_usage_error (cli, "serve takes no arguments");
  if (tool->address != NULL && tool->bus != NULL)
    return zel_cli_usage_error (cli, "--address and --bus exclude each other");
  if (tool->checking)
    return zel_cli_usage_error (cli, "a scenario cannot serve");
  /* The recordings, NULL-terminated. */
  GPtrArray *like = g_ptr_array_new ();
  /* The array borrows the strings of argv and has no free function, so freeing it after the
     service has returned releases just the list of pointers. */
  for (int i = 0; i < argc; i++)
    g_ptr_array_add (like, argv[i]);
  g_ptr_array_add (like, NULL);
  /* Without --like the last option is NULL, not an empty list. The array must outlive the run,
     which reads it through this pointer. */
  const ZelSimServiceOptions options = { cli->program->name, tool->config, tool->root, tool->bus,
                                         tool->address,
                                         tool->like ? (const char *const *) like->pdata : NULL };
  /* The service's lines are results too: a person watches them. */
  int status = zel_sim_service_run (&options, cli->out, cli->err);
  g_ptr_array_free (like, TRUE);
  return status;
}
