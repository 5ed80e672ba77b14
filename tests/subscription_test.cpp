// Event subscriptions: argument checks, one subscription per storage, the
// storage manager's initialisation held while any subscription exists,
// delivery of events to the application's callback (synchronously, queued
// and on the storage manager's own thread), the refusals that keep a
// record alive while its callback runs, late deliveries, the fatal checks
// of what the storage manager hands over, and all of it under threads.
#include "sim_fixture.h"

#include "storage_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zel_test {
namespace {

using namespace std::chrono_literals;

constexpr char kInvalidArgument[] = "Invalid argument";
constexpr char kUnknownSubscription[] = "Failed to unsubscribe, no storage matching subscription id found!";
constexpr char kEventRunning[] = "Failed to unsubscribe, subscribe action in progress.";

// What a subscription callback was called with.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> ids;
  int with_error = 0;

  static void
  Record (const gchar *storage_id, gpointer user_data, GError *error)
  {
    auto *log = static_cast<EventLog *> (user_data);
    std::lock_guard<std::mutex> lock (log->mutex);
    log->ids.emplace_back (storage_id != nullptr ? storage_id : "(null)");
    if (error != nullptr)
      {
        log->with_error++;
        g_error_free (error);
      }
  }

  std::vector<std::string>
  Ids ()
  {
    std::lock_guard<std::mutex> lock (mutex);
    return ids;
  }
};

class SubscriptionTest : public SimTest {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    UseStorages ();
  }

  // "disk" reads 1, 0, 1, 0; "card" reads 0, 0, 0, 1.
  static void
  UseStorages ()
  {
    zel_sim_clear_storages ();
    const ZelSimFlags disk = { 1, 0, 0, 0, 0 };
    const ZelSimFlags card = { 0, 0, 1, 0, 0 };
    ASSERT_TRUE (zel_sim_add_storage ("disk", 0, &disk, nullptr));
    ASSERT_TRUE (zel_sim_add_storage ("card", 1, &card, nullptr));
  }

  // The error the simulator itself gives for @call, made directly while
  // initialised; the simulator is then reset to the test's starting state.
  static ErrorPtr
  ReferenceError (const std::function<void (GError **)> &call)
  {
    GError *error = nullptr;
    init_lib_storage_manager ();
    call (&error);
    uninit_lib_storage_manager ();
    zel_sim_reset ();
    zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
    UseStorages ();
    return ErrorPtr (error);
  }

  // Unsubscribes one of the fixture's subscriptions, expecting success.
  void
  Unsubscribe (guint id)
  {
    GError *error = nullptr;
    EXPECT_TRUE (zel_storage_unsubscribe (id, &error)) << (error ? error->message : "no error");
    ErrorPtr owned (error);
    Forget (id);
  }

  // The test ended @id itself; the teardown must not.
  void
  Forget (guint id)
  {
    subscriptions_.erase (std::remove (subscriptions_.begin (), subscriptions_.end (), id),
                          subscriptions_.end ());
  }
};

// --- Arguments and duplicates -------------------------------------------

struct SubscribeArgumentCase {
  const char *name;
  const char *storage_id;
  bool with_callback;
};

class SubscribeArgumentTest : public SubscriptionTest,
                              public ::testing::WithParamInterface<SubscribeArgumentCase> {};

TEST_P (SubscribeArgumentTest, IsRefusedBeforeTheStorageManagerIsAsked)
{
  const SubscribeArgumentCase &c = GetParam ();
  EventLog log;
  ZELStorageSubscriptionCallback callback = c.with_callback ? &EventLog::Record : nullptr;
  GError *error = nullptr;
  EXPECT_EQ (zel_storage_subscribe (c.storage_id, callback, &log, &error), 0u);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument));
  EXPECT_EQ (zel_storage_subscribe (c.storage_id, callback, &log, nullptr), 0u);

  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 0u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SUBSCRIBE), 0u);
  EXPECT_EQ (zel_sim_init_depth (), 0);
  EXPECT_TRUE (IsNotFound ("disk"));
}

const SubscribeArgumentCase kSubscribeArgumentCases[] = {
  { "NullStorageId", nullptr, true },
  { "NullCallback", "disk", false },
  { "BothNull", nullptr, false },
};

INSTANTIATE_TEST_SUITE_P (Arguments, SubscribeArgumentTest,
                          ::testing::ValuesIn (kSubscribeArgumentCases),
                          [] (const ::testing::TestParamInfo<SubscribeArgumentCase> &info) {
                            return std::string (info.param.name);
                          });

