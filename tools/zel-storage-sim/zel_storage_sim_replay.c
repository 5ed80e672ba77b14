/* zel-storage-sim play RECORDING: a recording that zel-storage record made
 * (docs/recording-format.md), replayed into the service at its recorded
 * times, so that an application on the desk sees what a device did.
 *
 * The service gets the storages of the recording's inventory that it
 * lacks, and every storage of the inventory its recorded flags; then each
 * event sets the storage's flags (one status event to every subscriber),
 * each appearance adds a storage and each disappearance removes it.  A
 * recording in a regular file is checked whole before anything is played;
 * one from a FIFO or stdin is checked as it plays. */
#include "zel_storage_sim_commands.h"

#include "sim_recording.h"

#include <string.h>
#include <sys/stat.h>

/* After a second interruption, how long play may take to end. */
#define STUCK_GRACE_MS 2000

typedef struct {
  SimTool   *tool;
  GHashTable *present;  /* the service's storage ids, to their flags (guint32[5]) */
  gint64     start;
  guint64    played;
} Replay;

static gboolean
read_present (Replay *replay)
{
  GVariant *shown = sim_show_all (replay->tool);
  if (shown == NULL)
    return FALSE;
  GVariant *storages = g_variant_get_child_value (shown, 1);
  for (gsize i = 0; i < g_variant_n_children (storages); i++)
    {
      GVariant *storage = g_variant_get_child_value (storages, i);
      GVariant *id = g_variant_get_child_value (storage, 0);
      guint32 *flags = g_new0 (guint32, SIM_N_FLAGS);
      GVariant *flag_values = g_variant_get_child_value (storage, 2);
      for (gsize f = 0; f < SIM_N_FLAGS; f++)
        flags[f] = sim_uint_at (flag_values, f);
      g_variant_unref (flag_values);
      g_hash_table_insert (replay->present, sim_string_of (id), flags);
      g_variant_unref (id);
      g_variant_unref (storage);
    }
  g_variant_unref (storages);
  g_variant_unref (shown);
  return TRUE;
}

/* A control call whose reply carries nothing; FALSE after reporting. */
static gboolean
control (Replay *replay, const char *method, GVariant *args)
{
  GVariant *reply = sim_call (replay->tool, method, args);
  if (reply != NULL)
    g_variant_unref (reply);
  return reply != NULL;
}

/* The service's storage ids, and the flags the replay knows them to have. */
static void
note_flags (Replay *replay, const SimStep *step)
{
  g_hash_table_insert (replay->present, g_strdup (step->id),
                       g_memdup2 (step->flags, sizeof step->flags));
}

static gboolean
set_flags (Replay *replay, const SimStep *step)
{
  if (!control (replay, "SetFlags",
                sim_args (sim_bytes (step->id),
                          sim_flag_changes (sim_flag_names, step->flags, SIM_N_FLAGS), NULL)))
    return FALSE;
  note_flags (replay, step);
  return TRUE;
}

/* The storage as recorded: added if the service lacks it, its flags set
 * (with an event) only where they differ. */
static gboolean
put_storage (Replay *replay, const SimStep *step)
{
  const guint32 *known = g_hash_table_lookup (replay->present, step->id);
  if (known != NULL)
    return memcmp (known, step->flags, sizeof step->flags) == 0 || set_flags (replay, step);
  if (!control (replay, "AddStorage",
                sim_args (sim_bytes (step->id), g_variant_new_uint32 (step->storage_kind),
                          sim_flags_value (step->flags), sim_bytes (""), NULL)))
    return FALSE;
  note_flags (replay, step);
  return TRUE;
}

static gboolean
apply (Replay *replay, const SimStep *step)
{
  switch (step->kind)
    {
    case SIM_STEP_STORAGE:
    case SIM_STEP_APPEAR:
      return put_storage (replay, step);
    case SIM_STEP_EVENT:
      return set_flags (replay, step);
    case SIM_STEP_VANISH:
      if (!control (replay, "RemoveStorage", sim_args (sim_bytes (step->id), NULL)))
        return FALSE;
      g_hash_table_remove (replay->present, step->id);
      return TRUE;
    default:
      return TRUE;
    }
}

static const char *
step_name (SimStepKind kind)
{
  switch (kind)
    {
    case SIM_STEP_STORAGE: return "storage";
    case SIM_STEP_EVENT: return "event";
    case SIM_STEP_APPEAR: return "appear";
    case SIM_STEP_VANISH: return "vanish";
    default: return "end";
    }
}

/* Plays the recording of @file (NULL: open @path) once; returns the exit
 * status. */
