/* zel-storage record: what the storage manager does, as a recording
 * (docs/recording-format.md).  It lists and subscribes, nothing else, so
 * that it is safe on a device whose applications are running; it calls
 * the platform's client directly, so that it records the storage manager
 * and not libzelstorage.
 *
 * Events arrive on the storage manager's threads (or inside
 * storage_subscribe): each becomes a line handed to the writer's queue,
 * never written there, so that slow output cannot hold the storage
 * manager.  The platform says nothing when its list of storages changes,
 * so the storages are listed again every --list-interval seconds. */
#include "zel_storage_recording.h"

#include "zel_package.h"

#include <pthread.h>

#include <string.h>

/* Lines that may wait for the writer before more are dropped. */
#define QUEUE_LINES 4096
/* How often the end conditions (idle, a failed output) are looked at. */
#define TICK_MS 100

/* One storage that the recording has seen. It stays in the array after the storage vanishes, so
   that a storage which comes back keeps its token and id, and a late event for it can still be
   named. The listing code changes present, listed and subscription without the lock, since
   on_event reads just the token and the id. */
typedef struct {
  guint    token;         /* the event function's user data */
  gchar   *id;
  guint32  subscription;  /* 0: not subscribed */
  gboolean present;       /* in the latest listing */
  gboolean listed;        /* in the listing being read */
} Recorded;

/* The state of one recording, which lives on the stack of record. The main loop's callbacks and
   on_event share it: events, last_event and the storages array are touched from other threads
   while the recorder is active, and so need the lock then. The reason is a string literal, not
   owned; while it is NULL nothing has ended the recording. */
typedef struct {
  Tool            *tool;
  RecordingWriter *writer;
  gint64           start;
  gboolean         raw;
  GPtrArray       *storages;  /* Recorded, owned; changed under the lock */
  guint64          events;
  guint64          appeared;
  guint64          vanished;
  gint64           last_event;
  const char      *reason;
  guint            duration_source;
} Recorder;

/* The recorder that events go to, found by the token that an event's
 * user data holds: an event that comes after the recording ended (a
 * storage manager may deliver late) finds none and is dropped, also in a
 * process that records again. */
static pthread_mutex_t recording = PTHREAD_MUTEX_INITIALIZER;
static Recorder *active;
/* Counts on from one recording to the next and is never set back, so that a token from an earlier
   recording cannot match a storage of the current one. It is incremented before use, so the first
   token is 1. */
static guint     last_token;

/* Set on the thread that is inside storage_subscribe. */
static __thread gboolean in_subscribe;

/* Zero or NULL means "not asked for" in the other fields: no duration or idle limit, no raw bytes,
   no probe, and output to the tool's own stream. */
void
recording_options_init (RecordingOptions *options)
{
  memset (options, 0, sizeof *options);
  options->list_interval = 1;
  options->rounds = 5;
  options->tries = 20;
}

/* Ends in the defaults, not in dangling pointers, so the options can be used or cleared again
   afterwards. */
void
recording_options_clear (RecordingOptions *options)
{
  g_free (options->output);
  g_free (options->storage);
  g_free (options->app);
  recording_options_init (options);
}

static void
recorded_free (gpointer data)
{
  Recorded *recorded = data;
  g_free (recorded->id);
  g_free (recorded);
}

/* Under the lock. */
static Recorded *
find_token (Recorder *recorder, guint token)
{
  for (guint i = 0; i < recorder->storages->len; i++)
    {
      Recorded *recorded = g_ptr_array_index (recorder->storages, i);
      if (recorded->token == token)
        return recorded;
    }
  return NULL;
}

/* Runs on whichever thread delivers the event. It holds the lock from the token lookup until the
   line is pushed, so that record cannot take the recorder away in between. An unknown token or a
   NULL info leaves no trace in the counts either. */
