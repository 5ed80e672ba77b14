/* What the project's command-line programs share, so that they behave
 * alike: one command per word after the program's name, each with its own
 * --help; --json on every command; results on stdout, as text for a person
 * or one JSON object a line; messages and errors on stderr as
 * "PROGRAM: MESSAGE (DOMAIN CODE)"; exit status 0, 1 or 2.  Results that
 * cannot be written end the command with status 1, with the error on
 * stderr, or quietly when the results' reader has gone (a closed pipe).
 *
 * A program describes itself and its commands in a ZelCliProgram and calls
 * zel_cli_run(), which answers "help [COMMAND]", "--help", "version" and
 * "--version" itself, parses the command's options (those before the
 * command's name too, "--address ADDRESS" as well as "--address=ADDRESS")
 * and calls the command's handler with what is left.
 * Handlers print results with zel_cli_print(), never by hand, so that text
 * and JSON come from one list of fields and every string that came from
 * outside is escaped the same way in both.
 */
#ifndef ZEL_CLI_H
#define ZEL_CLI_H

#include <stdio.h>

#include <glib.h>

/* The end of a tool's help that every tool of the project shares: how
 * storage ids are escaped, and the exit statuses, errors being written as
 * "PROGRAM: MESSAGE (DOMAIN CODE)". */
#define ZEL_CLI_FOOTER(program)                                                 \
  "Storage ids that are not valid UTF-8, control characters and '%' are\n"     \
  "printed as %XX (the byte in hex), and read back so.\n"                      \
  "\n"                                                                         \
  "Exit status:\n"                                                             \
  "  0  success\n"                                                             \
  "  1  a request failed, or the results could not be written; the error\n"    \
  "     is on stderr as '" program ": MESSAGE (DOMAIN CODE)'\n"                \
  "  2  the command line was not understood\n"

G_BEGIN_DECLS

/* Exit statuses. */
typedef enum {
  ZEL_CLI_EXIT_OK = 0,      /* every request succeeded */
  ZEL_CLI_EXIT_FAILED = 1,  /* a request failed or the results could not be written;
                             * the error is on stderr */
  ZEL_CLI_EXIT_USAGE = 2    /* the command line was not understood */
} ZelCliExit;

typedef struct _ZelCli ZelCli;

/* Runs a command with the arguments after its name and its options, which
 * zel_cli_run() has removed; returns a ZelCliExit. */
typedef int (*ZelCliHandler) (ZelCli *cli,
                              int     argc,
                              char  **argv);

typedef struct {
  const char         *name;
  const char         *parameters;   /* the arguments in the usage line ("ID..."), or "" */
  const char         *summary;      /* one line, for the list of commands */
  const char         *description;  /* what --help says below the usage; NULL: the summary */
  const GOptionEntry *options;      /* the command's own, beside --json; NULL for none */
  ZelCliHandler       handle;
} ZelCliCommand;

typedef struct {
  const char          *name;         /* as on the command line: "zel-storage" */
  const char          *version;
  const char          *summary;      /* what the program is for, one line */
  const char          *footer;       /* the end of every help text: exit statuses, ... */
  const ZelCliCommand *commands;
  gsize                n_commands;
} ZelCliProgram;

/* One run of a program.  A program that needs state of its own embeds this
 * as the first member of its own structure. */
struct _ZelCli {
  const ZelCliProgram *program;
  const ZelCliCommand *command;  /* the command being run; NULL before it is known */
  FILE                *out;      /* results */
  FILE                *err;      /* messages and errors */
  gboolean             json;     /* --json was given */
  gboolean             out_failed;  /* a write to @out failed and was reported */
};

void     zel_cli_init        (ZelCli              *cli,
                              const ZelCliProgram *program,
                              FILE                *out,
                              FILE                *err);

/* Runs the command line @argv (argv[0] is the program) and returns the exit
 * status.  The handler's status becomes 1 when a result could not be
 * written, also one written after the handler returned.  It sets SIGPIPE
 * to be ignored, for the rest of the process, so that a closed pipe is
 * such a result rather than the end of the process. */
int      zel_cli_run         (ZelCli              *cli,
                              int                  argc,
                              char               **argv);

/* --- Messages on stderr ------------------------------------------------- */

/* "PROGRAM: MESSAGE (DOMAIN CODE)".  Bytes of the message that are not
 * valid UTF-8 and control characters are escaped as in results. */
void     zel_cli_error       (ZelCli              *cli,
                              const GError        *error);
/* "PROGRAM: warning: MESSAGE (DOMAIN CODE)", for a failure that does not
 * end the command. */
void     zel_cli_warning     (ZelCli              *cli,
                              const GError        *error);
/* "PROGRAM: MESSAGE", for a person watching: a state the command is in. */
void     zel_cli_message     (ZelCli              *cli,
                              const char          *format,
                              ...) G_GNUC_PRINTF (2, 3);
/* "PROGRAM: MESSAGE" and a hint to the command's --help; returns
 * ZEL_CLI_EXIT_USAGE. */
int      zel_cli_usage_error (ZelCli              *cli,
                              const char          *format,
                              ...) G_GNUC_PRINTF (2, 3);

/* --- Results on stdout ------------------------------------------------- */

