/* zel-storage-sim serve: the service in the foreground. */
#include "zel_storage_sim_commands.h"

#include "zel_sim_service.h"

int
handle_serve (ZelCli *cli, int argc, char **argv)
{
  (void) argv;
  SimTool *tool = sim_tool_of (cli);
  if (tool->like && !tool->checking)
    return sim_serve_like (tool, argc, argv);
  if (argc != 0)
    return zel_cli_usage_error (cli, "serve takes no arguments");
  if (tool->address != NULL && tool->bus != NULL)
    return zel_cli_usage_error (cli, "--address and --bus exclude each other");
  if (tool->checking)
    return zel_cli_usage_error (cli, "a scenario cannot serve");
  const ZelSimServiceOptions options = { cli->program->name, tool->config, tool->root, tool->bus,
                                         tool->address };
  /* The service's lines are results too: a person watches them. */
  return zel_sim_service_run (&options, cli->out, cli->err);
}
