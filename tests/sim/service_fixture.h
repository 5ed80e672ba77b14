// What the tests of the simulator's service share: a private bus per test
// (GTestDBus), the service and other programs run as processes of their
// own, the service's control interface called as zel-storage-sim calls it,
// and waits for what those processes do, each bounded.
#ifndef ZEL_TESTS_SERVICE_FIXTURE_H
#define ZEL_TESTS_SERVICE_FIXTURE_H

#include "sim_fixture.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel_test {

// Restarting a service on a loaded machine (under a sanitizer, say) takes
// a while; nothing waits this long unless something is broken.
constexpr auto kServicePatience = std::chrono::seconds (30);

// Kept for the GLib layer's service tests, which use these names.
template <typename T> using ObjectPtr = zel::GObjectPtr<T>;
using VariantPtr = zel::GVariantPtr;

constexpr char kName[] = "org.zelstorage.StorageManagerSim1";
constexpr char kPath[] = "/org/zelstorage/StorageManagerSim1";
constexpr char kPlatform[] = "org.zelstorage.StorageManagerSim1.Platform";
constexpr char kControl[] = "org.zelstorage.StorageManagerSim1.Control";


// Whether @check() holds within @patience, looked at every 10 ms.
inline bool
Eventually (const std::function<bool ()> &check,
            std::chrono::milliseconds patience = kServicePatience)
{
  auto deadline = std::chrono::steady_clock::now () + patience;
  while (!check ())
    {
      if (std::chrono::steady_clock::now () > deadline)
        return false;
      g_main_context_iteration (nullptr, FALSE);
      g_usleep (10 * 1000);
    }
  return true;
}

inline std::string
ReadFile (const std::string &path)
{
  gchar *text = nullptr;
  if (!g_file_get_contents (path.c_str (), &text, nullptr, nullptr))
    return "";
  std::string out (text);
  g_free (text);
  return out;
}

inline void
RemoveTree (const std::string &path)
{
  if (path.empty ())
    return;
  if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)
      && !g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK))
    {
      GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
      for (const gchar *name; dir != nullptr && (name = g_dir_read_name (dir)) != nullptr;)
        RemoveTree (path + "/" + name);
      if (dir != nullptr)
        g_dir_close (dir);
      g_rmdir (path.c_str ());
    }
  else
    g_unlink (path.c_str ());
}

