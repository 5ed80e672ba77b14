/* zel-storage probe --storage ID: how the loaded storage manager behaves
 * where its interface leaves it open, measured and written as the answer
 * lines of a recording (docs/recording-format.md).
 *
 * It sets the storage up and releases it, so it is careful on a device
 * whose applications are running: an application name of its own, no
 * storage of kind 0 or in use unless --force, a question on a terminal
 * unless --yes, every release checked, and everything set up released
 * before it ends, also when interrupted.  It writes nothing into a path it
 * is given.  Every wait is bounded, and an answer says how often it was
 * seen: "not seen in 20 tries" is not "never". */
#include "zel_storage_recording.h"

#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The application name it gives the storage manager; no package has it. */
/* A storage id that no storage manager knows. */
#define UNKNOWN_ID "zel-storage-probe-no-such-storage"
/* How long an event or a completion is waited for. */
#define EVENT_WAIT_US      (G_USEC_PER_SEC)
#define COMPLETION_WAIT_US (10 * G_USEC_PER_SEC)
/* How long the probe looks for what may still come: a late event, a
 * duplicate completion. */
#define GRACE_US (200 * 1000)
/* How long an event function of the probe holds the delivery thread. */
#define HOLD_US (2 * G_USEC_PER_SEC)

/* What the storage manager delivered for one subscription or request.
 * Written by its threads, read by the probe's, under the probe's lock. */
typedef struct {
  guint     deliveries;
  gint64    first_us;     /* when the first came */
  gboolean  in_call;      /* the first came inside the call that caused it */
  GThread  *thread;       /* the first's */
  gboolean  info_id_differs;
  gboolean  after_end;    /* one came after the subscription ended */
  gboolean  ended;        /* storage_unsubscribe returned */
  /* completions: the first's */
  gboolean  success;
  GError   *error;
  /* hold: the first event keeps its thread until released */
  gboolean  hold;
  gboolean  holding;
} Seen;

typedef struct {
  Tool            *tool;
  RecordingWriter *writer;
  const char      *storage_id;
  const char      *app_name;
  guint            tries;
  guint            rounds;
  gboolean         set_up;  /* a setup of ours may be outstanding */
  gboolean         interrupted;
  guint            requests;
  guint            completions;
  guint            duplicates;
  GHashTable      *watches;  /* token to Watch, owned */
  GThread         *caller;  /* the probe's own thread */
  guint            in_call;  /* the probe is inside a platform call */
  /* the threads deliveries came on, by kind */
  guint            event_in_call, event_other;
  guint            setup_in_call, setup_other;
  guint            release_in_call, release_other;
} Probe;

/* The probe that deliveries go to, found by the token that a delivery's
 * user data holds, and the lock of everything they note.  A delivery that
 * comes after the probe ended (a late one is what it looks for) finds
 * none. */
static pthread_mutex_t probe_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t  probe_changed = PTHREAD_COND_INITIALIZER;
static Probe *active_probe;
static guint  last_token;

/* Waits for a change until @until_us of the monotonic clock, under the
 * lock.  The lock and condition are POSIX rather than GLib's, whose
 * futex-based ones ThreadSanitizer cannot see; the condition keeps the
 * real-time clock of its static initialiser. */
static void
wait_changed (gint64 until_us)
{
  gint64 left = until_us - g_get_monotonic_time ();
  if (left <= 0)
    return;
  struct timespec deadline;
  clock_gettime (CLOCK_REALTIME, &deadline);
  gint64 ns = deadline.tv_nsec + (left % G_USEC_PER_SEC) * 1000;
  deadline.tv_sec += left / G_USEC_PER_SEC + ns / 1000000000;
  deadline.tv_nsec = ns % 1000000000;
  pthread_cond_timedwait (&probe_changed, &probe_lock, &deadline);
}

/* --- Deliveries ---------------------------------------------------------- */

static gboolean
probe_in_call (Probe *probe)
{
  return probe->in_call > 0 && g_thread_self () == probe->caller;
}

/* Notes one delivery for @seen; returns whether it was the first.  Holds
 * the probe's lock. */
static gboolean
note (Probe *probe, Seen *seen)
{
  gboolean first = seen->deliveries++ == 0;
  if (seen->ended)
    seen->after_end = TRUE;
  if (first)
    {
      seen->first_us = g_get_monotonic_time ();
      seen->in_call = probe_in_call (probe);
      seen->thread = g_thread_self ();
    }
  pthread_cond_broadcast (&probe_changed);
  return first;
}

typedef struct {
  Probe   *probe;
  guint    token;
  gboolean accepted;  /* a request: the call accepted it */
  Seen     seen;
} Watch;

/* The watch of @user_data, under the lock; NULL when the probe is over. */
static Watch *
watch_of (gpointer user_data)
{
  return active_probe != NULL ? g_hash_table_lookup (active_probe->watches, user_data) : NULL;
}

/* The first delivery of a watch asked to hold keeps its thread until the
 * probe lets go (or for HOLD_US): what the storage manager hands to that
 * thread meanwhile comes after whatever the probe does in between.  One
 * inside the probe's own call cannot be held.  Holds the lock. */
