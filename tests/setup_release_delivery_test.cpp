// Completions of setups and releases as the storage manager may deliver
// them: the release callback on every delivery path and on another thread
// while an unsubscription is tried, the setup callback while an
// unsubscription is tried from inside it or from another thread, a release
// after an unsubscription that
// cancelled one and then failed, completions that arrive after their record
// has gone or is no longer theirs, completions delivered twice, and the
// fatal checks of a malformed setup completion.
#include "setup_release_fixture.h"

#include <malloc.h>

#include <string>

namespace zel_test {
namespace {

class ReleaseCallbackTest : public SetupReleaseTest,
                            public ::testing::WithParamInterface<ZelSimDelivery> {};

TEST_P (ReleaseCallbackTest, SeesTheStorageSetUpAndItsReleaseRunning)
{
  ReadAppName ();
  guint id = Subscribe ("disk");
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);
  StrPtr path = PathOf (storage);

  struct {
    StrPtr path;
    ErrorPtr setup;
    ErrorPtr release;
    ErrorPtr unsubscribe;
  } seen;
  ReleaseLog release;
  release.inside = [&] {
    seen.path = PathOf (storage);
    seen.setup = Setup (nullptr);
    seen.release = Release (storage, nullptr);
    GError *error = nullptr;
    EXPECT_FALSE (zel_storage_unsubscribe (id, &error));
    seen.unsubscribe.reset (error);
  };
  zel_sim_set_delivery (GetParam ());
  ASSERT_EQ (Release (storage, &release), nullptr);
  zel_sim_dispatch (0);
  zel_sim_flush ();

  EXPECT_EQ (release.calls, 1);
  EXPECT_EQ (release.error, nullptr) << Describe (release.error.get ());
  EXPECT_STREQ (seen.path.get (), path.get ());
  EXPECT_TRUE (IsZelError (seen.setup.get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
  EXPECT_TRUE (IsZelError (seen.release.get (), ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress));
  EXPECT_TRUE (IsZelError (seen.unsubscribe.get (), ZEL_STORAGE_ERROR_BUSY, kReleaseRunning));

  // Once the callback has returned the release is over.
  SetupLog again;
  EXPECT_EQ (SetUpNow (again), storage);
  Unsubscribe (id);
}

INSTANTIATE_TEST_SUITE_P (Modes, ReleaseCallbackTest,
                          ::testing::Values (ZEL_SIM_DELIVER_SYNC, ZEL_SIM_DELIVER_QUEUED,
                                             ZEL_SIM_DELIVER_THREAD),
                          [] (const ::testing::TestParamInfo<ZelSimDelivery> &info) {
                            switch (info.param)
                              {
                              case ZEL_SIM_DELIVER_SYNC:
                                return std::string ("Sync");
                              case ZEL_SIM_DELIVER_QUEUED:
                                return std::string ("Queued");
                              case ZEL_SIM_DELIVER_THREAD:
                                return std::string ("Thread");
                              }
                            return std::string ("Unknown");
                          });

TEST_F (SetupReleaseTest, UnsubscriptionFromAnotherThreadIsRefusedWhileTheReleaseCallbackRuns)
{
  ReadAppName ();
  guint id = Subscribe ("disk");
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);

  Latch entered;
  Latch leave;
  ReleaseLog release;
  release.inside = [&] {
    entered.Open ();
    EXPECT_TRUE (leave.Wait ());
  };
  // Whatever fails below, the callback is let go before its locals go.
  std::unique_ptr<Latch, void (*) (Latch *)> let_go (&leave, [] (Latch *latch) {
    latch->Open ();
    zel_sim_flush ();
  });

  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  ASSERT_EQ (Release (storage, &release), nullptr);
  ASSERT_TRUE (entered.Wait ());
  GError *error = nullptr;
  EXPECT_FALSE (zel_storage_unsubscribe (id, &error));
  ErrorPtr refused (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_BUSY, kReleaseRunning));

