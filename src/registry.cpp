#include "registry.h"

#include "no_destructor.h"

#include <cstring>

namespace zel {

namespace {

// Appends @record to the chain that starts at @head, keeping subscription
// order, so that the chain's head is what a walk of the whole registry in
// that order would find first.
void
chain_append (ZELStorage *&head, ZELStorage *record, ZELStorage *ZELStorage::*next) noexcept
{
  ZELStorage **link = &head;
  while (*link != nullptr)
    link = &((*link)->*next);
  *link = record;
}

// Unlinks @record; returns whether the chain is empty now.
bool
chain_remove (ZELStorage *&head, ZELStorage *record, ZELStorage *ZELStorage::*next) noexcept
{
  ZELStorage **link = &head;
  while (*link != record)
    link = &((*link)->*next);
  *link = record->*next;
  record->*next = nullptr;
  return head == nullptr;
}

// Whether a chain's head (never one with a NULL id) carries @id.
auto
carries (const gchar *id) noexcept
{
  return [id] (const ZELStorage *head) { return std::strcmp (head->storage_id.get (), id) == 0; };
}

}  // namespace

ZELStorage *
Registry::find_hashed (const gchar *storage_id, guint64 hash) const noexcept
{
  ZELStorage *const *head = by_id_.find (hash, carries (storage_id));
  return head == nullptr ? nullptr : *head;
}

ZELStorage *
Registry::find_storage (const gchar *storage_id) const noexcept
{
  if (storage_id == nullptr)
    return null_id_;
  return find_hashed (storage_id, hash_storage_id (storage_id));
}

ZELStorage *
Registry::find_storage (const StorageId &storage_id) const noexcept
{
  if (storage_id == nullptr)
    return null_id_;
  return find_hashed (storage_id.get (), storage_id.hash ());
}

ZELStorage *
Registry::find_subscription (guint32 subscription_id) const noexcept
{
  auto it = by_subscription_.find (subscription_id);
  return it == by_subscription_.end () ? nullptr : it->second;
}

ZELStorage &
Registry::add (const StorageInfo &info, guint32 subscription_id, StorageCallbackData &subscribe_data)
{
  ZELStorage &record = records_.emplace_back ();
  record.self = std::prev (records_.end ());
  record.storage_id = StorageId (info.storage_id);
  record.type = map_type (info.kind);
  derive_status (record, info);
  record.cancellable.reset (g_cancellable_new ());
  record.subscription_id = subscription_id;
  record.subscribe_data = &subscribe_data;

  if (record.storage_id == nullptr)
    chain_append (null_id_, &record, &ZELStorage::next_same_id);
  else if (ZELStorage **head = by_id_slot (record))
    chain_append (*head, &record, &ZELStorage::next_same_id);
  else
    by_id_.insert (record.storage_id.hash (), &record);
  chain_append (by_subscription_[subscription_id], &record, &ZELStorage::next_same_subscription);
  return record;
}

void
Registry::remove (ZELStorage &record) noexcept
{
  if (record.storage_id == nullptr)
    chain_remove (null_id_, &record, &ZELStorage::next_same_id);
  else if (record.next_same_id == nullptr && *by_id_slot (record) == &record)
    {
      // The id's only record: its slot goes (an empty slot cannot stay).
      by_id_.take (record.storage_id.hash (), carries (record.storage_id.get ()));
    }
  else
    // The slot keeps the chain's head, whose id is the key: it stays valid
    // whichever record of the chain leaves.
    chain_remove (*by_id_slot (record), &record, &ZELStorage::next_same_id);
  auto sub = by_subscription_.find (record.subscription_id);
  if (chain_remove (sub->second, &record, &ZELStorage::next_same_subscription))
    by_subscription_.erase (sub);

  CallbackTable &table = callback_table ();
  table.let_go (record.subscribe_data);
  table.let_go (record.setup_data);
  table.let_go (record.release_data);
  records_.erase (record.self);
}

ZELStorage **
Registry::by_id_slot (const ZELStorage &record) noexcept
{
  return by_id_.find (record.storage_id.hash (), carries (record.storage_id.get ()));
}

Registry &
registry () noexcept
{
  // Never destroyed, for the same reason as the callback table.
  static NoDestructor<Registry> instance;
  return *instance;
}

void
derive_status (ZELStorage &record, const StorageInfo &info) noexcept
{
  record.status[ZEL_STORAGE_STATUS_EVENT_0] = (info.flag_a != 0 || info.flag_e != 0) ? 1 : 0;
  record.status[ZEL_STORAGE_STATUS_EVENT_1] = info.flag_e;
  record.status[ZEL_STORAGE_STATUS_EVENT_2] =
    (info.flag_a != 0 && info.flag_d == 0 && info.flag_b == 0) ? 1 : 0;
  record.status[ZEL_STORAGE_STATUS_EVENT_3] = info.flag_c;
}

ZELStorageType
map_type (guint32 kind) noexcept
{
  switch (kind)
    {
    case 0:
      return ZEL_STORAGE_TYPE_0;
    case 1:
      return ZEL_STORAGE_TYPE_1;
    default:
      return ZEL_STORAGE_TYPE_UNDEFINED;
    }
}

}  // namespace zel