static void
hold_if_asked (Watch *watch)
{
  if (!watch->seen.hold || watch->seen.in_call)
    return;
  watch->seen.holding = TRUE;
  pthread_cond_broadcast (&probe_changed);
  gint64 until = g_get_monotonic_time () + HOLD_US;
  while (watch->seen.hold && g_get_monotonic_time () < until)
    wait_changed (until);
  watch->seen.holding = FALSE;
}

static void
on_event (StorageInfo *info, gpointer user_data)
{
  pthread_mutex_lock (&probe_lock);
  Watch *watch = watch_of (user_data);
  if (watch == NULL)
    {
      pthread_mutex_unlock (&probe_lock);
      return;
    }
  Probe *probe = watch->probe;
  gboolean first = note (probe, &watch->seen);
  if (info != NULL && g_strcmp0 (info->storage_id, probe->storage_id) != 0)
    watch->seen.info_id_differs = TRUE;
  if (first && watch->seen.in_call)
    probe->event_in_call++;
  else if (first)
    probe->event_other++;
  if (first)
    hold_if_asked (watch);
  pthread_mutex_unlock (&probe_lock);
}

/* A completion (its error is handed over with it): noted for its watch,
 * the thread it came on counted in *@in_call or *@other by the offset of
 * those counters in the probe. */
static void
take_completion (gpointer user_data, gboolean success, GError *error, gsize in_call_offset,
                 gsize other_offset)
{
  pthread_mutex_lock (&probe_lock);
  Watch *watch = watch_of (user_data);
  if (watch != NULL)
    {
      Probe *probe = watch->probe;
      probe->completions++;
      if (note (probe, &watch->seen))
        {
          watch->seen.success = success;
          watch->seen.error = error != NULL ? g_error_copy (error) : NULL;
          G_STRUCT_MEMBER (guint, probe, watch->seen.in_call ? in_call_offset : other_offset)++;
          hold_if_asked (watch);
        }
      else
        probe->duplicates++;
    }
  pthread_mutex_unlock (&probe_lock);
  g_clear_error (&error);
}

static void
on_setup (guint32 success, const gchar *path, gpointer user_data, GError *error)
{
  (void) path;  /* the storage's: never written into */
  take_completion (user_data, success != 0, error, G_STRUCT_OFFSET (Probe, setup_in_call),
                   G_STRUCT_OFFSET (Probe, setup_other));
}

static void
on_release (guint32 result, gpointer user_data, GError *error)
{
  (void) result;  /* the storage manager's own */
  take_completion (user_data, error == NULL, error, G_STRUCT_OFFSET (Probe, release_in_call),
                   G_STRUCT_OFFSET (Probe, release_other));
}

/* The watches live until the probe ends: a storage manager may deliver
 * after a subscription or a request has ended. */
static Watch *
new_watch (Probe *probe)
{
  Watch *watch = g_new0 (Watch, 1);
  watch->probe = probe;
  pthread_mutex_lock (&probe_lock);
  watch->token = ++last_token;
  g_hash_table_insert (probe->watches, GUINT_TO_POINTER (watch->token), watch);
  pthread_mutex_unlock (&probe_lock);
  return watch;
}

static void
watch_free (gpointer data)
{
  Watch *watch = data;
  g_clear_error (&watch->seen.error);
  g_free (watch);
}

/* Waits until @seen has @n deliveries, for @wait_us at most, looking at
 * interruptions meanwhile; returns whether it has.  An interruption ends
 * the wait if @interruptible: a request already made is waited for all
 * the same, so that what it set up can be released. */
static gboolean
wait_seen (Probe *probe, Seen *seen, guint n, gint64 wait_us, gboolean interruptible)
{
  gint64 until = g_get_monotonic_time () + wait_us;
  pthread_mutex_lock (&probe_lock);
  while (seen->deliveries < n && g_get_monotonic_time () < until
         && !(interruptible && probe->interrupted))
    {
      pthread_mutex_unlock (&probe_lock);
      /* The signal's source runs in the default context. */
      while (g_main_context_iteration (NULL, FALSE))
        ;
      pthread_mutex_lock (&probe_lock);
      if (probe->tool->interruptions > 0)
        probe->interrupted = TRUE;
      wait_changed (MIN (until, g_get_monotonic_time () + 20 * 1000));
    }
  gboolean done = seen->deliveries >= n;
  pthread_mutex_unlock (&probe_lock);
  return done;
}

static void
let_go (Watch *watch)
{
  pthread_mutex_lock (&probe_lock);
  watch->seen.hold = FALSE;
  pthread_cond_broadcast (&probe_changed);
  pthread_mutex_unlock (&probe_lock);
}

/* --- Platform calls ------------------------------------------------------ */

static guint32
subscribe_watch (Probe *probe, Watch *watch, GError **error)
{
  pthread_mutex_lock (&probe_lock);
  probe->in_call++;
  pthread_mutex_unlock (&probe_lock);
  guint32 id = storage_subscribe (probe->storage_id, 0, on_event, GUINT_TO_POINTER (watch->token), error);
  pthread_mutex_lock (&probe_lock);
  probe->in_call--;
  pthread_mutex_unlock (&probe_lock);
  return id;
}

