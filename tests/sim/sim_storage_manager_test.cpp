// Tests of the host simulator of the storage manager's client: what the
// library and its tests rely on it to do.  The package lookup's are in
// sim_package_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "file_tree.h"
#include "glib_ptr.h"
#include "storage_manager.h"
#include "zel_storage_sim.h"

namespace {

using CharPtr = zel::GCharPtr;
using ErrorPtr = zel::GErrorPtr;
using CancellablePtr = zel::GObjectPtr<GCancellable>;
using zel::remove_tree;

// Lists the names directly inside path in no particular order, without "." and "..". A directory
// that cannot be opened gives an empty list, the same as an empty one. The names belong to the
// GDir, so they are copied before it is closed.
std::vector<std::string>
entries (const std::string &path)
{
  std::vector<std::string> names;
  GDir *dir = g_dir_open (path.c_str (), 0, nullptr);
  if (dir == nullptr)
    return names;
  while (const gchar *name = g_dir_read_name (dir))
    names.push_back (name);
  g_dir_close (dir);
  return names;
}

// The explicit size writes NUL bytes too, which one of the bad key files needs. A failure marks
// the test as failed but returns from this helper alone.
void
write_file (const std::string &path, const std::string &contents)
{
  ASSERT_TRUE (g_file_set_contents (path.c_str (), contents.data (), contents.size (), nullptr));
}

// What the simulator delivered, from whichever thread.
struct Seen {
  // Guards both vectors. Tests lock it for direct access, while n_events() and n_completions()
  // lock it themselves, so they must not be called with it held: std::mutex is not recursive.
  std::mutex mutex;
  struct Event {
    std::string storage_id;
    guint32 flag_a;
    std::thread::id thread;
    // The newest subscription id at the moment of delivery, which shows whether
    // storage_subscribe() had assigned the id before an event arrived inside the call.
    guint32 last_subscription_id;
  };
  std::vector<Event> events;
  struct Completion {
    guint32 result;
    std::string path;
    // Tells a NULL path from an empty one, since path is an empty string for both.
    bool has_path;
    GQuark domain;
    gint code;  // -1: no error
  };
  std::vector<Completion> completions;

  size_t n_events ()
  {
    std::lock_guard<std::mutex> lock (mutex);
    return events.size ();
  }
  size_t n_completions ()
  {
    std::lock_guard<std::mutex> lock (mutex);
    return completions.size ();
  }
};

void
on_event (StorageInfo *info, gpointer user_data)
{
  auto *seen = static_cast<Seen *> (user_data);
  // Read outside the test's lock: the simulator must not hold its own.
  guint32 last_id = zel_sim_last_subscription_id ();
  std::lock_guard<std::mutex> lock (seen->mutex);
  // Copies the values, so the record does not depend on info after the callback returns, and
  // leaves info undisposed.
  seen->events.push_back ({ info->storage_id, info->flag_a, std::this_thread::get_id (), last_id });
}

// The one place that records a completion, for setups and releases. It takes ownership of error,
// which is freed on return, so domain and code are copied and a second completion needs an error
// of its own.
void
record_completion (Seen *seen, guint32 result, const gchar *path, GError *error)
{
  ErrorPtr owned (error);
  std::lock_guard<std::mutex> lock (seen->mutex);
  seen->completions.push_back ({ result, path != nullptr ? path : "", path != nullptr,
                                 error != nullptr ? error->domain : 0,
                                 error != nullptr ? error->code : -1 });
}

// Completions that arrive without user data.
Seen orphans;

// A completion without user data goes to orphans, which is shared by the whole process: a test
// that expects one must empty it first.
void
on_setup (guint32 success, const gchar *path, gpointer user_data, GError *error)
{
  record_completion (user_data != nullptr ? static_cast<Seen *> (user_data) : &orphans, success,
                     path, error);
}

// A release has no path, so NULL is recorded and has_path is false. Unlike on_setup() it needs
// user data, as record_completion() dereferences it.
void
on_release (guint32 result, gpointer user_data, GError *error)
{
  record_completion (static_cast<Seen *> (user_data), result, nullptr, error);
}

// Gives each test a freshly reset simulator and a temporary directory of its own. root_ lies
// inside that directory and is not created here, so a test can tell whether a request created
// anything.
class Sim : public ::testing::Test {
protected:
  void SetUp () override
  {
    // Unset before the reset, because the reset is what reads the key file the variable names.
    g_unsetenv ("ZEL_STORAGE_SIM_CONFIG");
    zel_sim_reset ();
    CharPtr dir (g_dir_make_tmp ("zel-sim-test-XXXXXX", nullptr));
    ASSERT_TRUE (dir);
    tmp_ = dir.get ();
    root_ = tmp_ + "/root";
    zel_sim_set_root (root_.c_str ());
  }

  void TearDown () override
  {
    // Resetting first finishes deliveries on the dispatch thread while seen_ still exists and
    // before the directories go.
    zel_sim_reset ();
    remove_tree (tmp_);
  }

  std::string tmp_;
  std::string root_;
  Seen seen_;
};

// --- Initialisation ------------------------------------------------------

TEST_F (Sim, InitialisationNestsAndUninitStopsAtZero)
{
  EXPECT_TRUE (init_lib_storage_manager ());
  EXPECT_TRUE (init_lib_storage_manager ());
  EXPECT_EQ (zel_sim_init_depth (), 2);
  EXPECT_TRUE (uninit_lib_storage_manager ());
  EXPECT_TRUE (uninit_lib_storage_manager ());
  // One uninitialisation too many is refused and leaves the depth at 0 instead of making it
  // negative, so a later initialisation starts from 0 again.
  EXPECT_FALSE (uninit_lib_storage_manager ());
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

TEST_F (Sim, OperationsAreRefusedWhileNotInitialised)
{
  struct Case {
    const char *name;
    // True when the call was refused, which each operation shows in its own way: NULL, id 0 or
    // FALSE.
    std::function<bool (GError **)> fails;
  };
  Seen *seen = &seen_;
  const Case cases[] = {
    { "get_all", [] (GError **e) { return storage_get_all (e) == nullptr; } },
    { "get", [] (GError **e) { return storage_get ("internal", e) == nullptr; } },
    { "subscribe",
      [seen] (GError **e) { return storage_subscribe ("internal", 0, on_event, seen, e) == 0; } },
    { "unsubscribe", [] (GError **e) { return !storage_unsubscribe (1, e); } },
    { "setup",
      [seen] (GError **e) {
        return !storage_setup_async ("internal", "app", "app", on_setup, nullptr, seen, e);
      } },
    { "release",
      [seen] (GError **e) {
        return !storage_release_async ("internal", "app", "app", on_release, nullptr, seen, e);
      } },
  };
  // With synchronous delivery, a completion wrongly made for a refused request would already be in
  // seen_ when the counts are checked below.
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      GError *error = nullptr;
      EXPECT_TRUE (c.fails (&error));
      ErrorPtr owned (error);
      ASSERT_NE (error, nullptr);
      EXPECT_TRUE (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NOT_INITIALISED));

      // An error already in the location stays; a NULL location is fine.
      GError *earlier = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
      EXPECT_TRUE (c.fails (&earlier));
      EXPECT_TRUE (g_error_matches (earlier, G_IO_ERROR, G_IO_ERROR_FAILED));
      g_error_free (earlier);
      EXPECT_TRUE (c.fails (nullptr));
    }
  EXPECT_EQ (seen_.n_completions (), 0u);
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
}

