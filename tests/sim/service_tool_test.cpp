// zel-storage-sim as a user runs it: its commands against a service on a
// private bus, with their results, statuses and errors; a scenario played
// while zel-storage watch --json prints what reaches it in another
// process; and the workflow of a machine without a session bus.
#include "service_fixture.h"

#include <fstream>

namespace zel_test {
namespace {

// Runs the storage programs as child processes and checks what a user sees: exit status, pieces of
// stdout and pieces of stderr. Rows of Command and Edge are walked by loops inside one fixture
// bus, so the service keeps its state from row to row. Other tests hold a watch or monitor open in
// one child, wait until it reports its subscription or the storages present, then change the
// service from a second child and wait for the first to print the result. The peer tests have no
// fixture: each makes its own directory, serves or tries to serve at a socket there, and removes
// the directory last.
struct Command {
  // Put into the failure messages, as all rows share the same expectations in the loop.
  const char *what;
  // The words after the program's name; an empty list runs the program with no command at all.
  std::vector<std::string> args;
  // In these rows 0 is success, 1 a well-formed request that was refused, such as a second "add
  // card", and 2 a command line that was not understood, such as a flag given twice.
  int status;
  const char *out;  // what the results hold, if anything
  const char *err;  // part of what stderr says; NULL: the command says nothing there
};

// One session of commands, in order: each sees what those before it did.
TEST_F (ServiceTest, ControlCommandsPrintTheirResultsAndSayWhatFailed)
{
  // The order of the rows matters. "set" leaves flags 1 7 0 0 1, so "set --json" with flag_b=0
  // must give [1,0,0,0,1], flag_e still being 1. "eject" clears flag_a of removable and "insert"
  // sets it again, and "card" has to be added before it can be refused as a duplicate, and removed
  // before its second removal can fail. The event counts are 0 because this test starts no watch;
  // the peer test below has one and expects "1 event".
  const Command commands[] = {
    { "show", { "show" }, 0, "storage removable: kind 1, flags 1 0 1 0 0", nullptr },
    { "show --json", { "show", "--json" }, 0,
      R"({"record":"storage","id":"internal","kind":0,"flags":[1,0,0,0,0],"root":null,"info_id":null})",
      nullptr },
    { "set", { "set", "internal", "flag_b=7", "flag_e=1" }, 0, "internal: flags 1 7 0 0 1, 0 events",
      nullptr },
    { "set --json", { "--json", "set", "internal", "flag_b=0" }, 0,
      R"({"id":"internal","flags":[1,0,0,0,1],"events":0})", nullptr },
    { "set of a flag that does not exist", { "set", "internal", "flag_z=1" }, 2, nullptr,
      "is not FLAG=VALUE" },
    { "set of a flag twice", { "set", "internal", "flag_a=1", "flag_a=0" }, 2, nullptr,
      "flag_a is given twice" },
    { "set without flags", { "set", "internal" }, 2, nullptr, "Try 'zel-storage-sim set --help'" },
    { "set of a storage that does not exist", { "set", "nope", "flag_a=1" }, 1, nullptr,
      R"(zel-storage-sim: No storage "nope" (ZelSimError 2))" },
    { "eject of a storage that is not removable", { "eject", "internal" }, 1, nullptr,
      R"(Storage "internal" is not removable)" },
    { "eject", { "eject", "removable" }, 0, "removable: flags 0 0 1 0 0, 0 events", nullptr },
    { "insert", { "insert", "removable" }, 0, "removable: flags 1 0 1 0 0, 0 events", nullptr },
    { "emit", { "emit", "removable" }, 0, "removable: flags 1 0 1 0 0, 0 events", nullptr },
    { "add", { "add", "card", "--kind", "1", "flag_c=1" }, 0, "storage card: kind 1, flags 0 0 1 0 0",
      nullptr },
    { "add of an id that is not UTF-8, typed escaped", { "add", "%FFcard" }, 0,
      "storage %FFcard: kind 0, flags 0 0 0 0 0", nullptr },
    { "add of a storage there already", { "add", "card" }, 1, nullptr, R"(A storage "card" exists)" },
    { "add of an id that would leave the root", { "add", ".." }, 1, nullptr,
      "cannot be a storage id" },
    { "add with a relative root", { "add", "x", "--root", "relative" }, 2, nullptr,
      "--root takes an absolute directory" },
    { "remove", { "remove", "card" }, 0, "removed card", nullptr },
    { "remove of a storage that does not exist", { "remove", "card" }, 1, nullptr,
      R"(No storage "card")" },
    { "fail", { "fail", "setup", "--count", "2", "--error", "no card" }, 0,
      "setup: the next 2 calls fail (no card)", nullptr },
    { "fail of a completion", { "fail", "release-completion" }, 0,
      "release-completion: the next 1 request completes with an error", nullptr },
    { "fail cleared", { "fail", "setup", "--count", "0" }, 0, "setup: no more failures", nullptr },
    { "fail of an operation that does not exist", { "fail", "format" }, 2, nullptr,
      "'format' is not an operation" },
    { "delay", { "delay", "setup", "250" }, 0, "setup: completes 250 ms late", nullptr },
    { "delay --json", { "delay", "--json", "get", "0" }, 0,
      R"({"operation":"get","milliseconds":0})", nullptr },
    { "delay too long", { "delay", "get", "600001" }, 2, nullptr, "is not a number of milliseconds" },
    { "help of a command", { "help", "play" }, 0, "'at TIME COMMAND ARGS...'", nullptr },
    { "--help of a command", { "insert", "--help" }, 0, "Usage:", nullptr },
    { "an unknown command", { "format" }, 2, nullptr, "unknown command 'format'" },
    { "no command", {}, 2, nullptr, "no command given" },
  };
  // Numbers the runs, so that each child gets a name of its own: command-1, command-2 and so on.
  int n = 0;
  for (const Command &command : commands)
    {
      std::vector<std::string> argv = { ZEL_SIM_TOOL };
      argv.insert (argv.end (), command.args.begin (), command.args.end ());
      Child &run = Run (argv, "command-" + std::to_string (++n));
      // Waiting comes before out() and err() are searched: an exited command prints nothing more,
      // so one search is enough and no polling is needed.
      EXPECT_EQ (run.Wait (), command.status) << command.what << ": " << run.err ();
      // A row with a null out leaves stdout unchecked; it does not demand that stdout be empty.
      if (command.out != nullptr)
        {
          EXPECT_NE (run.out ().find (command.out), std::string::npos)
            << command.what << ": " << run.out ();
        }
      if (command.err != nullptr)
        {
          EXPECT_NE (run.err ().find (command.err), std::string::npos)
            << command.what << ": " << run.err ();
        }
      else
        {
          // Nothing from the command (a sanitizer may add its own lines).
          EXPECT_EQ (run.err ().find ("zel-storage-sim:"), std::string::npos) << command.what;
        }
    }
}

// The rough edges of both programs' command lines, each a command and
// what it must print and return.
struct Edge {
  const char *what;
  // ZEL_SIM_TOOL or ZEL_TOOL; the loop also works out from it which message prefix stderr may
  // carry.
  const char *program;
  std::vector<std::string> args;  // "{dir}": the test's directory, "{bus}": the bus's address
  // Extra environment variables as name and value; placeholders are expanded in the values, not in
  // the names.
  std::vector<std::pair<std::string, std::string>> env;
  const char *input;  // what stdin holds; NULL: nothing
  // Not to be combined with input: each of the two puts its own wrapper into argv by assignment,
  // so the second would replace the first and the redirected stdin would be lost.
  bool closed_out;    // stdout is a pipe whose reader has gone
  int status;
  const char *out;      // what the results hold, if anything
  // Placeholders are expanded here and in args and env values, but out and not_err are searched
  // for exactly as written.
  const char *err;      // part of what stderr says; NULL: the program says nothing there
  const char *not_err;  // what stderr must not hold; NULL: nothing more
};

// Replaces every occurrence of both placeholders in its own copy of the text, so the table row
// stays as it is. With dir "/tmp/t", "unix:path={dir}/config-service" becomes
// "unix:path=/tmp/t/config-service". The search starts again from the beginning after each
// replacement, so a value must not contain its own placeholder, or the loop would not end.
std::string
ExpandEdge (std::string text, const std::string &dir, const std::string &bus)
{
  for (const auto &key : { std::make_pair (std::string ("{dir}"), dir),
                           std::make_pair (std::string ("{bus}"), bus) })
    for (size_t at; (at = text.find (key.first)) != std::string::npos;)
      text.replace (at, key.first.size (), key.second);
  return text;
}

// Runs the program of argv[0] with stdout a pipe that nobody reads any
// more, and exits with its status.
constexpr char kClosedOut[] = "import os, subprocess, sys\n"
                              "r, w = os.pipe()\n"
                              "os.close(r)\n"
                              "code = subprocess.run(sys.argv[1:], stdout=w).returncode\n"
                              "sys.exit(code if code >= 0 else 128 - code)\n";

// Covers both programs with one loop that can wrap a run in a shell, for stdin, or in Python, for
// a closed stdout. No row changes a storage's flags, so rows can be added or moved more freely
// than in the table of commands above.
TEST_F (ServiceTest, RoughEdgesOfTheCommandLines)
{
  // An address with no service behind it: a --version row that needed a connection could not exit
  // with 0.
  const std::string nowhere = "unix:path=/nonexistent/zel-storage-sim";
  const std::string sim = ZEL_SIM_TOOL, tool = ZEL_TOOL;
  // not_err guards against a second, misleading message beside the right one: an unknown option
  // must not also be reported as "no command given", and a bad --config must be blamed on the
  // option rather than on the environment variable. The row for a time out of range uses 90000s,
  // which is 3600 seconds over the limit of 86400s, that is 24 hours.
  const Edge edges[] = {
    { "--address ADDRESS before the command", ZEL_SIM_TOOL, { "--address", "{bus}", "show" }, {},
      nullptr, false, 0, "storage removable: kind 1", nullptr, nullptr },
    { "help of help", ZEL_SIM_TOOL, { "help", "help" }, {}, nullptr, false, 0,
      "zel-storage-sim [OPTION…] help [COMMAND]", nullptr, nullptr },
    { "help of version", ZEL_SIM_TOOL, { "help", "version" }, {}, nullptr, false, 0,
      "Print the program's name and version.", nullptr, nullptr },
    { "an unknown option named", ZEL_SIM_TOOL, { "--frob" }, {}, nullptr, false, 2, nullptr,
      "zel-storage-sim: Unknown option --frob\n", "no command given" },
    { "an unknown option of zel-storage named", ZEL_TOOL, { "--frob" }, {}, nullptr, false, 2,
      nullptr, "zel-storage: Unknown option --frob\n", "no command given" },
    { "a step not understood exits 2, with a readable message", ZEL_SIM_TOOL, { "play", "-" }, {},
      "at 0 emit removable\nat 1s set removable flag_q=1\n", false, 2, nullptr,
      "zel-storage-sim: <stdin>:2: this step is not understood\n", "quark" },
    { "play - reads the scenario from stdin", ZEL_SIM_TOOL, { "play", "-" }, {},
      "at 0 emit removable\n", false, 0, "removable: flags 1 0 1 0 0, 0 events",
      "zel-storage-sim: line 1: at 0 emit removable\n", nullptr },
    { "a time out of range said precisely", ZEL_SIM_TOOL, { "play", "-" }, {},
      "at 90000s emit removable\n", false, 2, nullptr,
      "zel-storage-sim: <stdin>:1: the time '90000s' is more than a day after the start "
      "(at most 86400s)\n",
      nullptr },
    { "serve --config names --config", ZEL_SIM_TOOL,
      { "serve", "--config", "{dir}/missing.conf", "--address", "unix:path={dir}/config-service" },
      {}, nullptr, false, 1, nullptr,
      "zel-storage-sim: {dir}/missing.conf: No such file or directory; not serving until --config "
      "names a valid key file\n",
      "ZEL_STORAGE_SIM_CONFIG" },
    { "--version never connects", ZEL_SIM_TOOL, { "--version" },
      { { "ZEL_STORAGE_SIM_SERVICE", nowhere } }, nullptr, false, 0, "zel-storage-sim ", nullptr,
      nullptr },
    { "--version of zel-storage never connects", ZEL_TOOL, { "--version" },
      { { "ZEL_STORAGE_SIM_SERVICE", nowhere } }, nullptr, false, 0, "zel-storage ", nullptr,
      nullptr },
    { "a repeated id named", ZEL_TOOL, { "watch", "removable", "removable" }, {}, nullptr, false, 2,
      nullptr, "zel-storage: storage id 'removable' is given twice\n", nullptr },
    { "no setup without an application name", ZEL_TOOL, { "setup", "internal" },
      { { "ZEL_PACKAGE_DIR", "{dir}" } }, nullptr, false, 1, nullptr,
      "zel-storage: No application name to set the storage up for (a line APPNAME=NAME in "
      "package.conf, in the directory that ZEL_PACKAGE_DIR names, else beside the program)",
      "(null)" },
    { "watch into a closed pipe ends quietly", ZEL_TOOL, { "watch", "--json", "removable" }, {},
      nullptr, true, 1, nullptr, nullptr, nullptr },
    { "setup into a closed pipe ends quietly", ZEL_TOOL, { "setup", "internal" }, {}, nullptr, true,
      1, nullptr, nullptr, nullptr },
    { "show into a closed pipe ends quietly", ZEL_SIM_TOOL, { "show" }, {}, nullptr, true, 1,
      nullptr, nullptr, nullptr },
  };
  const std::string bus = g_test_dbus_get_bus_address (bus_.get ());
  int n = 0;
  for (const Edge &edge : edges)
    {
      // Adds the row's description to each failure in this iteration, so the expectations below
      // need not repeat it.
      SCOPED_TRACE (edge.what);
      const std::string name = "edge-" + std::to_string (++n);
      std::vector<std::string> argv;
      std::vector<std::pair<std::string, std::string>> env;
      for (const auto &var : edge.env)
        env.emplace_back (var.first, ExpandEdge (var.second, dir_, bus));
      // The words after the script become $0 and "$@", so the program and its arguments reach exec
      // unsplit. exec replaces the shell, which makes the status that Wait sees the program's own.
      // The input's path travels in an environment variable, so it needs no quoting inside the
      // script.
      if (edge.input != nullptr)
        {
          const std::string input = dir_ + "/" + name + ".in";
          // The temporary stream closes at the end of the statement, so the file is complete
          // before the child opens it.
          std::ofstream (input) << edge.input;
          argv = { "/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$ZEL_TEST_INPUT\"" };
          env.emplace_back ("ZEL_TEST_INPUT", input);
        }
      // The wrapper passes the program's exit status on and turns death by a signal into 128 plus
      // its number. Python's subprocess gives the child the default SIGPIPE action, so a program
      // that let signal 13 kill it would return 141; these rows expect 1, so it has to notice the
      // failed write and exit by itself.
      if (edge.closed_out)
        argv = { "/usr/bin/python3", "-c", kClosedOut };
      // The program follows whatever wrapper was put in argv; for a plain row argv is still empty
      // and the program becomes argv[0].
      argv.push_back (edge.program);
      for (const std::string &arg : edge.args)
        argv.push_back (ExpandEdge (arg, dir_, bus));
      Child &run = Run (argv, name, env);
      EXPECT_EQ (run.Wait (), edge.status) << run.err ();
      // The comparison is of text, since sim is a std::string. The colon keeps the prefixes apart:
      // "zel-storage:" does not occur in "zel-storage-sim:".
      const std::string program = edge.program == sim ? "zel-storage-sim:" : "zel-storage:";
      if (edge.out != nullptr)
        {
          EXPECT_NE (run.out ().find (edge.out), std::string::npos) << run.out ();
        }
      if (edge.err != nullptr)
        {
          EXPECT_NE (run.err ().find (ExpandEdge (edge.err, dir_, bus)), std::string::npos)
            << run.err ();
        }
      else
        {
          EXPECT_EQ (run.err ().find (program), std::string::npos) << run.err ();
        }
      if (edge.not_err != nullptr)
        {
          EXPECT_EQ (run.err ().find (edge.not_err), std::string::npos) << run.err ();
        }
    }
  // Nothing stays set up.
  EXPECT_EQ (Held ().second, 0u);
}

// Returns where each of @needles is found in @text, in that order; npos
// for the first that is not found after the one before.
std::size_t
FindInOrder (const std::string &text, const std::vector<std::string> &needles)
{
  // Where the next search starts: just past the previous match, so one stretch of text cannot
  // serve two needles. For "a b a" and the needles "a", "a", the first match moves it to 1 and the
  // second, at 4, moves it to 5, which is returned; a third "a" would give npos. An empty list
  // gives 0.
  std::size_t at = 0;
  for (const std::string &needle : needles)
    {
      at = text.find (needle, at);
      if (at == std::string::npos)
        return at;
      at += needle.size ();
    }
  return at;
}

TEST_F (ServiceTest, PlayedScenarioReachesAWatchingApplicationInOrder)
{
  Child &watch = Run ({ ZEL_TOOL, "watch", "--json", "removable" }, "watch");
  // The scenario may start only once the subscription is reported, or the eject at time 0 could
  // happen before anyone listens.
  ASSERT_TRUE (watch.WaitForOutput (R"("event":"subscribed","id":"removable")")) << watch.err ();
  const std::string scenario = dir_ + "/scenario";
  std::ofstream (scenario) << "# a medium taken out, put back, busy, ready again\n"
                              "at 0 eject removable\n"
                              "at 100ms insert removable\n"
                              "\n"
                              "at 0.2s set removable flag_b=1   # busy\n"
                              "at 300ms set removable flag_b=0\n";
  Child &play = Run ({ ZEL_SIM_TOOL, "play", scenario }, "play");
  EXPECT_EQ (play.Wait (), 0) << play.err ();
  EXPECT_NE (play.err ().find ("line 5: at 0.2s set removable flag_b=1   # busy"), std::string::npos)
    << play.err ();

  // One status for each step: the eject gives [0,0,0,1], the insert [1,0,1,1], flag_b=1 turns the
  // third number to 0 and flag_b=0 turns it back. The second and the last are the same text, so
  // only the search in order proves that the last one was printed again after the busy status.
  const std::string status = R"("event":"status","id":"removable","status":)";
  const std::vector<std::string> expected = { status + "[0,0,0,1]", status + "[1,0,1,1]",
                                              status + "[1,0,0,1]", status + "[1,0,1,1]" };
  // The end of play does not mean that the watch, another process, has printed everything yet, so
  // its output is polled.
  EXPECT_TRUE (Eventually ([&] { return FindInOrder (watch.out (), expected) != std::string::npos; }))
    << watch.out ();
  // A watch ended by a signal is expected to finish as a normal run, with 0.
  EXPECT_EQ (watch.Kill (SIGTERM), 0);
}

// Whether every line of @text is one JSON object, as Python's json reads it.
::testing::AssertionResult
JsonLines (const std::string &dir, const std::string &text)
{
  // The same file name is used on every call, and the stream truncates it, so a later call
  // replaces the earlier text.
  const std::string path = dir + "/lines.json";
  std::ofstream (path) << text;
  // A line that is not JSON raises an exception and a value that is not an object fails the
  // assertion; either way Python exits with a status other than 0. Empty text passes, because
  // all() of nothing is true, so a caller has to check separately that something was printed. The
  // path stands unquoted in the shell command, so dir must hold no spaces or shell characters.
  const std::string command = "/usr/bin/python3 -c 'import json, sys; "
                              "assert all(isinstance(json.loads(l), dict) for l in sys.stdin)' < " + path;
  int status = 0;
  GError *error = nullptr;
  const gchar *argv[] = { "sh", "-c", command.c_str (), nullptr };
  // FALSE means that the shell could not be started at all, and only then is error set; a failing
  // check in Python is seen in status instead.
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                     nullptr, nullptr, &status, &error))
    {
      ::testing::AssertionResult failure = ::testing::AssertionFailure () << error->message;
      // The message has already been streamed into failure, so the error can be freed before
      // returning.
      g_error_free (error);
      return failure;
    }
  // Succeeds only for a normal exit with 0, so a non-zero exit and death by a signal both count as
  // a failure.
  if (!g_spawn_check_wait_status (status, nullptr))
    return ::testing::AssertionFailure () << "not JSON lines:\n" << text;
  return ::testing::AssertionSuccess ();
}

