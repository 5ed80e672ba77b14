// Setup and release on GTask: the mount, cancellation before, during and
// after the storage manager's completion (one result each time, and the
// storage released), the release after a failed setup and the setup that
// waits for it, the mount's own release, a release the storage manager
// refuses, and the work a requesting thread that has ended leaves behind.
#include "case_name.h"
#include "glib_fixture.h"
#include "held_delivery.h"

#include <glib/gstdio.h>

namespace {

using namespace zel_test;

// Three tests compare against this text: a setup refused while another is in progress, one refused
// while the storage is set up, and one refused after a failed release.
constexpr char kSetUpAlready[] = "Storage already setup for use.";

// A setup whose completion is not waited for.
struct Pending {
  // The request writes its result here through the address the constructor passed on, so a Pending
  // must neither move nor go out of scope before the callback has run.
  Outcome outcome;

  // The request starts on construction, so the order in which two Pendings are declared is the
  // order in which the library is asked.
  Pending (ZelStorageMonitor *monitor, const char *storage_id, GCancellable *cancellable = nullptr)
  {
    zel_storage_monitor_setup_async (monitor, storage_id, cancellable, &Outcome::SetUp, &outcome);
  }

  ::testing::AssertionResult Wait (bool dispatch = true)
  {
    return RunUntil ([this] { return outcome.calls > 0; }, dispatch);
  }
};

// The injected failure the simulator reports, as a platform error.
GError *
InjectedError ()
{
  // Each call allocates a new error. Its domain and code are the ones IsInjected looks for, which
  // tells an injected failure from an error the library raises itself.
  return g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED, "Injected completion failure");
}

::testing::AssertionResult
IsInjected (const GError *error)
{
  if (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED))
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure ()
         << "error is " << (error != nullptr ? error->message : "(none)");
}

class SetupTest : public GlibTest {
 protected:
  // Sets @storage_id up and releases it again: what shows that nothing
  // is left set up.
  void SetUpAndRelease (const char *storage_id)
  {
    Outcome set_up = SetUpStorage (storage_id);
    ASSERT_EQ (set_up.error, nullptr) << set_up.error->message;
    ASSERT_NE (set_up.mount, nullptr);
    Outcome released = Release (set_up.mount.get ());
    EXPECT_TRUE (released.released);
  }

  // Sets @storage_id up, then holds the storage manager's deliveries until
  // the test lets them out (queued mode).
  zel::GObjectPtr<ZelStorageMount> SetUpThenHold (const char *storage_id)
  {
    zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
    Outcome set_up = SetUpStorage (storage_id);
    EXPECT_NE (set_up.mount, nullptr);
    return std::move (set_up.mount);
  }

  // Waits until the storage manager has no request and no subscription of
  // this library left.
  static ::testing::AssertionResult Settled ()
  {
    return RunUntil (
      [] { return zel_sim_pending_requests () == 0 && zel_sim_n_subscriptions () == 0; });
  }
};

class SetupModeTest : public SetupTest, public ::testing::WithParamInterface<ZelSimDelivery> {
 protected:
  // The parameter becomes the delivery mode, so each test of this fixture has to hold in every
  // mode of the instantiation below.
  ZelSimDelivery Delivery () const override { return GetParam (); }
};

TEST_P (SetupModeTest, GivesAMountWhosePathTakesAFileThenReleases)
{
  Outcome set_up = SetUpStorage ("removable");
  ASSERT_EQ (set_up.error, nullptr) << set_up.error->message;
  ASSERT_NE (set_up.mount, nullptr);
  EXPECT_EQ (set_up.calls, 1);
  EXPECT_EQ (set_up.thread, std::this_thread::get_id ());

  ZelStorageMount *mount = set_up.mount.get ();
  EXPECT_STREQ (zel_storage_mount_get_storage_id (mount), "removable");
  EXPECT_EQ (zel_storage_mount_get_storage_type (mount), ZEL_STORAGE_TYPE_1);
  StrPtr expected (
    g_build_filename (g_getenv ("ZEL_STORAGE_SIM_ROOT"), "removable", "zel-test-app", nullptr));
  EXPECT_STREQ (zel_storage_mount_get_path (mount), expected.get ());
  gchar *id = nullptr, *path = nullptr;
  ZELStorageType type = ZEL_STORAGE_TYPE_UNDEFINED;
  g_object_get (mount, "storage-id", &id, "path", &path, "storage-type", &type, nullptr);
  StrPtr owned_id (id), owned_path (path);
  EXPECT_STREQ (id, "removable");
  EXPECT_STREQ (path, expected.get ());
  EXPECT_EQ (type, ZEL_STORAGE_TYPE_1);

  StrPtr file (g_build_filename (path, "hello.txt", nullptr));
  EXPECT_TRUE (g_file_set_contents (file.get (), "hello", -1, nullptr));
  g_unlink (file.get ());

  Outcome released = Release (mount);
  EXPECT_EQ (released.error, nullptr);
  EXPECT_TRUE (released.released);
  EXPECT_EQ (released.thread, std::this_thread::get_id ());
  // A released mount keeps its properties.
  EXPECT_STREQ (zel_storage_mount_get_path (mount), expected.get ());
}

