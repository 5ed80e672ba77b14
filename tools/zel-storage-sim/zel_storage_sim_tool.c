/* zel-storage-sim: the simulated storage manager's service, run and
 * driven from a shell.  The command table and the options; the commands
 * live in files of their own by what they touch.
 *
 * Every command but serve talks to a running service over D-Bus (its
 * control interface), so that what it changes reaches every application
 * that the service serves. */
#include "zel_storage_sim_tool.h"

#include "zel_storage_sim_commands.h"

#ifndef ZEL_STORAGE_VERSION
#error "ZEL_STORAGE_VERSION is defined by the build"
#endif

static const char footer[] =
  "The service is the one at --address ADDRESS, else at ZEL_STORAGE_SIM_SERVICE\n"
  "when that holds a D-Bus address, else the one on the session bus, as the\n"
  "simulated storage manager library finds it.\n"
  "\n" ZEL_CLI_FOOTER ("zel-storage-sim");

void
sim_tool_reset_options (SimTool *tool)
{
  g_clear_pointer (&tool->config, g_free);
  g_clear_pointer (&tool->root, g_free);
  g_clear_pointer (&tool->bus, g_free);
  g_clear_pointer (&tool->scenario, g_free);
  g_clear_pointer (&tool->storage_root, g_free);
  g_clear_pointer (&tool->medium, g_free);
  g_clear_pointer (&tool->message, g_free);
  tool->kind = 0;
  tool->count = 1;
}

