// Delivery of the storage manager's events and completions.
//
// Every delivery resolves its user data in the callback table under
// storage_lock first, so that one arriving after its subscription or request
// has gone does nothing.  The application's callback then runs with the
// library's own hold of the lock given up, so that it may call the library;
// what it needs is gathered under the lock beforehand.
#include "zel_storage_callbacks.h"

#include "callback_table.h"
#include "error.h"
#include "fatal.h"
#include "registry.h"
#include "storage_lock.h"

namespace zel {

void
subscribe_events_cb (StorageInfo *info, gpointer user_data) noexcept
{
  ZEL_FATAL_ASSERT (info != NULL);
  ZEL_FATAL_ASSERT (user_data != NULL);

  // The fetches of the block and of its record's index slot overlap with
  // taking the lock.
  CallbackTable &table = callback_table ();
  registry ().prefetch (table.prefetch (user_data));
  StorageHold hold;
  StorageCallbackData *data = table.resolve (user_data, RequestKind::subscription);
  if (data == nullptr)
    return;  // the subscription has ended
  registry ().refresh_status (data->storage_id.key (), *info);
  // While the delivery runs the subscription cannot be ended, so the block
  // (and the storage id the callback is given) stays valid.
  table.enter_delivery (*data);
  ZELStorageSubscriptionCallback callback = data->callback.subscription;
  gpointer callback_data = data->user_data;
  const gchar *storage_id = data->storage_id.get ();
  hold.unlock ();

  ZEL_FATAL_ASSERT (data->storage_id != NULL);
  callback (storage_id, callback_data, nullptr);

  table.leave_delivery (*data);
}

void
setup_cb (guint32 success, const gchar *path, gpointer data, GError *error) noexcept
{
  StorageHold hold;
  ZEL_FATAL_ASSERT (data != NULL);

  CallbackTable &table = callback_table ();
  StorageCallbackData *request = table.resolve (data, RequestKind::setup);
  if (request == nullptr || !awaiting (*request))
    {
      // Not a completion this request is owed (it came twice, or after the
      // storage manager refused the request): nobody is to receive it.
      hold.unlock ();
      if (error != nullptr)
        g_error_free (error);
      return;
    }

  ZELStorage *storage = nullptr;
  if (error == nullptr && success != 0)
    {
      // Only a request that is still its record's current setup may act on
      // the record: after a release or an unsubscription (and a new
      // subscription of the same id) the record is no longer this
      // request's.
      ZELStorage *record = registry ().find_storage (request->storage_id.key ());
      if (record != nullptr && record->setup_data == request)
        {
          storage = record;
          record->path = dup_string (path);
        }
      else
        error = new_error (ZEL_STORAGE_ERROR_SETUP, message::storage_not_found);
    }
  ZELStorageSetupCallback callback = request->callback.setup;
  gpointer user_data = request->user_data;
  table.mark_answered (*request);
  // The application cannot know when this callback starts, so it cannot
  // keep other threads from unsubscribing meanwhile: the library refuses
  // that itself while the callback holds the handle.  Counted on the
  // record, not the request: a release made inside the callback lets the
  // request go while the handle is still in use.
  if (storage != nullptr && callback != nullptr)
    storage->setup_callbacks++;
  hold.unlock ();

  ZEL_FATAL_ASSERT ((storage == NULL) != (error == NULL));
  if (callback != nullptr)
    callback (storage, user_data, error);
  else if (error != nullptr)
    g_error_free (error);

  if (storage != nullptr && callback != nullptr)
    {
      hold.lock ();
      storage->setup_callbacks--;
    }
}

void
release_cb (guint32 result, gpointer data, GError *error) noexcept
{
  (void) result;  // the storage manager's own, not part of the release's outcome

  StorageHold hold;
  ZEL_FATAL_ASSERT (data != NULL);

  CallbackTable &table = callback_table ();
  StorageCallbackData *request = table.resolve (data, RequestKind::release);
  ZELStorage *record = nullptr;
  if (request != nullptr && awaiting (*request))
    {
      record = registry ().find_storage (request->storage_id.key ());
      // A completion of an earlier release (one cancelled by an
      // unsubscription that then failed, or one of an earlier subscription
      // of this id) must not move the current record.
      if (record != nullptr && record->release_data != request)
        record = nullptr;
      // Frees the block unless the record still holds it, so it is not
      // touched after this but through a record found above.
      table.mark_answered (*request);
    }
  if (record == nullptr)
    {
      hold.unlock ();
      if (error != nullptr)
        g_error_free (error);
      return;
    }

  // RUNNING keeps an unsubscription from tearing the record down while the
  // application's callback runs, and refuses a new release from inside it.
  record->release_state = ReleaseState::running;
  // The setup this release ends.  A release made without a setup may see
  // one requested from inside its callback; that one is not released.
  StorageCallbackData *released = record->setup_data;
  ZELStorageReleaseCallback callback = request->callback.release;
  gpointer user_data = request->user_data;
  const bool failed = error != nullptr;
  hold.unlock ();

  if (callback != nullptr)
    callback (user_data, error);
  else if (error != nullptr)
    g_error_free (error);

  hold.lock ();
  if (!failed && record->setup_data == released)
    {
      // Released: the storage may be set up again.
      table.disown (record->setup_data);
      record->setup_data = nullptr;
    }
  record->release_state = ReleaseState::idle;
}

}  // namespace zel
