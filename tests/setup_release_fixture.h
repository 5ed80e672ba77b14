// What the setup and release tests share: the fixed messages, logs of what
// the application's callbacks were called with, and a fixture with one
// storage, "disk", and helpers to request setups and releases.
#ifndef ZEL_TESTS_SETUP_RELEASE_FIXTURE_H
#define ZEL_TESTS_SETUP_RELEASE_FIXTURE_H

#include "sim_fixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace zel_test {

constexpr char kInvalidArgument[] = "Invalid argument";
constexpr char kSetupFailed[] = "Failed to setup storage";
constexpr char kAlreadySetUp[] = "Storage already setup for use.";
constexpr char kNotFound[] = "Storage not found";
constexpr char kReleaseInProgress[] = "Releasing storage is already in progress";
constexpr char kReleaseRunning[] = "Failed to unsubscribe, release of storage in progress.";
constexpr char kEventRunning[] = "Failed to unsubscribe, subscribe action in progress.";
// The name in the tests' package.conf.
constexpr char kAppName[] = "zel-test-app";
// A path that no real setup hands over, for completions shaped by hand.
constexpr char kElsewhere[] = "/elsewhere/disk/zel-test-app";

inline const char *
Describe (const GError *error)
{
  return error != nullptr ? error->message : "no error";
}

inline ::testing::AssertionResult
IsSimError (const GError *error, int code)
{
  if (error == nullptr)
    return ::testing::AssertionFailure () << "no error set";
  if (!g_error_matches (error, ZEL_SIM_ERROR, code))
    return ::testing::AssertionFailure ()
           << "error is (" << g_quark_to_string (error->domain) << ", " << error->code << ", \""
           << error->message << "\"), expected (ZelSimError, " << code << ")";
  return ::testing::AssertionSuccess ();
}

inline GError *
CompletionError (const char *message)
{
  return g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED, message);
}

struct ObjectUnref {
  void operator() (gpointer object) const { g_object_unref (object); }
};
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;

inline CancellablePtr
LastReleaseCancellable ()
{
  return CancellablePtr (zel_sim_last_cancellable (ZEL_SIM_OP_RELEASE));
}

// Switches the delivery mode for a scope.  Deliveries already held stay
// held when it changes.
class WithDelivery {
 public:
  explicit WithDelivery (ZelSimDelivery mode) : previous_ (zel_sim_get_delivery ())
  {
    zel_sim_set_delivery (mode);
  }
  ~WithDelivery () { zel_sim_set_delivery (previous_); }
  WithDelivery (const WithDelivery &) = delete;
  WithDelivery &operator= (const WithDelivery &) = delete;

 private:
  ZelSimDelivery previous_;
};

// What a setup callback was called with; @inside runs from within it.
// Read from the test's thread only after the delivery has ended.
struct SetupLog {
  int calls = 0;
  ZELStorage *storage = nullptr;
  ErrorPtr error;
  std::function<void (ZELStorage *)> inside;

  static void
  Record (ZELStorage *storage, gpointer user_data, GError *error)
  {
    auto *log = static_cast<SetupLog *> (user_data);
    log->calls++;
    log->storage = storage;
    log->error.reset (error);
    if (log->inside)
      log->inside (storage);
  }
};

struct ReleaseLog {
  int calls = 0;
  ErrorPtr error;
  std::function<void ()> inside;

  static void
  Record (gpointer user_data, GError *error)
  {
    auto *log = static_cast<ReleaseLog *> (user_data);
    log->calls++;
    log->error.reset (error);
    if (log->inside)
      log->inside ();
  }
};

class SetupReleaseTest : public SimTest {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    zel_sim_clear_storages ();
    ASSERT_TRUE (zel_sim_add_storage ("disk", 0, nullptr, nullptr));
  }

  // Reads the application's name, which later setups and releases hand to
  // the storage manager.  Without it the storage manager refuses them.
  static void
  ReadAppName ()
  {
    GError *error = nullptr;
    TakeStrings (zel_storage_list (&error));
    ErrorPtr owned (error);
    EXPECT_EQ (error, nullptr) << Describe (error);
  }

  // Requests a setup (@log NULL: without a callback); returns the refusal,
  // or nullptr when the request was accepted.
  static ErrorPtr
  Setup (SetupLog *log, const char *storage_id = "disk")
  {
    GError *error = nullptr;
    gboolean started = zel_storage_setup_async (storage_id, log != nullptr ? &SetupLog::Record : nullptr,
                                                log, &error);
    EXPECT_EQ (started == FALSE, error != nullptr) << Describe (error);
    return ErrorPtr (error);
  }

  static ErrorPtr
  Release (ZELStorage *storage, ReleaseLog *log)
  {
    GError *error = nullptr;
    gboolean started = zel_storage_release_async (storage, log != nullptr ? &ReleaseLog::Record : nullptr,
                                                  log, &error);
    EXPECT_EQ (started == FALSE, error != nullptr) << Describe (error);
    return ErrorPtr (error);
  }

  // Sets the storage up with synchronous delivery; returns its handle.
  static ZELStorage *
  SetUpNow (SetupLog &log, const char *storage_id = "disk")
  {
    WithDelivery sync (ZEL_SIM_DELIVER_SYNC);
    ErrorPtr refusal = Setup (&log, storage_id);
    EXPECT_EQ (refusal, nullptr) << Describe (refusal.get ());
    EXPECT_EQ (log.calls, 1);
    EXPECT_NE (log.storage, nullptr) << Describe (log.error.get ());
    return log.storage;
  }

  // Releases with synchronous delivery, expecting success.
  static void
  ReleaseNow (ZELStorage *storage, ReleaseLog &log)
  {
    WithDelivery sync (ZEL_SIM_DELIVER_SYNC);
    ErrorPtr refusal = Release (storage, &log);
    EXPECT_EQ (refusal, nullptr) << Describe (refusal.get ());
    EXPECT_EQ (log.calls, 1);
    EXPECT_EQ (log.error, nullptr) << Describe (log.error.get ());
  }

  static StrPtr
  PathOf (ZELStorage *storage)
  {
    GError *error = nullptr;
    StrPtr path (zel_storage_get_path (storage, &error));
    ErrorPtr owned (error);
    EXPECT_EQ (error, nullptr) << Describe (error);
    return path;
  }

  void
  Unsubscribe (guint id)
  {
    GError *error = nullptr;
    EXPECT_TRUE (zel_storage_unsubscribe (id, &error)) << Describe (error);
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

  static void
  ExpectArgs (ZelSimOp op, const char *storage_id, const char *name)
  {
    for (guint which = 0; which < 3; which++)
      {
        StrPtr arg (zel_sim_last_arg (op, which));
        EXPECT_STREQ (arg.get (), which == 0 ? storage_id : name) << "argument " << which;
      }
  }
};
}  // namespace zel_test

#endif
