// The exported functions of libzelstorage.so.1.
//
// Each checks its arguments, works on the registry under storage_lock and
// calls the storage manager, passing the caller's error location on so that
// the storage manager's errors reach the caller unchanged.
#include "zel_storage.h"

#include "callback_table.h"
#include "error.h"
#include "rec_lock.h"
#include "registry.h"
#include "storage_manager/storage_manager.h"
#include "storage_manager/zel_package.h"
#include "storage_manager_init.h"
#include "zel_storage_callbacks.h"

#include <cstring>

using namespace zel;

namespace zel {
GRecMutex storage_lock;
}  // namespace zel

namespace {

// The application's name from its package configuration, handed to the
// storage manager with every setup and release.  Written by each listing,
// read by setup and release, under storage_lock.
gchar *app_name;

// Subscriptions between their initialisation of the client and the append
// of their record, innermost first.  An event delivered inside
// storage_subscribe() runs application code on the subscribing thread,
// with storage_lock held by the subscription: that code may unsubscribe the
// last other storage, and the client must stay initialised for the
// subscription under way; or it may subscribe again to the same id, which
// must be refused as if the record were there already.  Only the
// subscribing thread can run while one is under way, so this is a stack.
class Subscribing {
 public:
  explicit Subscribing (const gchar *storage_id) noexcept
    : storage_id_ (storage_id), outer_ (innermost)
  {
    innermost = this;
    count++;
  }
  ~Subscribing () { end (); }
  Subscribing (const Subscribing &) = delete;
  Subscribing &operator= (const Subscribing &) = delete;

  void
  end () noexcept
  {
    if (ended_)
      return;
    ended_ = true;
    innermost = outer_;
    count--;
  }

  // Whether a subscription of @storage_id is under way.
  static bool
  under_way (const gchar *storage_id) noexcept
  {
    for (const Subscribing *s = innermost; s != nullptr; s = s->outer_)
      if (std::strcmp (s->storage_id_, storage_id) == 0)
        return true;
    return false;
  }

  static guint count;

 private:
  static Subscribing *innermost;
  const gchar *storage_id_;  // the caller's, valid for the whole call
  Subscribing *outer_;
  bool ended_ = false;
};

guint Subscribing::count;
Subscribing *Subscribing::innermost;

// Whether the subscriptions' initialisation of the client can end.
bool
client_unused (const Registry &storages) noexcept
{
  return storages.empty () && Subscribing::count == 0;
}

}  // namespace

GQuark
zel_storage_error_quark (void) noexcept
{
  return g_quark_from_string ("ZELStorageError");
}

GList *
zel_storage_list (GError **error) noexcept
{
  if (!init_lib_storage_manager ())
    {
      set_error (error, ZEL_STORAGE_ERROR_FAILED, message::list_init_failed);
      return nullptr;
    }

  // The name lookup and the query report through locations of their own, so
  // that neither error is set over the other.
  GError *name_error = nullptr;
  {
    RecLock hold (&storage_lock);
    // The package library hands over a string of the caller's; a lookup that
    // stores a new one replaces (and frees) the previous name.
    gchar *name = app_name;
    if (!zel_package_get ("APPNAME", &name))
      set_error (&name_error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::no_app_name);
    if (name != app_name)
      {
        g_free (app_name);
        app_name = name;
      }
  }

  GError *query_error = nullptr;
  StorageInfo **infos = storage_get_all (&query_error);
  if (infos == nullptr)
    {
      uninit_lib_storage_manager ();
      // The query's error explains the missing result; it wins.  A storage
      // manager that fails without saying why leaves the name error, if any.
      if (query_error != nullptr)
        {
          g_clear_error (&name_error);
          g_propagate_error (error, query_error);
        }
      else if (name_error != nullptr)
        g_propagate_error (error, name_error);
      return nullptr;
    }

  GList *ids = nullptr;
  for (StorageInfo **info = infos; *info != nullptr; info++)
    ids = g_list_prepend (ids, g_strdup ((*info)->storage_id));
  ids = g_list_reverse (ids);

  uninit_lib_storage_manager ();
  storage_info_dispose_array (infos);
  if (name_error != nullptr)
    g_propagate_error (error, name_error);
  return ids;
}