// zel-storage monitor beside scenarios played one after the other, each
// once the monitor has printed what the one before did: a storage that
// appears is subscribed, its events follow, and it vanishes, ending its
// subscription, while the storages there from the start stay.
TEST_F (ServiceTest, MonitorPrintsAStorageThatAppearsChangesAndVanishesInOrder)
{
  Child &monitor = Run ({ ZEL_TOOL, "monitor", "--json", "--interval", "50" }, "monitor");
  // Waits until the storages there from the start are reported; removable is the later of the two
  // in the order expected below.
  ASSERT_TRUE (monitor.WaitForOutput (R"("event":"added","id":"removable","status":[1,0,1,1])"))
    << monitor.err ();
  struct Step {
    const char *scenario;
    // What the monitor must have printed before the next scenario may start. For the second step
    // it is the status after the insert, the last of its two changes; the [0,0,0,1] of the eject
    // is checked in the whole output at the end.
    const char *printed;
  };
  const Step steps[] = {
    { "at 0 add card --kind 1 flag_a=1 flag_c=1\n", R"("event":"added","id":"card","status":[1,0,1,1])" },
    { "at 0 eject card\nat 100ms insert card\n", R"("event":"status","id":"card","status":[1,0,1,1])" },
    { "at 0 remove card\n", R"("event":"removed","id":"card"})" },
  };
  int n = 0;
  for (const Step &step : steps)
    {
      const std::string scenario = dir_ + "/scenario-" + std::to_string (++n);
      std::ofstream (scenario) << step.scenario;
      Child &play = Run ({ ZEL_SIM_TOOL, "play", scenario }, "play-" + std::to_string (n));
      EXPECT_EQ (play.Wait (), 0) << play.err ();
      // play has ended, but the monitor may still be behind. Without this wait the next scenario
      // could change or remove the card before its earlier state was printed.
      EXPECT_TRUE (monitor.WaitForOutput (step.printed)) << step.scenario << monitor.out ();
    }
  // The card's subscription ended with it, the others end with the run.
  EXPECT_TRUE (Eventually ([this] { return Held ().first == 2; }));
  EXPECT_EQ (monitor.Kill (SIGTERM), 0) << monitor.err ();
  // Polled, as the service need not have dropped the subscriptions at the moment the monitor's
  // process ends.
  EXPECT_TRUE (Eventually ([this] { return Held ().first == 0; }));

  const std::string out = monitor.out ();
  // The closing brace in each needle pins the end of the object, so a field added after the status
  // would fail here. The card's flags 1 0 1 0 0 with kind 1 are those of removable, hence the same
  // status [1,0,1,1].
  const std::vector<std::string> expected = {
    R"("event":"added","id":"internal","status":[1,0,1,0]})",
    R"("event":"added","id":"removable","status":[1,0,1,1]})",
    R"("event":"added","id":"card","status":[1,0,1,1]})",
    R"("event":"status","id":"card","status":[0,0,0,1]})",
    R"("event":"status","id":"card","status":[1,0,1,1]})",
    R"("event":"removed","id":"card"})",
  };
  EXPECT_NE (FindInOrder (out, expected), std::string::npos) << out;
  // The order search passes over extra lines, so the absence of a removal of internal needs a
  // check of its own.
  EXPECT_EQ (out.find (R"("event":"removed","id":"internal")"), std::string::npos) << out;
  EXPECT_TRUE (JsonLines (dir_, out));
  // No error, no warning (a sanitizer's own note may be there).
  EXPECT_EQ (monitor.err ().find ("zel-storage:"), std::string::npos) << monitor.err ();
  EXPECT_EQ (monitor.err ().find ("WARNING"), std::string::npos) << monitor.err ();
}

