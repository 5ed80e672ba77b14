// libzelstorage-glib against the simulator's service on a private bus: a
// watched storage through a service killed while a setup is under way,
// and set up again once a new service runs.
#include "glib_fixture.h"
#include "sim/service_fixture.h"

namespace {

using namespace zel_test;

// The service's state is its own: nothing here may use the simulator's
// in-process knobs, so waits never dispatch held deliveries.
constexpr bool kNoDispatch = false;

class GlibServiceTest : public ServiceTest {
 protected:
  void SetUp () override
  {
    ServiceTest::SetUp ();
    context_ = std::make_unique<ThreadContext> ();
    monitor_.reset (zel_storage_monitor_get ());
  }

  void TearDown () override
  {
    monitor_.reset ();
    // What the library held at the service, it ends.
    if (service_ != nullptr && service_->running ())
      {
        EXPECT_TRUE (
          RunUntil ([this] { return Held () == std::make_pair (gsize{ 0 }, gsize{ 0 }); },
                    kNoDispatch));
      }
    context_.reset ();
    ServiceTest::TearDown ();
  }

  Outcome SetUpStorage (const char *storage_id)
  {
    return SetUpThrough (monitor_.get (), storage_id, nullptr, kNoDispatch);
  }

  std::unique_ptr<ThreadContext> context_;
  zel::GObjectPtr<ZelStorageMonitor> monitor_;
};

// The service is killed while it holds a setup: the setup fails, and so
// does the release the library makes after it, which libzelstorage then
// counts as requested.  Once a new service runs, the storage is set up and
// released again and its watch has its events.
TEST_F (GlibServiceTest, AWatchedStorageIsSetUpAgainOnceTheServiceIsBack)
{
  int changes = 0;
  CountChanges (monitor_.get (), &changes);
  GError *error = nullptr;
  ASSERT_TRUE (zel_storage_monitor_watch (monitor_.get (), "internal", &error)) << Describe (error);
  // A setup and its release first: the library has the storage's handle,
  // with which it releases after a failed setup.
  Outcome first = SetUpStorage ("internal");
  ASSERT_NE (first.mount, nullptr) << Describe (first.error.get ());
  ASSERT_TRUE (ReleaseMount (first.mount.get (), kNoDispatch).released);

  Call ("Delay", g_variant_new ("(su)", "setup", 600000));
  Outcome held;
  zel_storage_monitor_setup_async (monitor_.get (), "internal", nullptr, &Outcome::SetUp, &held);
  ASSERT_NO_FATAL_FAILURE (KillService ());
  ASSERT_TRUE (RunUntil ([&] { return held.calls > 0; }, kNoDispatch));
  EXPECT_NE (held.error, nullptr);
  EXPECT_EQ (held.mount, nullptr);
  // No service: a setup fails, with the reason.
  Outcome down = SetUpStorage ("internal");
  EXPECT_TRUE (g_error_matches (down.error.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE))
    << Describe (down.error.get ());

  ASSERT_NO_FATAL_FAILURE (StartService ());
  Outcome again = SetUpStorage ("internal");
  ASSERT_EQ (again.error, nullptr) << again.error->message;
  ASSERT_NE (again.mount, nullptr);
  Outcome released = ReleaseMount (again.mount.get (), kNoDispatch);
  EXPECT_TRUE (released.released) << Describe (released.error.get ());
  EXPECT_EQ (Held ().second, 0u);

  int before = changes;
  EXPECT_EQ (SetFlags ("internal", { { "flag_a", 0 } }), 1u);
  EXPECT_TRUE (RunUntil ([&] { return changes > before; }, kNoDispatch));
  EXPECT_TRUE (zel_storage_monitor_unwatch (monitor_.get (), "internal", nullptr));
}

}  // namespace