TEST_F (SubscriptionTest, SecondSubscriptionIsRefusedAndLeavesTheFirstAlone)
{
  EventLog first;
  EventLog second;
  guint id = Subscribe ("disk", &EventLog::Record, &first);
  ASSERT_NE (id, 0u);

  GError *error = nullptr;
  EXPECT_EQ (zel_storage_subscribe ("disk", &EventLog::Record, &second, &error), 0u);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED,
                           "Already have an active event subscription"));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SUBSCRIBE), 1u);

  // Events still go to the first subscription's callback only, and it
  // still ends normally.
  ASSERT_EQ (zel_sim_emit ("disk"), 1u);
  EXPECT_EQ (first.Ids (), std::vector<std::string>{ "disk" });
  EXPECT_TRUE (second.Ids ().empty ());
  Unsubscribe (id);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

TEST_F (SubscriptionTest, StorageCanBeSubscribedAgainAfterUnsubscription)
{
  guint first = Subscribe ("disk");
  Unsubscribe (first);
  guint second = Subscribe ("disk");
  EXPECT_NE (second, 0u);
  EXPECT_EQ (second, zel_sim_last_subscription_id ());
  EXPECT_EQ (Words ("disk"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
}

// --- Unsubscription of what is not subscribed -----------------------------

struct UnknownIdCase {
  const char *name;
  bool others_subscribed;
  bool stale;  // an id that was handed out and has ended
  guint id;
};

class UnsubscribeUnknownTest : public SubscriptionTest,
                               public ::testing::WithParamInterface<UnknownIdCase> {};

TEST_P (UnsubscribeUnknownTest, FailsWithCodeOne)
{
  const UnknownIdCase &c = GetParam ();
  guint id = c.id;
  if (c.stale)
    {
      id = Subscribe ("card");
      Unsubscribe (id);
    }
  if (c.others_subscribed)
    Subscribe ("disk");
  const guint unsubscribe_calls = zel_sim_calls (ZEL_SIM_OP_UNSUBSCRIBE);

  GError *error = nullptr;
  EXPECT_FALSE (zel_storage_unsubscribe (id, &error));
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kUnknownSubscription));
  EXPECT_FALSE (zel_storage_unsubscribe (id, nullptr));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNSUBSCRIBE), unsubscribe_calls);
  if (c.others_subscribed)
    {
      EXPECT_EQ (Words ("disk"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
    }
}

const UnknownIdCase kUnknownIdCases[] = {
  { "ZeroInEmptyRegistry", false, false, 0 },
  { "ZeroBesideASubscription", true, false, 0 },
  { "NeverHandedOut", true, false, 4242 },
  { "LargestId", true, false, G_MAXUINT },
  { "EndedBefore", true, true, 0 },
};

INSTANTIATE_TEST_SUITE_P (Ids, UnsubscribeUnknownTest, ::testing::ValuesIn (kUnknownIdCases),
                          [] (const ::testing::TestParamInfo<UnknownIdCase> &info) {
                            return std::string (info.param.name);
                          });

// --- Initialisation held for the subscriptions -----------------------------

TEST_F (SubscriptionTest, FirstSubscriptionInitialisesAndLastUnsubscriptionDeinitialises)
{
  guint disk = Subscribe ("disk");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 1u);
  EXPECT_EQ (zel_sim_init_depth (), 1);
  guint card = Subscribe ("card");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 1u);

  // A listing makes its own pair of calls and leaves the subscriptions'.
  TakeStrings (zel_storage_list (nullptr));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 2u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 1u);
  EXPECT_EQ (zel_sim_init_depth (), 1);

  Unsubscribe (disk);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 1u);
  EXPECT_EQ (zel_sim_init_depth (), 1);
  Unsubscribe (card);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 2u);
  EXPECT_EQ (zel_sim_init_depth (), 0);

  Subscribe ("disk");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 3u);
  EXPECT_EQ (zel_sim_init_depth (), 1);
}

TEST_F (SubscriptionTest, FailedInitialisationIsReportedAndNothingIsSubscribed)
{
  zel_sim_fail_next (ZEL_SIM_OP_INIT, 1);
  GError *error = nullptr;
  EXPECT_EQ (zel_storage_subscribe ("disk", &IgnoreEvent, nullptr, &error), 0u);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_FAILED, "Failed to initiate"));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SUBSCRIBE), 0u);
  EXPECT_EQ (zel_sim_init_depth (), 0);
  EXPECT_TRUE (IsNotFound ("disk"));

  // The next subscription tries again.
  Subscribe ("disk");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 2u);
  EXPECT_EQ (zel_sim_init_depth (), 1);
}

