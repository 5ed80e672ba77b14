/* zel-storage-sim run -- PROGRAM ARGS...: one program against a private
 * simulated storage manager, the way a test runs against a mocked device.
 *
 * The service is this program's own serve, started from the executable
 * that runs now so that both are of one build, serving peers at a socket
 * in a temporary directory of its own; PROGRAM runs once it serves, with
 * ZEL_STORAGE_SIM_SERVICE naming that socket, and a scenario (--play) runs
 * beside it through the same socket.  When PROGRAM ends, the service and
 * the scenario are ended and waited for, the directory goes, and run
 * returns PROGRAM's status as a shell would (128 + N after signal N).
 *
 * The service and the scenario run in a process group of their own, so
 * that a Ctrl-C from the terminal reaches PROGRAM alone, which stays in
 * the terminal's group to read from it; they die with run
 * (PR_SET_PDEATHSIG), so that even a run killed outright leaves no service
 * behind. */
#include "zel_storage_sim_commands.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

/* What the service prints once it accepts connections. */
#define READY_LINE "serving peers at "
/* How long the service may take to serve, and, once PROGRAM has ended,
 * the service and the scenario to end after SIGTERM, before SIGKILL. */
#define READY_TIMEOUT_MS 30000
#define END_TIMEOUT_MS   10000

/* A shell's statuses for a program that cannot be run. */
#define EXIT_NOT_FOUND      127
#define EXIT_NOT_EXECUTABLE 126

typedef struct {
  SimTool          *tool;
  GMainLoop        *loop;
  GCancellable     *cancellable;  /* the reads of the service's output */
  GSubprocess      *service;
  GDataInputStream *service_out;
  gboolean          ready;
  /* The bound of the wait under way has passed. */
  gboolean          timed_out;
  /* A signal came before the program ran. */
  gboolean          interrupted;
  GSubprocess      *scenario;
  GSubprocess      *program;
  /* Callbacks still to come, which run must see before it returns. */
  guint             pending;
  /* Which of them are still running; each wait ends the loop. */
  gboolean          service_running;
  gboolean          scenario_running;
  gboolean          program_running;
} Run;

/* In the child, before exec: out of the terminal's process group, and
 * ended with run. */
static void
detach_child (gpointer user_data)
{
  (void) user_data;
  setpgid (0, 0);
  prctl (PR_SET_PDEATHSIG, SIGTERM);
}

static void
on_ended (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Run *run = user_data;
  GSubprocess *process = G_SUBPROCESS (source);
  run->pending--;
  /* Never cancelled: the wait ends with the process. */
  g_subprocess_wait_finish (process, result, NULL);
  if (process == run->service)
    run->service_running = FALSE;
  else if (process == run->scenario)
    run->scenario_running = FALSE;
  else
    run->program_running = FALSE;
  g_main_loop_quit (run->loop);
}

static void
watch_end (Run *run, GSubprocess *process)
{
  run->pending++;
  g_subprocess_wait_async (process, NULL, on_ended, run);
}

static void on_service_line (GObject *source, GAsyncResult *result, gpointer user_data);

static void
read_service_line (Run *run)
{
  run->pending++;
  g_data_input_stream_read_line_async (run->service_out, G_PRIORITY_DEFAULT, run->cancellable,
                                       on_service_line, run);
}

/* The service's output: the line that says it serves, then whatever it
 * prints, read and dropped so that it never blocks on a full pipe. */
static void
on_service_line (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Run *run = user_data;
  run->pending--;
  gchar *line = g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source), result, NULL,
                                                      NULL);
  if (line == NULL)
    return;  /* the end, an error or cancelled: the wait for its exit says the rest */
  if (!run->ready && strstr (line, READY_LINE) != NULL)
    {
      run->ready = TRUE;
      g_main_loop_quit (run->loop);
    }
  g_free (line);
  read_service_line (run);
}

static gboolean
on_timeout (gpointer user_data)
{
  Run *run = user_data;
  run->timed_out = TRUE;
  g_main_loop_quit (run->loop);
  return G_SOURCE_REMOVE;
}

typedef struct {
  Run *run;
  int  signum;
} Signal;

/* Before the program runs, a signal ends run.  Then SIGTERM and SIGHUP,
 * sent to run, are meant for the program it stands for; SIGINT comes from
 * the terminal, which has sent it to PROGRAM as well, and run waits for
 * PROGRAM to end, as a shell does. */
static gboolean
on_signal (gpointer user_data)
{
  Signal *received = user_data;
  Run *run = received->run;
  if (!run->program_running)
    {
      run->interrupted = TRUE;
      g_main_loop_quit (run->loop);
    }
  else if (received->signum != SIGINT)
    g_subprocess_send_signal (run->program, received->signum);
  return G_SOURCE_CONTINUE;
}

