// The data that travels with every subscription, setup and release request,
// and the table of live blocks through which the storage manager's
// deliveries reach them.
//
// The storage manager is never handed a pointer to a block.  It gets a
// token, a never-reused number, as its user data; every delivery resolves
// the token under storage_lock before it touches anything.  A delivery that
// comes after its block has gone (a late event of an ended subscription, a
// second completion of one request) resolves to nothing and does nothing.
//
// A block lives as long as anyone may still reach it: while a record holds
// it, while the storage manager owes it a completion (for a release, only
// while a record holds it too), or while a delivery runs with it.  It is
// freed when the last of these ends.
#ifndef ZEL_STORAGE_CALLBACK_TABLE_H
#define ZEL_STORAGE_CALLBACK_TABLE_H

#include "hash_index.h"
#include "storage_id.h"
#include "zel_storage.h"

#include <cstdint>
#include <memory>

namespace zel {

enum class RequestKind : std::uint8_t { subscription, setup, release };

struct StorageCallbackData {
  RequestKind kind;
  union {
    ZELStorageSubscriptionCallback subscription;
    ZELStorageSetupCallback setup;
    ZELStorageReleaseCallback release;
  } callback;
  gpointer user_data;
  // The id the request was made with; the hash comes with it, so an event
  // finds its record without hashing the id again.
  StorageId storage_id;
  guintptr token;
  // Deliveries of this block running now (events of one subscription may
  // run at once on several threads).
  guint running = 0;
  // A record refers to this block (subscribe_data, setup_data, release_data).
  bool held = false;
  // The storage manager accepted the request and has not completed it yet.
  bool awaiting = false;
};

// All members are called with storage_lock held.
class CallbackTable {
 public:
  // A new block, held by the caller's record (or the request being made).
  StorageCallbackData &create (RequestKind kind, gpointer callback, gpointer user_data,
                               const gchar *storage_id);

  // The live block a delivery's user data stands for, or nullptr.
  StorageCallbackData *resolve (gpointer user_data, RequestKind kind) noexcept;

  // What the storage manager is given as user data.
  static gpointer
  user_data_of (const StorageCallbackData &data) noexcept
  {
    return reinterpret_cast<gpointer> (data.token);
  }

  // The record no longer refers to @data (nullptr is allowed).
  void let_go (StorageCallbackData *data) noexcept;
  // No completion will come (any more) for @data.
  void settle (StorageCallbackData *data) noexcept;
  // Frees @data if nothing can reach it any more.
  void release_if_unused (StorageCallbackData *data) noexcept;

  std::size_t size () const noexcept { return live_.size (); }

 private:
  // Spreads the sequential tokens over the index.
  static guint64
  hash_token (guintptr token) noexcept
  {
    guint64 h = static_cast<guint64> (token) * G_GUINT64_CONSTANT (0x9e3779b97f4a7c15);
    return h ^ (h >> 32);
  }

  HashIndex<std::unique_ptr<StorageCallbackData>> live_;
  guintptr next_token_ = 1;  // 0 would be a NULL user data
};

CallbackTable &callback_table () noexcept;

}  // namespace zel

#endif
