/* zel-storage-sim serve --like FILE...: a service shaped after a device,
 * from its recording (the storages of its first inventory) and a probe's
 * answers (its behaviour).
 *
 * The knobs that live in the service are set: an event at each
 * subscription through the service's environment, the recorded median
 * setup and release latency through its delay, asked for once it serves.
 * Those that live in each application's process are printed as the
 * environment an application exports; the answers without a knob are
 * printed as such. */
#include "zel_storage_sim_commands.h"

#include "sim_recording.h"
#include "zel_sim_service.h"

#include <glib/gstdio.h>
#include <unistd.h>
#include <math.h>
#include <string.h>

typedef struct {
  GString *storages;   /* the key file of the first inventory */
  gboolean inventory;  /* one was read */
  gint     event_on_subscribe;  /* -1: no answer */
  gint     late;
  gint     duplicates;
  gchar   *event_thread;
  gchar   *completion_thread;
  gdouble  setup_ms;
  gdouble  release_ms;
  GString *without_knob;
} Like;

static gint
yes_no (const char *value)
{
  return g_str_equal (value, "true") ? 1 : g_str_equal (value, "false") ? 0 : -1;
}

static void
take_answer (Like *like, const SimStep *step)
{
  const char *p = step->point;
  if (g_str_equal (p, "event_on_subscribe"))
    like->event_on_subscribe = yes_no (step->value);
  else if (g_str_equal (p, "events_after_unsubscribe"))
    like->late = yes_no (step->value);
  else if (g_str_equal (p, "duplicate_completions"))
    like->duplicates = yes_no (step->value);
  else if (g_str_equal (p, "event_thread"))
    {
      g_free (like->event_thread);
      like->event_thread = g_strdup (step->value);
    }
  else if (g_str_equal (p, "setup_completion_thread"))
    {
      g_free (like->completion_thread);
      like->completion_thread = g_strdup (step->value);
    }
  else if (g_str_equal (p, "setup_latency"))
    like->setup_ms = step->median_ms;
  else if (g_str_equal (p, "release_latency"))
    like->release_ms = step->median_ms;
  else
    g_string_append_printf (like->without_knob, "  %s: %s\n", p, step->value);
}

/* The group of @step in the key file; FALSE for an id that a key file
 * cannot hold. */
static gboolean
take_storage (Like *like, const SimStep *step)
{
  if (strpbrk (step->id, "\n\r") != NULL || g_ascii_isspace (step->id[0])
      || g_ascii_isspace (step->id[strlen (step->id) - 1]))
    return FALSE;
  g_string_append_printf (like->storages, "[storage %s]\nkind=%u\n", step->id, step->storage_kind);
  for (gsize i = 0; i < SIM_N_FLAGS; i++)
    g_string_append_printf (like->storages, "%s=%u\n", sim_flag_names[i], step->flags[i]);
  return TRUE;
}

static int
read_like (SimTool *tool, Like *like, const char *path)
{
  GError *error = NULL;
  SimRecordingReader *reader = sim_recording_open (path, &error);
  if (reader == NULL)
    {
      sim_fail (tool, error);
      return ZEL_CLI_EXIT_USAGE;
    }
  sim_recording_want_answers (reader);
  gboolean first_inventory = !like->inventory;
  SimStep step = { 0 };
  int status = ZEL_CLI_EXIT_OK;
  while (status == ZEL_CLI_EXIT_OK && sim_recording_next (reader, &step, &error))
    if (step.kind == SIM_STEP_ANSWER)
      take_answer (like, &step);
    else if (step.kind == SIM_STEP_STORAGE && first_inventory)
      {
        like->inventory = TRUE;
        if (!take_storage (like, &step))
          status = zel_cli_usage_error (&tool->cli, "%s:%u: a storage id that a key file "
                                        "cannot hold", path, step.line);
      }
  sim_step_clear (&step);
  sim_recording_close (reader);
  if (error != NULL)
    {
      sim_fail (tool, error);
      return ZEL_CLI_EXIT_USAGE;
    }
  return status;
}

typedef struct {
  SimTool tool;  /* its own connection to the service being started */
  gdouble setup_ms;
  gdouble release_ms;
} Delays;

/* Asks the service for its delays once it answers; on a thread of its
 * own, as the service serves on this process's main context. */