guint
zel_storage_subscribe (const gchar *storage_id, ZELStorageSubscriptionCallback callback,
                       gpointer user_data, GError **error) noexcept
{
  if (storage_id == nullptr || callback == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_argument);
      return 0;
    }

  // Held from the duplicate check to the append: two subscriptions of one
  // id cannot both succeed, and an unsubscription cannot de-initialise the
  // client between its initialisation and the new record.  The lock being
  // recursive, a subscription made from an event delivered inside this one
  // gets past it; it finds this one under way.
  RecLock hold (&storage_lock);
  Registry &storages = registry ();
  if (storages.find_storage (storage_id) != nullptr || Subscribing::under_way (storage_id))
    {
      set_error (error, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED, message::already_subscribed);
      return 0;
    }
  if (!init_storage_manager (error))
    return 0;
  Subscribing under_way (storage_id);

  CallbackTable &table = callback_table ();
  StorageCallbackData &data = table.create (RequestKind::subscription,
                                            reinterpret_cast<gpointer> (callback), user_data,
                                            storage_id);
  guint32 subscription_id = storage_subscribe (storage_id, 0, subscribe_events_cb,
                                               CallbackTable::user_data_of (data), error);
  if (subscription_id == 0)
    {
      // The client stays initialised, even with an empty registry.
      table.let_go (&data);
      return 0;
    }

  StorageInfo *info = storage_get (storage_id, error);
  if (info == nullptr)
    {
      storage_unsubscribe (subscription_id, nullptr);
      under_way.end ();
      if (client_unused (storages))
        deinit_storage_manager ();
      table.let_go (&data);
      return 0;
    }

  storages.add (*info, subscription_id, data);
  storage_info_dispose (info);
  return subscription_id;
}

gboolean
zel_storage_unsubscribe (guint subscription_id, GError **error) noexcept
{
  RecLock hold (&storage_lock);
  Registry &storages = registry ();
  ZELStorage *record = storages.find_subscription (subscription_id);
  if (record == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::unknown_subscription);
      return FALSE;
    }
  // A callback that runs with this storage keeps it: a subscription
  // callback the storage id it was given, a setup callback its handle.
  if (record->subscribe_data->running != 0 || record->setup_callbacks != 0)
    {
      set_error (error, ZEL_STORAGE_ERROR_BUSY, message::event_running);
      return FALSE;
    }

  bool cancelled = false;
  if (record->release_state == CALLBACK_REQUESTED)
    {
      // A completion that the cancellation runs on this thread re-enters
      // the lock; the record stays, since the request is still current.
      g_cancellable_cancel (record->cancellable.get ());
      record->release_state = CALLBACK_IDLE;
      cancelled = true;
    }
  else if (record->release_state == CALLBACK_RUNNING)
    {
      set_error (error, ZEL_STORAGE_ERROR_BUSY, message::release_running);
      return FALSE;
    }

  gboolean result = storage_unsubscribe (subscription_id, error);
  if (!result)
    {
      // The cancelled cancellable stays with the release it cancelled; later
      // releases of this storage must not be born cancelled.
      if (cancelled)
        record->cancellable.reset (g_cancellable_new ());
      return FALSE;
    }

  storages.remove (*record);
  if (client_unused (storages))
    deinit_storage_manager ();
  return result;
}

gboolean
zel_storage_get_status (const gchar *storage_id, ZELStorageStatusEventId event,
                        GError **error) noexcept
{
  if (storage_id == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_argument);
      return FALSE;
    }

  RecLock hold (&storage_lock);
  const ZELStorage *record = registry ().find_storage (storage_id);
  if (record == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_FAILED, message::status_failed);
      return FALSE;
    }
  // A C caller may pass any int as the selector.  In C++ a value outside the
  // enumeration's range (0 to 3) must not be read as the enumeration, so its
  // bits are taken as an unsigned number.
  static_assert (sizeof (event) == sizeof (guint), "the selector is an int-sized enumeration");
  guint word;
  std::memcpy (&word, &event, sizeof word);
  if (word > ZEL_STORAGE_STATUS_EVENT_3)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_event_id);
      return FALSE;
    }
  return static_cast<gboolean> (record->status[word]);
}