// show says which service it reached and who each client is: the command
// and process that the bus knows for its unique name.
TEST_F (ServiceTest, ShowNamesTheServiceAndEachClientsProcess)
{
  Child &watch = Run ({ ZEL_TOOL, "watch", "--json", "removable" }, "watch");
  // show can list the watch as a client only after it has subscribed, so this wait has to come
  // first.
  ASSERT_TRUE (watch.WaitForOutput (R"("event":"subscribed","id":"removable")")) << watch.err ();
  Child &show = Run ({ ZEL_SIM_TOOL, "show" }, "show");
  EXPECT_EQ (show.Wait (), 0) << show.err ();
  EXPECT_NE (show.out ().find (std::string ("service on the bus at ")
                               + g_test_dbus_get_bus_address (bus_.get ())),
             std::string::npos)
    << show.out ();
  // The opening bracket right after the name makes sure the client is zel-storage and not
  // zel-storage-sim.
  EXPECT_NE (show.out ().find ("of removable by zel-storage["), std::string::npos) << show.out ();
  Child &json = Run ({ ZEL_SIM_TOOL, "show", "--json" }, "show-json");
  EXPECT_EQ (json.Wait (), 0) << json.err ();
  EXPECT_NE (json.out ().find (R"("command":"zel-storage")"), std::string::npos) << json.out ();
  // The needle stops at the opening quote of the address: it requires a string there, while the
  // exact address is checked in the plain output above.
  EXPECT_NE (json.out ().find (R"({"record":"service","mode":"bus","address":")"),
             std::string::npos)
    << json.out ();
  EXPECT_EQ (watch.Kill (SIGTERM), 0);
}