TEST_P (SetupModeTest, DroppingTheLastReferenceOfAMountReleasesIt)
{
  Outcome set_up = SetUpStorage ("internal");
  ASSERT_NE (set_up.mount, nullptr);
  set_up.mount.reset ();
  EXPECT_TRUE (RunUntil (
    [] { return zel_sim_calls (ZEL_SIM_OP_RELEASE) == 1 && zel_sim_n_subscriptions () == 0; }));
}

TEST_P (SetupModeTest, ASetupMadeWhileAReleaseIsUnderWayWaitsAndGoesOn)
{
  Outcome set_up = SetUpStorage ("internal");
  ASSERT_NE (set_up.mount, nullptr);
  Outcome released;
  // The release is started but not waited for, so the setup on the next line is made before this
  // context has been given the release's result.
  zel_storage_mount_release_async (set_up.mount.get (), nullptr, &Outcome::Released, &released);
  Pending again (monitor_.get (), "internal");
  ASSERT_TRUE (again.Wait ());
  EXPECT_EQ (again.outcome.error, nullptr) << again.outcome.error->message;
  ASSERT_NE (again.outcome.mount, nullptr);
  // Nothing waited for this result separately: the release has to be reported by the time the
  // setup behind it succeeds.
  EXPECT_TRUE (released.released);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 2u);
}

TEST_P (SetupModeTest, ASetupRefusedByTheStorageManagerIsReleasedAndTheNextGoesOn)
{
  // One refusal is armed, so it hits the setup on the next line and is used up before
  // SetUpAndRelease asks again.
  zel_sim_fail_next (ZEL_SIM_OP_SETUP, 1);
  Outcome refused = SetUpStorage ("internal");
  EXPECT_TRUE (IsInjected (refused.error.get ()));
  EXPECT_EQ (refused.mount, nullptr);
  SetUpAndRelease ("internal");
}

INSTANTIATE_TEST_SUITE_P (Deliveries, SetupModeTest, ZEL_ALL_DELIVERIES);

// One way for a setup to be refused. The name labels the case, and domain, code and message are
// what the reported error must carry.
struct Refusal {
  const char *name;
  const char *storage_id;
  std::function<guint ()> before;  // returns a subscription of libzelstorage's to end after, or 0
  GQuark domain;
  int code;
  const char *message;  // nullptr: the storage manager's
};

// GoogleTest finds this overload by argument type and prints the case's name. Without it a failure
// would show the bytes of the struct.
void
PrintTo (const Refusal &c, std::ostream *os)
{
  *os << c.name;
}

