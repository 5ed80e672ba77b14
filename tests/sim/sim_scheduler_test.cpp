// Tests of the simulator's seeded random mode: that a seed replays its
// choices, that every way of delivery is taken and each delivery is made
// once (or, for a cancelled release, possibly not at all), that faults come
// with the asked probability, and that a flush leaves nothing under way.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "case_name.h"
#include "storage_manager.h"
#include "zel_storage_sim.h"

namespace {

// What arrived, and on which thread.
struct Arrivals {
  // Held by the callbacks whenever they touch the other members, since deliveries run on the
  // calling thread, the dispatch thread and the pool's threads, possibly at the same time.
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  guint events = 0;
  guint completions = 0;
  guint injected_completions = 0;
  guint cancelled_completions = 0;
  // Events that arrived after their subscription's storage_unsubscribe()
  // had returned.
  guint after_unsubscription = 0;
  std::set<guint> ended;  // numbers of the subscriptions ended

  // Counts a completion and frees its error, so a caller must not use error afterwards. The
  // injected and cancelled counts are subsets of completions; an error of another kind adds to the
  // total alone.
  void
  Arrive (GError *error)
  {
    std::lock_guard<std::mutex> lock (mutex);
    threads.push_back (std::this_thread::get_id ());
    completions++;
    if (error != nullptr)
      {
        if (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED))
          injected_completions++;
        if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
          cancelled_completions++;
        g_error_free (error);
      }
  }
};

// The callbacks reach the fixture's Arrivals through this pointer because their user data is taken
// or NULL. SetUp() sets it, and TearDown() clears it after the flush, when no delivery is left to
// dereference it.
Arrivals *arrivals;

// The event's user data is the subscription's number.
void
OnEvent (StorageInfo *info, gpointer user_data)
{
  ASSERT_NE (info, nullptr);
  std::lock_guard<std::mutex> lock (arrivals->mutex);
  arrivals->threads.push_back (std::this_thread::get_id ());
  arrivals->events++;
  // Script() subscribes with NULL user data, which reads as number 0. Numbered subscriptions start
  // from 1, so events of the script never count as late.
  if (arrivals->ended.count (GPOINTER_TO_UINT (user_data)) != 0)
    arrivals->after_unsubscription++;
}

void
OnSetup (guint32, const gchar *, gpointer, GError *error)
{
  arrivals->Arrive (error);
}

void
OnRelease (guint32, gpointer, GError *error)
{
  arrivals->Arrive (error);
}

class SimSchedulerTest : public ::testing::Test {
 protected:
  void
  SetUp () override
  {
    zel_sim_reset ();
    arrivals = &arrivals_;
  }

  void
  TearDown () override
  {
    // The flush comes first: a delivery still under way would write through arrivals, and the
    // fixture with its Arrivals is destroyed after this method.
    zel_sim_flush ();
    zel_sim_reset ();
    arrivals = nullptr;
  }

  // A fixed run of platform calls: subscriptions with events emitted,
  // setups and releases, unsubscriptions.  Returns whether each call
  // succeeded, in order.
  static std::vector<bool>
  Script (guint rounds)
  {
    std::vector<bool> outcomes;
    for (guint round = 0; round < rounds; round++)
      {
        // A round adds 1 outcome when initialisation fails, 5 when the subscription fails and 6
        // otherwise, so a different pattern of faults can change the vector's length as well as
        // its values. Skipping the rest of a failed round also keeps initialisations and
        // uninitialisations paired.
        bool initialised = init_lib_storage_manager ();
        outcomes.push_back (initialised);
        if (!initialised)
          continue;
        guint32 sub = storage_subscribe ("internal", 0, OnEvent, nullptr, nullptr);
        outcomes.push_back (sub != 0);
        outcomes.push_back (zel_sim_emit ("internal") > 0);
        outcomes.push_back (storage_setup_async ("internal", "app", "app", OnSetup, nullptr,
                                                 nullptr, nullptr));
        outcomes.push_back (storage_release_async ("internal", "app", "app", OnRelease, nullptr,
                                                   nullptr, nullptr));
        if (sub != 0)
          outcomes.push_back (storage_unsubscribe (sub, nullptr));
        uninit_lib_storage_manager ();
      }
    return outcomes;
  }

  Arrivals arrivals_;
};