// The first step is valid and due at once, the mistake is in the second. A play that checked each
// line only when its time came would already have ejected the medium, and show would print flags 0
// 0 1 0 0.
TEST_F (ServiceTest, ScenarioIsCheckedWholeBeforeItsFirstStep)
{
  const std::string scenario = dir_ + "/scenario";
  std::ofstream (scenario) << "at 0 eject removable\n"
                              "at 1s set removable flag_q=1\n";
  Child &play = Run ({ ZEL_SIM_TOOL, "play", scenario }, "play");
  EXPECT_EQ (play.Wait (), 2);
  EXPECT_NE (play.err ().find (scenario + ":2: this step is not understood"), std::string::npos)
    << play.err ();
  // Nothing ran: removable still has its medium.
  EXPECT_EQ (Run ({ ZEL_SIM_TOOL, "show" }, "show").Wait (), 0);
  // children_.back() is the show run just above, whose reference was not kept; another Run placed
  // between the two would make this read the wrong child.
  EXPECT_NE (children_.back ()->out ().find ("storage removable: kind 1, flags 1 0 1 0 0"),
             std::string::npos);

  const std::pair<const char *, const char *> bad[] = {
    { "at 2s eject removable\nat 1s insert removable\n", ":2: the time is earlier" },
    { "eject removable\n", ":1: a step is 'at TIME COMMAND ARGS...'" },
    { "at soon eject removable\n", ":1: the time 'soon' is not a number" },
    { "at 1s serve\n", ":1: the command is one of" },
    { "at 1s set removable 'flag_a=1\n", ":1: " },
  };
  int n = 0;
  for (const auto &file : bad)
    {
      // Opening the stream truncates the file, so each case replaces the scenario of the one
      // before.
      std::ofstream (scenario) << file.first;
      Child &run = Run ({ ZEL_SIM_TOOL, "play", scenario }, "bad-" + std::to_string (++n));
      EXPECT_EQ (run.Wait (), 2) << file.first;
      EXPECT_NE (run.err ().find (scenario + file.second), std::string::npos) << run.err ();
    }
}

