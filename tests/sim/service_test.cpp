// The simulator as a service: several processes against one zel-storage-simd
// on a private bus, the service killed and restarted under its clients, a
// client killed under the service, hostile calls, and a service serving
// peers with no bus at all.  This process is a client too, through the
// library, with ZEL_STORAGE_SIM_SERVICE set before its first call.
#include "service_fixture.h"

#include "storage_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

namespace zel_test {
namespace {

constexpr char kVanished[] = "The storage manager service vanished";


// What the library's callbacks were given; they run on the simulator's
// dispatch thread.
class Events {
 public:
  static void
  Record (const gchar *storage_id, gpointer self, GError *error)
  {
    auto *events = static_cast<Events *> (self);
    std::lock_guard<std::mutex> lock (events->mutex_);
    events->count_[storage_id]++;
    if (error != nullptr)
      g_error_free (error);
    events->cv_.notify_all ();
  }

  bool
  WaitFor (const std::string &id, int n)
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cv_.wait_for (lock, kServicePatience, [&] { return count_[id] >= n; });
  }

  int
  Count (const std::string &id)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return count_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> count_;
};

class Completion {
 public:
  static void
  OnSetup (ZELStorage *storage, gpointer self, GError *error)
  {
    static_cast<Completion *> (self)->Done (storage, error);
  }

  static void
  OnRelease (gpointer self, GError *error)
  {
    static_cast<Completion *> (self)->Done (nullptr, error);
  }

  // Whether the callback came; its error stays here.
  bool
  Wait ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cv_.wait_for (lock, kServicePatience, [this] { return calls_ > 0; });
  }

  int calls () { std::lock_guard<std::mutex> lock (mutex_); return calls_; }
  const GError *error () const { return error_.get (); }
  ZELStorage *storage () const { return storage_; }

 private:
  void
  Done (ZELStorage *storage, GError *error)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    calls_++;
    storage_ = storage;
    error_.reset (error);
    cv_.notify_all ();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  ZELStorage *storage_ = nullptr;
  zel::GErrorPtr error_;
};

::testing::AssertionResult
IsSimError (const GError *error, int code, const char *message = nullptr)
{
  if (error == nullptr)
    return ::testing::AssertionFailure () << "no error";
  if (error->domain != ZEL_SIM_ERROR || error->code != code
      || (message != nullptr && g_strcmp0 (error->message, message) != 0))
    return ::testing::AssertionFailure ()
           << "error is (" << g_quark_to_string (error->domain) << ", " << error->code << ", \""
           << error->message << "\"), not (ZelSimError, " << code << ")";
  return ::testing::AssertionSuccess ();
}

// Unsubscribes, trying again while a callback of the storage is still
// returning (the library refuses with code 4 then).
void
Unsubscribe (guint id)
{
  zel::GErrorPtr failure;
  EXPECT_TRUE (Eventually ([id, &failure] {
    GError *error = nullptr;
    gboolean done = zel_storage_unsubscribe (id, &error);
    failure.reset (error);
    return done || !g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY);
  }));
  EXPECT_EQ (failure, nullptr) << failure->message;
}

guint
Subscribe (const char *id, Events *events)
{
  GError *error = nullptr;
  guint subscription = zel_storage_subscribe (id, &Events::Record, events, &error);
  zel::GErrorPtr owned (error);
  EXPECT_NE (subscription, 0u) << error->message;
  return subscription;
}

void
ListForTheName ()
{
  GError *error = nullptr;
  std::vector<std::string> ids = TakeStrings (zel_storage_list (&error));
  zel::GErrorPtr owned (error);
  ASSERT_EQ (error, nullptr) << error->message;
  EXPECT_EQ (ids, (std::vector<std::string>{ "internal", "removable" }));
}

