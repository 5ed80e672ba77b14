// A removable storage's medium that leaves, through the library as an
// application meets it: the files out of reach and back whole, setups
// refused meanwhile, a setup held across the ejection released, the
// storages whose tree stays, trees that only move under the simulator's
// root, and trees an ended simulator left aside put back.
#include "files.h"
#include "setup_release_fixture.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zel_test {
namespace {

constexpr ZelSimFlags kInserted = { 1, 0, 1, 0, 0 };
constexpr ZelSimFlags kEjected = { 0, 0, 1, 0, 0 };
constexpr char kNoMedium[] = "No medium in storage \"removable\"";

std::string
Root ()
{
  return g_getenv ("ZEL_STORAGE_SIM_ROOT");
}

ino_t
Inode (const std::string &path)
{
  struct stat st;
  return g_lstat (path.c_str (), &st) == 0 ? st.st_ino : 0;
}

// The library's tests' application with the built-in "removable" storage
// subscribed; setups and releases complete inside their requests.
class MediumTest : public SetupReleaseTest {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    ReadAppName ();
    removable_ = Subscribe ("removable");
    Subscribe ("internal");
  }

  // Sets @id up; the handle, or NULL with the completion's error in
  // @error.
  static ZELStorage *
  SetUpNow (const char *id, ErrorPtr *error = nullptr)
  {
    SetupLog log;
    ErrorPtr refused = Setup (&log, id);
    EXPECT_EQ (refused, nullptr) << Describe (refused.get ());
    EXPECT_EQ (log.calls, 1);
    if (error != nullptr)
      *error = std::move (log.error);
    else
      EXPECT_EQ (log.error, nullptr) << Describe (log.error.get ());
    return log.storage;
  }

  static std::string
  PathOf (ZELStorage *storage)
  {
    StrPtr path (zel_storage_get_path (storage, nullptr));
    return path ? path.get () : "";
  }

  static ErrorPtr
  ReleaseNow (ZELStorage *storage)
  {
    ReleaseLog log;
    ErrorPtr refused = Release (storage, &log);
    EXPECT_EQ (refused, nullptr) << Describe (refused.get ());
    EXPECT_EQ (log.calls, 1);
    return std::move (log.error);
  }

  guint removable_ = 0;
};

TEST_F (MediumTest, EjectedFilesAreOutOfReachAndComeBackWholeOnInsert)
{
  ZELStorage *storage = SetUpNow ("removable");
  ASSERT_NE (storage, nullptr);
  const std::string path = PathOf (storage);
  const std::string tree = Root () + "/removable";
  ASSERT_TRUE (Write (path + "/before", "kept"));
  const ino_t inode = Inode (tree);

  EXPECT_EQ (zel_sim_change ("removable", &kEjected), 1u);
  EXPECT_FALSE (Exists (path)) << path << " still resolves";
  EXPECT_FALSE (Write (path + "/after", "lost"));

  EXPECT_EQ (zel_sim_change ("removable", &kInserted), 1u);
  EXPECT_EQ (Read (path + "/before"), "kept");
  EXPECT_EQ (Inode (tree), inode) << "the tree was not renamed back but made anew";
  EXPECT_TRUE (Write (path + "/after", "written"));
  EXPECT_FALSE (ReleaseNow (storage));
}

// Whatever sets the flags, the medium is out exactly when the storage is
// removable and status word 0 is 0.
struct FlagsCase {
  const char *name;
  ZelSimFlags flags;
  bool with_event;  // zel_sim_change, else zel_sim_set_flags
  bool out;
};

const FlagsCase kFlagsCases[] = {
  { "Ejected", kEjected, true, true },
  { "SetSilentlyBusyWithoutMedium", { 0, 1, 5, 1, 0 }, false, true },
  { "PresentButNotReady", { 1, 1, 1, 0, 0 }, true, false },
  { "PresentByFlagEAlone", { 0, 0, 1, 0, 1 }, true, false },
  { "NotRemovable", { 0, 0, 0, 0, 0 }, true, false },
};

class MediumFlagsTest : public MediumTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P (MediumFlagsTest, SetupNeedsTheMediumInReach)
{
  const FlagsCase &c = GetParam ();
  ZELStorage *first = SetUpNow ("removable");
  ASSERT_NE (first, nullptr);
  ASSERT_FALSE (ReleaseNow (first));
  const std::string tree = Root () + "/removable";
  ASSERT_TRUE (Write (tree + "/zel-test-app/file", "kept"));