TEST_F (SimSchedulerTest, SameSeedReplaysTheSameChoices)
{
  struct Run {
    std::vector<bool> outcomes;
    ZelSimStats stats;
  };
  auto run = [] (guint64 seed) {
    // Starting from a reset makes the runs independent: counters begin at zero and the seed alone
    // decides the choices.
    zel_sim_reset ();
    zel_sim_set_random_delivery (seed, 0.2);
    EXPECT_EQ (zel_sim_get_random_seed (), seed);
    Run r;
    r.outcomes = Script (40);
    // Deliveries still under way change the counters, so they are read after the flush.
    zel_sim_flush ();
    zel_sim_get_stats (&r.stats);
    return r;
  };
  auto same = [] (const Run &a, const Run &b) {
    return a.outcomes == b.outcomes && a.stats.faults_injected == b.stats.faults_injected
           && a.stats.sync == b.stats.sync && a.stats.dispatched == b.stats.dispatched
           && a.stats.pooled == b.stats.pooled && a.stats.held == b.stats.held
           && a.stats.events_delivered == b.stats.events_delivered
           && a.stats.completions_delivered == b.stats.completions_delivered;
  };

  const Run first = run (20261222);
  const Run again = run (20261222);
  const Run other = run (7);
  EXPECT_TRUE (same (first, again));
  EXPECT_FALSE (same (first, other));
  // Guards the comparison itself: without a single fault, equal outcomes would say nothing about
  // replayed faults.
  EXPECT_GT (first.stats.faults_injected, 0u);
}

TEST_F (SimSchedulerTest, SeedZeroPicksOneThatCanBeRead)
{
  zel_sim_set_random_delivery (0, 0.0);
  EXPECT_NE (zel_sim_get_random_seed (), 0u);
  zel_sim_reset ();
  EXPECT_EQ (zel_sim_get_random_seed (), 0u);
}

TEST_F (SimSchedulerTest, EveryWayIsTakenAndEachDeliveryIsMadeOnce)
{
  zel_sim_set_random_delivery (99, 0.0);
  ASSERT_TRUE (init_lib_storage_manager ());
  // 30 subscriptions with 8 events each give 240 events, and one setup and one release for each
  // give 60 requests: 300 deliveries to be shared among the four ways.
  constexpr guint kSubscriptions = 30;
  constexpr guint kEventsEach = 8;
  guint requests = 0;
  for (guint i = 0; i < kSubscriptions; i++)
    {
      // Each subscription's events carry its number.
      const guint number = i + 1;
      guint32 id = storage_subscribe ("internal", 0, OnEvent, GUINT_TO_POINTER (number), nullptr);
      ASSERT_NE (id, 0u);
      // Earlier subscriptions have ended by now, so exactly one subscriber is reached.
      for (guint e = 0; e < kEventsEach; e++)
        ASSERT_EQ (zel_sim_emit ("internal"), 1u);
      ASSERT_TRUE (storage_setup_async ("internal", "app", "app", OnSetup, nullptr, nullptr, nullptr));
      ASSERT_TRUE (storage_release_async ("internal", "app", "app", OnRelease, nullptr, nullptr, nullptr));
      requests += 2;
      {
        // The inner block releases the mutex before storage_unsubscribe(), since OnEvent() locks
        // it too and may run meanwhile.
        std::lock_guard<std::mutex> lock (arrivals_.mutex);
        arrivals_.ended.insert (number);
      }
      ASSERT_TRUE (storage_unsubscribe (id, nullptr));
    }
  zel_sim_flush ();
  EXPECT_EQ (zel_sim_pending_requests (), 0u);
  ASSERT_TRUE (uninit_lib_storage_manager ());

  ZelSimStats stats;
  zel_sim_get_stats (&stats);
  EXPECT_GT (stats.sync, 0u);
  EXPECT_GT (stats.dispatched, 0u);
  EXPECT_GT (stats.pooled, 0u);
  EXPECT_GT (stats.held, 0u);
  EXPECT_EQ (stats.sync + stats.dispatched + stats.pooled + stats.held,
             kSubscriptions * kEventsEach + requests);

  std::lock_guard<std::mutex> lock (arrivals_.mutex);
  // Nothing is dropped without a cancellation: every delivery came, once.
  EXPECT_EQ (arrivals_.events, kSubscriptions * kEventsEach);
  EXPECT_EQ (arrivals_.completions, requests);
  EXPECT_EQ (stats.events_delivered, arrivals_.events);
  EXPECT_EQ (stats.completions_delivered, arrivals_.completions);
  EXPECT_EQ (stats.dropped, 0u);
  // Some were held until their subscription had ended.
  EXPECT_GT (arrivals_.after_unsubscription, 0u);
  // The caller's thread, the dispatch thread and the pool's.
  std::set<std::thread::id> threads (arrivals_.threads.begin (), arrivals_.threads.end ());
  // The caller's thread is in the set because some deliveries are made inside the call; the
  // dispatch thread and the pool account for at least two more.
  EXPECT_GE (threads.size (), 3u);
  EXPECT_EQ (threads.count (std::this_thread::get_id ()), 1u);
}

