/* A program's command line: the choice of the command, help and version,
 * the options, messages on stderr and the check that the results were
 * written. */
#include "zel_cli.h"
#include "zel_cli_private.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <gio/gio.h>
#include <glib-unix.h>

void
zel_cli_init (ZelCli *cli, const ZelCliProgram *program, FILE *out, FILE *err)
{
  memset (cli, 0, sizeof *cli);
  cli->program = program;
  cli->out = out;
  cli->err = err;
}

/* --- Messages ------------------------------------------------------------ */

static void
print_message (ZelCli *cli, const char *label, const char *message, const GError *error)
{
  GString *line = g_string_new (cli->program->name);
  g_string_append (line, ": ");
  g_string_append (line, label);
  zel_cli_escape_message (line, message);
  if (error != NULL)
    g_string_append_printf (line, " (%s %d)", g_quark_to_string (error->domain), error->code);
  g_string_append_c (line, '\n');
  /* Nothing is left to tell of a failure to write to stderr. */
  fputs (line->str, cli->err);
  fflush (cli->err);
  g_string_free (line, TRUE);
}

void
zel_cli_error (ZelCli *cli, const GError *error)
{
  print_message (cli, "", error->message, error);
}

void
zel_cli_warning (ZelCli *cli, const GError *error)
{
  print_message (cli, "warning: ", error->message, error);
}

static void
print_formatted (ZelCli *cli, const char *format, va_list args)
{
  gchar *message = g_strdup_vprintf (format, args);
  print_message (cli, "", message, NULL);
  g_free (message);
}

void
zel_cli_message (ZelCli *cli, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  print_formatted (cli, format, args);
  va_end (args);
}

int
zel_cli_usage_error (ZelCli *cli, const char *format, ...)
{
  const char *command = cli->command != NULL ? cli->command->name : NULL;
  va_list args;
  va_start (args, format);
  print_formatted (cli, format, args);
  va_end (args);
  fprintf (cli->err, "Try '%s%s%s --help'.\n", cli->program->name, command != NULL ? " " : "",
           command != NULL ? command : "");
  fflush (cli->err);
  return ZEL_CLI_EXIT_USAGE;
}

/* --- Results ------------------------------------------------------------- */

static void
report_write_error (ZelCli *cli, int saved_errno)
{
  if (cli->out_failed)
    return;
  cli->out_failed = TRUE;
  /* The reader of a pipe has gone (as after "| head -1"): nobody is left
   * to tell, and a shell's pipeline says nothing of it either. */
  if (saved_errno == EPIPE)
    return;
  GError *error = g_error_new (G_IO_ERROR, g_io_error_from_errno (saved_errno),
                               "Could not write to standard output: %s", g_strerror (saved_errno));
  zel_cli_error (cli, error);
  g_error_free (error);
}

/* Flushes the results; returns whether everything written so far got out. */
static gboolean
flush_out (ZelCli *cli)
{
  errno = 0;
  if (fflush (cli->out) != 0 || ferror (cli->out))
    {
      /* An error flag set by an earlier write leaves no errno behind. */
      report_write_error (cli, errno != 0 ? errno : EIO);
      return FALSE;
    }
  return !cli->out_failed;
}

gboolean
zel_cli_write (ZelCli *cli, const char *text)
{
  if (cli->out_failed)
    return FALSE;
  fputs (text, cli->out);
  return flush_out (cli);
}

typedef struct {
  ZelCli      *cli;
  GSourceFunc  on_gone;
  gpointer     user_data;
} ReaderGone;

static gboolean
reader_gone (gint fd, GIOCondition condition, gpointer data)
{
  (void) fd;
  (void) condition;
  ReaderGone *gone = data;
  gone->cli->out_failed = TRUE;
  gone->on_gone (gone->user_data);
  return G_SOURCE_REMOVE;
}

