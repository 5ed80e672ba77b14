// The C++ interface of zel_storage.hpp against the simulator, in each of
// its delivery modes: the lifetimes of subscriptions, set-up storages and
// the handlers they keep, delivery in a chosen GMainContext, and the ending
// of subscriptions that the library refuses or fails to end at once.
#include "sim_fixture.h"
#include "zel_storage.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The simulator lists no storage without an id, which a storage manager
// may; this program is linked with --wrap=zel_storage_list so that a test
// can add one to the listing.
extern "C" GList *__real_zel_storage_list (GError **error);

namespace {

std::atomic<bool> list_a_storage_without_id{ false };

}  // namespace

extern "C" GList *
__wrap_zel_storage_list (GError **error)
{
  GList *ids = __real_zel_storage_list (error);
  if (list_a_storage_without_id)
    ids = g_list_prepend (ids, nullptr);
  return ids;
}

namespace {

using namespace zel_test;
namespace zs = zel::storage;
using StatusWords = std::array<guint32, 4>;

void
NoEvent (const zs::Event &)
{
}

// Waits up to 20 s for @done.
template <typename F>
bool
Eventually (F done)
{
  for (int i = 0; i < 2000; i++)
    {
      if (done ())
        return true;
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  return done ();
}

::testing::AssertionResult
IsError (const zs::Error *error, GQuark domain, int code, const char *message)
{
  if (error == nullptr)
    return ::testing::AssertionFailure () << "no error";
  if (!error->matches (domain, code) || error->message () != message)
    return ::testing::AssertionFailure ()
           << "error is (" << g_quark_to_string (error->domain ()) << ", " << error->code ()
           << ", \"" << error->message () << "\")";
  return ::testing::AssertionSuccess ();
}

// Ends the test program when a step hangs, so that a deadlock fails within
// seconds rather than at CTest's timeout.
class Watchdog {
 public:
  explicit Watchdog (const char *what)
    : thread_ ([this, what] {
        if (done_.Wait ())
          return;
        std::fprintf (stderr, "watchdog: %s did not end within %lld s\n", what,
                      static_cast<long long> (kPatience.count ()));
        std::abort ();
      })
  {
  }
  ~Watchdog ()
  {
    done_.Open ();
    thread_.join ();
  }

 private:
  Latch done_;
  std::thread thread_;
};

// A thread that iterates a GMainContext of its own, as a UI thread would.
class ContextThread {
 public:
  ContextThread () : context_ (g_main_context_new ()), loop_ (g_main_loop_new (context_, FALSE))
  {
    thread_ = std::thread ([this] {
      g_main_context_push_thread_default (context_);
      g_main_loop_run (loop_);
      g_main_context_pop_thread_default (context_);
    });
    // Running once the loop dispatches.
    g_main_context_invoke (
      context_,
      [] (gpointer self) -> gboolean {
        static_cast<ContextThread *> (self)->running_ = true;
        return G_SOURCE_REMOVE;
      },
      this);
    Eventually ([&] { return running_.load (); });
  }

  ~ContextThread ()
  {
    g_main_loop_quit (loop_);
    g_main_context_wakeup (context_);
    thread_.join ();
    g_main_loop_unref (loop_);
    g_main_context_unref (context_);
  }

  GMainContext *context () const { return context_; }
  std::thread::id id () const { return thread_.get_id (); }

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::atomic<bool> running_{ false };
  std::thread thread_;
};

class CxxTest : public SimTest {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    // The application's name, which setup requests pass on.
    zs::list ();
  }

  void
  TearDown () override
  {
    list_a_storage_without_id = false;
    // Deliveries on the dispatch thread may still be ending theirs.  A
    // subscription ended from inside a callback of the library ends at a
    // later call, which such tests make themselves.
    EXPECT_TRUE (Eventually ([] { return zel_sim_n_subscriptions () == 0; }));
    SimTest::TearDown ();
  }

  // Lets the storage manager deliver what it holds.
  void
  Settle ()
  {
    switch (zel_sim_get_delivery ())
      {
      case ZEL_SIM_DELIVER_SYNC:
        break;
      case ZEL_SIM_DELIVER_QUEUED:
        zel_sim_dispatch (0);
        break;
      case ZEL_SIM_DELIVER_THREAD:
        zel_sim_flush ();
        break;
      }
  }

  std::string
  PathOf (const char *storage_id)
  {
    return std::string (g_getenv ("ZEL_STORAGE_SIM_ROOT")) + "/" + storage_id + "/zel-test-app";
  }
};

class CxxDeliveryTest : public CxxTest, public ::testing::WithParamInterface<ZelSimDelivery> {
 protected:
  void
  SetUp () override
  {
    CxxTest::SetUp ();
    zel_sim_set_delivery (GetParam ());
  }
};

INSTANTIATE_TEST_SUITE_P (Cxx, CxxDeliveryTest, DeliveryModes (), CaseName ());

// --- Errors ---------------------------------------------------------------

TEST_F (CxxTest, FailuresThrowOrComeBackAsResults)
{
  zel_sim_fail_next (ZEL_SIM_OP_INIT, 2);
  EXPECT_TRUE (IsError (zs::try_list ().error (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_FAILED,
                        kListInitFailed));
  try
    {
      zs::list ();
      ADD_FAILURE () << "list() did not throw";
    }
  catch (const zs::Error &e)
    {
      EXPECT_TRUE (IsError (&e, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_FAILED, kListInitFailed));
      EXPECT_STREQ (e.what (), kListInitFailed);
    }

  EXPECT_TRUE (IsError (zs::Subscription::try_subscribe ("nope", NoEvent).error (), ZEL_SIM_ERROR,
                        ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"nope\""));
  EXPECT_THROW (zs::Subscription ("nope", NoEvent), zs::Error);

  zs::Subscription first ("internal", NoEvent);
  EXPECT_TRUE (IsError (zs::Subscription::try_subscribe ("internal", NoEvent).error (),
                        ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED,
                        kAlreadySubscribed));
  EXPECT_EQ (first.status (ZEL_STORAGE_STATUS_EVENT_0), 1u);

  zs::Subscription empty;
  EXPECT_TRUE (IsError (empty.try_status (ZEL_STORAGE_STATUS_EVENT_0).error (), ZEL_STORAGE_ERROR,
                        ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument));
  EXPECT_TRUE (IsError (first.try_status (static_cast<ZELStorageStatusEventId> (4)).error (),
                        ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT,
                        kInvalidEventId));
  // The error hands on to C code as a GError of its own.
  ErrorPtr copy (zs::Error (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY, "busy").to_gerror ());
  EXPECT_TRUE (IsZelError (copy.get (), ZEL_STORAGE_ERROR_BUSY, "busy"));
}

// A listing that comes with an error: the non-throwing form keeps both.
TEST_F (CxxTest, ListingWithoutApplicationNameKeepsTheList)
{
  // Put back for the tests after this one, when they run in one process.
  struct Restore {
    StrPtr dir{ g_strdup (g_getenv ("ZEL_PACKAGE_DIR")) };
    ~Restore ()
    {
      if (dir)
        g_setenv ("ZEL_PACKAGE_DIR", dir.get (), TRUE);
      else
        g_unsetenv ("ZEL_PACKAGE_DIR");
    }
  } restore;
  g_setenv ("ZEL_PACKAGE_DIR", "/nonexistent", TRUE);
  zs::Result<std::vector<std::string>> listing = zs::try_list ();
  ASSERT_TRUE (listing.has_value ());
  EXPECT_EQ (listing.value (), (std::vector<std::string>{ "internal", "removable" }));
  EXPECT_TRUE (IsError (listing.error (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT,
                        kNoAppName));
  EXPECT_THROW (zs::list (), zs::Error);
}

// A storage listed without an id cannot be subscribed: it is left out,
// where copying it would throw from a form that promises not to.
TEST_F (CxxTest, ListingLeavesOutAStorageWithoutAnId)
{
  list_a_storage_without_id = true;
  zs::Result<std::vector<std::string>> listing = zs::try_list ();
  EXPECT_TRUE (listing.ok ());
  ASSERT_TRUE (listing.has_value ());
  EXPECT_EQ (listing.value (), (std::vector<std::string>{ "internal", "removable" }));
  EXPECT_EQ (zs::list (), (std::vector<std::string>{ "internal", "removable" }));
}

TEST_F (CxxTest, HandlerThatThrowsAbortsWithItsMessage)
{
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  EXPECT_DEATH (
    {
      zs::Subscription sub ("internal", [] (const zs::Event &) { throw std::runtime_error ("boom"); });
      zel_sim_emit ("internal");
    },
    "a handler threw: boom");
}

// --- Subscriptions ---------------------------------------------------------

TEST_P (CxxDeliveryTest, EventsCarryTheirStatusUntilDestroyed)
{
  std::mutex mutex;
  std::vector<zs::Event> events;
  {
    zs::Subscription sub ("removable", [&] (const zs::Event &event) {
      std::lock_guard<std::mutex> hold (mutex);
      events.push_back (event);
    });
    EXPECT_NE (sub.id (), 0u);
    const ZelSimFlags flags = { 0, 0, 7, 0, 1 };
    zel_sim_change ("removable", &flags);
    Settle ();
    EXPECT_EQ (sub.status (ZEL_STORAGE_STATUS_EVENT_3), 7u);
  }
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
  EXPECT_EQ (zel_sim_emit ("removable"), 0u);

  std::lock_guard<std::mutex> hold (mutex);
  ASSERT_EQ (events.size (), 1u);
  EXPECT_EQ (events[0].storage_id, "removable");
  ASSERT_TRUE (events[0].status.has_value ());
  EXPECT_EQ (*events[0].status, (StatusWords{ 1, 1, 0, 7 }));
}

// The library refuses to end a subscription while a handler runs within
// its callback, event and setup handlers alike.  Destroyed from there, the
// subscription neither waits for itself nor retries there (which would
// never end), and nothing leaks: it ends at the next call.
TEST_P (CxxDeliveryTest, DestroyedFromItsOwnHandler)
{
  Watchdog watchdog ("a subscription destroyed from its own handler");
  enum class From { event, setup };
  for (From from : { From::event, From::setup })
    {
      SCOPED_TRACE (from == From::event ? "event handler" : "setup handler");
      std::optional<zs::Subscription> sub;
      std::atomic<int> calls{ 0 };
      auto marker = std::make_shared<int> (0);
      const std::weak_ptr<int> handler_state = marker;
      if (from == From::event)
        {
          sub.emplace ("internal", [&calls, &sub, marker] (const zs::Event &) {
            calls++;
            sub.reset ();
          });
          marker.reset ();
          zel_sim_emit ("internal");
          zel_sim_emit ("internal");  // held with the first in queued mode
        }
      else
        {
          sub.emplace ("internal", NoEvent);
          sub->setup ([&calls, &sub, marker] (zs::Result<zs::Storage> storage) {
            EXPECT_TRUE (storage.has_value ());
            calls++;
            sub.reset ();
          });
          marker.reset ();
        }
      Settle ();
      EXPECT_EQ (calls, 1);
      // The next call ends it: the storage can be subscribed again at once.
      EXPECT_TRUE (zs::Subscription::try_subscribe ("internal", NoEvent).ok ());
      EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
      // The handler and what it holds go once the subscription has ended.
      EXPECT_TRUE (Eventually ([&] { return handler_state.expired (); }));
    }
}

// Delivered in a context that this thread owns, the handler runs at once,
// inside the library's callback, where the library refuses to end the
// subscription; the end is then owed to the context, which this thread
// has not iterated yet when it subscribes to the storage again.
TEST_P (CxxDeliveryTest, DestroyedFromItsHandlerInThisThreadsContext)
{
  Watchdog watchdog ("a subscription destroyed from its handler in this thread's context");
  GMainContext *context = g_main_context_new ();
  ASSERT_TRUE (g_main_context_acquire (context));
  for (bool from_setup : { false, true })
    {
      SCOPED_TRACE (from_setup ? "setup handler" : "event handler");
      std::optional<zs::Subscription> sub;
      int calls = 0;
      if (from_setup)
        {
          sub.emplace ("internal", NoEvent, zs::Delivery::in (context));
          sub->setup ([&] (zs::Result<zs::Storage>) {
            calls++;
            sub.reset ();
          });
        }
      else
        {
          sub.emplace ("internal", [&] (const zs::Event &) {
            calls++;
            sub.reset ();
          }, zs::Delivery::in (context));
          zel_sim_emit ("internal");
        }
      Settle ();
      // From the storage manager's thread the handler is queued here.
      EXPECT_TRUE (Eventually ([&] {
        g_main_context_iteration (context, FALSE);
        return calls == 1;
      }));
      zs::Result<zs::Subscription> again
        = zs::Subscription::try_subscribe ("internal", NoEvent, zs::Delivery::in (context));
      EXPECT_EQ (again.error (), nullptr) << again.error ()->message ();
    }
  g_main_context_release (context);
  g_main_context_unref (context);
}

// Its event and setup handlers run within the library's callbacks, where
// the library refuses to end the subscription; the refusal is reported.
TEST_P (CxxDeliveryTest, UnsubscribeFromItsOwnHandlerIsRefusedAsBusy)
{
  for (bool from_setup : { false, true })
    {
      SCOPED_TRACE (from_setup ? "setup handler" : "event handler");
      zs::Subscription sub;
      std::optional<zs::Result<void>> outcome;
      auto unsubscribe = [&] { outcome = sub.try_unsubscribe (); };
      if (from_setup)
        {
          sub = zs::Subscription ("internal", NoEvent);
          sub.setup ([&] (zs::Result<zs::Storage>) { unsubscribe (); });
        }
      else
        {
          sub = zs::Subscription ("internal", [&] (const zs::Event &) { unsubscribe (); });
          zel_sim_emit ("internal");
        }
      Settle ();
      ASSERT_TRUE (outcome.has_value ());
      EXPECT_TRUE (IsError (outcome->error (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY,
                            kEventRunning));
      EXPECT_TRUE (sub);
      sub.unsubscribe ();
      EXPECT_FALSE (sub);
      EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
    }
}

// --- Setup and release -----------------------------------------------------

TEST_P (CxxDeliveryTest, SetUpStorageReleasesWhenDestroyed)
{
  zs::Subscription sub ("internal", NoEvent);
  std::optional<zs::Storage> storage;
  sub.setup ([&] (zs::Result<zs::Storage> result) { storage.emplace (std::move (result).value ()); });
  Settle ();
  ASSERT_TRUE (storage.has_value ());
  EXPECT_EQ (storage->path (), PathOf ("internal"));
  EXPECT_EQ (storage->storage_id (), "internal");
  EXPECT_EQ (storage->type (), ZEL_STORAGE_TYPE_0);

  storage.reset ();
  Settle ();
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
  // Released: the storage may be set up again.
  EXPECT_TRUE (sub.try_setup ({}));
  Settle ();
}

TEST_P (CxxDeliveryTest, ReleaseHandlerReceivesTheOutcome)
{
  struct Case {
    bool fail;
  };
  for (Case c : { Case{ false }, Case{ true } })
    {
      SCOPED_TRACE (c.fail ? "failing release" : "release");
      const guint releases = zel_sim_calls (ZEL_SIM_OP_RELEASE);
      zs::Subscription sub ("removable", NoEvent);
      std::optional<zs::Storage> storage;
      sub.setup ([&] (zs::Result<zs::Storage> result) { storage.emplace (std::move (result).value ()); });
      Settle ();
      ASSERT_TRUE (storage.has_value ());

      if (c.fail)
        zel_sim_fail_next_release_completion (
          g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_IO, "Still in use"));
      std::optional<zs::Result<void>> outcome;
      storage->release ([&] (zs::Result<void> r) { outcome = std::move (r); });
      EXPECT_FALSE (*storage);
      Settle ();
      ASSERT_TRUE (outcome.has_value ());
      if (c.fail)
        EXPECT_TRUE (IsError (outcome->error (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_IO, "Still in use"));
      else
        EXPECT_TRUE (outcome->ok ());
      // The emptied object does not release again.
      storage.reset ();
      Settle ();
      EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), releases + 1);
    }
}

TEST_P (CxxDeliveryTest, StorageOutlivingItsSubscriptionIsInert)
{
  std::optional<zs::Subscription> sub;
  sub.emplace ("internal", NoEvent);
  std::optional<zs::Storage> storage;
  sub->setup ([&] (zs::Result<zs::Storage> result) { storage.emplace (std::move (result).value ()); });
  Settle ();
  ASSERT_TRUE (storage.has_value ());

  sub.reset ();
  EXPECT_TRUE (IsError (storage->try_path ().error (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_SETUP,
                        kNotFound));
  EXPECT_THROW (storage->release (), zs::Error);
  storage.reset ();
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 0u);
}

// A setup still under way when its subscription ends completes with "Storage
// not found"; the handler is kept until then and freed after.
TEST_F (CxxTest, SetupCompletingAfterTheSubscriptionEndedGetsStorageNotFound)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  auto marker = std::make_shared<int> (0);
  std::optional<zs::Result<zs::Storage>> delivered;
  {
    zs::Subscription sub ("internal", NoEvent);
    sub.setup ([&delivered, marker] (zs::Result<zs::Storage> result) {
      delivered.emplace (std::move (result));
    });
  }
  EXPECT_EQ (marker.use_count (), 2);  // the handler is still kept
  zel_sim_dispatch (0);
  ASSERT_TRUE (delivered.has_value ());
  EXPECT_FALSE (delivered->has_value ());
  EXPECT_TRUE (IsError (delivered->error (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_SETUP,
                        kNotFound));
  EXPECT_EQ (marker.use_count (), 1);
}

// A release still under way when its subscription ends is cancelled and
// never completes; its handler must not stay behind.
TEST_F (CxxTest, ReleasePendingWhenTheSubscriptionEndsIsDropped)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  auto marker = std::make_shared<int> (0);
  bool called = false;
  {
    zs::Subscription sub ("internal", NoEvent);
    std::optional<zs::Storage> storage;
    sub.setup ([&] (zs::Result<zs::Storage> result) { storage.emplace (std::move (result).value ()); });
    zel_sim_dispatch (0);
    ASSERT_TRUE (storage.has_value ());
    storage->release ([&called, marker] (zs::Result<void>) { called = true; });
  }
  zel_sim_dispatch (0);
  EXPECT_FALSE (called);
  EXPECT_EQ (marker.use_count (), 1);
}

// --- Delivery in a chosen main context ------------------------------------

TEST_F (CxxTest, HandlersRunInTheChosenContext)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  ContextThread ui;
  const zs::Delivery on_ui = zs::Delivery::in (ui.context ());

