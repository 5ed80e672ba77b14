// The simulator's delivery settings from the environment: what a program
// that cannot call the control interface (the Python example) relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <glib.h>

#include "case_name.h"
#include "storage_manager.h"
#include "zel_storage_sim.h"

namespace {

const char *const kVariables[] = { "ZEL_STORAGE_SIM_DELIVERY", "ZEL_STORAGE_SIM_DISPATCH_MS",
                                   "ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE" };

class SimEnvironmentTest : public ::testing::Test {
 protected:
  void
  TearDown () override
  {
    for (const char *name : kVariables)
      g_unsetenv (name);
    zel_sim_reset ();
  }

  // Sets the three variables (nullptr: unset) and resets the simulator,
  // which reads them.
  static void
  Reset (const char *delivery, const char *dispatch_ms, const char *event_on_subscribe)
  {
    const char *values[] = { delivery, dispatch_ms, event_on_subscribe };
    for (int i = 0; i < 3; i++)
      {
        if (values[i] != nullptr)
          g_setenv (kVariables[i], values[i], TRUE);
        else
          g_unsetenv (kVariables[i]);
      }
    zel_sim_reset ();
  }

  static void
  CountEvent (StorageInfo *, gpointer user_data)
  {
    static_cast<std::atomic<int> *> (user_data)->fetch_add (1);
  }