class SetupRefusalTest : public SetupTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P (SetupRefusalTest, IsReported)
{
  const Refusal &c = GetParam ();
  // An empty function means the case needs no preparation. The value 0 then also skips the
  // unsubscribe at the end.
  guint flat = c.before ? c.before () : 0;
  Outcome refused = SetUpStorage (c.storage_id);
  // This one is fatal because the checks below dereference the error.
  ASSERT_NE (refused.error, nullptr);
  EXPECT_EQ (refused.error->domain, c.domain);
  EXPECT_EQ (refused.error->code, c.code);
  if (c.message != nullptr)
    {
      EXPECT_STREQ (refused.error->message, c.message);
    }
  EXPECT_EQ (refused.mount, nullptr);
  if (flat != 0)
    {
      // The outside subscription is what causes the refusal, so it has to last until the setup has
      // been answered. That it can still be ended shows the library left it alone.
      EXPECT_TRUE (zel_storage_unsubscribe (flat, nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P (
  Cases, SetupRefusalTest,
  ::testing::Values (Refusal{ "NullId", nullptr, nullptr, ZEL_STORAGE_ERROR,
                              ZEL_STORAGE_ERROR_INVALID_ARGUMENT, "Invalid argument" },
                     Refusal{ "UnknownStorage", "nope", nullptr, ZEL_SIM_ERROR,
                              ZEL_SIM_ERROR_UNKNOWN_STORAGE, nullptr },
                     Refusal{ "SubscribedOutsideTheLibrary", "internal",
                              [] {
                                return zel_storage_subscribe (
                                  "internal", [] (const gchar *, gpointer, GError *) {}, nullptr,
                                  nullptr);
                              },
                              ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED,
                              "Already have an active event subscription" }),
  zel_test::CaseName ());

TEST_F (SetupTest, ASecondSetupOfAStorageSetUpOrSettingUpIsRefused)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  Pending first (monitor_.get (), "internal");
  Pending while_setting_up (monitor_.get (), "internal");
  ASSERT_TRUE (while_setting_up.Wait (false));
  EXPECT_TRUE (
    IsZelError (while_setting_up.outcome.error.get (), ZEL_STORAGE_ERROR_SETUP, kSetUpAlready));

  ASSERT_TRUE (first.Wait ());
  ASSERT_NE (first.outcome.mount, nullptr);
  Outcome while_set_up = SetUpStorage ("internal");
  EXPECT_TRUE (IsZelError (while_set_up.error.get (), ZEL_STORAGE_ERROR_SETUP, kSetUpAlready));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 1u);
}

TEST_F (SetupTest, TheStorageManagerIsGivenTheApplicationsName)
{
  SetUpAndRelease ("internal");
  StrPtr name (zel_sim_last_arg (ZEL_SIM_OP_SETUP, 1));
  EXPECT_STREQ (name.get (), "zel-test-app");
}

TEST_F (SetupTest, CompletesInTheContextOfTheThreadThatAsked)
{
  std::thread::id asked, completed;
  std::thread worker ([&] {
    ThreadContext context;
    zel::GObjectPtr<ZelStorageMonitor> monitor (zel_storage_monitor_get ());
    Outcome outcome;
    zel_storage_monitor_setup_async (monitor.get (), "internal", nullptr, &Outcome::SetUp,
                                     &outcome);
    EXPECT_TRUE (RunUntil ([&] { return outcome.calls > 0; }));
    EXPECT_NE (outcome.mount, nullptr);
    asked = std::this_thread::get_id ();
    completed = outcome.thread;
    outcome.mount.reset ();
    EXPECT_TRUE (RunUntil ([] { return zel_sim_n_subscriptions () == 0; }));
  });
  worker.join ();
  EXPECT_EQ (completed, asked);
}

// --- cancellation ----------------------------------------------------------

// When a cancellation comes, in the storage manager's delivery mode that
// lets the test place it, and how the storage manager completes.
struct Cancellation {
  const char *name;
  ZelSimDelivery delivery;
  enum When { before, during, after_completion, in_callback } when;
  bool completion_fails;
  guint releases;  // what the storage manager is asked to release
};

void
PrintTo (const Cancellation &c, std::ostream *os)
{
  *os << c.name;
}

class CancelTest : public SetupTest, public ::testing::WithParamInterface<Cancellation> {
 protected:
  ZelSimDelivery Delivery () const override { return GetParam ().delivery; }
};

// Cancels, then finishes, as an application's callback that gives up.
void
CancelThenFinish (GObject *source, GAsyncResult *result, gpointer user_data)
{
  // By default a GTask checks its cancellable again when its result is taken. Cancelling here
  // therefore turns a successful setup into a cancelled one, and the mount the caller never
  // receives must still be released.
  g_cancellable_cancel (g_task_get_cancellable (G_TASK (result)));
  Outcome::SetUp (source, result, user_data);
}

TEST_P (CancelTest, GivesOneResultAndLeavesTheStorageReleased)
{
  const Cancellation &c = GetParam ();
  zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  if (c.completion_fails)
    zel_sim_fail_next_setup_completion (InjectedError ());
  if (c.when == Cancellation::before)
    g_cancellable_cancel (cancellable.get ());

  Outcome outcome;
  zel_storage_monitor_setup_async (monitor_.get (), "internal", cancellable.get (),
                                   c.when == Cancellation::in_callback ? CancelThenFinish
                                                                       : &Outcome::SetUp,
                                   &outcome);
  if (c.when == Cancellation::during)
    {
      // The storage manager has not completed: the request ends at once.
      g_cancellable_cancel (cancellable.get ());
      ASSERT_TRUE (RunUntil ([&] { return outcome.calls > 0; }, false));
      EXPECT_EQ (zel_sim_pending (), 1u);
    }
  if (c.when == Cancellation::after_completion)
    {
      // Completed inside the request; its result has not reached this
      // context yet.
      EXPECT_EQ (zel_sim_pending_requests (), 0u);
      g_cancellable_cancel (cancellable.get ());
    }
  ASSERT_TRUE (RunUntil ([&] { return outcome.calls > 0; }));
  EXPECT_TRUE (IsCancelled (outcome.error.get ()));
  EXPECT_EQ (outcome.mount, nullptr);

  EXPECT_TRUE (Settled ());
  Drain ();
  EXPECT_EQ (outcome.calls, 1);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), c.when == Cancellation::before ? 0u : 1u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), c.releases);
  SetUpAndRelease ("internal");
}