// The subscriptions say nothing while the service is away; the watch does.
TEST_F (ServiceTest, WatchNotesTheServiceGoingAndComingBack)
{
  Child &watch = Run ({ ZEL_TOOL, "watch", "removable" }, "watch");
  ASSERT_TRUE (watch.WaitForOutput ("removable: subscribed, status 1 0 1 1")) << watch.err ();
  // An empty stderr at this point shows that the messages awaited below come from the service
  // going and returning, not from the start.
  EXPECT_EQ (watch.err (), "");
  KillService ();
  EXPECT_TRUE (watch.WaitForMessage ("zel-storage: the storage manager service has gone away (on "
                                     "the session bus); waiting for it to come back\n"))
    << watch.err ();
  // Started again only after the watch has reported the loss, so that the two messages are tested
  // one at a time and in order.
  StartService ();
  EXPECT_TRUE (
    watch.WaitForMessage ("zel-storage: the storage manager service is back (on the session bus)\n"))
    << watch.err ();
  // And its storages with it.
  EXPECT_EQ (Run ({ ZEL_SIM_TOOL, "eject", "removable" }, "eject").Wait (), 0);
  // The watch was not restarted, so this line shows that its subscription works with the new
  // service too.
  EXPECT_TRUE (watch.WaitForOutput ("removable: status 0 0 0 1")) << watch.out ();
  EXPECT_EQ (watch.Kill (SIGINT), 0);
}

