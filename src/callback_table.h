// The data that travels with every subscription, setup and release request,
// and the table of live blocks through which the storage manager's
// deliveries reach them.
//
// The storage manager is never handed a pointer to a block.  It gets a
// token as its user data: the block's slot in the table and the slot's
// generation, which changes whenever the slot's block is freed.  Every
// delivery resolves its token under storage_lock first, with one index and
// one compare; a delivery that comes after its block has gone (a late event
// of an ended subscription, a second completion of one request) resolves to
// nothing and does nothing.  Tokens are 64-bit and 0 is never one: a slot
// would have to be reused 2^40 times, with a delivery of its first block
// still outstanding, for an old token to resolve to a new block.
//
// A block lives while anyone may still reach it, and is freed when the last
// of these ends:
//  - a record refers to it (subscribe_data, setup_data, release_data):
//    from its creation until the record disowns it;
//  - the storage manager owes it a completion: from await_completion until
//    the completion is answered, or will never come;
//  - a delivery is running with it: from enter_delivery to leave_delivery.
// The three are kept in one atomic word, and whoever ends the last of them
// frees the block.  That word is the one thing a thread may change without
// storage_lock: a delivery leaves after the application's callback without
// taking the lock again, unless it is the last one to leave a block that
// nothing else reaches.
#ifndef ZEL_STORAGE_CALLBACK_TABLE_H
#define ZEL_STORAGE_CALLBACK_TABLE_H

#include "no_destructor.h"
#include "storage_id.h"
#include "zel_storage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zel {

enum class RequestKind : std::uint8_t { none, subscription, setup, release };

// One cache line: what a delivery reads to resolve and run the block comes
// first, the id it looks its record up by after.
struct alignas (64) StorageCallbackData {
  static constexpr guint32 kHeld = 1u << 31;      // a record refers to it
  static constexpr guint32 kAwaiting = 1u << 30;  // a completion is owed to it
  static constexpr guint32 kRunning = kAwaiting - 1;  // deliveries running with it

  guint64 token = 0;  // while free: the token the slot's next block gets
  RequestKind kind = RequestKind::none;
  // kHeld and kAwaiting, and the count of deliveries running now (events
  // of one subscription may run at once on several threads).  0: free, or
  // about to be freed by the delivery that left it last.
  std::atomic<guint32> reach{ 0 };
  union {
    ZELStorageSubscriptionCallback subscription;
    ZELStorageSetupCallback setup;
    ZELStorageReleaseCallback release;
  } callback = {};
  gpointer user_data = nullptr;  // while free: the next free slot, plus one
  // The id the request was made with, its hash kept with it, so that a
  // delivery finds its record without hashing the id again.
  StorageId storage_id;
};

static_assert (sizeof (StorageCallbackData) == 64, "a block is one cache line");

inline bool
awaiting (const StorageCallbackData &data) noexcept
{
  return (data.reach.load (std::memory_order_relaxed) & StorageCallbackData::kAwaiting) != 0;
}

inline bool
running (const StorageCallbackData &data) noexcept
{
  return (data.reach.load (std::memory_order_acquire) & StorageCallbackData::kRunning) != 0;
}

// All members are called with storage_lock held (checked where the build
// checks the lock).
class CallbackTable {
 public:
  CallbackTable () = default;
  CallbackTable (const CallbackTable &) = delete;
  CallbackTable &operator= (const CallbackTable &) = delete;

  // A new block, held by the caller's record (or by the request being
  // made, which hands it to a record or disowns it).
  StorageCallbackData &create_subscription (ZELStorageSubscriptionCallback callback, gpointer user_data,
                                            const IdKey &storage_id);
  StorageCallbackData &create_setup (ZELStorageSetupCallback callback, gpointer user_data,
                                     const IdKey &storage_id);
  StorageCallbackData &create_release (ZELStorageReleaseCallback callback, gpointer user_data,
                                       const StorageId &storage_id);

