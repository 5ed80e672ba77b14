// Listing the storages: the error domain, the order and ownership of the
// result, the application-name lookup that rides along, and what the call
// does with the storage manager's initialisation and errors.
#include "sim_fixture.h"

#include "storage_manager.h"

#include <glib/gstdio.h>
#include <malloc.h>

#include <string>
#include <vector>

namespace zel_test {
namespace {

// A package.conf of its own for the duration of a test, found through
// ZEL_PACKAGE_DIR; the previous directory is restored afterwards.
class PackageDir {
 public:
  // @contents NULL: the directory holds no package.conf at all.
  explicit PackageDir (const char *contents)
  {
    const gchar *previous = g_getenv ("ZEL_PACKAGE_DIR");
    if (previous != nullptr)
      previous_ = previous;
    dir_.reset (g_dir_make_tmp ("zel-list-test-XXXXXX", nullptr));
    file_.reset (g_build_filename (dir_.get (), "package.conf", nullptr));
    if (contents != nullptr)
      g_file_set_contents (file_.get (), contents, -1, nullptr);
    g_setenv ("ZEL_PACKAGE_DIR", dir_.get (), TRUE);
  }

  ~PackageDir ()
  {
    if (previous_.empty ())
      g_unsetenv ("ZEL_PACKAGE_DIR");
    else
      g_setenv ("ZEL_PACKAGE_DIR", previous_.c_str (), TRUE);
    g_unlink (file_.get ());
    g_rmdir (dir_.get ());
  }

  PackageDir (const PackageDir &) = delete;
  PackageDir &operator= (const PackageDir &) = delete;

 private:
  std::string previous_;
  StrPtr dir_;
  StrPtr file_;
};


// The error the simulator itself reports for a failed query, taken from a
// direct call, to compare with what reaches the library's caller.
ErrorPtr
InjectedQueryError ()
{
  GError *error = nullptr;
  zel_sim_fail_next (ZEL_SIM_OP_GET_ALL, 1);
  StorageInfo **infos = storage_get_all (&error);
  EXPECT_EQ (infos, nullptr);
  zel_sim_reset ();
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  return ErrorPtr (error);
}

class ListTest : public SimTest {
 protected:
  // Replaces the simulator's storages with @ids, in that order.
  static void
  UseStorages (const std::vector<const char *> &ids)
  {
    zel_sim_clear_storages ();
    const ZelSimFlags flags = {};
    for (const char *id : ids)
      ASSERT_TRUE (zel_sim_add_storage (id, 0, &flags, nullptr));
  }
};

TEST (ErrorQuarkTest, IsGLibsQuarkOfTheDomainNameOnEveryCall)
{
  GQuark first = zel_storage_error_quark ();
  EXPECT_NE (first, 0u);
  EXPECT_EQ (first, g_quark_from_string ("ZELStorageError"));
  EXPECT_EQ (zel_storage_error_quark (), first);
  EXPECT_EQ (ZEL_STORAGE_ERROR, first);
}

TEST_F (ListTest, ReturnsTheStorageIdsInTheStorageManagersOrder)
{
  UseStorages ({ "zeta", "alpha", "mid" });
  GError *error = nullptr;
  GList *list = zel_storage_list (&error);
  ErrorPtr owned (error);
  EXPECT_EQ (error, nullptr) << error->message;
  EXPECT_EQ (TakeStrings (list), (std::vector<std::string>{ "zeta", "alpha", "mid" }));
  // The call's own initialisation is over and its infos are disposed.
  EXPECT_EQ (zel_sim_init_depth (), 0);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 1u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 1u);
  EXPECT_EQ (zel_sim_live_infos (), 0u);
}

TEST_F (ListTest, EmptyArrayYieldsNullAndNoError)
{
  UseStorages ({});
  GError *error = nullptr;
  GList *list = zel_storage_list (&error);
  ErrorPtr owned (error);
  EXPECT_EQ (list, nullptr);
  EXPECT_EQ (error, nullptr) << error->message;
  EXPECT_EQ (zel_sim_init_depth (), 0);
  EXPECT_EQ (zel_sim_live_infos (), 0u);
}

TEST_F (ListTest, ResultIsACopyThatOutlivesTheStorageManagersArray)
{
  UseStorages ({ "one", "two" });
  GList *list = zel_storage_list (nullptr);
  // The array is disposed by now; removing the storages must not touch the
  // caller's strings either.
  zel_sim_clear_storages ();
  ASSERT_EQ (zel_sim_live_infos (), 0u);
  EXPECT_EQ (TakeStrings (list), (std::vector<std::string>{ "one", "two" }));
}

TEST_F (ListTest, DeinitialisesAndDisposesTheArrayOnce)
{
  // The order of the two is not observable through the simulator; what is:
  // each happens exactly once and nothing stays behind.
  UseStorages ({ "one", "two", "three" });
  TakeStrings (zel_storage_list (nullptr));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 1u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_DISPOSE), 1u);
  EXPECT_EQ (zel_sim_init_depth (), 0);
  EXPECT_EQ (zel_sim_live_infos (), 0u);
}