// A machine without a session bus: the service serves peers at a socket,
// the application and the control command are told where.
TEST (ServiceToolPeerTest, ServeOnAPeerAddressAndDriveIt)
{
  // GLib returns a newly allocated path; it is copied into a std::string and freed at once, so no
  // later return can leak it.
  gchar *made = g_dir_make_tmp ("zel-service-tool-XXXXXX", nullptr);
  ASSERT_NE (made, nullptr);
  std::string dir = made;
  g_free (made);
  std::string address = "unix:path=" + dir + "/service";
  // For the children that get no --address, watch and show; serve and eject are given the option,
  // so both ways of naming the service are used.
  const std::vector<std::pair<std::string, std::string>> env
    = { { "ZEL_STORAGE_SIM_SERVICE", address }, { "ZEL_STORAGE_SIM_ROOT", dir + "/storages" } };
  {
    // The block ends the lifetime of its children before show looks for a service and before the
    // directory is removed.
    Child serve ({ ZEL_SIM_TOOL, "serve", "--address", address }, dir, "serve");
    // The clients may start only when the socket is being served, otherwise the watch could try to
    // connect too early.
    ASSERT_TRUE (serve.WaitForOutput ("zel-storage-sim: serving peers at " + address))
      << serve.err ();
    Child watch ({ ZEL_TOOL, "watch", "removable" }, dir, "watch", env);
    ASSERT_TRUE (watch.WaitForOutput ("removable: subscribed, status 1 0 1 1")) << watch.err ();

    Child eject ({ ZEL_SIM_TOOL, "eject", "--address", address, "removable" }, dir, "eject");
    EXPECT_EQ (eject.Wait (), 0) << eject.err ();
    // Compares the whole output, unlike the searches elsewhere: the one watch on removable makes
    // the count 1, with "event" in the singular.
    EXPECT_EQ (eject.out (), "removable: flags 0 0 1 0 0, 1 event\n");
    EXPECT_TRUE (watch.WaitForOutput ("removable: status 0 0 0 1")) << watch.out ();

    // The watch says when the service goes and when it is back.
    EXPECT_EQ (serve.Kill (SIGINT), 0);
    EXPECT_TRUE (watch.WaitForMessage ("zel-storage: the storage manager service has gone away (at "
                                       + address + "); waiting for it to come back\n"))
      << watch.err ();
    // Serves at the same address as before, since the running watch knows no other; the first
    // service has to have ended by then.
    Child again ({ ZEL_SIM_TOOL, "serve", "--address", address }, dir, "serve-again");
    ASSERT_TRUE (again.WaitForOutput ("zel-storage-sim: serving peers at " + address))
      << again.err ();
    EXPECT_TRUE (watch.WaitForMessage ("zel-storage: the storage manager service is back (at "
                                       + address + ")\n"))
      << watch.err ();
    EXPECT_EQ (watch.Kill (SIGINT), 0);
    EXPECT_EQ (again.Kill (SIGINT), 0);
  }
  // With the service gone the command says so.
  Child show ({ ZEL_SIM_TOOL, "show" }, dir, "show", env);
  // An address where nobody serves is a failed request, status 1, not a mistake in the command
  // line, which would be 2.
  EXPECT_EQ (show.Wait (), 1);
  EXPECT_NE (show.err ().find ("No storage manager service at " + address), std::string::npos)
    << show.err ();
  RemoveTree (dir);
}

