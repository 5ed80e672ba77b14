// ZelStorageMonitor: one per main context, the list, watches sharing one
// subscription, the signal in the monitor's own context, and monitors and
// watches that go while a delivery is on its way to them.
#include "case_name.h"
#include "glib_fixture.h"
#include "held_delivery.h"

#include <atomic>

namespace {

using namespace zel_test;

// Drives monitors through simulated storage events and checks what comes out: signal emissions,
// errors and the number of subscriptions left at the storage manager. The usual path is to connect
// a Changes, call Watch(), have the simulator emit, then iterate the main context with RunUntil()
// or Drain() until the handler has counted the event. Handlers run in that iteration, not in
// zel_sim_emit(), so a test can unwatch, drop the monitor or emit again while an event is queued.
// Where the event must be in the context's queue before the next step, zel_sim_flush() comes
// first.
constexpr char kNoAppName[] = "Could not get a valid application name from package.conf";

// The storage-changed emissions of one monitor.
struct Changes {
  // Atomic because it is the signal the waiting code polls; the two plain fields below are written
  // before it goes up.
  std::atomic<int> count{ 0 };
  std::string last_id;
  std::thread::id thread;
  // Called in the handler, after counting.
  std::function<void (ZelStorageMonitor *, const gchar *)> also;

  void Connect (ZelStorageMonitor *monitor)
  {
    // The handler gets a raw pointer to this object and is not disconnected here, so the Changes
    // must stay in place for as long as the monitor may still emit.
    g_signal_connect (monitor, "storage-changed", G_CALLBACK (&Changes::OnChanged), this);
  }