TEST_F (ListTest, MissingAppNameIsReportedBesideTheList)
{
  PackageDir package ("# no name here\nOTHER=value\n");
  UseStorages ({ "one", "two" });
  GError *error = nullptr;
  GList *list = zel_storage_list (&error);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kNoAppName));
  EXPECT_EQ (TakeStrings (list), (std::vector<std::string>{ "one", "two" }));
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

TEST_F (ListTest, MissingPackageConfIsReportedBesideTheList)
{
  PackageDir package (nullptr);
  UseStorages ({ "one" });
  GError *error = nullptr;
  GList *list = zel_storage_list (&error);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kNoAppName));
  EXPECT_EQ (TakeStrings (list), (std::vector<std::string>{ "one" }));
}

TEST_F (ListTest, FailedInitialisationStopsBeforeAnythingElse)
{
  zel_sim_fail_next (ZEL_SIM_OP_INIT, 1);
  GError *error = nullptr;
  GList *list = zel_storage_list (&error);
  ErrorPtr owned (error);
  EXPECT_EQ (list, nullptr);
  // The listing's message is spelled this way in the interface.
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_FAILED, kListInitFailed));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_PACKAGE_GET), 0u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET_ALL), 0u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 0u);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

// A failed query gives the caller the storage manager's own error, whether
// or not the name lookup before it failed too: the query's error is what
// explains the missing result, and no error may be set over another (GLib
// would warn, and the tests run with warnings fatal).
class ListQueryFailureTest : public ListTest, public ::testing::WithParamInterface<Flag> {};

TEST_P (ListQueryFailureTest, ReportsTheStorageManagersErrorUnchangedAfterDeinitialising)
{
  const bool name_missing = GetParam ().value;
  ErrorPtr expected = InjectedQueryError ();
  ASSERT_NE (expected, nullptr);
  std::unique_ptr<PackageDir> package;
  if (name_missing)
    package = std::make_unique<PackageDir> ("OTHER=value\n");

  zel_sim_fail_next (ZEL_SIM_OP_GET_ALL, 1);
  GError *error = nullptr;
  GList *list = zel_storage_list (&error);
  ErrorPtr owned (error);
  EXPECT_EQ (list, nullptr);
  EXPECT_TRUE (IsSameError (error, expected.get ()));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_PACKAGE_GET), 1u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 1u);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

INSTANTIATE_TEST_SUITE_P (AppName, ListQueryFailureTest, Flags ("AfterNameFound", "AfterFailedNameLookup"),
                          CaseName ());

// Every failure still returns its failure value with no error location.
struct NullLocationCase {
  const char *name;
  ZelSimOp failing_op;  // ZEL_SIM_N_OPS: none
  bool name_missing;
  bool expect_list;
};

class ListNullLocationTest : public ListTest, public ::testing::WithParamInterface<NullLocationCase> {};