static void
unsubscribe_watch (Probe *probe, Watch *watch, guint32 id)
{
  GError *error = NULL;
  if (!storage_unsubscribe (id, &error) && error != NULL)
    zel_cli_warning (&probe->tool->cli, error);
  g_clear_error (&error);
  pthread_mutex_lock (&probe_lock);
  watch->seen.ended = TRUE;
  pthread_mutex_unlock (&probe_lock);
}

/* Asks for a setup (@setup) or a release of @storage_id; FALSE with @error
 * when the call refused it. */
static gboolean
request (Probe *probe, gboolean setup, const char *storage_id, Watch *watch,
         GCancellable *cancellable, GError **error)
{
  pthread_mutex_lock (&probe_lock);
  probe->in_call++;
  pthread_mutex_unlock (&probe_lock);
  gboolean accepted =
    setup ? storage_setup_async (storage_id, probe->app_name, probe->app_name, on_setup, NULL,
                                 GUINT_TO_POINTER (watch->token), error)
          : storage_release_async (storage_id, probe->app_name, probe->app_name, on_release,
                                   cancellable, GUINT_TO_POINTER (watch->token), error);
  pthread_mutex_lock (&probe_lock);
  probe->in_call--;
  if (accepted)
    probe->requests++;
  watch->accepted = accepted;
  pthread_mutex_unlock (&probe_lock);
  return accepted;
}

/* --- Answers ------------------------------------------------------------- */

static void
answer (Probe *probe, const char *point, const char *value_json, const char *sure,
        const char *extra, const char *format, ...) G_GNUC_PRINTF (6, 7);

/* Writes one answer: @value_json the finding for a program, the words
 * for a person, @extra more members (",\"k\":v..." or NULL). */
static void
answer (Probe *probe, const char *point, const char *value_json, const char *sure,
        const char *extra, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  gchar *words = g_strdup_vprintf (format, args);
  va_end (args);
  GString *line = g_string_new ("{\"type\":\"answer\",\"point\":");
  zel_cli_append_json_string (line, point);
  g_string_append (line, ",\"answer\":");
  zel_cli_append_json_string (line, words);
  g_string_append (line, ",\"sure\":");
  zel_cli_append_json_string (line, sure);
  g_string_append_printf (line, ",\"value\":%s%s}", value_json, extra != NULL ? extra : "");
  recording_writer_push (probe->writer, g_string_free (line, FALSE));
  g_free (words);
}

static int
compare_times (gconstpointer a, gconstpointer b)
{
  gint64 x = *(const gint64 *) a, y = *(const gint64 *) b;
  return x < y ? -1 : x > y;
}

/* ",\"count\":N,\"min_ms\":..." of @times (microseconds), sorted here;
 * *@median_ms the median. */
static gchar *
figures (GArray *times, gdouble *median_ms)
{
  *median_ms = 0;
  if (times->len == 0)
    return g_strdup (",\"count\":0");
  g_array_sort (times, compare_times);
  gint64 min = g_array_index (times, gint64, 0);
  gint64 median = g_array_index (times, gint64, times->len / 2);
  gint64 max = g_array_index (times, gint64, times->len - 1);
  *median_ms = median / 1000.0;
  return g_strdup_printf (",\"count\":%u,\"min_ms\":%.3f,\"median_ms\":%.3f,\"max_ms\":%.3f",
                          times->len, min / 1000.0, median / 1000.0, max / 1000.0);
}

/* ",\"result\":...,\"domain\":...,\"code\":...,\"message\":..." */
static gchar *
result_members (gboolean accepted, guint32 success, const GError *error)
{
  GString *s = g_string_new (NULL);
  g_string_append_printf (s, ",\"accepted\":%s,\"success\":%u", accepted ? "true" : "false",
                          success);
  if (error != NULL)
    {
      g_string_append (s, ",\"domain\":");
      zel_cli_append_json_string (s, g_quark_to_string (error->domain));
      g_string_append_printf (s, ",\"code\":%d,\"message\":", error->code);
      zel_cli_append_json_string (s, error->message);
    }
  else
    g_string_append (s, ",\"domain\":null,\"code\":null,\"message\":null");
  return g_string_free (s, FALSE);
}

/* --- The measurements ---------------------------------------------------- */

static void
probe_init_nesting (Probe *probe)
{
  /* The probe holds one initialisation already. */
  gboolean second = init_lib_storage_manager ();
  uninit_lib_storage_manager ();
  GError *error = NULL;
  StorageInfo **infos = storage_get_all (&error);
  gboolean nests = infos != NULL;
  if (infos != NULL)
    storage_info_dispose_array (infos);
  g_clear_error (&error);
  if (second && nests)
    answer (probe, "init_nests", "true", "seen once", NULL,
            "initialisations nest: after a second init and one uninit the client still lists");
  else
    {
      answer (probe, "init_nests", "false", "seen once", NULL,
              second ? "initialisations do not nest: one uninit ends both"
                     : "a second init_lib_storage_manager fails");
      if (!nests)
        init_lib_storage_manager ();
    }
}