INSTANTIATE_TEST_SUITE_P (
  Cases, CancelTest,
  ::testing::Values (
    Cancellation{ "Before", ZEL_SIM_DELIVER_THREAD, Cancellation::before, false, 0 },
    Cancellation{ "DuringThenSucceeds", ZEL_SIM_DELIVER_QUEUED, Cancellation::during, false, 1 },
    // Nothing to release: the subscription's end ends libzelstorage's
    // count of the failed setup.
    Cancellation{ "DuringThenFails", ZEL_SIM_DELIVER_QUEUED, Cancellation::during, true, 0 },
    Cancellation{ "AfterTheCompletion", ZEL_SIM_DELIVER_SYNC, Cancellation::after_completion, false,
                  1 },
    Cancellation{ "AfterAFailedCompletion", ZEL_SIM_DELIVER_SYNC, Cancellation::after_completion,
                  true, 0 },
    Cancellation{ "InTheCallbackBeforeFinishing", ZEL_SIM_DELIVER_THREAD, Cancellation::in_callback,
                  false, 1 }),
  zel_test::CaseName ());

// The cancelled request is still under way at the storage manager (held,
// or completed and not yet handled): the next setup waits for the
// clean-up after it and goes on.
TEST_P (SetupModeTest, ASetupRightAfterACancelledOneWaitsAndGoesOn)
{
  zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Pending cancelled (monitor_.get (), "internal", cancellable.get ());
  g_cancellable_cancel (cancellable.get ());
  Pending next (monitor_.get (), "internal");
  ASSERT_TRUE (next.Wait ());
  EXPECT_EQ (next.outcome.error, nullptr) << next.outcome.error->message;
  EXPECT_NE (next.outcome.mount, nullptr);
  EXPECT_TRUE (IsCancelled (cancelled.outcome.error.get ()));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 2u);
}

// The cancellation comes after the worker gave the task its mount and
// before this thread took it: the task's callback gets the cancellation,
// the mount goes with the task, and a setup asked for meanwhile waits for
// that release instead of being refused as set up already.
TEST_F (SetupTest, ASetupRightAfterACancelledOneThatHadItsMountWaitsAndGoesOn)
{
  zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Pending cancelled (monitor_.get (), "internal", cancellable.get ());
  // The task's callback is ready in this thread's context once the worker
  // has given it its result; nothing here iterates the context meanwhile.
  GMainContext *context = g_main_context_get_thread_default ();
  const gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
  while (!g_main_context_pending (context) && g_get_monotonic_time () < deadline)
    g_usleep (1000);
  ASSERT_TRUE (g_main_context_pending (context));
  g_cancellable_cancel (cancellable.get ());
  Pending next (monitor_.get (), "internal");
  ASSERT_TRUE (next.Wait ());
  EXPECT_EQ (next.outcome.error, nullptr) << next.outcome.error->message;
  EXPECT_NE (next.outcome.mount, nullptr);
  ASSERT_TRUE (cancelled.Wait ());
  EXPECT_TRUE (IsCancelled (cancelled.outcome.error.get ()));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 2u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
}

