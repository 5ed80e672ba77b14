/* zel-storage: list, inspect, watch and set up the storages of the platform's
 * storage manager from a shell.
 *
 * The tool uses only the public interface of libzelstorage, so it runs the
 * same against the host simulator and against a device's storage manager.
 * Callbacks arrive on the storage manager's thread; each one only copies
 * what it was given into a message and queues it on GLib's default main
 * context, where the main thread acts on it.  Signals come through the same
 * main loop, so an interruption never falls in the middle of a library call.
 */
#include "zel_storage_tool.h"

#include "zel_storage.h"

#include <signal.h>
#include <string.h>

#include <glib-unix.h>

#define PROGRAM "zel-storage"

/* How long an unsubscription waits for a callback of ours that is running
 * on the storage manager's thread to return; ours only queue a message. */
#define BUSY_RETRY_USEC 1000
#define BUSY_RETRIES    5000

/* What a command waits for while the main loop runs. */
typedef struct {
  gboolean    done;
  ZELStorage *storage;
  GError     *error;
} Completion;

typedef struct {
  FILE       *out;
  FILE       *err;
  gboolean    json;
  gboolean    hold;
  GMainLoop  *loop;
  guint       interruptions;
  Completion  setup;
  Completion  release;
  const char *command;  /* for the usage hint; NULL before one is known */
  /* Set when the command has returned: a completion that arrives later (one
   * that an interrupted wait gave up on) is dropped. */
  gboolean    finished;
} Tool;

/* --- Output -------------------------------------------------------------- */

static void
report_error (Tool *tool, const GError *error)
{
  fprintf (tool->err, PROGRAM ": %s (%s %d)\n", error->message,
           g_quark_to_string (error->domain), error->code);
}

static void
report_warning (Tool *tool, const GError *error)
{
  fprintf (tool->err, PROGRAM ": warning: %s (%s %d)\n", error->message,
           g_quark_to_string (error->domain), error->code);
}

static void
report_usage (Tool *tool, const char *message)
{
  fprintf (tool->err, PROGRAM ": %s\nTry '" PROGRAM "%s%s --help'.\n", message,
           tool->command != NULL ? " " : "", tool->command != NULL ? tool->command : "");
}

/* Appends @s as a JSON string. */
static void
json_string (GString *line, const char *s)
{
  g_string_append_c (line, '"');
  for (const unsigned char *p = (const unsigned char *) s; *p != '\0'; p++)
    {
      if (*p == '"' || *p == '\\')
        g_string_append_printf (line, "\\%c", *p);
      else if (*p < 0x20)
        g_string_append_printf (line, "\\u%04x", *p);
      else
        g_string_append_c (line, (char) *p);
    }
  g_string_append_c (line, '"');
}

/* Writes and flushes one line: a reader of a pipe sees each event when it
 * happens. */
static void
emit_line (Tool *tool, GString *line)
{
  g_string_append_c (line, '\n');
  fputs (line->str, tool->out);
  fflush (tool->out);
  g_string_free (line, TRUE);
}

static const char *
type_name (ZELStorageType type)
{
  switch (type)
    {
    case ZEL_STORAGE_TYPE_0:
      return "0";
    case ZEL_STORAGE_TYPE_1:
      return "1";
    case ZEL_STORAGE_TYPE_UNDEFINED:
    default:
      return "undefined";
    }
}

/* The four status words of a subscribed storage. */
typedef struct {
  gboolean known;
  guint32  words[4];
} Status;

static Status
read_status (const char *storage_id, GError **error)
{
  Status status = { FALSE, { 0, 0, 0, 0 } };
  for (int i = 0; i < 4; i++)
    {
      GError *local = NULL;
      status.words[i] = (guint32) zel_storage_get_status (storage_id, (ZELStorageStatusEventId) i, &local);
      if (local != NULL)
        {
          g_propagate_error (error, local);
          return status;
        }
    }
  status.known = TRUE;
  return status;
}

static void
append_status (Tool *tool, GString *line, const Status *status)
{
  if (tool->json)
    {
      if (!status->known)
        {
          g_string_append (line, "null");
          return;
        }
      g_string_append_printf (line, "[%u,%u,%u,%u]", status->words[0], status->words[1],
                              status->words[2], status->words[3]);
    }
  else if (status->known)
    g_string_append_printf (line, "%u %u %u %u", status->words[0], status->words[1],
                            status->words[2], status->words[3]);
  else
    g_string_append (line, "unknown");
}