static void
probe_events (Probe *probe)
{
  GArray *delays = g_array_new (FALSE, FALSE, sizeof (gint64));
  guint with_event = 0, differs = 0, tried = 0;
  GHashTable *threads = g_hash_table_new (NULL, NULL);
  for (guint i = 0; i < probe->tries && !probe->interrupted; i++)
    {
      tried++;
      Watch *watch = new_watch (probe);
      GError *error = NULL;
      gint64 start = g_get_monotonic_time ();
      guint32 id = subscribe_watch (probe, watch, &error);
      if (id == 0)
        {
          zel_cli_error (&probe->tool->cli, error);
          g_clear_error (&error);
          break;
        }
      if (wait_seen (probe, &watch->seen, 1, EVENT_WAIT_US, TRUE))
        {
          with_event++;
          gint64 delay = watch->seen.first_us - start;
          g_array_append_val (delays, delay);
          if (!watch->seen.in_call)
            g_hash_table_add (threads, watch->seen.thread);
          differs += watch->seen.info_id_differs ? 1 : 0;
        }
      unsubscribe_watch (probe, watch, id);
    }
  gchar *sure = g_strdup_printf ("in %u of %u tries", with_event, tried);
  gdouble median = 0;
  gchar *extra = figures (delays, &median);
  if (with_event > 0)
    answer (probe, "event_on_subscribe", "true", sure, extra,
            "a status event follows storage_subscribe, median %.3f ms after the call began",
            median);
  else
    answer (probe, "event_on_subscribe", "false", sure, extra,
            "no status event followed storage_subscribe within %d ms",
            (int) (EVENT_WAIT_US / 1000));
  g_free (extra);
  g_free (sure);

  gchar *counts = g_strdup_printf (",\"in_call\":%u,\"other\":%u,\"threads\":%u",
                                   probe->event_in_call, probe->event_other,
                                   g_hash_table_size (threads));
  gchar *sure_threads = g_strdup_printf ("of %u events", with_event);
  if (with_event == 0)
    answer (probe, "event_thread", "null", "no event seen", counts,
            "not measured: no event was seen");
  else if (probe->event_other == 0)
    answer (probe, "event_thread", "\"in-call\"", sure_threads, counts,
            "events arrive inside storage_subscribe, on the caller's thread");
  else
    answer (probe, "event_thread", probe->event_in_call == 0 ? "\"other\"" : "\"mixed\"",
            sure_threads, counts, "events arrive on %u thread(s) of the storage manager's",
            g_hash_table_size (threads));
  g_free (sure_threads);
  g_free (counts);

  gchar *sure_id = g_strdup_printf ("in %u events", with_event);
  answer (probe, "event_info_id", differs > 0 ? "\"differs\"" : "\"same\"", sure_id, NULL,
          differs > 0 ? "an event's info carries another id than the one subscribed to"
                      : "an event's info carries the id subscribed to");
  g_free (sure_id);
  g_hash_table_unref (threads);
  g_array_unref (delays);
}

/* Events after storage_unsubscribe: a watch whose first event keeps the
 * delivery thread while a second subscription is made and ended, so that
 * the second's event, if the storage manager still delivers it, comes
 * after its end.  Needs an event at each subscription to work with. */
static void
probe_late_events (Probe *probe, gboolean events_follow)
{
  if (!events_follow)
    {
      answer (probe, "events_after_unsubscribe", "null", "not measured", NULL,
              "not measured: no event follows a subscription, and the probe causes none");
      return;
    }
  guint late = 0, tries = 0;
  for (guint i = 0; i < probe->tries && !probe->interrupted; i++)
    {
      Watch *holder = new_watch (probe);
      Watch *second = new_watch (probe);
      holder->seen.hold = TRUE;
      GError *error = NULL;
      guint32 first_id = subscribe_watch (probe, holder, &error);
      if (first_id == 0)
        {
          zel_cli_error (&probe->tool->cli, error);
          g_clear_error (&error);
          break;
        }
      wait_seen (probe, &holder->seen, 1, EVENT_WAIT_US, TRUE);
      guint32 second_id = subscribe_watch (probe, second, &error);
      if (second_id != 0)
        unsubscribe_watch (probe, second, second_id);
      g_clear_error (&error);
      let_go (holder);
      if (second_id != 0)
        {
          tries++;
          wait_seen (probe, &second->seen, G_MAXUINT, GRACE_US, TRUE);
          pthread_mutex_lock (&probe_lock);
          late += second->seen.after_end ? 1 : 0;
          pthread_mutex_unlock (&probe_lock);
        }
      unsubscribe_watch (probe, holder, first_id);
    }
  gchar *sure = late > 0 ? g_strdup_printf ("in %u of %u tries", late, tries)
                         : g_strdup_printf ("none seen in %u tries", tries);
  gchar *extra = g_strdup_printf (",\"late\":%u,\"tries\":%u", late, tries);
  answer (probe, "events_after_unsubscribe", late > 0 ? "true" : "false", sure, extra,
          late > 0 ? "an event can arrive after storage_unsubscribe has returned"
                   : "no event arrived after storage_unsubscribe returned, with the delivery "
                     "thread held across the unsubscription");
  g_free (extra);
  g_free (sure);
}