  let_go.reset ();
  EXPECT_EQ (release.calls, 1);
  EXPECT_EQ (release.error, nullptr) << Describe (release.error.get ());
  Unsubscribe (id);
}

// --- Unsubscription while the setup callback runs ------------------------------

// The setup callback holds the storage's handle, so the storage cannot be
// unsubscribed while it runs: the application cannot know when it starts.
TEST_F (SetupReleaseTest, UnsubscriptionFromAnotherThreadIsRefusedWhileTheSetupCallbackRuns)
{
  ReadAppName ();
  guint id = Subscribe ("disk");
  Latch entered;
  Latch leave;
  StrPtr path_inside;
  SetupLog setup;
  setup.inside = [&] (ZELStorage *storage) {
    entered.Open ();
    EXPECT_TRUE (leave.Wait ());
    path_inside = PathOf (storage);
  };
  // Whatever fails below, the callback is let go before its locals go.
  std::unique_ptr<Latch, void (*) (Latch *)> let_go (&leave, [] (Latch *latch) {
    latch->Open ();
    zel_sim_flush ();
  });

  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  ASSERT_EQ (Setup (&setup), nullptr);
  ASSERT_TRUE (entered.Wait ()) << "the setup completion never reached the callback";
  GError *error = nullptr;
  EXPECT_FALSE (zel_storage_unsubscribe (id, &error));
  ErrorPtr refused (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_BUSY, kEventRunning));

  let_go.reset ();
  EXPECT_EQ (setup.calls, 1);
  EXPECT_NE (setup.storage, nullptr) << Describe (setup.error.get ());
  EXPECT_NE (path_inside, nullptr) << "the handle did not answer inside its callback";
  Unsubscribe (id);
}

// From inside the setup callback, as from inside a subscription callback,
// the storage cannot be unsubscribed; also not once the callback has
// released it, which ends the setup but not the callback's use of the
// handle.
class SetupCallbackUnsubscriptionTest : public SetupReleaseTest,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P (SetupCallbackUnsubscriptionTest, IsRefusedAndTheHandleStaysValid)
{
  const bool release_first = GetParam ();
  ReadAppName ();
  guint id = Subscribe ("disk");
  ReleaseLog release;
  gboolean unsubscribed = TRUE;
  ErrorPtr refusal;
  StrPtr path_after;
  SetupLog setup;
  setup.inside = [&] (ZELStorage *storage) {
    if (release_first)
      {
        EXPECT_EQ (Release (storage, &release), nullptr);
      }
    GError *error = nullptr;
    unsubscribed = zel_storage_unsubscribe (id, &error);
    refusal.reset (error);
    path_after = PathOf (storage);
  };
  ASSERT_NE (SetUpNow (setup), nullptr);

  EXPECT_FALSE (unsubscribed);
  EXPECT_TRUE (IsZelError (refusal.get (), ZEL_STORAGE_ERROR_BUSY, kEventRunning));
  EXPECT_NE (path_after, nullptr);
  if (release_first)
    {
      EXPECT_EQ (release.calls, 1);
      EXPECT_EQ (release.error, nullptr) << Describe (release.error.get ());
    }
  // Once the callback has returned, the subscription ends normally.
  Unsubscribe (id);
  EXPECT_TRUE (IsNotFound ("disk"));
}

INSTANTIATE_TEST_SUITE_P (FromInside, SetupCallbackUnsubscriptionTest, ::testing::Bool (),
                          [] (const ::testing::TestParamInfo<bool> &info) {
                            return std::string (info.param ? "AfterReleasingIt" : "WhileSetUp");
                          });

// --- Release after a failed unsubscription -------------------------------------

struct CancelledReleaseCase {
  const char *name;
  // The storage manager refused the release that the unsubscription then
  // cancels, so no completion of it will come; else it is queued and
  // completes, cancelled, after the next release has been requested.
  bool refused;
};

class FailedUnsubscriptionTest : public SetupReleaseTest,
                                 public ::testing::WithParamInterface<CancelledReleaseCase> {};