TEST_P (ListNullLocationTest, ReturnsTheFailureValueAndReportsNothing)
{
  const NullLocationCase &c = GetParam ();
  std::unique_ptr<PackageDir> package;
  if (c.name_missing)
    package = std::make_unique<PackageDir> ("OTHER=value\n");
  UseStorages ({ "one" });
  if (c.failing_op != ZEL_SIM_N_OPS)
    zel_sim_fail_next (c.failing_op, 1);
  GList *list = zel_storage_list (nullptr);
  if (c.expect_list)
    {
      EXPECT_EQ (TakeStrings (list), (std::vector<std::string>{ "one" }));
    }
  else
    {
      EXPECT_EQ (list, nullptr);
    }
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

const NullLocationCase kNullLocationCases[] = {
  { "FailedInitialisation", ZEL_SIM_OP_INIT, false, false },
  { "FailedQuery", ZEL_SIM_OP_GET_ALL, false, false },
  { "FailedQueryAfterFailedNameLookup", ZEL_SIM_OP_GET_ALL, true, false },
  { "MissingAppName", ZEL_SIM_N_OPS, true, true },
};

INSTANTIATE_TEST_SUITE_P (Failures, ListNullLocationTest, ::testing::ValuesIn (kNullLocationCases),
                          CaseName ());

// The name that a listing reads is the one later setup requests hand to the
// storage manager: the latest lookup's value, or none after a lookup that
// found none.
struct AppNameCase {
  const char *name;
  std::vector<const char *> package_confs;  // one listing per entry; NULL: no package.conf
  const char *expected;                     // NULL: no name
};

class ListAppNameTest : public ListTest, public ::testing::WithParamInterface<AppNameCase> {};

TEST_P (ListAppNameTest, LatestLookupReachesTheNextSetup)
{
  const AppNameCase &c = GetParam ();
  for (const char *conf : c.package_confs)
    {
      PackageDir package (conf);
      TakeStrings (zel_storage_list (nullptr));
    }
  guint id = Subscribe ("internal");
  ASSERT_NE (id, 0u);
  zel_storage_setup_async ("internal", nullptr, nullptr, nullptr);

  StrPtr app_name (zel_sim_last_arg (ZEL_SIM_OP_SETUP, 1));
  StrPtr owner_name (zel_sim_last_arg (ZEL_SIM_OP_SETUP, 2));
  EXPECT_STREQ (app_name.get (), c.expected);
  EXPECT_STREQ (owner_name.get (), c.expected);
}

const AppNameCase kAppNameCases[] = {
  { "OneLookup", { "APPNAME=first\n" }, "first" },
  { "ReplacedByASecondLookup", { "APPNAME=first\n", "APPNAME=\"second\"\n" }, "second" },
  { "DroppedByALookupThatFindsNone", { "APPNAME=first\n", "OTHER=x\n" }, nullptr },
  { "FoundAgainAfterAFailedLookup", { nullptr, "APPNAME=again\n" }, "again" },
};

INSTANTIATE_TEST_SUITE_P (Lookups, ListAppNameTest, ::testing::ValuesIn (kAppNameCases),
                          CaseName ());

// What the library allocates for a listing (the list, its strings, the
// application name it replaces) is all freed once the caller frees the
// result: repeated listings leave the heap where they found it.  The
// sanitizer builds check the same with LeakSanitizer, where mallinfo2()
// does not see the heap.
TEST_F (ListTest, RepeatedListingsLeaveNothingBehind)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP () << "the sanitizer's own leak check covers this";
#else
  UseStorages ({ "one", "two", "three" });
  auto list_and_free = [] {
    GList *list = zel_storage_list (nullptr);
    ASSERT_EQ (g_list_length (list), 3u);
    g_list_free_full (list, g_free);
  };
  // Let GLib and the simulator make their one-time allocations first.
  for (int i = 0; i < 20; i++)
    list_and_free ();
  ASSERT_EQ (zel_sim_live_infos (), 0u);

  constexpr int kRounds = 500;
  const size_t before = mallinfo2 ().uordblks;
  for (int i = 0; i < kRounds; i++)
    list_and_free ();
  const size_t after = mallinfo2 ().uordblks;
  // One lost block per round would be at least 32 bytes each; allow a
  // little slack for allocator bookkeeping.
  EXPECT_LT (after > before ? after - before : 0, size_t{ 1024 })
    << "heap grew from " << before << " to " << after << " bytes over " << kRounds << " listings";
  EXPECT_EQ (zel_sim_live_infos (), 0u);
#endif
}

}  // namespace
}  // namespace zel_test
