// storage-added and storage-removed: the storages listed again at an
// interval, only for monitors that turn listing on, by one listing for all
// of them; a watched storage that vanishes and comes back; a listing that
// fails.
#include "glib_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using namespace zel_test;

// Short, so that the tests wait little for each change; the waits are for
// the signals themselves.
constexpr guint kShortInterval = 10;
// Longer than any test: no listing comes from such an interval.
constexpr guint kNeverInterval = 3600 * 1000;

// The storage-added ("+ID") and storage-removed ("-ID") emissions of one
// monitor, in order.
struct Listed {
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;  // of each emission
  std::function<void (ZelStorageMonitor *, const std::string &)> also;

  void Connect (ZelStorageMonitor *monitor)
  {
    g_signal_connect (monitor, "storage-added", G_CALLBACK (&Listed::OnAdded), this);
    g_signal_connect (monitor, "storage-removed", G_CALLBACK (&Listed::OnRemoved), this);
  }

  bool Saw (const std::string &event) const
  {
    return std::find (events.begin (), events.end (), event) != events.end ();
  }

  static void Note (ZelStorageMonitor *monitor, const std::string &event, gpointer user_data)
  {
    auto *self = static_cast<Listed *> (user_data);
    self->events.push_back (event);
    self->threads.push_back (std::this_thread::get_id ());
    if (self->also)
      self->also (monitor, event);
  }

  static void OnAdded (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
  {
    Note (monitor, std::string ("+") + storage_id, user_data);
  }

  static void OnRemoved (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
  {
    Note (monitor, std::string ("-") + storage_id, user_data);
  }
};

using Events = std::vector<std::string>;

// Counts the layer's debug messages that carry @text: its run-time
// failures are logged there, never as warnings.
class CountDebug {
 public:
  explicit CountDebug (const char *text) : text_ (text)
  {
    handler_ = g_log_set_handler ("zel_storage_glib", G_LOG_LEVEL_DEBUG, &CountDebug::Log, this);
  }
  ~CountDebug () { g_log_remove_handler ("zel_storage_glib", handler_); }
  CountDebug (const CountDebug &) = delete;
  CountDebug &operator= (const CountDebug &) = delete;

  int count () const { return count_; }

 private:
  static void Log (const gchar *, GLogLevelFlags, const gchar *message, gpointer user_data)
  {
    auto *self = static_cast<CountDebug *> (user_data);
    if (strstr (message, self->text_) != nullptr)
      self->count_++;
  }

  const char *text_;
  std::atomic<int> count_{ 0 };
  guint handler_;
};

class ListingTest : public GlibTest {
 protected:
  // Turns listing on for @monitor at @interval and waits for the first
  // listing's report of the two default storages in @listed, connected to
  // @monitor.
  static ::testing::AssertionResult StartListing (ZelStorageMonitor *monitor, Listed &listed,
                                                  guint interval = kShortInterval)
  {
    zel_storage_monitor_set_listing_interval (monitor, interval);
    zel_storage_monitor_set_listing (monitor, TRUE);
    if (!RunUntil ([&] { return listed.events.size () >= 2; }))
      return ::testing::AssertionFailure () << "the first listing was not reported";
    if (listed.events != Events{ "+internal", "+removable" })
      return ::testing::AssertionFailure ()
             << "first listing: " << ::testing::PrintToString (listed.events);
    return ::testing::AssertionSuccess ();
  }
};

TEST_F (ListingTest, AddedAndRemovedAreReportedInTheOrderTheyHappen)
{
  Listed listed;
  listed.Connect (monitor_.get ());
  ASSERT_TRUE (StartListing (monitor_.get (), listed));
  ASSERT_TRUE (zel_sim_add_storage ("card", 1, nullptr, nullptr));
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("+card"); }));
  ASSERT_TRUE (zel_sim_add_storage ("stick", 1, nullptr, nullptr));
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("+stick"); }));
  ASSERT_TRUE (zel_sim_remove_storage ("card"));
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("-card"); }));
  ASSERT_TRUE (zel_sim_remove_storage ("internal"));
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("-internal"); }));
  EXPECT_EQ (listed.events,
             (Events{ "+internal", "+removable", "+card", "+stick", "-card", "-internal" }));
  EXPECT_TRUE (zel_storage_monitor_get_listing (monitor_.get ()));
}