  std::atomic<bool> event_seen{ false }, setup_seen{ false }, release_seen{ false };
  std::thread::id event_thread, setup_thread, release_thread;
  std::optional<zs::Storage> storage;
  zs::Subscription sub (
    "internal",
    [&] (const zs::Event &event) {
      EXPECT_EQ (*event.status, (StatusWords{ 1, 0, 1, 0 }));
      event_thread = std::this_thread::get_id ();
      event_seen = true;
    },
    on_ui);
  zel_sim_emit ("internal");
  sub.setup (
    [&] (zs::Result<zs::Storage> result) {
      setup_thread = std::this_thread::get_id ();
      result.value ().release (
        [&] (zs::Result<void> outcome) {
          EXPECT_TRUE (outcome.ok ());
          release_thread = std::this_thread::get_id ();
          release_seen = true;
        },
        on_ui);
      setup_seen = true;
    },
    on_ui);
  ASSERT_TRUE (Eventually ([&] { return event_seen && setup_seen && release_seen; }));
  EXPECT_EQ (event_thread, ui.id ());
  EXPECT_EQ (setup_thread, ui.id ());
  EXPECT_EQ (release_thread, ui.id ());
}

// Delivery::in (nullptr) queues to the global default context, which
// nobody iterates here: its handlers must wait for the thread that does,
// not run on the storage manager's thread because the context is free.  A
// setup handler without a delivery of its own runs where its subscription
// delivers; the storage manager's thread can be asked for by name.
TEST_F (CxxTest, DefaultContextHandlersRunOnlyWhereItIsIterated)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  const std::thread::id main_thread = std::this_thread::get_id ();
  std::atomic<int> here{ 0 }, elsewhere{ 0 };
  auto count = [&] { (std::this_thread::get_id () == main_thread ? here : elsewhere)++; };

  zs::Subscription sub ("internal", [&] (const zs::Event &) { count (); }, zs::Delivery::in (nullptr));
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; i++)
    zel_sim_emit ("internal");
  std::optional<zs::Storage> storage;
  sub.setup ([&] (zs::Result<zs::Storage> result) {
    count ();
    storage.emplace (std::move (result).value ());
  });
  zel_sim_flush ();
  EXPECT_EQ (here + elsewhere, 0);

  ASSERT_TRUE (Eventually ([&] {
    while (g_main_context_iteration (nullptr, FALSE))
      ;
    return here == kEvents + 1;
  }));
  EXPECT_EQ (elsewhere, 0);

  std::atomic<bool> released{ false };
  std::thread::id release_thread;
  storage->release (
    [&] (zs::Result<void> outcome) {
      EXPECT_TRUE (outcome.ok ());
      release_thread = std::this_thread::get_id ();
      released = true;
    },
    zs::Delivery::on_storage_manager_thread ());
  zel_sim_flush ();
  EXPECT_TRUE (released);
  EXPECT_NE (release_thread, main_thread);
}

