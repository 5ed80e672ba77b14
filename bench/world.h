// The simulated platform and the library's registry in the state that a
// case needs: so many storages subscribed through the library, or straight
// at the simulator, or known to the simulator only.  Moving between states
// only subscribes or unsubscribes the difference, so the cases at one N can
// follow each other cheaply.
#ifndef ZEL_BENCH_WORLD_H
#define ZEL_BENCH_WORLD_H

#include "platform_probe.h"

#include <glib.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zel_bench {

// The largest N of any case.
inline constexpr std::size_t max_storages = 10000;

class World {
 public:
  // Sets the environment up (package.conf, a storage root of its own) and
  // the simulator with synchronous delivery.  Called once, before any case.
  static void init ();
  // Removes what init() created on disk.
  static void cleanup ();

  static World &get ();

  // The first @n storages subscribed through the library, nothing else.
  void library (std::size_t n);
  // The first @n storages subscribed straight at the simulator, with an
  // event function that does nothing; the library holds nothing.
  void bare (std::size_t n);
  // Nothing subscribed; the simulator knows exactly @n storages.
  void catalog (std::size_t n);

  const gchar *id (std::size_t i) const { return ids_[i].c_str (); }
  // What the library gave the simulator for the @i-th storage (library()).
  const CapturedSubscription &captured (std::size_t i) const { return captured_[i]; }

  // A storage the simulator knows but no state subscribes: the extra one of
  // the subscription case.  It comes first in the simulator's list, so that
  // the simulator finds it at once at any N.
  static const gchar *spare_id () { return "internal"; }

 private:
  World ();
  void drop_all ();
  void standard_catalog ();

  std::vector<std::string> ids_;
  std::vector<guint> library_subscriptions_;
  std::vector<CapturedSubscription> captured_;
  std::vector<guint32> bare_subscriptions_;
  bool standard_ = false;
};

// Runs zel_storage_list once so that the library holds the application's
// name that setup and release hand on.
void load_app_name ();

// An empty event function and application callbacks.
void ignore_event (StorageInfo *info, gpointer user_data);
void ignore_status (const gchar *storage_id, gpointer user_data, GError *error);

}  // namespace zel_bench

#endif