// --- Storages ------------------------------------------------------------

TEST_F (Sim, DefaultStoragesAreListedAndDisposable)
{
  ASSERT_TRUE (init_lib_storage_manager ());
  StorageInfo **infos = storage_get_all (nullptr);
  ASSERT_NE (infos, nullptr);
  ASSERT_NE (infos[0], nullptr);
  ASSERT_NE (infos[1], nullptr);
  // The array ends with a NULL entry, and loops over such arrays stop at it.
  EXPECT_EQ (infos[2], nullptr);
  EXPECT_STREQ (infos[0]->storage_id, "internal");
  EXPECT_EQ (infos[0]->kind, 0u);
  EXPECT_EQ (infos[0]->flag_a, 1u);
  EXPECT_STREQ (infos[1]->storage_id, "removable");
  EXPECT_EQ (infos[1]->kind, 1u);
  // Counts the infos the caller has yet to dispose of, not the array.
  EXPECT_EQ (zel_sim_live_infos (), 2u);

  // Disposal works after the client is de-initialised.
  EXPECT_TRUE (uninit_lib_storage_manager ());
  storage_info_dispose_array (infos);
  EXPECT_EQ (zel_sim_live_infos (), 0u);
}

// What @f printed on stderr.
std::string
stderr_of (const std::function<void ()> &f)
{
  ::testing::internal::CaptureStderr ();
  f ();
  return ::testing::internal::GetCapturedStderr ();
}

TEST_F (Sim, ConfigFileNamesTheStorages)
{
  struct Case {
    const char *name;
    std::string contents;  // empty: no ZEL_STORAGE_SIM_CONFIG
    std::vector<std::string> ids;
  };
  // Empty contents stand for an unset variable, so the case with no group uses a comment and a
  // blank line instead of an empty file. The ids are what storage_get_all() reports, so info_id
  // replaces the group's name: usb is listed as usb-alias.
  const Case cases[] = {
    { "three storages in file order",
      "# test storages\n[storage sd]\nkind=1\nflag_a=1\nflag_e=7\n"
      "[storage usb]\nkind=7\ninfo_id=usb-alias\n[storage flash]\n",
      { "sd", "usb-alias", "flash" } },
    { "no variable: the built-in ones", "", { "internal", "removable" } },
    { "no group: no storage", "# nothing\n\n", {} },
    { "whitespace, CRLF and indented comments",
      "  [storage sd]  \r\n\t# kind=2\r\n kind = 1 \r\nroot = /r \r\n", { "sd" } },
    { "an id that is not UTF-8", "[storage lat\xe9]\n[storage b]\n", { "lat\xe9", "b" } },
    { "one id twice as an info id", "[storage a]\ninfo_id=x\n[storage b]\ninfo_id=x\n",
      { "x", "x" } },
  };
  const std::string path = tmp_ + "/storages.conf";
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      if (c.contents.empty ())
        g_unsetenv ("ZEL_STORAGE_SIM_CONFIG");
      else
        {
          write_file (path, c.contents);
          g_setenv ("ZEL_STORAGE_SIM_CONFIG", path.c_str (), TRUE);
        }
      // The reset reads the file and also undoes the initialisation of the previous case, which is
      // why the loop needs no uninitialisation.
      EXPECT_EQ (stderr_of (zel_sim_reset), "");

      ASSERT_TRUE (init_lib_storage_manager ());
      StorageInfo **infos = storage_get_all (nullptr);
      ASSERT_NE (infos, nullptr);
      std::vector<std::string> ids;
      for (StorageInfo **info = infos; *info != nullptr; info++)
        ids.push_back ((*info)->storage_id);
      EXPECT_EQ (ids, c.ids);
      // Holds for the first case alone. Its third storage has no keys, so flag_a there shows the
      // default of 0.
      if (ids.size () == 3)
        {
          EXPECT_EQ (infos[0]->kind, 1u);
          EXPECT_EQ (infos[0]->flag_a, 1u);
          EXPECT_EQ (infos[0]->flag_e, 7u);
          EXPECT_EQ (infos[1]->kind, 7u);
          EXPECT_EQ (infos[2]->flag_a, 0u);
        }
      storage_info_dispose_array (infos);
    }
  g_unsetenv ("ZEL_STORAGE_SIM_CONFIG");
}