GSource *
zel_cli_reader_gone_source (ZelCli *cli, GSourceFunc on_gone, gpointer user_data)
{
  struct stat st;
  int fd = fileno (cli->out);
  if (fd < 0 || fstat (fd, &st) != 0 || !S_ISFIFO (st.st_mode))
    return NULL;
  /* The write end of a pipe without a reader polls as an error. */
  GSource *source = g_unix_fd_source_new (fd, G_IO_ERR);
  ReaderGone *gone = g_new (ReaderGone, 1);
  *gone = (ReaderGone) { cli, on_gone, user_data };
  g_source_set_callback (source, G_SOURCE_FUNC (reader_gone), gone, g_free);
  g_source_attach (source, g_main_context_get_thread_default ());
  return source;
}

/* --- Help ---------------------------------------------------------------- */

#define HELP_WORD    "help"
#define VERSION_WORD "version"

#define JSON_DESCRIPTION "One JSON object a line, for scripts"

static int handle_help    (ZelCli *cli, int argc, char **argv);
static int handle_version (ZelCli *cli, int argc, char **argv);

/* The commands that every program has, after its own. */
static const ZelCliCommand builtin_commands[] = {
  { HELP_WORD, "[COMMAND]", "Print this help, or a command's",
    "Print the program's help, or the help of COMMAND (as 'COMMAND --help' does).", NULL,
    handle_help },
  { VERSION_WORD, "", "Print the version", "Print the program's name and version.", NULL,
    handle_version },
};

/* The usage line's head of @command: its name and parameters. */
static gchar *
command_head (const ZelCliCommand *command)
{
  return g_strdup_printf ("%s%s%s", command->name, *command->parameters ? " " : "",
                          command->parameters);
}