/* --- Waiting in the main loop ------------------------------------------- */

static gboolean
on_signal (gpointer user_data)
{
  Tool *tool = user_data;
  tool->interruptions++;
  g_main_loop_quit (tool->loop);
  return G_SOURCE_CONTINUE;
}

/* A callback's message to the main thread.  It holds a reference to the
 * tool, since a completion may come after the command gave up waiting. */
typedef enum { MESSAGE_EVENT, MESSAGE_SETUP, MESSAGE_RELEASE } MessageKind;

typedef struct {
  Tool        *tool;
  MessageKind  kind;
  gint64       time;      /* MESSAGE_EVENT */
  gchar       *storage_id;
  Status       status;
  ZELStorage  *storage;   /* MESSAGE_SETUP */
  GError      *error;
  gint         posted;
} Message;

/* GLib hands a message over under locks that ThreadSanitizer does not see;
 * this atomic pair shows it the hand-over that they make. */
static Message *
receive (gpointer data)
{
  Message *message = data;
  (void) g_atomic_int_get (&message->posted);
  return message;
}

static void
message_free (gpointer data)
{
  Message *message = receive (data);
  g_free (message->storage_id);
  if (message->error != NULL)
    g_error_free (message->error);
  g_atomic_rc_box_release (message->tool);
  g_free (message);
}

static void print_event (Tool *tool, gint64 time, const char *event, const char *storage_id,
                         const Status *status);

static gboolean
dispatch_message (gpointer data)
{
  Message *message = receive (data);
  Tool *tool = message->tool;
  if (tool->finished)
    return G_SOURCE_REMOVE;

  if (message->kind == MESSAGE_EVENT)
    {
      print_event (tool, message->time, "status", message->storage_id, &message->status);
      return G_SOURCE_REMOVE;
    }

  Completion *completion = message->kind == MESSAGE_SETUP ? &tool->setup : &tool->release;
  completion->done = TRUE;
  completion->storage = message->storage;
  completion->error = g_steal_pointer (&message->error);
  g_main_loop_quit (tool->loop);
  return G_SOURCE_REMOVE;
}

/* Called on the storage manager's thread: hands @message to the main thread. */
static void
post (Message *message)
{
  g_atomic_int_set (&message->posted, 1);
  g_idle_add_full (G_PRIORITY_DEFAULT, dispatch_message, message, message_free);
}

static Message *
message_new (Tool *tool, MessageKind kind)
{
  Message *message = g_new0 (Message, 1);
  message->tool = g_atomic_rc_box_acquire (tool);
  message->kind = kind;
  return message;
}

/* Runs the main loop until @completion is done or a second interruption
 * gives up on it; returns whether it is done. */
static gboolean
wait_for (Tool *tool, Completion *completion)
{
  while (!completion->done)
    {
      g_main_loop_run (tool->loop);
      if (!completion->done && tool->interruptions >= 2)
        return FALSE;
    }
  return TRUE;
}

/* --- Subscriptions ------------------------------------------------------- */

static void
ignore_event (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) storage_id;
  (void) user_data;
  (void) error;
}

/* Ends a subscription, waiting out a callback of ours that is running now. */
static gboolean
unsubscribe (guint subscription_id, GError **error)
{
  for (int attempt = 0;; attempt++)
    {
      GError *local = NULL;
      if (zel_storage_unsubscribe (subscription_id, &local))
        return TRUE;
      if (!g_error_matches (local, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY)
          || attempt == BUSY_RETRIES)
        {
          g_propagate_error (error, local);
          return FALSE;
        }
      g_error_free (local);
      g_usleep (BUSY_RETRY_USEC);
    }
}

/* Unsubscribes and reports a failure; returns @status, or the failure's. */
static int
finish_subscription (Tool *tool, guint subscription_id, int status)
{
  GError *error = NULL;
  if (!unsubscribe (subscription_id, &error))
    {
      report_error (tool, error);
      g_error_free (error);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }
  return status;
}

/* --- list ---------------------------------------------------------------- */