// A mistake in the key file is never papered over with other storages: the
// storage manager does not initialise, and the file's line says why.
TEST_F (Sim, ABadConfigFileStopsTheStorageManager)
{
  struct Case {
    const char *name;
    // Optional, so that a missing file differs from an empty one.
    std::optional<std::string> contents;  // none: no file
    const char *finding;                  // {file}: the file's name
  };
  const Case cases[] = {
    { "no file", std::nullopt, "{file}: No such file or directory" },
    { "duplicate group", "[storage a]\nkind=1\n\n[storage a]\n",
      "{file}:4: duplicate group [storage a], first at line 1" },
    { "empty info id", "[storage a]\ninfo_id=\n", "{file}:2: empty value of info_id" },
    { "empty root", "[storage a]\nroot=  \n", "{file}:2: empty value of root" },
    { "duplicate key", "[storage a]\nkind=1\nkind=2\n",
      "{file}:3: duplicate key kind, first at line 2" },
    { "unknown key", "[storage sd]\nknd=1\n", "{file}:2: unknown key \"knd\"" },
    { "not a number", "[storage sd]\nflag_a=yes\n",
      "{file}:2: flag_a=yes: not a number from 0 to 4294967295" },
    { "negative number", "[storage sd]\nflag_a=-1\n", "{file}:2: flag_a=-1: not a number" },
    { "too big for 32 bits", "[storage sd]\nflag_a=4294967296\n",
      "{file}:2: flag_a=4294967296: not a number" },
    { "other group", "# disks\n[disk sd]\nkind=1\n",
      "{file}:2: [disk sd] is not a \"[storage ID]\" group" },
    { "empty storage id", "[storage ]\nkind=1\n", "{file}:1: [storage ] names no storage" },
    { "storage id that leaves the root", "[storage ../x]\n",
      "{file}:1: [storage ../x]: \"../x\" cannot be a storage id" },
    { "relative root", "[storage a]\nroot=var/a\n", "{file}:2: root=var/a: not an absolute path" },
    { "unclosed group", "[storage a\n", "{file}:1: a group line must end with \"]\"" },
    { "key before a group", "kind=1\n[storage a]\n",
      "{file}:1: key \"kind\" before the first \"[storage ID]\" group" },
    { "not a key file", "[storage a]\n\x01\x02 garbage\n",
      "{file}:2: not a \"[storage ID]\" group, a \"key=value\" line or a \"#\" comment" },
    { "NUL byte", std::string ("[storage a]\nkind=1\n\0\n", 21), "{file}:3: a NUL byte" },
  };
  const std::string path = tmp_ + "/storages.conf";
  g_setenv ("ZEL_STORAGE_SIM_CONFIG", path.c_str (), TRUE);
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Removes the file of the previous case, so the case without contents finds none wherever it
      // stands in the table.
      g_remove (path.c_str ());
      if (c.contents)
        write_file (path, *c.contents);
      std::string finding = c.finding;
      // 6 is the length of "{file}", with which each finding starts.
      finding.replace (0, 6, path);

      std::string err = stderr_of (zel_sim_reset);
      EXPECT_EQ (err.rfind ("zel-storage-sim: ", 0), 0u) << err;
      EXPECT_NE (err.find (finding), std::string::npos) << err;
      EXPECT_NE (err.find ("; the storage manager will not initialise until "
                           "ZEL_STORAGE_SIM_CONFIG names a valid key file\n"),
                 std::string::npos)
        << err;
      // One line per bad file: the finding and the advice share a single newline.
      EXPECT_EQ (std::count (err.begin (), err.end (), '\n'), 1) << err;

      // Said once, when the file is read; every initialisation fails.
      EXPECT_EQ (stderr_of ([] {
                   EXPECT_FALSE (init_lib_storage_manager ());
                   EXPECT_FALSE (init_lib_storage_manager ());
                 }),
                 "");
      EXPECT_EQ (zel_sim_init_depth (), 0);
      GError *error = nullptr;
      EXPECT_EQ (storage_get_all (&error), nullptr);
      EXPECT_TRUE (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NOT_INITIALISED));
      g_clear_error (&error);
    }
  // Without the variable the built-in storages come back, and the same process can initialise
  // again after the reset.
  g_unsetenv ("ZEL_STORAGE_SIM_CONFIG");
  zel_sim_reset ();
  EXPECT_TRUE (init_lib_storage_manager ());
}

TEST_F (Sim, StoragesCanBeAddedChangedAndRemoved)
{
  const ZelSimFlags flags = { 1, 2, 3, 4, 5 };
  EXPECT_TRUE (zel_sim_add_storage ("extra", 7, &flags, nullptr));
  EXPECT_FALSE (zel_sim_add_storage ("extra", 0, nullptr, nullptr));
  // The two built-in storages and "extra": the refused duplicate added nothing.
  EXPECT_EQ (zel_sim_n_storages (), 3u);

  ASSERT_TRUE (init_lib_storage_manager ());
  StorageInfo *info = storage_get ("extra", nullptr);
  ASSERT_NE (info, nullptr);
  EXPECT_EQ (info->kind, 7u);
  EXPECT_EQ (info->flag_b, 2u);
  EXPECT_EQ (info->flag_c, 3u);
  EXPECT_EQ (info->flag_d, 4u);
  EXPECT_EQ (info->flag_e, 5u);
  storage_info_dispose (info);

  const ZelSimFlags changed = { 0, 0, 9, 0, 0 };
  EXPECT_TRUE (zel_sim_set_flags ("extra", &changed));
  EXPECT_TRUE (zel_sim_set_kind ("extra", 1));
  // The info id changes what a StorageInfo reports, not the key of the storage: "extra" still
  // finds it below, and "alias" comes back in storage_id.
  EXPECT_TRUE (zel_sim_set_info_id ("extra", "alias"));
  info = storage_get ("extra", nullptr);
  ASSERT_NE (info, nullptr);
  EXPECT_STREQ (info->storage_id, "alias");
  EXPECT_EQ (info->kind, 1u);
  EXPECT_EQ (info->flag_c, 9u);
  storage_info_dispose (info);
  EXPECT_EQ (zel_sim_live_infos (), 0u);

  EXPECT_TRUE (zel_sim_remove_storage ("extra"));
  // Once removed, the storage is unknown to each setter, which says so by returning FALSE instead
  // of creating it again.
  EXPECT_FALSE (zel_sim_remove_storage ("extra"));
  EXPECT_FALSE (zel_sim_set_flags ("extra", &changed));
  EXPECT_FALSE (zel_sim_set_kind ("extra", 0));
  EXPECT_FALSE (zel_sim_set_info_id ("extra", nullptr));
  GError *error = nullptr;
  EXPECT_EQ (storage_get ("extra", &error), nullptr);
  ErrorPtr owned (error);
  EXPECT_TRUE (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_STORAGE));

  zel_sim_clear_storages ();
  EXPECT_EQ (zel_sim_n_storages (), 0u);
}

// --- Subscriptions and events --------------------------------------------

