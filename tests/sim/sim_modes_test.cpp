// The simulator in each of its modes as programs meet it: zel-storage says
// when it fell back to a simulator inside its own process, and only then;
// a failure carries the same error in process, through the service on a
// bus and at a peer address; the key file refuses the storage ids that
// zel-storage-sim add refuses; the service refuses a relative root.
#include "service_fixture.h"

#include <fstream>

namespace zel_test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr char kFallbackNote[]
  = "zel-storage: note: no storage manager service answered and ZEL_STORAGE_SIM_SERVICE is unset";

struct Ran {
  int status;
  std::string err;
};

class SimModesTest : public ServiceTest {
 protected:
  Ran
  RunToEnd (const std::vector<std::string> &argv, const Env &env)
  {
    Child &child = Run (argv, "run-" + std::to_string (++runs_), env);
    int status = child.Wait ();
    // ThreadSanitizer ends a program's stderr with the suppressions it
    // matched: they are not the program's.
    std::string err = child.err ();
    std::string::size_type tsan = err.find ("ThreadSanitizer: Matched ");
    if (tsan != std::string::npos && (tsan == 0 || err[tsan - 1] == '\n'))
      err.erase (tsan);
    return { status, err };
  }

  // A directory whose package.conf holds @contents.
  std::string
  Package (const std::string &contents)
  {
    std::string dir = dir_ + "/package-" + std::to_string (++packages_);
    g_mkdir_with_parents (dir.c_str (), 0700);
    std::ofstream (dir + "/package.conf") << contents;
    return dir;
  }

  // An address where nothing listens.
  std::string Nowhere () const { return "unix:path=" + dir_ + "/nobody-here"; }

  int runs_ = 0;
  int packages_ = 0;
};

TEST_F (SimModesTest, TheToolSaysItFellBackExactlyWhenNothingWasAskedAndNoServiceAnswered)
{
  struct Case {
    const char *what;
    Env env;
    int status;
    bool noted;
  };
  // An empty ZEL_STORAGE_SIM_SERVICE counts as unset; the test's own bus
  // has the service on it.
  const Case cases[] = {
    { "unset, and no session bus",
      { { "ZEL_STORAGE_SIM_SERVICE", "" }, { "DBUS_SESSION_BUS_ADDRESS", Nowhere () } }, 0, true },
    { "unset, the service on the session bus", { { "ZEL_STORAGE_SIM_SERVICE", "" } }, 0, false },
    { "none", { { "ZEL_STORAGE_SIM_SERVICE", "none" }, { "DBUS_SESSION_BUS_ADDRESS", Nowhere () } },
      0, false },
    { "session", { { "ZEL_STORAGE_SIM_SERVICE", "session" } }, 0, false },
    { "an address where no service answers", { { "ZEL_STORAGE_SIM_SERVICE", Nowhere () } }, 1,
      false },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      Ran ran = RunToEnd ({ ZEL_TOOL, "list" }, c.env);
      EXPECT_EQ (ran.status, c.status) << ran.err;
      EXPECT_EQ (ran.err.find (kFallbackNote) != std::string::npos, c.noted) << ran.err;
      if (c.noted)
        {
          EXPECT_EQ (std::count (ran.err.begin (), ran.err.end (), '\n'), 1) << ran.err;
        }
    }
}

TEST_F (SimModesTest, AFailureHasTheSameErrorInProcessOnABusAndAtAPeerAddress)
{
  const std::string peer = "unix:path=" + dir_ + "/peer";
  Child &service = Run ({ ZEL_SIMD, "--address", peer }, "peer-service");
  ASSERT_TRUE (service.WaitForOutput ("serving peers at")) << service.err ();

  const std::string long_name (5000, 'n');
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string package;  // package.conf's contents
    std::string err;      // the whole of stderr
  };
  const Case cases[] = {
    { "a storage that does not exist", { "status", "nope" }, "APPNAME=app\n",
      "zel-storage: No storage \"nope\" (ZelSimError 2)\n" },
    { "a storage id over the limit", { "status", long_name }, "APPNAME=app\n",
      "zel-storage: The storage id is longer than 4096 bytes (ZelSimError 3)\n" },
    { "an application name that would leave the root", { "setup", "internal" }, "APPNAME=a/b\n",
      "zel-storage: Bad storage id or name \"a/b\" (ZelSimError 3)\n" },
    { "an application name over the limit", { "setup", "internal" }, "APPNAME=" + long_name + "\n",
      "zel-storage: The application name is longer than 4096 bytes (ZelSimError 3)\n" },
  };
  const std::pair<const char *, std::string> modes[] = {
    { "in process", "none" }, { "on a bus", "session" }, { "at a peer address", peer }
  };
  for (const Case &c : cases)
    for (const auto &mode : modes)
      {
        SCOPED_TRACE (std::string (c.what) + ", " + mode.first);
        std::vector<std::string> argv = { ZEL_TOOL };
        argv.insert (argv.end (), c.args.begin (), c.args.end ());
        Ran ran = RunToEnd (argv, { { "ZEL_STORAGE_SIM_SERVICE", mode.second },
                                    { "ZEL_PACKAGE_DIR", Package (c.package) } });
        EXPECT_EQ (ran.status, 1);
        EXPECT_EQ (ran.err, c.err);
      }
}

