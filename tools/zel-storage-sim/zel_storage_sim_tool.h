/* The zel-storage-sim command line, as a function, so that the tests can
 * run it in their own process. */
#ifndef ZEL_STORAGE_SIM_TOOL_H
#define ZEL_STORAGE_SIM_TOOL_H

#include <stdio.h>

#include <glib.h>

G_BEGIN_DECLS

/* Runs the command of @argv (argv[0] is the program), writing results to
 * @out and errors to @err, and returns the exit status (ZelCliExit). */
int zel_storage_sim_tool_run (int    argc,
                              char **argv,
                              FILE  *out,
                              FILE  *err);

G_END_DECLS

#endif /* ZEL_STORAGE_SIM_TOOL_H */