TEST_F (Sim, SubscriptionIdsIncreaseAndAreNotReusedAfterReset)
{
  ASSERT_TRUE (init_lib_storage_manager ());
  guint32 first = storage_subscribe ("internal", 0, on_event, &seen_, nullptr);
  guint32 second = storage_subscribe ("internal", 0, on_event, &seen_, nullptr);
  EXPECT_NE (first, 0u);
  EXPECT_GT (second, first);
  EXPECT_EQ (zel_sim_last_subscription_id (), second);
  EXPECT_EQ (zel_sim_n_subscriptions (), 2u);

  // The reset ends both subscriptions but does not restart the numbering. An id kept from before
  // therefore names nothing, rather than ending somebody else's new subscription.
  zel_sim_reset ();
  zel_sim_set_root (root_.c_str ());
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
  ASSERT_TRUE (init_lib_storage_manager ());
  GError *error = nullptr;
  EXPECT_FALSE (storage_unsubscribe (second, &error));
  ErrorPtr owned (error);
  EXPECT_TRUE (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION));
  EXPECT_GT (storage_subscribe ("internal", 0, on_event, &seen_, nullptr), second);
}

TEST_F (Sim, SubscribingToAnUnknownStorageFails)
{
  ASSERT_TRUE (init_lib_storage_manager ());
  GError *error = nullptr;
  EXPECT_EQ (storage_subscribe ("nowhere", 0, on_event, &seen_, &error), 0u);
  ErrorPtr owned (error);
  EXPECT_TRUE (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_STORAGE));
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
}

TEST_F (Sim, EmitReachesSubscribersThroughEachDeliveryMode)
{
  struct Case {
    const char *name;
    ZelSimDelivery mode;
    bool delivered_at_once;
    bool on_caller_thread;
    // Brings the mode's outstanding deliveries to an end before the events are read.
    std::function<void ()> settle;
  };
  const Case cases[] = {
    { "sync", ZEL_SIM_DELIVER_SYNC, true, true, [] {} },
    { "queued", ZEL_SIM_DELIVER_QUEUED, false, true,
      [] {
        // An argument of 1 delivers one held item, and 0 delivers all that are left: 2 pending
        // become 1, then 0.
        EXPECT_EQ (zel_sim_pending (), 2u);
        EXPECT_EQ (zel_sim_dispatch (1), 1u);
        EXPECT_EQ (zel_sim_dispatch (0), 1u);
        EXPECT_EQ (zel_sim_pending (), 0u);
      } },
    { "thread", ZEL_SIM_DELIVER_THREAD, false, false, [] { zel_sim_flush (); } },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      zel_sim_reset ();
      Seen seen;
      zel_sim_set_delivery (c.mode);
      EXPECT_EQ (zel_sim_get_delivery (), c.mode);
      ASSERT_TRUE (init_lib_storage_manager ());
      ASSERT_NE (storage_subscribe ("internal", 0, on_event, &seen, nullptr), 0u);
      // A subscriber of another storage, which must not be reached: each emission below returns 1,
      // not 2.
      ASSERT_NE (storage_subscribe ("removable", 0, on_event, &seen, nullptr), 0u);
      const ZelSimFlags flags = { 5, 0, 0, 0, 0 };
      ASSERT_TRUE (zel_sim_set_info_id ("internal", "alias"));

      // Held in queued mode, and the thread may not have run yet.
      EXPECT_EQ (zel_sim_emit ("internal"), 1u);
      // Stores the new flags and emits an event in one call, where zel_sim_emit() reports the
      // storage as it is.
      EXPECT_EQ (zel_sim_change ("internal", &flags), 1u);
      if (c.delivered_at_once)
        {
          EXPECT_EQ (seen.n_events (), 2u);
        }
      if (c.mode == ZEL_SIM_DELIVER_QUEUED)
        {
          EXPECT_EQ (seen.n_events (), 0u);
        }
      c.settle ();

      std::lock_guard<std::mutex> lock (seen.mutex);
      ASSERT_EQ (seen.events.size (), 2u);
      EXPECT_EQ (seen.events[0].storage_id, "alias");
      // The first event keeps flag_a 1 although the flags became 5 before a queued delivery was
      // made, so an event carries the state at its emission, not at its delivery.
      EXPECT_EQ (seen.events[0].flag_a, 1u);
      EXPECT_EQ (seen.events[1].flag_a, 5u);
      EXPECT_EQ (seen.events[0].thread == std::this_thread::get_id (), c.on_caller_thread);
    }
}

TEST_F (Sim, EmitForAStorageWithoutSubscribersDeliversNothing)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  ASSERT_TRUE (init_lib_storage_manager ());
  guint32 sub = storage_subscribe ("internal", 0, on_event, &seen_, nullptr);
  EXPECT_EQ (zel_sim_emit ("removable"), 0u);
  // An unknown storage is no error here, just one without subscribers.
  EXPECT_EQ (zel_sim_emit ("nowhere"), 0u);
  EXPECT_TRUE (storage_unsubscribe (sub, nullptr));
  EXPECT_EQ (zel_sim_emit ("internal"), 0u);
  EXPECT_EQ (seen_.n_events (), 0u);
}

TEST_F (Sim, EventsOfAnEndedSubscriptionAreDeliveredOnlyWhenLateDeliveryIsOn)
{
  for (gboolean late : std::initializer_list<gboolean>{ TRUE, FALSE })
    {
      SCOPED_TRACE (late ? "late delivery" : "no late delivery");
      zel_sim_reset ();
      Seen seen;
      // Queued delivery holds the event until after the unsubscription, which makes the order
      // certain.
      zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
      zel_sim_set_late_delivery (late);
      ASSERT_TRUE (init_lib_storage_manager ());
      guint32 sub = storage_subscribe ("internal", 0, on_event, &seen, nullptr);
      EXPECT_EQ (zel_sim_emit ("internal"), 1u);
      EXPECT_TRUE (storage_unsubscribe (sub, nullptr));
      // Counts the deliveries made, so an event dropped because its subscription ended gives 0.
      EXPECT_EQ (zel_sim_dispatch (0), late ? 1u : 0u);
      EXPECT_EQ (seen.n_events (), late ? 1u : 0u);
    }
}