// What is queued to a context must not keep that context alive: dropped by
// its owner without being iterated, it is finalised, and the handlers
// queued to it go with what they hold, a set-up storage (released, so that
// it can be set up again) and a subscription's handler among them.
TEST_F (CxxTest, ContextDroppedUnusedDropsWhatWasQueued)
{
  GMainContext *context = g_main_context_new ();
  auto setup_marker = std::make_shared<int> (0);
  auto event_marker = std::make_shared<int> (0);
  const std::weak_ptr<int> setup_handler = setup_marker, event_handler = event_marker;

  zs::Subscription sub ("internal", NoEvent);
  sub.setup ([marker = std::move (setup_marker)] (zs::Result<zs::Storage>) {
    ADD_FAILURE () << "ran in a context nobody iterates";
  }, zs::Delivery::in (context));
  {
    zs::Subscription queued ("removable", [marker = std::move (event_marker)] (const zs::Event &) {
      ADD_FAILURE () << "ran in a context nobody iterates";
    }, zs::Delivery::in (context));
    zel_sim_emit ("removable");
  }
  EXPECT_TRUE (IsError (sub.try_setup ({}).error (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_SETUP,
                        kAlreadySetUp));

  g_main_context_unref (context);
  EXPECT_TRUE (setup_handler.expired ());
  EXPECT_TRUE (event_handler.expired ());
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
  EXPECT_TRUE (sub.try_setup ({}).ok ());
}

// Events already queued to the context when the subscription ends are not
// handed to the handler.
TEST_F (CxxTest, EventsQueuedInTheContextAfterDestructionAreDropped)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  GMainContext *context = g_main_context_new ();
  int calls = 0;
  {
    zs::Subscription sub ("internal", [&] (const zs::Event &) { calls++; }, zs::Delivery::in (context));
    zel_sim_emit ("internal");
    zel_sim_flush ();
  }
  while (g_main_context_iteration (context, FALSE))
    ;
  EXPECT_EQ (calls, 0);
  g_main_context_unref (context);
}