TEST_F (ListingTest, NothingIsListedUntilAMonitorTurnsListingOn)
{
  // Handlers connected, a watch and its events, a second monitor: none of
  // it lists.
  Listed listed, other_listed;
  listed.Connect (monitor_.get ());
  zel::GObjectPtr<ZelStorageMonitor> other (
    ZEL_STORAGE_MONITOR (g_object_new (ZEL_STORAGE_TYPE_MONITOR, nullptr)));
  other_listed.Connect (other.get ());
  int changes = 0;
  g_signal_connect_swapped (monitor_.get (), "storage-changed",
                            G_CALLBACK (+[] (int *n) { (*n)++; }), &changes);
  GError *error = nullptr;
  ASSERT_TRUE (zel_storage_monitor_watch (monitor_.get (), "internal", &error));
  zel_sim_emit ("internal");
  ASSERT_TRUE (RunUntil ([&] { return changes == 1; }));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET_ALL), 0u);
  EXPECT_FALSE (zel_storage_monitor_get_listing (monitor_.get ()));
  EXPECT_EQ (zel_storage_monitor_get_listing_interval (monitor_.get ()), 1000u);

  // Turned on, it lists once at once; turned off, never again.
  ASSERT_TRUE (StartListing (monitor_.get (), listed, kNeverInterval));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET_ALL), 1u);
  zel_storage_monitor_set_listing (monitor_.get (), FALSE);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET_ALL), 1u);
  EXPECT_TRUE (other_listed.events.empty ());
  EXPECT_TRUE (zel_storage_monitor_unwatch (monitor_.get (), "internal", &error));
}

TEST_F (ListingTest, OneListingServesEveryMonitorAtTheShortestInterval)
{
  // Two monitors that ask for a listing an hour apart hear of a new
  // storage as soon as the third, which asks for a short interval: the
  // listing is one, not one per monitor.
  Listed fast_listed, slow_listed[2];
  zel::GObjectPtr<ZelStorageMonitor> slow[2] = {
    zel::GObjectPtr<ZelStorageMonitor> (
      ZEL_STORAGE_MONITOR (g_object_new (ZEL_STORAGE_TYPE_MONITOR, nullptr))),
    zel::GObjectPtr<ZelStorageMonitor> (
      ZEL_STORAGE_MONITOR (g_object_new (ZEL_STORAGE_TYPE_MONITOR, nullptr)))
  };
  for (int i = 0; i < 2; i++)
    {
      slow_listed[i].Connect (slow[i].get ());
      ASSERT_TRUE (StartListing (slow[i].get (), slow_listed[i], kNeverInterval));
    }
  guint before = zel_sim_calls (ZEL_SIM_OP_GET_ALL);
  EXPECT_EQ (before, 2u);  // each turned on lists once, at once
  fast_listed.Connect (monitor_.get ());
  ASSERT_TRUE (StartListing (monitor_.get (), fast_listed, kShortInterval));

  ASSERT_TRUE (zel_sim_add_storage ("card", 1, nullptr, nullptr));
  EXPECT_TRUE (RunUntil ([&] {
    return fast_listed.Saw ("+card") && slow_listed[0].Saw ("+card")
           && slow_listed[1].Saw ("+card");
  }));
  // The fast monitor gone, the others are back at their hour.
  zel_storage_monitor_set_listing (monitor_.get (), FALSE);
  guint after = zel_sim_calls (ZEL_SIM_OP_GET_ALL);
  ASSERT_TRUE (zel_sim_remove_storage ("card"));
  for (auto &monitor : slow)
    zel_storage_monitor_set_listing (monitor.get (), FALSE);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET_ALL), after);
  Drain ();
  for (const Listed &listed : slow_listed)
    EXPECT_FALSE (listed.Saw ("-card"));
}

TEST_F (ListingTest, EachMonitorHearsInItsOwnContextOnTheThreadThatIteratesIt)
{
  Listed here;
  here.Connect (monitor_.get ());
  ASSERT_TRUE (StartListing (monitor_.get (), here));
  Latch listing, added, done;
  Listed there;
  std::thread::id there_thread;
  std::thread worker ([&] {
    there_thread = std::this_thread::get_id ();
    ThreadContext context;
    zel::GObjectPtr<ZelStorageMonitor> monitor (zel_storage_monitor_get ());
    there.Connect (monitor.get ());
    EXPECT_TRUE (StartListing (monitor.get (), there));
    listing.Open ();
    EXPECT_TRUE (RunUntil ([&] { return there.Saw ("+card"); }));
    added.Open ();
    EXPECT_TRUE (done.Wait ());
  });
  ASSERT_TRUE (listing.Wait ());
  ASSERT_TRUE (zel_sim_add_storage ("card", 1, nullptr, nullptr));
  EXPECT_TRUE (RunUntil ([&] { return here.Saw ("+card"); }));
  EXPECT_TRUE (added.Wait ());
  done.Open ();
  worker.join ();
  for (std::thread::id thread : here.threads)
    EXPECT_EQ (thread, std::this_thread::get_id ());
  ASSERT_EQ (there.threads.size (), 3u);
  for (std::thread::id thread : there.threads)
    EXPECT_EQ (thread, there_thread);
}