// What zel-storage-sim is refused comes back in the same domain as what the
// platform calls are refused, mapped from the service's D-Bus errors.
TEST_F (SimModesTest, ControlRefusalsAreInTheSimulatorsDomain)
{
  struct Case {
    std::vector<std::string> args;
    const char *err;  // the end of stderr's line
  };
  const Case cases[] = {
    { { "set", "nope", "flag_a=1" }, "No storage \"nope\" (ZelSimError 2)\n" },
    { { "add", "../x" }, "cannot be a storage id: it is empty, holds \"/\" or is \".\" or \"..\" "
                         "(ZelSimError 3)\n" },
    { { "add", "internal" }, "A storage \"internal\" exists already (ZelSimError 6)\n" },
    { { "eject", "internal" }, "is not removable (its flag_c is 0) (ZelSimError 6)\n" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.args[0] + " " + c.args[1]);
      std::vector<std::string> argv = { ZEL_SIM_TOOL };
      argv.insert (argv.end (), c.args.begin (), c.args.end ());
      Ran ran = RunToEnd (argv, {});
      EXPECT_EQ (ran.status, 1);
      const std::string end = c.err;
      EXPECT_TRUE (ran.err.size () >= end.size ()
                   && ran.err.compare (ran.err.size () - end.size (), end.size (), end) == 0)
        << ran.err;
    }
}

TEST_F (SimModesTest, TheKeyFileRefusesTheIdsThatAddRefuses)
{
  struct Case {
    std::string id;
    const char *refusal;  // nullptr: both take it
  };
  const Case cases[] = {
    { "..", "cannot be a storage id" },
    { ".", "cannot be a storage id" },
    { "../x", "cannot be a storage id" },
    { "a/b", "cannot be a storage id" },
    { std::string (4097, 'i'), "The storage id is longer than 4096 bytes" },
    { std::string (4096, 'j'), nullptr },
    { "card", nullptr },
    { "with space", nullptr },
  };
  const std::string config = dir_ + "/storages.conf";
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.id.substr (0, 20));
      Ran added = RunToEnd ({ ZEL_SIM_TOOL, "add", c.id }, {});
      std::ofstream (config, std::ios::trunc) << "[storage " << c.id << "]\n";
      Ran listed = RunToEnd ({ ZEL_TOOL, "list" }, { { "ZEL_STORAGE_SIM_SERVICE", "none" },
                                                    { "ZEL_STORAGE_SIM_CONFIG", config } });
      if (c.refusal == nullptr)
        {
          EXPECT_EQ (added.status, 0) << added.err;
          EXPECT_EQ (listed.status, 0) << listed.err;
          continue;
        }
      EXPECT_EQ (added.status, 1);
      EXPECT_NE (added.err.find (c.refusal), std::string::npos) << added.err;
      EXPECT_EQ (listed.status, 1);
      EXPECT_NE (listed.err.find (config + ":1: [storage "), std::string::npos) << listed.err;
      EXPECT_NE (listed.err.find (c.refusal), std::string::npos) << listed.err;
    }
}

TEST_F (SimModesTest, TheServiceRefusesARelativeRootWhereverItIsGiven)
{
  const std::string config = dir_ + "/relative.conf";
  std::ofstream (config) << "[storage card]\nroot=storages\n";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string refusal;
  };
  const Case cases[] = {
    { "--root", { "--root", "storages" }, {}, 2,
      "--root takes an absolute directory, not \"storages\"" },
    { "ZEL_STORAGE_SIM_ROOT", {}, { { "ZEL_STORAGE_SIM_ROOT", "storages" } }, 1,
      "ZEL_STORAGE_SIM_ROOT=\"storages\" is not an absolute path" },
    { "the key file's root", { "--config", config }, {}, 1,
      config + ":2: root=storages: not an absolute path" },
  };
  int n = 0;
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      std::vector<std::string> argv
        = { ZEL_SIMD, "--address", "unix:path=" + dir_ + "/refused-" + std::to_string (++n) };
      argv.insert (argv.end (), c.args.begin (), c.args.end ());
      Ran ran = RunToEnd (argv, c.env);
      EXPECT_EQ (ran.status, c.status) << ran.err;
      EXPECT_NE (ran.err.find (c.refusal), std::string::npos) << ran.err;
    }
}

}  // namespace
}  // namespace zel_test