/* Starts this executable with @args (after its name), detached as above;
 * @stdout_fd, if not -1, becomes its standard output.  NULL after
 * reporting why. */
static GSubprocess *
spawn_self (Run *run, GSubprocessFlags flags, int stdout_fd, const char *const *args)
{
  GError *error = NULL;
  gchar *self = g_file_read_link ("/proc/self/exe", &error);
  if (self == NULL)
    {
      sim_fail (run->tool, error);
      return NULL;
    }
  GPtrArray *argv = g_ptr_array_new ();
  g_ptr_array_add (argv, self);
  for (gsize i = 0; args[i] != NULL; i++)
    g_ptr_array_add (argv, (gpointer) args[i]);
  g_ptr_array_add (argv, NULL);
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (flags);
  g_subprocess_launcher_set_child_setup (launcher, detach_child, NULL, NULL);
  if (stdout_fd != -1)
    g_subprocess_launcher_take_stdout_fd (launcher, stdout_fd);
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, (const gchar *const *) argv->pdata,
                                                       &error);
  g_object_unref (launcher);
  g_ptr_array_free (argv, TRUE);
  g_free (self);
  if (process == NULL)
    sim_fail (run->tool, error);
  return process;
}

/* Starts the service at @address and waits until it serves; FALSE after
 * reporting why not. */
static gboolean
start_service (Run *run, const char *address, const char *config, const char *root)
{
  const char *args[] = { "serve", "--address", address, NULL, NULL, NULL, NULL, NULL };
  gsize n = 3;
  if (config != NULL)
    {
      args[n++] = "--config";
      args[n++] = config;
    }
  if (root != NULL)
    {
      args[n++] = "--root";
      args[n++] = root;
    }
  run->service = spawn_self (run, G_SUBPROCESS_FLAGS_STDOUT_PIPE, -1, args);
  if (run->service == NULL)
    return FALSE;
  run->service_running = TRUE;
  watch_end (run, run->service);
  run->service_out = g_data_input_stream_new (g_subprocess_get_stdout_pipe (run->service));
  read_service_line (run);
  run->timed_out = FALSE;
  guint timeout = g_timeout_add (READY_TIMEOUT_MS, on_timeout, run);
  while (!run->ready && run->service_running && !run->timed_out && !run->interrupted)
    g_main_loop_run (run->loop);
  if (!run->timed_out)
    g_source_remove (timeout);
  if (run->ready && !run->interrupted)
    return TRUE;
  if (run->interrupted)
    zel_cli_message (&run->tool->cli, "interrupted; not running the program");
  else if (run->timed_out)
    zel_cli_message (&run->tool->cli, "the service did not serve within %d ms; not running the program",
                     READY_TIMEOUT_MS);
  else
    zel_cli_message (&run->tool->cli, "the service ended before it served (its error is above); "
                                      "not running the program");
  return FALSE;
}

/* Starts the program of @argv with the environment pointing at @address;
 * ZEL_CLI_EXIT_OK, or 126/127 after reporting that it could not be
 * started. */
static int
run_program (Run *run, char **argv, const char *address)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  g_subprocess_launcher_setenv (launcher, "ZEL_STORAGE_SIM_SERVICE", address, TRUE);
  GError *error = NULL;
  run->program = g_subprocess_launcher_spawnv (launcher, (const gchar *const *) argv, &error);
  g_object_unref (launcher);
  if (run->program == NULL)
    {
      int status = g_error_matches (error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT) ? EXIT_NOT_FOUND
                                                                             : EXIT_NOT_EXECUTABLE;
      g_prefix_error (&error, "cannot run %s: ", argv[0]);
      sim_fail (run->tool, error);
      return status;
    }
  run->program_running = TRUE;
  watch_end (run, run->program);
  return ZEL_CLI_EXIT_OK;
}

/* Once PROGRAM has ended: SIGTERM to the service and the scenario, and a
 * bounded wait for both before SIGKILL; then the callbacks still to come. */