typedef enum {
  ZEL_CLI_STRING,       /* v.string: bytes from outside, escaped; NULL is missing */
  ZEL_CLI_STRING_LIST,  /* v.list: a GList of such strings; the text has one a line
                         * and leaves the missing ones out, JSON has an array */
  ZEL_CLI_NUMBER,       /* v.number */
  ZEL_CLI_NUMBERS,      /* v.numbers: separated by spaces in the text, an array in JSON */
  ZEL_CLI_TIME          /* v.time, microseconds since the epoch: local time in the
                         * text, ISO 8601 UTC in JSON */
} ZelCliType;

/* One field of a result. */
typedef struct {
  const char *key;          /* the member's name in JSON; NULL: text only */
  const char *text;         /* the field's text, "%s" where the value goes; NULL:
                             * JSON only.  Without "%s" it is a literal. */
  ZelCliType  type;
  gboolean    missing;      /* the value is unknown: null in JSON, @missing_text in text */
  const char *missing_text; /* NULL: "unknown" */
  union {
    const char  *string;
    const GList *list;
    guint64      number;
    struct {
      const guint32 *values;
      gsize          n;
    } numbers;
    gint64       time;
  } v;
} ZelCliField;

/* Fields of the common kinds; the others are written out. */
#define ZEL_CLI_FIELD_STRING(key_, text_, string_) \
  { (key_), (text_), ZEL_CLI_STRING, FALSE, NULL, { .string = (string_) } }
#define ZEL_CLI_FIELD_LIST(key_, text_, list_) \
  { (key_), (text_), ZEL_CLI_STRING_LIST, FALSE, NULL, { .list = (list_) } }
#define ZEL_CLI_FIELD_TIME(key_, text_, time_) \
  { (key_), (text_), ZEL_CLI_TIME, FALSE, NULL, { .time = (time_) } }
/* Text that only the text form has. */
#define ZEL_CLI_FIELD_LITERAL(text_) \
  { NULL, (text_), ZEL_CLI_STRING, FALSE, NULL, { .string = NULL } }

/* Prints one result: a line of text made of the fields' texts in order, or
 * a JSON object of the fields that have a key.  A result without any text
 * (an empty list) prints no line.  The line is flushed at once, so that a
 * reader of a pipe sees each result when it happens.  Returns FALSE, after
 * reporting it once, when the output cannot be written; the command should
 * then end with ZEL_CLI_EXIT_FAILED. */
gboolean zel_cli_print       (ZelCli              *cli,
                              const ZelCliField   *fields,
                              gsize                n_fields);
#define zel_cli_print_fields(cli, fields) zel_cli_print ((cli), (fields), G_N_ELEMENTS (fields))

/* For a command that runs until interrupted and writes only now and then
 * (a watch): a source in the thread-default main context that is ready
 * when the results go to a pipe whose reader has gone, long before the
 * next write would find it out.  It marks the results as not written, as
 * that write would (quietly), and calls @on_gone.  NULL when the results
 * go to anything but a pipe.  The caller destroys and unrefs it. */
GSource *zel_cli_reader_gone_source (ZelCli      *cli,
                                     GSourceFunc  on_gone,
                                     gpointer     user_data);

/* --- Escaping of outside bytes ----------------------------------------- */

/* Strings that come from outside (storage ids, paths, messages) may be
 * any bytes.  Results escape them so that every line is valid UTF-8 and
 * safe on a terminal, and the escaped form is what the user types back:
 * each byte that is not part of a valid UTF-8 character, each control
 * character (U+0000 to U+001F, U+007F to U+009F, byte by byte) and the
 * escape character '%' itself becomes "%XX", its value in upper-case hex.
 * Everything else stands as it is. */
void     zel_cli_escape      (GString             *out,
                              const char          *s);
/* The bytes that @s stands for: "%XX" (either case) is the byte XX.  A
 * '%' without two hex digits after it, or "%00", is an error
 * (G_OPTION_ERROR_BAD_VALUE).  Returns a new string or NULL. */
char    *zel_cli_unescape    (const char          *s,
                              GError             **error);
/* Appends @s, bytes from outside, escaped as above and quoted as a JSON
 * string, as the results' JSON has it; NULL is null. */
void     zel_cli_append_json_string (GString      *out,
                                     const char   *s);

/* --- Interruptions ------------------------------------------------------ */

typedef struct _ZelCliSignals ZelCliSignals;

/* Takes over SIGINT and SIGTERM until zel_cli_signals_stop(): each one
 * calls @on_signal in @context (NULL: GLib's global default context), in
 * the thread that runs it.  They are received on a thread of their own, so
 * that a main loop that is stuck in a call that does not return cannot
 * keep the program from ending: if the program has not stopped watching
 * within @grace_ms of the second signal, the signal thread prints
 * @stuck_message and ends the process with ZEL_CLI_EXIT_FAILED at once
 * (no atexit handler, no flush).  Meanwhile the calling thread, and the
 * threads it starts, block both signals, so that they reach the signal
 * thread; zel_cli_signals_stop() gives the caller its mask back.  For
 * tests, ZEL_STORAGE_TEST_SIGNALS_FD may name a descriptor that learns
 * when the handlers are in place and each signal has been counted (see
 * zel_cli_signals.c). */
ZelCliSignals *zel_cli_signals_start (ZelCli       *cli,
                                      GMainContext *context,
                                      GSourceFunc   on_signal,
                                      gpointer      user_data,
                                      guint         grace_ms,
                                      const char   *stuck_message);
void           zel_cli_signals_stop  (ZelCliSignals *signals);

G_END_DECLS

#endif /* ZEL_CLI_H */