// Two applications and the control interface against one service.
TEST_F (ServiceTest, ClientsShareOneServiceEachWithItsOwnSetups)
{
  Child &watch_a = Run ({ ZEL_TOOL, "watch", "--json", "internal", "removable" }, "watch-a");
  Child &watch_b = Run ({ ZEL_TOOL, "watch", "--json", "removable" }, "watch-b");
  const std::string subscribed = R"("event":"subscribed","id":"removable")";
  ASSERT_TRUE (watch_a.WaitForOutput (subscribed)) << watch_a.err ();
  ASSERT_TRUE (watch_b.WaitForOutput (subscribed)) << watch_b.err ();

  // One status event to each subscription of the storage.
  EXPECT_EQ (SetFlags ("removable", { { "flag_a", 0 } }), 2u);
  const std::string ejected = R"("event":"status","id":"removable","status":[0,0,0,1])";
  EXPECT_TRUE (watch_a.WaitForOutput (ejected)) << watch_a.out ();
  EXPECT_TRUE (watch_b.WaitForOutput (ejected)) << watch_b.out ();
  EXPECT_EQ (watch_a.out ().find (R"("event":"status","id":"internal")"), std::string::npos);
  EXPECT_EQ (watch_a.Kill (SIGTERM), 0);
  EXPECT_EQ (watch_b.Kill (SIGTERM), 0);

  // Two applications set one storage up: two directories, two setups.
  Child &one = Run ({ ZEL_TOOL, "setup", "--hold", "internal" }, "setup-one",
                    { { "ZEL_PACKAGE_DIR", PackageDir ("app-one") } });
  Child &two = Run ({ ZEL_TOOL, "setup", "--hold", "internal" }, "setup-two",
                    { { "ZEL_PACKAGE_DIR", PackageDir ("app-two") } });
  ASSERT_TRUE (one.WaitForMessage ("held until interrupted")) << one.err ();
  ASSERT_TRUE (two.WaitForMessage ("held until interrupted")) << two.err ();
  EXPECT_TRUE (g_file_test ((root_ + "/internal/app-one").c_str (), G_FILE_TEST_IS_DIR));
  EXPECT_TRUE (g_file_test ((root_ + "/internal/app-two").c_str (), G_FILE_TEST_IS_DIR));
  EXPECT_EQ (Held ().second, 2u);

  // One's release leaves the other's setup alone.
  EXPECT_EQ (one.Kill (SIGINT), 0);
  EXPECT_NE (one.out ().find ("internal: released"), std::string::npos) << one.out ();
  ASSERT_TRUE (Eventually ([this] { return Held ().second == 1; }));
  Shown shown = ShowAll ();
  ASSERT_EQ (shown.records[2].size (), 1u);
  zel::GVariantPtr app (g_variant_get_child_value (shown.records[2][0].get (), 2));
  gsize n = 0;
  const auto *name = static_cast<const char *> (g_variant_get_fixed_array (app.get (), &n, 1));
  EXPECT_EQ (std::string (name, n), "app-two");
  EXPECT_TRUE (g_file_test ((root_ + "/internal/app-two").c_str (), G_FILE_TEST_IS_DIR));
  EXPECT_EQ (two.Kill (SIGINT), 0);
  EXPECT_NE (two.out ().find ("internal: released"), std::string::npos) << two.out ();
}

// Requests under way complete with the error when the service is killed;
// calls fail clearly until a new one runs; subscriptions come back.
TEST_F (ServiceTest, KilledServiceCompletesWhatIsUnderWayAndSubscriptionsComeBack)
{
  ASSERT_NO_FATAL_FAILURE (ListForTheName ());
  Events events;
  guint internal = Subscribe ("internal", &events);
  guint removable = Subscribe ("removable", &events);

  Completion first;
  GError *error = nullptr;
  ASSERT_TRUE (zel_storage_setup_async ("removable", &Completion::OnSetup, &first, &error));
  ASSERT_TRUE (first.Wait ());
  ASSERT_EQ (first.error (), nullptr) << first.error ()->message;
  ZELStorage *handle = first.storage ();

  // Both held at the service until it is killed.
  Call ("Delay", g_variant_new ("(su)", "setup", 600000));
  Call ("Delay", g_variant_new ("(su)", "release", 600000));
  Completion setup, release;
  ASSERT_TRUE (zel_storage_setup_async ("internal", &Completion::OnSetup, &setup, &error));
  ASSERT_TRUE (zel_storage_release_async (handle, &Completion::OnRelease, &release, &error));
  KillService ();
  ASSERT_TRUE (setup.Wait ());
  ASSERT_TRUE (release.Wait ());
  EXPECT_TRUE (IsSimError (setup.error (), ZEL_SIM_ERROR_SERVICE_VANISHED, kVanished));
  EXPECT_TRUE (IsSimError (release.error (), ZEL_SIM_ERROR_SERVICE_VANISHED, kVanished));

  // No service, none to activate: calls say so.
  GList *ids = zel_storage_list (&error);
  zel::GErrorPtr list_error (error);
  EXPECT_EQ (ids, nullptr);
  EXPECT_TRUE (IsSimError (list_error.get (), ZEL_SIM_ERROR_NO_SERVICE));
  error = nullptr;
  // Nothing is left to end at a service that is gone.
  EXPECT_TRUE (zel_storage_unsubscribe (internal, &error));

  int before = events.Count ("removable");
  StartService ();
  // One status event, with the new service's words.
  ASSERT_TRUE (events.WaitFor ("removable", before + 1));
  // The words of the new service's flags: a medium present and ready.
  EXPECT_EQ (zel_storage_get_status ("removable", ZEL_STORAGE_STATUS_EVENT_0, nullptr), TRUE);
  EXPECT_EQ (zel_storage_get_status ("removable", ZEL_STORAGE_STATUS_EVENT_2, nullptr), TRUE);
  EXPECT_EQ (events.Count ("internal"), 0);
  EXPECT_EQ (Held ().first, 1u);

  // The library still counts removable as set up; the new service has
  // never heard of that setup and releases it all the same.
  Call ("Delay", g_variant_new ("(su)", "release", 0));
  Completion again;
  ASSERT_TRUE (zel_storage_release_async (handle, &Completion::OnRelease, &again, &error));
  ASSERT_TRUE (again.Wait ());
  EXPECT_EQ (again.error (), nullptr) << again.error ()->message;
  EXPECT_EQ (setup.calls () + release.calls (), 2);  // each exactly once
  Unsubscribe (removable);
}