gboolean
zel_storage_setup_async (const gchar *storage_id, ZELStorageSetupCallback callback,
                         gpointer user_data, GError **error) noexcept
{
  if (storage_id == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_argument);
      return FALSE;
    }

  RecLock hold (&storage_lock);
  ZELStorage *record = registry ().find_storage (storage_id);
  if (record == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_FAILED, message::setup_failed);
      return FALSE;
    }
  if (record->setup_data != nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_SETUP, message::already_set_up);
      return FALSE;
    }

  // The storage counts as set up from here, whatever the storage manager
  // answers.  The block is the record's before the request is made, so that
  // a completion delivered inside the call is recognised as current and a
  // setup requested from inside it is refused.
  CallbackTable &table = callback_table ();
  StorageCallbackData &data = table.create (RequestKind::setup, reinterpret_cast<gpointer> (callback),
                                            user_data, storage_id);
  data.awaiting = true;
  record->setup_data = &data;

  // A completion delivered inside the call may run a listing that replaces
  // the stored name, so the call gets a copy.
  GString_ptr name = dup_string (app_name);
  gpointer token = CallbackTable::user_data_of (data);
  gboolean result = storage_setup_async (storage_id, name.get (), name.get (), setup_cb, nullptr,
                                         token, error);
  if (!result)
    {
      // No completion will come; the record still holds the block.  It is
      // looked up again: a storage manager that completed inside the call
      // and still refused may have let the application release it already.
      if (StorageCallbackData *refused = table.resolve (token, RequestKind::setup))
        table.settle (refused);
    }
  return result;
}

gboolean
zel_storage_release_async (ZELStorage *storage, ZELStorageReleaseCallback callback,
                           gpointer user_data, GError **error) noexcept
{
  if (storage == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_argument);
      return FALSE;
    }

  RecLock hold (&storage_lock);
  if (storage->release_state != CALLBACK_IDLE)
    {
      set_error (error, ZEL_STORAGE_ERROR_FAILED, message::release_in_progress);
      return FALSE;
    }
  CallbackTable &table = callback_table ();
  StorageCallbackData &data = table.create (RequestKind::release, reinterpret_cast<gpointer> (callback),
                                            user_data, storage->storage_id.get ());
  data.awaiting = true;
  storage->release_state = CALLBACK_REQUESTED;
  table.let_go (storage->release_data);
  storage->release_data = &data;

  // The storage manager is called without the lock.  Meanwhile a listing
  // may replace the name and an unsubscription may tear the record down,
  // so the call gets copies and a reference of its own.
  GString_ptr name = dup_string (app_name);
  GString_ptr storage_id = dup_string (storage->storage_id.get ());
  GObject_ptr<GCancellable> cancellable (G_CANCELLABLE (g_object_ref (storage->cancellable.get ())));
  gpointer token = CallbackTable::user_data_of (data);
  hold.unlock ();

  gboolean result = storage_release_async (storage_id.get (), name.get (), name.get (), release_cb,
                                           cancellable.get (), token, error);
  if (!result)
    {
      // No completion will come.  The request stays the record's (and the
      // release stays requested) until an unsubscription ends it.
      hold.lock ();
      if (StorageCallbackData *refused = table.resolve (token, RequestKind::release))
        table.settle (refused);
    }
  return result;
}

gchar *
zel_storage_get_path (ZELStorage *storage, GError **error) noexcept
{
  if (storage == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_argument);
      return nullptr;
    }
  RecLock hold (&storage_lock);
  return g_strdup (storage->path.get ());
}

gchar *
zel_storage_get_storage_id (ZELStorage *storage, GError **error) noexcept
{
  if (storage == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_argument);
      return nullptr;
    }
  return g_strdup (storage->storage_id.get ());
}

ZELStorageType
zel_storage_get_type (ZELStorage *storage, GError **error) noexcept
{
  if (storage == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::invalid_argument);
      return ZEL_STORAGE_TYPE_UNDEFINED;
    }
  return storage->type;
}