  static void OnChanged (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
  {
    auto *self = static_cast<Changes *> (user_data);
    self->last_id = storage_id;
    self->thread = std::this_thread::get_id ();
    // Counted after last_id and thread are stored, so whoever sees the new count also sees the
    // values that belong to it, and before the hook, so a hook that unwatches runs with its event
    // already counted.
    self->count++;
    if (self->also)
      self->also (monitor, storage_id);
  }
};

// Calls zel_storage_monitor_watch() or _unwatch(), expecting success.
::testing::AssertionResult
Succeeds (gboolean (*call) (ZelStorageMonitor *, const gchar *, GError **),
          ZelStorageMonitor *monitor, const char *storage_id)
{
  GError *error = nullptr;
  gboolean ok = call (monitor, storage_id, &error);
  // Owns the error from here on; the message is copied into the assertion result before this goes
  // out of scope.
  ErrorPtr owned (error);
  if (!ok)
    return ::testing::AssertionFailure () << storage_id << ": " << error->message;
  return ::testing::AssertionSuccess ();
}

::testing::AssertionResult
Watch (ZelStorageMonitor *monitor, const char *storage_id)
{
  return Succeeds (zel_storage_monitor_watch, monitor, storage_id);
}

::testing::AssertionResult
Unwatch (ZelStorageMonitor *monitor, const char *storage_id)
{
  return Succeeds (zel_storage_monitor_unwatch, monitor, storage_id);
}

// Copies the strings and frees the array. NULL gives an empty vector, just as an empty array does,
// so a test that must tell a failure from an empty list looks at the array itself.
std::vector<std::string>
TakeStrv (gchar **strv)
{
  std::vector<std::string> out;
  for (gchar **s = strv; s != nullptr && *s != nullptr; s++)
    out.emplace_back (*s);
  g_strfreev (strv);
  return out;
}

using MonitorTest = GlibTest;

TEST_F (MonitorTest, GetGivesEachContextItsOwnMonitor)
{
  zel::GObjectPtr<ZelStorageMonitor> again (zel_storage_monitor_get ());
  EXPECT_EQ (again.get (), monitor_.get ());
  {
    // Declared before the monitor made under it, so on leaving the block the monitor's reference
    // is dropped first and the context after it.
    ThreadContext other;
    zel::GObjectPtr<ZelStorageMonitor> there (zel_storage_monitor_get ());
    EXPECT_NE (there.get (), monitor_.get ());
  }
  // With the other context gone, the lookup must lead back to the first monitor and not to the
  // latest one made.
  zel::GObjectPtr<ZelStorageMonitor> back (zel_storage_monitor_get ());
  EXPECT_EQ (back.get (), monitor_.get ());
}

TEST_F (MonitorTest, TheLastReferenceEndsTheMonitorAndGetMakesANewOne)
{
  gpointer gone = monitor_.get ();
  // GObject sets gone to NULL when the monitor goes, which shows that the fixture held the last
  // reference. Comparing the old and new addresses would show nothing, as the new object may get
  // the same memory.
  g_object_add_weak_pointer (G_OBJECT (monitor_.get ()), &gone);
  monitor_.reset ();
  EXPECT_EQ (gone, nullptr);
  monitor_.reset (zel_storage_monitor_get ());
  EXPECT_TRUE (Watch (monitor_.get (), "internal"));
  EXPECT_TRUE (Unwatch (monitor_.get (), "internal"));
}

TEST_F (MonitorTest, AMonitorMadeWithGObjectNewWorksBesideTheShared)
{
  zel::GObjectPtr<ZelStorageMonitor> own (
    ZEL_STORAGE_MONITOR (g_object_new (ZEL_STORAGE_TYPE_MONITOR, nullptr)));
  EXPECT_NE (own.get (), monitor_.get ());
  Changes changes;
  changes.Connect (own.get ());
  ASSERT_TRUE (Watch (own.get (), "internal"));
  zel_sim_emit ("internal");
  EXPECT_TRUE (RunUntil ([&] { return changes.count == 1; }));
  // The monitor made directly must not have taken the shared one's place for this context.
  zel::GObjectPtr<ZelStorageMonitor> shared (zel_storage_monitor_get ());
  EXPECT_EQ (shared.get (), monitor_.get ());
}

TEST_F (MonitorTest, ListsTheStoragesInTheStorageManagersOrder)
{
  GError *error = nullptr;
  EXPECT_EQ (TakeStrv (zel_storage_monitor_list (monitor_.get (), &error)),
             (std::vector<std::string>{ "internal", "removable" }));
  EXPECT_EQ (error, nullptr);

  zel_sim_clear_storages ();
  // An empty list is an array holding just its terminator, with no error set; NULL is kept for
  // failure. Hence the raw array here in place of TakeStrv().
  gchar **none = zel_storage_monitor_list (monitor_.get (), &error);
  ErrorPtr owned (error);
  ASSERT_NE (none, nullptr);
  EXPECT_EQ (none[0], nullptr);
  EXPECT_EQ (error, nullptr);
  g_strfreev (none);
}

TEST_F (MonitorTest, AListWithoutTheApplicationsNameIsAFailure)
{
  // Copied into a string because g_setenv() may invalidate the pointer that g_getenv() returned.
  std::string package_dir = g_getenv ("ZEL_PACKAGE_DIR") != nullptr ? g_getenv ("ZEL_PACKAGE_DIR")
                                                                    : "";
  g_setenv ("ZEL_PACKAGE_DIR", "/nonexistent", TRUE);
  GError *error = nullptr;
  gchar **ids = zel_storage_monitor_list (monitor_.get (), &error);
  ErrorPtr owned (error);
  // Put back before the results are checked, so later tests in this process find the package
  // directory again.
  g_setenv ("ZEL_PACKAGE_DIR", package_dir.c_str (), TRUE);
  EXPECT_EQ (ids, nullptr);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kNoAppName));
}

TEST_F (MonitorTest, ListPassesTheStorageManagersErrorOn)
{
  // Makes a single listing fail. The error must arrive with the simulator's own domain and code,
  // not rewrapped as a ZEL_STORAGE_ERROR.
  zel_sim_fail_next (ZEL_SIM_OP_GET_ALL, 1);
  GError *error = nullptr;
  EXPECT_EQ (zel_storage_monitor_list (monitor_.get (), &error), nullptr);
  ErrorPtr owned (error);
  EXPECT_TRUE (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED));
}

struct WatchFailure;
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo (const WatchFailure &c, std::ostream *os);

struct WatchFailure {
  const char *name;
  const char *storage_id;
  // What comes first; returns a subscription of libzelstorage's to end
  // after, or 0.
  std::function<guint (ZelStorageMonitor *)> before;
  GQuark domain;
  int code;
  const char *message;  // nullptr: the storage manager's, not compared
};

void
PrintTo (const WatchFailure &c, std::ostream *os)
{
  *os << c.name;
}

class WatchFailureTest : public GlibTest, public ::testing::WithParamInterface<WatchFailure> {};

