#include "callback_table.h"

#include "fatal.h"
#include "storage_lock.h"

#include <utility>

namespace zel {

static_assert (sizeof (guintptr) == 8, "tokens are 64-bit, so that they are never reused in practice");

StorageCallbackData &
CallbackTable::create (RequestKind kind, gpointer user_data, StorageId storage_id)
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  std::size_t index;
  if (free_ != 0)
    {
      index = free_ - 1;
      free_ = GPOINTER_TO_SIZE (slot (index).user_data);
    }
  else
    {
      // More blocks at once than this would have exhausted the memory long
      // before.
      ZEL_FATAL_ASSERT (used_ <= kIndexMask);
      if (used_ % 256 == 0)
        {
          if (used_ % 65536 == 0)
            {
              directory_owners_[used_ >> 16] = std::make_unique<Directory> ();
              directories_[used_ >> 16].store (directory_owners_[used_ >> 16].get (),
                                               std::memory_order_relaxed);
            }
          chunks_.push_back (std::make_unique<Chunk> ());
          directory_owners_[used_ >> 16]->chunks[(used_ >> 8) & 0xff].store (chunks_.back ().get (),
                                                                             std::memory_order_relaxed);
        }
      index = used_++;
      slot (index).token = (guint64 (1) << kIndexBits) | index;
    }
  StorageCallbackData &data = slot (index);
  data.kind = kind;
  data.user_data = user_data;
  data.storage_id = std::move (storage_id);
  chunk_of (index).id_hashes[index & 0xff].store (static_cast<guint32> (data.storage_id.hash ()),
                                                  std::memory_order_relaxed);
  data.reach.store (StorageCallbackData::kHeld, std::memory_order_relaxed);
  live_++;
  return data;
}

StorageCallbackData &
CallbackTable::create_subscription (ZELStorageSubscriptionCallback callback, gpointer user_data,
                                    const IdKey &storage_id)
{
  StorageCallbackData &data = create (RequestKind::subscription, user_data, StorageId (storage_id));
  data.callback.subscription = callback;
  return data;
}

StorageCallbackData &
CallbackTable::create_setup (ZELStorageSetupCallback callback, gpointer user_data, const IdKey &storage_id)
{
  StorageCallbackData &data = create (RequestKind::setup, user_data, StorageId (storage_id));
  data.callback.setup = callback;
  return data;
}

StorageCallbackData &
CallbackTable::create_release (ZELStorageReleaseCallback callback, gpointer user_data,
                               const StorageId &storage_id)
{
  StorageCallbackData &data = create (RequestKind::release, user_data, storage_id);
  data.callback.release = callback;
  return data;
}

StorageCallbackData *
CallbackTable::resolve (gpointer user_data, RequestKind kind) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  const auto token = static_cast<guint64> (reinterpret_cast<guintptr> (user_data));
  const std::size_t index = token & kIndexMask;
  if (index >= used_)
    return nullptr;
  StorageCallbackData &data = slot (index);
  // A freed block's slot already carries its next token, and no kind; a
  // block that nothing reaches is about to be freed.
  if (data.token != token || data.kind != kind || data.reach.load (std::memory_order_relaxed) == 0)
    return nullptr;
  return &data;
}

void
CallbackTable::await_completion (StorageCallbackData &data) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  data.reach.fetch_or (StorageCallbackData::kAwaiting, std::memory_order_relaxed);
}

void
CallbackTable::disown (StorageCallbackData *data) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  if (data == nullptr)
    return;
  // A release completion acts only on the record whose current request it
  // is, so once no record holds its block, one still to come is dropped,
  // as it would be on finding no block.  Nothing waits for it then: a
  // storage manager need never complete a cancelled release.
  end_reach (*data, data->kind == RequestKind::release
                      ? StorageCallbackData::kHeld | StorageCallbackData::kAwaiting
                      : StorageCallbackData::kHeld);
}

void
CallbackTable::mark_answered (StorageCallbackData &data) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  end_reach (data, StorageCallbackData::kAwaiting);
}

void
CallbackTable::enter_delivery (StorageCallbackData &data) noexcept
{
  ZEL_ASSERT_STORAGE_LOCK_HELD ();
  data.reach.fetch_add (1, std::memory_order_relaxed);
}

void
CallbackTable::leave_delivery (StorageCallbackData &data) noexcept
{
  // The word is the only thing touched without the lock.  Whichever of
  // this and a concurrent disown() or mark_answered() comes last in the
  // word's order finds it 0 and frees the block; nothing else can revive
  // it, since resolve() refuses a block at 0.
  if (data.reach.fetch_sub (1, std::memory_order_acq_rel) != 1)
    return;
  StorageHold hold;
  free (data);
}

void
CallbackTable::end_reach (StorageCallbackData &data, guint32 reach) noexcept
{
  if ((data.reach.fetch_and (~reach, std::memory_order_acq_rel) & ~reach) == 0)
    free (data);
}

void
CallbackTable::free (StorageCallbackData &data) noexcept
{
  const guint64 index = data.token & kIndexMask;
  guint64 generation = (data.token >> kIndexBits) + 1;
  if (generation >> (64 - kIndexBits) != 0)
    generation = 1;  // after 2^40 blocks in this slot; 0 would make token 0 possible
  data.token = (generation << kIndexBits) | index;
  data.kind = RequestKind::none;
  data.callback = {};
  data.storage_id = StorageId ();
  data.user_data = GSIZE_TO_POINTER (free_);
  free_ = index + 1;
  live_--;
}

NoDestructor<CallbackTable> the_callback_table;

}  // namespace zel
