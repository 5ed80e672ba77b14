/* zel-storage-sim: the simulated storage manager's service, run and driven. */
#include "zel_storage_sim_tool.h"

int
main (int argc, char **argv)
{
  return zel_storage_sim_tool_run (argc, argv, stdout, stderr);
}
