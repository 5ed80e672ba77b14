// What the tests of libzelstorage-glib share: a main context of the test's
// own, pushed as the thread-default one; a bounded run of it; the outcome
// of an asynchronous call; and a fixture that checks, after every test,
// that the library has ended every subscription it made.
#ifndef ZEL_TESTS_GLIB_FIXTURE_H
#define ZEL_TESTS_GLIB_FIXTURE_H

#include "sim_fixture.h"
#include "zel_storage_glib.h"

#include <functional>
#include <thread>

namespace zel_test {

// A new main context, the calling thread's thread-default one for the
// object's life.
class ThreadContext {
 public:
  ThreadContext () : context_ (g_main_context_new ())
  {
    g_main_context_push_thread_default (context_);
  }
  ~ThreadContext ()
  {
    g_main_context_pop_thread_default (context_);
    g_main_context_unref (context_);
  }
  ThreadContext (const ThreadContext &) = delete;
  ThreadContext &operator= (const ThreadContext &) = delete;

  GMainContext *get () const { return context_; }

 private:
  GMainContext *context_;
};

// Iterates the thread-default main context until @done holds, for at most
// kPatience; in queued mode the deliveries the simulator holds are
// dispatched, on this thread, between iterations, unless @dispatch is
// false.
inline ::testing::AssertionResult
RunUntil (const std::function<bool ()> &done, bool dispatch = true)
{
  GMainContext *context = g_main_context_ref_thread_default ();
  // Wakes the iteration up now and then, so that the deadline and the
  // held deliveries are looked at.
  GSource *tick = g_timeout_source_new (5);
  g_source_set_callback (
    tick, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach (tick, context);
  auto deadline = std::chrono::steady_clock::now () + kPatience;
  bool held = false;
  while (!(held = done ()) && std::chrono::steady_clock::now () < deadline)
    {
      if (dispatch && zel_sim_get_delivery () == ZEL_SIM_DELIVER_QUEUED)
        zel_sim_dispatch (0);
      g_main_context_iteration (context, TRUE);
    }
  g_source_destroy (tick);
  g_source_unref (tick);
  g_main_context_unref (context);
  if (held)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << "not reached within " << kPatience.count () << " s";
}

// Iterates until nothing more is ready in the thread-default context.
inline void
Drain ()
{
  GMainContext *context = g_main_context_ref_thread_default ();
  while (g_main_context_iteration (context, FALSE))
    ;
  g_main_context_unref (context);
}

// What an asynchronous call of the library completed with.
struct Outcome {
  int calls = 0;
  zel::GObjectPtr<ZelStorageMount> mount;  // a setup's
  gboolean released = FALSE;               // a release's
  ErrorPtr error;
  std::thread::id thread;

  // A callback that finishes a setup into the Outcome given as user data.
  static void SetUp (GObject *source, GAsyncResult *result, gpointer user_data)
  {
    auto *outcome = static_cast<Outcome *> (user_data);
    GError *error = nullptr;
    outcome->mount.reset (
      zel_storage_monitor_setup_finish (ZEL_STORAGE_MONITOR (source), result, &error));
    outcome->Done (error);
  }

  // The same for a release.
  static void Released (GObject *source, GAsyncResult *result, gpointer user_data)
  {
    auto *outcome = static_cast<Outcome *> (user_data);
    GError *error = nullptr;
    outcome->released = zel_storage_mount_release_finish (ZEL_STORAGE_MOUNT (source), result,
                                                          &error);
    outcome->Done (error);
  }

  void Done (GError *error)
  {
    calls++;
    this->error.reset (error);
    thread = std::this_thread::get_id ();
  }
};

// Sets @storage_id up through @monitor and waits for the outcome; @dispatch
// as for RunUntil().
inline Outcome
SetUpThrough (ZelStorageMonitor *monitor, const char *storage_id,
              GCancellable *cancellable = nullptr, bool dispatch = true)
{
  Outcome outcome;
  zel_storage_monitor_setup_async (monitor, storage_id, cancellable, &Outcome::SetUp, &outcome);
  EXPECT_TRUE (RunUntil ([&outcome] { return outcome.calls > 0; }, dispatch));
  return outcome;
}

// Releases @mount and waits for the outcome.
inline Outcome
ReleaseMount (ZelStorageMount *mount, bool dispatch = true)
{
  Outcome outcome;
  zel_storage_mount_release_async (mount, nullptr, &Outcome::Released, &outcome);
  EXPECT_TRUE (RunUntil ([&outcome] { return outcome.calls > 0; }, dispatch));
  return outcome;
}

// Counts @monitor's storage-changed emissions in @count.
inline void
CountChanges (ZelStorageMonitor *monitor, int *count)
{
  g_signal_connect (monitor, "storage-changed",
                    G_CALLBACK (+[] (ZelStorageMonitor *, const gchar *, gpointer n) {
                      ++*static_cast<int *> (n);
                    }),
                    count);
}

// Whether @error is the cancellation this library reports.
inline ::testing::AssertionResult
IsCancelled (const GError *error)
{
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure ()
         << "error is " << (error != nullptr ? error->message : "(none)");
}

class GlibTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    zel_sim_reset ();
    zel_sim_set_delivery (Delivery ());
    context_ = std::make_unique<ThreadContext> ();
    monitor_.reset (zel_storage_monitor_get ());
  }