TEST_P (FailedUnsubscriptionTest, LeavesTheNextReleaseUncancelledAndAbleToSucceed)
{
  const CancelledReleaseCase &c = GetParam ();
  ReadAppName ();
  guint id = Subscribe ("disk");
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);

  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  if (c.refused)
    zel_sim_fail_next (ZEL_SIM_OP_RELEASE, 1);
  ReleaseLog cancelled_log;
  ErrorPtr refusal = Release (storage, &cancelled_log);
  EXPECT_EQ (refusal != nullptr, c.refused) << Describe (refusal.get ());
  CancellablePtr cancelled = LastReleaseCancellable ();
  ASSERT_NE (cancelled, nullptr);
  // Requested, whatever the storage manager answered.
  EXPECT_TRUE (IsZelError (Release (storage, nullptr).get (), ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress));

  zel_sim_fail_next (ZEL_SIM_OP_UNSUBSCRIBE, 1);
  GError *error = nullptr;
  EXPECT_FALSE (zel_storage_unsubscribe (id, &error));
  ErrorPtr unsubscribe_error (error);
  EXPECT_TRUE (IsSimError (error, ZEL_SIM_ERROR_INJECTED));
  EXPECT_TRUE (g_cancellable_is_cancelled (cancelled.get ()));

  ReleaseLog release;
  ASSERT_EQ (Release (storage, &release), nullptr);
  CancellablePtr fresh = LastReleaseCancellable ();
  ASSERT_NE (fresh, nullptr);
  EXPECT_NE (fresh.get (), cancelled.get ());
  EXPECT_FALSE (g_cancellable_is_cancelled (fresh.get ()));

  EXPECT_EQ (zel_sim_dispatch (0), c.refused ? 1u : 2u);
  EXPECT_EQ (cancelled_log.calls, 0) << "the cancelled release's late completion reached the application";
  EXPECT_EQ (release.calls, 1);
  EXPECT_EQ (release.error, nullptr) << Describe (release.error.get ());
  SetupLog again;
  EXPECT_EQ (SetUpNow (again), storage);
  Unsubscribe (id);
}

const CancelledReleaseCase kCancelledReleaseCases[] = {
  { "AfterAQueuedRelease", false },
  { "AfterAReleaseTheStorageManagerRefused", true },
};

INSTANTIATE_TEST_SUITE_P (Cancelled, FailedUnsubscriptionTest,
                          ::testing::ValuesIn (kCancelledReleaseCases),
                          [] (const ::testing::TestParamInfo<CancelledReleaseCase> &info) {
                            return std::string (info.param.name);
                          });

// --- Late and repeated completions ---------------------------------------------

struct LateCase {
  const char *name;
  bool release;      // else a setup completes late
  bool failing;      // the late setup completion carries its own error
  bool resubscribe;  // the same id is subscribed again before it arrives
};

class LateCompletionTest : public SetupReleaseTest,
                           public ::testing::WithParamInterface<LateCase> {};

