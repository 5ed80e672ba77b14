// Bad input across the whole exported interface, as one table: every
// pointer argument NULL, selectors out of range, storage ids that name
// nothing (empty, 1 MiB long, not UTF-8) and subscription ids never handed
// out.  Each call must fail with its documented error, also with a NULL
// error location, and leave the library and the storage manager as they
// were.
#include "sim_fixture.h"

#include <climits>
#include <functional>
#include <string>

namespace zel_test {
namespace {


constexpr char kSubscribed[] = "internal";

const std::string &
LongId ()
{
  static const std::string id (1 << 20, 's');
  return id;
}

// Ends with an overlong encoding and a lone continuation byte.
constexpr char kNotUtf8[] = "internal\xc0\xaf\x80";

// What the library is handed besides the arguments of a case: a subscribed
// storage that has been set up, and its handle.
struct Context {
  ZELStorage *handle = nullptr;
};

struct BadInputCase {
  const char *name;
  // Makes the call with @error as the location and reports whether it
  // returned the function's failure value.
  std::function<bool (const Context &, GError **)> call;
  // The error expected: the library's code and message, or, for a storage
  // id that only the storage manager can judge, its error as it came.
  GQuark (*domain) ();
  int code;
  const char *message;  // nullptr: the storage manager's, not checked
  // Whether the storage manager is asked at all.
  bool reaches_storage_manager = false;
};

// Names the case in failure messages.
void
PrintTo (const BadInputCase &c, std::ostream *os)
{
  *os << c.name;
}

GQuark LibraryDomain () { return ZEL_STORAGE_ERROR; }
GQuark SimDomain () { return ZEL_SIM_ERROR; }

void
IgnoreEvent (const gchar *, gpointer, GError *)
{
}

void
IgnoreSetup (ZELStorage *, gpointer, GError *error)
{
  if (error != nullptr)
    g_error_free (error);
}

void
IgnoreRelease (gpointer, GError *error)
{
  if (error != nullptr)
    g_error_free (error);
}

bool
SubscribeFails (const char *storage_id, ZELStorageSubscriptionCallback callback, GError **error)
{
  return zel_storage_subscribe (storage_id, callback, nullptr, error) == 0;
}

bool
StatusFails (const char *storage_id, int event, GError **error)
{
  return !zel_storage_get_status (storage_id, static_cast<ZELStorageStatusEventId> (event), error);
}

bool
SetupFails (const char *storage_id, GError **error)
{
  return !zel_storage_setup_async (storage_id, IgnoreSetup, nullptr, error);
}

const BadInputCase kCases[] = {
  // zel_storage_subscribe
  { "SubscribeNullId", [] (const Context &, GError **e) { return SubscribeFails (nullptr, IgnoreEvent, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "SubscribeNullCallback", [] (const Context &, GError **e) { return SubscribeFails ("removable", nullptr, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "SubscribeNullIdAndCallback", [] (const Context &, GError **e) { return SubscribeFails (nullptr, nullptr, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "SubscribeUnknownId", [] (const Context &, GError **e) { return SubscribeFails ("no-such-storage", IgnoreEvent, e); },
    SimDomain, ZEL_SIM_ERROR_UNKNOWN_STORAGE, nullptr, true },
  { "SubscribeEmptyId", [] (const Context &, GError **e) { return SubscribeFails ("", IgnoreEvent, e); },
    SimDomain, ZEL_SIM_ERROR_UNKNOWN_STORAGE, nullptr, true },
  { "SubscribeLongId", [] (const Context &, GError **e) { return SubscribeFails (LongId ().c_str (), IgnoreEvent, e); },
    SimDomain, ZEL_SIM_ERROR_BAD_NAME, nullptr, true },
  { "SubscribeNonUtf8Id", [] (const Context &, GError **e) { return SubscribeFails (kNotUtf8, IgnoreEvent, e); },
    SimDomain, ZEL_SIM_ERROR_UNKNOWN_STORAGE, nullptr, true },

  // zel_storage_unsubscribe
  { "UnsubscribeZero", [] (const Context &, GError **e) { return !zel_storage_unsubscribe (0, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kUnknownSubscription },
  { "UnsubscribeNeverIssued", [] (const Context &, GError **e) { return !zel_storage_unsubscribe (zel_sim_last_subscription_id () + 1, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kUnknownSubscription },
  { "UnsubscribeMaxId", [] (const Context &, GError **e) { return !zel_storage_unsubscribe (G_MAXUINT, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kUnknownSubscription },

  // zel_storage_get_status
  { "StatusNullId", [] (const Context &, GError **e) { return StatusFails (nullptr, 0, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "StatusNullIdBadSelector", [] (const Context &, GError **e) { return StatusFails (nullptr, 4, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "StatusSelector4", [] (const Context &, GError **e) { return StatusFails (kSubscribed, 4, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidEventId },
  { "StatusSelectorMinus1", [] (const Context &, GError **e) { return StatusFails (kSubscribed, -1, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidEventId },
  { "StatusSelectorIntMax", [] (const Context &, GError **e) { return StatusFails (kSubscribed, INT_MAX, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidEventId },
  { "StatusUnknownId", [] (const Context &, GError **e) { return StatusFails ("no-such-storage", 0, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "StatusUnknownIdBadSelector", [] (const Context &, GError **e) { return StatusFails ("no-such-storage", INT_MAX, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "StatusEmptyId", [] (const Context &, GError **e) { return StatusFails ("", 0, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "StatusLongId", [] (const Context &, GError **e) { return StatusFails (LongId ().c_str (), 0, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "StatusNonUtf8Id", [] (const Context &, GError **e) { return StatusFails (kNotUtf8, 0, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },

  // zel_storage_setup_async
  { "SetupNullId", [] (const Context &, GError **e) { return SetupFails (nullptr, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "SetupUnknownId", [] (const Context &, GError **e) { return SetupFails ("no-such-storage", e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kSetupFailed },
  { "SetupEmptyId", [] (const Context &, GError **e) { return SetupFails ("", e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kSetupFailed },
  { "SetupLongId", [] (const Context &, GError **e) { return SetupFails (LongId ().c_str (), e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kSetupFailed },
  { "SetupNonUtf8Id", [] (const Context &, GError **e) { return SetupFails (kNotUtf8, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_FAILED, kSetupFailed },

  // zel_storage_release_async and the accessors
  { "ReleaseNullHandle", [] (const Context &, GError **e) { return !zel_storage_release_async (nullptr, IgnoreRelease, nullptr, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "ReleaseNullHandleNullCallback", [] (const Context &, GError **e) { return !zel_storage_release_async (nullptr, nullptr, nullptr, e); },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "PathNullHandle", [] (const Context &, GError **e) { return zel_storage_get_path (nullptr, e) == nullptr; },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "StorageIdNullHandle", [] (const Context &, GError **e) { return zel_storage_get_storage_id (nullptr, e) == nullptr; },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "TypeNullHandle", [] (const Context &, GError **e) { return zel_storage_get_type (nullptr, e) == ZEL_STORAGE_TYPE_UNDEFINED; },
    LibraryDomain, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
};

// What a bad call must leave as it was: the storage manager's view (calls,
// subscriptions, initialisation, infos and requests outstanding) and the
// library's (the subscribed storage's words, and that it is still set up).
struct Snapshot {
  guint calls[ZEL_SIM_N_OPS];
  guint subscriptions;
  gint depth;
  guint live_infos;
  guint pending_requests;
  guint32 last_subscription_id;

  static Snapshot
  Take ()
  {
    Snapshot s;
    for (int op = 0; op < ZEL_SIM_N_OPS; op++)
      s.calls[op] = zel_sim_calls (static_cast<ZelSimOp> (op));
    s.subscriptions = zel_sim_n_subscriptions ();
    s.depth = zel_sim_init_depth ();
    s.live_infos = zel_sim_live_infos ();
    s.pending_requests = zel_sim_pending_requests ();
    s.last_subscription_id = zel_sim_last_subscription_id ();
    return s;
  }
};

class BadInputTest : public SimTest,
                     public ::testing::WithParamInterface<std::tuple<BadInputCase, Flag>> {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    ZelSimFlags flags = { 1, 0, 7, 0, 9 };
    ASSERT_TRUE (zel_sim_set_flags (kSubscribed, &flags));
    ASSERT_NE (Subscribe (kSubscribed), 0u);
    // The listing reads the application's name, which setup hands on.
    GError *error = nullptr;
    g_list_free_full (zel_storage_list (&error), g_free);
    ASSERT_EQ (error, nullptr);
    ASSERT_TRUE (zel_storage_setup_async (kSubscribed, &BadInputTest::KeepHandle, &context_, &error));
    ASSERT_EQ (error, nullptr);
    ASSERT_NE (context_.handle, nullptr);
  }

  static void
  KeepHandle (ZELStorage *storage, gpointer user_data, GError *error)
  {
    ASSERT_EQ (error, nullptr) << error->message;
    static_cast<Context *> (user_data)->handle = storage;
  }

  // The subscribed storage's words, read without a platform call.
  static std::vector<gboolean>
  Words ()
  {
    std::vector<gboolean> words;
    for (int event = ZEL_STORAGE_STATUS_EVENT_0; event <= ZEL_STORAGE_STATUS_EVENT_3; event++)
      {
        GError *error = nullptr;
        words.push_back (zel_storage_get_status (kSubscribed, static_cast<ZELStorageStatusEventId> (event), &error));
        EXPECT_EQ (error, nullptr);
        g_clear_error (&error);
      }
    return words;
  }

  Context context_;
};

TEST_P (BadInputTest, FailsWithItsDocumentedErrorAndChangesNothing)
{
  const BadInputCase &c = std::get<0> (GetParam ());
  const bool with_location = std::get<1> (GetParam ()).value;

  const std::vector<gboolean> words = Words ();
  const Snapshot before = Snapshot::Take ();

  GError *error = nullptr;
  EXPECT_TRUE (c.call (context_, with_location ? &error : nullptr));
  ErrorPtr owned (error);

  if (with_location)
    {
      ASSERT_NE (error, nullptr);
      if (c.message != nullptr)
        EXPECT_TRUE (IsZelError (error, c.code, c.message));
      else
        {
          EXPECT_EQ (error->domain, c.domain ()) << g_quark_to_string (error->domain);
          EXPECT_EQ (error->code, c.code) << error->message;
        }
    }

  const Snapshot after = Snapshot::Take ();
  if (!c.reaches_storage_manager)
    {
      for (int op = 0; op < ZEL_SIM_N_OPS; op++)
        EXPECT_EQ (after.calls[op], before.calls[op]) << "operation " << op;
    }
  EXPECT_EQ (after.subscriptions, before.subscriptions);
  EXPECT_EQ (after.depth, before.depth);
  EXPECT_EQ (after.live_infos, before.live_infos);
  EXPECT_EQ (after.pending_requests, before.pending_requests);
  EXPECT_EQ (Words (), words);

  // Still subscribed and still set up, with the same handle.
  GError *refused = nullptr;
  EXPECT_FALSE (zel_storage_setup_async (kSubscribed, IgnoreSetup, nullptr, &refused));
  EXPECT_TRUE (IsZelError (refused, ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp));
  g_clear_error (&refused);
  StrPtr id (zel_storage_get_storage_id (context_.handle, nullptr));
  EXPECT_STREQ (id.get (), kSubscribed);
}

INSTANTIATE_TEST_SUITE_P (Interface, BadInputTest,
                          ::testing::Combine (::testing::ValuesIn (kCases), Flags ("_NullErrorLocation", "")),
                          CaseName ());

}  // namespace
}  // namespace zel_test