  // Subscribes to "internal" under an initialised client; the subscription
  // ends with the reset of the teardown.
  static guint32
  Subscribe (std::atomic<int> *events)
  {
    EXPECT_TRUE (init_lib_storage_manager ());
    guint32 id = storage_subscribe ("internal", 0, &CountEvent, events, nullptr);
    EXPECT_NE (id, 0u);
    return id;
  }
};

struct ModeCase {
  const char *name;
  const char *value;  // nullptr: unset
  ZelSimDelivery mode;
};

class SimEnvironmentModeTest : public SimEnvironmentTest,
                               public ::testing::WithParamInterface<ModeCase> {};

TEST_P (SimEnvironmentModeTest, ResetReadsTheDeliveryMode)
{
  Reset (GetParam ().value, nullptr, nullptr);
  EXPECT_EQ (zel_sim_get_delivery (), GetParam ().mode);
}

INSTANTIATE_TEST_SUITE_P (
  Values, SimEnvironmentModeTest,
  ::testing::Values (ModeCase{ "Unset", nullptr, ZEL_SIM_DELIVER_THREAD },
                     ModeCase{ "Thread", "thread", ZEL_SIM_DELIVER_THREAD },
                     ModeCase{ "Sync", "sync", ZEL_SIM_DELIVER_SYNC },
                     ModeCase{ "Queued", "queued", ZEL_SIM_DELIVER_QUEUED },
                     ModeCase{ "Unknown", "fast", ZEL_SIM_DELIVER_THREAD }),
  zel_test::CaseName ());

TEST_F (SimEnvironmentTest, EventOnSubscribeIsDeliveredInsideTheCallInSyncMode)
{
  Reset ("sync", nullptr, "1");
  std::atomic<int> events{ 0 };
  Subscribe (&events);
  EXPECT_EQ (events.load (), 1);
}

// Nothing would ever deliver what queued mode holds for a program that
// cannot dispatch: the storage manager refuses to start rather than hang
// it, until the program sets a delivery mode itself.
TEST_F (SimEnvironmentTest, QueuedWithoutAValidIntervalRefusesToInitialise)
{
  struct Case {
    const char *dispatch_ms, *reported;
  };
  const Case cases[] = {
    { nullptr, "ZEL_STORAGE_SIM_DELIVERY=queued without ZEL_STORAGE_SIM_DISPATCH_MS" },
    { "0", "ZEL_STORAGE_SIM_DELIVERY=queued with ZEL_STORAGE_SIM_DISPATCH_MS=\"0\", not" },
    { "ten", "ZEL_STORAGE_SIM_DELIVERY=queued with ZEL_STORAGE_SIM_DISPATCH_MS=\"ten\", not" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.dispatch_ms != nullptr ? c.dispatch_ms : "unset");
      ::testing::internal::CaptureStderr ();
      Reset ("queued", c.dispatch_ms, "1");
      std::string reported = ::testing::internal::GetCapturedStderr ();
      EXPECT_NE (reported.find (c.reported), std::string::npos) << reported;
      EXPECT_NE (reported.find ("will not initialise"), std::string::npos) << reported;
      EXPECT_FALSE (init_lib_storage_manager ());
      EXPECT_EQ (zel_sim_init_depth (), 0);

      // A test that dispatches by itself says so.
      zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
      std::atomic<int> events{ 0 };
      Subscribe (&events);
      EXPECT_EQ (zel_sim_pending (), 1u);
      EXPECT_EQ (zel_sim_dispatch (0), 1u);
      EXPECT_EQ (events.load (), 1);
      zel_sim_reset ();
    }
}

TEST_F (SimEnvironmentTest, QueuedWithAnIntervalIsDeliveredByTheSimulator)
{
  Reset ("queued", "5", "1");
  std::atomic<int> events{ 0 };
  Subscribe (&events);
  zel_sim_emit ("internal");
  // Delivered by the simulator's timer, not by this thread; bounded wait.
  auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (10);
  while (events.load () < 2 && std::chrono::steady_clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  EXPECT_EQ (events.load (), 2);
  EXPECT_EQ (zel_sim_pending (), 0u);
}

TEST_F (SimEnvironmentTest, BadValuesAreReportedAndIgnored)
{
  struct Case {
    const char *delivery, *dispatch_ms, *event_on_subscribe, *reported;
  };
  const Case cases[] = {
    { "fast", nullptr, nullptr, "ZEL_STORAGE_SIM_DELIVERY=\"fast\"" },
    { "", nullptr, nullptr, "ZEL_STORAGE_SIM_DELIVERY=\"\"" },
    { "queued", "0", nullptr, "ZEL_STORAGE_SIM_DISPATCH_MS=\"0\"" },
    { "queued", "60001", nullptr, "ZEL_STORAGE_SIM_DISPATCH_MS=\"60001\"" },
    { "queued", "ten", nullptr, "ZEL_STORAGE_SIM_DISPATCH_MS=\"ten\"" },
    { "sync", nullptr, "yes", "ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE=\"yes\"" },
  };
  for (const Case &c : cases)
    {
      ::testing::internal::CaptureStderr ();
      Reset (c.delivery, c.dispatch_ms, c.event_on_subscribe);
      std::string reported = ::testing::internal::GetCapturedStderr ();
      EXPECT_NE (reported.find (c.reported), std::string::npos) << reported;
    }
}

// A relative root would resolve against each process's working directory:
// refused, until the program sets a root of its own.
TEST_F (SimEnvironmentTest, ARelativeRootRefusesToInitialise)
{
  const gchar *set = g_getenv ("ZEL_STORAGE_SIM_ROOT");
  const std::string kept = set != nullptr ? set : "";
  g_setenv ("ZEL_STORAGE_SIM_ROOT", "storages", TRUE);
  ::testing::internal::CaptureStderr ();
  zel_sim_reset ();
  std::string reported = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (reported.find ("ZEL_STORAGE_SIM_ROOT=\"storages\" is not an absolute path"),
             std::string::npos)
    << reported;
  EXPECT_FALSE (init_lib_storage_manager ());

  zel_sim_set_root ("/var/tmp/zel-sim-test-root");
  EXPECT_TRUE (init_lib_storage_manager ());
  EXPECT_TRUE (uninit_lib_storage_manager ());

  if (kept.empty ())
    g_unsetenv ("ZEL_STORAGE_SIM_ROOT");
  else
    g_setenv ("ZEL_STORAGE_SIM_ROOT", kept.c_str (), TRUE);
}

TEST_F (SimEnvironmentTest, ATestsOwnCallsOverrideTheEnvironment)
{
  Reset ("sync", nullptr, "1");
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel_sim_set_event_on_subscribe (FALSE);
  std::atomic<int> events{ 0 };
  Subscribe (&events);
  EXPECT_EQ (zel_sim_pending (), 0u);
  EXPECT_EQ (events.load (), 0);
}

}  // namespace
