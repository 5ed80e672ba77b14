// The storage-manager client initialisation that the subscriptions share,
// and the whole rule of how long it lasts: the first subscription takes it,
// and it ends once the registry is empty and no subscription is under way.
// zel_storage_list() makes its own pair beside it and touches none of this.
#ifndef ZEL_STORAGE_MANAGER_INIT_H
#define ZEL_STORAGE_MANAGER_INIT_H

#include "storage_id.h"

#include <glib.h>

namespace zel {

// All of this is used with storage_lock held; manager_lock is taken inside
// it, never the other way round.

// Whether the client is initialised for the subscriptions, initialising it
// if it is not yet.
gboolean init_storage_manager (GError **error) noexcept;

// Ends the subscriptions' initialisation if nothing needs it any more.
// A subscription refused by the storage manager does not call this: the
// initialisation stays, even with an empty registry.
void deinit_storage_manager_if_unused () noexcept;

// A subscription from its initialisation of the client until its record is
// appended or it is undone.  An event delivered inside storage_subscribe()
// runs application code under the subscription's hold of storage_lock;
// that code may unsubscribe the last other storage, and the client must
// stay initialised for the subscription under way; or it may subscribe to
// the same id again, which must be refused: the id counts as subscribed
// (Registry::begin_subscription).
class SubscriptionUnderWay {
 public:
  explicit SubscriptionUnderWay (const IdKey &storage_id);
  ~SubscriptionUnderWay () { end (); }
  SubscriptionUnderWay (const SubscriptionUnderWay &) = delete;
  SubscriptionUnderWay &operator= (const SubscriptionUnderWay &) = delete;

  void end () noexcept;

 private:
  const IdKey storage_id_;
  bool ended_ = false;
};

}  // namespace zel

#endif