// A program run by the test, its output going to files in @dir.
class Child {
 public:
  Child (const std::vector<std::string> &argv, const std::string &dir, const std::string &name,
         const std::vector<std::pair<std::string, std::string>> &env = {})
      : out_ (dir + "/" + name + ".out"), err_ (dir + "/" + name + ".err")
  {
    zel::GObjectPtr<GSubprocessLauncher> launcher (g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE));
    for (const auto &var : env)
      g_subprocess_launcher_setenv (launcher.get (), var.first.c_str (), var.second.c_str (), TRUE);
    g_subprocess_launcher_set_stdout_file_path (launcher.get (), out_.c_str ());
    g_subprocess_launcher_set_stderr_file_path (launcher.get (), err_.c_str ());
    // Through the shell's exec, which keeps the process: a program that
    // cannot be executed (under emulation, an AArch64 one) is then
    // reported as such on stderr, "Exec format error", where GLib would
    // run it as a script instead.
    std::vector<const gchar *> args = { "/bin/sh", "-c", "exec \"$0\" \"$@\"" };
    for (const std::string &arg : argv)
      args.push_back (arg.c_str ());
    args.push_back (nullptr);
    GError *error = nullptr;
    process_.reset (g_subprocess_launcher_spawnv (launcher.get (), args.data (), &error));
    // Under emulation an AArch64 program cannot be started from here; the
    // message says so ("Exec format error").
    EXPECT_NE (process_, nullptr) << argv[0] << ": " << (error != nullptr ? error->message : "");
    g_clear_error (&error);
  }

  ~Child () { Kill (SIGKILL); }

  bool started () const { return process_ != nullptr; }
  bool running () const { return process_ != nullptr && !exited (); }
  std::string out () const { return ReadFile (out_); }
  std::string err () const { return ReadFile (err_); }

  // Whether the program prints @text, before it ends.
  bool
  WaitForOutput (const std::string &text, std::chrono::milliseconds patience = kServicePatience)
  {
    return WaitFor ([&] { return out ().find (text) != std::string::npos; }, patience);
  }

  // The same for what the program says on stderr.
  bool
  WaitForMessage (const std::string &text, std::chrono::milliseconds patience = kServicePatience)
  {
    return WaitFor ([&] { return err ().find (text) != std::string::npos; }, patience);
  }

  // Sent before this returns: g_subprocess_send_signal () leaves the
  // kill to GLib's worker thread, which on a loaded machine may make it
  // after the test's next call, so that a service meant to be stopped
  // still answers it.
  void
  Signal (int signal)
  {
    const gchar *pid = process_ != nullptr ? g_subprocess_get_identifier (process_.get ()) : nullptr;
    if (pid != nullptr)
      kill (static_cast<pid_t> (g_ascii_strtoll (pid, nullptr, 10)), signal);
  }

  // Sends @signal and waits for the end; the exit status, or -1 if it
  // did not end in time (or was never started).
  int
  Kill (int signal)
  {
    if (process_ == nullptr)
      return -1;
    Signal (signal);
    return Wait ();
  }

  int
  Wait (std::chrono::milliseconds patience = kServicePatience)
  {
    if (process_ == nullptr || !Eventually ([this] { return exited (); }, patience))
      return -1;
    int status = g_subprocess_get_if_exited (process_.get ())
                   ? g_subprocess_get_exit_status (process_.get ())
                   : 128 + g_subprocess_get_term_sig (process_.get ());
    process_.reset ();
    return status;
  }

 private:
  bool
  WaitFor (const std::function<bool ()> &seen, std::chrono::milliseconds patience)
  {
    Eventually ([&] { return seen () || !running (); }, patience);
    return seen ();
  }

  // GLib reaps its children on a thread of its own; an ended child has
  // no identifier left.
  bool exited () const { return g_subprocess_get_identifier (process_.get ()) == nullptr; }

  std::string out_;
  std::string err_;
  zel::GObjectPtr<GSubprocess> process_;
};

