// Stress: threads run random subscribe, unsubscribe, status, setup,
// release and list calls over a few storages while the simulator delivers
// in ways drawn from a seed, on its own threads too, and injects faults.
// Every callback is checked as it arrives, every error against what the
// library documents, and at the end nothing may be left behind.
//
// The ordinary run is small.  For a long one, set the size and the seed:
//
//   ZEL_STRESS_OPS=2000000 ZEL_STRESS_SEED=12345 ZEL_STRESS_THREADS=8
//   ZEL_STRESS_FAULTS=0.05 tests/stress_test   (all on one line)
//
// The figures (operations, threads, deliveries, faults, seed) are printed;
// a failure prints the seed to run again with.
#include "sim_fixture.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zel_test {
namespace {


// The storages the threads work on; the last one does not exist.
const char *const kIds[] = { "internal", "removable", "media", "cache", "missing" };
constexpr int kKnownIds = 4;
constexpr int kAllIds = 5;

guint64
EnvNumber (const char *name, guint64 fallback)
{
  const char *value = g_getenv (name);
  return value != nullptr && *value != '\0' ? g_ascii_strtoull (value, nullptr, 0) : fallback;
}

gdouble
EnvProbability (const char *name, gdouble fallback)
{
  const char *value = g_getenv (name);
  return value != nullptr && *value != '\0' ? g_ascii_strtod (value, nullptr) : fallback;
}

// Which call an error came from, for the codes and messages it may carry.
enum class Origin { list, subscribe, unsubscribe, status, setup, setup_cb, release, release_cb, path };

struct Allowed {
  int code;
  const char *message;
};

// The library's own errors that each call can report when its arguments are
// valid; anything else from the library is a fault.
const std::map<Origin, std::vector<Allowed>> kAllowed = {
  { Origin::list, { { ZEL_STORAGE_ERROR_FAILED, kListInitFailed } } },
  { Origin::subscribe, { { ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED, kAlreadySubscribed },
                         { ZEL_STORAGE_ERROR_FAILED, kInitFailed } } },
  { Origin::unsubscribe, { { ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kUnknownSubscription },
                           { ZEL_STORAGE_ERROR_BUSY, kEventRunning },
                           { ZEL_STORAGE_ERROR_BUSY, kReleaseRunning } } },
  { Origin::status, { { ZEL_STORAGE_ERROR_FAILED, kStatusFailed } } },
  { Origin::setup, { { ZEL_STORAGE_ERROR_FAILED, kSetupFailed },
                     { ZEL_STORAGE_ERROR_SETUP, kAlreadySetUp } } },
  { Origin::setup_cb, { { ZEL_STORAGE_ERROR_SETUP, kNotFound } } },
  { Origin::release, { { ZEL_STORAGE_ERROR_FAILED, kReleaseInProgress } } },
  { Origin::release_cb, {} },
  { Origin::path, {} },
};

// Which calls pass the storage manager's errors on.
bool
ReachesStorageManager (Origin origin)
{
  return origin != Origin::status && origin != Origin::path;
}

constexpr guint32 kMagic = 0x5a454c53;

// One subscription, as the application knows it.  Its address is the
// subscription callback's user data.
struct Subscription {
  guint32 magic = kMagic;
  std::string storage_id;
  guint id = 0;        // set when zel_storage_subscribe() has returned it
  bool ended = false;  // the call that ended it has returned
};

enum class Kind { setup, release };

// One setup or release request; its address is the callback's user data.
struct TrackedRequest {
  guint32 magic = kMagic;
  Kind kind;
  std::string storage_id;
  Subscription *subscription = nullptr;  // current when the request was made
  int callbacks = 0;
  bool returned = false;
  bool accepted = false;
};

class StressTest : public SimTest {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    run_ = this;
    for (int i = 2; i < kKnownIds; i++)
      ASSERT_TRUE (zel_sim_add_storage (kIds[i], i % 2, nullptr, nullptr));
  }

