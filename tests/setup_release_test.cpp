// Setup and release of a subscribed storage: the lifecycle of a record's
// setup and release, table row by table row; requests refused before the
// storage manager is asked; requests without callbacks; the names and the
// directory the storage manager is given and gives back; the path from one
// setup to the next; completions delivered inside the request; results
// passed on as they come; and the accessors of a handle.
#include "setup_release_fixture.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>

namespace zel_test {
namespace {

// --- The lifecycle of one record ---------------------------------------------

// A record's state as requests show it.
struct State {
  // False only in the answer for a gone record, where Observe leaves the other two false as well,
  // so that all gone records compare equal.
  bool subscribed;
  bool set_up;               // a setup request is refused with code 5
  bool release_in_progress;  // a release request is refused with code 0
};

bool
operator== (const State &a, const State &b)
{
  return a.subscribed == b.subscribed && a.set_up == b.set_up
         && a.release_in_progress == b.release_in_progress;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of State.
// A failed comparison then prints, for example, "{set up, release idle}" instead of raw bytes.
void
PrintTo (const State &s, std::ostream *os)
{
  if (!s.subscribed)
    *os << "{gone}";
  else
    *os << "{" << (s.set_up ? "set up" : "not set up") << ", release "
        << (s.release_in_progress ? "in progress" : "idle") << "}";
}

// Who turned the event down decides which error the test expects: none for accepted, the injected
// ZelSimError for refused_by_storage_manager, and the library's own error with the row's code and
// message for refused.
enum class Outcome { accepted, refused_by_storage_manager, refused };

// Declared ahead because the two types need each other: a row's function takes the test by
// reference, and the test class is parameterized by the row.
class LifecycleTest;

struct LifecycleRow {
  const char *name;
  // From the starting state (subscribed, not set up, release idle, with a
  // handle), brings the record to the row's state before and makes the
  // event happen.  Returns the refusal of the event's request, if any.
  // States that exist only while the release callback runs are observed
  // there, into inside_.
  ErrorPtr (*run) (LifecycleTest &t);
  // What became of the request only. The state after is checked separately, because a refusal by
  // the storage manager still moves the record.
  Outcome outcome;
  int code;             // the refusal's, for Outcome::refused
  const char *message;  // likewise
  State after;
};

void
PrintTo (const LifecycleRow &row, std::ostream *os)
{
  *os << row.name;
}

class LifecycleTest : public SetupReleaseTest, public ::testing::WithParamInterface<LifecycleRow> {
 public:
  // For the rows, which are written outside the class.
  using SetupReleaseTest::ExpectArgs;
  using SetupReleaseTest::Forget;
  using SetupReleaseTest::PathOf;
  using SetupReleaseTest::Release;
  using SetupReleaseTest::SetUpNow;
  using SetupReleaseTest::Setup;

  // The order matters: without the name the storage manager refuses the setup, and without the
  // subscription the library does. Each row then starts subscribed, not set up and idle, with
  // storage_ still usable as a handle.
  void
  SetUp () override
  {
    SetupReleaseTest::SetUp ();
    ReadAppName ();
    sub_ = Subscribe ("disk");
    // A handle comes only from a setup completion; a release takes the
    // record back to "not set up".
    SetupLog setup;
    storage_ = SetUpNow (setup);
    ASSERT_NE (storage_, nullptr);
    // Read while the storage is set up. Rows compare against it later to show that a failed setup
    // or a release leaves the path alone.
    start_path_ = PathOf (storage_);
    ReleaseLog release;
    ReleaseNow (storage_, release);
  }

  // Asks with requests whose completions stay held: a setup request (code
  // 0: gone; code 5: set up), then a release request (code 0: in
  // progress).  An accepted one changes the state, so this is the last
  // look.
  State
  Observe ()
  {
    // With synchronous delivery an accepted probe would complete at once and move the record while
    // it is being looked at. The guard also makes the look independent of the mode a row ran in.
    WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
    const guint setups = zel_sim_calls (ZEL_SIM_OP_SETUP);
    ErrorPtr setup = Setup (nullptr);
    // FAILED means that no record was found. Returning here also keeps storage_, the handle of
    // that gone record, from being used in the release request below.
    if (g_error_matches (setup.get (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_FAILED))
      {
        EXPECT_TRUE (IsZelError (setup.get (), ZEL_STORAGE_ERROR_FAILED, kSetupFailed));
        return State{ false, false, false };
      }
    // Any other refusal counts as set up, and the check below then insists on the exact error. A
    // refusal that came from the storage manager would therefore fail the test rather than pass as
    // a state.
    State state{ true, setup != nullptr, false };
    if (state.set_up)
      {
        EXPECT_TRUE (IsZelError (setup.get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
        EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), setups) << "a refused setup reached the storage manager";
      }
    // The setup probe does not disturb this answer: whether a release is in progress is tracked
    // apart from the setup. A row ending in { true, false, true } gets its setup accepted here and
    // its release refused.
    ErrorPtr release = Release (storage_, nullptr);
    state.release_in_progress = release != nullptr;
    if (state.release_in_progress)
      {
        EXPECT_TRUE (IsZelError (release.get (), ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress));
      }
    return state;
  }

  guint sub_ = 0;
  // The handle outlives the release made in SetUp, which is what lets rows request a release of a
  // storage that is not set up.
  ZELStorage *storage_ = nullptr;
  StrPtr start_path_;
  // The logs are members, not locals of a row's function, because a row may return with a
  // completion still held that points to its log.
  SetupLog setup_;
  ReleaseLog release_;
  // Filled by rows whose state after lasts only as long as the release callback. Empty means that
  // the test looks for itself once the row has returned.
  std::optional<State> inside_;
  // Carries a refusal out of the callback to the row's function, which returns it as the event's
  // result.
  ErrorPtr inside_error_;
};

TEST_P (LifecycleTest, MovesTheRecordAsItsEventSays)
{
  const LifecycleRow &row = GetParam ();
  ErrorPtr refusal = row.run (*this);
  switch (row.outcome)
    {
    case Outcome::accepted:
      EXPECT_EQ (refusal, nullptr) << Describe (refusal.get ());
      break;
    case Outcome::refused_by_storage_manager:
      EXPECT_TRUE (IsSimError (refusal.get (), ZEL_SIM_ERROR_INJECTED));
      break;
    case Outcome::refused:
      EXPECT_TRUE (IsZelError (refusal.get (), row.code, row.message));
      break;
    }
  // A look from inside the callback wins, since the state has moved on by now. For a release that
  // succeeds, inside_ holds { true, true, true }, while a look from here would find { true, false,
  // false }.
  const State after = inside_ ? *inside_ : Observe ();
  EXPECT_EQ (after, row.after);
}

const LifecycleRow kLifecycleRows[] = {
  { "SetupRequestAcceptedByTheStorageManagerSetsUp",
    [] (LifecycleTest &t) {
      // Nothing delivers this completion, so the "set up" seen afterwards comes from the accepted
      // request alone.
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      return t.Setup (&t.setup_);
    },
    Outcome::accepted, 0, nullptr, { true, true, false } },

  { "SetupRequestRefusedByTheStorageManagerStillSetsUp",
    [] (LifecycleTest &t) {
      // The request fails in the storage manager, yet the record counts as set up: the next setup
      // is refused with kAlreadySetUp. The caller learns of the failure from the returned error
      // only; the callback is not run.
      zel_sim_fail_next (ZEL_SIM_OP_SETUP, 1);
      ErrorPtr refusal = t.Setup (&t.setup_);
      EXPECT_EQ (t.setup_.calls, 0);
      return refusal;
    },
    Outcome::refused_by_storage_manager, 0, nullptr, { true, true, false } },

  { "SetupRequestOfASetUpStorageIsRefused",
    [] (LifecycleTest &t) {
      // Holding the first completion makes the second request arrive while the first is still
      // under way.
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      EXPECT_EQ (t.Setup (&t.setup_), nullptr);
      const guint setups = zel_sim_calls (ZEL_SIM_OP_SETUP);
      SetupLog second;
      ErrorPtr refusal = t.Setup (&second);
      EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), setups);
      // Exactly one completion was waiting, the first request's. The refused request left nothing
      // behind that could reach its log, a local that ends with this function.
      EXPECT_EQ (zel_sim_dispatch (0), 1u);
      EXPECT_EQ (second.calls, 0);
      return refusal;
    },
    Outcome::refused, ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp, { true, true, false } },

  { "SetupCompletionWithSuccessHandsOverTheHandleAndReplacesThePath",
    [] (LifecycleTest &t) {
      // A path other than start_path_ makes the replacement visible; an ordinary setup of the same
      // storage could give the same path again.
      zel_sim_next_setup_raw (1, kElsewhere, FALSE, FALSE);
      ErrorPtr refusal = t.Setup (&t.setup_);
      EXPECT_EQ (t.setup_.calls, 1);
      // The handle belongs to the record and not to one setup, so a later setup hands over the
      // same pointer.
      EXPECT_EQ (t.setup_.storage, t.storage_);
      EXPECT_EQ (t.setup_.error, nullptr) << Describe (t.setup_.error.get ());
      EXPECT_STREQ (t.PathOf (t.storage_).get (), kElsewhere);
      return refusal;
    },
    Outcome::accepted, 0, nullptr, { true, true, false } },

  { "SetupCompletionWithFailureHandsOverTheErrorAndStaysSetUp",
    [] (LifecycleTest &t) {
      // Must be armed before the request, because the completion is delivered inside it. The
      // request itself is accepted; the error reaches the callback only, with a null handle, and
      // the old path stays.
      zel_sim_fail_next_setup_completion (CompletionError ("no room"));
      ErrorPtr refusal = t.Setup (&t.setup_);
      EXPECT_EQ (t.setup_.calls, 1);
      EXPECT_EQ (t.setup_.storage, nullptr);
      EXPECT_TRUE (IsSimError (t.setup_.error.get (), ZEL_SIM_ERROR_INJECTED));
      EXPECT_STREQ (t.PathOf (t.storage_).get (), t.start_path_.get ());
      return refusal;
    },
    Outcome::accepted, 0, nullptr, { true, true, false } },

  // The record is not set up: a release does not need a setup.
  { "ReleaseRequestAcceptedByTheStorageManagerIsRequested",
    [] (LifecycleTest &t) {
      // Held, so that the release is requested but not completed when the state is looked at.
      // Observe then has its setup accepted and its release refused, giving { true, false, true }.
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      const guint releases = zel_sim_calls (ZEL_SIM_OP_RELEASE);
      ErrorPtr refusal = t.Release (t.storage_, &t.release_);
      EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), releases + 1);
      t.ExpectArgs (ZEL_SIM_OP_RELEASE, "disk", kAppName);
      return refusal;
    },
    Outcome::accepted, 0, nullptr, { true, false, true } },