  // The live block of @kind that a delivery's user data stands for, or
  // nullptr.
  StorageCallbackData *resolve (gpointer user_data, RequestKind kind) noexcept;

  // What the storage manager is given as user data.
  static gpointer
  user_data_of (const StorageCallbackData &data) noexcept
  {
    return reinterpret_cast<gpointer> (static_cast<guintptr> (data.token));
  }

  // The storage manager is about to be asked, and may owe @data a
  // completion from here.
  void await_completion (StorageCallbackData &data) noexcept;
  // The record no longer refers to @data (nullptr is allowed).
  void disown (StorageCallbackData *data) noexcept;
  // No completion is owed for @data any more: it came, or never will.
  void mark_answered (StorageCallbackData &data) noexcept;
  // A delivery runs with @data from the one to the other, the lock given
  // up in between; the block stays while it runs.  leave_delivery() is
  // called without storage_lock; it takes the lock only to free the block,
  // when it is the last thing that could reach it.
  void enter_delivery (StorageCallbackData &data) noexcept;
  void leave_delivery (StorageCallbackData &data) noexcept;

  std::size_t size () const noexcept { return live_; }

  // Asks the processor to fetch the block @user_data stands for, and
  // returns the low bits of the hash of the block's id, so that the caller
  // can have the record's index slot fetched too.  Unlike every other
  // member this may be called without storage_lock: it reads only the
  // directories, whose entries are set once and never change, and the
  // atomic copies of the hashes; a token that is stale or not of this table
  // just fetches lines in vain.  Called before the lock is taken, it lets
  // the fetches overlap with taking the lock.
  guint32
  prefetch (gpointer user_data) const noexcept
  {
    const guint64 index = static_cast<guint64> (reinterpret_cast<guintptr> (user_data)) & kIndexMask;
    const Directory *directory = directories_[index >> 16].load (std::memory_order_relaxed);
    if (directory == nullptr)
      return 0;
    const Chunk *chunk = directory->chunks[(index >> 8) & 0xff].load (std::memory_order_relaxed);
    if (chunk == nullptr)
      return 0;
    __builtin_prefetch (&chunk->blocks[index & 0xff]);
    return chunk->id_hashes[index & 0xff].load (std::memory_order_relaxed);
  }

 private:
  // A token's index: 8 bits of directory, 8 of chunk, 8 of block.
  static constexpr unsigned kIndexBits = 24;
  static constexpr guint64 kIndexMask = (guint64 (1) << kIndexBits) - 1;

  // Blocks live in chunks of 256 that never move, found through two levels
  // of directories that never move either.
  struct Chunk {
    StorageCallbackData blocks[256];
    // The low bits of each block's id hash, for prefetch().
    std::atomic<guint32> id_hashes[256];
  };
  struct Directory {
    std::atomic<const Chunk *> chunks[256] = {};
  };

  StorageCallbackData &create (RequestKind kind, gpointer user_data, StorageId storage_id);
  // Ends one of @data's kinds of reach; frees it if that was the last.
  void end_reach (StorageCallbackData &data, guint32 reach) noexcept;
  void free (StorageCallbackData &data) noexcept;
  Chunk &
  chunk_of (std::size_t index) noexcept
  {
    return *chunks_[index >> 8];
  }
  StorageCallbackData &slot (std::size_t index) noexcept { return chunk_of (index).blocks[index & 0xff]; }

  // The owners; prefetch() reads the same through the directories.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::unique_ptr<Directory> directory_owners_[256];
  std::atomic<const Directory *> directories_[256] = {};
  std::size_t free_ = 0;  // the latest freed slot, plus one; 0: none
  std::size_t used_ = 0;  // slots handed out at least once
  std::size_t live_ = 0;
};

// Never destroyed, as the registry (registry.h).
extern NoDestructor<CallbackTable> the_callback_table;
inline CallbackTable &callback_table () noexcept { return *the_callback_table; }

}  // namespace zel

#endif