TEST_P (WatchFailureTest, IsReportedAndLeavesNoSubscriptionBehind)
{
  const WatchFailure &c = GetParam ();
  guint flat = c.before ? c.before (monitor_.get ()) : 0;
  // Counted after the preparation, which may itself leave a subscription. In WatchedTwice the
  // count is 1 here and must still be 1 after the refused watch: nothing added, and the first
  // watch not lost.
  guint subscriptions = zel_sim_n_subscriptions ();

  GError *error = nullptr;
  EXPECT_FALSE (zel_storage_monitor_watch (monitor_.get (), c.storage_id, &error));
  ErrorPtr owned (error);
  // Stops the test here when no error was set, since the lines below read through the pointer.
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, c.domain);
  EXPECT_EQ (error->code, c.code);
  if (c.message != nullptr)
    {
      EXPECT_STREQ (error->message, c.message);
    }
  EXPECT_EQ (zel_sim_n_subscriptions (), subscriptions);

  if (flat != 0)
    {
      EXPECT_TRUE (zel_storage_unsubscribe (flat, nullptr));
    }
  // Ends the watch that WatchedTwice made. In the other cases there is none, so this fails and the
  // result is ignored.
  zel_storage_monitor_unwatch (monitor_.get (), "internal", nullptr);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, WatchFailureTest,
  ::testing::Values (WatchFailure{ "NullId", nullptr, nullptr, ZEL_STORAGE_ERROR,
                                   ZEL_STORAGE_ERROR_INVALID_ARGUMENT, "Invalid argument" },
                     WatchFailure{ "UnknownStorage", "nope", nullptr, ZEL_SIM_ERROR,
                                   ZEL_SIM_ERROR_UNKNOWN_STORAGE, nullptr },
                     WatchFailure{ "WatchedTwice", "internal",
                                   [] (ZelStorageMonitor *m) {
                                     EXPECT_TRUE (Watch (m, "internal"));
                                     // No flat subscription to hand back: the watch made here
                                     // belongs to the monitor and is ended by the unwatch at the
                                     // end of the test.
                                     return 0u;
                                   },
                                   ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED,
                                   "Already have an active event subscription" },
                     WatchFailure{ "SubscribedOutsideTheLibrary", "internal",
                                   [] (ZelStorageMonitor *) {
                                     // Subscribes through the flat call, past the monitor, and
                                     // returns the id for the test to end. The monitor must refuse
                                     // with the same error as for a second watch of its own.
                                     return zel_storage_subscribe (
                                       "internal", [] (const gchar *, gpointer, GError *) {},
                                       nullptr, nullptr);
                                   },
                                   ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED,
                                   "Already have an active event subscription" },
                     WatchFailure{ "RefusedByTheStorageManager", "internal",
                                   [] (ZelStorageMonitor *) {
                                     zel_sim_fail_next (ZEL_SIM_OP_SUBSCRIBE, 1);
                                     return 0u;
                                   },
                                   ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED, nullptr }),
  zel_test::CaseName ());

TEST_F (MonitorTest, UnwatchRefusesWhatIsNotWatched)
{
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile. A storage that exists but is not watched and an unknown one get the same message.
  for (const char *id : { static_cast<const char *> (nullptr), "internal", "nope" })
    {
      GError *error = nullptr;
      EXPECT_FALSE (zel_storage_monitor_unwatch (monitor_.get (), id, &error));
      ErrorPtr owned (error);
      EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT,
                               id != nullptr ? "Storage not watched" : "Invalid argument"));
    }
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  ASSERT_TRUE (Unwatch (monitor_.get (), "internal"));
  GError *error = nullptr;
  // A watch is not counted: one unwatch ends it, and a second finds nothing.
  EXPECT_FALSE (zel_storage_monitor_unwatch (monitor_.get (), "internal", &error));
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, "Storage not watched"));
}

TEST_F (MonitorTest, StatusWordsAreReadWhole)
{
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  // The last value has all 32 bits set and must come back as 4294967295 in word 1, which a
  // narrowing on the way would spoil; the 123 must come back in word 3.
  ZelSimFlags flags = { 1, 0, 123, 0, 0xFFFFFFFFu };
  Changes changes;
  std::array<guint32, 4> words{};
  changes.also = [&words] (ZelStorageMonitor *monitor, const gchar *id) {
    // Word ids run from 0 to 3; 4 is already refused.
    for (int i = 0; i < 4; i++)
      {
        GError *error = nullptr;
        words[i] = zel_storage_monitor_get_status (monitor, id,
                                                   static_cast<ZELStorageStatusEventId> (i),
                                                   &error);
        EXPECT_EQ (error, nullptr);
      }
  };
  changes.Connect (monitor_.get ());
  zel_sim_change ("internal", &flags);
  ASSERT_TRUE (RunUntil ([&] { return changes.count == 1; }));
  EXPECT_EQ (words, (std::array<guint32, 4>{ 1u, 4294967295u, 1u, 123u }));
  EXPECT_TRUE (Unwatch (monitor_.get (), "internal"));
}

