/* What the commands of zel-storage share: the state of one run and the
 * library calls that several commands make. */
#ifndef ZEL_STORAGE_COMMANDS_H
#define ZEL_STORAGE_COMMANDS_H

#include "zel_cli.h"
#include "zel_storage.h"
#include "zel_storage_glib.h"

G_BEGIN_DECLS

/* A setup or release request whose completion the main loop waits for. */
typedef struct {
  gboolean         done;
  ZelStorageMount *mount;  /* setup */
  GError          *error;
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

/* One run of the tool. */
typedef struct {
  ZelCli      cli;  /* first, so that a handler's ZelCli is its Tool */
  gboolean    hold;
  gint        listing_interval;  /* monitor --interval, in milliseconds */
  GMainLoop  *loop;
  guint       interruptions;
  gboolean    patience_over;  /* the wait after an interruption is over */
  Completion  setup;
  Completion  release;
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
int handle_monitor (ZelCli *cli, int argc, char **argv);

/* The four status words of a storage. */
typedef struct {
  gboolean known;
  guint32  words[4];
} Status;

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

/* The storage ids, as the storage manager lists them (an id may be
 * NULL), or NULL with *@failed set after reporting the error.  A failure
 * to read the application's name is a warning. */
GList   *list_storages        (Tool        *tool,
                               gboolean    *failed);

/* Starts @monitor's watch of the storage; FALSE after reporting the
 * error. */
gboolean watch_storage        (Tool              *tool,
                               ZelStorageMonitor *monitor,
                               const char        *storage_id);

/* Says once, before the first call to the storage manager, where the
 * storage manager runs when that is worth a note. */
void     note_where_it_runs   (Tool        *tool);

/* The words as the latest status event of a watched (or subscribed)
 * storage left them.  Not known when a read failed (@error, may be
 * NULL). */
Status   read_status          (ZelStorageMonitor *monitor,
                               const char        *storage_id,
                               GError           **error);

/* The "status" field of a result: the words, "unknown" / null when they
 * could not be read. */
ZelCliField status_field      (const char   *text,
                               const Status *status);

G_END_DECLS

#endif /* ZEL_STORAGE_COMMANDS_H */