static int
cmd_list (Tool *tool, int argc, char **argv)
{
  (void) argv;
  if (argc != 0)
    {
      report_usage (tool, "list takes no arguments");
      return ZEL_STORAGE_TOOL_EXIT_USAGE;
    }

  GError *error = NULL;
  GList *ids = zel_storage_list (&error);
  if (ids == NULL && error != NULL)
    {
      report_error (tool, error);
      g_error_free (error);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }
  /* A missing application name matters only to setup requests. */
  if (error != NULL)
    {
      report_warning (tool, error);
      g_error_free (error);
    }

  if (tool->json)
    {
      GString *line = g_string_new ("{\"storages\":[");
      for (GList *l = ids; l != NULL; l = l->next)
        {
          if (l != ids)
            g_string_append_c (line, ',');
          json_string (line, l->data);
        }
      g_string_append (line, "]}");
      emit_line (tool, line);
    }
  else
    for (GList *l = ids; l != NULL; l = l->next)
      emit_line (tool, g_string_new (l->data));
  g_list_free_full (ids, g_free);
  return ZEL_STORAGE_TOOL_EXIT_OK;
}

/* --- status -------------------------------------------------------------- */

static int
cmd_status (Tool *tool, int argc, char **argv)
{
  if (argc != 1)
    {
      report_usage (tool, "status takes one storage id");
      return ZEL_STORAGE_TOOL_EXIT_USAGE;
    }
  const char *storage_id = argv[0];

  GError *error = NULL;
  guint subscription_id = zel_storage_subscribe (storage_id, ignore_event, NULL, &error);
  if (subscription_id == 0)
    {
      report_error (tool, error);
      g_error_free (error);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }

  Status status = read_status (storage_id, &error);
  if (!status.known)
    {
      report_error (tool, error);
      g_error_free (error);
      return finish_subscription (tool, subscription_id, ZEL_STORAGE_TOOL_EXIT_FAILED);
    }

  GString *line = g_string_new (NULL);
  if (tool->json)
    {
      g_string_append (line, "{\"id\":");
      json_string (line, storage_id);
      g_string_append (line, ",\"status\":");
      append_status (tool, line, &status);
      g_string_append_c (line, '}');
    }
  else
    {
      g_string_append_printf (line, "%s: status ", storage_id);
      append_status (tool, line, &status);
    }
  emit_line (tool, line);
  return finish_subscription (tool, subscription_id, ZEL_STORAGE_TOOL_EXIT_OK);
}

/* --- watch --------------------------------------------------------------- */

typedef struct {
  Tool  *tool;
  gchar *storage_id;
  guint  subscription_id;
} Watch;

static void
print_event (Tool *tool, gint64 time, const char *event, const char *storage_id,
             const Status *status)
{
  GDateTime *seconds = g_date_time_new_from_unix_utc (time / G_USEC_PER_SEC);
  GDateTime *moment = g_date_time_add (seconds, time % G_USEC_PER_SEC);
  g_date_time_unref (seconds);

  GString *line = g_string_new (NULL);
  if (tool->json)
    {
      gchar *stamp = g_date_time_format_iso8601 (moment);
      g_string_append (line, "{\"time\":");
      json_string (line, stamp);
      g_string_append (line, ",\"event\":");
      json_string (line, event);
      g_string_append (line, ",\"id\":");
      json_string (line, storage_id);
      g_string_append (line, ",\"status\":");
      append_status (tool, line, status);
      g_string_append_c (line, '}');
      g_free (stamp);
    }
  else
    {
      GDateTime *local = g_date_time_to_local (moment);
      gchar *stamp = g_date_time_format (local, "%F %T.%f");
      g_string_append_printf (line, "%s  %s: %s ", stamp, storage_id,
                              g_str_equal (event, "status") ? "status" : "subscribed, status");
      append_status (tool, line, status);
      g_free (stamp);
      g_date_time_unref (local);
    }
  g_date_time_unref (moment);
  emit_line (tool, line);
}

/* On the storage manager's thread.  The words are read here, where they are
 * still those of this event. */
static void
on_event (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) error;
  Watch *watch = user_data;
  Message *message = message_new (watch->tool, MESSAGE_EVENT);
  message->time = g_get_real_time ();
  message->storage_id = g_strdup (storage_id);
  message->status = read_status (storage_id, NULL);
  post (message);
}

