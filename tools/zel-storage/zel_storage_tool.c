/* zel-storage: list, inspect, watch and set up the storages of the platform's
 * storage manager from a shell.  The command table and the options; each
 * command lives in a file of its own (zel_storage_tool_COMMAND.c).
 *
 * The tool stands on libzelstorage-glib: status, watch and monitor see the
 * storages through its monitor, whose signals come in this program's main
 * loop, and setup through its setup and its mount's release.  list calls
 * libzelstorage itself, for what the monitor's list does not show (see
 * its file), and record and probe call the platform's storage-manager
 * client, which they measure.  Only public
 * interfaces, so the tool runs the same against the host simulator and
 * against a device's storage manager.
 */
#include "zel_storage_tool.h"

#include "zel_storage_commands.h"

#ifndef ZEL_STORAGE_VERSION
#error "ZEL_STORAGE_VERSION is defined by the build"
#endif

/* After a second interruption, how long the tool may take to end before
 * it is taken to be stuck in the storage manager. */
#define STUCK_GRACE_MS 2000

/* An array with static storage can only be initialised from a string literal, so the macro has to
   expand to one. The program name given here appears again in the program description below, and
   the two have to agree. */
static const char footer[] = ZEL_CLI_FOOTER ("zel-storage");

/* Turns an interruption into state that the waiting code can test. wait_for() runs the loop again
   after each quit and reads the count: at 1 it starts the patience timer, at 2 it gives up with
   WAIT_INTERRUPTED. Handlers that just run the loop until interrupted, such as monitor's, go on to
   their clean-up when it quits. */
static gboolean
on_signal (gpointer user_data)
{
  Tool *tool = user_data;
  /* Counted before the quit, so that whoever g_main_loop_run() returns to already sees the new
     number. */
  tool->interruptions++;
  g_main_loop_quit (tool->loop);
  /* Keeps the callback installed; without this a second interruption would never be counted. */
  return G_SOURCE_CONTINUE;
}

/* Builds the option tables around one Tool, lets the command line fill it and run the chosen
   handler, then takes everything down. The option entries hold addresses inside the Tool, so it
   has to exist before the tables and outlive the run. */