TEST_F (SetupTest, OneCancellableSharedByTwoRequestsCancelsBoth)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Pending internal (monitor_.get (), "internal", cancellable.get ());
  Pending removable (monitor_.get (), "removable", cancellable.get ());
  g_cancellable_cancel (cancellable.get ());
  ASSERT_TRUE (internal.Wait (false));
  ASSERT_TRUE (removable.Wait (false));
  EXPECT_TRUE (IsCancelled (internal.outcome.error.get ()));
  EXPECT_TRUE (IsCancelled (removable.outcome.error.get ()));
  EXPECT_TRUE (Settled ());
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 2u);
}

// --- after a failed setup --------------------------------------------------

struct Failure {
  const char *name;
  bool refused;        // by the request, else by the completion
  bool watched;        // a watch keeps the subscription meanwhile
  bool set_up_before;  // a setup and release before: the library has a handle
};

void
PrintTo (const Failure &c, std::ostream *os)
{
  *os << c.name;
}

class SetupFailureTest : public SetupTest, public ::testing::WithParamInterface<Failure> {};

TEST_P (SetupFailureTest, IsReportedAndTheStorageCanBeSetUpAgain)
{
  const Failure &c = GetParam ();
  int changes = 0;
  CountChanges (monitor_.get (), &changes);
  if (c.watched)
    {
      ASSERT_TRUE (zel_storage_monitor_watch (monitor_.get (), "internal", nullptr));
    }
  if (c.set_up_before)
    SetUpAndRelease ("internal");
  guint releases = zel_sim_calls (ZEL_SIM_OP_RELEASE);

  if (c.refused)
    zel_sim_fail_next (ZEL_SIM_OP_SETUP, 1);
  else
    zel_sim_fail_next_setup_completion (InjectedError ());
  Outcome failed = SetUpStorage ("internal");
  EXPECT_TRUE (IsInjected (failed.error.get ()));
  EXPECT_EQ (failed.mount, nullptr);

  // With a handle the library releases; without one it renews the
  // subscription, or ends it when nothing else needs it.
  SetUpAndRelease ("internal");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), releases + (c.set_up_before ? 2u : 1u));
  if (c.watched)
    {
      // The watch still gets its events.
      zel_sim_emit ("internal");
      EXPECT_TRUE (RunUntil ([&] { return changes > 0; }));
      EXPECT_TRUE (zel_storage_monitor_unwatch (monitor_.get (), "internal", nullptr));
    }
}

// The handle cases are also watched, so the subscription lasts from the earlier release to the
// failing setup.
INSTANTIATE_TEST_SUITE_P (
  Cases, SetupFailureTest,
  ::testing::Values (Failure{ "CompletionFails", false, false, false },
                     Failure{ "CompletionFailsWhileWatched", false, true, false },
                     Failure{ "CompletionFailsWithAHandle", false, true, true },
                     Failure{ "RequestRefused", true, false, false },
                     Failure{ "RequestRefusedWhileWatched", true, true, false },
                     Failure{ "RequestRefusedWithAHandle", true, true, true }),
  zel_test::CaseName ());

TEST_F (SetupTest, ASetupMadeWhileTheLibrarysOwnReleaseIsUnderWayWaitsForIt)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Pending cancelled (monitor_.get (), "internal", cancellable.get ());
  g_cancellable_cancel (cancellable.get ());
  ASSERT_TRUE (cancelled.Wait (false));
  // The setup completes; the library asks for the release.
  ASSERT_EQ (zel_sim_dispatch (1), 1u);
  ASSERT_TRUE (RunUntil ([] { return zel_sim_calls (ZEL_SIM_OP_RELEASE) == 1; }, false));

  Pending waiting (monitor_.get (), "internal");
  Drain ();
  EXPECT_EQ (waiting.outcome.calls, 0);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 1u);
  ASSERT_TRUE (waiting.Wait ());
  EXPECT_EQ (waiting.outcome.error, nullptr) << waiting.outcome.error->message;
  EXPECT_NE (waiting.outcome.mount, nullptr);
}

