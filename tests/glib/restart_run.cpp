// The kill-and-restart run of libzelstorage-glib against the simulator's
// service, for a person to run (not a pass/fail test: its figures depend
// on the machine).  On a private bus, a watched storage ("internal") and
// an unwatched one ("removable") are set up and released over and over;
// each round holds the next setup at the service, kills the service
// (SIGKILL) while setups are under way, lets setups fail for a while, and
// starts a new service.  Per round it prints the setups that succeeded
// while the service ran, those that failed, and how long after the
// restart each storage's first setup succeeded; at the end, in how many
// rounds setups succeeded again after the restart.
//
//   glib_restart_run [ROUNDS [ZEL_STORAGE_SIMD]]    (default 25, the build's)
//
// Exit status 0 when setups succeeded again after every restart.
#include "glib_fixture.h"
#include "sim/service_fixture.h"

#include <cstdio>
#include <functional>
#include <string>

namespace {

using namespace zel_test;

// The simulator's in-process knobs are not the service's: nothing here
// dispatches held deliveries.
constexpr bool kNoDispatch = false;

// Iterates the main context for @us.
void
Pause (gint64 us)
{
  gint64 until = g_get_monotonic_time () + us;
  RunUntil ([until] { return g_get_monotonic_time () >= until; }, kNoDispatch);
}

// One storage set up, released and set up again until stopped; a failed
// setup is tried again 20 ms later.
struct Chain {
  explicit Chain (const char *id) : storage_id (id) {}

  const char *storage_id;
  ZelStorageMonitor *monitor = nullptr;
  bool stop = false;
  bool busy = false;
  guint succeeded = 0;
  guint failed = 0;
  // The first success after @since, 0 until one.
  gint64 since = 0;
  gint64 first_success = 0;
  std::string last_error;

  void Start ()
  {
    if (stop)
      return;
    busy = true;
    zel_storage_monitor_setup_async (monitor, storage_id, nullptr, &Chain::SetUp, this);
  }

  static void SetUp (GObject *source, GAsyncResult *result, gpointer data)
  {
    auto *self = static_cast<Chain *> (data);
    GError *error = nullptr;
    zel::GObjectPtr<ZelStorageMount> mount (
      zel_storage_monitor_setup_finish (ZEL_STORAGE_MONITOR (source), result, &error));
    ErrorPtr owned (error);
    if (mount == nullptr)
      {
        self->failed++;
        self->last_error = error->message;
        self->busy = false;
        g_timeout_add_once (
          20, [] (gpointer chain) { static_cast<Chain *> (chain)->Start (); }, self);
        return;
      }
    self->succeeded++;
    if (self->first_success == 0 && g_get_monotonic_time () > self->since)
      self->first_success = g_get_monotonic_time ();
    zel_storage_mount_release_async (mount.get (), nullptr, &Chain::Released, self);
  }

  // Whether the release succeeded or not, the mount goes (which releases a
  // storage still set up) and the next setup follows.
  static void Released (GObject *source, GAsyncResult *result, gpointer data)
  {
    auto *self = static_cast<Chain *> (data);
    GError *error = nullptr;
    zel_storage_mount_release_finish (ZEL_STORAGE_MOUNT (source), result, &error);
    g_clear_error (&error);
    self->busy = false;
    self->Start ();
  }
};

// The service, its stderr in @dir, on the bus of @control.
class Service {
 public:
  Service (GDBusConnection *control, std::string simd, std::string dir)
    : control_ (control), simd_ (std::move (simd)), dir_ (std::move (dir))
  {
  }

  bool Start ()
  {
    process_ = std::make_unique<Child> (std::vector<std::string>{ simd_ }, dir_,
                                        "simd-" + std::to_string (++started_));
    return process_->started () && Eventually ([this] { return HasOwner (); });
  }

  bool Kill ()
  {
    if (process_ == nullptr)
      return true;
    process_->Kill (SIGKILL);
    process_.reset ();
    return Eventually ([this] { return !HasOwner (); });
  }

  void Call (const char *method, GVariant *args)
  {
    GError *error = nullptr;
    VariantPtr reply (g_dbus_connection_call_sync (control_, kName, kPath, kControl, method, args,
                                                   nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                                   nullptr, &error));
    if (reply == nullptr)
      {
        g_printerr ("%s: %s\n", method, error->message);
        g_error_free (error);
      }
  }

