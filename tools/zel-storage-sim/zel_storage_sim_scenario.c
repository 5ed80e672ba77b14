/* zel-storage-sim scenario RECORDING: a recording turned into the
 * editable scenario text that play runs, one step per recorded fact, so
 * that a device's behaviour can be cut, slowed or changed by hand. */
#include "zel_storage_sim_commands.h"

#include "sim_recording.h"

/* "ID" escaped as the tools print ids, then quoted for the scenario's
 * shell-like words. */
static gchar *
quoted_id (const char *id)
{
  GString *escaped = g_string_new (NULL);
  zel_cli_escape (escaped, id);
  /* The shell quoting has to be the outer layer: the escapes belong to the id itself, and the
     quotes go round the whole word, spaces and backslashes included. */
  gchar *quoted = g_shell_quote (escaped->str);
  g_string_free (escaped, TRUE);
  return quoted;
}

/* Writes the full set of flags, zeros included, so that a line gives the recorded state by itself
   and does not lean on the lines before it. Each pair brings its own leading space. */
static void
append_flags (GString *line, const SimStep *step)
{
  for (gsize i = 0; i < SIM_N_FLAGS; i++)
    g_string_append_printf (line, " %s=%u", sim_flag_names[i], step->flags[i]);
}

/* The scenario's line for @step, without its newline. */
static gchar *
scenario_line (const SimStep *step)
{
  gchar *id = quoted_id (step->id);
  GString *line = g_string_new (NULL);
  /* Inventory lines are pinned to 0 whatever time the step carries. The others turn microseconds
     into milliseconds with three padded decimals: 1234567 becomes "at 1234.567ms" and 5 becomes
     "at 0.005ms", where an unpadded remainder would read as half a millisecond. */
  if (step->kind == SIM_STEP_STORAGE)
    g_string_append_printf (line, "at 0 set %s", id);
  else
    g_string_append_printf (line, "at %" G_GINT64_FORMAT ".%03dms", step->time_us / 1000,
                            (int) (step->time_us % 1000));
  switch (step->kind)
    {
    case SIM_STEP_STORAGE:
    case SIM_STEP_EVENT:
      /* An inventory line already has its "set" and id from above; an event's line has just its
         time so far. */
      if (step->kind == SIM_STEP_EVENT)
        g_string_append_printf (line, " set %s", id);
      append_flags (line, step);
      break;
    case SIM_STEP_APPEAR:
      g_string_append_printf (line, " add --kind %u %s", step->storage_kind, id);
      append_flags (line, step);
      break;
    case SIM_STEP_VANISH:
      g_string_append_printf (line, " remove %s", id);
      break;
    default:
      break;
    }
  g_free (id);
  return g_string_free (line, FALSE);
}

int
handle_scenario (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc != 1)
    return zel_cli_usage_error (cli, "scenario takes one recording");
  GError *error = NULL;
  SimRecordingReader *reader = sim_recording_open (argv[0], &error);
  if (reader == NULL)
    {
      sim_fail (tool, error);
      return ZEL_CLI_EXIT_USAGE;
    }
  /* The text is gathered whole and printed after the last step has been read, so a recording that
     turns out bad halfway leaves no partial scenario on the output. */
  GString *text = g_string_new (NULL);
  g_string_append_printf (text,
                          "# made by zel-storage-sim scenario from a recording\n"
                          "# the storages at the start: the service must have them\n"
                          "# (zel-storage-sim add, or serve --config)\n");
  SimStep step = { 0 };
  gboolean inventory = TRUE;
  /* A FALSE from the reader may mean an error or simply no more steps; the error, looked at after
     the loop, tells them apart. */
  while (sim_recording_next (reader, &step, &error) && step.kind != SIM_STEP_END)
    {
      if (inventory && step.kind != SIM_STEP_STORAGE)
        {
          g_string_append (text, "# what happened, at its recorded time\n");
          inventory = FALSE;
        }
      gchar *line = scenario_line (&step);
      g_string_append_printf (text, "%s\n", line);
      g_free (line);
    }
  sim_step_clear (&step);
  sim_recording_close (reader);
  int status = ZEL_CLI_EXIT_OK;
  if (error != NULL)
    {
      sim_fail (tool, error);
      status = ZEL_CLI_EXIT_USAGE;
    }
  else if (fputs (text->str, cli->out) < 0 || fflush (cli->out) != 0)
    status = ZEL_CLI_EXIT_FAILED;
  g_string_free (text, TRUE);
  return status;
}
