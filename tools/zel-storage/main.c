/* zel-storage: the command line over libzelstorage. */
#include "zel_storage_tool.h"

int
main (int argc, char **argv)
{
  return zel_storage_tool_run (argc, argv, stdout, stderr);
}
