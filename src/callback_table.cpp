#include "callback_table.h"

#include "no_destructor.h"

namespace zel {

static_assert (sizeof (guintptr) == 8,
               "tokens are 64-bit so that they are never reused in a process's life");

StorageCallbackData &
CallbackTable::create (RequestKind kind, gpointer callback, gpointer user_data,
                       const gchar *storage_id)
{
  guintptr token = next_token_++;
  StorageCallbackData &data = live_[token];
  data.kind = kind;
  switch (kind)
    {
    case RequestKind::subscription:
      data.callback.subscription = reinterpret_cast<ZELStorageSubscriptionCallback> (callback);
      break;
    case RequestKind::setup:
      data.callback.setup = reinterpret_cast<ZELStorageSetupCallback> (callback);
      break;
    case RequestKind::release:
      data.callback.release = reinterpret_cast<ZELStorageReleaseCallback> (callback);
      break;
    }
  data.user_data = user_data;
  data.storage_id = dup_string (storage_id);
  data.token = token;
  data.held = true;
  return data;
}

StorageCallbackData *
CallbackTable::resolve (gpointer user_data, RequestKind kind) noexcept
{
  auto it = live_.find (reinterpret_cast<guintptr> (user_data));
  if (it == live_.end () || it->second.kind != kind)
    return nullptr;
  return &it->second;
}

void
CallbackTable::let_go (StorageCallbackData *data) noexcept
{
  if (data == nullptr)
    return;
  data->held = false;
  release_if_unused (data);
}

void
CallbackTable::settle (StorageCallbackData *data) noexcept
{
  data->awaiting = false;
  release_if_unused (data);
}

void
CallbackTable::release_if_unused (StorageCallbackData *data) noexcept
{
  if (!data->held && !data->awaiting && data->running == 0)
    live_.erase (data->token);
}

CallbackTable &
callback_table () noexcept
{
  // Never destroyed: the storage manager may still deliver on its own
  // threads while the process exits.
  static NoDestructor<CallbackTable> table;
  return *table;
}

}  // namespace zel