static void
on_event (StorageInfo *info, gpointer user_data)
{
  /* The flag and the time are taken before the lock, so that the line tells when the event arrived
     and not when the lock became free. The flag is thread-local: an event on another thread during
     the subscribe call still reads FALSE here and is written as "other". */
  gboolean in_call = in_subscribe;
  gint64 now = g_get_monotonic_time ();
  pthread_mutex_lock (&recording);
  Recorded *recorded = active != NULL ? find_token (active, GPOINTER_TO_UINT (user_data)) : NULL;
  if (recorded != NULL && info != NULL)
    {
      GString *line = g_string_new ("{\"type\":\"event\"");
      recording_append_time (line, now - active->start);
      recording_append_info (line, recorded->id, info, active->raw);
      g_string_append_printf (line, ",\"thread\":\"%s\"}", in_call ? "in-call" : "other");
      active->events++;
      active->last_event = now;
      recording_writer_push (active->writer, g_string_free (line, FALSE));
    }
  pthread_mutex_unlock (&recording);
}

/* Must be called without the lock: an event delivered inside storage_subscribe runs on_event on
   this same thread, which takes the non-recursive mutex and would wait for itself. A failed
   subscription is a warning and the recording goes on; it is not tried again while the storage
   stays listed. */
static void
subscribe_to (Recorder *recorder, Recorded *recorded)
{
  GError *error = NULL;
  in_subscribe = TRUE;
  recorded->subscription = storage_subscribe (recorded->id, 0, on_event,
                                              GUINT_TO_POINTER (recorded->token), &error);
  in_subscribe = FALSE;
  if (recorded->subscription == 0)
    {
      zel_cli_warning (&recorder->tool->cli, error);
      g_clear_error (&error);
    }
}

/* Does nothing for a storage without a subscription, so record may call it for every entry,
   including those that vanished or never subscribed. The subscription is set to 0 even when the
   call fails, so the same one is never given back twice. */
static void
unsubscribe_from (Recorder *recorder, Recorded *recorded)
{
  GError *error = NULL;
  if (recorded->subscription != 0 && !storage_unsubscribe (recorded->subscription, &error))
    {
      if (error != NULL)
        zel_cli_warning (&recorder->tool->cli, error);
      g_clear_error (&error);
    }
  recorded->subscription = 0;
}

/* Needs no lock, because the array is changed on the thread that calls this; other threads just
   read it. */
static Recorded *
find_id (Recorder *recorder, const char *id)
{
  for (guint i = 0; i < recorder->storages->len; i++)
    {
      Recorded *recorded = g_ptr_array_index (recorder->storages, i);
      if (g_strcmp0 (recorded->id, id) == 0)
        return recorded;
    }
  return NULL;
}

/* Lists the storages and writes what changed: the inventory when
 * @initial, else the appearances and disappearances.  FALSE when the
 * listing failed. */
