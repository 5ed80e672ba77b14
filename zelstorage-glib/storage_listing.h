// The one listing of the storages that the whole library runs for the
// monitors that ask for storage-added and storage-removed.
//
// The storage manager's client tells nobody that a storage appeared or
// vanished, so the library lists the storages again at an interval and
// compares each list with the one before.  However many monitors ask, one
// thread of this library lists, at the shortest interval any of them asks
// for, so that a storage manager is asked once per interval and no
// application's main context waits for its answer.  What a listing finds
// is posted to each monitor's own main context.
//
// Its state is under a lock of its own, never taken together with
// layer_lock(): what is to be posted is gathered under it, then posted
// under layer_lock() alone.
#ifndef ZEL_STORAGE_GLIB_STORAGE_LISTING_H
#define ZEL_STORAGE_GLIB_STORAGE_LISTING_H

#include <memory>
#include <string>
#include <vector>

#include "shared_storage.h"

namespace zel_glib {

// The default of ZelStorageMonitor:listing-interval, in milliseconds.
constexpr guint kListingInterval = 1000;

// What one listing found for one monitor, in the order to emit it.
struct ListedChange {
  bool added;
  std::string storage_id;
};

// What emits @changes on @link's monitor, called in its main context, while
// @token stays current (listing_current()).
using ListedHandler = void (*) (const std::shared_ptr<MonitorLink> &link, guint64 token,
                                const std::vector<ListedChange> &changes);

// Lists for @link from now on, at @interval_ms at the longest, and hands
// what changes to @emit; the next listing runs at once, and reports every
// storage it finds as added.  Nothing happens if @link is listed for
// already.
void listing_start (const std::shared_ptr<MonitorLink> &link, guint interval_ms,
                    ListedHandler emit);
// Changes the interval that @link asks for, if it is listed for.
void listing_set_interval (const MonitorLink *link, guint interval_ms);
// Lists no more for @link: a change posted and not yet emitted is dropped.
void listing_stop (const MonitorLink *link);
// Whether @token names the listing that @link is listed for now.
bool listing_current (const MonitorLink *link, guint64 token);

}  // namespace zel_glib

#endif