TEST_F (Sim, EventOnSubscribeArrivesInsideTheCallWithItsIdAssigned)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  zel_sim_set_event_on_subscribe (TRUE);
  ASSERT_TRUE (init_lib_storage_manager ());
  // The event arrives before this call returns, so sub is not yet known to the callback. The
  // comparison with the last id recorded in on_event() shows that the id had been assigned by
  // then.
  guint32 sub = storage_subscribe ("removable", 0, on_event, &seen_, nullptr);
  std::lock_guard<std::mutex> lock (seen_.mutex);
  ASSERT_EQ (seen_.events.size (), 1u);
  EXPECT_EQ (seen_.events[0].storage_id, "removable");
  EXPECT_EQ (seen_.events[0].last_subscription_id, sub);
}

TEST_F (Sim, NextEventRawPassesNullsOnce)
{
  struct Arrived {
    bool null_info;
    bool null_user_data;
  };
  // Static because record is passed as a plain function pointer and so cannot capture a local. It
  // is emptied first, as it would keep entries from an earlier run in the same process.
  static std::vector<Arrived> arrived;
  arrived.clear ();
  auto record = [] (StorageInfo *info, gpointer user_data) {
    arrived.push_back ({ info == nullptr, user_data == nullptr });
  };
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  ASSERT_TRUE (init_lib_storage_manager ());
  ASSERT_NE (storage_subscribe ("internal", 0, record, &seen_, nullptr), 0u);
  ASSERT_NE (storage_subscribe ("internal", 0, record, &seen_, nullptr), 0u);
  // The first argument asks for a NULL info and the second for NULL user data. Both emissions
  // reach two subscribers, and the first delivery of each uses up the request: arrived[0] and
  // arrived[2] have the NULL, arrived[1] and arrived[3] are normal.
  zel_sim_next_event_raw (TRUE, FALSE);
  EXPECT_EQ (zel_sim_emit ("internal"), 2u);
  zel_sim_next_event_raw (FALSE, TRUE);
  EXPECT_EQ (zel_sim_emit ("internal"), 2u);
  ASSERT_EQ (arrived.size (), 4u);
  EXPECT_TRUE (arrived[0].null_info);
  EXPECT_FALSE (arrived[0].null_user_data);
  EXPECT_FALSE (arrived[1].null_info);
  EXPECT_TRUE (arrived[2].null_user_data);
  EXPECT_FALSE (arrived[2].null_info);
  EXPECT_FALSE (arrived[3].null_user_data);
}

// A client's event function that calls back into the simulator, as the
// library does under its own lock: the simulator must not hold its mutex,
// and deliveries caused by deliveries are flushed too.
struct Reentrant {
  // Atomic, as the dispatch thread writes them in one of the modes while the test's thread reads
  // them.
  std::atomic<int> events{ 0 };
  std::atomic<bool> info_found{ false };
};

void
on_event_reentrant (StorageInfo *, gpointer user_data)
{
  auto *r = static_cast<Reentrant *> (user_data);
  StorageInfo *info = storage_get ("internal", nullptr);
  r->info_found = info != nullptr;
  storage_info_dispose (info);
  // The first event alone emits another, as the old value of the counter is compared. That bounds
  // the recursion: two events in all.
  if (r->events++ == 0)
    zel_sim_emit ("internal");
}

TEST_F (Sim, EventFunctionsMayCallTheSimulatorAndTheirDeliveriesAreFlushed)
{
  for (ZelSimDelivery mode : { ZEL_SIM_DELIVER_SYNC, ZEL_SIM_DELIVER_THREAD })
    {
      SCOPED_TRACE (mode);
      zel_sim_reset ();
      Reentrant r;
      zel_sim_set_delivery (mode);
      ASSERT_TRUE (init_lib_storage_manager ());
      ASSERT_NE (storage_subscribe ("internal", 0, on_event_reentrant, &r, nullptr), 0u);
      // Returns 1 although a second event follows, because the emission inside the callback is
      // counted by its own call.
      EXPECT_EQ (zel_sim_emit ("internal"), 1u);
      zel_sim_flush ();
      EXPECT_EQ (r.events, 2);
      EXPECT_TRUE (r.info_found);
    }
}

// --- Setup and release ---------------------------------------------------

TEST_F (Sim, SetupCreatesAPrivateDirectoryAndCompletesWithItsPath)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  ASSERT_TRUE (init_lib_storage_manager ());
  EXPECT_TRUE (storage_setup_async ("internal", "app", "app", on_setup, nullptr, &seen_, nullptr));

  const std::string expected = root_ + "/internal/app";
  std::lock_guard<std::mutex> lock (seen_.mutex);
  ASSERT_EQ (seen_.completions.size (), 1u);
  EXPECT_EQ (seen_.completions[0].result, 1u);
  EXPECT_EQ (seen_.completions[0].code, -1);
  EXPECT_EQ (seen_.completions[0].path, expected);
  GStatBuf st;
  ASSERT_EQ (g_stat (expected.c_str (), &st), 0);
  EXPECT_TRUE (S_ISDIR (st.st_mode));
  // Private to the user: the permission bits are exactly 0700, with none for the group or others.
  EXPECT_EQ (st.st_mode & 0777, 0700u);
  EXPECT_EQ (zel_sim_pending_requests (), 0u);
}

TEST_F (Sim, StorageRootOfItsOwnHoldsItsDirectories)
{
  const std::string own_root = tmp_ + "/own";
  ASSERT_TRUE (zel_sim_add_storage ("extra", 0, nullptr, own_root.c_str ()));
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  ASSERT_TRUE (init_lib_storage_manager ());
  EXPECT_TRUE (storage_setup_async ("extra", "app", "app", on_setup, nullptr, &seen_, nullptr));
  std::lock_guard<std::mutex> lock (seen_.mutex);
  ASSERT_EQ (seen_.completions.size (), 1u);
  // A root of its own replaces the common root alone; the storage id remains a level of the path,
  // so storages that share a root keep apart.
  EXPECT_EQ (seen_.completions[0].path, own_root + "/extra/app");
}