TEST (ServiceToolPeerTest, ServeRefusesAKeyFileWithAMistake)
{
  gchar *made = g_dir_make_tmp ("zel-service-config-XXXXXX", nullptr);
  ASSERT_NE (made, nullptr);
  std::string dir = made;
  g_free (made);
  // The kind has to be a number, so "one" is the mistake; the rest of the file is a plain group
  // with one key.
  std::ofstream (dir + "/storages.conf") << "[storage card]\nkind=one\n";
  Child serve ({ ZEL_SIM_TOOL, "serve", "--config", dir + "/storages.conf", "--address",
                 "unix:path=" + dir + "/service" },
               dir, "serve");
  // No signal is sent: serve has to give up by itself, as a service that started despite the
  // mistake would go on running.
  EXPECT_EQ (serve.Wait (), 1);
  EXPECT_NE (serve.err ().find (
              "the storages' key file or root cannot be used (said above); not serving"),
             std::string::npos)
    << serve.err ();
  RemoveTree (dir);
}

// serve --like is the service's own option: zel-storage-simd and
// zel-storage-sim serve take it alike, storages and delays from the
// recordings, and refuse it alike without one or beside --config.
TEST (ServiceToolPeerTest, ServiceAndServeTakeLikeAlike)
{
  gchar *made = g_dir_make_tmp ("zel-service-like-XXXXXX", nullptr);
  ASSERT_NE (made, nullptr);
  std::string dir = made;
  g_free (made);
  const std::string header = "{\"type\":\"header\",\"format\":\"zel-storage-recording\","
                             "\"version\":\"1.0\",\"command\":\"record\"}\n";
  // A recording with one JSON object per line. The storage's five flags must come back from show
  // as 1 0 1 0 0, and the value 40 of setup_latency as the setup delay of 40 ms.
  std::ofstream (dir + "/device.jsonl")
    << header
    << "{\"type\":\"storage\",\"id\":\"sd\",\"kind\":1,\"flags\":{\"flag_a\":1,"
       "\"flag_b\":0,\"flag_c\":1,\"flag_d\":0,\"flag_e\":0}}\n"
    << "{\"type\":\"answer\",\"point\":\"setup_latency\",\"answer\":\"\",\"sure\":\"\","
       "\"value\":40,\"median_ms\":40}\n";
  const std::string like = dir + "/device.jsonl";
  struct Case {
    // Serves as the trace label, the name of the socket, the start of the children's names and the
    // prefix of the "serving peers" message, so it has to match what the program calls itself.
    const char *name;
    // The words that come before the options: the bare program for one case, the program and its
    // "serve" command for the other.
    std::vector<std::string> program;
  };
  const Case cases[] = {
    { "zel-storage-simd", { ZEL_SIMD } },
    { "zel-storage-sim", { ZEL_SIM_TOOL, "serve" } },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      std::string address = "unix:path=" + dir + "/" + c.name;
      // Builds a command line from a fresh copy of the case's program words, so the arguments of
      // one call do not pile up in the next.
      auto with = [&] (std::vector<std::string> args) {
        std::vector<std::string> argv = c.program;
        argv.insert (argv.end (), args.begin (), args.end ());
        return argv;
      };
      // --like takes no value itself: the recording is a separate argument, here placed after
      // --address and its value.
      Child serve (with ({ "--like", "--address", address, like }), dir, std::string (c.name));
      ASSERT_TRUE (serve.WaitForOutput (std::string (c.name) + ": serving peers at " + address))
        << serve.err ();
      EXPECT_NE (serve.out ().find ("  set in the service: delay setup 40\n"), std::string::npos)
        << serve.out ();
      Child show ({ ZEL_SIM_TOOL, "show", "--address", address }, dir, std::string (c.name) + "-show");
      EXPECT_EQ (show.Wait (), 0) << show.err ();
      EXPECT_NE (show.out ().find ("sd: kind 1, flags 1 0 1 0 0"), std::string::npos) << show.out ();
      // The recording replaces the storages that a plain serve starts with, so removable must be
      // gone, not merely joined by sd.
      EXPECT_EQ (show.out ().find ("removable"), std::string::npos) << show.out ();
      EXPECT_EQ (serve.Kill (SIGINT), 0);

      Child bare (with ({ "--like", "--address", address }), dir, std::string (c.name) + "-bare");
      // Refused as a wrong command line, with 2, before anything is served; a service that started
      // would not end by itself.
      EXPECT_EQ (bare.Wait (), 2);
      EXPECT_NE (bare.err ().find ("--like takes one or more recordings"), std::string::npos)
        << bare.err ();
      // The same file is named as --config and as the recording; the message checked below is
      // about the two options together, not about the file's content.
      Child both (with ({ "--like", "--config", like, "--address", address, like }), dir,
                  std::string (c.name) + "-both");
      EXPECT_EQ (both.Wait (), 2);
      EXPECT_NE (both.err ().find ("--like and --config exclude each other"), std::string::npos)
        << both.err ();
    }
  RemoveTree (dir);
}

}  // namespace
}  // namespace zel_test