static int
cmd_watch (Tool *tool, int argc, char **argv)
{
  if (argc < 1)
    {
      report_usage (tool, "watch takes one or more storage ids");
      return ZEL_STORAGE_TOOL_EXIT_USAGE;
    }

  int status = ZEL_STORAGE_TOOL_EXIT_OK;
  Watch *watches = g_new0 (Watch, argc);
  int subscribed = 0;
  for (; subscribed < argc; subscribed++)
    {
      Watch *watch = &watches[subscribed];
      watch->tool = tool;
      watch->storage_id = g_strdup (argv[subscribed]);
      GError *error = NULL;
      watch->subscription_id = zel_storage_subscribe (watch->storage_id, on_event, watch, &error);
      if (watch->subscription_id == 0)
        {
          report_error (tool, error);
          g_error_free (error);
          status = ZEL_STORAGE_TOOL_EXIT_FAILED;
          break;
        }
      Status current = read_status (watch->storage_id, NULL);
      print_event (tool, g_get_real_time (), "subscribed", watch->storage_id, &current);
    }

  if (status == ZEL_STORAGE_TOOL_EXIT_OK)
    g_main_loop_run (tool->loop);

  for (int i = 0; i < subscribed; i++)
    status = finish_subscription (tool, watches[i].subscription_id, status);
  /* Print the events that arrived before the subscriptions ended. */
  while (g_main_context_iteration (NULL, FALSE))
    ;
  for (int i = 0; i < argc; i++)
    g_free (watches[i].storage_id);
  g_free (watches);
  return status;
}

/* --- setup --------------------------------------------------------------- */

static void
on_setup (ZELStorage *storage, gpointer user_data, GError *error)
{
  Message *message = message_new (user_data, MESSAGE_SETUP);
  message->storage = storage;
  message->error = error;
  post (message);
}

static void
on_release (gpointer user_data, GError *error)
{
  Message *message = message_new (user_data, MESSAGE_RELEASE);
  message->error = error;
  post (message);
}

static void
report_abandoned (Tool *tool, const char *request)
{
  fprintf (tool->err, PROGRAM ": interrupted before the storage manager completed the %s\n",
           request);
}

/* Waits for the completion of a request that the library accepted if
 * @started (else reports @error) and reports how it failed; returns the
 * exit code so far. */
static int
finish_request (Tool *tool, gboolean started, GError *error, Completion *completion,
                const char *what)
{
  if (!started)
    {
      report_error (tool, error);
      g_error_free (error);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }
  if (!wait_for (tool, completion))
    {
      report_abandoned (tool, what);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }
  if (completion->error != NULL)
    {
      report_error (tool, completion->error);
      g_clear_error (&completion->error);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }
  return ZEL_STORAGE_TOOL_EXIT_OK;
}

static int
release (Tool *tool, const char *storage_id, ZELStorage *storage)
{
  GError *error = NULL;
  gboolean started = zel_storage_release_async (storage, on_release, tool, &error);
  int status = finish_request (tool, started, error, &tool->release, "release");
  if (status != ZEL_STORAGE_TOOL_EXIT_OK)
    return status;

  GString *line = g_string_new (NULL);
  if (tool->json)
    {
      g_string_append (line, "{\"event\":\"released\",\"id\":");
      json_string (line, storage_id);
      g_string_append_c (line, '}');
    }
  else
    g_string_append_printf (line, "%s: released", storage_id);
  emit_line (tool, line);
  return ZEL_STORAGE_TOOL_EXIT_OK;
}

static int
set_up (Tool *tool, const char *storage_id)
{
  GError *error = NULL;
  gboolean started = zel_storage_setup_async (storage_id, on_setup, tool, &error);
  int status = finish_request (tool, started, error, &tool->setup, "setup");
  if (status != ZEL_STORAGE_TOOL_EXIT_OK)
    return status;

  ZELStorage *storage = tool->setup.storage;
  gchar *path = zel_storage_get_path (storage, NULL);
  ZELStorageType type = zel_storage_get_type (storage, NULL);
  GString *line = g_string_new (NULL);
  if (tool->json)
    {
      g_string_append (line, "{\"event\":\"setup\",\"id\":");
      json_string (line, storage_id);
      g_string_append (line, ",\"path\":");
      if (path != NULL)
        json_string (line, path);
      else
        g_string_append (line, "null");
      g_string_append_printf (line, ",\"type\":%s}",
                              type == ZEL_STORAGE_TYPE_UNDEFINED ? "null" : type_name (type));
    }
  else
    g_string_append_printf (line, "%s: set up at %s (type %s)", storage_id,
                            path != NULL ? path : "(no path)", type_name (type));
  emit_line (tool, line);
  g_free (path);

  /* An interruption that came while the setup was under way ends the hold
   * before it begins. */
  if (tool->hold && tool->interruptions == 0)
    {
      if (!tool->json)
        emit_line (tool, g_string_new ("held until interrupted (Ctrl-C)"));
      g_main_loop_run (tool->loop);
    }
  return release (tool, storage_id, storage);
}