TEST_F (Sim, BadRequestsAreAcceptedAndCompleteWithAnErrorCreatingNothing)
{
  struct Case {
    const char *name;
    const char *storage_id;
    const char *app_name;
    ZelSimErrorCode code;
  };
  const Case cases[] = {
    { "empty name", "internal", "", ZEL_SIM_ERROR_BAD_NAME },
    { "slash", "internal", "/", ZEL_SIM_ERROR_BAD_NAME },
    { "path", "internal", "a/b", ZEL_SIM_ERROR_BAD_NAME },
    { "dot", "internal", ".", ZEL_SIM_ERROR_BAD_NAME },
    { "dot dot", "internal", "..", ZEL_SIM_ERROR_BAD_NAME },
    { "NULL name", "internal", nullptr, ZEL_SIM_ERROR_BAD_NAME },
    { "dot dot storage", "..", "app", ZEL_SIM_ERROR_BAD_NAME },
    { "empty storage", "", "app", ZEL_SIM_ERROR_BAD_NAME },
    { "NULL storage", nullptr, "app", ZEL_SIM_ERROR_BAD_NAME },
    { "unknown storage", "nowhere", "app", ZEL_SIM_ERROR_UNKNOWN_STORAGE },
  };
  // Storages whose ids would leave the root if joined as they are.
  ASSERT_TRUE (zel_sim_add_storage ("..", 0, nullptr, nullptr));
  // zel_sim_add_storage() accepts these ids, while a key file with such a group is refused. Since
  // both storages exist, the BAD_NAME expected for them comes from the check of the name, not from
  // a failed search.
  ASSERT_TRUE (zel_sim_add_storage ("", 0, nullptr, nullptr));
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  ASSERT_TRUE (init_lib_storage_manager ());
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      Seen seen;
      // Bad arguments do not make the call itself fail: it returns TRUE and the error comes with
      // the completion, so a client has to look in both places.
      EXPECT_TRUE (storage_setup_async (c.storage_id, c.app_name, c.app_name, on_setup, nullptr,
                                        &seen, nullptr));
      EXPECT_TRUE (storage_release_async (c.storage_id, c.app_name, c.app_name, on_release,
                                          nullptr, &seen, nullptr));
      std::lock_guard<std::mutex> lock (seen.mutex);
      ASSERT_EQ (seen.completions.size (), 2u);
      for (const Seen::Completion &done : seen.completions)
        {
          EXPECT_EQ (done.result, 0u);
          EXPECT_FALSE (done.has_path);
          EXPECT_EQ (done.domain, ZEL_SIM_ERROR);
          EXPECT_EQ (done.code, c.code);
        }
    }
  // Nothing is left in the temporary directory, not even the root that a successful setup creates
  // below it.
  EXPECT_EQ (entries (tmp_), std::vector<std::string> ());
}

TEST_F (Sim, ReleaseCompletesAndReportsCancellation)
{
  struct Case {
    const char *name;
    ZelSimDelivery mode;
    bool cancel_before_request;
    bool cancel_before_dispatch;
    bool cancelled;
  };
  // Both moments of cancellation are covered: before the request is made, and between the request
  // and its delivery, which needs queued mode to hold the completion.
  const Case cases[] = {
    { "not cancelled", ZEL_SIM_DELIVER_SYNC, false, false, false },
    { "cancelled before the request", ZEL_SIM_DELIVER_SYNC, true, false, true },
    { "cancelled while held", ZEL_SIM_DELIVER_QUEUED, false, true, true },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      zel_sim_reset ();
      Seen seen;
      zel_sim_set_delivery (c.mode);
      ASSERT_TRUE (init_lib_storage_manager ());
      CancellablePtr cancellable (g_cancellable_new ());
      if (c.cancel_before_request)
        g_cancellable_cancel (cancellable.get ());
      // Accepted even when already cancelled; the cancellation shows in the completion, with
      // result 0.
      EXPECT_TRUE (storage_release_async ("internal", "app", "app", on_release,
                                          cancellable.get (), &seen, nullptr));
      if (c.cancel_before_dispatch)
        {
          EXPECT_EQ (zel_sim_pending_requests (), 1u);
          g_cancellable_cancel (cancellable.get ());
          // The simulator keeps its reference until delivery.
          cancellable.reset ();
          EXPECT_EQ (zel_sim_dispatch (0), 1u);
        }
      std::lock_guard<std::mutex> lock (seen.mutex);
      ASSERT_EQ (seen.completions.size (), 1u);
      EXPECT_EQ (seen.completions[0].result, c.cancelled ? 0u : 1u);
      if (c.cancelled)
        {
          EXPECT_EQ (seen.completions[0].domain, G_IO_ERROR);
          EXPECT_EQ (seen.completions[0].code, G_IO_ERROR_CANCELLED);
        }
      else
        EXPECT_EQ (seen.completions[0].code, -1);
      EXPECT_EQ (zel_sim_pending_requests (), 0u);
    }
}