// Two events that come before the context runs: each handler reads the
// words its own event left, not those of the later one.
TEST_F (MonitorTest, AHandlerReadsTheWordsOfItsOwnEvent)
{
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  Changes changes;
  std::vector<guint32> third_words;
  changes.also = [&third_words] (ZelStorageMonitor *monitor, const gchar *id) {
    // Reading the storage's current words here would give 8 both times, as the second change is
    // made before the first handler runs. The expected result is 7, then 8.
    third_words.push_back (
      zel_storage_monitor_get_status (monitor, id, ZEL_STORAGE_STATUS_EVENT_3, nullptr));
  };
  changes.Connect (monitor_.get ());
  ZelSimFlags first = { 1, 0, 7, 0, 0 };
  ZelSimFlags second = { 1, 0, 8, 0, 0 };
  zel_sim_change ("internal", &first);
  zel_sim_change ("internal", &second);
  ASSERT_TRUE (RunUntil ([&] { return changes.count == 2; }));
  EXPECT_EQ (third_words, (std::vector<guint32>{ 7u, 8u }));
  GError *error = nullptr;
  // Outside a handler there is no event to go by, so the latest words are read: 8.
  EXPECT_EQ (zel_storage_monitor_get_status (monitor_.get (), "internal",
                                             ZEL_STORAGE_STATUS_EVENT_3, &error),
             8u);
  EXPECT_EQ (error, nullptr);
  EXPECT_TRUE (Unwatch (monitor_.get (), "internal"));
}

TEST_F (MonitorTest, StatusOfAStorageNotSubscribedOrAWordOutOfRangeFails)
{
  GError *error = nullptr;
  EXPECT_EQ (zel_storage_monitor_get_status (monitor_.get (), "internal",
                                             ZEL_STORAGE_STATUS_EVENT_0, &error),
             0u);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_FAILED, kStatusFailed));
  // GLib wants the error pointer to be NULL when it is passed in again.
  g_clear_error (&error);
  // Watched first, so that the word id is the one thing wrong with the next call.
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  EXPECT_EQ (zel_storage_monitor_get_status (monitor_.get (), "internal",
                                             static_cast<ZELStorageStatusEventId> (4), &error),
             0u);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT,
                           "Invalid ZELStorageStatusEventId argument"));
  g_clear_error (&error);
  EXPECT_TRUE (Unwatch (monitor_.get (), "internal"));
}

using MonitorModeTest = GlibModeTest;

TEST_P (MonitorModeTest, EachEventIsEmittedOnceInTheMonitorsContext)
{
  Changes changes;
  changes.Connect (monitor_.get ());
  ASSERT_TRUE (Watch (monitor_.get (), "removable"));
  for (int i = 0; i < 3; i++)
    zel_sim_emit ("removable");
  ASSERT_TRUE (RunUntil ([&] { return changes.count == 3; }));
  EXPECT_EQ (changes.last_id, "removable");
  EXPECT_EQ (changes.thread, std::this_thread::get_id ());
  // RunUntil() stops as soon as the third event is counted. Draining gives a surplus emission the
  // chance to show up, and the count must stay at 3.
  Drain ();
  EXPECT_EQ (changes.count, 3);
  EXPECT_TRUE (Unwatch (monitor_.get (), "removable"));
}

TEST_P (MonitorModeTest, AnEventAtSubscriptionIsTheWatchsFirst)
{
  // Set before the watch, and the handler is connected before it too, as the event comes from
  // subscribing itself; nothing is emitted by hand here.
  zel_sim_set_event_on_subscribe (TRUE);
  Changes changes;
  changes.Connect (monitor_.get ());
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  EXPECT_TRUE (RunUntil ([&] { return changes.count == 1; }));
  EXPECT_TRUE (Unwatch (monitor_.get (), "internal"));
}

