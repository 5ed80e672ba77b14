// What the library's tests share: a fixture that puts the simulator back to
// its state at load, with synchronous delivery unless a test says otherwise,
// and helpers to check errors.
#ifndef ZEL_TESTS_SIM_FIXTURE_H
#define ZEL_TESTS_SIM_FIXTURE_H

#include "zel_storage.h"
#include "zel_storage_sim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zel_test {

struct ErrorFree {
  void operator() (GError *e) const { g_error_free (e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator() (gpointer p) const { g_free (p); }
};
using StrPtr = std::unique_ptr<gchar, GFree>;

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

  static void IgnoreEvent (const gchar *, gpointer, GError *) {}

  std::vector<guint> subscriptions_;
};

}  // namespace zel_test

#endif