  void TearDown () override
  {
    monitor_.reset ();
    // Whatever a test left set up or subscribed, the library ends: every
    // test passes through this check.
    zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
    EXPECT_TRUE (RunUntil ([] {
      zel_sim_dispatch (0);
      return zel_sim_n_subscriptions () == 0 && zel_sim_pending_requests () == 0;
    }))
      << zel_sim_n_subscriptions () << " subscriptions left";
    zel_sim_flush ();
    Drain ();
    context_.reset ();
    // A refused subscription leaves libzelstorage's client initialised (as
    // it states) until a last unsubscription, which the simulator's reset
    // would not see: one more pair ends it.
    if (zel_sim_init_depth () > 0 && zel_sim_add_storage ("zel-test-teardown", 0, nullptr, nullptr))
      {
        guint id = zel_storage_subscribe (
          "zel-test-teardown", [] (const gchar *, gpointer, GError *) {}, nullptr, nullptr);
        if (id != 0)
          zel_storage_unsubscribe (id, nullptr);
      }
    zel_sim_reset ();
  }

  // The delivery mode of the test.
  virtual ZelSimDelivery Delivery () const { return ZEL_SIM_DELIVER_THREAD; }

  // Sets @storage_id up and waits for the outcome.
  Outcome SetUpStorage (const char *storage_id, GCancellable *cancellable = nullptr)
  {
    return SetUpThrough (monitor_.get (), storage_id, cancellable);
  }

  // Releases @mount and waits for the outcome.
  static Outcome Release (ZelStorageMount *mount) { return ReleaseMount (mount); }

  std::unique_ptr<ThreadContext> context_;
  zel::GObjectPtr<ZelStorageMonitor> monitor_;
};

// The same in each delivery mode of the simulator.
class GlibModeTest : public GlibTest, public ::testing::WithParamInterface<ZelSimDelivery> {
 protected:
  ZelSimDelivery Delivery () const override { return GetParam (); }
};

inline std::string
DeliveryName (const ::testing::TestParamInfo<ZelSimDelivery> &info)
{
  switch (info.param)
    {
    case ZEL_SIM_DELIVER_THREAD:
      return "Thread";
    case ZEL_SIM_DELIVER_SYNC:
      return "Sync";
    case ZEL_SIM_DELIVER_QUEUED:
      return "Queued";
    }
  return "Unknown";
}

#define ZEL_ALL_DELIVERIES                                                                  \
  ::testing::Values (ZEL_SIM_DELIVER_SYNC, ZEL_SIM_DELIVER_THREAD, ZEL_SIM_DELIVER_QUEUED), \
    DeliveryName

}  // namespace zel_test

#endif