static gboolean
list_storages_once (Recorder *recorder, gboolean initial)
{
  GError *error = NULL;
  StorageInfo **infos = storage_get_all (&error);
  /* A NULL array counts as a failed listing. An array whose first entry is NULL is a listing
     without storages, and makes every present storage vanish below. */
  if (infos == NULL)
    {
      if (error != NULL)
        zel_cli_error (&recorder->tool->cli, error);
      g_clear_error (&error);
      return FALSE;
    }
  gint64 now = g_get_monotonic_time ();
  /* Borrows the entries, which belong to recorder->storages. They are allocated one by one, so
     these pointers stay good when that array grows. */
  GPtrArray *to_subscribe = g_ptr_array_new ();
  for (guint i = 0; i < recorder->storages->len; i++)
    ((Recorded *) g_ptr_array_index (recorder->storages, i))->listed = FALSE;
  for (StorageInfo **p = infos; *p != NULL; p++)
    {
      if ((*p)->storage_id == NULL)
        continue;
      Recorded *recorded = find_id (recorder, (*p)->storage_id);
      if (recorded == NULL)
        {
          /* The entry has its own copy of the id, because the infos are disposed of before the
             subscriptions are made. Adding it can move the array's memory while on_event searches
             it on another thread, hence the lock. */
          recorded = g_new0 (Recorded, 1);
          recorded->id = g_strdup ((*p)->storage_id);
          pthread_mutex_lock (&recording);
          recorded->token = ++last_token;
          g_ptr_array_add (recorder->storages, recorded);
          pthread_mutex_unlock (&recording);
        }
      recorded->listed = TRUE;
      /* Already known and still there: nothing to write. This also catches an id that stands twice
         in one listing, which gets one line and one subscription. */
      if (recorded->present)
        continue;
      recorded->present = TRUE;
      /* An inventory line carries no time and does not count as an appearance. A storage that
         vanished and came back passes here again, with its old token but a new subscription. */
      GString *line = g_string_new (initial ? "{\"type\":\"storage\"" : "{\"type\":\"appear\"");
      if (!initial)
        {
          recording_append_time (line, now - recorder->start);
          recorder->appeared++;
        }
      recording_append_info (line, NULL, *p, recorder->raw);
      g_string_append_c (line, '}');
      recording_writer_push (recorder->writer, g_string_free (line, FALSE));
      g_ptr_array_add (to_subscribe, recorded);
    }
  storage_info_dispose_array (infos);
  /* After the lines of the listing: an event may come inside the call. */
  for (guint i = 0; i < to_subscribe->len; i++)
    subscribe_to (recorder, g_ptr_array_index (to_subscribe, i));
  g_ptr_array_unref (to_subscribe);

  /* What was present before and is missing from this listing has vanished. With A and B present
     and a listing of B and C, C gets an "appear" line above and A a "vanish" line here, both with
     the same time. The entry itself is kept. */
  for (guint i = 0; i < recorder->storages->len; i++)
    {
      Recorded *recorded = g_ptr_array_index (recorder->storages, i);
      if (!recorded->present || recorded->listed)
        continue;
      recorded->present = FALSE;
      recorder->vanished++;
      GString *line = g_string_new ("{\"type\":\"vanish\"");
      recording_append_time (line, now - recorder->start);
      g_string_append (line, ",\"id\":");
      zel_cli_append_json_string (line, recorded->id);
      g_string_append_c (line, '}');
      recording_writer_push (recorder->writer, g_string_free (line, FALSE));
      unsubscribe_from (recorder, recorded);
    }
  return TRUE;
}

/* The first reason stands: if the output fails and the idle time runs out in the same tick, the
   recording ends with "output". */
static void
end_with (Recorder *recorder, const char *reason)
{
  if (recorder->reason == NULL)
    recorder->reason = reason;
  g_main_loop_quit (recorder->tool->loop);
}

static gboolean
on_list (gpointer data)
{
  Recorder *recorder = data;
  if (!list_storages_once (recorder, FALSE))
    end_with (recorder, "listing");
  return G_SOURCE_CONTINUE;
}

static gboolean
on_duration (gpointer data)
{
  Recorder *recorder = data;
  /* The source goes away with this return, so its id is cleared; otherwise record would remove a
     source that no longer exists. */
  recorder->duration_source = 0;
  end_with (recorder, "duration");
  return G_SOURCE_REMOVE;
}

static gboolean
on_tick (gpointer data)
{
  Recorder *recorder = data;
  RecordingOptions *options = &recorder->tool->recording;
  if (recording_writer_failed (recorder->writer))
    end_with (recorder, "output");
  pthread_mutex_lock (&recording);
  /* last_event is written by on_event on other threads. It starts as the recording's start, so a
     device without events also becomes idle; appearances and disappearances do not move it. */
  gint64 quiet = g_get_monotonic_time () - recorder->last_event;
  pthread_mutex_unlock (&recording);
  /* The limit is in seconds and the clock in microseconds: an idle of 2.5 ends the recording once
     2500000 have passed, noticed at the next tick, so about a tenth of a second late at most on a
     free loop. */
  if (options->idle > 0 && quiet >= (gint64) (options->idle * G_USEC_PER_SEC))
    end_with (recorder, "idle");
  return G_SOURCE_CONTINUE;
}