TEST_F (SimSchedulerTest, CancelledReleasesMayBeDroppedOthersNever)
{
  zel_sim_set_random_delivery (5, 0.0);
  ASSERT_TRUE (init_lib_storage_manager ());
  GCancellable *cancelled = g_cancellable_new ();
  g_cancellable_cancel (cancelled);
  constexpr guint kEach = 40;
  for (guint i = 0; i < kEach; i++)
    {
      ASSERT_TRUE (storage_release_async ("internal", "app", "app", OnRelease, cancelled, nullptr, nullptr));
      ASSERT_TRUE (storage_release_async ("internal", "app", "app", OnRelease, nullptr, nullptr, nullptr));
    }
  zel_sim_flush ();
  g_object_unref (cancelled);
  EXPECT_EQ (zel_sim_pending_requests (), 0u);
  ASSERT_TRUE (uninit_lib_storage_manager ());

  ZelSimStats stats;
  zel_sim_get_stats (&stats);
  std::lock_guard<std::mutex> lock (arrivals_.mutex);
  EXPECT_GT (stats.dropped, 0u);
  // A cancelled release is either dropped or completed with G_IO_ERROR_CANCELLED, and both must
  // occur among the 40. If 15 were dropped, 80 - 15 = 65 completions would arrive, 25 of them
  // cancelled.
  EXPECT_LT (stats.dropped, kEach);
  EXPECT_EQ (arrivals_.completions, 2 * kEach - stats.dropped);
  EXPECT_EQ (arrivals_.cancelled_completions, kEach - stats.dropped);
}

// Fault probabilities at their ends: nothing fails, or every call that may
// fail does.
class SimSchedulerFaultTest : public SimSchedulerTest,
                              public ::testing::WithParamInterface<zel_test::Flag> {};

TEST_P (SimSchedulerFaultTest, CallsFailWithTheProbability)
{
  const bool always = GetParam ().value;
  ASSERT_TRUE (init_lib_storage_manager ());  // before the mode, so that it holds
  zel_sim_set_random_delivery (3, always ? 1.0 : 0.0);

  GError *error = nullptr;
  guint32 sub = storage_subscribe ("internal", 0, OnEvent, nullptr, &error);
  EXPECT_EQ (sub == 0, always);
  EXPECT_EQ (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED), always);
  g_clear_error (&error);
  EXPECT_EQ (storage_setup_async ("internal", "app", "app", OnSetup, nullptr, nullptr, nullptr) == FALSE,
             always);
  // Without faults this is a second successful initialisation, so after the one uninitialisation
  // below the depth is still 1 and storage_unsubscribe() is accepted. With faults sub is 0 and
  // that call is skipped.
  EXPECT_EQ (init_lib_storage_manager () == FALSE, always);
  // Never failed: the client could not undo a failed one.
  EXPECT_TRUE (uninit_lib_storage_manager ());
  if (sub != 0)
    {
      EXPECT_TRUE (storage_unsubscribe (sub, nullptr));
    }

  ZelSimStats stats;
  zel_sim_get_stats (&stats);
  // The three are the subscription, the setup and the second initialisation.
  EXPECT_EQ (stats.faults_injected, always ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P (Probability, SimSchedulerFaultTest, zel_test::Flags ("Zero", "One"),
                          zel_test::CaseName ());

TEST_F (SimSchedulerTest, AcceptedRequestsMayCompleteWithAnInjectedFailure)
{
  ASSERT_TRUE (init_lib_storage_manager ());
  zel_sim_set_random_delivery (11, 0.5);
  guint accepted = 0;
  constexpr guint kRequests = 100;
  for (guint i = 0; i < kRequests; i++)
    {
      // Only accepted requests owe a completion; a refused call reports its fault through its
      // return value and no callback follows.
      accepted += storage_setup_async ("internal", "app", "app", OnSetup, nullptr, nullptr, nullptr) ? 1 : 0;
      accepted += storage_release_async ("internal", "app", "app", OnRelease, nullptr, nullptr, nullptr) ? 1 : 0;
    }
  zel_sim_flush ();
  EXPECT_TRUE (uninit_lib_storage_manager ());

  ZelSimStats stats;
  zel_sim_get_stats (&stats);
  std::lock_guard<std::mutex> lock (arrivals_.mutex);
  EXPECT_EQ (arrivals_.completions, accepted);
  EXPECT_GT (arrivals_.injected_completions, 0u);
  EXPECT_LT (arrivals_.injected_completions, accepted);
  // A request can fail in two places, each counted as one fault: refused at the call, or accepted
  // and completed with an injected error. With 200 calls, 110 accepted and 50 of those failed
  // later, the count is 90 + 50 = 140.
  EXPECT_EQ (stats.faults_injected, (2 * kRequests - accepted) + arrivals_.injected_completions);
}

}  // namespace