// --- Threads ---------------------------------------------------------------

// A setup completed inside its request runs its handler under the
// library's lock.  Destroying there a subscription whose handler runs on
// another thread, and waits for that lock, must not wait for the handler:
// it is ended at the next call instead.
TEST_F (CxxTest, DestroyedUnderTheLibraryLockWhileItsHandlerRunsElsewhere)
{
  Watchdog watchdog ("destroying a subscription under the library's lock");
  Latch started, proceed;
  std::optional<zs::Subscription> watched;
  watched.emplace ("removable", [&] (const zs::Event &) {
    started.Open ();
    proceed.Wait ();
    (void) zel_storage_get_status ("removable", ZEL_STORAGE_STATUS_EVENT_0, nullptr);
  });
  std::thread emitter ([] { zel_sim_emit ("removable"); });
  ASSERT_TRUE (started.Wait ());

  zs::Subscription sub ("internal", NoEvent);
  bool destroyed = false;
  sub.setup ([&] (zs::Result<zs::Storage>) {
    proceed.Open ();
    watched.reset ();
    destroyed = true;
  });
  emitter.join ();
  EXPECT_TRUE (destroyed);
  EXPECT_EQ (zel_sim_n_subscriptions (), 2u);
  EXPECT_TRUE (zs::Subscription::try_subscribe ("removable", NoEvent).ok ());
  EXPECT_EQ (zel_sim_n_subscriptions (), 1u);
}