TEST_F (Sim, CompletionsCanBeFailedOverriddenAndDuplicatedOnce)
{
  struct Case {
    const char *name;
    // Sets the knob just before the request it is meant for.
    std::function<void ()> arrange;
    bool release;
    std::vector<guint32> results;
    gint code;
    const char *path;  // nullptr: not checked
    bool null_user_data;
  };
  // In the raw cases the four arguments are the result, the path, whether there is an error and
  // whether the user data is NULL. They go out unchecked, so result 1 can come with an error and
  // result 0 without one. The last case combines two knobs; record_completion() frees what it
  // gets, so each of the two completions needs its own copy of the error.
  const Case cases[] = {
    { "failed setup completion",
      [] {
        zel_sim_fail_next_setup_completion (
          g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NO_SPACE, "full"));
      },
      false, { 0 }, G_IO_ERROR_NO_SPACE, nullptr, false },
    { "failed release completion",
      [] {
        zel_sim_fail_next_release_completion (
          g_error_new_literal (G_IO_ERROR, G_IO_ERROR_BUSY, "busy"));
      },
      true, { 0 }, G_IO_ERROR_BUSY, nullptr, false },
    { "raw setup failing without an error",
      [] { zel_sim_next_setup_raw (0, nullptr, FALSE, FALSE); }, false, { 0 }, -1, "", false },
    { "raw setup with NULL user data",
      [] { zel_sim_next_setup_raw (1, "/raw", FALSE, TRUE); }, false, { 1 }, -1, "/raw", true },
    { "raw setup with an error",
      [] { zel_sim_next_setup_raw (1, nullptr, TRUE, FALSE); }, false, { 1 },
      ZEL_SIM_ERROR_INJECTED, "", false },
    { "duplicated setup", [] { zel_sim_duplicate_next_completion (); }, false, { 1, 1 }, -1,
      nullptr, false },
    { "duplicated failed release",
      [] {
        zel_sim_duplicate_next_completion ();
        zel_sim_fail_next_release_completion (
          g_error_new_literal (G_IO_ERROR, G_IO_ERROR_BUSY, "busy"));
      },
      true, { 0, 0 }, G_IO_ERROR_BUSY, nullptr, false },
  };
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  ASSERT_TRUE (init_lib_storage_manager ());
  // Delivery is synchronous, so the completions have been recorded by the time this returns.
  auto request = [] (bool release, Seen *seen) {
    if (release)
      EXPECT_TRUE (storage_release_async ("internal", "app", "app", on_release, nullptr, seen,
                                          nullptr));
    else
      EXPECT_TRUE (storage_setup_async ("internal", "app", "app", on_setup, nullptr, seen,
                                        nullptr));
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      Seen seen;
      orphans.completions.clear ();
      c.arrange ();
      request (c.release, &seen);
      Seen &arrived = c.null_user_data ? orphans : seen;
      {
        std::lock_guard<std::mutex> lock (arrived.mutex);
        ASSERT_EQ (arrived.completions.size (), c.results.size ());
        for (size_t i = 0; i < c.results.size (); i++)
          {
            EXPECT_EQ (arrived.completions[i].result, c.results[i]);
            EXPECT_EQ (arrived.completions[i].code, c.code);
            if (c.path != nullptr)
              {
                EXPECT_EQ (arrived.completions[i].path, c.path);
              }
          }
      }

      // The knob applied to that request only.
      Seen next;
      request (c.release, &next);
      std::lock_guard<std::mutex> lock (next.mutex);
      ASSERT_EQ (next.completions.size (), 1u);
      EXPECT_EQ (next.completions[0].result, 1u);
      EXPECT_EQ (next.completions[0].code, -1);
    }
}

// --- Faults, records -----------------------------------------------------

TEST_F (Sim, FailNextFailsThatManyCallsOfOneOperation)
{
  ASSERT_TRUE (init_lib_storage_manager ());
  // The faults belong to one operation: storage_get_all() below succeeds, and so does the third
  // storage_get().
  zel_sim_fail_next (ZEL_SIM_OP_GET, 2);
  for (int i = 0; i < 2; i++)
    {
      GError *error = nullptr;
      EXPECT_EQ (storage_get ("internal", &error), nullptr);
      ErrorPtr owned (error);
      EXPECT_TRUE (g_error_matches (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED));
    }
  StorageInfo **infos = storage_get_all (nullptr);
  EXPECT_NE (infos, nullptr);
  storage_info_dispose_array (infos);
  StorageInfo *info = storage_get ("internal", nullptr);
  EXPECT_NE (info, nullptr);
  storage_info_dispose (info);
  // Failed calls are counted too, hence 2 + 1 = 3. Disposing of the array counts as one call, not
  // one for each of its two infos, so with the single info the disposals come to 2.
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_GET), 3u);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_DISPOSE), 2u);

  zel_sim_fail_next (ZEL_SIM_OP_INIT, 1);
  EXPECT_FALSE (init_lib_storage_manager ());
  // The failed initialisation left the depth alone, so the client needs no extra uninitialisation
  // for it.
  EXPECT_EQ (zel_sim_init_depth (), 1);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_INIT), 2u);
}

TEST_F (Sim, FailCallFailsTheKthCallAndWithPersistenceEveryLaterOne)
{
  struct Case {
    // Counts from the zel_sim_fail_call() that sets it, starting at 1; 0 fails nothing, even with
    // persistence.
    guint k;
    gboolean persistent;
    std::vector<bool> fails;  // of init, get_all, get, uninit, init
  };
  const Case cases[] = {
    { 1, FALSE, { true, false, false, false, false } },
    { 3, FALSE, { false, false, true, false, false } },
    { 3, TRUE, { false, false, true, true, true } },
    { 0, TRUE, { false, false, false, false, false } },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (testing::Message () << "k " << c.k << " persistent " << c.persistent);
      zel_sim_reset ();
      ASSERT_TRUE (init_lib_storage_manager ());  // depth for the failing ones
      // Set after the first initialisation, which therefore does not count. With k 3 the calls are
      // init, get_all, get: storage_get() fails, and with persistence so do the uninit and init
      // after it.
      zel_sim_fail_call (c.k, c.persistent);
      std::vector<bool> fails;
      fails.push_back (!init_lib_storage_manager ());
      StorageInfo **infos = storage_get_all (nullptr);
      fails.push_back (infos == nullptr);
      storage_info_dispose_array (infos);
      // Disposals are not counted.
      StorageInfo *info = storage_get ("internal", nullptr);
      fails.push_back (info == nullptr);
      // info is NULL in the cases where storage_get() was made to fail, so the disposal has to
      // accept it.
      storage_info_dispose (info);
      fails.push_back (!uninit_lib_storage_manager ());
      fails.push_back (!init_lib_storage_manager ());
      EXPECT_EQ (fails, c.fails);
    }
}

