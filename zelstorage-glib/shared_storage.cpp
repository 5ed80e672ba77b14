// The process-wide entries of the storages this library holds, their one
// subscription each, and the steps that take an entry from one state to
// the next.
#include "shared_storage.h"

#include "monitor.h"
#include "no_destructor.h"
#include "setup_request.h"
#include "try_again.h"
#include "worker_context.h"

namespace zel_glib {

namespace {

using EntryTable = std::map<std::string, std::shared_ptr<StorageEntry>>;

// Never destroyed: the storage manager may still deliver on its own thread
// while the process exits.
EntryTable &
entries ()
{
  static zel::NoDestructor<EntryTable> table;
  return *table;
}

// The status event of a subscription: on the storage manager's thread, or
// inside zel_storage_subscribe() under libzelstorage's lock.  The entry
// is valid: it leaves the registry only once its subscription has ended,
// and none of its events comes after that.
void
event_cb (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) storage_id;
  (void) error;  // always NULL
  LayerGuard guard (layer_lock ());
  deliver_event (*static_cast<StorageEntry *> (user_data));
}

bool
in_use (const StorageEntry &entry)
{
  return !entry.watches.empty () || !entry.waiting.empty () || entry.phase == Phase::setting_up
         || entry.phase == Phase::set_up || entry.phase == Phase::releasing;
}

void
remove_entry (const std::shared_ptr<StorageEntry> &entry)
{
  auto it = entries ().find (entry->storage_id);
  if (it != entries ().end () && it->second == entry)
    entries ().erase (it);
}

enum class Ended { yes, retry, no };

// Ends @entry's subscription.  retry: libzelstorage refused only because
// one of the storage's deliveries is still returning.
Ended
end_subscription (StorageEntry &entry, GError **error)
{
  if (entry.subscription == 0)
    return Ended::yes;
  GError *local = nullptr;
  if (zel_storage_unsubscribe (entry.subscription, &local))
    {
      entry.subscription = 0;
      entry.handle = nullptr;
      entry.retries = 0;
      return Ended::yes;
    }
  if (g_error_matches (local, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY))
    {
      g_error_free (local);
      return Ended::retry;
    }
  entry.retries = 0;
  g_propagate_error (error, local);
  return Ended::no;
}

// Calls advance_entry() again from the worker context, after try_again()'s
// delay.
void
post_retry (const std::shared_ptr<StorageEntry> &entry)
{
  try_again (worker_context (), entry->retries++, [entry] (GMainContext *) {
    Deferred later;
    LayerGuard guard (layer_lock ());
    advance_entry (entry, later);
  });
}

// free, or dirty with nothing to release: ends the subscription if
// nothing needs it, which also ends libzelstorage's count of a dirty
// storage.
void
end_if_unused (const std::shared_ptr<StorageEntry> &entry)
{
  if (in_use (*entry))
    return;
  GError *error = nullptr;
  switch (end_subscription (*entry, &error))
    {
    case Ended::yes:
      entry->phase = Phase::free;
      entry->release_failed = false;
      remove_entry (entry);
      break;
    case Ended::retry:
      post_retry (entry);
      break;
    case Ended::no:
      // The storage manager's failure, not the application's: the entry
      // keeps the subscription, whose events go nowhere, for the next
      // watch or setup of the storage, and tries again when that one is
      // over.
      g_debug ("Could not end the subscription of storage \"%s\": %s", entry->storage_id.c_str (),
               error->message);
      g_error_free (error);
      break;
    }
}

// dirty: releases the storage while the library has a handle to release
// it with and no release of it has failed; otherwise ends and renews its
// subscription, the one thing that then ends libzelstorage's count of it
// as set up.  While a watch alone needs the subscription, the renewal
// waits for a setup that asks for it: a watch keeps its events through a
// storage manager that is away for a while, which a renewal made then
// would lose.  Returns whether advance_entry() goes on.
bool
clean (const std::shared_ptr<StorageEntry> &entry, Deferred &later)
{
  if (entry->handle != nullptr && !entry->release_failed)
    {
      start_internal_release (entry, later);
      return true;
    }
  if (entry->waiting.empty ())
    {
      end_if_unused (entry);
      return false;
    }

  GError *error = nullptr;
  switch (end_subscription (*entry, &error))
    {
    case Ended::retry:
      post_retry (entry);
      return false;
    case Ended::no:
      // Tried again for the next setup.
      fail_waiting_setups (*entry, error, later);
      g_error_free (error);
      return false;
    case Ended::yes:
      break;
    }
  entry->phase = Phase::free;
  entry->release_failed = false;
  if (!ensure_subscribed (entry, &error))
    {
      // The next setup or watch subscribes again.
      fail_waiting_setups (*entry, error, later);
      if (!entry->watches.empty ())
        g_debug ("Storage \"%s\" is not watched until it is subscribed again: %s",
                 entry->storage_id.c_str (), error->message);
      g_error_free (error);
    }
  return true;
}

}  // namespace

std::recursive_mutex &
layer_lock ()
{
  static zel::NoDestructor<std::recursive_mutex> lock;
  return *lock;
}

Deferred::~Deferred ()
{
  for (auto &call : calls_)
    call ();
}

std::shared_ptr<StorageEntry>
find_entry (const gchar *storage_id)
{
  auto it = entries ().find (storage_id);
  return it != entries ().end () ? it->second : nullptr;
}

std::shared_ptr<StorageEntry>
find_or_add_entry (const gchar *storage_id)
{
  std::shared_ptr<StorageEntry> &entry = entries ()[storage_id];
  if (!entry)
    {
      entry = std::make_shared<StorageEntry> ();
      entry->storage_id = storage_id;
    }
  return entry;
}

bool
ensure_subscribed (const std::shared_ptr<StorageEntry> &entry, GError **error)
{
  if (entry->subscription != 0)
    return true;
  // An event delivered inside this call already finds the watch that
  // asked for the subscription.
  entry->subscription = zel_storage_subscribe (entry->storage_id.c_str (), event_cb, entry.get (),
                                               error);
  return entry->subscription != 0;
}

void
forget_if_unused (const std::shared_ptr<StorageEntry> &entry)
{
  if (!in_use (*entry) && entry->subscription == 0)
    remove_entry (entry);
}

void
advance_entry (const std::shared_ptr<StorageEntry> &entry, Deferred &later)
{
  for (;;)
    {
      switch (entry->phase)
        {
        case Phase::setting_up:
        case Phase::set_up:
        case Phase::releasing:
          // Their completions call again.
          return;
        case Phase::dirty:
          if (!clean (entry, later))
            return;
          break;
        case Phase::free:
          if (!entry->waiting.empty ())
            {
              if (!start_waiting_setup (entry, later))
                {
                  post_retry (entry);
                  return;
                }
              break;
            }
          end_if_unused (entry);
          return;
        }
    }
}

}  // namespace zel_glib