// One failed unsubscription must not lock its storage out: it is retried
// in the subscription's context while that is iterated, else (also once
// that context is dropped) at the next call into the interface.
TEST_F (CxxTest, FailedUnsubscriptionIsRetried)
{
  ContextThread ui;
  enum class Where { storage_manager_thread, iterated_context, dropped_context };
  struct Case {
    const char *name;
    Where where;
  };
  for (Case c : { Case{ "storage manager's thread", Where::storage_manager_thread },
                  Case{ "iterated context", Where::iterated_context },
                  Case{ "dropped context", Where::dropped_context } })
    {
      SCOPED_TRACE (c.name);
      GMainContext *unused = g_main_context_new ();
      zs::Delivery delivery;
      if (c.where == Where::iterated_context)
        delivery = zs::Delivery::in (ui.context ());
      else if (c.where == Where::dropped_context)
        delivery = zs::Delivery::in (unused);
      zel_sim_fail_next (ZEL_SIM_OP_UNSUBSCRIBE, 1);
      {
        zs::Subscription sub ("internal", NoEvent, std::move (delivery));
      }
      g_main_context_unref (unused);
      if (c.where == Where::iterated_context)
        EXPECT_TRUE (Eventually ([] { return zel_sim_n_subscriptions () == 0; }));
      else
        EXPECT_EQ (zel_sim_n_subscriptions (), 1u);

      EXPECT_TRUE (zs::Subscription::try_subscribe ("internal", NoEvent).ok ());
      EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
    }
}