int
zel_storage_sim_tool_run (int argc, char **argv, FILE *out, FILE *err)
{
  SimTool tool = { 0 };
  sim_tool_reset_options (&tool);
  tool.speed = 1;

#define SERVICE_ENTRY                                                                        \
  { "address", 0, 0, G_OPTION_ARG_STRING, &tool.address,                                    \
    "The service's D-Bus address (a bus, or the service's own)", "ADDRESS" }
  const GOptionEntry service_entries[] = { SERVICE_ENTRY, G_OPTION_ENTRY_NULL };
  /* What a service is started with: serve's and run's. */
#define STORAGES_ENTRIES                                                                     \
  { "config", 0, 0, G_OPTION_ARG_FILENAME, &tool.config,                                    \
    "The storages' key file (default: $ZEL_STORAGE_SIM_CONFIG, else the built-in ones)",    \
    "FILE" },                                                                                \
  { "root", 0, 0, G_OPTION_ARG_FILENAME, &tool.root,                                        \
    "Where storages are set up (default: $ZEL_STORAGE_SIM_ROOT, else <tmp>/zel-storage-sim-<uid>)", \
    "DIR" }
  const GOptionEntry serve_entries[] = {
    STORAGES_ENTRIES,
    { "address", 0, 0, G_OPTION_ARG_STRING, &tool.address,
      "Serve peers that connect to ADDRESS directly, on no bus (unix:path=FILE)", "ADDRESS" },
    { "bus", 0, 0, G_OPTION_ARG_STRING, &tool.bus,
      "Serve on the bus at ADDRESS instead of the session bus", "ADDRESS" },
    { "like", 0, 0, G_OPTION_ARG_NONE, &tool.like,
      "Serve like the device of the recordings and probe answers given as arguments", NULL },
    G_OPTION_ENTRY_NULL
  };
  const GOptionEntry run_entries[] = {
    STORAGES_ENTRIES,
    { "play", 0, 0, G_OPTION_ARG_FILENAME, &tool.scenario,
      "A scenario to play beside the program, from its start", "SCENARIO" },
    G_OPTION_ENTRY_NULL
  };
  const GOptionEntry add_entries[] = {
    { "kind", 0, 0, G_OPTION_ARG_INT, &tool.kind, "The storage's kind (default 0)", "N" },
    { "root", 0, 0, G_OPTION_ARG_FILENAME, &tool.storage_root,
      "An absolute directory to set it up under (default: the service's root)", "DIR" },
    { "medium", 0, 0, G_OPTION_ARG_STRING, &tool.medium,
      "removable (default): its tree leaves while its medium is absent; fixed: it stays",
      "removable|fixed" },
    SERVICE_ENTRY,
    G_OPTION_ENTRY_NULL
  };
  const GOptionEntry fail_entries[] = {
    { "count", 0, 0, G_OPTION_ARG_INT, &tool.count, "How many fail (default 1; 0 clears)", "N" },
    { "error", 0, 0, G_OPTION_ARG_STRING, &tool.message,
      "The error's message (default: 'Injected failure of ...')", "MESSAGE" },
    SERVICE_ENTRY,
    G_OPTION_ENTRY_NULL
  };
  const GOptionEntry play_entries[] = {
    { "speed", 0, 0, G_OPTION_ARG_DOUBLE, &tool.speed,
      "A recording: play F times as fast (default 1)", "F" },
    { "from", 0, 0, G_OPTION_ARG_DOUBLE, &tool.from,
      "A recording: start at T seconds, the steps before at once", "T" },
    { "until", 0, 0, G_OPTION_ARG_DOUBLE, &tool.until, "A recording: end at T seconds", "T" },
    { "loop", 0, 0, G_OPTION_ARG_NONE, &tool.loop_play,
      "A recording: play it again from the start until interrupted", NULL },
    SERVICE_ENTRY,
    G_OPTION_ENTRY_NULL
  };
#undef SERVICE_ENTRY
#undef STORAGES_ENTRIES

  const ZelCliCommand commands[] = {
    { "serve", "", "Run the service in the foreground until interrupted",
      "Run the simulated storage manager's service until SIGINT or SIGTERM: on the\n"
      "session bus under the name org.zelstorage.StorageManagerSim1, on the bus at\n"
      "--bus ADDRESS, or, with --address unix:path=FILE, for applications that\n"
      "connect to it directly (a machine without a session bus: set\n"
      "ZEL_STORAGE_SIM_SERVICE=unix:path=FILE for them).  With --like FILE..., the\n"
      "storages are those of a recording's first inventory, and the service follows\n"
      "a probe's answers where it has a knob; the rest is printed as the environment\n"
      "an application exports.",
      serve_entries, handle_serve },
    { "show", "", "Show the storages, their subscribers and their setups",
      "Show the service reached and its address, its storages with kind and flags,\n"
      "every subscription with the client that holds it (its command and process id\n"
      "where known), and every setup not yet released.",
      service_entries, handle_show },
    { "add", "ID [FLAG=VALUE...]", "Add a storage",
      "Add storage ID, with its flags (flag_a .. flag_e, 0 unless given).  While a\n"
      "removable storage's medium is absent (flag_c set, flag_a and flag_e 0) its tree\n"
      "ROOT/ID is moved aside and setups fail with 'No medium in storage'; --medium\n"
      "fixed keeps the tree in place.",
      add_entries, handle_add },
    { "remove", "ID", "Remove a storage",
      "Remove storage ID.  Its subscriptions stay, and see it again if it is added again.",
      service_entries, handle_remove },
    { "set", "ID FLAG=VALUE...", "Change a storage's flags and tell every subscriber",
      "Change the flags of storage ID (flag_a .. flag_e; the others keep theirs) and\n"
      "send one status event to every subscription of it.",
      service_entries, handle_set },
    { "insert", "ID", "Insert a removable storage's medium",
      "For a removable storage (flag_c set): flag_a=1 flag_b=0 flag_d=0 flag_e=0, present\n"
      "and ready (words 1 0 1 and flag_c), with one status event to every subscriber.",
      service_entries, handle_insert },
    { "eject", "ID", "Eject a removable storage's medium",
      "For a removable storage (flag_c set): flag_a=0 flag_b=0 flag_d=0 flag_e=0, gone\n"
      "(words 0 0 0 and flag_c), with one status event to every subscriber.",
      service_entries, handle_eject },
    { "emit", "ID", "Tell every subscriber of a storage its flags again",
      "Send one status event with the current flags to every subscription of ID.",
      service_entries, handle_emit },
    { "fail", "OPERATION", "Make the next calls of an operation fail, for every client",
      "Make the next --count calls of OPERATION fail for every client: init, get-all,\n"
      "get, subscribe, unsubscribe, setup or release refuse the call; setup-completion\n"
      "or release-completion accept the request and complete it with the error.",
      fail_entries, handle_fail },
    { "delay", "OPERATION MILLISECONDS", "Answer an operation late, for every client",
      "Answer each call of OPERATION (init, get-all, get, subscribe, unsubscribe)\n"
      "MILLISECONDS late; setup and release are accepted at once and complete that\n"
      "late.  0 ends the delay; at most 600000.",
      service_entries, handle_delay },
    { "play", "SCENARIO", "Run a file of timed control steps",
      "Run the steps of the file SCENARIO at their times, counted from the start, and\n"
      "print what each does.  Each line is 'at TIME COMMAND ARGS...', TIME as 2s,\n"
      "1.5s or 250ms and COMMAND one of add, remove, set, insert, eject, emit, fail,\n"
      "delay, with the arguments and options it takes here ('#' starts a comment).\n"
      "Times never go back.  The whole file is checked before the first step.\n"
      "SCENARIO may also be a recording that zel-storage record made\n"
      "(docs/recording-format.md): its storages and events are played into the service\n"
      "at their recorded times (--speed, --from, --until, --loop).",
      play_entries, handle_play },
    { "run", "-- PROGRAM [ARG...]", "Run a program against a private service of its own",
      "Start a private service (serving peers at a socket in a temporary directory),\n"
      "run PROGRAM with ZEL_STORAGE_SIM_SERVICE set to it, and with --play a scenario\n"
      "beside it; when PROGRAM ends, end the service and the scenario, and exit with\n"
      "PROGRAM's status (128+N after signal N; 127 or 126 when it cannot be run).",
      run_entries, handle_run },
    { "scenario", "RECORDING", "Turn a recording into an editable scenario",
      "Print the recording RECORDING (zel-storage record) as scenario text that play\n"
      "runs: a set of each storage at the start, then one step per event ('set'),\n"
      "appearance ('add') and disappearance ('remove'), at its recorded time.",
      NULL, handle_scenario },
  };
  const ZelCliProgram program = {
    "zel-storage-sim", ZEL_STORAGE_VERSION,
    "The simulated storage manager's service: run it, and drive it for every application.",
    footer, commands, G_N_ELEMENTS (commands),
  };

  zel_cli_init (&tool.cli, &program, out, err);
  int status = zel_cli_run (&tool.cli, argc, argv);

  if (tool.connection != NULL)
    {
      g_dbus_connection_flush_sync (tool.connection, NULL, NULL);
      g_object_unref (tool.connection);
    }
  sim_tool_reset_options (&tool);
  g_free (tool.address);
  g_free (tool.address_in_use);
  return status;
}