static int
print_main_help (ZelCli *cli)
{
  const ZelCliProgram *program = cli->program;
  GString *text = g_string_new (NULL);
  g_string_append_printf (text, "Usage:\n  %s COMMAND [OPTION…] [ARGS…]\n\n%s\n\nCommands:\n",
                          program->name, program->summary);

  /* The names with their parameters, in one column. */
  gsize n = program->n_commands + G_N_ELEMENTS (builtin_commands);
  const ZelCliCommand **listed = g_new0 (const ZelCliCommand *, n);
  gchar **heads = g_new0 (gchar *, n + 1);
  int width = 0;
  for (gsize i = 0; i < n; i++)
    {
      listed[i] = i < program->n_commands ? &program->commands[i]
                                          : &builtin_commands[i - program->n_commands];
      heads[i] = command_head (listed[i]);
      width = MAX (width, (int) strlen (heads[i]));
    }
  for (gsize i = 0; i < n; i++)
    g_string_append_printf (text, "  %-*s  %s\n", width, heads[i], listed[i]->summary);
  g_strfreev (heads);
  g_free (listed);

  g_string_append_printf (text,
                          "\nOptions:\n"
                          "  --json      %s\n"
                          "  -h, --help  Show help; '%s help COMMAND' for a command's\n"
                          "  --version   Print the version\n\n%s",
                          JSON_DESCRIPTION, program->name, program->footer);
  gboolean written = zel_cli_write (cli, text->str);
  g_string_free (text, TRUE);
  return written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

static int
print_version (ZelCli *cli)
{
  gchar *text = g_strdup_printf ("%s %s\n", cli->program->name, cli->program->version);
  gboolean written = zel_cli_write (cli, text);
  g_free (text);
  return written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

static const ZelCliCommand *
find_command (const ZelCliProgram *program, const char *name)
{
  for (gsize i = 0; i < program->n_commands; i++)
    if (g_str_equal (name, program->commands[i].name))
      return &program->commands[i];
  for (gsize i = 0; i < G_N_ELEMENTS (builtin_commands); i++)
    if (g_str_equal (name, builtin_commands[i].name))
      return &builtin_commands[i];
  return NULL;
}

/* --- Options ------------------------------------------------------------- */

/* The options of @command, with --json and --help, which @help receives. */
static GOptionContext *
command_context (ZelCli *cli, const ZelCliCommand *command, gboolean *help)
{
  const GOptionEntry common_entries[] = {
    { "json", 0, 0, G_OPTION_ARG_NONE, &cli->json, JSON_DESCRIPTION, NULL },
    { "help", 'h', 0, G_OPTION_ARG_NONE, help, "Show this help", NULL },
    G_OPTION_ENTRY_NULL
  };
  gchar *parameters = command_head (command);
  GOptionContext *context = g_option_context_new (parameters);
  g_free (parameters);
  /* GLib's own --help would write to stdout and exit the process. */
  g_option_context_set_help_enabled (context, FALSE);
  g_option_context_add_main_entries (context, common_entries, NULL);
  if (command->options != NULL)
    g_option_context_add_main_entries (context, command->options, NULL);
  g_option_context_set_summary (context, command->description != NULL ? command->description
                                                                      : command->summary);
  g_option_context_set_description (context, cli->program->footer);
  return context;
}

static int
print_command_help (ZelCli *cli, GOptionContext *context)
{
  gchar *text = g_option_context_get_help (context, TRUE, NULL);
  gboolean written = zel_cli_write (cli, text);
  g_free (text);
  return written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

static int
show_command_help (ZelCli *cli, const ZelCliCommand *command)
{
  gboolean help = FALSE;
  GOptionContext *context = command_context (cli, command, &help);
  int status = print_command_help (cli, context);
  g_option_context_free (context);
  return status;
}

/* Parses the options of @argv (without the program and the command's name)
 * and runs the command with the arguments that are left. */
static int
run_command (ZelCli *cli, const ZelCliCommand *command, int argc, char **argv)
{
  gboolean help = FALSE;
  GOptionContext *context = command_context (cli, command, &help);

  /* The options are parsed from a copy that GLib may rearrange. */
  gchar **args = g_new0 (gchar *, argc + 2);
  args[0] = g_strdup (cli->program->name);
  for (int i = 0; i < argc; i++)
    args[i + 1] = g_strdup (argv[i]);

  int status;
  GError *error = NULL;
  if (!g_option_context_parse_strv (context, &args, &error))
    {
      status = zel_cli_usage_error (cli, "%s", error->message);
      g_error_free (error);
    }
  else if (help)
    status = print_command_help (cli, context);
  else
    {
      /* A "--" that ended the options is left in place by GLib. */
      int first = 1;
      if (args[first] != NULL && g_str_equal (args[first], "--"))
        first++;
      status = command->handle (cli, (int) g_strv_length (args + first), args + first);
    }
  g_strfreev (args);
  g_option_context_free (context);
  return status;
}

/* "help" and "help COMMAND". */
static int
handle_help (ZelCli *cli, int argc, char **argv)
{
  if (argc == 0)
    return print_main_help (cli);
  const ZelCliCommand *command = find_command (cli->program, argv[0]);
  if (argc > 1)
    return zel_cli_usage_error (cli, HELP_WORD " takes at most one command");
  if (command == NULL)
    return zel_cli_usage_error (cli, "unknown command '%s'", argv[0]);
  return show_command_help (cli, command);
}

static int
handle_version (ZelCli *cli, int argc, char **argv)
{
  (void) argv;
  if (argc != 0)
    return zel_cli_usage_error (cli, VERSION_WORD " takes no arguments");
  return print_version (cli);
}

/* The option of some command that @name ("--address", "-x") names.  The
 * command is not known yet when the options before it are read, so every
 * command's options count: a name means one thing in all of them. */
static const GOptionEntry *
find_option (const ZelCliProgram *program, const char *name)
{
  for (gsize i = 0; i < program->n_commands; i++)
    for (const GOptionEntry *entry = program->commands[i].options;
         entry != NULL && entry->long_name != NULL; entry++)
      if ((g_str_has_prefix (name, "--") && g_str_equal (name + 2, entry->long_name))
          || (entry->short_name != 0 && name[0] == '-' && name[1] == entry->short_name
              && name[2] == '\0'))
        return entry;
  return NULL;
}

/* Whether @arg, an option before the command's name, takes its value in
 * the next argument ("--address ADDRESS"; "--address=ADDRESS" carries its
 * own). */
static gboolean
takes_next_argument (const ZelCliProgram *program, const char *arg)
{
  const GOptionEntry *entry = find_option (program, arg);
  return entry != NULL && entry->arg != G_OPTION_ARG_NONE;
}

/* Whether @arg is an option that some command, or the program, knows. */
static gboolean
is_known_option (const ZelCliProgram *program, const char *arg)
{
  const char *const common[] = { "--json", "--help", "-h", "--version" };
  gchar *name = g_strndup (arg, strcspn (arg, "="));
  gboolean known = find_option (program, name) != NULL;
  for (gsize i = 0; i < G_N_ELEMENTS (common) && !known; i++)
    known = g_str_equal (name, common[i]);
  g_free (name);
  return known;
}

static int
dispatch (ZelCli *cli, int argc, char **argv)
{
  /* The command is the first argument that is neither an option nor the
   * value of one, so that "--json list" works as well as "list --json". */
  int command_at = 1;
  while (command_at < argc && argv[command_at][0] == '-' && !g_str_equal (argv[command_at], "--"))
    {
      if (takes_next_argument (cli->program, argv[command_at]) && command_at + 1 < argc)
        command_at++;
      command_at++;
    }

  if (command_at >= argc)
    {
      for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-' && !is_known_option (cli->program, argv[i]))
          return zel_cli_usage_error (cli, "Unknown option %s", argv[i]);
      for (int i = 1; i < argc; i++)
        if (g_str_equal (argv[i], "--version"))
          return print_version (cli);
      for (int i = 1; i < argc; i++)
        if (g_str_equal (argv[i], "--help") || g_str_equal (argv[i], "-h"))
          return print_main_help (cli);
      return zel_cli_usage_error (cli, "no command given");
    }

  const char *name = argv[command_at];
  /* The arguments without the program, its name and the options before
   * it, which go with the command's own. */
  GPtrArray *rest = g_ptr_array_new ();
  for (int i = 1; i < argc; i++)
    if (i != command_at)
      g_ptr_array_add (rest, argv[i]);
  int n_rest = (int) rest->len;
  char **rest_argv = (char **) rest->pdata;

  int status;
  const ZelCliCommand *command = find_command (cli->program, name);
  if (command != NULL)
    {
      cli->command = command;
      status = run_command (cli, command, n_rest, rest_argv);
    }
  else
    status = zel_cli_usage_error (cli, "unknown command '%s'", name);
  g_ptr_array_free (rest, TRUE);
  return status;
}

int
zel_cli_run (ZelCli *cli, int argc, char **argv)
{
  /* The usage lines of GLib's option help name the program by it. */
  if (g_strcmp0 (g_get_prgname (), cli->program->name) != 0)
    g_set_prgname (cli->program->name);

  /* A reader that has gone makes a write fail with EPIPE, which the
   * command meets as any other failure to write its results (and a setup
   * is released all the same), rather than ending the process by SIGPIPE
   * in the middle of whatever it was doing.  For good, as GDBus does: its
   * worker ignores SIGPIPE once, when it starts, and putting the default
   * back afterwards would undo that for the rest of the process. */
  signal (SIGPIPE, SIG_IGN);

  int status = dispatch (cli, argc, argv);

  /* A result written around zel_cli_print() still counts. */
  if (!flush_out (cli) && status == ZEL_CLI_EXIT_OK)
    status = ZEL_CLI_EXIT_FAILED;
  fflush (cli->err);
  return status;
}