static int
play_once (Replay *replay, const char *path, FILE *file)
{
  SimTool *tool = replay->tool;
  GError *error = NULL;
  SimRecordingReader *reader = file != NULL ? sim_recording_open_stream (file, path, &error)
                                            : sim_recording_open (path, &error);
  if (reader == NULL)
    {
      sim_fail (tool, error);
      return ZEL_CLI_EXIT_USAGE;
    }
  int status = ZEL_CLI_EXIT_OK;
  SimStep step = { 0 };
  gint64 from_us = (gint64) (tool->from * G_USEC_PER_SEC);
  gint64 until_us = tool->until > 0 ? (gint64) (tool->until * G_USEC_PER_SEC) : G_MAXINT64;
  replay->start = g_get_monotonic_time ();
  while (status == ZEL_CLI_EXIT_OK)
    {
      if (!sim_recording_next (reader, &step, &error))
        {
          if (error != NULL)
            {
              sim_fail (tool, error);
              zel_cli_message (&tool->cli, "stopped after %" G_GUINT64_FORMAT " steps played",
                               replay->played);
              status = ZEL_CLI_EXIT_USAGE;
            }
          break;
        }
      if (step.kind == SIM_STEP_END || step.time_us > until_us)
        break;
      /* Steps before --from bring the service to the recording's state at
       * once; the rest keep their distance in time, scaled by --speed. */
      if (step.time_us > from_us
          && !sim_play_wait_until (tool, replay->start
                                     + (gint64) ((step.time_us - from_us) / tool->speed)))
        {
          zel_cli_message (&tool->cli, "interrupted before line %u", step.line);
          status = ZEL_CLI_EXIT_FAILED;
          break;
        }
      GString *escaped = g_string_new (NULL);
      zel_cli_escape (escaped, step.id != NULL ? step.id : "");
      zel_cli_message (&tool->cli, "line %u: %s %s", step.line, step_name (step.kind),
                       escaped->str);
      g_string_free (escaped, TRUE);
      if (!apply (replay, &step))
        status = ZEL_CLI_EXIT_FAILED;
      else
        replay->played++;
    }
  sim_step_clear (&step);
  sim_recording_close (reader);
  return status;
}

static int
play (SimTool *tool, const char *path, FILE *file)
{
  if (!(tool->speed > 0 && tool->speed <= 1000))
    return zel_cli_usage_error (&tool->cli, "--speed takes a factor above 0, up to 1000");
  if (tool->from < 0 || tool->until < 0 || (tool->until > 0 && tool->until < tool->from))
    return zel_cli_usage_error (&tool->cli, "--from and --until take seconds, --until after --from");
  if (tool->loop_play && file != NULL)
    return zel_cli_usage_error (&tool->cli, "--loop plays a regular file, not a FIFO or stdin");
  if (file == NULL)
    {
      GError *error = NULL;
      if (sim_recording_check (path, &error) < 0)
        {
          sim_fail (tool, error);
          return ZEL_CLI_EXIT_USAGE;
        }
    }

  Replay replay = { tool, g_hash_table_new_full (g_str_hash, g_str_equal, g_free, g_free), 0, 0 };
  tool->loop = g_main_loop_new (NULL, FALSE);
  ZelCliSignals *signals = zel_cli_signals_start (&tool->cli, NULL, sim_play_on_signal, tool,
                                                  STUCK_GRACE_MS,
                                                  "no answer after a second interruption");
  int status = read_present (&replay) ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
  do
    if (status == ZEL_CLI_EXIT_OK)
      status = play_once (&replay, path, file);
  while (tool->loop_play && status == ZEL_CLI_EXIT_OK && tool->interruptions == 0);
  zel_cli_signals_stop (signals);
  g_main_loop_unref (tool->loop);
  tool->loop = NULL;
  g_hash_table_unref (replay.present);
  return status;
}

int
sim_play_recording (SimTool *tool, const char *path, gboolean *handled)
{
  *handled = FALSE;
  gboolean from_stdin = g_str_equal (path, "-");
  FILE *file = from_stdin ? stdin : fopen (path, "re");
  if (file == NULL)
    return ZEL_CLI_EXIT_OK;  /* the scenario's reader says why */
  struct stat st;
  gboolean regular = fstat (fileno (file), &st) == 0 && S_ISREG (st.st_mode);
  /* Peeked and put back for whichever reader takes the stream: a
   * recording begins with a JSON object, a scenario never does. */
  int c = getc (file);
  if (c != EOF)
    ungetc (c, file);
  int status = ZEL_CLI_EXIT_OK;
  if (c == '{')
    {
      *handled = TRUE;
      status = play (tool, from_stdin ? "stdin" : path, regular ? NULL : file);
    }
  else if (!regular && !from_stdin)
    {
      /* What was peeked from a FIFO cannot be given back to a reader
       * that opens it again. */
      *handled = TRUE;
      status = zel_cli_usage_error (&tool->cli,
                                    "%s: a FIFO plays a recording; a scenario is read from a "
                                    "regular file or stdin (-)", path);
    }
  if (!from_stdin)
    fclose (file);
  return status;
}