  if (c.with_event)
    zel_sim_change ("removable", &c.flags);
  else
    ASSERT_TRUE (zel_sim_set_flags ("removable", &c.flags));
  EXPECT_EQ (Exists (tree), !c.out);

  ErrorPtr error;
  ZELStorage *storage = SetUpNow ("removable", &error);
  if (c.out)
    {
      EXPECT_EQ (storage, nullptr);
      ASSERT_TRUE (IsSimError (error.get (), ZEL_SIM_ERROR_NO_MEDIUM));
      EXPECT_STREQ (error->message, kNoMedium);
      EXPECT_FALSE (Exists (tree)) << "a refused setup made a directory";
      // The library counts a storage as set up whatever the storage
      // manager answered, until the subscription ends.
      Unsubscribe (removable_);
      removable_ = Subscribe ("removable");
      ASSERT_EQ (zel_sim_change ("removable", &kInserted), 1u);
      storage = SetUpNow ("removable");
    }
  ASSERT_NE (storage, nullptr);
  EXPECT_EQ (Read (PathOf (storage) + "/file"), "kept");
  EXPECT_FALSE (ReleaseNow (storage));
}

INSTANTIATE_TEST_SUITE_P (Flags, MediumFlagsTest, ::testing::ValuesIn (kFlagsCases), CaseName ());

TEST_F (MediumTest, SetupHeldAcrossAnEjectionIsReleased)
{
  ZELStorage *storage = SetUpNow ("removable");
  ASSERT_NE (storage, nullptr);
  const std::string path = PathOf (storage);

  ASSERT_EQ (zel_sim_change ("removable", &kEjected), 1u);
  // As far as the library knows the storage is still set up.
  EXPECT_EQ (PathOf (storage), path);
  SetupLog again;
  ErrorPtr refused = Setup (&again, "removable");
  EXPECT_TRUE (IsZelError (refused.get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp))
    << Describe (refused.get ());
  EXPECT_EQ (ReleaseNow (storage), nullptr);

  ASSERT_EQ (zel_sim_change ("removable", &kInserted), 1u);
  storage = SetUpNow ("removable");
  ASSERT_NE (storage, nullptr);
  EXPECT_EQ (PathOf (storage), path);
}

// Storages whose tree stays where it is, as every storage's did before
// media could leave.
struct KeptCase {
  const char *name;
  const char *id;
  void (*prepare) (const char *id);
  ZelSimFlags absent;
};

void
NothingToPrepare (const char *)
{
}

void
MakeFixed (const char *id)
{
  ASSERT_TRUE (zel_sim_set_medium_fixed (id, TRUE));
}

const KeptCase kKeptCases[] = {
  { "FixedMedium", "removable", MakeFixed, kEjected },
  { "NotRemovable", "internal", NothingToPrepare, { 0, 0, 0, 0, 0 } },
};

class KeptTreeTest : public MediumTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P (KeptTreeTest, StaysAndSetsUpWithoutMedium)
{
  const KeptCase &c = GetParam ();
  c.prepare (c.id);
  ZELStorage *storage = SetUpNow (c.id);
  ASSERT_NE (storage, nullptr);
  const std::string path = PathOf (storage);
  ASSERT_TRUE (Write (path + "/before", "kept"));
  ASSERT_FALSE (ReleaseNow (storage));

  EXPECT_EQ (zel_sim_change (c.id, &c.absent), 1u);
  EXPECT_EQ (Read (path + "/before"), "kept");
  storage = SetUpNow (c.id);
  ASSERT_NE (storage, nullptr);
  EXPECT_TRUE (Write (path + "/after", "written"));
  EXPECT_FALSE (ReleaseNow (storage));
}

INSTANTIATE_TEST_SUITE_P (Storages, KeptTreeTest, ::testing::ValuesIn (kKeptCases), CaseName ());

// The key file's medium=fixed, and a storage whose medium is out from the
// start.
class MediumKeyFileTest : public MediumTest {
 protected:
  void
  SetUp () override
  {
    dir_ = MakeTempDir ("zel-medium-XXXXXX");
    ASSERT_FALSE (dir_.empty ());
    std::ofstream (dir_ + "/storages.conf") << "[storage fixed]\nkind=1\nflag_c=1\nmedium=fixed\n"
                                               "[storage card]\nkind=1\nflag_c=1\n";
    g_setenv ("ZEL_STORAGE_SIM_CONFIG", (dir_ + "/storages.conf").c_str (), TRUE);
    SimTest::SetUp ();
    ReadAppName ();
    Subscribe ("fixed");
    Subscribe ("card");
  }

