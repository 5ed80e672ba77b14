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
  auto block = std::make_unique<StorageCallbackData> ();
  StorageCallbackData &data = *block;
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
  data.storage_id = StorageId (storage_id);
  data.token = token;
  data.held = true;
  live_.insert (hash_token (token), std::move (block));
  return data;
}

StorageCallbackData *
CallbackTable::resolve (gpointer user_data, RequestKind kind) noexcept
{
  const auto token = reinterpret_cast<guintptr> (user_data);
  const std::unique_ptr<StorageCallbackData> *found = live_.find (
    hash_token (token),
    [token] (const std::unique_ptr<StorageCallbackData> &data) { return data->token == token; });
  if (found == nullptr || (*found)->kind != kind)
    return nullptr;
  return found->get ();
}

void
CallbackTable::let_go (StorageCallbackData *data) noexcept
{
  if (data == nullptr)
    return;
  data->held = false;
  // A release completion acts only on the record whose current request it
  // is, so once no record holds its block, one still to come is dropped,
  // as it would be on finding no block.  Nothing waits for it then: a
  // storage manager need never complete a cancelled release.
  if (data->kind == RequestKind::release)
    data->awaiting = false;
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
    live_.take (hash_token (data->token),
                [data] (const std::unique_ptr<StorageCallbackData> &live) { return live.get () == data; });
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
