/* What the commands of zel-storage share: the state of one run, the
 * messages that the storage manager's thread hands to the main loop, and
 * the library calls that several commands make. */
#ifndef ZEL_STORAGE_COMMANDS_H
#define ZEL_STORAGE_COMMANDS_H

#include "zel_cli.h"
#include "zel_storage.h"

G_BEGIN_DECLS

/* A setup or release request whose completion the main loop waits for. */
typedef struct {
  gboolean    done;
  ZELStorage *storage;  /* setup */
  GError     *error;
} Completion;

/* The options of record and probe. */
typedef struct {
  gdouble   list_interval;  /* seconds */
  gdouble   duration;       /* seconds; 0: until interrupted */
  gdouble   idle;           /* seconds without an event; 0: never */
  gchar    *output;         /* NULL or "-": the results */
  gboolean  raw_info;
  gchar    *storage;        /* probe: the storage it sets up */
  gint      rounds;
  gint      tries;
  gboolean  force;
  gboolean  dry_run;
  gboolean  yes;
  gchar    *app;
} RecordingOptions;

void recording_options_init  (RecordingOptions *options);
void recording_options_clear (RecordingOptions *options);

/* One run of the tool.  Reference-counted (g_atomic_rc_box): a message
 * from the storage manager's thread may come after the run ended. */
typedef struct {
  ZelCli      cli;  /* first, so that a handler's ZelCli is its Tool */
  gboolean    hold;
  gint        listing_interval;  /* monitor --interval, in milliseconds */
  GMainLoop  *loop;
  guint       interruptions;
  gboolean    patience_over;  /* the wait after an interruption is over */
  Completion  setup;
  Completion  release;
  /* Set when the run has ended: a message that comes later (a completion
   * that an interrupted wait gave up on) is dropped. */
  gboolean    finished;
  RecordingOptions recording;
} Tool;

static inline Tool *
tool_of (ZelCli *cli)
{
  return (Tool *) cli;
}

/* The commands, each in a file of its own. */
int handle_list   (ZelCli *cli, int argc, char **argv);
int handle_status (ZelCli *cli, int argc, char **argv);
int handle_watch  (ZelCli *cli, int argc, char **argv);
int handle_setup  (ZelCli *cli, int argc, char **argv);
int handle_record (ZelCli *cli, int argc, char **argv);
int handle_probe  (ZelCli *cli, int argc, char **argv);
#ifdef ZEL_STORAGE_TOOL_MONITOR
int handle_monitor (ZelCli *cli, int argc, char **argv);
#endif

/* --- Messages to the main loop (zel_storage_tool_message.c) ------------- */

/* The four status words of a subscribed storage. */
typedef struct {
  gboolean known;
  guint32  words[4];
} Status;

typedef struct _Message Message;

/* Runs on the main thread, unless the run has ended. */
typedef void (*MessageFunc) (Tool *tool, Message *message);

/* What a callback on the storage manager's thread hands to the main
 * thread.  It holds a reference to the tool. */
struct _Message {
  Tool        *tool;
  MessageFunc  deliver;
  gint64       time;        /* events */
  gchar       *storage_id;
  Status       status;
  ZELStorage  *storage;     /* completions */
  GError      *error;
  gint         posted;
};

Message *message_new   (Tool        *tool,
                        MessageFunc  deliver);
/* Hands @message over (transfer full); callable on any thread. */
void     message_post  (Message     *message);

/* How long a completion is waited for once the tool has been
 * interrupted: the bound within which a storage manager answers. */
#define INTERRUPTED_PATIENCE_MS 5000

typedef enum {
  WAIT_DONE,         /* the completion came */
  WAIT_INTERRUPTED,  /* a second interruption gave up on it */
  WAIT_TIMED_OUT     /* it did not come within INTERRUPTED_PATIENCE_MS of the first */
} WaitOutcome;

/* Runs the main loop until @completion is done or the tool gives up on it
 * after an interruption. */
WaitOutcome wait_for   (Tool        *tool,
                        Completion  *completion);

/* --- The simulator's service (zel_storage_tool_service.c) -------------- */

typedef struct _ServiceWatch ServiceWatch;

/* Notes on stderr, from the main loop, when the service that
 * ZEL_STORAGE_SIM_SERVICE names goes away and when it is back; NULL when
 * it names none, or none is there. */
ServiceWatch *service_watch_start (Tool         *tool);
void          service_watch_stop  (ServiceWatch *watch);

/* --- Library calls (zel_storage_tool_storage.c) ------------------------- */

/* The storage id that the argument @arg stands for (ids are printed
 * escaped, and typed back so); NULL after a usage error. */
gchar   *parse_storage_id     (Tool        *tool,
                               const char  *arg);

/* The body of a command of one storage id: checks the arguments and runs
 * @run with the id; returns its status, or that of the usage error. */
int      handle_one_storage   (ZelCli      *cli,
                               int          argc,
                               char       **argv,
                               int        (*run) (Tool *tool, const char *storage_id));

/* The storage ids, or NULL with *@failed set after reporting the error.
 * A failure to read the application's name is a warning. */
GList   *list_storages        (Tool        *tool,
                               gboolean    *failed);

/* Subscribes with @callback (NULL: events are not wanted); 0 after
 * reporting the error. */
guint    subscribe            (Tool                           *tool,
                               const char                     *storage_id,
                               ZELStorageSubscriptionCallback  callback,
                               gpointer                        user_data);

/* Ends a subscription and reports a failure; returns @status, or
 * ZEL_CLI_EXIT_FAILED when it failed. */
int      finish_subscription  (Tool        *tool,
                               guint        subscription_id,
                               int          status);

/* The words as read now: the storage's, which a later event may already
 * have changed.  Not known when a read failed (@error, may be NULL). */
Status   read_status          (const char  *storage_id,
                               GError     **error);

/* The "status" field of a result: the words, "unknown" / null when they
 * could not be read. */
ZelCliField status_field      (const char   *text,
                               const Status *status);

G_END_DECLS

#endif /* ZEL_STORAGE_COMMANDS_H */