  void
  TearDown () override
  {
    g_unsetenv ("ZEL_STORAGE_SIM_CONFIG");
    MediumTest::TearDown ();
    g_unlink ((dir_ + "/storages.conf").c_str ());
    g_rmdir (dir_.c_str ());
  }

  std::string dir_;
};

TEST_F (MediumKeyFileTest, FixedMediumSetsUpAndAnAbsentOneDoesNot)
{
  ZELStorage *fixed = SetUpNow ("fixed");
  ASSERT_NE (fixed, nullptr);
  EXPECT_FALSE (ReleaseNow (fixed));
  ErrorPtr error;
  EXPECT_EQ (SetUpNow ("card", &error), nullptr);
  EXPECT_TRUE (IsSimError (error.get (), ZEL_SIM_ERROR_NO_MEDIUM));
}

TEST_F (MediumTest, TreeMovesOnlyUnderTheSimulatorsRoot)
{
  const std::string elsewhere = MakeTempDir ("zel-medium-elsewhere-XXXXXX");
  ASSERT_FALSE (elsewhere.empty ());
  ASSERT_TRUE (zel_sim_add_storage ("far", 1, &kInserted, elsewhere.c_str ()));
  Subscribe ("far");
  ZELStorage *storage = SetUpNow ("far");
  ASSERT_NE (storage, nullptr);
  const std::string path = PathOf (storage);
  EXPECT_EQ (path, elsewhere + "/far/zel-test-app");

  // Refused: the flags stay, the tree with them.
  EXPECT_FALSE (zel_sim_set_flags ("far", &kEjected));
  EXPECT_EQ (zel_sim_change ("far", &kEjected), 0u);
  EXPECT_TRUE (Exists (path));
  EXPECT_EQ (Words ("far")[0], 1u);
  EXPECT_FALSE (ReleaseNow (storage));

  // A fixed medium needs no move.
  ASSERT_TRUE (zel_sim_set_medium_fixed ("far", TRUE));
  EXPECT_EQ (zel_sim_change ("far", &kEjected), 1u);
  EXPECT_TRUE (Exists (path));
  g_rmdir (path.c_str ());
  g_rmdir ((elsewhere + "/far").c_str ());
  g_rmdir (elsewhere.c_str ());
}

// A process that has ended: its id names nobody, at least for a while.
pid_t
EndedProcess ()
{
  pid_t child = fork ();
  if (child == 0)
    _exit (0);
  int status = 0;
  waitpid (child, &status, 0);
  return child;
}

// Removes what the test below puts back, which a run before may have left.
void
RemoveCard (const std::string &root)
{
  g_unlink ((root + "/card/zel-test-app/theirs").c_str ());
  g_rmdir ((root + "/card/zel-test-app").c_str ());
  g_rmdir ((root + "/card").c_str ());
}

TEST_F (MediumTest, TreesLeftAsideAreBackWhenTheSimulatorStarts)
{
  const std::string root = Root ();
  RemoveCard (root);
  // Ejected in this process: a reset starts the simulator again.
  ZELStorage *storage = SetUpNow ("removable");
  ASSERT_NE (storage, nullptr);
  ASSERT_TRUE (Write (PathOf (storage) + "/mine", "kept"));
  ASSERT_FALSE (ReleaseNow (storage));
  ASSERT_EQ (zel_sim_change ("removable", &kEjected), 1u);
  ASSERT_FALSE (Exists (root + "/removable"));

  // Left by a simulator that ended, and by one still running (the parent).
  const std::string ended = root + "/.zel-storage-sim-medium-out." + std::to_string (EndedProcess ());
  ASSERT_EQ (g_mkdir_with_parents ((ended + ".card/zel-test-app").c_str (), 0700), 0);
  ASSERT_TRUE (Write (ended + ".card/zel-test-app/theirs", "kept too"));
  const std::string held = root + "/.zel-storage-sim-medium-out." + std::to_string (getppid ())
                           + ".disk";
  ASSERT_EQ (g_mkdir_with_parents (held.c_str (), 0700), 0);

  zel_sim_reset ();
  EXPECT_EQ (Read (root + "/removable/zel-test-app/mine"), "kept");
  EXPECT_EQ (Read (root + "/card/zel-test-app/theirs"), "kept too");
  EXPECT_FALSE (Exists (ended + ".card"));
  EXPECT_TRUE (Exists (held));
  EXPECT_FALSE (Exists (root + "/disk"));
  g_rmdir (held.c_str ());
  RemoveCard (root);
}

}  // namespace
}  // namespace zel_test