static gchar *
options_json (const RecordingOptions *options)
{
  GString *json = g_string_new ("{\"list_interval\":");
  g_string_append_printf (json, "%g", options->list_interval);
  if (options->duration > 0)
    g_string_append_printf (json, ",\"duration\":%g", options->duration);
  else
    g_string_append (json, ",\"duration\":null");
  if (options->idle > 0)
    g_string_append_printf (json, ",\"idle\":%g", options->idle);
  else
    g_string_append (json, ",\"idle\":null");
  g_string_append_printf (json, ",\"raw_info\":%s,\"probe\":", options->raw_info ? "true" : "false");
  zel_cli_append_json_string (json, options->storage);
  g_string_append_c (json, '}');
  return g_string_free (json, FALSE);
}

/* Called once the recorder is no longer active, so the event count can be read without the lock.
   "storages" counts those present at the end, not all that were seen. The caller frees the line,
   and a reason must be set. */
static gchar *
end_line (Recorder *recorder)
{
  guint present = 0;
  for (guint i = 0; i < recorder->storages->len; i++)
    present += ((Recorded *) g_ptr_array_index (recorder->storages, i))->present ? 1 : 0;
  GString *line = g_string_new ("{\"type\":\"end\"");
  recording_append_time (line, g_get_monotonic_time () - recorder->start);
  g_string_append_printf (line,
                          ",\"reason\":\"%s\",\"storages\":%u,\"events\":%" G_GUINT64_FORMAT
                          ",\"appeared\":%" G_GUINT64_FORMAT ",\"vanished\":%" G_GUINT64_FORMAT
                          ",\"dropped\":%" G_GUINT64_FORMAT "}",
                          recorder->reason, present, recorder->events, recorder->appeared,
                          recorder->vanished, recording_writer_dropped (recorder->writer));
  return g_string_free (line, FALSE);
}

/* Order matters here: the header is pushed first, then the probe's lines, then the inventory, then
   events and changes, and the end line last. The probe's checks come before the writer exists, so
   a refusal leaves no partial recording. */
static int
record (Tool *tool, FILE *out, const char *probe_id)
{
  RecordingOptions *options = &tool->recording;
  if (!recording_init (tool))
    return ZEL_CLI_EXIT_FAILED;
  if (probe_id != NULL
      && (!probe_check_storage (tool, probe_id) || !probe_confirm (tool, probe_id, PROBE_APP_NAME)))
    {
      uninit_lib_storage_manager ();
      return ZEL_CLI_EXIT_FAILED;
    }
  Recorder recorder = { 0 };
  recorder.tool = tool;
  recorder.raw = options->raw_info;
  recorder.storages = g_ptr_array_new_with_free_func (recorded_free);
  recorder.writer = recording_writer_new (out, QUEUE_LINES);
  recorder.start = g_get_monotonic_time ();
  recorder.last_event = recorder.start;

  gchar *app_name = NULL;
  if (!zel_package_get ("APPNAME", &app_name))
    app_name = NULL;
  gchar *notes[3] = {
    g_strdup_printf ("storages are listed again every %g s: an appearance or disappearance is "
                     "seen up to that late, and the events of a new storage before it is found "
                     "are not seen", options->list_interval),
    g_strdup ("status and storage_type are derived from the flags and the kind as libzelstorage "
              "derives them; the storage manager does not send them"),
    NULL,
  };
  gchar *opts = options_json (options);
  /* The header is built in full before it is pushed, so the options and notes can be freed right
     after. */
  recording_writer_push (recorder.writer,
                         recording_header ("record", app_name, g_get_real_time (), opts,
                                           (const char *const *) notes));
  g_free (opts);
  g_free (notes[0]);
  g_free (notes[1]);
  g_free (app_name);
  /* The probe's answers first: what it does is not the device's doing. */
  guint probe_events = 0;
  if (probe_id != NULL
      && !probe_answers (tool, probe_id, PROBE_APP_NAME, recorder.writer, &probe_events))
    recorder.reason = "interrupted";

  pthread_mutex_lock (&recording);
  /* From here events find the recorder. It has to be set before the first listing, since that
     subscribes and an event may come inside the call. */
  active = &recorder;
  pthread_mutex_unlock (&recording);

