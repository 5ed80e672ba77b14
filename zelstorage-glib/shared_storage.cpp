/* The process-wide entries of the storages this library holds, their one
 * subscription each, and the steps that take an entry from one state to
 * the next. */
#include "shared_storage.h"

#include "main_context_call.h"
#include "no_destructor.h"

namespace zel_glib {

namespace {

using Registry = std::map<std::string, std::shared_ptr<StorageEntry>>;

/* Never destroyed: the storage manager may still deliver on its own thread
 * while the process exits. */
Registry &
registry ()
{
  static zel::NoDestructor<Registry> registry;
  return *registry;
}

/* The status event of a subscription: on the storage manager's thread, or
 * inside zel_storage_subscribe() under libzelstorage's lock.  The entry
 * is valid: it leaves the registry only once its subscription has ended,
 * and none of its events comes after that. */
void
event_cb (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) storage_id;
  (void) error; /* always NULL */
  LayerGuard guard (layer_lock ());
  deliver_event (*static_cast<StorageEntry *> (user_data));
}

bool
in_use (const StorageEntry &entry)
{
  return !entry.watches.empty () || !entry.waiting.empty () || entry.phase == Phase::SETTING_UP
         || entry.phase == Phase::SET_UP || entry.phase == Phase::RELEASING;
}

void
remove_entry (const std::shared_ptr<StorageEntry> &entry)
{
  auto it = registry ().find (entry->storage_id);
  if (it != registry ().end () && it->second == entry)
    registry ().erase (it);
}

enum class Ended { YES, RETRY, NO };

/* Ends @entry's subscription.  RETRY: libzelstorage refused only because
 * one of the storage's deliveries is still returning. */
Ended
end_subscription (StorageEntry &entry, GError **error)
{
  if (entry.subscription == 0)
    return Ended::YES;
  GError *local = nullptr;
  if (zel_storage_unsubscribe (entry.subscription, &local))
    {
      entry.subscription = 0;
      entry.handle = nullptr;
      entry.retries = 0;
      return Ended::YES;
    }
  if (g_error_matches (local, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY))
    {
      g_error_free (local);
      return Ended::RETRY;
    }
  entry.retries = 0;
  g_propagate_error (error, local);
  return Ended::NO;
}

/* Calls advance() again from @context (post_again()). */
void post_retry (const std::shared_ptr<StorageEntry> &entry, GMainContext *context);

/* One try again.  If its context is finalised before it runs (a thread
 * that ended its loop right after an unwatch), the global default context
 * takes it over, rather than leave the storage subscribed. */
class Retry {
public:
  explicit Retry (std::shared_ptr<StorageEntry> entry) : entry_ (std::move (entry)) {}
  Retry (const Retry &) = delete;
  Retry &operator= (const Retry &) = delete;
  ~Retry ()
  {
    if (!ran_)
      {
        LayerGuard guard (layer_lock ());
        post_retry (entry_, g_main_context_default ());
      }
  }