  { "ReleaseRequestRefusedByTheStorageManagerIsStillRequested",
    [] (LifecycleTest &t) {
      // As with a setup, the refusal does not undo the request's mark: the release stays in
      // progress and later ones are refused, although no callback will run for this one.
      zel_sim_fail_next (ZEL_SIM_OP_RELEASE, 1);
      ErrorPtr refusal = t.Release (t.storage_, &t.release_);
      EXPECT_EQ (t.release_.calls, 0);
      return refusal;
    },
    Outcome::refused_by_storage_manager, 0, nullptr, { true, false, true } },

  { "ReleaseRequestWhileOneIsRequestedIsRefused",
    [] (LifecycleTest &t) {
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      EXPECT_EQ (t.Release (t.storage_, &t.release_), nullptr);
      // Counted after the first request was accepted, so an unchanged count shows that the second
      // was stopped inside the library.
      const guint releases = zel_sim_calls (ZEL_SIM_OP_RELEASE);
      ErrorPtr refusal = t.Release (t.storage_, nullptr);
      EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), releases);
      return refusal;
    },
    Outcome::refused, ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress, { true, false, true } },

  // Running: seen from inside the callback, where a new release is refused.
  { "ReleaseCompletionRunsTheCallbackWithTheReleaseRunning",
    [] (LifecycleTest &t) {
      // Set up first, so that the look from inside shows the setup still standing while the
      // callback runs. It ends only after a callback for a release without error.
      SetupLog setup;
      t.SetUpNow (setup);
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      // Both of Observe's requests are refused here, so looking from inside the callback does not
      // change the record.
      t.release_.inside = [&t] { t.inside_ = t.Observe (); };
      ErrorPtr refusal = t.Release (t.storage_, &t.release_);
      EXPECT_EQ (zel_sim_dispatch (0), 1u);
      EXPECT_EQ (t.release_.calls, 1);
      EXPECT_EQ (t.release_.error, nullptr) << Describe (t.release_.error.get ());
      return refusal;
    },
    Outcome::accepted, 0, nullptr, { true, true, true } },

  { "ReleaseCompletionWithoutErrorEndsTheSetup",
    [] (LifecycleTest &t) {
      SetupLog setup;
      t.SetUpNow (setup);
      // Delivered inside the request, so the release is over when it returns. Observe can then
      // both set up and release again: { true, false, false }.
      ErrorPtr refusal = t.Release (t.storage_, &t.release_);
      EXPECT_EQ (t.release_.calls, 1);
      EXPECT_EQ (t.release_.error, nullptr) << Describe (t.release_.error.get ());
      // A release leaves the path readable.
      EXPECT_STREQ (t.PathOf (t.storage_).get (), t.start_path_.get ());
      return refusal;
    },
    Outcome::accepted, 0, nullptr, { true, false, false } },

  { "ReleaseCompletionWithErrorKeepsTheSetup",
    [] (LifecycleTest &t) {
      SetupLog setup;
      t.SetUpNow (setup);
      // With an error the release is over but the setup stands, so Observe finds setup refused and
      // release accepted: { true, true, false }.
      zel_sim_fail_next_release_completion (CompletionError ("still in use"));
      ErrorPtr refusal = t.Release (t.storage_, &t.release_);
      EXPECT_EQ (t.release_.calls, 1);
      EXPECT_TRUE (IsSimError (t.release_.error.get (), ZEL_SIM_ERROR_INJECTED));
      return refusal;
    },
    Outcome::accepted, 0, nullptr, { true, true, false } },

  { "UnsubscriptionCancelsARequestedReleaseWhoseCompletionIsThenDropped",
    [] (LifecycleTest &t) {
      // The release must be requested without its callback running: from inside the callback the
      // unsubscription would be refused, as the next row shows.
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      EXPECT_EQ (t.Release (t.storage_, &t.release_), nullptr);
      // This reference keeps the cancellable alive past the end of the record, so that it can
      // still be asked after the unsubscription.
      CancellablePtr cancellable = LastReleaseCancellable ();
      EXPECT_NE (cancellable, nullptr);
      // Checked beforehand to show that it is the unsubscription that cancels it, and not
      // something earlier.
      EXPECT_FALSE (g_cancellable_is_cancelled (cancellable.get ()));
      GError *error = nullptr;
      EXPECT_TRUE (zel_storage_unsubscribe (t.sub_, &error));
      // The subscription is ended, so the teardown must not try to end it a second time.
      t.Forget (t.sub_);
      EXPECT_TRUE (g_cancellable_is_cancelled (cancellable.get ()));
      // The storage manager still completes it, cancelled; nobody hears.
      EXPECT_EQ (zel_sim_dispatch (0), 1u);
      EXPECT_EQ (t.release_.calls, 0);
      // The event of this row is the unsubscription, so its error is what counts as the refusal;
      // it is null when the unsubscription succeeds.
      return ErrorPtr (error);
    },
    Outcome::accepted, 0, nullptr, { false, false, false } },

  { "UnsubscriptionWhileTheReleaseCallbackRunsIsRefused",
    [] (LifecycleTest &t) {
      SetupLog setup;
      t.SetUpNow (setup);
      WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
      // The refused unsubscription comes before the look, so that the state seen shows the record
      // still subscribed afterwards. The id is not forgotten, because the teardown still has to
      // end it.
      t.release_.inside = [&t] {
        GError *error = nullptr;
        EXPECT_FALSE (zel_storage_unsubscribe (t.sub_, &error));
        t.inside_error_.reset (error);
        t.inside_ = t.Observe ();
      };
      EXPECT_EQ (t.Release (t.storage_, &t.release_), nullptr);
      EXPECT_EQ (zel_sim_dispatch (0), 1u);
      EXPECT_EQ (t.release_.calls, 1);
      // A member is not moved from implicitly on return, and the pointer cannot be copied, so the
      // move has to be spelled out.
      return std::move (t.inside_error_);
    },
    Outcome::refused, ZEL_STORAGE_ERROR_BUSY, kReleaseRunning, { true, true, true } },
};