// A stopped service holds a call for the timeout, not forever.
TEST_F (ServiceTest, StoppedServiceFailsCallsWithinTheTimeout)
{
  ASSERT_TRUE (init_lib_storage_manager ());
  service_->Signal (SIGSTOP);
  GError *error = nullptr;
  StorageInfo *info = storage_get ("internal", &error);
  zel::GErrorPtr owned (error);
  EXPECT_EQ (info, nullptr);
  EXPECT_TRUE (IsSimError (error, ZEL_SIM_ERROR_NO_SERVICE,
                           "The storage manager service did not answer within 5000 ms"));
  service_->Signal (SIGCONT);
  error = nullptr;
  info = storage_get ("internal", &error);
  ASSERT_NE (info, nullptr) << error->message;
  EXPECT_STREQ (info->storage_id, "internal");
  storage_info_dispose (info);
  uninit_lib_storage_manager ();
}

// A client killed while it holds a setup leaves nothing held.
TEST_F (ServiceTest, KilledClientsSetupAndSubscriptionAreReleased)
{
  Child &holder = Run ({ ZEL_TOOL, "setup", "--hold", "internal" }, "holder");
  ASSERT_TRUE (holder.WaitForMessage ("held until interrupted")) << holder.err ();
  EXPECT_EQ (Held (), std::make_pair (gsize{ 1 }, gsize{ 1 }));
  holder.Kill (SIGKILL);
  EXPECT_TRUE (Eventually ([this] { return Held () == std::make_pair (gsize{ 0 }, gsize{ 0 }); }));
}

TEST_F (ServiceTest, SecondServiceOnTheSameBusRefusesToStart)
{
  Child &second = Run ({ ZEL_SIMD }, "second");
  EXPECT_EQ (second.Wait (), 1);
  EXPECT_NE (second.err ().find ("another zel-storage-simd serves there"), std::string::npos)
    << second.err ();
  EXPECT_TRUE (HasOwner ());
}

// Subscribing is one call: its reply carries the storage's info, which the
// library's first status comes from, so that a failure injected for the
// next get is left for a get of its own.
TEST_F (ServiceTest, SubscribingMakesNoSecondCall)
{
  Call ("Fail", g_variant_new ("(sus)", "get", 1, ""));
  Events events;
  guint id = Subscribe ("internal", &events);
  EXPECT_EQ (zel_storage_get_status ("internal", ZEL_STORAGE_STATUS_EVENT_0, nullptr), TRUE);
  ASSERT_TRUE (init_lib_storage_manager ());
  GError *error = nullptr;
  EXPECT_EQ (storage_get ("internal", &error), nullptr);
  zel::GErrorPtr owned (error);
  EXPECT_TRUE (IsSimError (error, ZEL_SIM_ERROR_INJECTED));
  uninit_lib_storage_manager ();
  Unsubscribe (id);
}