  void
  run (GMainContext *context)
  {
    ran_ = true;
    Deferred later;
    LayerGuard guard (layer_lock ());
    advance (entry_, context, later);
  }

private:
  std::shared_ptr<StorageEntry> entry_;
  bool ran_ = false;
};

void
post_retry (const std::shared_ptr<StorageEntry> &entry, GMainContext *context)
{
  auto retry = std::make_shared<Retry> (entry);
  post_again (context, entry->retries++, [retry] (GMainContext *here) { retry->run (here); });
}

/* FREE, with nothing waiting: ends the subscription if nothing needs it. */
void
end_if_unused (const std::shared_ptr<StorageEntry> &entry, GMainContext *context)
{
  if (in_use (*entry))
    return;
  GError *error = nullptr;
  switch (end_subscription (*entry, &error))
    {
    case Ended::YES:
      remove_entry (entry);
      break;
    case Ended::RETRY:
      post_retry (entry, context);
      break;
    case Ended::NO:
      /* The entry keeps the subscription, whose events go nowhere, for the
       * next watch or setup of the storage, and tries again when that one
       * is over. */
      g_warning ("Could not end the subscription of storage \"%s\": %s", entry->storage_id.c_str (),
                 error->message);
      g_error_free (error);
      break;
    }
}

/* DIRTY: releases the storage, or, without a handle to release it with,
 * ends and renews its subscription, which ends libzelstorage's count of
 * it as set up.  Returns whether advance() goes on. */
bool
clean (const std::shared_ptr<StorageEntry> &entry, GMainContext *context, Deferred &later)
{
  if (entry->cleanup_failed && entry->waiting.empty ())
    {
      /* Tried and failed: again only for a setup that asks for it, or, once
       * nothing needs the storage, by ending the subscription. */
      if (!entry->watches.empty ())
        return false;
      GError *error = nullptr;
      switch (end_subscription (*entry, &error))
        {
        case Ended::YES:
          if (entry->platform_set_up)
            g_warning ("Storage \"%s\" stays set up: its release failed", entry->storage_id.c_str ());
          remove_entry (entry);
          entry->phase = Phase::FREE;
          break;
        case Ended::RETRY:
          post_retry (entry, context);
          break;
        case Ended::NO:
          g_warning ("Could not end the subscription of storage \"%s\": %s",
                     entry->storage_id.c_str (), error->message);
          g_error_free (error);
          break;
        }
      return false;
    }
  entry->cleanup_failed = false;
  if (entry->handle != nullptr)
    {
      /* RELEASING, or DIRTY again with the waiting setups failed. */
      start_internal_release (entry, context, later);
      return true;
    }

  /* Only a failed setup can leave it DIRTY without a handle: the storage
   * manager has nothing to release, only libzelstorage's count to end. */
  GError *error = nullptr;
  switch (end_subscription (*entry, &error))
    {
    case Ended::RETRY:
      post_retry (entry, context);
      return false;
    case Ended::NO:
      entry->cleanup_failed = true;
      fail_waiting_setups (*entry, error, later);
      g_error_free (error);
      return true;
    case Ended::YES:
      break;
    }
  entry->phase = Phase::FREE;
  entry->platform_set_up = false;
  if (in_use (*entry) && !ensure_subscribed (entry, &error))
    {
      fail_waiting_setups (*entry, error, later);
      if (!entry->watches.empty ())
        g_warning ("Storage \"%s\" is no longer watched: %s", entry->storage_id.c_str (),
                   error->message);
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
  auto it = registry ().find (storage_id);
  return it != registry ().end () ? it->second : nullptr;
}

std::shared_ptr<StorageEntry>
find_or_add_entry (const gchar *storage_id)
{
  std::shared_ptr<StorageEntry> &entry = registry ()[storage_id];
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
  /* An event delivered inside this call already finds the watch that
   * asked for the subscription. */
  entry->subscription = zel_storage_subscribe (entry->storage_id.c_str (), event_cb, entry.get (), error);
  return entry->subscription != 0;
}

void
forget_if_unused (const std::shared_ptr<StorageEntry> &entry)
{
  if (!in_use (*entry) && entry->subscription == 0)
    remove_entry (entry);
}

void
advance (const std::shared_ptr<StorageEntry> &entry, GMainContext *context, Deferred &later)
{
  for (;;)
    {
      switch (entry->phase)
        {
        case Phase::SETTING_UP:
        case Phase::SET_UP:
        case Phase::RELEASING:
          /* Their completions call again. */
          return;
        case Phase::DIRTY:
          if (!clean (entry, context, later))
            return;
          break;
        case Phase::FREE:
          if (!entry->waiting.empty ())
            {
              if (!start_waiting_setup (entry, later))
                {
                  post_retry (entry, context);
                  return;
                }
              break;
            }
          end_if_unused (entry, context);
          return;
        }
    }
}

}  // namespace zel_glib
