// What the library's tests share: a fixture that puts the simulator back to
// its state at load, with synchronous delivery unless a test says otherwise,
// and helpers to check errors.
#ifndef ZEL_TESTS_SIM_FIXTURE_H
#define ZEL_TESTS_SIM_FIXTURE_H

#include "case_name.h"
#include "glib_ptr.h"
#include "messages.h"
#include "zel_storage.h"
#include "zel_storage_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel_test {


using ErrorPtr = zel::GErrorPtr;
using StrPtr = zel::GCharPtr;

inline const char *
Describe (const GError *error)
{
  return error != nullptr ? error->message : "no error";
}

// Checks that @error is the library's error @code with @message.
inline ::testing::AssertionResult
IsZelError (const GError *error, int code, const char *message)
{
  if (error == nullptr)
    return ::testing::AssertionFailure () << "no error set";
  if (error->domain != ZEL_STORAGE_ERROR || error->code != code || g_strcmp0 (error->message, message) != 0)
    return ::testing::AssertionFailure ()
           << "error is (" << g_quark_to_string (error->domain) << ", " << error->code << ", \""
           << error->message << "\"), expected (ZELStorageError, " << code << ", \"" << message << "\")";
  return ::testing::AssertionSuccess ();
}

// Checks that @actual is the same error as @expected: domain, code and
// message, as a platform error the library passes on unchanged must be.
inline ::testing::AssertionResult
IsSameError (const GError *actual, const GError *expected)
{
  if (actual == nullptr)
    return ::testing::AssertionFailure () << "no error set";
  if (expected == nullptr)
    return ::testing::AssertionFailure () << "no reference error";
  if (actual->domain != expected->domain || actual->code != expected->code
      || g_strcmp0 (actual->message, expected->message) != 0)
    return ::testing::AssertionFailure ()
           << "error is (" << g_quark_to_string (actual->domain) << ", " << actual->code << ", \""
           << actual->message << "\"), expected (" << g_quark_to_string (expected->domain) << ", "
           << expected->code << ", \"" << expected->message << "\")";
  return ::testing::AssertionSuccess ();
}

// What a failed fatal check of the library's prints, as a regular
// expression: its source file, @function and @expression (itself a regular
// expression).  A death test that expects it runs in the threadsafe style,
// a child that re-runs the test: the simulator has a thread of its own,
// which a forked copy of the process would lack.
inline std::string
FatalCheck (const char *function, const char *expression)
{
  return std::string ("zel_storage[a-z_]*\\.cpp:[0-9]+:.*") + function + ".*assertion failed: \\(" + expression
         + "\\)";
}

// Waits a bounded time so that a broken test fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds (10);

// A one-shot signal between threads.
class Latch {
 public:
  void
  Open ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    open_ = true;
    cv_.notify_all ();
  }

  bool
  Wait ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cv_.wait_for (lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Takes a GList of strings and frees it.
inline std::vector<std::string>
TakeStrings (GList *list)
{
  std::vector<std::string> out;
  for (GList *l = list; l != nullptr; l = l->next)
    out.emplace_back (static_cast<const char *> (l->data));
  g_list_free_full (list, g_free);
  return out;
}

class SimTest : public ::testing::Test {
 protected:
  void
  SetUp () override
  {
    zel_sim_reset ();
    zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  }

  void
  TearDown () override
  {
    // Leave nothing subscribed for the next test when the whole binary runs
    // in one process.
    zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
    for (guint id : subscriptions_)
      zel_storage_unsubscribe (id, nullptr);
    zel_sim_reset ();
  }

  // Subscribes and remembers the id for the teardown.
  guint
  Subscribe (const char *storage_id, ZELStorageSubscriptionCallback callback = &IgnoreEvent,
             gpointer user_data = nullptr)
  {
    GError *error = nullptr;
    guint id = zel_storage_subscribe (storage_id, callback, user_data, &error);
    EXPECT_NE (id, 0u) << (error ? error->message : "");
    if (error != nullptr)
      g_error_free (error);
    if (id != 0)
      subscriptions_.push_back (id);
    return id;
  }

  // Unsubscribes one of the fixture's subscriptions, expecting success.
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

  // The four status words of @id, failing the test on an error.
  static std::array<guint32, 4>
  Words (const char *id)
  {
    std::array<guint32, 4> words{};
    for (int i = 0; i < 4; i++)
      {
        GError *error = nullptr;
        words[i] = static_cast<guint32> (
          zel_storage_get_status (id, static_cast<ZELStorageStatusEventId> (i), &error));
        ErrorPtr owned (error);
        EXPECT_EQ (error, nullptr) << id << " word " << i << ": " << error->message;
      }
    return words;
  }

  // Whether @id is not in the registry, as a status query reports it.
  static ::testing::AssertionResult
  IsNotFound (const char *id)
  {
    GError *error = nullptr;
    gboolean word = zel_storage_get_status (id, ZEL_STORAGE_STATUS_EVENT_0, &error);
    ErrorPtr owned (error);
    if (word != FALSE)
      return ::testing::AssertionFailure () << id << " answered " << word;
    return IsZelError (error, ZEL_STORAGE_ERROR_FAILED, kStatusFailed);
  }

  static void IgnoreEvent (const gchar *, gpointer, GError *) {}

  std::vector<guint> subscriptions_;
};

}  // namespace zel_test

#endif