  void
  TearDown () override
  {
    run_ = nullptr;
    SimTest::TearDown ();
  }

  // --- Checks -----------------------------------------------------------

  void
  Violation (std::string what)
  {
    std::lock_guard<std::mutex> lock (track_);
    ViolationLocked (std::move (what));
  }

  // The first few are kept to be shown.  Caller holds track_.
  void
  ViolationLocked (std::string what)
  {
    violations_++;
    if (first_violations_.size () < 20)
      first_violations_.push_back (std::move (what));
  }

  // Checks and frees an error.
  void
  CheckError (Origin origin, GError *error)
  {
    if (error == nullptr)
      return;
    ErrorPtr owned (error);
    if (error->domain == ZEL_STORAGE_ERROR)
      {
        for (const Allowed &a : kAllowed.at (origin))
          if (error->code == a.code && g_strcmp0 (error->message, a.message) == 0)
            return;
      }
    else if (ReachesStorageManager (origin)
             && (error->domain == ZEL_SIM_ERROR
                 || g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)))
      {
        // The storage manager's own, as it made it.
        if (error->message != nullptr && *error->message != '\0')
          return;
      }
    Violation (std::string ("unexpected error from call ") + std::to_string (static_cast<int> (origin))
               + ": " + g_quark_to_string (error->domain) + " " + std::to_string (error->code) + " \""
               + (error->message != nullptr ? error->message : "") + "\"");
  }

  // --- Callbacks ----------------------------------------------------------

  static void
  OnEvent (const gchar *storage_id, gpointer user_data, GError *error)
  {
    StressTest *t = run_;
    auto *sub = static_cast<Subscription *> (user_data);
    guint id;
    {
      std::lock_guard<std::mutex> lock (t->track_);
      t->events_seen_++;
      if (sub == nullptr || sub->magic != kMagic || t->subs_set_.count (sub) == 0)
        {
          t->ViolationLocked ("subscription callback with foreign user data");
          return;
        }
      if (sub->ended)
        {
          t->ViolationLocked ("subscription callback after its unsubscription returned");
        }
      id = sub->id;
    }
    if (g_strcmp0 (storage_id, sub->storage_id.c_str ()) != 0)
      t->Violation ("subscription callback with another storage id");
    if (error != nullptr)
      {
        t->Violation ("subscription callback with an error");
        g_error_free (error);
      }
    // Once subscribed, the record stays while its callback runs.
    if (id != 0)
      {
        GError *status_error = nullptr;
        zel_storage_get_status (storage_id, ZEL_STORAGE_STATUS_EVENT_0, &status_error);
        if (status_error != nullptr)
          {
            t->Violation (std::string ("status from inside the subscription callback failed: ")
                          + status_error->message);
            g_error_free (status_error);
          }
      }
    std::lock_guard<std::mutex> lock (t->track_);
    if (sub->ended)
      {
        t->ViolationLocked ("subscription callback still running when its unsubscription returned");
      }
  }

  // Validates a request's user data and counts the callback; nullptr if it
  // is not one of ours.
  TrackedRequest *
  ArriveRequest (gpointer user_data, Kind kind)
  {
    auto *request = static_cast<TrackedRequest *> (user_data);
    std::lock_guard<std::mutex> lock (track_);
    callbacks_seen_++;
    if (request == nullptr || request->magic != kMagic || requests_set_.count (request) == 0
        || request->kind != kind)
      {
        ViolationLocked ("request callback with foreign user data");
        return nullptr;
      }
    if (++request->callbacks > 1)
      {
        ViolationLocked ("a request's callback came twice");
      }
    if (request->returned && !request->accepted)
      {
        ViolationLocked ("callback of a request that was refused");
      }
    return request;
  }

  static void
  OnSetup (ZELStorage *storage, gpointer user_data, GError *error)
  {
    StressTest *t = run_;
    TrackedRequest *request = t->ArriveRequest (user_data, Kind::setup);
    if ((storage == nullptr) == (error == nullptr))
      t->Violation ("setup callback without exactly one of handle and error");
    t->CheckError (Origin::setup_cb, error);
    if (request == nullptr || storage == nullptr)
      return;

    // Keep the handle for releases, unless its subscription has ended: then
    // it may be gone already.
    Lifetime &life = t->lifetime_.at (request->storage_id);
    {
      std::lock_guard<std::mutex> lock (t->track_);
      if (request->subscription == nullptr || request->subscription->ended)
        return;
      life.handle = storage;
      life.owner = request->subscription;
    }
    // The handle is the request's storage's.  It may only be read while no
    // unsubscription can run; never wait for that here, as this may run
    // inside a library call.
    if (life.mutex.try_lock_shared ())
      {
        bool still_owned;
        {
          std::lock_guard<std::mutex> lock (t->track_);
          still_owned = life.handle == storage;
        }
        if (still_owned)
          {
            StrPtr id (zel_storage_get_storage_id (storage, nullptr));
            if (g_strcmp0 (id.get (), request->storage_id.c_str ()) != 0)
              t->Violation ("setup callback with another storage's handle");
          }
        life.mutex.unlock_shared ();
      }
  }

  static void
  OnRelease (gpointer user_data, GError *error)
  {
    StressTest *t = run_;
    TrackedRequest *request = t->ArriveRequest (user_data, Kind::release);
    t->CheckError (Origin::release_cb, error);
    if (request == nullptr)
      return;
    std::lock_guard<std::mutex> lock (t->track_);
    if (request->subscription != nullptr && request->subscription->ended)
      {
        t->ViolationLocked ("release callback after its unsubscription returned");
      }
  }

  // --- Operations --------------------------------------------------------

  // What the test knows of one storage id: the handle of its latest
  // successful setup while its subscription lasts.  Calls that use the
  // handle hold the mutex shared; the unsubscription holds it exclusively,
  // so that no handle is used after its storage went.
  struct Lifetime {
    std::shared_mutex mutex;
    ZELStorage *handle = nullptr;
    Subscription *owner = nullptr;
  };

  Subscription *
  NewSubscription (const char *storage_id)
  {
    std::lock_guard<std::mutex> lock (track_);
    Subscription &sub = subs_.emplace_back ();
    sub.storage_id = storage_id;
    subs_set_.insert (&sub);
    return &sub;
  }

  TrackedRequest *
  NewRequest (Kind kind, const char *storage_id)
  {
    std::lock_guard<std::mutex> lock (track_);
    TrackedRequest &request = requests_.emplace_back ();
    request.kind = kind;
    request.storage_id = storage_id;
    auto live = live_by_id_.find (storage_id);
    request.subscription = live != live_by_id_.end () ? live->second : nullptr;
    requests_set_.insert (&request);
    return &request;
  }

  void
  Returned (TrackedRequest *request, bool accepted)
  {
    std::lock_guard<std::mutex> lock (track_);
    request->returned = true;
    request->accepted = accepted;
    if (!accepted && request->callbacks != 0)
      {
        ViolationLocked ("a refused request's callback ran");
      }
  }

  void
  DoSubscribe (const char *storage_id)
  {
    Subscription *sub = NewSubscription (storage_id);
    GError *error = nullptr;
    guint id = zel_storage_subscribe (storage_id, OnEvent, sub, &error);
    CheckError (Origin::subscribe, error);
    if ((id == 0) == (error == nullptr))
      Violation ("subscribe result and error disagree");
    std::lock_guard<std::mutex> lock (track_);
    if (id == 0)
      {
        // A failed subscription may have had an event inside the call, none
        // after it.
        sub->ended = true;
        return;
      }
    sub->id = id;
    live_.push_back (sub);
    live_by_id_[storage_id] = sub;
  }

  // Returns whether the subscription ended.
  bool
  DoUnsubscribe (Subscription *sub)
  {
    Lifetime &life = lifetime_.at (sub->storage_id);
    std::unique_lock<std::shared_mutex> exclusive (life.mutex);
    GError *error = nullptr;
    gboolean ended = zel_storage_unsubscribe (sub->id, &error);
    CheckError (Origin::unsubscribe, error);
    if (!ended != (error != nullptr))
      Violation ("unsubscribe result and error disagree");
    if (!ended)
      return false;
    std::lock_guard<std::mutex> lock (track_);
    sub->ended = true;
    for (auto it = live_.begin (); it != live_.end (); ++it)
      if (*it == sub)
        {
          live_.erase (it);
          break;
        }
    auto by_id = live_by_id_.find (sub->storage_id);
    if (by_id != live_by_id_.end () && by_id->second == sub)
      live_by_id_.erase (by_id);
    if (life.owner == sub)
      {
        life.handle = nullptr;
        life.owner = nullptr;
      }
    return true;
  }

  void
  DoStatus (const char *storage_id, int event)
  {
    GError *error = nullptr;
    zel_storage_get_status (storage_id, static_cast<ZELStorageStatusEventId> (event), &error);
    CheckError (Origin::status, error);
  }

  void
  DoSetup (const char *storage_id, bool with_callback)
  {
    TrackedRequest *request = NewRequest (Kind::setup, storage_id);
    GError *error = nullptr;
    gboolean accepted = zel_storage_setup_async (storage_id, with_callback ? OnSetup : nullptr,
                                                 request, &error);
    Requested (Origin::setup, request, accepted, error, with_callback);
  }

  // Checks what a setup or release request returned.
  void
  Requested (Origin origin, TrackedRequest *request, gboolean accepted, GError *error, bool with_callback)
  {
    CheckError (origin, error);
    if (!accepted != (error != nullptr))
      Violation (origin == Origin::setup ? "setup result and error disagree"
                                         : "release result and error disagree");
    if (with_callback)
      Returned (request, accepted);
    else
      {
        std::lock_guard<std::mutex> lock (track_);
        requests_set_.erase (request);  // no callback to check
      }
  }

  void
  DoRelease (const char *storage_id, bool with_callback)
  {
    Lifetime &life = lifetime_.at (storage_id);
    std::shared_lock<std::shared_mutex> shared (life.mutex);
    ZELStorage *handle;
    {
      std::lock_guard<std::mutex> lock (track_);
      handle = life.handle;
    }
    if (handle == nullptr)
      return;
    TrackedRequest *request = NewRequest (Kind::release, storage_id);
    GError *error = nullptr;
    gboolean accepted = zel_storage_release_async (handle, with_callback ? OnRelease : nullptr,
                                                   request, &error);
    Requested (Origin::release, request, accepted, error, with_callback);
  }

  void
  DoPath (const char *storage_id)
  {
    Lifetime &life = lifetime_.at (storage_id);
    std::shared_lock<std::shared_mutex> shared (life.mutex);
    ZELStorage *handle;
    {
      std::lock_guard<std::mutex> lock (track_);
      handle = life.handle;
    }
    if (handle == nullptr)
      return;
    GError *error = nullptr;
    StrPtr path (zel_storage_get_path (handle, &error));
    CheckError (Origin::path, error);
    if (zel_storage_get_type (handle, nullptr) == ZEL_STORAGE_TYPE_UNDEFINED)
      Violation ("a live handle answers no type");
  }

  void
  DoList ()
  {
    GError *error = nullptr;
    std::vector<std::string> ids = TakeStrings (zel_storage_list (&error));
    if (error == nullptr && ids.size () != kKnownIds)
      Violation ("listing without an error missed storages");
    CheckError (Origin::list, error);
  }

  Subscription *
  AnyLive (std::mt19937_64 &rng)
  {
    std::lock_guard<std::mutex> lock (track_);
    if (live_.empty ())
      return nullptr;
    return live_[rng () % live_.size ()];
  }

  void
  Worker (guint64 seed, guint64 ops)
  {
    std::mt19937_64 rng (seed);
    for (guint64 i = 0; i < ops; i++)
      {
        // "missing" now and then, so that the storage manager refuses too.
        const char *id = kIds[rng () % 8 == 0 ? kAllIds - 1 : rng () % kKnownIds];
        switch (rng () % 20)
          {
          case 0: case 1: case 2: case 3:
            DoSubscribe (id);
            break;
          case 4: case 5: case 6:
            if (Subscription *sub = AnyLive (rng))
              DoUnsubscribe (sub);
            break;
          case 7: case 8: case 9:
            DoStatus (id, static_cast<int> (rng () % 4));
            break;
          case 10: case 11: case 12:
            DoSetup (id, rng () % 8 != 0);
            break;
          case 13: case 14: case 15:
            DoRelease (id, rng () % 8 != 0);
            break;
          case 16: case 17:
            DoPath (id);
            break;
          default:
            DoList ();
            break;
          }
      }
  }

  // Status events from outside the library's calls, while the workers run.
  void
  Emitter (guint64 seed, const std::atomic<bool> &stop)
  {
    std::mt19937_64 rng (seed);
    while (!stop.load ())
      {
        const char *id = kIds[rng () % kKnownIds];
        if (rng () % 2 == 0)
          {
            ZelSimFlags flags = { guint32 (rng () % 2), guint32 (rng () % 2), guint32 (rng () % 3),
                                  guint32 (rng () % 2), guint32 (rng () % 3) };
            zel_sim_change (id, &flags);
          }
        else
          zel_sim_emit (id);
        // Paced, so that the deliveries do not pile up faster than the
        // delivery threads can run them.
        std::this_thread::sleep_for (std::chrono::microseconds (50));
      }
  }

  // Ends every subscription, retrying while a callback runs or the storage
  // manager fails.
  void
  UnsubscribeAll ()
  {
    for (int attempt = 0; attempt < 10000; attempt++)
      {
        std::vector<Subscription *> live;
        {
          std::lock_guard<std::mutex> lock (track_);
          live = live_;
        }
        if (live.empty ())
          return;
        for (Subscription *sub : live)
          DoUnsubscribe (sub);
        zel_sim_flush ();
      }
    ADD_FAILURE () << "subscriptions could not be ended";
  }

  static StressTest *run_;

  std::mutex track_;
  std::deque<Subscription> subs_;
  std::set<const Subscription *> subs_set_;
  std::deque<TrackedRequest> requests_;
  std::set<const TrackedRequest *> requests_set_;
  std::vector<Subscription *> live_;
  std::map<std::string, Subscription *> live_by_id_;
  std::map<std::string, Lifetime> lifetime_;
  guint64 events_seen_ = 0;
  guint64 callbacks_seen_ = 0;
  guint64 violations_ = 0;
  std::vector<std::string> first_violations_;
};