int
zel_storage_tool_run (int argc, char **argv, FILE *out, FILE *err)
{
  /* Zeroed, so the interruption count starts at 0 and both completions start as not done. */
  Tool *tool = g_new0 (Tool, 1);

  /* The tables are locals rather than static constants because they hold addresses within a Tool
     allocated at run time. */
  const GOptionEntry setup_entries[] = {
    { "hold", 0, 0, G_OPTION_ARG_NONE, &tool->hold, "Keep the storage set up until interrupted",
      NULL },
    G_OPTION_ENTRY_NULL
  };
  /* The default has to be in place before parsing, since GLib leaves the variable of an absent
     option alone. With --interval 250 it becomes 250; with --interval 0 handle_monitor() answers
     with a usage error before it lists anything. The 1000 in the help text below is typed
     separately. */
  tool->listing_interval = 1000;
  const GOptionEntry monitor_entries[] = {
    { "interval", 0, 0, G_OPTION_ARG_INT, &tool->listing_interval,
      "List the storages every MS milliseconds (1000)", "MS" },
    G_OPTION_ENTRY_NULL
  };
  /* Has to come before the options are parsed, or it would overwrite what the user gave. */
  recording_options_init (&tool->recording);
  RecordingOptions *rec = &tool->recording;
  /* Shares its fields with the probe command's table: --probe here and --storage there both fill
     rec->storage, so the probe code finds the id in one place whichever command runs. There is no
     --app or --dry-run here, so for record those two fields keep their initial values. */
  const GOptionEntry record_entries[] = {
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &rec->output, "Write the recording to FILE (default: stdout)", "FILE" },
    { "duration", 0, 0, G_OPTION_ARG_DOUBLE, &rec->duration, "End after S seconds", "S" },
    { "idle", 0, 0, G_OPTION_ARG_DOUBLE, &rec->idle, "End after S seconds without an event", "S" },
    { "list-interval", 0, 0, G_OPTION_ARG_DOUBLE, &rec->list_interval,
      "List the storages again every S seconds (default 1)", "S" },
    { "raw-info", 0, 0, G_OPTION_ARG_NONE, &rec->raw_info,
      "Add each info's 64 bytes in hex (they may hold pointers' values)", NULL },
    { "probe", 0, 0, G_OPTION_ARG_STRING, &rec->storage,
      "Probe storage ID first (as the probe command does) and record its answers", "ID" },
    { "force", 0, 0, G_OPTION_ARG_NONE, &rec->force,
      "With --probe: a storage of kind 0 or one in use all the same", NULL },
    { "yes", 'y', 0, G_OPTION_ARG_NONE, &rec->yes, "With --probe: do not ask on a terminal", NULL },
    { "rounds", 0, 0, G_OPTION_ARG_INT, &rec->rounds, "With --probe: as the probe's", "N" },
    { "tries", 0, 0, G_OPTION_ARG_INT, &rec->tries, "With --probe: as the probe's", "N" },
    G_OPTION_ENTRY_NULL
  };
  /* The output is a FILENAME argument, which GLib leaves in the encoding of file names, while the
     STRING arguments are converted to UTF-8. */
  const GOptionEntry probe_entries[] = {
    { "storage", 0, 0, G_OPTION_ARG_STRING, &rec->storage, "The storage to set up and release", "ID" },
    { "rounds", 0, 0, G_OPTION_ARG_INT, &rec->rounds, "Setups and releases timed (default 5)", "N" },
    { "tries", 0, 0, G_OPTION_ARG_INT, &rec->tries,
      "Tries of each point that may or may not show (default 20)", "N" },
    { "app", 0, 0, G_OPTION_ARG_STRING, &rec->app,
      "The application name to use (default: zel-storage-probe, no package's)", "NAME" },
    { "force", 0, 0, G_OPTION_ARG_NONE, &rec->force,
      "Probe a storage of kind 0 or one in use all the same", NULL },
    { "dry-run", 0, 0, G_OPTION_ARG_NONE, &rec->dry_run, "Print the plan and do nothing", NULL },
    { "yes", 'y', 0, G_OPTION_ARG_NONE, &rec->yes, "Do not ask on a terminal", NULL },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &rec->output,
      "Write the answers to FILE (default: stdout)", "FILE" },
    G_OPTION_ENTRY_NULL
  };
  /* Each entry ties a name and its help to an option table, NULL where the command has no options
     of its own, and to the handler. The number of commands is taken from the array, so a new entry
     needs no count changed. */
  const ZelCliCommand commands[] = {
    { "list", "", "List the storages that the storage manager knows",
      "List the storages that the storage manager knows, one id a line.", NULL, handle_list },
    { "status", "ID", "Print the four status words of a storage",
      "Print the four status words of storage ID (subscribing for the length of the call).",
      NULL, handle_status },
    { "watch", "ID...", "Print the status of storages at each event until interrupted",
      "Subscribe to the storages and print their status words: once on subscribing, then\n"
      "at each status event as it arrives (time, id, the four words as read after the\n"
      "event), until SIGINT or SIGTERM.  Then unsubscribe and exit.",
      NULL, handle_watch },
    { "setup", "ID", "Set a storage up, print its path and type, release it",
      "Set storage ID up for this application and print its path and type, then release it.\n"
      "With --hold, keep it set up until SIGINT or SIGTERM.  The release is waited for;\n"
      "a second interruption stops waiting, and so does the end of 5 s after the first.",
      setup_entries, handle_setup },
    { "monitor", "", "Print every storage that appears, changes or vanishes until interrupted",
      "Print every storage: those there at the start and those that appear later, each when\n"
      "it appears (subscribing it, with its status words), at each of its status events,\n"
      "and when it vanishes (ending its subscription), until SIGINT or SIGTERM.  The\n"
      "storages are listed again every --interval milliseconds to see them come and go.",
      monitor_entries, handle_monitor },
    { "record", "", "Record what the storage manager does, as JSON Lines",
      "Subscribe to every storage the storage manager lists, calling its client directly,\n"
      "and write one JSON line per fact (docs/recording-format.md): a header, the\n"
      "storages, each status event with its time and thread, the storages that appear\n"
      "or vanish (listed again every --list-interval seconds), and an end line with the\n"
      "counts, also after SIGINT or SIGTERM.  It only lists and subscribes.",
      record_entries, handle_record },
    { "probe", "", "Measure how the storage manager behaves where its interface is open",
      "Set storage --storage ID up and release it, subscribe and unsubscribe, and write\n"
      "what the storage manager does, as answer lines of a recording: whether\n"
      "initialisations nest, whether an event follows a subscription and how soon, on\n"
      "which thread events and completions arrive, setup and release latency, late\n"
      "events and completions, duplicates, and what refusals answer.  It uses the\n"
      "application name zel-storage-probe, refuses a storage of kind 0 or in use\n"
      "unless --force, asks first on a terminal unless --yes, and releases\n"
      "everything it set up, also when interrupted.",
      probe_entries, handle_probe },
  };
  /* Points at arrays in this stack frame, so it is valid only until this function returns. */
  const ZelCliProgram program = {
    "zel-storage", ZEL_STORAGE_VERSION, "The storages of the platform's storage manager.",
    footer, commands, G_N_ELEMENTS (commands),
  };

  zel_cli_init (&tool->cli, &program, out, err);
  /* Created before the signals are started, because on_signal() quits this loop. It is on the
     default context and not yet running; the handlers run it when they have something to wait for. */
  tool->loop = g_main_loop_new (NULL, FALSE);
  ZelCliSignals *signals = zel_cli_signals_start (
    &tool->cli, NULL, on_signal, tool, STUCK_GRACE_MS,
    "no answer after a second interruption; exiting without ending the subscriptions");

  /* Kept in a local, since the Tool is gone by the time the status is returned. */
  int status = zel_cli_run (&tool->cli, argc, argv);

  /* Goes first in the clean-up: on_signal() uses both the loop and the Tool, which are released
     next. */
  zel_cli_signals_stop (signals);
  g_main_loop_unref (tool->loop);
  tool->loop = NULL;
  recording_options_clear (&tool->recording);
  g_free (tool);
  return status;
}