// The listing the service keeps for its clients is the storages' own after
// every change, and a failure injected for it still comes.
TEST_F (ServiceTest, KeptListingFollowsTheStoragesAndTheirFaults)
{
  auto listing = [] {
    GError *error = nullptr;
    std::vector<std::string> ids = TakeStrings (zel_storage_list (&error));
    zel::GErrorPtr owned (error);
    if (error != nullptr)
      ids.push_back (std::string ("error: ") + error->message);
    return ids;
  };
  auto flag_a = [] (const char *id) {
    EXPECT_TRUE (init_lib_storage_manager ());
    StorageInfo **infos = storage_get_all (nullptr);
    guint32 value = G_MAXUINT32;
    for (StorageInfo **info = infos; info != nullptr && *info != nullptr; info++)
      if (g_str_equal ((*info)->storage_id, id))
        value = (*info)->flag_a;
    storage_info_dispose_array (infos);
    uninit_lib_storage_manager ();
    return value;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ (listing (), (Ids{ "internal", "removable" }));
  Call ("AddStorage", g_variant_new ("(@ayu(uuuuu)@ay)", Bytes ("card"), 1, 1, 0, 1, 0, 0, Bytes ("")));
  EXPECT_EQ (listing (), (Ids{ "internal", "removable", "card" }));
  EXPECT_EQ (flag_a ("card"), 1u);
  SetFlags ("card", { { "flag_a", 0 } });
  EXPECT_EQ (flag_a ("card"), 0u);
  Call ("RemoveStorage", g_variant_new ("(@ay)", Bytes ("internal")));
  EXPECT_EQ (listing (), (Ids{ "removable", "card" }));
  Call ("Fail", g_variant_new ("(sus)", "get-all", 1, "no listing"));
  EXPECT_EQ (listing (), (Ids{ "error: no listing" }));
  EXPECT_EQ (listing (), (Ids{ "removable", "card" }));
}

// --- Hostile calls ----------------------------------------------------------

GVariant *
Name (bool present, const std::string &bytes)
{
  return g_variant_new ("(b@ay)", present, g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE,
                                                                      bytes.data (), bytes.size (),
                                                                      1));
}

GVariant *
Flags ()
{
  return g_variant_new ("(uuuuu)", 1, 0, 0, 0, 0);
}

struct BadCall {
  const char *what;
  const char *interface;
  const char *method;
  std::function<GVariant *()> args;
  const char *error;  // the D-Bus error's name
};

const char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char kUnknownStorage[] = "org.zelstorage.StorageManagerSim1.Error.UnknownStorage";
const char kBadName[] = "org.zelstorage.StorageManagerSim1.Error.BadName";
const char kSimInvalid[] = "org.zelstorage.StorageManagerSim1.Error.InvalidArgument";

TEST_F (ServiceTest, MalformedAndHostileCallsGetDBusErrors)
{
  const std::string huge (1 << 20, 'x');
  const BadCall calls[] = {
    { "Get with a string", kPlatform, "Get", [] { return g_variant_new ("(s)", "internal"); },
      kInvalidArgs },
    { "Get without arguments", kPlatform, "Get", [] { return nullptr; }, kInvalidArgs },
    { "Get of NULL", kPlatform, "Get", [] { return g_variant_new ("(@(bay))", Name (false, "")); },
      kUnknownStorage },
    { "Get of an id that is not UTF-8", kPlatform, "Get",
      [] { return g_variant_new ("(@(bay))", Name (true, "\xff\xfe")); }, kUnknownStorage },
    { "Get of an id with a NUL inside", kPlatform, "Get",
      [] { return g_variant_new ("(@(bay))", Name (true, std::string ("inter\0nal", 9))); },
      kInvalidArgs },
    { "Get of NULL with bytes", kPlatform, "Get",
      [] { return g_variant_new ("(@(bay))", Name (false, "internal")); }, kInvalidArgs },
    { "Get of a huge id", kPlatform, "Get",
      [&huge] { return g_variant_new ("(@(bay))", Name (true, huge)); }, kBadName },
    { "Subscribe to a storage that does not exist", kPlatform, "Subscribe",
      [] { return g_variant_new ("(@(bay)u)", Name (true, "nope"), 1); }, kUnknownStorage },
    { "Unsubscribe a subscription never made", kPlatform, "Unsubscribe",
      [] { return g_variant_new ("(u)", 4242); },
      "org.zelstorage.StorageManagerSim1.Error.UnknownSubscription" },
    { "Setup with a string for a tag", kPlatform, "Setup",
      [] {
        return g_variant_new ("(@(bay)@(bay)@(bay)s)", Name (true, "internal"), Name (true, "a"),
                              Name (true, "a"), "tag");
      },
      kInvalidArgs },
    { "A method nobody defined", kPlatform, "Format", [] { return nullptr; },
      "org.freedesktop.DBus.Error.UnknownMethod" },
    { "AddStorage of ..", kControl, "AddStorage",
      [] { return g_variant_new ("(@ayu@(uuuuu)@ay)", Bytes (".."), 0, Flags (), Bytes ("")); },
      kBadName },
    { "AddStorage of an id with /", kControl, "AddStorage",
      [] { return g_variant_new ("(@ayu@(uuuuu)@ay)", Bytes ("a/b"), 0, Flags (), Bytes ("")); },
      kBadName },
    { "AddStorage with a relative root", kControl, "AddStorage",
      [] {
        return g_variant_new ("(@ayu@(uuuuu)@ay)", Bytes ("new"), 0, Flags (), Bytes ("rel"));
      },
      kSimInvalid },
    { "AddStorage of a storage there already", kControl, "AddStorage",
      [] {
        return g_variant_new ("(@ayu@(uuuuu)@ay)", Bytes ("internal"), 0, Flags (), Bytes (""));
      },
      kSimInvalid },
    { "RemoveStorage of a storage that does not exist", kControl, "RemoveStorage",
      [] { return g_variant_new ("(@ay)", Bytes ("nope")); }, kUnknownStorage },
    { "SetFlags of a flag that does not exist", kControl, "SetFlags",
      [] { return g_variant_new_parsed ("(b'internal', {'flag_z': uint32 1})"); }, kSimInvalid },
    { "SetFlags of a storage that does not exist", kControl, "SetFlags",
      [] { return g_variant_new_parsed ("(b'nope', {'flag_a': uint32 1})"); }, kUnknownStorage },
    { "Fail of an operation that does not exist", kControl, "Fail",
      [] { return g_variant_new ("(sus)", "format", 1, ""); }, kSimInvalid },
    { "Delay of an hour", kControl, "Delay", [] { return g_variant_new ("(su)", "get", 3600000); },
      kSimInvalid },
  };
  for (const BadCall &call : calls)
    {
      GError *error = nullptr;
      zel::GVariantPtr reply = Call (call.method, call.args (), &error, call.interface);
      zel::GErrorPtr owned (error);
      EXPECT_EQ (reply, nullptr) << call.what;
      zel::GCharPtr name (error != nullptr ? g_dbus_error_get_remote_error (error) : nullptr);
      EXPECT_STREQ (name.get (), call.error) << call.what << ": "
                                             << (error != nullptr ? error->message : "no error");
    }
  EXPECT_TRUE (HasOwner ());
}