static int
cmd_setup (Tool *tool, int argc, char **argv)
{
  if (argc != 1)
    {
      report_usage (tool, "setup takes one storage id");
      return ZEL_STORAGE_TOOL_EXIT_USAGE;
    }
  const char *storage_id = argv[0];

  /* The listing reads the application's name, which the storage manager is
   * given with the setup and release requests. */
  GError *error = NULL;
  GList *ids = zel_storage_list (&error);
  g_list_free_full (ids, g_free);
  if (ids == NULL && error != NULL)
    {
      report_error (tool, error);
      g_error_free (error);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }
  if (error != NULL)
    {
      report_warning (tool, error);
      g_clear_error (&error);
    }

  guint subscription_id = zel_storage_subscribe (storage_id, ignore_event, NULL, &error);
  if (subscription_id == 0)
    {
      report_error (tool, error);
      g_error_free (error);
      return ZEL_STORAGE_TOOL_EXIT_FAILED;
    }
  int status = set_up (tool, storage_id);
  return finish_subscription (tool, subscription_id, status);
}

/* --- Command line -------------------------------------------------------- */

#define EXIT_STATUS_TEXT                                                   \
  "Exit status:\n"                                                         \
  "  0  success\n"                                                         \
  "  1  a request failed; the error is on stderr as\n"                     \
  "     'zel-storage: MESSAGE (DOMAIN CODE)'\n"                            \
  "  2  the command line was not understood\n"

typedef struct {
  const char *name;
  const char *parameters;
  const char *summary;
  int (*run) (Tool *tool, int argc, char **argv);
  gboolean has_hold;
} Command;

static const Command commands[] = {
  { "list", "", "List the storages that the storage manager knows, one id a line.", cmd_list,
    FALSE },
  { "status", "ID",
    "Print the four status words of storage ID (subscribing for the length of the call).",
    cmd_status, FALSE },
  { "watch", "ID...",
    "Subscribe to the storages and print their status: once on subscribing, then at each\n"
    "status event as it arrives (time, id, the four words), until SIGINT or SIGTERM.\n"
    "Then unsubscribe and exit.",
    cmd_watch, FALSE },
  { "setup", "ID",
    "Set storage ID up for this application and print its path and type, then release it.\n"
    "With --hold, keep it set up until SIGINT or SIGTERM.  The release is waited for;\n"
    "a second interruption stops waiting.",
    cmd_setup, TRUE },
};

static void
print_main_help (FILE *to)
{
  fprintf (to,
           "Usage:\n"
           "  " PROGRAM " COMMAND [--json] [ARGS...]\n\n"
           "The storages of the platform's storage manager.\n\n"
           "Commands:\n"
           "  list           list the storages that the storage manager knows\n"
           "  status ID      print the four status words of a storage\n"
           "  watch ID...    print the status events of storages until interrupted\n"
           "  setup ID       set a storage up, print its path, release it (--hold: on SIGINT)\n\n"
           "Options:\n"
           "  --json         one JSON object a line, for scripts\n"
           "  -h, --help     show help; '" PROGRAM " COMMAND --help' for a command\n\n"
           EXIT_STATUS_TEXT);
}