INSTANTIATE_TEST_SUITE_P (Events, LifecycleTest, ::testing::ValuesIn (kLifecycleRows),
                          CaseName ());

// --- Requests ------------------------------------------------------------------

struct RefusedSetupCase {
  const char *name;
  const char *storage_id;
  // The storage manager knows "disk" in each case, as the fixture adds it. This decides only
  // whether the library has a record of it.
  bool subscribe_disk;
  int code;
  const char *message;
};

class RefusedSetupTest : public SetupReleaseTest,
                         public ::testing::WithParamInterface<RefusedSetupCase> {};

TEST_P (RefusedSetupTest, IsRefusedBeforeTheStorageManagerIsAsked)
{
  const RefusedSetupCase &c = GetParam ();
  // With the name read, a missing name cannot be the reason for the refusal.
  ReadAppName ();
  if (c.subscribe_disk)
    Subscribe ("disk");
  SetupLog log;
  ErrorPtr refusal = Setup (&log, c.storage_id);
  EXPECT_TRUE (IsZelError (refusal.get (), c.code, c.message));
  // The same request with a NULL error location has to fail too, with its result as the only sign.
  EXPECT_FALSE (zel_storage_setup_async (c.storage_id, &SetupLog::Record, &log, nullptr));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 0u);
  EXPECT_EQ (log.calls, 0);
}