/* One setup or release and its completion; FALSE when the call refused it
 * or no completion came.  @latency_us gets the time to the completion. */
static gboolean
complete (Probe *probe, gboolean setup, const char *storage_id,
          GCancellable *cancellable, gboolean cancel, Watch **out, gint64 *latency_us)
{
  Watch *watch = new_watch (probe);
  *out = watch;
  GError *error = NULL;
  gint64 start = g_get_monotonic_time ();
  if (!request (probe, setup, storage_id, watch, cancellable, &error))
    {
      watch->seen.error = error;
      return FALSE;
    }
  if (setup && g_strcmp0 (storage_id, probe->storage_id) == 0)
    probe->set_up = TRUE;
  if (cancel)
    g_cancellable_cancel (cancellable);
  if (!wait_seen (probe, &watch->seen, 1, COMPLETION_WAIT_US, FALSE))
    return FALSE;
  if (latency_us != NULL)
    *latency_us = watch->seen.first_us - start;
  return TRUE;
}

/* Releases the storage, checked, until the storage manager says it is. */
static gboolean
release_checked (Probe *probe)
{
  Watch *watch = NULL;
  for (int attempt = 0; attempt < 3; attempt++)
    if (complete (probe, FALSE, probe->storage_id, NULL, FALSE, &watch, NULL)
        && watch->seen.success)
      {
        probe->set_up = FALSE;
        return TRUE;
      }
  if (watch != NULL && watch->seen.error != NULL)
    zel_cli_warning (&probe->tool->cli, watch->seen.error);
  zel_cli_message (&probe->tool->cli, "the probe's setup of the storage could not be released");
  return FALSE;
}

static void
probe_latency (Probe *probe)
{
  GArray *setups = g_array_new (FALSE, FALSE, sizeof (gint64));
  GArray *releases = g_array_new (FALSE, FALSE, sizeof (gint64));
  for (guint i = 0; i < probe->rounds && !probe->interrupted; i++)
    {
      Watch *watch = NULL;
      gint64 latency = 0;
      if (!complete (probe, TRUE, probe->storage_id, NULL, FALSE, &watch, &latency)
          || !watch->seen.success)
        {
          if (watch->seen.error != NULL)
            zel_cli_warning (&probe->tool->cli, watch->seen.error);
          if (probe->set_up)
            release_checked (probe);
          break;
        }
      g_array_append_val (setups, latency);
      if (!complete (probe, FALSE, probe->storage_id, NULL, FALSE, &watch, &latency)
          || !watch->seen.success)
        {
          release_checked (probe);
          break;
        }
      probe->set_up = FALSE;
      g_array_append_val (releases, latency);
    }
  const struct {
    const char *point;
    GArray *times;
  } kinds[] = { { "setup_latency", setups }, { "release_latency", releases } };
  for (gsize k = 0; k < G_N_ELEMENTS (kinds); k++)
    {
      gdouble median = 0;
      gchar *extra = figures (kinds[k].times, &median);
      gchar *sure = g_strdup_printf ("over %u of %u rounds", kinds[k].times->len, probe->rounds);
      gchar *value = g_strdup_printf ("%.3f", median);
      if (kinds[k].times->len == 0)
        answer (probe, kinds[k].point, "null", sure, extra, "not measured");
      else
        answer (probe, kinds[k].point, value, sure, extra,
                "from the request to its completion, median %s ms", value);
      g_free (value);
      g_free (sure);
      g_free (extra);
    }
  g_array_unref (setups);
  g_array_unref (releases);
}

static void
answer_completion_threads (Probe *probe)
{
  const struct {
    const char *point;
    guint in_call, other;
    const char *call;
  } kinds[] = {
    { "setup_completion_thread", probe->setup_in_call, probe->setup_other, "storage_setup_async" },
    { "release_completion_thread", probe->release_in_call, probe->release_other,
      "storage_release_async" },
  };
  for (gsize k = 0; k < G_N_ELEMENTS (kinds); k++)
    {
      guint n = kinds[k].in_call + kinds[k].other;
      gchar *sure = g_strdup_printf ("of %u completions", n);
      gchar *extra = g_strdup_printf (",\"in_call\":%u,\"other\":%u", kinds[k].in_call,
                                      kinds[k].other);
      if (n == 0)
        answer (probe, kinds[k].point, "null", sure, extra, "not measured");
      else if (kinds[k].other == 0)
        answer (probe, kinds[k].point, "\"in-call\"", sure, extra,
                "completions arrive inside %s, on the caller's thread", kinds[k].call);
      else
        answer (probe, kinds[k].point, kinds[k].in_call == 0 ? "\"other\"" : "\"mixed\"", sure,
                extra, "completions arrive on a thread of the storage manager's");
      g_free (extra);
      g_free (sure);
    }
}

/* The answer @point of a request seen once, @watch: whether what @what
 * names succeeds or fails, with its result's members. */
