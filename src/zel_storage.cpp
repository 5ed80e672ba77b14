// The exported functions of libzelstorage.so.1.
//
// Each checks its arguments, works on the registry under storage_lock and
// calls the storage manager, passing the caller's error location on so that
// the storage manager's errors reach the caller unchanged.
#include "zel_storage.h"

#include "callback_table.h"
#include "error.h"
#include "registry.h"
#include "storage_lock.h"
#include "storage_manager.h"
#include "zel_package.h"
#include "storage_manager_init.h"
#include "zel_storage_callbacks.h"

#include <cstring>

using namespace zel;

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
    StorageHold hold;
    // The package library hands over a string of the caller's; a lookup that
    // stores a new one replaces (and frees) the previous name.
    GCharPtr &stored = app_name ();
    gchar *name = stored.get ();
    if (!zel_package_get ("APPNAME", &name))
      set_error (&name_error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::no_app_name);
    if (name != stored.get ())
      stored.reset (name);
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

  const IdKey id (storage_id);
  // Held from the duplicate check to the append: two subscriptions of one
  // id cannot both succeed, and an unsubscription cannot de-initialise the
  // client between its initialisation and the new record.  The lock being
  // recursive, a subscription made from an event delivered inside this one
  // gets past it; it finds this one under way.
  StorageHold hold;
  Registry &storages = registry ();
  if (storages.subscribed_or_under_way (id))
    {
      set_error (error, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED, message::already_subscribed);
      return 0;
    }
  if (!init_storage_manager (error))
    return 0;
  SubscriptionUnderWay under_way (id);

  CallbackTable &table = callback_table ();
  StorageCallbackData &data = table.create_subscription (callback, user_data, id);
  guint32 subscription_id = storage_subscribe (storage_id, 0, subscribe_events_cb,
                                               CallbackTable::user_data_of (data), error);
  if (subscription_id == 0)
    {
      // The client stays initialised, even with an empty registry.
      table.disown (&data);
      return 0;
    }

  StorageInfo *info = storage_get (storage_id, error);
  if (info == nullptr)
    {
      storage_unsubscribe (subscription_id, nullptr);
      under_way.end ();
      deinit_storage_manager_if_unused ();
      table.disown (&data);
      return 0;
    }

  storages.add (*info, subscription_id, data);
  storage_info_dispose (info);
  return subscription_id;
}

gboolean
zel_storage_unsubscribe (guint subscription_id, GError **error) noexcept
{
  StorageHold hold;
  Registry &storages = registry ();
  ZELStorage *record = storages.find_subscription (subscription_id);
  if (record == nullptr)
    {
      set_error (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message::unknown_subscription);
      return FALSE;
    }
  // A callback that runs with this storage keeps it: a subscription
  // callback the storage id it was given, a setup callback its handle.
  if (running (*record->subscribe_data) || record->setup_callbacks != 0)
    {
      set_error (error, ZEL_STORAGE_ERROR_BUSY, message::event_running);
      return FALSE;
    }

  bool cancelled = false;
  if (record->release_state == ReleaseState::requested)
    {
      // A completion that the cancellation runs on this thread re-enters
      // the lock; the record stays, since the request is still current.
      g_cancellable_cancel (record->cancellable.get ());
      record->release_state = ReleaseState::idle;
      cancelled = true;
    }
  else if (record->release_state == ReleaseState::running)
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
        record->cancellable.reset ();
      return FALSE;
    }

  storages.remove (*record);
  deinit_storage_manager_if_unused ();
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

  // Hashed before the lock is taken, and the line the lookup reads asked
  // for, so that the hold is the lookup alone and its fetch overlaps with
  // taking the lock.
  const IdKey id (storage_id);
  registry ().prefetch (id);
  StorageHold hold;
  const guint32 *status = registry ().status_of (id);
  if (status == nullptr)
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
  return static_cast<gboolean> (status[word]);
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

  const IdKey id (storage_id);
  StorageHold hold;
  ZELStorage *record = registry ().find_storage (id);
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
  StorageCallbackData &data = table.create_setup (callback, user_data, id);
  table.await_completion (data);
  record->setup_data = &data;

  // A completion delivered inside the call may run a listing that replaces
  // the stored name, so the call gets a copy.
  GCharPtr name = dup_string (app_name ().get ());
  gpointer token = CallbackTable::user_data_of (data);
  gboolean result = storage_setup_async (storage_id, name.get (), name.get (), setup_cb, nullptr,
                                         token, error);
  if (!result)
    {
      // No completion will come; the record still holds the block.  It is
      // looked up again: a storage manager that completed inside the call
      // and still refused may have let the application release it already.
      if (StorageCallbackData *refused = table.resolve (token, RequestKind::setup))
        table.mark_answered (*refused);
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

  StorageHold hold;
  if (storage->release_state != ReleaseState::idle)
    {
      set_error (error, ZEL_STORAGE_ERROR_FAILED, message::release_in_progress);
      return FALSE;
    }
  CallbackTable &table = callback_table ();
  StorageCallbackData &data = table.create_release (callback, user_data, storage->storage_id);
  table.await_completion (data);
  storage->release_state = ReleaseState::requested;
  table.disown (storage->release_data);
  storage->release_data = &data;
  // Made here rather than with the record: only a release needs it, and a
  // subscription without one is cheaper for it.
  if (!storage->cancellable)
    storage->cancellable.reset (g_cancellable_new ());

  // The storage manager is called without the lock.  Meanwhile a listing
  // may replace the name and an unsubscription may tear the record down,
  // so the call gets copies and a reference of its own.
  GCharPtr name = dup_string (app_name ().get ());
  GCharPtr storage_id = dup_string (storage->storage_id.get ());
  GObjectPtr<GCancellable> cancellable (G_CANCELLABLE (g_object_ref (storage->cancellable.get ())));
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
        table.mark_answered (*refused);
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
  StorageHold hold;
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
  return static_cast<ZELStorageType> (storage->type);
}