// An unsubscribed storage and an unknown one get the same error: the library looks only at its own
// records and does not tell the two apart.
const RefusedSetupCase kRefusedSetupCases[] = {
  { "NullStorageId", nullptr, true, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "StorageTheManagerKnowsButNotSubscribed", "disk", false, ZEL_STORAGE_ERROR_FAILED, kSetupFailed },
  { "UnknownStorageBesideASubscribedOne", "nowhere", true, ZEL_STORAGE_ERROR_FAILED, kSetupFailed },
};

INSTANTIATE_TEST_SUITE_P (Unsubscribed, RefusedSetupTest, ::testing::ValuesIn (kRefusedSetupCases),
                          CaseName ());

struct NullCallbackCase {
  const char *name;
  bool release;      // else setup
  bool failing;      // the completion carries an error, which nobody receives
  // False only for a release that succeeds. A setup counts from its request on, whatever its
  // completion says, and a failed release keeps it.
  bool set_up_after;
};

class NullCallbackTest : public SetupReleaseTest,
                         public ::testing::WithParamInterface<NullCallbackCase> {};

TEST_P (NullCallbackTest, IsAcceptedAndItsCompletionTakesEffect)
{
  const NullCallbackCase &c = GetParam ();
  ReadAppName ();
  Subscribe ("disk");
  if (c.release)
    {
      SetupLog setup;
      ZELStorage *storage = SetUpNow (setup);
      ASSERT_NE (storage, nullptr);
      if (c.failing)
        zel_sim_fail_next_release_completion (CompletionError ("still in use"));
      EXPECT_EQ (Release (storage, nullptr), nullptr);
    }
  else
    {
      if (c.failing)
        zel_sim_fail_next_setup_completion (CompletionError ("no room"));
      EXPECT_EQ (Setup (nullptr), nullptr);
    }
  // Without this check some cases would prove nothing: an accepted setup counts as set up, and an
  // unfinished release leaves the setup standing, even if no completion ever came.
  EXPECT_EQ (zel_sim_pending_requests (), 0u) << "the completion was not delivered";

  // The setup request serves as the probe. If accepted it sets the storage up again, so it has to
  // come last.
  ErrorPtr again = Setup (nullptr);
  if (c.set_up_after)
    {
      EXPECT_TRUE (IsZelError (again.get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
    }
  else
    {
      EXPECT_EQ (again, nullptr) << Describe (again.get ());
    }
}

const NullCallbackCase kNullCallbackCases[] = {
  { "SetupSucceeding", false, false, true },
  { "SetupFailing", false, true, true },
  { "ReleaseSucceeding", true, false, false },
  { "ReleaseFailing", true, true, true },
};

INSTANTIATE_TEST_SUITE_P (Requests, NullCallbackTest, ::testing::ValuesIn (kNullCallbackCases),
                          CaseName ());

// The application's name is process-wide; this relies on each test running
// in a process of its own, as the build registers them.
TEST_F (SetupReleaseTest, NamesHandedOverAreNullUntilAListingReadsTheApplicationsName)
{
  // ReadAppName is left out on purpose until further down; a listing before this point would fill
  // in the name.
  Subscribe ("disk");
  // Without names the storage manager sets nothing up; a completion shaped
  // by hand gives the handle that a release needs.
  zel_sim_next_setup_raw (1, kElsewhere, FALSE, FALSE);
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);
  // EXPECT_STREQ with a null expectation passes only for a null argument, so this shows that no
  // name was handed over, not even an empty one.
  ExpectArgs (ZEL_SIM_OP_SETUP, "disk", nullptr);

  ReleaseLog unnamed;
  // The request is accepted and only its completion carries the error. As a failed release keeps
  // the setup, the same handle can be released again once the name is known.
  ASSERT_EQ (Release (storage, &unnamed), nullptr);
  ExpectArgs (ZEL_SIM_OP_RELEASE, "disk", nullptr);
  EXPECT_EQ (unnamed.calls, 1);
  EXPECT_TRUE (IsSimError (unnamed.error.get (), ZEL_SIM_ERROR_BAD_NAME));

  ReadAppName ();
  ReleaseLog release;
  ReleaseNow (storage, release);
  ExpectArgs (ZEL_SIM_OP_RELEASE, "disk", kAppName);
  SetupLog again;
  EXPECT_EQ (SetUpNow (again), storage);
  ExpectArgs (ZEL_SIM_OP_SETUP, "disk", kAppName);
}

TEST_F (SetupReleaseTest, SetupCreatesTheApplicationsPrivateDirectory)
{
  ReadAppName ();
  Subscribe ("disk");
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);
  StrPtr path = PathOf (storage);
  ASSERT_NE (path, nullptr);
  EXPECT_TRUE (g_str_has_suffix (path.get (), "/disk/zel-test-app")) << path.get ();
  GStatBuf st;
  ASSERT_EQ (g_stat (path.get (), &st), 0) << path.get ();
  EXPECT_TRUE (S_ISDIR (st.st_mode));
  // The mask drops the file type bits and keeps the permissions: read, write and search for the
  // owner, nothing for group and others.
  EXPECT_EQ (st.st_mode & 0777, 0700u);
}