// Setup requests whose names would leave the root are accepted and fail in
// their completion, as on a device; nothing is made outside the root.
TEST_F (ServiceTest, NamesThatWouldLeaveTheRootFailInTheCompletion)
{
  struct Done {
    guint32 success = 1;
    std::string error;
  };
  std::map<guint32, Done> done;
  guint signal = g_dbus_connection_signal_subscribe (
    control_.get (), kName, kPlatform, "SetupCompleted", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
    [] (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
        GVariant *args, gpointer data) {
      guint32 tag = 0, success = 0;
      const gchar *domain = nullptr, *message = nullptr;
      gboolean failed = FALSE;
      gint code = 0;
      g_variant_get (args, "(uu@(bay)(b&si&s))", &tag, &success, nullptr, &failed, &domain, &code,
                     &message);
      auto &record = (*static_cast<std::map<guint32, Done> *> (data))[tag];
      record.success = success;
      record.error = failed ? std::string (domain) + " " + std::to_string (code) : "";
    },
    &done, nullptr);

  const std::pair<std::string, std::string> names[] = {
    { "..", "app" }, { ".", "app" }, { "../escape", "app" }, { "internal", "../../escape" },
    { "internal", "a/b" }, { "internal", ".." }, { "internal", "" },
  };
  guint32 tag = 0;
  for (const auto &name : names)
    {
      GError *error = nullptr;
      zel::GVariantPtr reply = Call ("Setup",
                               g_variant_new ("(@(bay)@(bay)@(bay)u)", Name (true, name.first),
                                              Name (true, name.second), Name (true, name.second),
                                              ++tag),
                               &error, kPlatform);
      zel::GErrorPtr owned (error);
      EXPECT_NE (reply, nullptr) << name.first << " " << name.second << ": " << error->message;
    }
  ASSERT_TRUE (Eventually ([&] { return done.size () == G_N_ELEMENTS (names); }));
  for (guint32 i = 1; i <= tag; i++)
    {
      EXPECT_EQ (done[i].success, 0u) << names[i - 1].first << " " << names[i - 1].second;
      EXPECT_EQ (done[i].error, "ZelSimError " + std::to_string (ZEL_SIM_ERROR_BAD_NAME));
    }
  // The test's directory holds the service's output and nothing escaped
  // into it; the root holds nothing at all.
  EXPECT_FALSE (g_file_test ((dir_ + "/escape").c_str (), G_FILE_TEST_EXISTS));
  EXPECT_FALSE (g_file_test ((root_ + "/escape").c_str (), G_FILE_TEST_EXISTS));
  EXPECT_FALSE (g_file_test (root_.c_str (), G_FILE_TEST_EXISTS));
  g_dbus_connection_signal_unsubscribe (control_.get (), signal);
}

