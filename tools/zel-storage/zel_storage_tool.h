/* The zel-storage command line, as a function, so that the tests can run it
 * in their own process beside the simulator's control interface. */
#ifndef ZEL_STORAGE_TOOL_H
#define ZEL_STORAGE_TOOL_H

#include <stdio.h>

#include <glib.h>

G_BEGIN_DECLS

/* Runs the command of @argv (argv[0] is the program), writing results to
 * @out and messages and errors to @err, and returns the exit status (one of
 * zel_cli.h's ZEL_CLI_EXIT_*, those of every program of the project).  SIGINT
 * and SIGTERM end watch and setup --hold through GLib's default main
 * context, which the caller must not be running.  While it runs, the
 * calling thread blocks both signals (a signal thread receives them), and
 * a second SIGINT or SIGTERM that the tool cannot act on within two seconds
 * (it is stuck in a call) ends the process with status 1.  SIGPIPE is
 * ignored from then on, so that results whose reader has gone end the
 * command (status 1, quietly) and not the process. */
int zel_storage_tool_run (int    argc,
                          char **argv,
                          FILE  *out,
                          FILE  *err);

G_END_DECLS

#endif /* ZEL_STORAGE_TOOL_H */