static gpointer
set_delays (gpointer data)
{
  Delays *delays = data;
  const struct {
    const char *op;
    gdouble ms;
  } wanted[] = { { "setup", delays->setup_ms }, { "release", delays->release_ms } };
  for (gsize i = 0; i < G_N_ELEMENTS (wanted); i++)
    {
      if (wanted[i].ms < 0.5)
        continue;
      GVariant *reply = NULL;
      /* Until the service answers: it is starting. */
      for (int attempt = 0; attempt < 100 && reply == NULL; attempt++)
        {
          FILE *quiet = fopen ("/dev/null", "w");
          FILE *err = delays->tool.cli.err;
          if (attempt < 99 && quiet != NULL)
            delays->tool.cli.err = quiet;
          reply = sim_call (&delays->tool, "Delay",
                            g_variant_new ("(su)", wanted[i].op, (guint32) lround (wanted[i].ms)),
                            "()");
          delays->tool.cli.err = err;
          if (quiet != NULL)
            fclose (quiet);
          if (reply == NULL)
            {
              g_clear_object (&delays->tool.connection);
              g_usleep (50 * 1000);
            }
        }
      if (reply != NULL)
        g_variant_unref (reply);
    }
  if (delays->tool.connection != NULL)
    g_object_unref (delays->tool.connection);
  return NULL;
}

static void
print_plan (SimTool *tool, const Like *like)
{
  FILE *out = tool->cli.out;
  fprintf (out, "%s: like the recording: %s\n", tool->cli.program->name,
           like->inventory ? "the storages of its first inventory" : "no inventory; the usual storages");
  if (like->event_on_subscribe == 1)
    fprintf (out, "  set in the service: an event at each subscription\n");
  if (like->setup_ms >= 0.5)
    fprintf (out, "  set in the service: delay setup %ld\n", lround (like->setup_ms));
  if (like->release_ms >= 0.5)
    fprintf (out, "  set in the service: delay release %ld\n", lround (like->release_ms));
  fprintf (out, "%s: an application's environment, for what lives in its process:\n",
           tool->cli.program->name);
  const char *thread = like->event_thread != NULL ? like->event_thread : like->completion_thread;
  if (thread != NULL && g_str_equal (thread, "\"in-call\""))
    fprintf (out, "  export ZEL_STORAGE_SIM_DELIVERY=sync\n");
  else if (thread != NULL && g_str_equal (thread, "\"other\""))
    fprintf (out, "  export ZEL_STORAGE_SIM_DELIVERY=thread\n");
  if (like->late >= 0)
    fprintf (out, "  export ZEL_STORAGE_SIM_LATE_DELIVERY=%d\n", like->late);
  if (like->duplicates >= 0)
    fprintf (out, "  export ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS=%d\n", like->duplicates);
  if (like->without_knob->len > 0)
    fprintf (out, "%s: answers the simulator has no knob for:\n%s", tool->cli.program->name,
             like->without_knob->str);
  fflush (out);
}

int
sim_serve_like (SimTool *tool, int argc, char **argv)
{
  if (argc < 1)
    return zel_cli_usage_error (&tool->cli, "serve --like takes one or more recordings");
  if (tool->config != NULL)
    return zel_cli_usage_error (&tool->cli, "--like and --config exclude each other");
  Like like = { g_string_new (NULL), FALSE, -1, -1, -1, NULL, NULL, -1, -1, g_string_new (NULL) };
  int status = ZEL_CLI_EXIT_OK;
  for (int i = 0; i < argc && status == ZEL_CLI_EXIT_OK; i++)
    status = read_like (tool, &like, argv[i]);

  gchar *config = NULL;
  if (status == ZEL_CLI_EXIT_OK && like.inventory)
    {
      /* The service reads its storages from a key file when it starts;
       * this one is removed when it stops. */
      GError *error = NULL;
      gint fd = g_file_open_tmp ("zel-storage-sim-like-XXXXXX.conf", &config, &error);
      if (fd < 0 || !g_file_set_contents (config, like.storages->str, -1, &error))
        status = sim_fail (tool, error);
      if (fd >= 0)
        close (fd);
    }
  if (status == ZEL_CLI_EXIT_OK)
    {
      if (like.event_on_subscribe == 1)
        g_setenv ("ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE", "1", TRUE);
      print_plan (tool, &like);
      Delays delays;
      memset (&delays, 0, sizeof delays);
      delays.setup_ms = like.setup_ms;
      delays.release_ms = like.release_ms;
      delays.tool.cli = tool->cli;
      delays.tool.address = tool->address != NULL ? tool->address : tool->bus;
      GThread *thread = g_thread_new ("serve-like", set_delays, &delays);
      const ZelSimServiceOptions options = { tool->cli.program->name, config, tool->root,
                                             tool->bus, tool->address };
      status = zel_sim_service_run (&options, tool->cli.out, tool->cli.err);
      g_thread_join (thread);
    }
  if (config != NULL)
    g_unlink (config);
  g_free (config);
  g_string_free (like.storages, TRUE);
  g_string_free (like.without_knob, TRUE);
  g_free (like.event_thread);
  g_free (like.completion_thread);
  return status;
}
