/* zel-storage-sim play SCENARIO: timed control steps, so that what an
 * application does under a sequence of events can be replayed exactly.
 *
 * A scenario is a text file of lines "at TIME COMMAND ARGS...": TIME from
 * the start, as 2s, 1.5s or 250ms, never earlier than the step before;
 * COMMAND one of the control commands below, with the arguments and
 * options it takes on the command line.  Words are split as a shell would
 * (quotes, backslashes); '#' starts a comment.  Every step is checked
 * before the first runs, so that a mistake in the last line does not leave
 * half a scenario played. */
#include "zel_storage_sim_commands.h"

#include <errno.h>
#include <string.h>

/* After a second interruption, how long play may take to end. */
#define STUCK_GRACE_MS 2000

static const char *const step_commands[] = {
  "add", "remove", "set", "insert", "eject", "emit", "fail", "delay",
};

typedef struct {
  guint    line;
  guint64  at_ms;
  gchar  **argv;  /* the program's name, then the command and its arguments */
  gchar   *text;  /* the step as written, for messages */
} Step;

static void
step_clear (gpointer data)
{
  Step *step = data;
  g_strfreev (step->argv);
  g_free (step->text);
}

/* The longest time a step may wait for: a day. */
#define MAX_TIME_MS (G_GUINT64_CONSTANT (86400) * 1000)

/* "2s", "1.5s", "250ms", "0": milliseconds, at most a day.  NULL, or what
 * is wrong with @text (a new string). */
static gchar *
parse_time (const char *text, guint64 *ms)
{
  gchar *end = NULL;
  gdouble value = g_ascii_strtod (text, &end);
  gdouble scale = -1;
  /* Digits and a point: no sign, exponent, hex, "inf" or "nan". */
  if (end != text && strspn (text, "0123456789.") == (gsize) (end - text))
    {
      if (g_str_equal (end, "ms"))
        scale = 1;
      else if (g_str_equal (end, "s"))
        scale = 1000;
      else if (*end == '\0' && value == 0)
        scale = 0;
    }
  if (scale < 0)
    return g_strdup_printf ("the time '%s' is not a number with 's' or 'ms' after it, as in 2s, "
                            "1.5s, 250ms (or 0)",
                            text);
  /* Also a number too large for a double (strtod's ERANGE, infinity). */
  if (!(value * scale <= (gdouble) MAX_TIME_MS))
    return g_strdup_printf ("the time '%s' is more than a day after the start (at most 86400s)",
                            text);
  *ms = (guint64) (value * scale + 0.5);
  return NULL;
}

static gboolean
is_step_command (const char *name)
{
  for (gsize i = 0; i < G_N_ELEMENTS (step_commands); i++)
    if (g_str_equal (name, step_commands[i]))
      return TRUE;
  return FALSE;
}

/* Runs one step's command line through the program's own table. */
static int
run_step (SimTool *tool, const Step *step, gboolean checking)
{
  const ZelCliCommand *play = tool->cli.command;
  sim_tool_reset_options (tool);
  tool->checking = checking;
  int status = zel_cli_run (&tool->cli, (int) g_strv_length (step->argv), step->argv);
  tool->checking = FALSE;
  tool->cli.command = play;
  return status;
}

/* The name of standard input in messages. */
#define STDIN_NAME "<stdin>"

/* The scenario's text, from the file @path or, for "-", from standard
 * input; NULL after reporting why it cannot be read. */
static gchar *
read_text (SimTool *tool, const char *path)
{
  GError *error = NULL;
  gchar *contents = NULL;
  if (!g_str_equal (path, "-"))
    {
      if (!g_file_get_contents (path, &contents, NULL, &error))
        sim_fail (tool, error);
      return contents;
    }
  GString *text = g_string_new (NULL);
  char buffer[4096];
  size_t n;
  while ((n = fread (buffer, 1, sizeof buffer, stdin)) > 0)
    g_string_append_len (text, buffer, (gssize) n);
  if (ferror (stdin))
    {
      int saved_errno = errno;
      sim_fail (tool, g_error_new (G_FILE_ERROR, g_file_error_from_errno (saved_errno),
                                   "Could not read the scenario from standard input: %s",
                                   g_strerror (saved_errno)));
      g_string_free (text, TRUE);
      return NULL;
    }
  return g_string_free (text, FALSE);
}

/* A step that is not understood, as a command line that is not: said
 * with its file and line, status 2. */
static void
step_error (SimTool *tool, const char *name, guint line, const char *problem)
{
  zel_cli_usage_error (&tool->cli, "%s:%u: %s", name, line, problem);
}

/* Reads and checks the scenario; NULL after reporting what is wrong, with
 * the status in *@status. */