StressTest *StressTest::run_;

TEST_F (StressTest, RandomCallsFromManyThreadsUnderRandomDeliveryKeepEveryInvariant)
{
  const guint64 ops = EnvNumber ("ZEL_STRESS_OPS", 200000);
  const guint threads = static_cast<guint> (EnvNumber ("ZEL_STRESS_THREADS", 8));
  const gdouble faults = EnvProbability ("ZEL_STRESS_FAULTS", 0.05);
  guint64 seed = EnvNumber ("ZEL_STRESS_SEED", 0);
  ASSERT_GT (threads, 0u);

  // The lifetimes exist before the threads look them up.
  for (const char *id : kIds)
    lifetime_[id];

  zel_sim_set_event_on_subscribe (TRUE);
  zel_sim_set_random_delivery (seed, faults);
  seed = zel_sim_get_random_seed ();
  std::printf ("stress: seed %" G_GUINT64_FORMAT " (ZEL_STRESS_SEED=%" G_GUINT64_FORMAT
               " to run again), %" G_GUINT64_FORMAT " operations on %u threads, fault probability %g\n",
               seed, seed, ops, threads, faults);
  std::fflush (stdout);
  ::testing::Test::RecordProperty ("seed", std::to_string (seed));

  const gint64 start = g_get_monotonic_time ();
  std::atomic<bool> stop (false);
  std::thread emitter ([&] { Emitter (seed ^ 0xe11e, stop); });
  std::vector<std::thread> workers;
  for (guint i = 0; i < threads; i++)
    {
      guint64 share = ops / threads + (i < ops % threads ? 1 : 0);
      workers.emplace_back ([this, seed, i, share] { Worker (seed + 1 + i, share); });
    }
  for (std::thread &w : workers)
    w.join ();
  stop = true;
  emitter.join ();

  UnsubscribeAll ();
  zel_sim_flush ();
  // A failed storage_subscribe leaves the client initialised, also with an
  // empty registry, until an unsubscription empties the registry again; one
  // more subscription ends that.  Anything deeper is a leak.
  const gint depth_left = zel_sim_init_depth ();
  EXPECT_LE (depth_left, 1) << "seed " << seed;
  if (depth_left != 0)
    {
      for (int attempt = 0; attempt < 1000 && live_.empty (); attempt++)
        DoSubscribe (kIds[0]);
      UnsubscribeAll ();
      zel_sim_flush ();
    }
  const gdouble seconds = (g_get_monotonic_time () - start) / 1e6;

  ZelSimStats stats;
  zel_sim_get_stats (&stats);
  std::printf ("stress: %.2f s; delivered %" G_GUINT64_FORMAT " events and %" G_GUINT64_FORMAT
               " completions (%" G_GUINT64_FORMAT " dropped); %" G_GUINT64_FORMAT
               " faults injected; ways: %" G_GUINT64_FORMAT " sync, %" G_GUINT64_FORMAT
               " dispatch thread, %" G_GUINT64_FORMAT " pool, %" G_GUINT64_FORMAT " held back\n",
               seconds, stats.events_delivered, stats.completions_delivered, stats.dropped,
               stats.faults_injected, stats.sync, stats.dispatched, stats.pooled, stats.held);
  std::printf ("stress: the application saw %" G_GUINT64_FORMAT " events and %" G_GUINT64_FORMAT
               " completions; %zu subscriptions, %zu requests made; client %s initialised at the end\n",
               events_seen_, callbacks_seen_, subs_.size (), requests_.size (),
               depth_left != 0 ? "left" : "not left");

  {
    std::lock_guard<std::mutex> lock (track_);
    for (const TrackedRequest &request : requests_)
      {
        if (requests_set_.count (&request) == 0)
          continue;  // made without a callback
        if (!request.accepted && request.callbacks != 0)
          ADD_FAILURE () << "a refused request got a callback";
        // A setup always completes; a release may be dropped once its
        // subscription ended or it was cancelled.
        if (request.kind == Kind::setup && request.accepted && request.callbacks != 1)
          {
            ViolationLocked ("an accepted setup got " + std::to_string (request.callbacks)
                                           + " callbacks");
          }
      }
  }
  EXPECT_EQ (violations_, 0u) << "seed " << seed;
  for (const std::string &v : first_violations_)
    ADD_FAILURE () << v << " (seed " << seed << ")";

  // Nothing is left: no record, no initialisation, no info, no request.
  for (const char *id : kIds)
    {
      GError *error = nullptr;
      EXPECT_FALSE (zel_storage_get_status (id, ZEL_STORAGE_STATUS_EVENT_0, &error));
      EXPECT_TRUE (IsZelError (error, ZEL_STORAGE_ERROR_FAILED, kStatusFailed)) << id;
      g_clear_error (&error);
    }
  EXPECT_EQ (zel_sim_init_depth (), 0) << "seed " << seed;
  EXPECT_EQ (zel_sim_live_infos (), 0u) << "seed " << seed;
  EXPECT_EQ (zel_sim_pending_requests (), 0u) << "seed " << seed;
  EXPECT_GT (stats.events_delivered, 0u);
  EXPECT_GT (stats.completions_delivered, 0u);
}

}  // namespace
}  // namespace zel_test