// A flood of requests fills what one client may hold, then is refused; the
// service answers everyone else all along.
TEST_F (ServiceTest, FloodOfRequestsIsBoundedAndTheServiceStaysUp)
{
  Call ("Delay", g_variant_new ("(su)", "setup", 600000));
  struct Tally {
    int replies = 0;
    int refused = 0;
  } tally;
  // The limit is 1000 requests under way.  The bus lets a connection wait
  // for 128 replies at most, so the calls go in batches.
  const int kCalls = 1010;
  const int kBatch = 100;
  for (int i = 0; i < kCalls; i++)
    {
      if (i % kBatch == 0)
        {
          ASSERT_TRUE (Eventually ([&] { return tally.replies == i; }));
        }
      g_dbus_connection_call (
      control_.get (), kName, kPath, kPlatform, "Setup",
      g_variant_new ("(@(bay)@(bay)@(bay)u)", Name (true, "internal"), Name (true, "flood"),
                     Name (true, "flood"), static_cast<guint32> (i + 1)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
      [] (GObject *source, GAsyncResult *result, gpointer data) {
        auto *t = static_cast<Tally *> (data);
        GError *error = nullptr;
        zel::GVariantPtr reply (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error));
        t->replies++;
        if (g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
          t->refused++;
        g_clear_error (&error);
      },
      &tally);
    }
  ASSERT_TRUE (Eventually ([&] { return tally.replies == kCalls; }));
  EXPECT_EQ (tally.refused, kCalls - 1000);
  EXPECT_FALSE (ShowAll ().page_sizes.empty ());
}

// --- Limits, lowered so that a test reaches them ---------------------------

constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

class LimitedServiceTest : public ServiceTest {
 protected:
  void
  SetUp () override
  {
    g_setenv ("ZEL_STORAGE_SIMD_LIMITS", "setups=3,delayed-calls=4,show-bytes=200", TRUE);
    ServiceTest::SetUp ();
  }

  void
  TearDown () override
  {
    ServiceTest::TearDown ();
    g_unsetenv ("ZEL_STORAGE_SIMD_LIMITS");
  }

  // A setup or release of internal for @app by this test's connection; the
  // D-Bus error's name, empty if it was accepted.
  std::string
  Request (const char *method, const std::string &app, guint32 tag)
  {
    GVariant *args = g_str_equal (method, "Setup")
                       ? g_variant_new ("(@(bay)@(bay)@(bay)u)", Name (true, "internal"),
                                        Name (true, app), Name (true, app), tag)
                       : g_variant_new ("(@(bay)@(bay)@(bay)ub)", Name (true, "internal"),
                                        Name (true, app), Name (true, app), tag, FALSE);
    GError *error = nullptr;
    zel::GVariantPtr reply = Call (method, args, &error, kPlatform);
    zel::GErrorPtr owned (error);
    zel::GCharPtr name (error != nullptr ? g_dbus_error_get_remote_error (error) : nullptr);
    return name ? name.get () : (error != nullptr ? error->message : "");
  }
};

// Setups are counted from their request: past the limit one is refused at
// once, and a release makes room again.  Show gives them all, in pages.
TEST_F (LimitedServiceTest, SetupsPerClientAreCappedAndShownInPages)
{
  for (guint32 tag = 1; tag <= 3; tag++)
    EXPECT_EQ (Request ("Setup", "app-" + std::to_string (tag), tag), "") << tag;
  EXPECT_EQ (Request ("Setup", "app-4", 4), kLimitsExceeded);
  ASSERT_TRUE (Eventually ([this] { return Held ().second == 3; }));

  Shown shown = ShowAll ();
  EXPECT_EQ (shown.records[0].size (), 2u);  // the storages
  EXPECT_EQ (shown.records[2].size (), 3u);  // the setups
  EXPECT_EQ (shown.records[3].size (), 1u);  // this test's connection
  EXPECT_GT (shown.page_sizes.size (), 2u);
  for (gsize size : shown.page_sizes)
    EXPECT_LT (size, 1024u);  // the budget, a record over it and the framing

  EXPECT_EQ (Request ("Release", "app-1", 5), "");
  ASSERT_TRUE (Eventually ([this] { return Held ().second == 2; }));
  EXPECT_EQ (Request ("Setup", "app-4", 6), "");
}

// A call held back by Delay counts against its client as it arrives.
TEST_F (LimitedServiceTest, DelayedCallsCountFromTheirArrival)
{
  Call ("Delay", g_variant_new ("(su)", "get-all", 600000));
  auto errors = std::make_shared<std::vector<std::string>> ();
  for (int i = 0; i < 5; i++)
    g_dbus_connection_call (
      control_.get (), kName, kPath, kPlatform, "GetAll", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
      [] (GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<std::shared_ptr<std::vector<std::string>>> errors (
          static_cast<std::shared_ptr<std::vector<std::string>> *> (data));
        GError *error = nullptr;
        zel::GVariantPtr reply (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error));
        zel::GCharPtr name (error != nullptr ? g_dbus_error_get_remote_error (error) : nullptr);
        (*errors)->push_back (name ? name.get () : "");
        g_clear_error (&error);
      },
      new std::shared_ptr<std::vector<std::string>> (errors));
  // The fifth is refused at once; the four held are answered when the
  // service goes.
  ASSERT_TRUE (Eventually ([&] { return !errors->empty (); }));
  EXPECT_EQ (errors->front (), kLimitsExceeded);
  KillService ();
  ASSERT_TRUE (Eventually ([&] { return errors->size () == 5; }));
}