TEST_F (ListingTest, AWatchOutlivesItsStorageAndHearsItWhenItReturns)
{
  ASSERT_TRUE (zel_sim_add_storage ("card", 1, nullptr, nullptr));
  Listed listed;
  listed.Connect (monitor_.get ());
  int changes = 0;
  g_signal_connect_swapped (monitor_.get (), "storage-changed",
                            G_CALLBACK (+[] (int *n) { (*n)++; }), &changes);
  GError *error = nullptr;
  ASSERT_TRUE (zel_storage_monitor_watch (monitor_.get (), "card", &error));
  zel_storage_monitor_set_listing_interval (monitor_.get (), kShortInterval);
  zel_storage_monitor_set_listing (monitor_.get (), TRUE);
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("+card"); }));

  ASSERT_TRUE (zel_sim_remove_storage ("card"));
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("-card"); }));
  EXPECT_EQ (zel_sim_n_subscriptions (), 1u);  // the watch stays

  const ZelSimFlags flags = { 1, 0, 1, 0, 0 };
  ASSERT_TRUE (zel_sim_add_storage ("card", 1, &flags, nullptr));
  ASSERT_TRUE (RunUntil (
    [&] { return std::count (listed.events.begin (), listed.events.end (), "+card") == 2; }));
  EXPECT_EQ (zel_sim_emit ("card"), 1u);
  ASSERT_TRUE (RunUntil ([&] { return changes == 1; }));
  EXPECT_EQ (zel_storage_monitor_get_status (monitor_.get (), "card", ZEL_STORAGE_STATUS_EVENT_3,
                                             &error),
             1u);
  EXPECT_TRUE (zel_storage_monitor_unwatch (monitor_.get (), "card", &error));
}

TEST_F (ListingTest, AFailedListingIsLoggedOnceAndTheNextGoodOneCatchesUp)
{
  Listed listed;
  listed.Connect (monitor_.get ());
  ASSERT_TRUE (StartListing (monitor_.get (), listed));
  CountDebug warning ("Listing the storages failed: ");
  guint before = zel_sim_calls (ZEL_SIM_OP_GET_ALL);
  zel_sim_fail_next (ZEL_SIM_OP_GET_ALL, 3);
  ASSERT_TRUE (zel_sim_add_storage ("card", 1, nullptr, nullptr));
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("+card"); }));
  EXPECT_GE (zel_sim_calls (ZEL_SIM_OP_GET_ALL), before + 4);
  EXPECT_EQ (warning.count (), 1);
  // Nothing was taken for removed while the listings failed.
  EXPECT_EQ (listed.events, (Events{ "+internal", "+removable", "+card" }));

  // A failure after a success is logged again.
  zel_sim_fail_next (ZEL_SIM_OP_INIT, 1);
  ASSERT_TRUE (zel_sim_remove_storage ("card"));
  ASSERT_TRUE (RunUntil ([&] { return listed.Saw ("-card"); }));
  EXPECT_EQ (warning.count (), 2);
  zel_storage_monitor_set_listing (monitor_.get (), FALSE);
}

TEST_F (ListingTest, TurningListingOffInAHandlerStopsTheRestAndOnAgainReportsAll)
{
  Listed listed;
  listed.also = [] (ZelStorageMonitor *monitor, const std::string &) {
    zel_storage_monitor_set_listing (monitor, FALSE);
  };
  listed.Connect (monitor_.get ());
  zel_storage_monitor_set_listing_interval (monitor_.get (), kShortInterval);
  zel_storage_monitor_set_listing (monitor_.get (), TRUE);
  ASSERT_TRUE (RunUntil ([&] { return !listed.events.empty (); }));
  Drain ();
  EXPECT_EQ (listed.events, Events{ "+internal" });
  EXPECT_FALSE (zel_storage_monitor_get_listing (monitor_.get ()));

  listed.also = nullptr;
  g_object_set (monitor_.get (), "listing", TRUE, nullptr);
  ASSERT_TRUE (RunUntil ([&] { return listed.events.size () == 3; }));
  EXPECT_EQ (listed.events, (Events{ "+internal", "+internal", "+removable" }));
}

}  // namespace
