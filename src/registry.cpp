#include "registry.h"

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

// Unlinks @record from the chain that starts at @head.
void
chain_remove (ZELStorage *&head, ZELStorage *record, ZELStorage *ZELStorage::*next) noexcept
{
  ZELStorage **link = &head;
  while (*link != record)
    link = &((*link)->*next);
  *link = record->*next;
  record->*next = nullptr;
}

// Spreads the storage manager's subscription ids over the index.  Ids that
// follow each other (a storage manager that numbers its subscriptions in
// order) land apart and evenly, by Fibonacci hashing: the upper half of the
// product with the golden ratio, which the index reads from its low bits.
guint64
hash_subscription (guint32 subscription_id) noexcept
{
  return (subscription_id * G_GUINT64_CONSTANT (0x9e3779b97f4a7c15)) >> 32;
}

auto
subscribed_as (guint32 subscription_id) noexcept
{
  return [subscription_id] (const ZELStorage *head) { return head->subscription_id == subscription_id; };
}

}  // namespace

ZELStorage *
Registry::find_subscription (guint32 subscription_id) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  ZELStorage **head = by_subscription_.find (hash_subscription (subscription_id),
                                             subscribed_as (subscription_id));
  return head == nullptr ? nullptr : *head;
}

bool
Registry::subscribed_or_under_way (const IdKey &id) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  const IdSlot *slot = by_id_.find (id);
  return slot != nullptr && !slot->unused ();
}

void
Registry::begin_subscription (const IdKey &id)
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  by_id_.find_or_add (id).subscribing++;
}

void
Registry::end_subscription (const IdKey &id) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  // Looked up again: the index may have changed since the beginning.
  IdSlot *slot = by_id_.find (id);
  slot->subscribing--;
  if (slot->unused ())
    by_id_.remove (*slot);
}

ZELStorage &
Registry::new_record ()
{
  // Freed records are chained through next_same_id.
  if (ZELStorage *reused = free_)
    {
      free_ = reused->next_same_id;
      reused->next_same_id = nullptr;
      return *reused;
    }
  if (used_ % kChunk == 0)
    chunks_.push_back (std::make_unique<Chunk> ());
  ZELStorage &record = (*chunks_.back ())[used_ % kChunk];
  used_++;
  return record;
}

ZELStorage &
Registry::add (const StorageInfo &info, guint32 subscription_id, StorageCallbackData &subscribe_data)
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  ZELStorage &record = new_record ();
  record.storage_id = StorageId (IdKey (info.storage_id));
  record.type = static_cast<guint8> (map_type (info.kind));
  record.subscription_id = subscription_id;
  record.subscribe_data = &subscribe_data;

  const IdKey id = record.storage_id.key ();
  IdSlot &slot = id.text == nullptr ? null_id_ : by_id_.find_or_add (id);
  if (slot.first == nullptr)
    {
      slot.first = &record;
      derive_status (slot.status, info);
    }
  else
    {
      chain_append (slot.first, &record, &ZELStorage::next_same_id);
      derive_status (record.waiting_status, info);
    }

  auto [head, inserted] = by_subscription_.find_or_insert (hash_subscription (subscription_id),
                                                           subscribed_as (subscription_id), &record);
  if (!inserted)
    chain_append (*head, &record, &ZELStorage::next_same_subscription);
  size_++;
  return record;
}

void
Registry::remove (ZELStorage &record) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  IdSlot *slot = slot_of (record.storage_id.key ());
  if (slot->first == &record)
    {
      // The next record of the id comes first now, with its own words.
      slot->first = record.next_same_id;
      record.next_same_id = nullptr;
      if (slot->first != nullptr)
        std::memcpy (slot->status, slot->first->waiting_status, sizeof slot->status);
    }
  else
    chain_remove (slot->first, &record, &ZELStorage::next_same_id);
  if (slot != &null_id_ && slot->unused ())
    by_id_.remove (*slot);

  ZELStorage **head = by_subscription_.find (hash_subscription (record.subscription_id),
                                             subscribed_as (record.subscription_id));
  if (*head == &record && record.next_same_subscription == nullptr)
    by_subscription_.take (head);
  else
    // The slot keeps the chain's head, whose subscription id is the key:
    // it stays valid whichever record of the chain leaves.
    chain_remove (*head, &record, &ZELStorage::next_same_subscription);

  CallbackTable &table = callback_table ();
  table.disown (record.subscribe_data);
  table.disown (record.setup_data);
  table.disown (record.release_data);
  record = ZELStorage ();
  record.next_same_id = free_;
  free_ = &record;
  size_--;
}

NoDestructor<Registry> the_registry;

GCharPtr &
app_name () noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  static NoDestructor<GCharPtr> name;
  return *name;
}

void
derive_status (guint32 (&status)[4], const StorageInfo &info) noexcept
{
  status[ZEL_STORAGE_STATUS_EVENT_0] = (info.flag_a != 0 || info.flag_e != 0) ? 1 : 0;
  status[ZEL_STORAGE_STATUS_EVENT_1] = info.flag_e;
  status[ZEL_STORAGE_STATUS_EVENT_2] = (info.flag_a != 0 && info.flag_d == 0 && info.flag_b == 0) ? 1 : 0;
  status[ZEL_STORAGE_STATUS_EVENT_3] = info.flag_c;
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