// A private session bus with the service on it, and this process set to
// reach the service there.
class ServiceTest : public ::testing::Test {
 protected:
  void
  SetUp () override
  {
    gchar *dir = g_dir_make_tmp ("zel-service-test-XXXXXX", nullptr);
    ASSERT_NE (dir, nullptr);
    dir_ = dir;
    g_free (dir);
    root_ = dir_ + "/storages";
    g_setenv ("ZEL_STORAGE_SIM_ROOT", root_.c_str (), TRUE);
    g_setenv ("ZEL_STORAGE_SIM_SERVICE", "session", TRUE);
    bus_.reset (g_test_dbus_new (G_TEST_DBUS_NONE));
    g_test_dbus_up (bus_.get ());
    GError *error = nullptr;
    control_.reset (g_dbus_connection_new_for_address_sync (
      g_test_dbus_get_bus_address (bus_.get ()),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                         | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
    ASSERT_NE (control_, nullptr) << error->message;
    StartService ();
  }

  void
  TearDown () override
  {
    children_.clear ();
    service_.reset ();
    control_.reset ();
    if (bus_ != nullptr)
      g_test_dbus_down (bus_.get ());
    RemoveTree (dir_);
  }

  // Starts zel-storage-simd and waits until it owns its name.
  void
  StartService (const std::vector<std::string> &args = {})
  {
    std::vector<std::string> argv = { ZEL_SIMD };
    argv.insert (argv.end (), args.begin (), args.end ());
    service_ = std::make_unique<Child> (argv, dir_, "simd-" + std::to_string (++services_));
    ASSERT_TRUE (service_->started ());
    ASSERT_TRUE (Eventually ([this] { return HasOwner () || !service_->running (); }));
    ASSERT_TRUE (HasOwner ()) << "the service ended: " << service_->err ();
  }

  // Kills the service and waits until the bus has seen it go.
  void
  KillService ()
  {
    ASSERT_NE (service_->Kill (SIGKILL), -1);
    ASSERT_TRUE (Eventually ([this] { return !HasOwner (); }));
  }

  bool
  HasOwner ()
  {
    zel::GVariantPtr reply (g_dbus_connection_call_sync (
      control_.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new ("(s)", kName), G_VARIANT_TYPE ("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply != nullptr)
      g_variant_get (reply.get (), "(b)", &owned);
    return owned;
  }

  // Calls @method of @interface (the control interface by default); the
  // reply, or NULL with @error set.
  zel::GVariantPtr
  Call (const char *method, GVariant *args, GError **error = nullptr,
        const char *interface = kControl)
  {
    GError *local = nullptr;
    zel::GVariantPtr reply (g_dbus_connection_call_sync (control_.get (), kName, kPath, interface, method,
                                                   args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   10000, nullptr, &local));
    if (error != nullptr)
      *error = local;
    else
      {
        EXPECT_EQ (local, nullptr) << method << ": " << local->message;
        g_clear_error (&local);
      }
    return reply;
  }

  static GVariant *
  Bytes (const std::string &text)
  {
    return g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, text.data (), text.size (), 1);
  }

  // Every page of Show: its records (storages, subscriptions, setups,
  // clients), each page's size, or nothing if a call failed.
  struct Shown {
    std::vector<zel::GVariantPtr> records[4];
    std::vector<gsize> page_sizes;
  };

  Shown
  ShowAll ()
  {
    Shown shown;
    guint32 section = 0, index = 0;
    std::string peer;
    while (section < 4)
      {
        zel::GVariantPtr page = Call ("Show", g_variant_new ("((uus))", section, index, peer.c_str ()));
        if (page == nullptr)
          return Shown{};
        shown.page_sizes.push_back (g_variant_get_size (page.get ()));
        for (gsize list = 0; list < 4; list++)
          {
            zel::GVariantPtr records (g_variant_get_child_value (page.get (), list + 1));
            for (gsize i = 0; i < g_variant_n_children (records.get ()); i++)
              shown.records[list].emplace_back (g_variant_get_child_value (records.get (), i));
          }
        const gchar *next = nullptr;
        g_variant_get_child (page.get (), 5, "(uu&s)", &section, &index, &next);
        peer = next;
      }
    return shown;
  }

  // The numbers of subscriptions and of setups the service holds.
  std::pair<gsize, gsize>
  Held ()
  {
    Shown shown = ShowAll ();
    return { shown.records[1].size (), shown.records[2].size () };
  }

  // Sets @storage's flags by name, as zel-storage-sim set does.
  guint
  SetFlags (const char *storage, std::initializer_list<std::pair<const char *, guint32>> flags)
  {
    GVariantBuilder changes;
    g_variant_builder_init (&changes, G_VARIANT_TYPE ("a{su}"));
    for (const auto &flag : flags)
      g_variant_builder_add (&changes, "{su}", flag.first, flag.second);
    zel::GVariantPtr reply = Call ("SetFlags", g_variant_new ("(@aya{su})", Bytes (storage), &changes));
    guint events = 0;
    if (reply != nullptr)
      g_variant_get (reply.get (), "(u)", &events);
    return events;
  }

  // A program beside the test, its output in the test's directory.
  Child &
  Run (const std::vector<std::string> &argv, const std::string &name,
       const std::vector<std::pair<std::string, std::string>> &env = {})
  {
    children_.push_back (std::make_unique<Child> (argv, dir_, name, env));
    return *children_.back ();
  }

  // A directory with a package.conf naming the application @app.
  std::string
  PackageDir (const std::string &app)
  {
    std::string dir = dir_ + "/package-" + app;
    g_mkdir_with_parents (dir.c_str (), 0700);
    std::string conf = "APPNAME=\"" + app + "\"\n";
    g_file_set_contents ((dir + "/package.conf").c_str (), conf.c_str (), -1, nullptr);
    return dir;
  }

  std::string dir_;
  std::string root_;
  zel::GObjectPtr<GTestDBus> bus_;
  zel::GObjectPtr<GDBusConnection> control_;
  std::unique_ptr<Child> service_;
  int services_ = 0;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace zel_test

#endif