INSTANTIATE_TEST_SUITE_P (Deliveries, MonitorModeTest, ZEL_ALL_DELIVERIES);

TEST_F (MonitorTest, TwoContextsOnTwoThreadsShareOneSubscription)
{
  monitor_.reset ();
  struct Watcher {
    // The worker opens watching once its watch is made, waits on go before unwatching, and opens
    // unwatched when done. This lets the main thread look at the subscription count between the
    // steps.
    Latch watching, go, unwatched;
    Changes changes;
    std::thread::id thread;
    std::thread worker;
  };
  Watcher watchers[2];
  for (Watcher &w : watchers)
    w.worker = std::thread ([&w, last = &w == &watchers[1]] {
      w.thread = std::this_thread::get_id ();
      ThreadContext context;
      zel::GObjectPtr<ZelStorageMonitor> monitor (zel_storage_monitor_get ());
      w.changes.Connect (monitor.get ());
      EXPECT_TRUE (Watch (monitor.get (), "internal"));
      w.watching.Open ();
      // The event is awaited before go, so the unwatch cannot drop it and each worker ends with a
      // count of 1.
      EXPECT_TRUE (RunUntil ([&w] { return w.changes.count == 1; }));
      EXPECT_TRUE (w.go.Wait ());
      EXPECT_TRUE (Unwatch (monitor.get (), "internal"));
      // The last one ends the subscription.
      if (last)
        {
          // Unwatch may return before the subscription has ended, so this waits for it. The first
          // worker must not wait: the other's watch still keeps the count at 1.
          EXPECT_TRUE (RunUntil ([] { return zel_sim_n_subscriptions () == 0; }));
        }
      w.unwatched.Open ();
    });
  for (Watcher &w : watchers)
    ASSERT_TRUE (w.watching.Wait ());
  EXPECT_EQ (zel_sim_n_subscriptions (), 1u);

  zel_sim_emit ("internal");
  // Let go one after the other: the first unwatch must leave the subscription to the second
  // watcher, and the second must end it.
  watchers[0].go.Open ();
  EXPECT_TRUE (watchers[0].unwatched.Wait ());
  EXPECT_EQ (zel_sim_n_subscriptions (), 1u);
  watchers[1].go.Open ();
  EXPECT_TRUE (watchers[1].unwatched.Wait ());
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
  for (Watcher &w : watchers)
    {
      // Joined before the results are read, so the worker's plain fields can be read without a
      // race.
      w.worker.join ();
      EXPECT_EQ (w.changes.count, 1);
      EXPECT_EQ (w.changes.thread, w.thread);
    }
}

TEST_F (MonitorTest, AMonitorFinalisedWithADeliveryQueuedEmitsNothing)
{
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  zel_sim_emit ("internal");
  // The event has been posted to this context, which has not run yet.
  zel_sim_flush ();
  gpointer gone = monitor_.get ();
  g_object_add_weak_pointer (G_OBJECT (monitor_.get ()), &gone);
  monitor_.reset ();
  // Gone although a delivery is queued, so the delivery does not keep the monitor alive; Drain()
  // then runs it with no monitor to emit on.
  EXPECT_EQ (gone, nullptr);
  Drain ();
  // A new monitor of this context is not given the old one's event.
  monitor_.reset (zel_storage_monitor_get ());
  Changes changes;
  changes.Connect (monitor_.get ());
  Drain ();
  EXPECT_EQ (changes.count, 0);
}

TEST_F (MonitorTest, AContextFinalisedWithDeliveriesQueuedLeavesNothingBehind)
{
  std::thread worker ([] {
    // Held by pointer so that it can be destroyed at a chosen point, after the monitor and with
    // both events still queued.
    auto context = std::make_unique<ThreadContext> ();
    zel::GObjectPtr<ZelStorageMonitor> monitor (zel_storage_monitor_get ());
    EXPECT_TRUE (Watch (monitor.get (), "internal"));
    zel_sim_emit ("internal");
    zel_sim_emit ("internal");
    zel_sim_flush ();
    monitor.reset ();
    // Never iterated: the queued deliveries go with the context.
    context.reset ();
  });
  worker.join ();
  // The worker never unwatched, so the monitor's end must have ended its watch and with it the
  // subscription.
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
}