TEST (ServiceModeDeathTest, InProcessControlFailsLoudly)
{
  g_setenv ("ZEL_STORAGE_SIM_SERVICE", "unix:path=/nonexistent/zel-storage-sim", TRUE);
  EXPECT_DEATH (
    {
      g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
      zel_sim_reset ();
    },
    "zel_sim_reset: this process reaches the storage manager simulator's service");
}

// Serving peers directly, for machines without a session bus.
TEST (ServicePeerTest, ServesPeersWithoutABusAndComesBackAfterARestart)
{
  gchar *made = g_dir_make_tmp ("zel-service-peer-XXXXXX", nullptr);
  ASSERT_NE (made, nullptr);
  std::string dir = made;
  g_free (made);
  std::string address = "unix:path=" + dir + "/service";
  g_setenv ("ZEL_STORAGE_SIM_SERVICE", address.c_str (), TRUE);
  g_setenv ("ZEL_STORAGE_SIM_ROOT", (dir + "/storages").c_str (), TRUE);
  auto serve = [&] (int n) {
    auto child = std::make_unique<Child> (
      std::vector<std::string>{ ZEL_SIMD, "--address", address }, dir, "simd-" + std::to_string (n));
    EXPECT_TRUE (child->WaitForOutput ("serving peers at " + address)) << child->err ();
    return child;
  };
  auto service = serve (1);
  ASSERT_TRUE (service->running ()) << service->err ();
  ASSERT_NO_FATAL_FAILURE (ListForTheName ());
  Events events;
  guint id = Subscribe ("internal", &events);

  // Killed, its socket stays behind; the next one takes its place and the
  // subscription is made again there.
  service->Kill (SIGKILL);
  service = serve (2);
  ASSERT_TRUE (service->running ()) << service->err ();
  EXPECT_TRUE (events.WaitFor ("internal", 1));
  Unsubscribe (id);
  EXPECT_EQ (service->Kill (SIGTERM), 0);
  EXPECT_FALSE (g_file_test ((dir + "/service").c_str (), G_FILE_TEST_EXISTS));
  RemoveTree (dir);
}

// A peer connection made by hand, on a socket that this test never reads:
// the D-Bus authentication, then method calls written as GDBus would.
class SilentPeer {
 public:
  explicit SilentPeer (const std::string &path)
  {
    fd_ = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    g_strlcpy (address.sun_path, path.c_str (), sizeof address.sun_path);
    if (connect (fd_, reinterpret_cast<struct sockaddr *> (&address), sizeof address) != 0)
      return;
    zel::GCharPtr uid (g_strdup_printf ("%u", static_cast<unsigned> (getuid ())));
    std::string hex;
    for (const char *c = uid.get (); *c != '\0'; c++)
      hex += zel::GCharPtr (g_strdup_printf ("%02x", *c)).get ();
    if (!Write (std::string (1, '\0') + "AUTH EXTERNAL " + hex + "\r\n"))
      return;
    std::string line;
    char c;
    while (line.size () < 512 && line.find ("\r\n") == std::string::npos && read (fd_, &c, 1) == 1)
      line += c;
    authenticated_ = line.rfind ("OK ", 0) == 0 && Write ("BEGIN\r\n");
  }

