// A removable medium that leaves, against the service, as people drive it:
// zel-storage-sim ejects and inserts while applications (zel-storage) hold
// and request setups; the storages whose tree stays; trees that only move
// under the service's root; and a tree that a killed service left aside,
// back when the next one starts.
#include "files.h"
#include "service_fixture.h"

#include <fstream>

namespace zel_test {
namespace {

class ServiceMediumTest : public ServiceTest {
 protected:
  // Runs zel-storage-sim with @args to its end; its exit status.
  int
  Sim (const std::vector<std::string> &args, Child **run = nullptr)
  {
    std::vector<std::string> argv = { ZEL_SIM_TOOL };
    argv.insert (argv.end (), args.begin (), args.end ());
    Child &child = Run (argv, "sim-" + std::to_string (++runs_));
    int status = child.Wait ();
    EXPECT_NE (status, -1) << "zel-storage-sim did not end";
    if (run != nullptr)
      *run = &child;
    return status;
  }

  // Sets @id up and releases it again for the application @app, to its
  // end; its exit status.
  int
  SetUpOnce (const std::string &id, const std::string &app, Child **run = nullptr)
  {
    Child &child = Run ({ ZEL_TOOL, "setup", id }, "setup-" + std::to_string (++runs_),
                        { { "ZEL_PACKAGE_DIR", PackageDir (app) } });
    int status = child.Wait ();
    if (run != nullptr)
      *run = &child;
    return status;
  }

  int runs_ = 0;
};

TEST_F (ServiceMediumTest, EjectTakesTheFilesAwayFromEveryApplicationUntilInsert)
{
  Child &holder = Run ({ ZEL_TOOL, "setup", "--hold", "removable" }, "holder",
                       { { "ZEL_PACKAGE_DIR", PackageDir ("holder") } });
  ASSERT_TRUE (holder.WaitForMessage ("held until interrupted")) << holder.err ();
  const std::string path = root_ + "/removable/holder";
  ASSERT_TRUE (Write (path + "/before", "kept"));

  ASSERT_EQ (Sim ({ "eject", "removable" }), 0);
  EXPECT_FALSE (Exists (path));
  EXPECT_FALSE (Write (path + "/after", "lost"));
  Child *refused = nullptr;
  EXPECT_EQ (SetUpOnce ("removable", "other", &refused), 1);
  EXPECT_NE (refused->err ().find ("No medium in storage \"removable\" (ZelSimError 9)"),
             std::string::npos)
    << refused->err ();

  // The setup held across the ejection is released.
  EXPECT_EQ (holder.Kill (SIGINT), 0);
  EXPECT_NE (holder.out ().find ("removable: released"), std::string::npos) << holder.out ();

  ASSERT_EQ (Sim ({ "insert", "removable" }), 0);
  EXPECT_EQ (Read (path + "/before"), "kept");
  EXPECT_TRUE (Write (path + "/after", "written"));
  EXPECT_EQ (SetUpOnce ("removable", "other"), 0);
}

TEST_F (ServiceMediumTest, FixedMediumKeepsItsTreeAndOthersMoveOnlyUnderTheRoot)
{
  ASSERT_EQ (Sim ({ "add", "card", "--kind", "1", "--medium", "fixed", "flag_a=1", "flag_c=1" }), 0);
  ASSERT_EQ (SetUpOnce ("card", "app"), 0);
  ASSERT_EQ (Sim ({ "eject", "card" }), 0);
  EXPECT_TRUE (Exists (root_ + "/card/app"));
  EXPECT_EQ (SetUpOnce ("card", "app"), 0);

  Child *run = nullptr;
  EXPECT_EQ (Sim ({ "add", "bad", "--medium", "sometimes" }, &run), 2);
  EXPECT_NE (run->err ().find ("--medium is removable or fixed"), std::string::npos) << run->err ();

  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ (Sim ({ "add", "far", "--kind", "1", "--root", elsewhere, "flag_a=1", "flag_c=1" }), 0);
  ASSERT_EQ (SetUpOnce ("far", "app"), 0);
  EXPECT_EQ (Sim ({ "eject", "far" }, &run), 1);
  EXPECT_NE (run->err ().find ("The medium of storage \"far\" cannot leave"), std::string::npos)
    << run->err ();
  EXPECT_TRUE (Exists (elsewhere + "/far/app"));
  EXPECT_EQ (Sim ({ "show" }, &run), 0);
  EXPECT_NE (run->out ().find ("storage far: kind 1, flags 1 0 1 0 0"), std::string::npos)
    << run->out ();
}

TEST_F (ServiceMediumTest, TreeLeftAsideByAKilledServiceIsBackWhenTheNextStarts)
{
  ASSERT_EQ (SetUpOnce ("removable", "app"), 0);
  ASSERT_TRUE (Write (root_ + "/removable/app/file", "kept"));
  EXPECT_EQ (SetFlags ("removable", { { "flag_a", 0 } }), 0u);
  ASSERT_FALSE (Exists (root_ + "/removable"));

  KillService ();
  StartService ();
  EXPECT_EQ (Read (root_ + "/removable/app/file"), "kept");
}

}  // namespace
}  // namespace zel_test