static GArray *
read_scenario (SimTool *tool, const char *path, int *status)
{
  *status = ZEL_CLI_EXIT_FAILED;
  gchar *contents = read_text (tool, path);
  if (contents == NULL)
    return NULL;
  *status = ZEL_CLI_EXIT_USAGE;
  const char *name = g_str_equal (path, "-") ? STDIN_NAME : path;
  GError *error = NULL;
  GArray *steps = g_array_new (FALSE, TRUE, sizeof (Step));
  g_array_set_clear_func (steps, step_clear);
  gchar **lines = g_strsplit (contents, "\n", -1);
  g_free (contents);
  gboolean ok = TRUE;
  guint64 last = 0;
  for (guint i = 0; ok && lines[i] != NULL; i++)
    {
      gchar **words = NULL;
      gint n = 0;
      g_strchomp (lines[i]);
      if (!g_shell_parse_argv (lines[i], &n, &words, &error))
        {
          /* Nothing but blanks or a comment. */
          if (g_error_matches (error, G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING))
            {
              g_clear_error (&error);
              continue;
            }
          step_error (tool, name, i + 1, error->message);
          g_clear_error (&error);
          ok = FALSE;
          break;
        }
      Step step = { i + 1, 0, NULL, g_strdup (lines[i]) };
      gchar *problem = NULL;
      if (n < 3 || !g_str_equal (words[0], "at"))
        problem = g_strdup ("a step is 'at TIME COMMAND ARGS...'");
      else if ((problem = parse_time (words[1], &step.at_ms)) == NULL)
        {
          if (!is_step_command (words[2]))
            problem = g_strdup ("the command is one of add, remove, set, insert, eject, emit, "
                                "fail, delay");
          else if (step.at_ms < last)
            problem = g_strdup ("the time is earlier than the step before");
        }
      if (problem != NULL)
        {
          step_error (tool, name, i + 1, problem);
          g_free (problem);
          g_strfreev (words);
          step_clear (&step);
          ok = FALSE;
          break;
        }
      last = step.at_ms;
      /* The program's name where "at TIME" was. */
      GPtrArray *argv = g_ptr_array_new ();
      g_ptr_array_add (argv, g_strdup (tool->cli.program->name));
      for (gint w = 2; w < n; w++)
        g_ptr_array_add (argv, g_strdup (words[w]));
      g_ptr_array_add (argv, NULL);
      step.argv = (gchar **) g_ptr_array_free (argv, FALSE);
      g_strfreev (words);
      g_array_append_val (steps, step);
      /* The step has said what it does not understand. */
      if (run_step (tool, &step, TRUE) != ZEL_CLI_EXIT_OK)
        {
          step_error (tool, name, i + 1, "this step is not understood");
          ok = FALSE;
        }
    }
  g_strfreev (lines);
  if (!ok)
    {
      g_array_unref (steps);
      return NULL;
    }
  return steps;
}

gboolean
sim_play_on_signal (gpointer user_data)
{
  SimTool *tool = user_data;
  tool->interruptions++;
  g_main_loop_quit (tool->loop);
  return G_SOURCE_CONTINUE;
}

static gboolean
on_time (gpointer user_data)
{
  g_main_loop_quit (((SimTool *) user_data)->loop);
  return G_SOURCE_REMOVE;
}

gboolean
sim_play_wait_until (SimTool *tool, gint64 at_us)
{
  gint64 now = g_get_monotonic_time ();
  if (now >= at_us)
    return tool->interruptions == 0;
  guint id = g_timeout_add ((guint) ((at_us - now + 999) / 1000), on_time, tool);
  g_main_loop_run (tool->loop);
  if (tool->interruptions > 0)
    {
      g_source_remove (id);
      return FALSE;
    }
  return TRUE;
}

static int
play (SimTool *tool, GArray *steps)
{
  tool->loop = g_main_loop_new (NULL, FALSE);
  ZelCliSignals *signals = zel_cli_signals_start (&tool->cli, NULL, sim_play_on_signal, tool,
                                                  STUCK_GRACE_MS,
                                                  "no answer after a second interruption");
  int status = ZEL_CLI_EXIT_OK;
  gint64 start = g_get_monotonic_time ();
  for (guint i = 0; i < steps->len && status == ZEL_CLI_EXIT_OK; i++)
    {
      const Step *step = &g_array_index (steps, Step, i);
      if (!sim_play_wait_until (tool, start + (gint64) step->at_ms * 1000))
        {
          zel_cli_message (&tool->cli, "interrupted before line %u: %s", step->line, step->text);
          status = ZEL_CLI_EXIT_FAILED;
          break;
        }
      zel_cli_message (&tool->cli, "line %u: %s", step->line, step->text);
      status = run_step (tool, step, FALSE);
    }
  zel_cli_signals_stop (signals);
  g_main_loop_unref (tool->loop);
  tool->loop = NULL;
  return status;
}

int
handle_play (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc != 1)
    return zel_cli_usage_error (cli, "play takes one scenario file ('-' for standard input)");
  if (tool->checking)
    return zel_cli_usage_error (cli, "a scenario cannot play another");
  gboolean recording = FALSE;
  int played = sim_play_recording (tool, argv[0], &recording);
  if (recording)
    return played;
  int status;
  GArray *steps = read_scenario (tool, argv[0], &status);
  if (steps == NULL)
    return status;
  status = play (tool, steps);
  g_array_unref (steps);
  return status;
}

gboolean
sim_check_scenario (SimTool *tool, const char *path)
{
  int status;
  GArray *steps = read_scenario (tool, path, &status);
  if (steps == NULL)
    return FALSE;
  g_array_unref (steps);
  return TRUE;
}