TEST_F (SetupTest, ASetupMadeAsTheReleaseCallbackIsStillReturningGoesOn)
{
  Outcome set_up = SetUpStorage ("internal");
  ASSERT_NE (set_up.mount, nullptr);
  HeldDelivery held (HeldDelivery::releases);
  Outcome released = Release (set_up.mount.get ());
  EXPECT_TRUE (released.released);
  ASSERT_TRUE (held.WaitHeld ());
  // libzelstorage still counts the storage set up and refuses (code 5);
  // the library tries again until it does not.
  Pending again (monitor_.get (), "internal");
  g_main_context_iteration (context_->get (), FALSE);
  EXPECT_EQ (again.outcome.calls, 0);
  held.Release ();
  ASSERT_TRUE (again.Wait ());
  EXPECT_EQ (again.outcome.error, nullptr) << again.outcome.error->message;
  EXPECT_NE (again.outcome.mount, nullptr);
}

TEST_F (SetupTest, AWaitingSetupCancelledLeavesTheNextToGoOn)
{
  zel::GObjectPtr<ZelStorageMount> first = SetUpThenHold ("internal");
  ASSERT_NE (first, nullptr);
  Outcome released;
  zel_storage_mount_release_async (first.get (), nullptr, &Outcome::Released, &released);
  zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Pending cancelled (monitor_.get (), "internal", cancellable.get ());
  Pending next (monitor_.get (), "internal");
  g_cancellable_cancel (cancellable.get ());
  ASSERT_TRUE (cancelled.Wait (false));
  EXPECT_TRUE (IsCancelled (cancelled.outcome.error.get ()));
  // The one behind it goes on once the release is over.
  ASSERT_TRUE (next.Wait ());
  EXPECT_EQ (next.outcome.error, nullptr) << next.outcome.error->message;
  EXPECT_NE (next.outcome.mount, nullptr);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 2u);
}

TEST_F (SetupTest, AWaitingSetupGetsTheErrorOfAFailedRelease)
{
  zel::GObjectPtr<ZelStorageMount> first = SetUpThenHold ("internal");
  ASSERT_NE (first, nullptr);
  zel_sim_fail_next_release_completion (InjectedError ());
  Outcome released;
  zel_storage_mount_release_async (first.get (), nullptr, &Outcome::Released, &released);
  Pending waiting (monitor_.get (), "internal");
  ASSERT_TRUE (waiting.Wait ());
  EXPECT_TRUE (IsInjected (waiting.outcome.error.get ()));
  ASSERT_TRUE (RunUntil ([&] { return released.calls > 0; }));
  EXPECT_TRUE (IsInjected (released.error.get ()));
}

// --- the mount's release -----------------------------------------------------

TEST_F (SetupTest, AFailedReleaseLeavesTheStorageSetUpUntilTheMountGoes)
{
  Outcome set_up = SetUpStorage ("internal");
  ASSERT_NE (set_up.mount, nullptr);
  zel_sim_fail_next_release_completion (InjectedError ());
  Outcome failed = Release (set_up.mount.get ());
  EXPECT_FALSE (failed.released);
  EXPECT_TRUE (IsInjected (failed.error.get ()));
  Outcome again = SetUpStorage ("internal");
  EXPECT_TRUE (IsZelError (again.error.get (), ZEL_STORAGE_ERROR_SETUP, kSetUpAlready));
  set_up.mount.reset ();
  EXPECT_TRUE (RunUntil (
    [] { return zel_sim_calls (ZEL_SIM_OP_RELEASE) == 2 && zel_sim_n_subscriptions () == 0; }));
}

// A release that the storage manager refuses at the request: libzelstorage
// then counts it as requested, and refuses every later release of the
// storage, until the subscription ends.  The library reports the refusal,
// renews the subscription and the storage can be set up again, watched or
// not, with no warning (the suite runs with fatal warnings).
struct RefusedRelease {
  const char *name;
  bool watched;
  bool dropped;       // the mount's last reference dropped, else its own release
  bool still_set_up;  // the storage manager refuses the setup after, as a device may
};

void
PrintTo (const RefusedRelease &c, std::ostream *os)
{
  *os << c.name;
}

class RefusedReleaseTest
  : public SetupTest,
    public ::testing::WithParamInterface<std::tuple<ZelSimDelivery, RefusedRelease>> {
 protected:
  ZelSimDelivery Delivery () const override { return std::get<0> (GetParam ()); }
};