// The storage manager's refusals reach the caller as it gave them; what
// each leaves behind differs.
TEST_F (SubscriptionTest, RefusedSubscriptionReportsTheStorageManagersErrorAndKeepsTheClient)
{
  ErrorPtr expected = ReferenceError ([] (GError **error) {
    zel_sim_fail_next (ZEL_SIM_OP_SUBSCRIBE, 1);
    storage_subscribe ("disk", 0, [] (StorageInfo *, gpointer) {}, nullptr, error);
  });
  zel_sim_fail_next (ZEL_SIM_OP_SUBSCRIBE, 1);
  GError *error = nullptr;
  EXPECT_EQ (zel_storage_subscribe ("disk", &IgnoreEvent, nullptr, &error), 0u);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsSameError (error, expected.get ()));
  EXPECT_TRUE (IsNotFound ("disk"));
  // Stated behaviour: the initialisation stays, even with no subscription.
  EXPECT_EQ (zel_sim_init_depth (), 1);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), 0u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET), 0u);

  // It is the one the next subscription uses, and the last unsubscription
  // ends it.
  guint id = Subscribe ("disk");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 1u);
  Unsubscribe (id);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

TEST_F (SubscriptionTest, SubscriptionOfAStorageTheManagerDoesNotKnowReportsItsError)
{
  ErrorPtr expected = ReferenceError ([] (GError **error) {
    storage_subscribe ("nope", 0, [] (StorageInfo *, gpointer) {}, nullptr, error);
  });
  ASSERT_NE (expected, nullptr);
  GError *error = nullptr;
  EXPECT_EQ (zel_storage_subscribe ("nope", &IgnoreEvent, nullptr, &error), 0u);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsSameError (error, expected.get ()));
  EXPECT_TRUE (IsNotFound ("nope"));
}

// Which subscription, if any, already holds the client when storage_get
// fails for a new one.
class FailedStorageGetTest : public SubscriptionTest, public ::testing::WithParamInterface<bool> {};

TEST_P (FailedStorageGetTest, UndoesTheSubscriptionAndReportsTheStorageManagersError)
{
  const bool other_subscribed = GetParam ();
  ErrorPtr expected = ReferenceError ([] (GError **error) {
    zel_sim_fail_next (ZEL_SIM_OP_GET, 1);
    storage_get ("disk", error);
  });
  if (other_subscribed)
    Subscribe ("card");

  EventLog log;
  zel_sim_fail_next (ZEL_SIM_OP_GET, 1);
  GError *error = nullptr;
  EXPECT_EQ (zel_storage_subscribe ("disk", &EventLog::Record, &log, &error), 0u);
  ErrorPtr owned (error);
  EXPECT_TRUE (IsSameError (error, expected.get ()));
  EXPECT_TRUE (IsNotFound ("disk"));
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNSUBSCRIBE), 1u);
  EXPECT_EQ (zel_sim_n_subscriptions (), other_subscribed ? 1u : 0u);
  // Only an empty registry gives the initialisation up.
  EXPECT_EQ (zel_sim_init_depth (), other_subscribed ? 1 : 0);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_UNINIT), other_subscribed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P (Registry, FailedStorageGetTest, ::testing::Bool (),
                          [] (const ::testing::TestParamInfo<bool> &info) {
                            return std::string (info.param ? "BesideAnotherSubscription" : "AsFirstSubscription");
                          });

