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

/* "2s", "1.5s", "250ms", "0": milliseconds, at most a day. */
static gboolean
parse_time (const char *text, guint64 *ms)
{
  gchar *end = NULL;
  errno = 0;
  gdouble value = g_ascii_strtod (text, &end);
  if (errno != 0 || end == text || !(value >= 0) || value > 86400.0 * 1000)
    return FALSE;
  gdouble scale;
  if (g_str_equal (end, "ms"))
    scale = 1;
  else if (g_str_equal (end, "s"))
    scale = 1000;
  else if (*end == '\0' && value == 0)
    scale = 0;
  else
    return FALSE;
  if (value * scale > 86400.0 * 1000)
    return FALSE;
  *ms = (guint64) (value * scale + 0.5);
  return TRUE;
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

/* Reads and checks the scenario; NULL after reporting what is wrong. */
static GArray *
read_scenario (SimTool *tool, const char *path)
{
  gchar *contents = NULL;
  GError *error = NULL;
  if (!g_file_get_contents (path, &contents, NULL, &error))
    {
      sim_fail (tool, error);
      return NULL;
    }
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
          g_prefix_error (&error, "%s:%u: ", path, i + 1);
          ok = FALSE;
          break;
        }
      Step step = { i + 1, 0, NULL, g_strdup (lines[i]) };
      const char *problem = NULL;
      if (n < 3 || !g_str_equal (words[0], "at"))
        problem = "a step is 'at TIME COMMAND ARGS...'";
      else if (!parse_time (words[1], &step.at_ms))
        problem = "the time is a number with 's' or 'ms' after it, as in 2s, 1.5s, 250ms";
      else if (!is_step_command (words[2]))
        problem = "the command is one of add, remove, set, insert, eject, emit, fail, delay";
      else if (step.at_ms < last)
        problem = "the time is earlier than the step before";
      if (problem != NULL)
        {
          error = g_error_new (G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "%s:%u: %s", path, i + 1,
                               problem);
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
      if (run_step (tool, &step, TRUE) != ZEL_CLI_EXIT_OK)
        {
          error = g_error_new (G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                               "%s:%u: this step is not understood", path, i + 1);
          ok = FALSE;
        }
    }
  g_strfreev (lines);
  if (!ok)
    {
      sim_fail (tool, error);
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
    return zel_cli_usage_error (cli, "play takes one scenario file");
  if (tool->checking)
    return zel_cli_usage_error (cli, "a scenario cannot play another");
  gboolean recording = FALSE;
  int played = sim_play_recording (tool, argv[0], &recording);
  if (recording)
    return played;
  GArray *steps = read_scenario (tool, argv[0]);
  if (steps == NULL)
    return ZEL_CLI_EXIT_FAILED;
  int status = play (tool, steps);
  g_array_unref (steps);
  return status;
}