TEST_P (LateCompletionTest, AfterUnsubscriptionTouchesNoRecord)
{
  const LateCase &c = GetParam ();
  ReadAppName ();
  guint first = Subscribe ("disk");
  SetupLog late_setup;
  ReleaseLog late_release;
  if (c.release)
    {
      SetupLog setup;
      ZELStorage *old = SetUpNow (setup);
      ASSERT_NE (old, nullptr);
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      ASSERT_EQ (Release (old, &late_release), nullptr);
    }
  else
    {
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      if (c.failing)
        zel_sim_fail_next_setup_completion (CompletionError ("late failure"));
      ASSERT_EQ (Setup (&late_setup), nullptr);
    }
  Unsubscribe (first);

  // The new record: set up with a NULL path (which a late setup completion
  // that took it for its own would overwrite) and a release requested
  // (which a late release completion would end).
  ZELStorage *current = nullptr;
  ReleaseLog current_release;
  if (c.resubscribe)
    {
      Subscribe ("disk");
      zel_sim_next_setup_raw (1, nullptr, FALSE, FALSE);
      SetupLog setup;
      current = SetUpNow (setup);
      ASSERT_NE (current, nullptr);
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      ASSERT_EQ (Release (current, &current_release), nullptr);
    }

  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  if (c.release)
    {
      EXPECT_EQ (late_release.calls, 0);
    }
  else
    {
      EXPECT_EQ (late_setup.calls, 1);
      EXPECT_EQ (late_setup.storage, nullptr);
      if (c.failing)
        {
          EXPECT_TRUE (IsSimError (late_setup.error.get (), ZEL_SIM_ERROR_INJECTED));
          EXPECT_STREQ (Describe (late_setup.error.get ()), "late failure");
        }
      else
        {
          EXPECT_TRUE (IsZelError (late_setup.error.get (), ZEL_STORAGE_ERROR_SETUP, kNotFound));
        }
    }

  if (c.resubscribe)
    {
      EXPECT_EQ (PathOf (current), nullptr);
      EXPECT_TRUE (IsZelError (Setup (nullptr).get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
      EXPECT_TRUE (
        IsZelError (Release (current, nullptr).get (), ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress));
      EXPECT_EQ (current_release.calls, 0);
      EXPECT_EQ (zel_sim_dispatch (0), 1u);
      EXPECT_EQ (current_release.calls, 1);
      EXPECT_EQ (current_release.error, nullptr) << Describe (current_release.error.get ());
    }
}

const LateCase kLateCases[] = {
  { "SuccessfulSetupGetsStorageNotFound", false, false, false },
  { "FailedSetupHandsOnItsOwnError", false, true, false },
  { "SuccessfulSetupAfterResubscriptionGetsStorageNotFound", false, false, true },
  { "ReleaseIsDropped", true, false, false },
  { "ReleaseAfterResubscriptionIsDropped", true, false, true },
};

INSTANTIATE_TEST_SUITE_P (Late, LateCompletionTest, ::testing::ValuesIn (kLateCases),
                          [] (const ::testing::TestParamInfo<LateCase> &info) {
                            return std::string (info.param.name);
                          });

TEST_F (SetupReleaseTest, SetupCompletingAfterTheStorageWasReleasedGetsStorageNotFound)
{
  ReadAppName ();
  Subscribe ("disk");
  SetupLog first;
  ZELStorage *storage = SetUpNow (first);
  ASSERT_NE (storage, nullptr);
  StrPtr path = PathOf (storage);
  ReleaseLog release;
  ReleaseNow (storage, release);

  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel_sim_next_setup_raw (1, kElsewhere, FALSE, FALSE);
  SetupLog late;
  ASSERT_EQ (Setup (&late), nullptr);
  // Released before its completion arrives: the request is no longer the
  // record's setup.
  ReleaseLog second_release;
  ReleaseNow (storage, second_release);

  ASSERT_EQ (zel_sim_dispatch (0), 1u);
  EXPECT_EQ (late.calls, 1);
  EXPECT_EQ (late.storage, nullptr);
  EXPECT_TRUE (IsZelError (late.error.get (), ZEL_STORAGE_ERROR_SETUP, kNotFound));
  EXPECT_STREQ (PathOf (storage).get (), path.get ());
  EXPECT_EQ (Setup (nullptr), nullptr) << "the storage counts as set up again";
}

TEST_F (SetupReleaseTest, DuplicateSetupCompletionDoesNothingTheSecondTime)
{
  ReadAppName ();
  Subscribe ("disk");
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel_sim_duplicate_next_completion ();
  SetupLog first;
  ASSERT_EQ (Setup (&first), nullptr);
  ASSERT_EQ (zel_sim_pending (), 2u);
  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  ZELStorage *storage = first.storage;
  ASSERT_NE (storage, nullptr) << Describe (first.error.get ());
  StrPtr path = PathOf (storage);

  // Released and set up anew before the duplicate arrives: it must touch
  // neither the new request nor the path.
  ReleaseLog release;
  ReleaseNow (storage, release);
  zel_sim_next_setup_raw (1, kElsewhere, FALSE, FALSE);
  SetupLog second;
  ASSERT_EQ (Setup (&second), nullptr);

  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  EXPECT_EQ (first.calls, 1);
  EXPECT_EQ (second.calls, 0);
  EXPECT_STREQ (PathOf (storage).get (), path.get ());

  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  EXPECT_EQ (second.calls, 1);
  EXPECT_EQ (second.storage, storage);
  EXPECT_STREQ (PathOf (storage).get (), kElsewhere);
}

TEST_F (SetupReleaseTest, DuplicateReleaseCompletionDoesNothingTheSecondTime)
{
  ReadAppName ();
  Subscribe ("disk");
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);

  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel_sim_duplicate_next_completion ();
  ReleaseLog first;
  ASSERT_EQ (Release (storage, &first), nullptr);
  ASSERT_EQ (zel_sim_pending (), 2u);
  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  EXPECT_EQ (first.calls, 1);

  // Set up again and a new release requested before the duplicate arrives:
  // it must end neither.
  SetupLog again;
  ASSERT_EQ (SetUpNow (again), storage);
  ReleaseLog second;
  ASSERT_EQ (Release (storage, &second), nullptr);

  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  EXPECT_EQ (first.calls, 1);
  EXPECT_EQ (second.calls, 0);
  EXPECT_TRUE (IsZelError (Setup (nullptr).get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
  EXPECT_TRUE (IsZelError (Release (storage, nullptr).get (), ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress));

  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  EXPECT_EQ (second.calls, 1);
  EXPECT_EQ (second.error, nullptr) << Describe (second.error.get ());
}

TEST_F (SetupReleaseTest, DuplicateOfAFailedCompletionReachesTheApplicationOnce)
{
  ReadAppName ();
  Subscribe ("disk");
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);

  // The duplicates' errors reach nobody; the library frees them.
  zel_sim_fail_next_release_completion (CompletionError ("still in use"));
  zel_sim_duplicate_next_completion ();
  ReleaseLog release;
  ASSERT_EQ (Release (storage, &release), nullptr);
  EXPECT_EQ (release.calls, 1);
  EXPECT_STREQ (Describe (release.error.get ()), "still in use");

  ReleaseLog done;
  ReleaseNow (storage, done);
  zel_sim_fail_next_setup_completion (CompletionError ("no room"));
  zel_sim_duplicate_next_completion ();
  SetupLog failed;
  ASSERT_EQ (Setup (&failed), nullptr);
  EXPECT_EQ (failed.calls, 1);
  EXPECT_STREQ (Describe (failed.error.get ()), "no room");
}

// --- Fatal checks of a setup completion ----------------------------------------

struct RawSetupCase {
  const char *name;
  guint32 success;
  const char *path;
  gboolean null_user_data;
  const char *expression;  // as a regular expression
};

class SetupCompletionDeathTest : public SetupReleaseTest,
                                 public ::testing::WithParamInterface<RawSetupCase> {};

TEST_P (SetupCompletionDeathTest, AbortsNamingTheCheck)
{
  // The simulator runs a thread of its own: re-run the test in the child
  // rather than fork a copy of a threaded process.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  const RawSetupCase &c = GetParam ();
  const std::string pattern =
    std::string ("zel_storage[a-z_]*\\.cpp:[0-9]+:.*setup_cb.*assertion failed: \\(") + c.expression
    + "\\)";
  EXPECT_DEATH (
    {
      SetupLog log;
      zel_storage_subscribe ("disk", &IgnoreEvent, nullptr, nullptr);
      zel_sim_next_setup_raw (c.success, c.path, FALSE, c.null_user_data);
      zel_storage_setup_async ("disk", &SetupLog::Record, &log, nullptr);
    },
    pattern);
}

const RawSetupCase kRawSetupCases[] = {
  { "FailureWithoutAnError", 0, nullptr, FALSE, "\\(storage == NULL\\) != \\(error == NULL\\)" },
  { "NullUserData", 1, kElsewhere, TRUE, "data != NULL" },
};

INSTANTIATE_TEST_SUITE_P (RawCompletions, SetupCompletionDeathTest, ::testing::ValuesIn (kRawSetupCases),
                          [] (const ::testing::TestParamInfo<RawSetupCase> &info) {
                            return std::string (info.param.name);
                          });

// A storage manager need never complete a release that an unsubscription
// cancelled.  Such a completion, should it still come, finds its record gone
// and is dropped, so the library keeps nothing for it: many releases that
// never complete leave the heap where they found it.
TEST_F (SetupReleaseTest, ReleasesNeverCompletedAfterUnsubscriptionLeaveNothingBehind)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP () << "mallinfo2() does not see the sanitizers' heap";
#else
  ReadAppName ();
  // Completions held for a subscription that has ended are dropped.
  zel_sim_set_late_delivery (FALSE);
  ReleaseLog release;
  auto round = [&release] {
    guint id = zel_storage_subscribe ("disk", &SimTest::IgnoreEvent, nullptr, nullptr);
    ASSERT_NE (id, 0u);
    SetupLog setup;
    ZELStorage *storage = SetUpNow (setup);
    ASSERT_NE (storage, nullptr);
    {
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      ASSERT_EQ (Release (storage, &release), nullptr);
    }
    ASSERT_TRUE (zel_storage_unsubscribe (id, nullptr));
    zel_sim_dispatch (0);
  };
  // Let GLib, the simulator and the library's tables make their one-time
  // allocations first.
  for (int i = 0; i < 50; i++)
    round ();

  constexpr int kRounds = 500;
  const size_t before = mallinfo2 ().uordblks;
  for (int i = 0; i < kRounds; i++)
    round ();
  const size_t after = mallinfo2 ().uordblks;
  EXPECT_EQ (release.calls, 0);
  EXPECT_EQ (zel_sim_pending_requests (), 0u);
  // A request's data kept for each round would be well over 64 bytes each.
  EXPECT_LT (after > before ? after - before : 0, size_t{ 4096 })
    << "heap grew from " << before << " to " << after << " bytes over " << kRounds << " releases";
#endif
}

}  // namespace
}  // namespace zel_test