  ~SilentPeer ()
  {
    if (fd_ >= 0)
      close (fd_);
  }

  bool authenticated () const { return authenticated_; }

  bool
  Call (const char *method, GVariant *args)
  {
    zel::GObjectPtr<GDBusMessage> message (g_dbus_message_new_method_call (nullptr, kPath, kPlatform,
                                                                     method));
    g_dbus_message_set_body (message.get (), args);
    g_dbus_message_set_serial (message.get (), ++serial_);
    gsize size = 0;
    zel::GCharPtr blob (reinterpret_cast<gchar *> (
      g_dbus_message_to_blob (message.get (), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr)));
    return blob && Write (std::string (blob.get (), size));
  }

 private:
  bool
  Write (const std::string &bytes)
  {
    return write (fd_, bytes.data (), bytes.size ()) == static_cast<ssize_t> (bytes.size ());
  }

  int fd_ = -1;
  bool authenticated_ = false;
  guint32 serial_ = 0;
};

// A peer that stops reading is dropped once what waits for it passes the
// limit: its subscriptions end as if it had gone, and the service goes on;
// a peer that reads what it is sent keeps its own.
TEST (ServicePeerTest, PeerThatReadsNothingIsDropped)
{
  gchar *made = g_dir_make_tmp ("zel-service-silent-XXXXXX", nullptr);
  ASSERT_NE (made, nullptr);
  std::string dir = made;
  g_free (made);
  std::string socket_path = dir + "/service";
  std::string address = "unix:path=" + socket_path;
  g_setenv ("ZEL_STORAGE_SIM_ROOT", (dir + "/storages").c_str (), TRUE);
  g_setenv ("ZEL_STORAGE_SIMD_LIMITS", "queued=2000", TRUE);
  Child service ({ ZEL_SIMD, "--address", address }, dir, "simd");
  g_unsetenv ("ZEL_STORAGE_SIMD_LIMITS");
  ASSERT_TRUE (service.WaitForOutput ("serving peers at " + address)) << service.err ();

  GError *error = nullptr;
  zel::GObjectPtr<GDBusConnection> control (g_dbus_connection_new_for_address_sync (
    address.c_str (), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error));
  ASSERT_NE (control, nullptr) << error->message;
  auto call = [&] (const char *method, GVariant *args) {
    return zel::GVariantPtr (g_dbus_connection_call_sync (control.get (), nullptr, kPath, kControl,
                                                    method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                    10000, nullptr, nullptr));
  };
  auto subscriptions = [&] {
    zel::GVariantPtr page = call ("Show", g_variant_new ("((uus))", 0, 0, ""));
    zel::GVariantPtr subs (page ? g_variant_get_child_value (page.get (), 2) : nullptr);
    return subs ? g_variant_n_children (subs.get ()) : 0;
  };

  SilentPeer silent (socket_path);
  ASSERT_TRUE (silent.authenticated ());
  const gsize kSubscriptions = 50;
  for (gsize i = 0; i < kSubscriptions; i++)
    {
      GVariant *args = g_variant_new ("(@(bay)u)", Name (true, "internal"), static_cast<guint32> (i + 1));
      g_variant_ref_sink (args);
      ASSERT_TRUE (silent.Call ("Subscribe", args));
      ASSERT_NE (zel::GVariantPtr (g_dbus_connection_call_sync (control.get (), nullptr, kPath, kPlatform,
                                                          "Subscribe", args, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                          nullptr)),
                 nullptr);
      g_variant_unref (args);
    }
  ASSERT_TRUE (Eventually ([&] { return subscriptions () == 2 * kSubscriptions; }));

  // Each emit sends one event to each subscription; the socket's buffers
  // take some hundred kilobytes before anything waits in the service.
  int emits = 0;
  while (subscriptions () != kSubscriptions && emits < 5000)
    {
      zel::GVariantPtr events = call ("Emit", g_variant_new_parsed ("(b'internal',)"));
      ASSERT_NE (events, nullptr);
      emits++;
    }
  EXPECT_EQ (subscriptions (), kSubscriptions) << emits << " emits";
  EXPECT_TRUE (service.WaitForMessage ("reads nothing of what it is sent")) << service.err ();
  EXPECT_TRUE (service.running ());
  EXPECT_EQ (service.Kill (SIGTERM), 0);
  RemoveTree (dir);
}

}  // namespace
}  // namespace zel_test