 private:
  bool HasOwner ()
  {
    VariantPtr reply (g_dbus_connection_call_sync (control_, "org.freedesktop.DBus",
                                                   "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                   "NameHasOwner", g_variant_new ("(s)", kName),
                                                   G_VARIANT_TYPE ("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                                   -1, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply != nullptr)
      g_variant_get (reply.get (), "(b)", &owned);
    return owned;
  }

  GDBusConnection *control_;
  std::string simd_;
  std::string dir_;
  int started_ = 0;
  std::unique_ptr<Child> process_;
};

}  // namespace

int
main (int argc, char **argv)
{
  guint rounds = argc > 1 ? static_cast<guint> (g_ascii_strtoull (argv[1], nullptr, 10)) : 25;
  std::string simd = argc > 2 ? argv[2] : ZEL_SIMD;

  // A directory of the run's own: the storages' root, the application's
  // package.conf and the services' stderr.
  StrPtr dir (g_dir_make_tmp ("zel-restart-run-XXXXXX", nullptr));
  std::string root = std::string (dir.get ()) + "/storages";
  std::string conf = std::string (dir.get ()) + "/package.conf";
  g_file_set_contents (conf.c_str (), "APPNAME=\"zel-restart-run\"\n", -1, nullptr);
  g_setenv ("ZEL_PACKAGE_DIR", dir.get (), TRUE);
  g_setenv ("ZEL_STORAGE_SIM_ROOT", root.c_str (), TRUE);
  g_setenv ("ZEL_STORAGE_SIM_SERVICE", "session", TRUE);

  zel::GObjectPtr<GTestDBus> bus (g_test_dbus_new (G_TEST_DBUS_NONE));
  g_test_dbus_up (bus.get ());
  GError *error = nullptr;
  zel::GObjectPtr<GDBusConnection> control (g_dbus_connection_new_for_address_sync (
    g_test_dbus_get_bus_address (bus.get ()),
    static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                       | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
    nullptr, nullptr, &error));
  if (control == nullptr)
    {
      g_printerr ("bus: %s\n", error->message);
      return 2;
    }
  int status = 0;
  {
    Service service (control.get (), simd, dir.get ());
    if (!service.Start ())
      {
        g_printerr ("%s did not start\n", simd.c_str ());
        return 2;
      }

    zel::GObjectPtr<ZelStorageMonitor> monitor (zel_storage_monitor_get ());
    if (!zel_storage_monitor_watch (monitor.get (), "internal", &error))
      {
        g_printerr ("watch: %s\n", error->message);
        return 2;
      }
    Chain chains[] = { Chain ("internal"), Chain ("removable") };
    for (Chain &chain : chains)
      {
        chain.monitor = monitor.get ();
        chain.Start ();
      }

    std::printf (
      "round  internal ok/failed  removable ok/failed  back after (ms) internal removable\n");
    guint recovered = 0;
    gint64 worst_us = 0;
    for (guint round = 1; round <= rounds; round++)
      {
        guint ok[2] = { chains[0].succeeded, chains[1].succeeded };
        guint failed[2] = { chains[0].failed, chains[1].failed };
        // Setups run for a while, then the next one is held at the service,
        // which is killed with it under way.
        Pause (200 * 1000);
        service.Call ("Delay", g_variant_new ("(su)", "setup", 600000));
        Pause (100 * 1000);
        if (!service.Kill ())
          {
            g_printerr ("round %u: the service did not go\n", round);
            status = 2;
            break;
          }
        Pause (300 * 1000);
        if (!service.Start ())
          {
            g_printerr ("round %u: the service did not start again\n", round);
            status = 2;
            break;
          }
        gint64 restarted = g_get_monotonic_time ();
        for (Chain &chain : chains)
          {
            chain.since = restarted;
            chain.first_success = 0;
          }
        bool back = RunUntil (
          [&] { return chains[0].first_success != 0 && chains[1].first_success != 0; },
          kNoDispatch);
        gint64 after[2];
        std::string shown[2];
        for (int i = 0; i < 2; i++)
          {
            after[i] = chains[i].first_success != 0 ? chains[i].first_success - restarted : -1;
            StrPtr ms (g_strdup_printf ("%.1f", after[i] / 1000.0));
            shown[i] = after[i] < 0 ? "never" : ms.get ();
          }
        std::printf ("%5u  %8u/%-8u  %9u/%-8u  %25s %9s\n", round, chains[0].succeeded - ok[0],
                     chains[0].failed - failed[0], chains[1].succeeded - ok[1],
                     chains[1].failed - failed[1], shown[0].c_str (), shown[1].c_str ());
        if (back)
          {
            recovered++;
            worst_us = MAX (worst_us, MAX (after[0], after[1]));
          }
        else
          for (Chain &chain : chains)
            if (chain.first_success == 0)
              std::printf ("       %s: %s\n", chain.storage_id, chain.last_error.c_str ());
      }
    std::printf (
      "setups succeeding again after the restart: %u of %u rounds; at most %.1f ms after it\n",
      recovered, rounds, worst_us / 1000.0);
    std::printf ("setups: internal %u succeeded, %u failed; removable %u succeeded, %u failed\n",
                 chains[0].succeeded, chains[0].failed, chains[1].succeeded, chains[1].failed);
    if (recovered != rounds)
      status = 1;

    for (Chain &chain : chains)
      chain.stop = true;
    RunUntil ([&] { return !chains[0].busy && !chains[1].busy; }, kNoDispatch);
    zel_storage_monitor_unwatch (monitor.get (), "internal", nullptr);
    Pause (100 * 1000);
  }
  control.reset ();
  g_test_dbus_down (bus.get ());
  RemoveTree (dir.get ());
  return status;
}
