// The storage table: the list of storages and the subscriptions of each
// storage id.
#include "sim_storage_table.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace zel_sim {

const StorageTable::Slot *
StorageTable::slot (const gchar *storage_id) const
{
  if (storage_id == nullptr)
    return nullptr;
  auto found = slots_.find (storage_id);
  return found != slots_.end () ? &found->second : nullptr;
}

StorageTable::Slot &
StorageTable::slot_for (const std::string &storage_id)
{
  // An existing slot is kept as it is, with its position and subscriptions; only a new id gets an
  // empty one.
  auto it = slots_.try_emplace (storage_id).first;
  it->second.id = &it->first;
  return it->second;
}

void
StorageTable::release (Slot &slot)
{
  // May erase @slot, so callers must not touch it, or an iterator to it, afterwards.
  if (slot.position == kNoStorage && slot.subscriptions.empty ())
    slots_.erase (*slot.id);
}

bool
StorageTable::add (SimStorage storage)
{
  Slot &slot = slot_for (storage.id);
  // A taken id already had its slot, so refusing it leaves no empty slot behind.
  if (slot.position != kNoStorage)
    return false;
  slot.position = list_.size ();
  list_.push_back (std::move (storage));
  return true;
}

bool
StorageTable::remove (const gchar *storage_id)
{
  if (storage_id == nullptr)
    return false;
  auto found = slots_.find (storage_id);
  if (found == slots_.end () || found->second.position == kNoStorage)
    return false;
  // Copied first, since release() may erase the slot that @found points to.
  std::size_t at = found->second.position;
  found->second.position = kNoStorage;
  release (found->second);
  list_.erase (list_.begin () + at);
  // Each later storage moves down one: with a, b, c listed, removing a takes b from 1 to 0 and c
  // from 2 to 1.
  for (std::size_t i = at; i < list_.size (); i++)
    slots_.at (list_[i].id).position = i;
  return true;
}

void
StorageTable::clear ()
{
  for (auto it = slots_.begin (); it != slots_.end ();)
    {
      // Taken before release(), which may erase @it; erasing from an unordered_map leaves its
      // other iterators valid.
      auto next = std::next (it);
      it->second.position = kNoStorage;
      release (it->second);
      it = next;
    }
  list_.clear ();
}

const SimStorage *
StorageTable::find (const gchar *storage_id,
                    const std::vector<Subscription> **subscriptions) const
{
  const Slot *found = slot (storage_id);
  // Set before the storage is checked, so the subscriptions of an id that no storage has are still
  // found.
  if (subscriptions != nullptr)
    *subscriptions = found != nullptr && !found->subscriptions.empty () ? &found->subscriptions
                                                                        : nullptr;
  if (found == nullptr || found->position == kNoStorage)
    return nullptr;
  return &list_[found->position];
}

SimStorage *
StorageTable::find (const gchar *storage_id, const std::vector<Subscription> **subscriptions)
{
  // The cast of this picks the const overload; without it the call would come back here without
  // end.
  return const_cast<SimStorage *> (
    static_cast<const StorageTable *> (this)->find (storage_id, subscriptions));
}

const SimStorage *
StorageTable::find (const gchar *storage_id) const
{
  return find (storage_id, nullptr);
}

SimStorage *
StorageTable::find (const gchar *storage_id)
{
  return find (storage_id, nullptr);
}

void
StorageTable::subscribe (const gchar *storage_id, Subscription sub)
{
  Slot &slot = slot_for (storage_id);
  // The pointer stays good until the subscription ends: release() keeps a slot that has
  // subscriptions.
  by_id_[sub.id] = &slot;
  slot.subscriptions.push_back (sub);
}

bool
StorageTable::unsubscribe (guint32 id)
{
  auto found = by_id_.find (id);
  if (found == by_id_.end ())
    return false;
  Slot &slot = *found->second;
  by_id_.erase (found);
  std::vector<Subscription> &subs = slot.subscriptions;
  // The search must succeed, as erasing end() is undefined: by_id_ and the slot's list have to
  // change together.
  subs.erase (std::find_if (subs.begin (), subs.end (),
                            [id] (const Subscription &sub) { return sub.id == id; }));
  release (slot);
  return true;
}

std::vector<guint32>
StorageTable::unsubscribe (const std::vector<guint32> &ids)
{
  std::unordered_map<Slot *, std::unordered_set<guint32>> going;
  std::vector<guint32> ended;
  for (guint32 id : ids)
    {
      auto found = by_id_.find (id);
      if (found == by_id_.end ())
        continue;
      going[found->second].insert (id);
      // Erased at once, so an id given twice is ended and returned once: 4, 9, 4 gives 4, 9.
      by_id_.erase (found);
      ended.push_back (id);
    }
  for (auto &entry : going)
    {
      std::vector<Subscription> &subs = entry.first->subscriptions;
      const std::unordered_set<guint32> &gone = entry.second;
      // remove_if keeps the order of those that stay, which find() hands out oldest first.
      subs.erase (std::remove_if (subs.begin (), subs.end (),
                                  [&gone] (const Subscription &sub) { return gone.count (sub.id) != 0; }),
                  subs.end ());
      release (*entry.first);
    }
  return ended;
}

}  // namespace zel_sim
