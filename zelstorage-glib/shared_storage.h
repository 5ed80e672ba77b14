// The storages this library holds through libzelstorage, one entry per
// storage id for the whole process, and the state each one is in.
//
// libzelstorage allows one subscription per storage id per process, and a
// storage it counts as set up from a setup request until a release
// completes without error.  An entry holds that one subscription for every
// monitor that watches the storage and for its setups, its mount and its
// releases, drives the storage from one of these states to the next, and
// ends the subscription when nothing needs it any more.
//
// Everything here is guarded by layer_lock(), a recursive lock: the
// library holds it while it calls libzelstorage, which may deliver a
// completion or an event inside that call, on the same thread, and the
// deliveries take it too.  Deliveries do nothing else under it but note
// what they carry and post a call to a main context (main_context.h),
// so nothing that libzelstorage delivers re-enters the states below.
// Completions and tries again are posted to the library's own worker
// context, which is always iterated: a requester's thread may stop
// iterating its context as soon as it has its result, and what its
// request leaves behind (the release of a dropped mount, the clean-up
// after a cancelled setup) must be done all the same.
// Application code (signal handlers, GAsyncReadyCallbacks) never runs
// under it, nor does the last unreference of an application's object:
// both are put off with Deferred until the lock is released.
#ifndef ZEL_STORAGE_GLIB_SHARED_STORAGE_H
#define ZEL_STORAGE_GLIB_SHARED_STORAGE_H

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "glib_ptr.h"
#include "zel_storage_glib.h"

namespace zel_glib {

std::recursive_mutex &layer_lock ();
using LayerGuard = std::lock_guard<std::recursive_mutex>;

// What is to happen once layer_lock() is released: completions of tasks,
// the end of references.  Declare it before the guard, so that it runs
// after the guard has released the lock.
class Deferred {
 public:
  Deferred () = default;
  Deferred (const Deferred &) = delete;
  Deferred &operator= (const Deferred &) = delete;
  ~Deferred ();

  void add (std::function<void ()> call) { calls_.push_back (std::move (call)); }
  // Ends @object's reference once the lock is released.
  template <typename T>
  void unref (zel::GObjectPtr<T> object)
  {
    if (object)
      add ([o = object.release ()] { g_object_unref (o); });
  }

 private:
  std::vector<std::function<void ()>> calls_;
};

// What an entry knows of a monitor that watches it, shared with the
// deliveries queued for the monitor.
struct MonitorLink {
  // The monitor, until its last reference is being dropped; a delivery
  // that finds NULL here is dropped.
  ZelStorageMonitor *object = nullptr;
  // The monitor's main context, valid while @object is set.
  GMainContext *context = nullptr;
  // The storages it watches, each with the token of that watch, so that a
  // delivery queued for an earlier watch of the same id is dropped.
  std::map<std::string, guint64> watched;
};

enum class Phase {
  free,        // not set up
  setting_up,  // a setup request is under way
  set_up,      // set up, for the mount of @generation
  releasing,   // a release is under way
  dirty,       // libzelstorage counts it set up, and no mount owns it
};

// The mount a setup's task was given, until the task goes: a task whose
// cancellable is cancelled before zel_storage_monitor_setup_finish() hands
// its mount over gives the caller the cancellation, and the mount goes
// with the task, releasing the storage.
struct GivenMount {
  zel::GObjectPtr<GCancellable> cancellable;
  bool taken = false;  // handed to the caller
};

struct StorageEntry {
  std::string storage_id;
  guint subscription = 0;  // libzelstorage's subscription id; 0: none
  // The storage's handle under the current subscription, from a
  // successful setup; NULL until one.
  ZELStorage *handle = nullptr;

  struct Watch {
    std::shared_ptr<MonitorLink> link;
    guint64 token;
  };
  std::vector<Watch> watches;

  Phase phase = Phase::free;
  // Counts setup requests; a mount belongs to the one that made it.
  guint64 generation = 0;
  // setting_up: the request has been cancelled, and what it sets up is
  // the library's to clean up; set_up: the mount goes with a cancelled
  // task.  A setup asked for meanwhile waits.
  bool abandoned = false;
  // set_up: the mount's task, while it may still hand the mount over.
  std::weak_ptr<GivenMount> given;
  // dirty: the latest release of it was refused or failed.  Once
  // libzelstorage has refused a release request it refuses every later
  // one until the subscription ends, and a release the storage manager
  // has failed would only fail the setups waiting on it again: the one
  // way on is to end and renew the subscription, which ends
  // libzelstorage's count of the storage as set up.
  bool release_failed = false;
  // Setups waiting for a release to end, in order of request.
  std::deque<zel::GObjectPtr<GTask>> waiting;
  // When the latest release completed: for a short while after, a setup
  // refused as set up is libzelstorage still ending that release.
  gint64 released_at = 0;
  // Refusals in a row of what is tried again, for the delay of the next
  // try.
  guint retries = 0;
};

// The entry of @storage_id, or NULL.
std::shared_ptr<StorageEntry> find_entry (const gchar *storage_id);
// The entry of @storage_id, a new one if there is none.
std::shared_ptr<StorageEntry> find_or_add_entry (const gchar *storage_id);
// Subscribes @entry unless it is subscribed.
bool ensure_subscribed (const std::shared_ptr<StorageEntry> &entry, GError **error);
// Removes @entry if nothing uses it and it is not subscribed.
void forget_if_unused (const std::shared_ptr<StorageEntry> &entry);
// Takes @entry as far as it can go now: starts a waiting setup, or the
// release or the renewed subscription a failed one left, ends a
// subscription nothing needs.  What libzelstorage refuses only for as
// long as one of its deliveries is returning is tried again from the
// worker context.
void advance_entry (const std::shared_ptr<StorageEntry> &entry, Deferred &later);

}  // namespace zel_glib

#endif