TEST_F (MonitorTest, UnwatchFromTheHandlerDropsTheEventsStillQueued)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  Changes changes;
  changes.also = [] (ZelStorageMonitor *monitor, const gchar *id) {
    EXPECT_TRUE (Unwatch (monitor, id));
  };
  changes.Connect (monitor_.get ());
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  zel_sim_emit ("internal");
  // Both events are made before the context runs, so the second is waiting when the first handler
  // unwatches. A count of 1 instead of 2 shows it was dropped.
  zel_sim_emit ("internal");
  Drain ();
  EXPECT_EQ (changes.count, 1);
}

TEST_F (MonitorTest, AnEventQueuedForAnEarlierWatchIsDropped)
{
  Changes changes;
  changes.Connect (monitor_.get ());
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  zel_sim_emit ("internal");
  // Makes sure the event is queued in the context before the unwatch, so it belongs to the first
  // watch.
  zel_sim_flush ();
  ASSERT_TRUE (Unwatch (monitor_.get (), "internal"));
  // The same monitor and storage id as before, so these alone cannot tell the stale event from a
  // new one.
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  Drain ();
  EXPECT_EQ (changes.count, 0);
  // Shows that the new watch is live, so the count of 0 above does not come from a watch that
  // hears nothing.
  zel_sim_emit ("internal");
  EXPECT_TRUE (RunUntil ([&] { return changes.count == 1; }));
  EXPECT_TRUE (Unwatch (monitor_.get (), "internal"));
}

// Unwatching while libzelstorage's delivery of the event is still
// returning: the unsubscription it refuses then (code 4) is made later,
// from the library's own thread, and the unwatch itself succeeds at once.
struct Returning {
  const char *name;
  bool from_handler;
  bool watch_again;  // a new watch before the delivery returns
};

void
PrintTo (const Returning &c, std::ostream *os)
{
  *os << c.name;
}

class UnwatchWhileReturningTest : public GlibTest,
                                  public ::testing::WithParamInterface<Returning> {};

TEST_P (UnwatchWhileReturningTest, NeverReportsBusy)
{
  const Returning &c = GetParam ();
  // Set up before the event is emitted, so that its delivery is the one held until Release().
  HeldDelivery held (HeldDelivery::events);
  Changes changes;
  bool unwatched = false;
  if (c.from_handler)
    changes.also = [&unwatched] (ZelStorageMonitor *monitor, const gchar *id) {
      unwatched = Unwatch (monitor, id);
    };
  changes.Connect (monitor_.get ());
  ASSERT_TRUE (Watch (monitor_.get (), "internal"));
  zel_sim_emit ("internal");
  ASSERT_TRUE (held.WaitHeld ());
  // The event reaches the handler although its delivery has not returned, which is what lets the
  // unwatch fall inside the delivery.
  ASSERT_TRUE (RunUntil ([&] { return changes.count == 1; }));
  if (!c.from_handler)
    unwatched = Unwatch (monitor_.get (), "internal");
  EXPECT_TRUE (unwatched);

  // Refused while the delivery is held; tried again from the library's own thread.
  EXPECT_EQ (zel_sim_n_subscriptions (), 1u);
  // One pass without blocking: the monitor's context must not be the place where the
  // unsubscription gets through.
  g_main_context_iteration (context_->get (), FALSE);
  EXPECT_EQ (zel_sim_n_subscriptions (), 1u);
  if (c.watch_again)
    {
      ASSERT_TRUE (Watch (monitor_.get (), "internal"));
    }
  held.Release ();
  zel_sim_flush ();
  if (c.watch_again)
    {
      Drain ();
      // The put-off unsubscription must neither take the new watch's subscription away nor leave a
      // second one beside it.
      EXPECT_EQ (zel_sim_n_subscriptions (), 1u);
      zel_sim_emit ("internal");
      // Two in all: the held event and the one for the new watch.
      EXPECT_TRUE (RunUntil ([&] { return changes.count == 2; }));
      EXPECT_TRUE (Unwatch (monitor_.get (), "internal"));
    }
  // Waits, because the unsubscription may be made on another thread after the unwatch has
  // returned.
  EXPECT_TRUE (RunUntil ([] { return zel_sim_n_subscriptions () == 0; }));
}

INSTANTIATE_TEST_SUITE_P (Cases, UnwatchWhileReturningTest,
                          ::testing::Values (Returning{ "FromTheMainLoop", false, false },
                                             Returning{ "FromTheHandler", true, false },
                                             Returning{ "ThenWatchedAgain", false, true }),
                          zel_test::CaseName ());

}  // namespace
