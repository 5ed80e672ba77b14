// zel-storage-sim as a user runs it: its commands against a service on a
// private bus, with their results, statuses and errors; a scenario played
// while zel-storage watch --json prints what reaches it in another
// process; and the workflow of a machine without a session bus.
#include "service_fixture.h"

#include <fstream>

namespace zel_test {
namespace {

// One row of the command table. The rows show three exit statuses: 0 for a command that worked, 1
// for one that was understood but could not be carried out, such as removing a storage that is not
// there, and 2 for a command line that is itself wrong.
struct Command {
  // Used only to say in a failure message which row went wrong.
  const char *what;
  std::vector<std::string> args;
  int status;
  // Matched as a substring, so one line of a longer output is enough; NULL leaves stdout
  // unchecked.
  const char *out;  // what the results hold, if anything
  const char *err;  // part of what stderr says; NULL: the command says nothing there
};

// One session of commands, in order: each sees what those before it did.
TEST_F (ServiceTest, ControlCommandsPrintTheirResultsAndSayWhatFailed)
{
  // The order of the rows matters, as the service keeps its state between them. "set" leaves
  // internal at 1 7 0 0 1, so the next row, which changes only flag_b, must print 1 0 0 0 1.
  // "eject" clears the first flag of removable and "insert" sets it again. "card" is added,
  // refused as a duplicate, removed, and then no longer found. A row added or moved can change
  // what later rows should expect.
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
  // Numbers the runs from command-1, so that each has a name of its own.
  int n = 0;
  for (const Command &command : commands)
    {
      std::vector<std::string> argv = { ZEL_SIM_TOOL };
      argv.insert (argv.end (), command.args.begin (), command.args.end ());
      Child &run = Run (argv, "command-" + std::to_string (++n));
      // Waiting here finishes one command before the next starts, which is what lets a row rely on
      // the effects of earlier ones. The output is read only after the exit.
      EXPECT_EQ (run.Wait (), command.status) << command.what << ": " << run.err ();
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

// Returns where each of @needles is found in @text, in that order; npos
// for the first that is not found after the one before.
std::size_t
FindInOrder (const std::string &text, const std::vector<std::string> &needles)
{
  // Holds the position just past the last match, and that is what a full success returns: two
  // needles "ab" in "abab" give 4. An empty list gives 0.
  std::size_t at = 0;
  for (const std::string &needle : needles)
    {
      at = text.find (needle, at);
      if (at == std::string::npos)
        return at;
      // Stepping over the match keeps one occurrence from satisfying two equal needles; the played
      // scenario expects the same status twice.
      at += needle.size ();
    }
  return at;
}

TEST_F (ServiceTest, PlayedScenarioReachesAWatchingApplicationInOrder)
{
  Child &watch = Run ({ ZEL_TOOL, "watch", "--json", "removable" }, "watch");
  // The subscription must be in place before the scenario starts, or the first changes could pass
  // before anyone listens.
  ASSERT_TRUE (watch.WaitForOutput (R"("event":"subscribed","id":"removable")")) << watch.err ();
  const std::string scenario = dir_ + "/scenario";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the player opens it. The steps use several forms of time: a bare 0, milliseconds
  // and fractional seconds.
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

  const std::string status = R"("event":"status","id":"removable","status":)";
  // One status for each step. The third value drops to 0 when the medium is ejected and when
  // flag_b is set, and returns once flag_b is cleared, so the second and fourth statuses are
  // equal.
  const std::vector<std::string> expected = { status + "[0,0,0,1]", status + "[1,0,1,1]",
                                              status + "[1,0,0,1]", status + "[1,0,1,1]" };
  // The player's exit does not mean that the watcher, another process, has printed the last event
  // yet, so its output is polled.
  EXPECT_TRUE (Eventually ([&] { return FindInOrder (watch.out (), expected) != std::string::npos; }))
    << watch.out ();
  EXPECT_EQ (watch.Kill (SIGTERM), 0);
}

// show says which service it reached and who each client is: the command
// and process that the bus knows for its unique name.
TEST_F (ServiceTest, ShowNamesTheServiceAndEachClientsProcess)
{
  Child &watch = Run ({ ZEL_TOOL, "watch", "--json", "removable" }, "watch");
  ASSERT_TRUE (watch.WaitForOutput (R"("event":"subscribed","id":"removable")")) << watch.err ();
  Child &show = Run ({ ZEL_SIM_TOOL, "show" }, "show");
  EXPECT_EQ (show.Wait (), 0) << show.err ();
  EXPECT_NE (show.out ().find (std::string ("service on the bus at ")
                               + g_test_dbus_get_bus_address (bus_.get ())),
             std::string::npos)
    << show.out ();
  EXPECT_NE (show.out ().find ("of removable by zel-storage["), std::string::npos) << show.out ();
  Child &json = Run ({ ZEL_SIM_TOOL, "show", "--json" }, "show-json");
  EXPECT_EQ (json.Wait (), 0) << json.err ();
  EXPECT_NE (json.out ().find (R"("command":"zel-storage")"), std::string::npos) << json.out ();
  EXPECT_NE (json.out ().find (R"({"record":"service","mode":"bus","address":")"),
             std::string::npos)
    << json.out ();
  EXPECT_EQ (watch.Kill (SIGTERM), 0);
}

TEST_F (ServiceTest, ScenarioIsCheckedWholeBeforeItsFirstStep)
{
  const std::string scenario = dir_ + "/scenario";
  // The first step is valid and due at once, the mistake comes a second later: a player that
  // checked each step only when due would already have ejected the medium.
  std::ofstream (scenario) << "at 0 eject removable\n"
                              "at 1s set removable flag_q=1\n";
  Child &play = Run ({ ZEL_SIM_TOOL, "play", scenario }, "play");
  EXPECT_EQ (play.Wait (), 1);
  EXPECT_NE (play.err ().find (scenario + ":2: this step is not understood"), std::string::npos)
    << play.err ();
  // Nothing ran: removable still has its medium.
  EXPECT_EQ (Run ({ ZEL_SIM_TOOL, "show" }, "show").Wait (), 0);
  // The last child is the show run started just above.
  EXPECT_NE (children_.back ()->out ().find ("storage removable: kind 1, flags 1 0 1 0 0"),
             std::string::npos);

  // Each pair is a scenario and what must follow the file's path in the error. For the unclosed
  // quote only the line number is checked, not the wording.
  const std::pair<const char *, const char *> bad[] = {
    { "at 2s eject removable\nat 1s insert removable\n", ":2: the time is earlier" },
    { "eject removable\n", ":1: a step is 'at TIME COMMAND ARGS...'" },
    { "at soon eject removable\n", ":1: the time is a number" },
    { "at 1s serve\n", ":1: the command is one of" },
    { "at 1s set removable 'flag_a=1\n", ":1: " },
  };
  int n = 0;
  for (const auto &file : bad)
    {
      // Opening the stream truncates the file, so nothing of the previous scenario is left in it.
      std::ofstream (scenario) << file.first;
      Child &run = Run ({ ZEL_SIM_TOOL, "play", scenario }, "bad-" + std::to_string (++n));
      EXPECT_EQ (run.Wait (), 1) << file.first;
      EXPECT_NE (run.err ().find (scenario + file.second), std::string::npos) << run.err ();
    }
}

// A machine without a session bus: the service serves peers at a socket,
// the application and the control command are told where.
TEST (ServiceToolPeerTest, ServeOnAPeerAddressAndDriveIt)
{
  gchar *made = g_dir_make_tmp ("zel-service-tool-XXXXXX", nullptr);
  // Checked before the std::string is built, since constructing one from NULL is undefined. The
  // string copies the name, so GLib's buffer can be freed at once.
  ASSERT_NE (made, nullptr);
  std::string dir = made;
  g_free (made);
  std::string address = "unix:path=" + dir + "/service";
  // Passed to the watch and show commands; serve and eject get the address through --address
  // instead, so both ways of giving it are exercised.
  const std::vector<std::pair<std::string, std::string>> env
    = { { "ZEL_STORAGE_SIM_SERVICE", address }, { "ZEL_STORAGE_SIM_ROOT", dir + "/storages" } };
  {
    Child serve ({ ZEL_SIM_TOOL, "serve", "--address", address }, dir, "serve");
    // Clients start only after this line has appeared, when there is a service to connect to.
    ASSERT_TRUE (serve.WaitForOutput ("zel-storage-sim: serving peers at " + address))
      << serve.err ();
    Child watch ({ ZEL_TOOL, "watch", "removable" }, dir, "watch", env);
    ASSERT_TRUE (watch.WaitForOutput ("removable: subscribed, status 1 0 1 1")) << watch.err ();

    Child eject ({ ZEL_SIM_TOOL, "eject", "--address", address, "removable" }, dir, "eject");
    EXPECT_EQ (eject.Wait (), 0) << eject.err ();
    // Compared whole, newline included. The count is 1 because the watcher is subscribed; the same
    // command reports 0 events where nobody listens.
    EXPECT_EQ (eject.out (), "removable: flags 0 0 1 0 0, 1 event\n");
    EXPECT_TRUE (watch.WaitForOutput ("removable: status 0 0 0 1")) << watch.out ();
    // The watcher is stopped first, while its service is still running.
    EXPECT_EQ (watch.Kill (SIGINT), 0);
    EXPECT_EQ (serve.Kill (SIGINT), 0);
  }
  // With the service gone the command says so.
  Child show ({ ZEL_SIM_TOOL, "show" }, dir, "show", env);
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
  // The kind is a word where the other tests give a number, which makes the file unusable.
  std::ofstream (dir + "/storages.conf") << "[storage card]\nkind=one\n";
  Child serve ({ ZEL_SIM_TOOL, "serve", "--config", dir + "/storages.conf", "--address",
                 "unix:path=" + dir + "/service" },
               dir, "serve");
  // No signal is sent: serve has to give up by itself, where a service that had started would keep
  // running.
  EXPECT_EQ (serve.Wait (), 1);
  EXPECT_NE (serve.err ().find ("the storages' key file cannot be used; not serving"),
             std::string::npos)
    << serve.err ();
  RemoveTree (dir);
}

}  // namespace
}  // namespace zel_test