static void
end_helpers (Run *run)
{
  if (run->scenario_running)
    g_subprocess_send_signal (run->scenario, SIGTERM);
  if (run->service_running)
    g_subprocess_send_signal (run->service, SIGTERM);
  run->timed_out = FALSE;
  guint timeout = g_timeout_add (END_TIMEOUT_MS, on_timeout, run);
  while ((run->scenario_running || run->service_running) && !run->timed_out)
    g_main_loop_run (run->loop);
  if (!run->timed_out)
    g_source_remove (timeout);
  GSubprocess *const helpers[] = { run->scenario, run->service };
  const gboolean running[] = { run->scenario_running, run->service_running };
  for (gsize i = 0; i < G_N_ELEMENTS (helpers); i++)
    if (running[i])
      {
        zel_cli_message (&run->tool->cli, "the %s did not end within %d ms of SIGTERM; killed",
                         i == 0 ? "scenario" : "service", END_TIMEOUT_MS);
        g_subprocess_force_exit (helpers[i]);
      }
  g_cancellable_cancel (run->cancellable);
  while (run->pending > 0)
    g_main_context_iteration (NULL, TRUE);
}

static int
status_of (GSubprocess *process)
{
  if (g_subprocess_get_if_signaled (process))
    return 128 + g_subprocess_get_term_sig (process);
  return g_subprocess_get_exit_status (process);
}

/* Runs the service in @dir, the scenario and the program; the program's
 * status, or run's own failure. */
static int
run_in (SimTool *tool, char **argv, const char *dir, const char *config, const char *root,
        const char *scenario)
{
  gchar *socket = g_build_filename (dir, "service", NULL);
  gchar *address = g_strconcat ("unix:path=", socket, NULL);
  Run run = { 0 };
  run.tool = tool;
  run.loop = g_main_loop_new (NULL, FALSE);
  run.cancellable = g_cancellable_new ();
  Signal interrupt = { &run, SIGINT }, term = { &run, SIGTERM }, hup = { &run, SIGHUP };
  const guint signals[] = {
    g_unix_signal_add (SIGINT, on_signal, &interrupt),
    g_unix_signal_add (SIGTERM, on_signal, &term),
    g_unix_signal_add (SIGHUP, on_signal, &hup),
  };

  int status = ZEL_CLI_EXIT_FAILED;
  if (start_service (&run, address, config, root))
    {
      if (scenario != NULL)
        {
          /* Its notes and results on stderr: stdout is the program's. */
          const char *args[] = { "play", "--address", address, scenario, NULL };
          run.scenario = spawn_self (&run, G_SUBPROCESS_FLAGS_NONE, dup (STDERR_FILENO), args);
          if (run.scenario != NULL)
            {
              run.scenario_running = TRUE;
              watch_end (&run, run.scenario);
            }
        }
      if (scenario == NULL || run.scenario != NULL)
        status = run_program (&run, argv, address);
      gboolean scenario_noted = FALSE, service_noted = FALSE;
      while (run.program_running)
        {
          g_main_loop_run (run.loop);
          if (run.scenario != NULL && !run.scenario_running && !scenario_noted
              && status_of (run.scenario) != 0)
            {
              zel_cli_message (&tool->cli, "the scenario %s ended with status %d", scenario,
                               status_of (run.scenario));
              scenario_noted = TRUE;
            }
          if (!run.service_running && !service_noted)
            {
              zel_cli_message (&tool->cli, "the service ended with status %d while %s ran",
                               status_of (run.service), argv[0]);
              service_noted = TRUE;
            }
        }
      if (run.program != NULL)
        status = status_of (run.program);
    }
  end_helpers (&run);

  for (gsize i = 0; i < G_N_ELEMENTS (signals); i++)
    g_source_remove (signals[i]);
  g_clear_object (&run.service_out);
  g_clear_object (&run.service);
  g_clear_object (&run.scenario);
  g_clear_object (&run.program);
  g_object_unref (run.cancellable);
  g_main_loop_unref (run.loop);
  /* The service leaves its socket behind. */
  g_unlink (socket);
  g_free (address);
  g_free (socket);
  return status;
}

int
handle_run (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc == 0)
    return zel_cli_usage_error (cli, "run takes a program to run, after --");
  if (tool->checking)
    return zel_cli_usage_error (cli, "a scenario cannot run a program");

  /* The scenario's check runs its steps' parsing through the tool, which
   * resets the options: run's own are taken first. */
  gchar *config = g_steal_pointer (&tool->config);
  gchar *root = g_steal_pointer (&tool->root);
  gchar *scenario = g_steal_pointer (&tool->scenario);
  int status = ZEL_CLI_EXIT_FAILED;
  if (scenario == NULL || sim_check_scenario (tool, scenario))
    {
      GError *error = NULL;
      gchar *dir = g_dir_make_tmp ("zel-storage-sim-run-XXXXXX", &error);
      if (dir == NULL)
        sim_fail (tool, error);
      else
        {
          status = run_in (tool, argv, dir, config, root, scenario);
          g_rmdir (dir);
          g_free (dir);
        }
    }
  g_free (config);
  g_free (root);
  g_free (scenario);
  return status;
}