TEST_F (SetupReleaseTest, PathStaysTheOldOneFromReleaseUntilTheNextSetupCompletes)
{
  ReadAppName ();
  Subscribe ("disk");
  // Held completions make the moments between a request and its completion observable. The path is
  // read after the release request, after its completion, after the next setup request and after
  // that one's completion.
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  SetupLog first;
  ASSERT_EQ (Setup (&first), nullptr);
  ASSERT_EQ (zel_sim_dispatch (0), 1u);
  ZELStorage *storage = first.storage;
  ASSERT_NE (storage, nullptr) << Describe (first.error.get ());
  StrPtr old_path = PathOf (storage);
  ASSERT_NE (old_path, nullptr);

  ReleaseLog release;
  ASSERT_EQ (Release (storage, &release), nullptr);
  EXPECT_STREQ (PathOf (storage).get (), old_path.get ());
  ASSERT_EQ (zel_sim_dispatch (0), 1u);
  EXPECT_EQ (release.calls, 1);
  EXPECT_EQ (release.error, nullptr) << Describe (release.error.get ());
  EXPECT_STREQ (PathOf (storage).get (), old_path.get ());

  // Gives the second setup a path of its own; otherwise the old and the new one could not be told
  // apart.
  zel_sim_next_setup_raw (1, kElsewhere, FALSE, FALSE);
  SetupLog second;
  ASSERT_EQ (Setup (&second), nullptr);
  EXPECT_STREQ (PathOf (storage).get (), old_path.get ());
  ASSERT_EQ (zel_sim_dispatch (0), 1u);
  EXPECT_EQ (second.storage, storage);
  EXPECT_STREQ (PathOf (storage).get (), kElsewhere);
}