static int
run_command (Tool *tool, const Command *command, int argc, char **argv)
{
  gboolean help = FALSE;
  const GOptionEntry entries[] = {
    { "json", 0, 0, G_OPTION_ARG_NONE, &tool->json, "One JSON object a line, for scripts", NULL },
    { "help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help", NULL },
    { NULL, 0, 0, 0, NULL, NULL, NULL },
  };
  const GOptionEntry hold_entries[] = {
    { "hold", 0, 0, G_OPTION_ARG_NONE, &tool->hold, "Keep the storage set up until interrupted", NULL },
    { NULL, 0, 0, 0, NULL, NULL, NULL },
  };

  gchar *parameters = g_strdup_printf ("%s%s%s", command->name, *command->parameters ? " " : "",
                                       command->parameters);
  GOptionContext *context = g_option_context_new (parameters);
  g_free (parameters);
  /* GLib's own --help would write to stdout and exit the process. */
  g_option_context_set_help_enabled (context, FALSE);
  g_option_context_add_main_entries (context, entries, NULL);
  if (command->has_hold)
    g_option_context_add_main_entries (context, hold_entries, NULL);
  g_option_context_set_summary (context, command->summary);
  g_option_context_set_description (context, EXIT_STATUS_TEXT);

  /* The options are parsed from a copy that GLib may rearrange. */
  gchar **args = g_new0 (gchar *, argc + 2);
  args[0] = g_strdup (PROGRAM);
  for (int i = 0; i < argc; i++)
    args[i + 1] = g_strdup (argv[i]);

  int status;
  GError *error = NULL;
  if (!g_option_context_parse_strv (context, &args, &error))
    {
      report_usage (tool, error->message);
      g_error_free (error);
      status = ZEL_STORAGE_TOOL_EXIT_USAGE;
    }
  else if (help)
    {
      gchar *text = g_option_context_get_help (context, TRUE, NULL);
      fputs (text, tool->out);
      g_free (text);
      status = ZEL_STORAGE_TOOL_EXIT_OK;
    }
  else
    {
      /* A "--" that ended the options is left in place by GLib. */
      int first = 1;
      if (args[first] != NULL && g_str_equal (args[first], "--"))
        first++;
      status = command->run (tool, (int) g_strv_length (args + first), args + first);
    }
  g_strfreev (args);
  g_option_context_free (context);
  return status;
}

int
zel_storage_tool_run (int argc, char **argv, FILE *out, FILE *err)
{
  Tool *tool = g_atomic_rc_box_new0 (Tool);
  tool->out = out;
  tool->err = err;
  tool->loop = g_main_loop_new (NULL, FALSE);
  guint sigint = g_unix_signal_add (SIGINT, on_signal, tool);
  guint sigterm = g_unix_signal_add (SIGTERM, on_signal, tool);

  /* The command is the first argument that is not an option, so that
   * "--json list" works as well as "list --json". */
  int command_at = 1;
  while (command_at < argc && argv[command_at][0] == '-' && !g_str_equal (argv[command_at], "--"))
    command_at++;

  int status;
  const Command *command = NULL;
  if (command_at < argc)
    for (size_t i = 0; i < G_N_ELEMENTS (commands); i++)
      if (g_str_equal (argv[command_at], commands[i].name))
        command = &commands[i];

  if (command != NULL)
    {
      /* The options before the command go with the command's own. */
      GPtrArray *rest = g_ptr_array_new ();
      for (int i = 1; i < argc; i++)
        if (i != command_at)
          g_ptr_array_add (rest, argv[i]);
      tool->command = command->name;
      status = run_command (tool, command, (int) rest->len, (char **) rest->pdata);
      g_ptr_array_free (rest, TRUE);
    }
  else if (command_at >= argc && argc > 1
           && (g_str_equal (argv[1], "--help") || g_str_equal (argv[1], "-h")))
    {
      print_main_help (out);
      status = ZEL_STORAGE_TOOL_EXIT_OK;
    }
  else if (command_at >= argc)
    {
      report_usage (tool, "no command given");
      status = ZEL_STORAGE_TOOL_EXIT_USAGE;
    }
  else
    {
      gchar *message = g_strdup_printf ("unknown command '%s'", argv[command_at]);
      report_usage (tool, message);
      g_free (message);
      status = ZEL_STORAGE_TOOL_EXIT_USAGE;
    }

  fflush (out);
  fflush (err);
  g_source_remove (sigint);
  g_source_remove (sigterm);
  g_main_loop_unref (tool->loop);
  tool->loop = NULL;
  g_clear_error (&tool->setup.error);
  g_clear_error (&tool->release.error);
  tool->finished = TRUE;
  g_atomic_rc_box_release (tool);
  return status;
}