// Subscriptions made and destroyed on several threads while events and
// completions arrive on the storage manager's: once a destructor returns,
// its handler does not run.  Run under ThreadSanitizer too.
TEST_F (CxxTest, DestructionRacesWithDeliveries)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  zel_sim_clear_storages ();
  const ZelSimFlags flags = { 1, 0, 0, 0, 0 };
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; i++)
    zel_sim_add_storage (("s" + std::to_string (i)).c_str (), 0, &flags, nullptr);
  ContextThread ui;

  std::atomic<bool> stop{ false };
  std::thread emitter ([&] {
    while (!stop)
      {
        for (int i = 0; i < kThreads; i++)
          zel_sim_emit (("s" + std::to_string (i)).c_str ());
        std::this_thread::sleep_for (std::chrono::microseconds (100));
      }
  });

  std::atomic<int> late_calls{ 0 };
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back ([&, t] {
      const std::string id = "s" + std::to_string (t);
      // Half the threads take their handlers in the UI thread's context.
      zs::Delivery delivery = t % 2 == 0 ? zs::Delivery () : zs::Delivery::in (ui.context ());
      for (int round = 0; round < 100; round++)
        {
          auto ended = std::make_shared<std::atomic<bool>> (false);
          zs::Result<zs::Subscription> sub = zs::Subscription::try_subscribe (
            id,
            [ended, &late_calls] (const zs::Event &) {
              if (*ended)
                late_calls++;
            },
            delivery);
          ASSERT_TRUE (sub.ok ()) << sub.error ()->message ();
          // Set up and dropped at once: released by the Storage's destructor,
          // or cut short by the unsubscription.
          (void) sub.value ().try_setup ({}, delivery);
          std::this_thread::yield ();
          sub.value () = zs::Subscription ();
          *ended = true;
        }
    });
  for (std::thread &worker : workers)
    worker.join ();
  stop = true;
  emitter.join ();
  zel_sim_flush ();
  EXPECT_EQ (late_calls, 0);
}