  int status = ZEL_CLI_EXIT_OK;
  /* A probe that was cut short skips the listing and fails the command, whereas an interruption of
     the running loop below is a normal end with status OK. */
  if (recorder.reason != NULL)
    status = ZEL_CLI_EXIT_FAILED;
  else if (list_storages_once (&recorder, TRUE))
    {
      guint list_source = g_timeout_add ((guint) (options->list_interval * 1000), on_list, &recorder);
      guint tick_source = g_timeout_add (TICK_MS, on_tick, &recorder);
      if (options->duration > 0)
        recorder.duration_source = g_timeout_add ((guint) (options->duration * 1000), on_duration,
                                                  &recorder);
      /* An interruption may have come during the probe or the listing. g_main_loop_quit has no
         effect on a loop that is not yet running, so without this check the loop would start and
         miss it. */
      if (tool->interruptions == 0)
        g_main_loop_run (tool->loop);
      g_source_remove (list_source);
      g_source_remove (tick_source);
      if (recorder.duration_source != 0)
        g_source_remove (recorder.duration_source);
      if (recorder.reason == NULL)
        recorder.reason = "interrupted";
    }
  else
    {
      recorder.reason = "listing";
      status = ZEL_CLI_EXIT_FAILED;
    }

  /* The subscriptions are given back while the storage manager's client is still initialised, and
     without the lock, so that an event being delivered meanwhile can finish. */
  for (guint i = 0; i < recorder.storages->len; i++)
    unsubscribe_from (&recorder, g_ptr_array_index (recorder.storages, i));
  uninit_lib_storage_manager ();
  pthread_mutex_lock (&recording);
  /* Taking the lock waits for an event that is being written; later ones find no recorder. Without
     this, a late event would reach into a stack frame that is gone. */
  active = NULL;
  pthread_mutex_unlock (&recording);

  if (g_str_equal (recorder.reason, "output") || g_str_equal (recorder.reason, "listing"))
    status = ZEL_CLI_EXIT_FAILED;
  gchar *end = end_line (&recorder);
  /* The end line goes through the finish call, not the queue's push, and stays owned here. */
  if (!recording_writer_finish (recorder.writer, end))
    {
      zel_cli_message (&tool->cli, "the recording could not be written in full");
      status = ZEL_CLI_EXIT_FAILED;
    }
  g_free (end);
  g_ptr_array_unref (recorder.storages);
  return status;
}

int
handle_record (ZelCli *cli, int argc, char **argv)
{
  (void) argv;
  Tool *tool = tool_of (cli);
  RecordingOptions *options = &tool->recording;
  if (argc != 0)
    return zel_cli_usage_error (cli, "record takes no arguments");
  /* Written as a negated range so that NaN, for which each comparison is false, is refused too.
     The lower bound of 0.05 gives a timer of 50 ms, so the interval never rounds down to 0. */
  if (!(options->list_interval >= 0.05 && options->list_interval <= 3600))
    return zel_cli_usage_error (cli, "--list-interval takes seconds from 0.05 to 3600");
  if (!(options->duration >= 0 && options->duration <= 86400 * 365.0))
    return zel_cli_usage_error (cli, "--duration takes seconds from 0");
  if (!(options->idle >= 0 && options->idle <= 86400 * 365.0))
    return zel_cli_usage_error (cli, "--idle takes seconds from 0");
  if (options->rounds < 1 || options->rounds > 1000 || options->tries < 1 || options->tries > 1000)
    return zel_cli_usage_error (cli, "--rounds and --tries take a number from 1 to 1000");

  gchar *probe_id = NULL;
  /* The id is parsed before the output is opened, because opening truncates the file: a mistyped
     id leaves an earlier recording as it was. */
  if (options->storage != NULL && (probe_id = parse_storage_id (tool, options->storage)) == NULL)
    return ZEL_CLI_EXIT_USAGE;
  FILE *out = recording_open_output (tool);
  if (out == NULL)
    {
      g_free (probe_id);
      return ZEL_CLI_EXIT_FAILED;
    }
  int status = record (tool, out, probe_id);
  g_free (probe_id);
  /* Closing can be what reveals a write error, such as a full disk, so it also decides the exit
     status. */
  if (!recording_close_output (tool, out))
    status = ZEL_CLI_EXIT_FAILED;
  return status;
}