static void
answer_outcome (Probe *probe, const char *point, const Watch *watch, const char *what)
{
  gchar *extra = result_members (watch->accepted, watch->seen.success, watch->seen.error);
  answer (probe, point, watch->seen.success ? "\"succeeds\"" : "\"fails\"", "seen once", extra,
          "%s %s", what, watch->seen.success ? "succeeds" : "fails");
  g_free (extra);
}

/* What a setup of a set-up storage, a release of one not set up, and a
 * setup of an unknown id answer. */
static void
probe_refusals (Probe *probe)
{
  Watch *first = NULL, *watch = NULL;
  if (probe->interrupted)
    return;
  if (complete (probe, TRUE, probe->storage_id, NULL, FALSE, &first, NULL)
      && first->seen.success)
    {
      complete (probe, TRUE, probe->storage_id, NULL, FALSE, &watch, NULL);
      answer_outcome (probe, "second_setup", watch, "a second setup of a set-up storage");
      release_checked (probe);
    }
  else if (probe->set_up)
    release_checked (probe);

  complete (probe, FALSE, probe->storage_id, NULL, FALSE, &watch, NULL);
  answer_outcome (probe, "release_not_set_up", watch, "a release of a storage that is not set up");

  complete (probe, TRUE, UNKNOWN_ID, NULL, FALSE, &watch, NULL);
  gchar *extra = result_members (watch->accepted, watch->seen.success, watch->seen.error);
  gboolean accepted = watch->accepted;
  answer (probe, "setup_unknown_id",
          !accepted ? "\"refused\"" : watch->seen.success ? "\"succeeds\"" : "\"fails\"",
          "seen once", extra, "a setup of an unknown id is %s",
          !accepted ? "refused by the call" : watch->seen.success ? "accepted and succeeds"
                                                                 : "accepted and fails");
  g_free (extra);
  if (accepted && watch->seen.success)
    {
      /* Taken back, as everything the probe set up. */
      Watch *back = NULL;
      complete (probe, FALSE, UNKNOWN_ID, NULL, FALSE, &back, NULL);
    }
}

/* A release cancelled right after the call: does a completion come, and
 * with what?  The delivery thread is held (by the completion of a setup of
 * the unknown id) while the release is asked for and cancelled, so that
 * the cancellation comes before the storage manager can deliver. */