TEST_P (RefusedReleaseTest, IsReportedAndTheStorageCanBeSetUpAgain)
{
  const RefusedRelease &c = std::get<1> (GetParam ());
  int changes = 0;
  CountChanges (monitor_.get (), &changes);
  if (c.watched)
    {
      ASSERT_TRUE (zel_storage_monitor_watch (monitor_.get (), "internal", nullptr));
    }
  Outcome first = SetUpStorage ("internal");
  ASSERT_NE (first.mount, nullptr);
  zel_sim_fail_next (ZEL_SIM_OP_RELEASE, 1);
  if (c.dropped)
    first.mount.reset ();
  else
    {
      Outcome refused = Release (first.mount.get ());
      EXPECT_TRUE (IsInjected (refused.error.get ()));
      EXPECT_FALSE (refused.released);
      // Nothing holds an unwatched storage's subscription once its mount
      // counts as released: it does not wait for the next setup to end.
      if (!c.watched)
        {
          EXPECT_TRUE (RunUntil ([] { return zel_sim_n_subscriptions () == 0; }));
        }
    }

  guint setups = 1;
  if (c.still_set_up)
    {
      zel_sim_fail_next (ZEL_SIM_OP_SETUP, 1);
      Outcome refused = SetUpStorage ("internal");
      EXPECT_TRUE (IsInjected (refused.error.get ()));
      EXPECT_EQ (refused.mount, nullptr);
      setups++;
    }
  Outcome again = SetUpStorage ("internal");
  ASSERT_EQ (again.error, nullptr) << again.error->message;
  ASSERT_NE (again.mount, nullptr);
  Outcome released = Release (again.mount.get ());
  EXPECT_TRUE (released.released);
  EXPECT_EQ (released.error, nullptr);
  // Each request asked once: nothing was tried again behind the caller.
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), setups + 1);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 2u);
  if (!c.dropped)
    {
      // The refused mount was given up: nothing is left to release.
      Outcome late = Release (first.mount.get ());
      EXPECT_TRUE (late.released);
      EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 2u);
    }
  if (c.watched)
    {
      int before = changes;
      zel_sim_emit ("internal");
      EXPECT_TRUE (RunUntil ([&] { return changes > before; }));
      EXPECT_TRUE (zel_storage_monitor_unwatch (monitor_.get (), "internal", nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P (
  Cases, RefusedReleaseTest,
  ::testing::Combine (
    DeliveryModes (),
    ::testing::Values (RefusedRelease{ "OwnRelease", false, false, false },
                       RefusedRelease{ "OwnReleaseWhileWatched", true, false, false },
                       RefusedRelease{ "DroppedMount", false, true, false },
                       RefusedRelease{ "DroppedMountWhileWatched", true, true, false },
                       RefusedRelease{ "StillSetUpAfter", true, false, true },
                       RefusedRelease{ "DroppedMountStillSetUpAfter", true, true, true })),
  zel_test::CaseName ());

// A thread with a main context of its own that has its result and ends, as
// GIO allows: what its request left to do (the release of its dropped
// mount, the clean-up after its cancelled setup) is done all the same, and
// this thread's setup of the storage completes with a mount.
struct EndedThread {
  const char *name;
  ZelSimDelivery delivery;
  bool cancels;  // before the storage manager answers, else it drops its mount
};

void
PrintTo (const EndedThread &c, std::ostream *os)
{
  *os << c.name;
}

class EndedThreadTest : public SetupTest, public ::testing::WithParamInterface<EndedThread> {
 protected:
  ZelSimDelivery Delivery () const override { return GetParam ().delivery; }
};

TEST_P (EndedThreadTest, LeavesNothingUndone)
{
  const EndedThread &c = GetParam ();
  std::thread worker ([&c] {
    ThreadContext context;
    zel::GObjectPtr<ZelStorageMonitor> monitor (zel_storage_monitor_get ());
    zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
    Pending pending (monitor.get (), "internal", cancellable.get ());
    if (c.cancels)
      g_cancellable_cancel (cancellable.get ());
    EXPECT_TRUE (pending.Wait (!c.cancels));
    if (c.cancels)
      {
        EXPECT_TRUE (IsCancelled (pending.outcome.error.get ()));
      }
    else
      {
        EXPECT_NE (pending.outcome.mount, nullptr);
      }
    // The thread and its context end here, never iterated again.
  });
  worker.join ();

  Outcome set_up = SetUpStorage ("internal");
  ASSERT_EQ (set_up.error, nullptr) << set_up.error->message;
  EXPECT_NE (set_up.mount, nullptr);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 2u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, EndedThreadTest,
  ::testing::Values (EndedThread{ "DropsItsMountSync", ZEL_SIM_DELIVER_SYNC, false },
                     EndedThread{ "DropsItsMountThread", ZEL_SIM_DELIVER_THREAD, false },
                     EndedThread{ "DropsItsMountQueued", ZEL_SIM_DELIVER_QUEUED, false },
                     EndedThread{ "CancelsItsSetupQueued", ZEL_SIM_DELIVER_QUEUED, true }),
  zel_test::CaseName ());

TEST_F (SetupTest, ASecondReleaseWhileTheFirstIsUnderWayIsRefusedAndAfterItSucceeds)
{
  zel::GObjectPtr<ZelStorageMount> set_up = SetUpThenHold ("internal");
  ZelStorageMount *mount = set_up.get ();
  ASSERT_NE (mount, nullptr);
  Outcome first, second;
  zel_storage_mount_release_async (mount, nullptr, &Outcome::Released, &first);
  zel_storage_mount_release_async (mount, nullptr, &Outcome::Released, &second);
  ASSERT_TRUE (RunUntil ([&] { return second.calls > 0; }, false));
  EXPECT_TRUE (IsZelError (second.error.get (), ZEL_STORAGE_ERROR_FAILED,
                           "Releasing storage is already in progress"));
  ASSERT_TRUE (RunUntil ([&] { return first.calls > 0; }));
  EXPECT_TRUE (first.released);

  Outcome third = Release (mount);
  EXPECT_TRUE (third.released);
  EXPECT_EQ (third.error, nullptr);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
}

TEST_F (SetupTest, ACancelledReleaseEndsAtOnceAndTheReleaseGoesOn)
{
  zel::GObjectPtr<ZelStorageMount> mount = SetUpThenHold ("internal");
  ASSERT_NE (mount, nullptr);
  zel::GObjectPtr<GCancellable> cancellable (g_cancellable_new ());
  Outcome released;
  zel_storage_mount_release_async (mount.get (), cancellable.get (), &Outcome::Released, &released);
  g_cancellable_cancel (cancellable.get ());
  ASSERT_TRUE (RunUntil ([&] { return released.calls > 0; }, false));
  EXPECT_TRUE (IsCancelled (released.error.get ()));
  // The mount goes while its release completion is still held.
  mount.reset ();
  EXPECT_EQ (zel_sim_pending (), 1u);
  EXPECT_TRUE (Settled ());
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
  Drain ();
  EXPECT_EQ (released.calls, 1);
}

TEST_F (SetupTest, AMountMadeWithGObjectNewIsRefused)
{
  zel::GObjectPtr<ZelStorageMount> bare (
    ZEL_STORAGE_MOUNT (g_object_new (ZEL_STORAGE_TYPE_MOUNT, nullptr)));
  EXPECT_EQ (zel_storage_mount_get_storage_id (bare.get ()), nullptr);
  EXPECT_EQ (zel_storage_mount_get_path (bare.get ()), nullptr);
  Outcome refused = Release (bare.get ());
  EXPECT_TRUE (
    IsZelError (refused.error.get (), ZEL_STORAGE_ERROR_INVALID_ARGUMENT, "Invalid argument"));
}

TEST_F (SetupTest, ASetupKeepsAWatchsSubscriptionAndEndsOnlyItsOwn)
{
  ASSERT_TRUE (zel_storage_monitor_watch (monitor_.get (), "internal", nullptr));
  SetUpAndRelease ("internal");
  EXPECT_EQ (zel_sim_n_subscriptions (), 1u);
  // A single subscribe call serves both the watch and the setup. One subscription is left after
  // the release because the watch still needs it.
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SUBSCRIBE), 1u);
  EXPECT_TRUE (zel_storage_monitor_unwatch (monitor_.get (), "internal", nullptr));
}

}  // namespace
