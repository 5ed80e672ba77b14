/* What the commands of zel-storage-sim share: the state of one run, the
 * connection to the service and its calls, and the storages as the
 * service shows them. */
#ifndef ZEL_STORAGE_SIM_COMMANDS_H
#define ZEL_STORAGE_SIM_COMMANDS_H

#include "sim_names.h"
#include "zel_cli.h"

#include <gio/gio.h>

G_BEGIN_DECLS

/* One run of the program.  The option members are the commands' own;
 * play runs its steps through the same table, resetting them between. */
typedef struct {
  ZelCli           cli;  /* first, so that a handler's ZelCli is its SimTool */
  /* every command but serve: the service to control */
  gchar           *address;
  /* serve */
  gchar           *config;
  gchar           *root;
  gchar           *bus;
  /* run, beside --config and --root */
  gchar           *scenario;
  /* add */
  gint             kind;
  gchar           *storage_root;
  gchar           *medium;
  /* fail */
  gint             count;
  gchar           *message;

  GDBusConnection *connection;
  gboolean         on_bus;
  gchar           *address_in_use;  /* the address connected to */
  /* play checks its steps before it runs them: the handlers parse their
   * arguments and call nothing. */
  gboolean         checking;
  GMainLoop       *loop;
  guint            interruptions;
  /* play of a recording */
  gdouble          speed;
  gdouble          from;
  gdouble          until;   /* 0: to the end */
  gboolean         loop_play;
  /* serve --like */
  gboolean         like;
} SimTool;

static inline SimTool *
sim_tool_of (ZelCli *cli)
{
  return (SimTool *) cli;
}

/* Puts the commands' options back to their defaults. */
void         sim_tool_reset_options (SimTool     *tool);

/* The commands, each group in a file of its own. */
int handle_serve  (ZelCli *cli, int argc, char **argv);
int handle_show   (ZelCli *cli, int argc, char **argv);
int handle_add    (ZelCli *cli, int argc, char **argv);
int handle_remove (ZelCli *cli, int argc, char **argv);
int handle_set    (ZelCli *cli, int argc, char **argv);
int handle_insert (ZelCli *cli, int argc, char **argv);
int handle_eject  (ZelCli *cli, int argc, char **argv);
int handle_emit   (ZelCli *cli, int argc, char **argv);
int handle_fail   (ZelCli *cli, int argc, char **argv);
int handle_delay  (ZelCli *cli, int argc, char **argv);
int handle_play   (ZelCli *cli, int argc, char **argv);
int handle_run    (ZelCli *cli, int argc, char **argv);

/* Reads and checks the scenario file @path as play does, running
 * nothing; FALSE after reporting what is wrong. */
gboolean     sim_check_scenario     (SimTool     *tool,
                                     const char  *path);

int handle_scenario (ZelCli *cli, int argc, char **argv);

/* play's interruptions (SIGINT, SIGTERM: the loop ends) and its waits
 * until @at_us of the monotonic clock, FALSE if interrupted
 * (zel_storage_sim_play.c). */
gboolean sim_play_on_signal  (gpointer     user_data);
gboolean sim_play_wait_until (SimTool     *tool,
                              gint64       at_us);

/* play FILE of a recording (zel_storage_sim_replay.c): sets *@handled and
 * returns the exit status when @path holds a recording (or a FIFO, which
 * cannot be peeked back); leaves a scenario to play. */
int sim_play_recording (SimTool *tool, const char *path, gboolean *handled);

/* --- The service (zel_storage_sim_service.c) ----------------------------- */

/* Calls @method of the control interface, connecting first if need be;
 * NULL after reporting the error.  @args is consumed.  The reply's type is
 * the interface's (the code gdbus-codegen generates from its XML
 * describes it), as are the types that sim_in_type() and sim_out_type()
 * give of @method's argument @index. */
GVariant    *sim_call               (SimTool     *tool,
                                     const char  *method,
                                     GVariant    *args);
const GVariantType *sim_in_type     (const char  *method,
                                     gsize        index);
const GVariantType *sim_out_type    (const char  *method,
                                     gsize        index);

/* The tuple of the values up to NULL (each consumed if floating): a
 * call's arguments or a record. */
GVariant    *sim_args               (GVariant    *first,
                                     ...) G_GNUC_NULL_TERMINATED;
/* The member @index of the tuple @value, a number or a string (borrowed
 * from @value). */
guint32      sim_uint_at            (GVariant    *value,
                                     gsize        index);
const gchar *sim_text_at            (GVariant    *value,
                                     gsize        index);

/* Reports @error and frees it; returns ZEL_CLI_EXIT_FAILED. */
int          sim_fail               (SimTool     *tool,
                                     GError      *error);

/* An ay of @text's bytes, without a terminating NUL. */
GVariant    *sim_bytes              (const char  *text);
/* The bytes of an ay, as a string. */
gchar       *sim_string_of          (GVariant    *bytes);

/* The storage id that the argument @arg stands for (ids are printed
 * escaped, and typed back so); NULL after a usage error. */
gchar       *sim_parse_id           (SimTool     *tool,
                                     const char  *arg);

/* --- Storages (zel_storage_sim_storages.c) ------------------------------- */


/* A storage's flags as the service takes them, flag_a first; and changes
 * of @n flags by name, as SetFlags takes them (zel_storage_sim_service.c). */
GVariant    *sim_flags_value        (const guint32      *flags);
GVariant    *sim_flag_changes       (const char *const  *names,
                                     const guint32      *values,
                                     gsize               n);

typedef struct {
  gchar   *id;
  guint32  kind;
  guint32  flags[SIM_N_FLAGS];
  gchar   *root;     /* NULL: the service's */
  gchar   *info_id;  /* NULL: its own */
} SimStorage;

void         sim_storage_clear      (SimStorage  *storage);

/* Every page of Show, as one (aya(ayu(uuuuu)ay(bay))a(usay)a(sayayay)a(sus));
 * NULL after reporting the error. */
GVariant    *sim_show_all           (SimTool     *tool);
/* The storage @id as the service shows it now; FALSE after reporting that
 * there is none or that the call failed. */
gboolean     sim_find_storage       (SimTool     *tool,
                                     const char  *id,
                                     SimStorage  *storage);
/* Flags by name, as FLAG=VALUE arguments give them. */
typedef struct {
  const char *names[SIM_N_FLAGS];
  guint32     values[SIM_N_FLAGS];
  gsize       n;
} SimFlagChanges;

/* Reads @argc arguments FLAG=VALUE, each flag once; FALSE after a usage
 * error. */
gboolean     sim_parse_flags        (SimTool        *tool,
                                     int             argc,
                                     char          **argv,
                                     SimFlagChanges *changes);

G_END_DECLS

#endif /* ZEL_STORAGE_SIM_COMMANDS_H */