static void
probe_cancelled_release (Probe *probe)
{
  guint tries = 0, completed = 0, cancelled = 0, succeeded = 0;
  for (guint i = 0; i < probe->tries && !probe->interrupted; i++)
    {
      Watch *watch = NULL;
      if (!complete (probe, TRUE, probe->storage_id, NULL, FALSE, &watch, NULL)
          || !watch->seen.success)
        {
          if (probe->set_up)
            release_checked (probe);
          break;
        }
      Watch *holder = new_watch (probe);
      holder->seen.hold = TRUE;
      GError *error = NULL;
      if (request (probe, TRUE, UNKNOWN_ID, holder, NULL, &error))
        wait_seen (probe, &holder->seen, 1, COMPLETION_WAIT_US, FALSE);
      g_clear_error (&error);
      GCancellable *cancellable = g_cancellable_new ();
      tries++;
      Watch *release = new_watch (probe);
      gboolean came = FALSE;
      if (request (probe, FALSE, probe->storage_id, release, cancellable, &error))
        {
          g_cancellable_cancel (cancellable);
          let_go (holder);
          came = wait_seen (probe, &release->seen, 1, COMPLETION_WAIT_US, FALSE);
        }
      let_go (holder);
      g_clear_error (&error);
      g_object_unref (cancellable);
      if (came)
        {
          completed++;
          if (release->seen.success)
            {
              succeeded++;
              probe->set_up = FALSE;
            }
          else if (g_error_matches (release->seen.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            cancelled++;
        }
      /* Whatever the cancelled one did, the storage is released, checked. */
      if (probe->set_up && !release_checked (probe))
        break;
    }
  gchar *extra = g_strdup_printf (",\"tries\":%u,\"completed\":%u,\"cancelled\":%u,"
                                  "\"succeeded\":%u",
                                  tries, completed, cancelled, succeeded);
  gchar *sure = g_strdup_printf ("in %u tries", tries);
  const char *value = tries == 0 ? "null"
                      : completed == tries ? "\"completes\""
                      : completed == 0     ? "\"no completion\""
                                           : "\"sometimes\"";
  answer (probe, "completion_after_cancelled_release", value, sure, extra,
          "a release cancelled at once completed %u times: %u with G_IO_ERROR_CANCELLED, "
          "%u as released",
          completed, cancelled, succeeded);
  g_free (sure);
  g_free (extra);
}

static void
probe_info_id (Probe *probe)
{
  GError *error = NULL;
  StorageInfo *info = storage_get (probe->storage_id, &error);
  if (info == NULL)
    {
      answer (probe, "get_info_id", "null", "not measured", NULL, "storage_get failed: %s",
              error != NULL ? error->message : "no error");
      g_clear_error (&error);
      return;
    }
  gboolean same = g_strcmp0 (info->storage_id, probe->storage_id) == 0;
  answer (probe, "get_info_id", same ? "\"same\"" : "\"differs\"", "seen once", NULL,
          same ? "storage_get's info carries the id asked for"
               : "storage_get's info carries another id than the one asked for");
  storage_info_dispose (info);
}

static void
answer_duplicates (Probe *probe)
{
  /* What may still come, then the count. */
  gint64 until = g_get_monotonic_time () + GRACE_US;
  pthread_mutex_lock (&probe_lock);
  while (g_get_monotonic_time () < until)
    wait_changed (until);
  guint requests = probe->requests, completions = probe->completions,
        duplicates = probe->duplicates;
  pthread_mutex_unlock (&probe_lock);
  gchar *extra = g_strdup_printf (",\"requests\":%u,\"completions\":%u,\"duplicates\":%u",
                                  requests, completions, duplicates);
  gchar *sure = g_strdup_printf (duplicates > 0 ? "in %u of %u requests" : "none in %u requests",
                                 duplicates > 0 ? duplicates : requests, requests);
  answer (probe, "duplicate_completions", duplicates > 0 ? "true" : "false", sure, extra,
          duplicates > 0 ? "a request can complete more than once" : "each request completed once");
  g_free (sure);
  g_free (extra);
}

/* --- The command --------------------------------------------------------- */

gboolean
probe_confirm (Tool *tool, const char *storage_id, const char *app_name)
{
  RecordingOptions *options = &tool->recording;
  if (options->yes || !isatty (STDIN_FILENO))
    return TRUE;
  GString *id = g_string_new (NULL);
  zel_cli_escape (id, storage_id);
  fprintf (tool->cli.err,
           "zel-storage: probe sets storage %s up and releases it about %u times as "
           "application '%s'.  Go on? [y/N] ",
           id->str, options->rounds + options->tries + 3, app_name);
  fflush (tool->cli.err);
  g_string_free (id, TRUE);
  char reply[16] = "";
  return fgets (reply, sizeof reply, stdin) != NULL && (reply[0] == 'y' || reply[0] == 'Y');
}

static void
print_plan (Tool *tool, const char *storage_id, const char *app_name)
{
  GString *id = g_string_new (NULL);
  zel_cli_escape (id, storage_id);
  RecordingOptions *options = &tool->recording;
  fprintf (tool->cli.out,
           "probe of storage %s as application '%s':\n"
           "  init_lib_storage_manager twice, uninit once, list (nesting)\n"
           "  subscribe and unsubscribe %d times, waiting up to %d ms for an event\n"
           "  %d times: hold the event thread, subscribe and unsubscribe again (late events)\n"
           "  set up and release %d times (latency, threads, duplicates)\n"
           "  set up twice, release twice, set up the unknown id '%s'\n"
           "  %d times: set up, release with a cancellation at once, release again if needed\n"
           "  storage_get (the info's id)\n"
           "every setup released and checked before the end; nothing written into a path\n",
           id->str, app_name, options->tries, (int) (EVENT_WAIT_US / 1000), options->tries,
           options->rounds, UNKNOWN_ID, options->tries);
  g_string_free (id, TRUE);
}


gboolean
probe_check_storage (Tool *tool, const char *storage_id)
{
  GError *error = NULL;
  StorageInfo **infos = storage_get_all (&error);
  if (infos == NULL)
    {
      if (error != NULL)
        zel_cli_error (&tool->cli, error);
      g_clear_error (&error);
      return FALSE;
    }
  const StorageInfo *found = NULL;
  for (StorageInfo **p = infos; *p != NULL && found == NULL; p++)
    if (g_strcmp0 ((*p)->storage_id, storage_id) == 0)
      found = *p;
  const char *refusal = NULL;
  if (found == NULL)
    refusal = "the storage manager does not list storage %s";
  else if (tool->recording.force)
    ;
  else if (found->kind == 0)
    refusal = "storage %s is of kind 0, the device's own: probe sets it up and releases it "
              "many times; give --force to probe it all the same";
  else if (found->flag_b != 0 || found->flag_d != 0)
    refusal = "storage %s is in use (flag_b or flag_d set): give --force to probe it all the same";
  if (refusal != NULL)
    {
      GString *id = g_string_new (NULL);
      zel_cli_escape (id, storage_id);
      GError *refused = g_error_new (G_IO_ERROR, G_IO_ERROR_FAILED, refusal, id->str);
      zel_cli_error (&tool->cli, refused);
      g_error_free (refused);
      g_string_free (id, TRUE);
    }
  storage_info_dispose_array (infos);
  return refusal == NULL;
}

static gchar *
probe_options_json (const RecordingOptions *options, const char *storage_id, const char *app)
{
  GString *json = g_string_new ("{\"storage\":");
  zel_cli_append_json_string (json, storage_id);
  g_string_append_printf (json, ",\"rounds\":%d,\"tries\":%d,\"force\":%s,\"app\":",
                          options->rounds, options->tries, options->force ? "true" : "false");
  zel_cli_append_json_string (json, app);
  g_string_append_c (json, '}');
  return g_string_free (json, FALSE);
}

static int
run_probe (Tool *tool, const char *storage_id, FILE *out)
{
  RecordingOptions *options = &tool->recording;
  const char *app_name = options->app != NULL ? options->app : PROBE_APP_NAME;
  if (!recording_init (tool))
    return ZEL_CLI_EXIT_FAILED;
  if (!probe_check_storage (tool, storage_id))
    {
      uninit_lib_storage_manager ();
      return ZEL_CLI_EXIT_FAILED;
    }
  if (options->dry_run)
    {
      print_plan (tool, storage_id, app_name);
      uninit_lib_storage_manager ();
      return ZEL_CLI_EXIT_OK;
    }
  if (!probe_confirm (tool, storage_id, app_name))
    {
      zel_cli_message (&tool->cli, "not confirmed; nothing done");
      uninit_lib_storage_manager ();
      return ZEL_CLI_EXIT_FAILED;
    }

  gint64 start = g_get_monotonic_time ();
  gchar *opts = probe_options_json (options, storage_id, app_name);
  const char *const notes[] = {
    "each answer holds for what was seen in the tries it names, not for every case",
    NULL,
  };
  RecordingWriter *writer = recording_writer_new (out, 1024);
  recording_writer_push (writer, recording_header ("probe", app_name, g_get_real_time (), opts,
                                                   notes));
  g_free (opts);
  guint events = 0;
  int status = probe_answers (tool, storage_id, app_name, writer, &events)
                 ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
  uninit_lib_storage_manager ();

  GString *end = g_string_new ("{\"type\":\"end\"");
  recording_append_time (end, g_get_monotonic_time () - start);
  g_string_append_printf (end,
                          ",\"reason\":\"%s\",\"storages\":1,\"events\":%u,\"appeared\":0,"
                          "\"vanished\":0,\"dropped\":%" G_GUINT64_FORMAT "}",
                          status == ZEL_CLI_EXIT_OK ? "done" : "interrupted", events,
                          recording_writer_dropped (writer));
  if (!recording_writer_finish (writer, end->str))
    {
      zel_cli_message (&tool->cli, "the answers could not be written in full");
      status = ZEL_CLI_EXIT_FAILED;
    }
  g_string_free (end, TRUE);
  return status;
}

gboolean
probe_answers (Tool *tool, const char *storage_id, const char *app_name, RecordingWriter *writer,
               guint *events)
{
  Probe probe = { 0 };
  probe.tool = tool;
  probe.storage_id = storage_id;
  probe.app_name = app_name;
  probe.tries = (guint) tool->recording.tries;
  probe.rounds = (guint) tool->recording.rounds;
  probe.caller = g_thread_self ();
  probe.writer = writer;
  probe.watches = g_hash_table_new_full (NULL, NULL, NULL, watch_free);
  pthread_mutex_lock (&probe_lock);
  active_probe = &probe;
  pthread_mutex_unlock (&probe_lock);

  probe_init_nesting (&probe);
  probe_info_id (&probe);
  probe_events (&probe);
  probe_late_events (&probe, probe.event_in_call + probe.event_other > 0);
  probe_latency (&probe);
  probe_refusals (&probe);
  probe_cancelled_release (&probe);
  answer_completion_threads (&probe);
  answer_duplicates (&probe);

  gboolean ok = !probe.set_up || release_checked (&probe);
  if (probe.interrupted || tool->interruptions > 0)
    ok = FALSE;
  *events = probe.event_in_call + probe.event_other;
  pthread_mutex_lock (&probe_lock);
  active_probe = NULL;
  pthread_mutex_unlock (&probe_lock);
  g_hash_table_unref (probe.watches);
  return ok;
}

int
handle_probe (ZelCli *cli, int argc, char **argv)
{
  (void) argv;
  Tool *tool = tool_of (cli);
  RecordingOptions *options = &tool->recording;
  if (argc != 0)
    return zel_cli_usage_error (cli, "probe takes --storage ID and no arguments");
  if (options->storage == NULL)
    return zel_cli_usage_error (cli, "probe needs --storage ID");
  if (options->rounds < 1 || options->rounds > 1000)
    return zel_cli_usage_error (cli, "--rounds takes a number from 1 to 1000");
  if (options->tries < 1 || options->tries > 1000)
    return zel_cli_usage_error (cli, "--tries takes a number from 1 to 1000");
  if (options->app != NULL && (*options->app == '\0' || strchr (options->app, '/') != NULL))
    return zel_cli_usage_error (cli, "--app takes a name without '/'");
  gchar *storage_id = parse_storage_id (tool, options->storage);
  if (storage_id == NULL)
    return ZEL_CLI_EXIT_USAGE;

  FILE *out = recording_open_output (tool);
  if (out == NULL)
    {
          g_free (storage_id);
      return ZEL_CLI_EXIT_FAILED;
    }
  int status = run_probe (tool, storage_id, out);
  if (!recording_close_output (tool, out))
    status = ZEL_CLI_EXIT_FAILED;
  g_free (storage_id);
  return status;
}