// --- Monitor: storages that come and go ------------------------------------

// What a Monitor's handler was told, "+ID" or "-ID", in order.
using Changes = std::vector<std::string>;

// Iterates @context until @done, for 20 s at most.
template <typename F>
bool
IterateUntil (GMainContext *context, F done)
{
  return Eventually ([&] {
    while (g_main_context_iteration (context, FALSE))
      ;
    return done ();
  });
}

TEST_F (CxxTest, MonitorReportsStoragesThatComeAndGoInItsOwnContext)
{
  GMainContext *context = g_main_context_new ();
  Changes seen;
  std::atomic<int> elsewhere{ 0 };
  const std::thread::id main_thread = std::this_thread::get_id ();
  guint listings = 0;
  {
    zs::Monitor monitor (
      [&] (const zs::Change &change) {
        elsewhere += std::this_thread::get_id () != main_thread;
        seen.push_back ((change.added ? "+" : "-") + change.storage_id);
      },
      zs::Delivery::in (context), std::chrono::milliseconds (10));
    guint before = zel_sim_calls (ZEL_SIM_OP_GET_ALL);
    // Nothing happens until the context is iterated: the timer is there.
    EXPECT_TRUE (seen.empty ());
    ASSERT_TRUE (IterateUntil (context, [&] { return seen.size () == 2; }));
    ASSERT_TRUE (zel_sim_add_storage ("card", 1, nullptr, nullptr));
    ASSERT_TRUE (IterateUntil (context, [&] { return seen.size () == 3; }));
    ASSERT_TRUE (zel_sim_remove_storage ("card"));
    ASSERT_TRUE (IterateUntil (context, [&] { return seen.size () == 4; }));
    EXPECT_GT (zel_sim_calls (ZEL_SIM_OP_GET_ALL), before);
    listings = zel_sim_calls (ZEL_SIM_OP_GET_ALL);
  }
  EXPECT_EQ (seen, (Changes{ "+internal", "+removable", "+card", "-card" }));
  EXPECT_EQ (elsewhere, 0);
  // Destroyed, it lists no more.
  ASSERT_TRUE (zel_sim_add_storage ("stick", 1, nullptr, nullptr));
  while (g_main_context_iteration (context, FALSE))
    ;
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET_ALL), listings);
  EXPECT_EQ (seen.size (), 4u);
  g_main_context_unref (context);
}

TEST_F (CxxTest, AMonitorDestroyedByItsHandlerCallsItNoMore)
{
  GMainContext *context = g_main_context_new ();
  Changes seen;
  std::optional<zs::Monitor> monitor;
  monitor.emplace (
    [&] (const zs::Change &change) {
      seen.push_back (change.storage_id);
      monitor.reset ();
    },
    zs::Delivery::in (context));
  ASSERT_TRUE (IterateUntil (context, [&] { return !monitor.has_value (); }));
  while (g_main_context_iteration (context, FALSE))
    ;
  // The first listing found two storages; the second was not reported.
  EXPECT_EQ (seen, Changes{ "internal" });
  g_main_context_unref (context);
}

}  // namespace