TEST_F (Sim, CallsRecordTheirArgumentsAndTheTrueValueIsPassedOn)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  // A gboolean may be any nonzero value, so calls that succeed now return 7. Code that compares a
  // result with TRUE would take them for failures.
  zel_sim_set_true_value (7);
  EXPECT_EQ (init_lib_storage_manager (), 7);
  CancellablePtr cancellable (g_cancellable_new ());
  EXPECT_EQ (storage_setup_async ("internal", "app", "owner", on_setup, nullptr, &seen_, nullptr),
             7);
  // The NULL and the different names give each argument a recognisable value, so a swapped
  // position would show in the table below.
  EXPECT_EQ (storage_release_async ("removable", nullptr, "owner2", on_release,
                                    cancellable.get (), &seen_, nullptr),
             7);
  guint32 sub = storage_subscribe ("internal", 0, on_event, &seen_, nullptr);
  EXPECT_EQ (storage_unsubscribe (sub, nullptr), 7);
  StorageInfo *info = storage_get ("removable", nullptr);
  storage_info_dispose (info);

  struct Case {
    ZelSimOp op;
    guint which;
    const char *expected;
  };
  const Case cases[] = {
    { ZEL_SIM_OP_SETUP, 0, "internal" },   { ZEL_SIM_OP_SETUP, 1, "app" },
    { ZEL_SIM_OP_SETUP, 2, "owner" },      { ZEL_SIM_OP_RELEASE, 0, "removable" },
    { ZEL_SIM_OP_RELEASE, 1, nullptr },    { ZEL_SIM_OP_RELEASE, 2, "owner2" },
    { ZEL_SIM_OP_SUBSCRIBE, 0, "internal" }, { ZEL_SIM_OP_SUBSCRIBE, 1, nullptr },
    { ZEL_SIM_OP_GET, 0, "removable" },    { ZEL_SIM_OP_GET_ALL, 0, nullptr },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (testing::Message () << "op " << c.op << " arg " << c.which);
      // The caller frees the returned string, hence CharPtr. An argument that was NULL and a
      // position that holds no string both read as NULL.
      CharPtr arg (zel_sim_last_arg (c.op, c.which));
      EXPECT_STREQ (arg.get (), c.expected);
    }
  // zel_sim_last_cancellable() hands over a reference, which CancellablePtr drops. The comparison
  // is of addresses: the very object passed in must come back.
  CancellablePtr recorded (zel_sim_last_cancellable (ZEL_SIM_OP_RELEASE));
  EXPECT_EQ (recorded.get (), cancellable.get ());
  EXPECT_EQ (zel_sim_last_cancellable (ZEL_SIM_OP_SETUP), nullptr);
  // The setup and the release, still held; subscribing and unsubscribing are not requests.
  EXPECT_EQ (zel_sim_pending_requests (), 2u);
  EXPECT_EQ (zel_sim_dispatch (0), 2u);
  EXPECT_EQ (zel_sim_pending_requests (), 0u);
}

// Many client threads at once while the dispatch thread delivers: nothing
// is lost, nothing is delivered twice, and nothing deadlocks.
TEST_F (Sim, ConcurrentClientsAreServedWhileTheDispatchThreadDelivers)
{
  constexpr int N_THREADS = 8;
  constexpr int ROUNDS = 200;
  // A storage for each thread, so an emission reaches that thread's one subscription and must
  // return exactly 1, however the threads interleave.
  for (int t = 0; t < N_THREADS; t++)
    ASSERT_TRUE (zel_sim_add_storage (("s" + std::to_string (t)).c_str (), 0, nullptr, nullptr));
  ASSERT_TRUE (init_lib_storage_manager ());
  Seen seen;
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it while the thread runs; seen is
  // shared by reference and outlives the threads, which are joined below.
  for (int t = 0; t < N_THREADS; t++)
    threads.emplace_back ([&seen, t] {
      const std::string id = "s" + std::to_string (t);
      for (int i = 0; i < ROUNDS; i++)
        {
          guint32 sub = storage_subscribe (id.c_str (), 0, on_event, &seen, nullptr);
          EXPECT_NE (sub, 0u);
          EXPECT_EQ (zel_sim_emit (id.c_str ()), 1u);
          EXPECT_TRUE (storage_release_async (id.c_str (), "app", "app", on_release, nullptr,
                                              &seen, nullptr));
          StorageInfo **infos = storage_get_all (nullptr);
          storage_info_dispose_array (infos);
          // Events still queued for it are delivered late.
          EXPECT_TRUE (storage_unsubscribe (sub, nullptr));
        }
    });
  for (std::thread &thread : threads)
    thread.join ();
  // After the join no client adds deliveries, so the flush can bring the totals to their final
  // values: 8 * 200 = 1600 events and as many completions.
  zel_sim_flush ();
  EXPECT_EQ (seen.n_events (), static_cast<size_t> (N_THREADS * ROUNDS));
  EXPECT_EQ (seen.n_completions (), static_cast<size_t> (N_THREADS * ROUNDS));
  EXPECT_EQ (zel_sim_pending_requests (), 0u);
  EXPECT_EQ (zel_sim_n_subscriptions (), 0u);
  EXPECT_EQ (zel_sim_live_infos (), 0u);
}

TEST_F (Sim, ResetDropsHeldDeliveriesAndFlushesTheThread)
{
  Seen held, threaded;
  ASSERT_TRUE (init_lib_storage_manager ());
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  // Stays held when the mode changes below: the mode applies to requests made after it is set.
  EXPECT_TRUE (storage_release_async ("internal", "app", "app", on_release, nullptr, &held,
                                      nullptr));
  zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
  EXPECT_TRUE (storage_release_async ("internal", "app", "app", on_release, nullptr, &threaded,
                                      nullptr));
  // The reset treats the two differently. Work given to the dispatch thread is finished, so
  // threaded has its completion as soon as the reset returns; what was held for zel_sim_dispatch()
  // is discarded and never reaches held.
  zel_sim_reset ();
  EXPECT_EQ (threaded.n_completions (), 1u);
  EXPECT_EQ (zel_sim_pending (), 0u);
  EXPECT_EQ (zel_sim_dispatch (0), 0u);
  EXPECT_EQ (held.n_completions (), 0u);
  EXPECT_EQ (zel_sim_init_depth (), 0);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 0u);
}

// Death tests fork: the child has no dispatch thread even when the parent
// started one, and must still get its deliveries.
TEST_F (Sim, AForkedChildDeliversOnItsOwnDispatchThread)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP () << "ThreadSanitizer does not start threads in a forked child";
#endif
  ASSERT_TRUE (init_lib_storage_manager ());
  ASSERT_NE (storage_subscribe ("internal", 0, on_event, &seen_, nullptr), 0u);
  EXPECT_EQ (zel_sim_emit ("internal"), 1u);
  // Makes sure the parent has used its dispatch thread before the fork, and that seen_ holds
  // exactly one event for the child to inherit.
  zel_sim_flush ();
  ASSERT_EQ (seen_.n_events (), 1u);
  // The child works on its own copy of seen_, starting with the parent's one event, so 2 means its
  // own event arrived. Its memory is lost on exit, hence the result travels as the exit code.
  EXPECT_EXIT (
    {
      zel_sim_emit ("internal");
      zel_sim_flush ();
      exit (seen_.n_events () == 2 ? 0 : 1);
    },
    ::testing::ExitedWithCode (0), "");
}

}  // namespace