TEST_F (SetupReleaseTest, PathIsNullWithoutErrorAfterACompletionWithoutOne)
{
  Subscribe ("disk");
  // A completion shaped by hand needs no application name, so none is read here.
  zel_sim_next_setup_raw (1, nullptr, FALSE, FALSE);
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup);
  ASSERT_NE (storage, nullptr);
  // PathOf itself expects no error, so the null here is a plain answer and not a failure.
  EXPECT_EQ (PathOf (storage), nullptr);
}

TEST_F (SetupReleaseTest, SynchronousCompletionsRunInsideTheRequestAndMayCallTheLibrary)
{
  ReadAppName ();
  Subscribe ("disk");
  // True only while the outer setup request is on the stack. A callback that sees it true has run
  // inside that request.
  bool in_request = false;
  struct {
    bool in_request = false;
    StrPtr path;
    ErrorPtr setup;
    ErrorPtr release;
    // Starts at -1 so that a callback that never got this far differs from a release that had not
    // completed, which would give 0.
    int release_calls = -1;
  } seen;
  ReleaseLog release;
  release.inside = [&] { EXPECT_TRUE (in_request); };
  SetupLog setup;
  setup.inside = [&] (ZELStorage *storage) {
    seen.in_request = in_request;
    seen.path = PathOf (storage);
    // The request's data is the record's already: a second setup made
    // from inside its own completion is refused.
    seen.setup = Setup (nullptr);
    seen.release = Release (storage, &release);
    // Copied straight after the request. A 1 shows the full nesting: setup request, its callback,
    // release request, its callback, all on one stack.
    seen.release_calls = release.calls;
  };

  in_request = true;
  ErrorPtr refusal = Setup (&setup);
  in_request = false;
  EXPECT_EQ (refusal, nullptr) << Describe (refusal.get ());
  EXPECT_EQ (setup.calls, 1);
  ASSERT_NE (setup.storage, nullptr) << Describe (setup.error.get ());
  EXPECT_TRUE (seen.in_request);
  EXPECT_NE (seen.path, nullptr);
  EXPECT_TRUE (IsZelError (seen.setup.get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
  EXPECT_EQ (seen.release, nullptr) << Describe (seen.release.get ());
  EXPECT_EQ (seen.release_calls, 1) << "the release did not complete inside its request";
  EXPECT_EQ (release.error, nullptr) << Describe (release.error.get ());

  // Released from inside: the storage is free for a new setup.
  SetupLog again;
  // The release ended the setup although the setup's own callback had not yet returned.
  EXPECT_EQ (SetUpNow (again), setup.storage);
}

// A release of a storage that is not set up ends no setup: one requested
// from inside its callback is the storage's and completes with the handle.
TEST_F (SetupReleaseTest, SetupRequestedInsideAReleaseOfAStorageNotSetUpOutlivesTheRelease)
{
  ReadAppName ();
  Subscribe ("disk");
  SetupLog first;
  ZELStorage *storage = SetUpNow (first);
  ReleaseLog released;
  // Leaves the storage not set up but with a valid handle, which is the starting point this case
  // needs.
  ReleaseNow (storage, released);

  WithDelivery queued (ZEL_SIM_DELIVER_QUEUED);
  SetupLog second;
  ReleaseLog again;
  // Runs while the release is still in progress. The setup is accepted because the storage is not
  // set up, and its completion joins the held ones.
  again.inside = [&] { EXPECT_EQ (Setup (&second), nullptr); };
  ASSERT_EQ (Release (storage, &again), nullptr);
  // This one call has to deliver both the release and the setup completion queued from its
  // callback; the checks below need each log to have been called once.
  zel_sim_dispatch (0);

  EXPECT_EQ (again.calls, 1);
  EXPECT_EQ (again.error, nullptr) << Describe (again.error.get ());
  ASSERT_EQ (second.calls, 1);
  EXPECT_EQ (second.storage, storage) << Describe (second.error.get ());
  // Had the end of the release cleared the setup made in its callback, this request would be
  // accepted.
  EXPECT_TRUE (IsZelError (Setup (nullptr).get (), ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
}

TEST_F (SetupReleaseTest, ResultsComeBackAsTheStorageManagerGaveThem)
{
  ReadAppName ();
  Subscribe ("disk");
  // Any nonzero gboolean counts as true, so 7 shows whether the result is passed through
  // unchanged: a library that normalized it would return 1. The helpers keep only the error, hence
  // the direct calls.
  zel_sim_set_true_value (7);
  SetupLog setup;
  EXPECT_EQ (zel_storage_setup_async ("disk", &SetupLog::Record, &setup, nullptr), 7);
  ASSERT_NE (setup.storage, nullptr) << Describe (setup.error.get ());
  ReleaseLog release;
  EXPECT_EQ (zel_storage_release_async (setup.storage, &ReleaseLog::Record, &release, nullptr), 7);
  EXPECT_EQ (release.calls, 1);
}

// --- Accessors -------------------------------------------------------------------

struct NullHandleCase {
  const char *name;
  // Calls with a NULL handle; whether the failure value came back.
  bool (*fails) (GError **error);
};

class NullHandleTest : public SetupReleaseTest, public ::testing::WithParamInterface<NullHandleCase> {};

TEST_P (NullHandleTest, FailsWithInvalidArgument)
{
  const NullHandleCase &c = GetParam ();
  GError *error = nullptr;
  EXPECT_TRUE (c.fails (&error));
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument));
  // The failure value has to come back without an error location as well.
  EXPECT_TRUE (c.fails (nullptr));
  // Matters for the ReleaseAsync case: the null handle is turned down before the storage manager
  // hears of it.
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 0u);
}

const NullHandleCase kNullHandleCases[] = {
  { "GetPath",
    [] (GError **error) {
      StrPtr path (zel_storage_get_path (nullptr, error));
      return path == nullptr;
    } },
  { "GetStorageId",
    [] (GError **error) {
      StrPtr id (zel_storage_get_storage_id (nullptr, error));
      return id == nullptr;
    } },
  { "GetTypeAnswersUndefined",
    [] (GError **error) { return zel_storage_get_type (nullptr, error) == ZEL_STORAGE_TYPE_UNDEFINED; } },
  { "ReleaseAsync",
    [] (GError **error) { return zel_storage_release_async (nullptr, nullptr, nullptr, error) == FALSE; } },
};

INSTANTIATE_TEST_SUITE_P (Accessors, NullHandleTest, ::testing::ValuesIn (kNullHandleCases),
                          CaseName ());

struct KindCase {
  const char *name;
  guint32 kind;
  ZELStorageType type;
};

class StorageKindTest : public SetupReleaseTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P (StorageKindTest, HandleAnswersItsIdAndTheTypeOfItsKind)
{
  const KindCase &c = GetParam ();
  // Added beside the fixture's "disk", which has kind 0, so an answer taken from the wrong storage
  // would show in the id.
  ASSERT_TRUE (zel_sim_add_storage ("other", c.kind, nullptr, nullptr));
  ReadAppName ();
  Subscribe ("other");
  SetupLog setup;
  ZELStorage *storage = SetUpNow (setup, "other");
  ASSERT_NE (storage, nullptr);

  GError *error = nullptr;
  EXPECT_EQ (zel_storage_get_type (storage, &error), c.type);
  EXPECT_EQ (error, nullptr) << Describe (error);
  StrPtr id (zel_storage_get_storage_id (storage, &error));
  ErrorPtr owned (error);
  EXPECT_EQ (error, nullptr) << Describe (error);
  EXPECT_STREQ (id.get (), "other");
}

// An unknown kind gives the same value as a null handle does, but without an error, so only the
// error tells the two apart.
const KindCase kKindCases[] = {
  { "Kind0", 0, ZEL_STORAGE_TYPE_0 },
  { "Kind1", 1, ZEL_STORAGE_TYPE_1 },
  { "Kind7IsUndefined", 7, ZEL_STORAGE_TYPE_UNDEFINED },
};

INSTANTIATE_TEST_SUITE_P (Kinds, StorageKindTest, ::testing::ValuesIn (kKindCases),
                          CaseName ());

}  // namespace
}  // namespace zel_test