TEST_F (SubscriptionTest, RefusedUnsubscriptionReportsTheStorageManagersErrorAndKeepsTheRecord)
{
  ErrorPtr expected = ReferenceError ([] (GError **error) {
    zel_sim_fail_next (ZEL_SIM_OP_UNSUBSCRIBE, 1);
    storage_unsubscribe (1, error);
  });
  EventLog log;
  guint id = Subscribe ("disk", &EventLog::Record, &log);
  zel_sim_fail_next (ZEL_SIM_OP_UNSUBSCRIBE, 1);
  GError *error = nullptr;
  EXPECT_FALSE (zel_storage_unsubscribe (id, &error));
  ErrorPtr owned (error);
  EXPECT_TRUE (IsSameError (error, expected.get ()));

  EXPECT_EQ (Words ("disk"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
  EXPECT_EQ (zel_sim_init_depth (), 1);
  ASSERT_EQ (zel_sim_emit ("disk"), 1u);
  EXPECT_EQ (log.Ids (), std::vector<std::string>{ "disk" });
  Unsubscribe (id);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

TEST_F (SubscriptionTest, UnsubscriptionReturnsTheStorageManagersResultAsItCame)
{
  guint id = Subscribe ("disk");
  zel_sim_set_true_value (7);
  EXPECT_EQ (zel_storage_unsubscribe (id, nullptr), 7);
  Forget (id);
  EXPECT_TRUE (IsNotFound ("disk"));
}

// --- Delivery of events ----------------------------------------------------

// An event delivered inside storage_subscribe, before the record exists.
struct EarlyEvent {
  EventLog log;
  bool looked_up = false;
  ErrorPtr lookup_error;

  static void
  Callback (const gchar *storage_id, gpointer user_data, GError *error)
  {
    auto *self = static_cast<EarlyEvent *> (user_data);
    GError *lookup_error = nullptr;
    zel_storage_get_status (storage_id, ZEL_STORAGE_STATUS_EVENT_0, &lookup_error);
    self->looked_up = true;
    self->lookup_error.reset (lookup_error);
    EventLog::Record (storage_id, &self->log, error);
  }
};

TEST_F (SubscriptionTest, EventDeliveredInsideTheSubscriptionReachesTheCallbackBeforeTheRecordExists)
{
  zel_sim_set_event_on_subscribe (TRUE);
  EarlyEvent early;
  guint id = Subscribe ("disk", &EarlyEvent::Callback, &early);
  ASSERT_NE (id, 0u);
  EXPECT_EQ (early.log.Ids (), std::vector<std::string>{ "disk" });
  EXPECT_EQ (early.log.with_error, 0);
  // Called back into the library on the subscribing thread, under its
  // lock: no record yet, and no deadlock.
  ASSERT_TRUE (early.looked_up);
  EXPECT_TRUE (IsZelError (early.lookup_error.get (), ZEL_STORAGE_ERROR_FAILED, kStatusFailed));

  // The record is there afterwards, with the subscription's words, and its
  // early delivery does not keep it from being unsubscribed.
  EXPECT_EQ (Words ("disk"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
  Unsubscribe (id);
}

// An event delivered inside storage_subscribe() whose callback ends the last
// other subscription: the client stays initialised for the subscription
// under way, which then completes.
struct EndsAnother {
  guint other = 0;
  gboolean ended = FALSE;

  static void
  Callback (const gchar *, gpointer user_data, GError *)
  {
    auto *self = static_cast<EndsAnother *> (user_data);
    if (self->other != 0)
      self->ended = zel_storage_unsubscribe (std::exchange (self->other, 0), nullptr);
  }
};

TEST_F (SubscriptionTest, EventInsideASubscriptionEndingTheLastOtherKeepsTheClientForIt)
{
  EndsAnother ends;
  ends.other = Subscribe ("card");
  ASSERT_NE (ends.other, 0u);
  zel_sim_set_event_on_subscribe (TRUE);

  guint id = Subscribe ("disk", &EndsAnother::Callback, &ends);
  ASSERT_NE (id, 0u);
  EXPECT_TRUE (ends.ended);
  EXPECT_EQ (zel_sim_init_depth (), 1);
  EXPECT_EQ (Words ("disk"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));

  Unsubscribe (id);
  EXPECT_EQ (zel_sim_init_depth (), 0);
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
}

// An event delivered inside storage_subscribe() whose callback subscribes
// again.  To the id under way that is refused, as if its record were there
// already, and one platform subscription remains; to another id it works.
struct SubscribesAgain {
  const char *id = nullptr;
  bool called = false;
  guint result = 0;
  ErrorPtr error;

  static void
  Callback (const gchar *, gpointer user_data, GError *)
  {
    auto *self = static_cast<SubscribesAgain *> (user_data);
    if (self->called)
      return;
    self->called = true;
    GError *error = nullptr;
    self->result = zel_storage_subscribe (
      self->id, [] (const gchar *, gpointer, GError *) {}, nullptr, &error);
    self->error.reset (error);
  }
};

struct NestedSubscriptionCase {
  const char *name;
  const char *id;
  bool refused;
};

class NestedSubscriptionTest : public SubscriptionTest,
                               public ::testing::WithParamInterface<NestedSubscriptionCase> {};

TEST_P (NestedSubscriptionTest, FromAnEventInsideTheSubscription)
{
  const NestedSubscriptionCase &c = GetParam ();
  zel_sim_set_event_on_subscribe (TRUE);
  SubscribesAgain again;
  again.id = c.id;
  guint id = Subscribe ("disk", &SubscribesAgain::Callback, &again);
  ASSERT_NE (id, 0u);
  ASSERT_TRUE (again.called);
  if (c.refused)
    {
      EXPECT_EQ (again.result, 0u);
      EXPECT_TRUE (IsZelError (again.error.get (), ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED,
                               "Already have an active event subscription"));
      EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SUBSCRIBE), 1u);
      EXPECT_EQ (zel_sim_n_subscriptions (), 1u);
    }
  else
    {
      EXPECT_NE (again.result, 0u) << (again.error ? again.error->message : "no error");
      subscriptions_.push_back (again.result);
      EXPECT_EQ (zel_sim_n_subscriptions (), 2u);
      EXPECT_EQ (Words (c.id), (std::array<guint32, 4>{ 0, 0, 0, 1 }));
    }

  // The outer subscription's record is the storage's, and ending it ends
  // the storage's only platform subscription.
  EXPECT_EQ (Words ("disk"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
  Unsubscribe (id);
  EXPECT_TRUE (IsNotFound ("disk"));
  EXPECT_EQ (zel_sim_n_subscriptions (), c.refused ? 0u : 1u);
}

const NestedSubscriptionCase kNestedSubscriptionCases[] = {
  { "OfTheSameIdIsRefused", "disk", true },
  { "OfAnotherIdSucceeds", "card", false },
};

INSTANTIATE_TEST_SUITE_P (Nested, NestedSubscriptionTest, ::testing::ValuesIn (kNestedSubscriptionCases),
                          [] (const ::testing::TestParamInfo<NestedSubscriptionCase> &info) {
                            return std::string (info.param.name);
                          });

// The same callbacks, whichever way the storage manager delivers.
class DeliveryModeTest : public SubscriptionTest,
                         public ::testing::WithParamInterface<ZelSimDelivery> {
 protected:
  void
  SetUp () override
  {
    SubscriptionTest::SetUp ();
    zel_sim_set_delivery (GetParam ());
  }

  // Lets the events emitted so far run to their end.
  static void
  Deliver ()
  {
    switch (GetParam ())
      {
      case ZEL_SIM_DELIVER_THREAD:
        zel_sim_flush ();
        break;
      case ZEL_SIM_DELIVER_QUEUED:
        EXPECT_GT (zel_sim_dispatch (0), 0u);
        break;
      case ZEL_SIM_DELIVER_SYNC:
        break;
      }
  }
};

struct WordsSeen {
  std::array<guint32, 4> words{};
  int errors = 0;
  int calls = 0;
  std::thread::id thread;

  static void
  Callback (const gchar *storage_id, gpointer user_data, GError *)
  {
    auto *self = static_cast<WordsSeen *> (user_data);
    for (int i = 0; i < 4; i++)
      {
        GError *error = nullptr;
        self->words[i] = static_cast<guint32> (
          zel_storage_get_status (storage_id, static_cast<ZELStorageStatusEventId> (i), &error));
        if (error != nullptr)
          {
            self->errors++;
            g_error_free (error);
          }
      }
    self->calls++;
    self->thread = std::this_thread::get_id ();
  }
};

TEST_P (DeliveryModeTest, CallbackReadsTheWordsOfTheEventBeingDelivered)
{
  WordsSeen seen;
  Subscribe ("disk", &WordsSeen::Callback, &seen);
  const ZelSimFlags flags = { 1, 0, 8, 0, 2 };
  ASSERT_EQ (zel_sim_change ("disk", &flags), 1u);
  Deliver ();
  EXPECT_EQ (seen.calls, 1);
  EXPECT_EQ (seen.errors, 0);
  EXPECT_EQ (seen.words, (std::array<guint32, 4>{ 1, 2, 1, 8 }));
  EXPECT_EQ (Words ("disk"), seen.words);
  if (GetParam () == ZEL_SIM_DELIVER_THREAD)
    {
      EXPECT_NE (seen.thread, std::this_thread::get_id ());
    }
  else
    {
      EXPECT_EQ (seen.thread, std::this_thread::get_id ());
    }
}

// A callback that tries to end its own subscription and another one.
struct SelfUnsubscriber {
  guint own = 0;
  guint other = 0;
  gboolean own_result = TRUE;
  ErrorPtr own_error;
  gboolean other_result = FALSE;
  ErrorPtr other_error;

  static void
  Callback (const gchar *, gpointer user_data, GError *)
  {
    auto *self = static_cast<SelfUnsubscriber *> (user_data);
    GError *error = nullptr;
    self->own_result = zel_storage_unsubscribe (self->own, &error);
    self->own_error.reset (error);
    error = nullptr;
    self->other_result = zel_storage_unsubscribe (self->other, &error);
    self->other_error.reset (error);
  }
};

TEST_P (DeliveryModeTest, CallbackCannotEndItsOwnSubscriptionButCanEndAnother)
{
  SelfUnsubscriber self;
  self.own = Subscribe ("disk", &SelfUnsubscriber::Callback, &self);
  self.other = Subscribe ("card");
  ASSERT_EQ (zel_sim_emit ("disk"), 1u);
  Deliver ();

  EXPECT_FALSE (self.own_result);
  EXPECT_TRUE (IsZelError (self.own_error.get (), ZEL_STORAGE_ERROR_BUSY, kEventRunning));
  EXPECT_TRUE (self.other_result) << (self.other_error ? self.other_error->message : "no error");
  Forget (self.other);
  EXPECT_TRUE (IsNotFound ("card"));

  // Once the callback has returned, the subscription ends normally.
  EXPECT_EQ (Words ("disk"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
  Unsubscribe (self.own);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

INSTANTIATE_TEST_SUITE_P (Modes, DeliveryModeTest,
                          ::testing::Values (ZEL_SIM_DELIVER_SYNC, ZEL_SIM_DELIVER_QUEUED,
                                             ZEL_SIM_DELIVER_THREAD),
                          [] (const ::testing::TestParamInfo<ZelSimDelivery> &info) {
                            switch (info.param)
                              {
                              case ZEL_SIM_DELIVER_SYNC:
                                return std::string ("Sync");
                              case ZEL_SIM_DELIVER_QUEUED:
                                return std::string ("Queued");
                              default:
                                return std::string ("Thread");
                              }
                          });

// A storage manager whose info names the storage otherwise than the caller
// did: the record is keyed by the info's id, events look up the caller's.
TEST_F (SubscriptionTest, InfoIdOtherThanTheSubscribedOneKeysTheRecordAndEventsStillArrive)
{
  ASSERT_TRUE (zel_sim_set_info_id ("disk", "alias"));
  EventLog log;
  guint id = Subscribe ("disk", &EventLog::Record, &log);
  ASSERT_NE (id, 0u);
  EXPECT_EQ (Words ("alias"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
  EXPECT_TRUE (IsNotFound ("disk"));

  const ZelSimFlags flags = { 0, 0, 3, 0, 5 };
  ASSERT_EQ (zel_sim_change ("disk", &flags), 1u);
  // The callback hears of it with the id it subscribed with...
  EXPECT_EQ (log.Ids (), std::vector<std::string>{ "disk" });
  EXPECT_EQ (log.with_error, 0);
  // ...but the record, found by neither id, keeps the subscription's words.
  EXPECT_EQ (Words ("alias"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
  EXPECT_TRUE (IsNotFound ("disk"));

  Unsubscribe (id);
  EXPECT_TRUE (IsNotFound ("alias"));
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

// While a callback runs on the storage manager's thread, another thread's
// unsubscription is refused, also when the event found no record by the
// id (the block the callback uses must stay).
struct BlockingCallback {
  Latch entered;
  Latch release;
  std::atomic<int> calls{ 0 };

  static void
  Callback (const gchar *, gpointer user_data, GError *)
  {
    auto *self = static_cast<BlockingCallback *> (user_data);
    self->calls++;
    self->entered.Open ();
    self->release.Wait ();
  }
};

class RunningCallbackTest : public SubscriptionTest, public ::testing::WithParamInterface<bool> {};

TEST_P (RunningCallbackTest, UnsubscriptionFromAnotherThreadIsRefusedUntilItReturns)
{
  if (GetParam ())
    {
      ASSERT_TRUE (zel_sim_set_info_id ("disk", "alias"));
    }
  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  BlockingCallback blocking;
  guint id = Subscribe ("disk", &BlockingCallback::Callback, &blocking);
  ASSERT_NE (id, 0u);
  // Whatever fails below, the dispatch thread must not stay blocked.
  struct Opener {
    Latch &gate;
    ~Opener () { gate.Open (); }
  } opener{ blocking.release };

  ASSERT_EQ (zel_sim_emit ("disk"), 1u);
  ASSERT_TRUE (blocking.entered.Wait ()) << "the event never reached the callback";
  GError *error = nullptr;
  EXPECT_FALSE (zel_storage_unsubscribe (id, &error));
  ErrorPtr owned (error);
  EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_BUSY, kEventRunning));

  blocking.release.Open ();
  zel_sim_flush ();
  EXPECT_EQ (blocking.calls, 1);
  Unsubscribe (id);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

INSTANTIATE_TEST_SUITE_P (InfoId, RunningCallbackTest, ::testing::Bool (),
                          [] (const ::testing::TestParamInfo<bool> &info) {
                            return std::string (info.param ? "OtherInfoId" : "OwnInfoId");
                          });

// --- Late deliveries ----------------------------------------------------------

// The simulator delivers what it queued for an ended subscription (late
// delivery is on by default, as a storage manager may do); the library
// must drop it.
TEST_F (SubscriptionTest, EventQueuedBeforeUnsubscriptionNeverReachesTheCallback)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  EventLog log;
  guint id = Subscribe ("disk", &EventLog::Record, &log);
  ASSERT_EQ (zel_sim_emit ("disk"), 1u);
  Unsubscribe (id);
  EXPECT_EQ (zel_sim_dispatch (0), 1u);
  EXPECT_TRUE (log.Ids ().empty ());
}

TEST_F (SubscriptionTest, EventQueuedForAnEndedSubscriptionDoesNotReachTheNextOneOfTheStorage)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  EventLog old_log;
  EventLog new_log;
  guint old_id = Subscribe ("disk", &EventLog::Record, &old_log);
  ASSERT_EQ (zel_sim_emit ("disk"), 1u);
  Unsubscribe (old_id);
  Subscribe ("disk", &EventLog::Record, &new_log);
  EXPECT_EQ (zel_sim_dispatch (0), 1u);
  EXPECT_TRUE (old_log.Ids ().empty ());
  EXPECT_TRUE (new_log.Ids ().empty ());

  ASSERT_EQ (zel_sim_emit ("disk"), 1u);
  EXPECT_EQ (zel_sim_dispatch (0), 1u);
  EXPECT_EQ (new_log.Ids (), std::vector<std::string>{ "disk" });
  EXPECT_TRUE (old_log.Ids ().empty ());
}

TEST_F (SubscriptionTest, EventQueuedDuringAFailedSubscriptionNeverReachesTheCallback)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel_sim_set_event_on_subscribe (TRUE);
  zel_sim_fail_next (ZEL_SIM_OP_GET, 1);
  EventLog log;
  EXPECT_EQ (zel_storage_subscribe ("disk", &EventLog::Record, &log, nullptr), 0u);
  EXPECT_EQ (zel_sim_dispatch (0), 1u);
  EXPECT_TRUE (log.Ids ().empty ());
}

// --- Fatal checks of the storage manager's arguments ---------------------

struct RawEventCase {
  const char *name;
  bool null_info;
  bool null_user_data;
  const char *expression;  // as a regular expression
};

class SubscriptionDeathTest : public SubscriptionTest,
                              public ::testing::WithParamInterface<RawEventCase> {};

TEST_P (SubscriptionDeathTest, EventWithoutItsArgumentsAbortsNamingTheCheck)
{
  // The simulator runs a thread of its own: re-run the test in the child
  // rather than fork a copy of a threaded process.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  const RawEventCase &c = GetParam ();
  const std::string pattern =
    std::string ("zel_storage[a-z_]*\\.cpp:[0-9]+:.*subscribe_events_cb.*assertion failed: \\(")
    + c.expression + "\\)";
  EXPECT_DEATH (
    {
      zel_storage_subscribe ("disk", &IgnoreEvent, nullptr, nullptr);
      zel_sim_next_event_raw (c.null_info, c.null_user_data);
      zel_sim_emit ("disk");
    },
    pattern);
}

const RawEventCase kRawEventCases[] = {
  { "NullInfo", true, false, "info != NULL" },
  { "NullUserData", false, true, "user_data != NULL" },
  { "BothNullNamesTheInfo", true, true, "info != NULL" },
};

INSTANTIATE_TEST_SUITE_P (RawEvents, SubscriptionDeathTest, ::testing::ValuesIn (kRawEventCases),
                          [] (const ::testing::TestParamInfo<RawEventCase> &info) {
                            return std::string (info.param.name);
                          });

// --- Under threads ------------------------------------------------------------

// One subscription's view of its events, shared with its callback.
struct Tracked {
  std::string storage_id;
  std::atomic<bool> ended{ false };
  std::atomic<int> calls{ 0 };
  std::atomic<int> after_end{ 0 };
  std::atomic<int> wrong{ 0 };

  static void
  Callback (const gchar *storage_id, gpointer user_data, GError *error)
  {
    auto *self = static_cast<Tracked *> (user_data);
    const bool ended_before = self->ended.load ();
    if (error != nullptr || g_strcmp0 (storage_id, self->storage_id.c_str ()) != 0)
      self->wrong++;
    // Stay a moment, calling the library, so that unsubscriptions meet
    // running callbacks.
    zel_storage_get_status (storage_id, ZEL_STORAGE_STATUS_EVENT_1, nullptr);
    std::this_thread::yield ();
    self->calls++;
    // Started after, or still running when, the unsubscription returned.
    if (ended_before || self->ended.load ())
      self->after_end++;
  }
};

TEST_F (SubscriptionTest, NoCallbackRunsAfterUnsubscriptionUnderConcurrentEvents)
{
  constexpr int kWorkers = 4;
  constexpr int kStoragesPerWorker = 2;
  constexpr int kRounds = 150;

  zel_sim_clear_storages ();
  std::vector<std::string> ids;
  for (int i = 0; i < kWorkers * kStoragesPerWorker; i++)
    {
      ids.push_back ("s" + std::to_string (i));
      const ZelSimFlags flags = { guint32 (i % 2), 0, guint32 (i), 0, 1 };
      ASSERT_TRUE (zel_sim_add_storage (ids.back ().c_str (), 0, &flags, nullptr));
    }
  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);

  std::atomic<bool> stop{ false };
  std::thread emitter ([&] {
    guint32 round = 0;
    while (!stop.load ())
      {
        for (const std::string &id : ids)
          {
            const ZelSimFlags flags = { round % 2, 0, round, 0, round % 3 };
            zel_sim_change (id.c_str (), &flags);
          }
        round++;
        // Keeps the dispatch thread's queue short.
        zel_sim_flush ();
      }
  });

  std::mutex tracked_mutex;
  std::vector<std::unique_ptr<Tracked>> tracked;
  std::atomic<int> failures{ 0 };
  std::atomic<int> refusals{ 0 };
  std::vector<std::string> failure_messages;
  auto fail = [&] (const std::string &what) {
    failures++;
    std::lock_guard<std::mutex> lock (tracked_mutex);
    failure_messages.push_back (what);
  };

  auto work = [&] (int worker) {
    for (int round = 0; round < kRounds; round++)
      {
        for (int k = 0; k < kStoragesPerWorker; k++)
          {
            const std::string &id = ids[worker * kStoragesPerWorker + k];
            Tracked *t;
            {
              std::lock_guard<std::mutex> lock (tracked_mutex);
              tracked.push_back (std::make_unique<Tracked> ());
              t = tracked.back ().get ();
            }
            t->storage_id = id;

            GError *error = nullptr;
            guint sub = zel_storage_subscribe (id.c_str (), &Tracked::Callback, t, &error);
            if (sub == 0)
              {
                fail ("subscribe " + id + ": " + error->message);
                g_error_free (error);
                continue;
              }
            // An event of its own on its way; queries until it (or the
            // emitter's) has arrived, or a while has passed, so that
            // unsubscriptions meet both running and pending deliveries.
            zel_sim_emit (id.c_str ());
            for (int spin = 0; spin < 200 && t->calls.load () == 0; spin++)
              {
                zel_storage_get_status (id.c_str (), ZEL_STORAGE_STATUS_EVENT_3, &error);
                if (error != nullptr)
                  {
                    fail ("status " + id + ": " + error->message);
                    g_clear_error (&error);
                  }
                std::this_thread::yield ();
              }
            if (worker == 0 && round % 10 == 0)
              g_list_free_full (zel_storage_list (nullptr), g_free);

            const auto deadline = std::chrono::steady_clock::now () + kPatience;
            for (;;)
              {
                if (zel_storage_unsubscribe (sub, &error))
                  {
                    t->ended = true;
                    break;
                  }
                const bool busy = g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY);
                if (!busy || std::chrono::steady_clock::now () > deadline)
                  {
                    fail ("unsubscribe " + id + ": " + error->message);
                    g_clear_error (&error);
                    break;
                  }
                refusals++;
                g_clear_error (&error);
                std::this_thread::yield ();
              }
          }
      }
  };

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.emplace_back (work, w);
  for (std::thread &w : workers)
    w.join ();
  stop = true;
  emitter.join ();
  zel_sim_flush ();

  EXPECT_EQ (failures.load (), 0) << ::testing::PrintToString (failure_messages);
  int calls = 0;
  int after_end = 0;
  int wrong = 0;
  for (const auto &t : tracked)
    {
      calls += t->calls;
      after_end += t->after_end;
      wrong += t->wrong;
    }
  EXPECT_EQ (after_end, 0) << "callbacks ran after their unsubscription returned";
  EXPECT_EQ (wrong, 0) << "callbacks got another storage id or an error";
  // Otherwise the test proved nothing.
  EXPECT_GT (calls, 0) << "no event reached a callback";
  RecordProperty ("callbacks", calls);
  RecordProperty ("busy_refusals", refusals.load ());

  for (const std::string &id : ids)
    EXPECT_TRUE (IsNotFound (id.c_str ()));
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

}  // namespace
}  // namespace zel_test
