// The simulated storages and their subscriptions, under one index by id.
#ifndef ZEL_SIM_STORAGE_TABLE_H
#define ZEL_SIM_STORAGE_TABLE_H

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include "sim_interface.h"

namespace zel_sim {

// One storage of the simulated storage manager.  (Not zel::storage::Storage,
// the C++ header's handle on a storage as an application sees it.)
struct SimStorage {
  std::string id;
  guint32 kind = 0;
  ZelSimFlags flags = {};
  std::string root;                    // empty: the simulator's root
  std::optional<std::string> info_id;  // the id its infos carry, if not its own
  // Keeps its tree in place whatever its flags say ("medium=fixed").
  bool fixed_medium = false;
  // While its medium is out with a tree moved aside: where the tree was,
  // and where it is.
  std::string tree;
  std::optional<std::string> aside;
};

struct Subscription {
  guint32 id = 0;
  StorageEventFunc func = nullptr;
  gpointer user_data = nullptr;
};

// The storages in the order the storage manager lists them, and the
// subscriptions of each storage id, under one index by id: an emit, a
// setup or a release finds its storage and its subscriptions with one
// lookup, however many there are.  A storage id keeps its subscriptions
// while no storage has it, and they see a storage added again under it.
// Removing a storage re-indexes those after it: the list changes seldom
// and is read often.
class StorageTable {
public:
  using const_iterator = std::vector<SimStorage>::const_iterator;

  // Appends @storage; false if its id is taken.
  bool add (SimStorage storage);
  bool remove (const gchar *storage_id);
  // Removes every storage; the subscriptions stay.
  void clear ();
  const SimStorage *find (const gchar *storage_id) const;
  SimStorage *find (const gchar *storage_id);
  std::size_t size () const { return list_.size (); }
  const_iterator begin () const { return list_.begin (); }
  const_iterator end () const { return list_.end (); }
  // For changing the storages in place; their ids must stay.
  std::vector<SimStorage>::iterator begin () { return list_.begin (); }
  std::vector<SimStorage>::iterator end () { return list_.end (); }

  // @sub.id is new; @storage_id is not NULL.
  void subscribe (const gchar *storage_id, Subscription sub);
  bool unsubscribe (guint32 id);
  // Ends each of @ids that is a subscription, with one pass over each
  // storage id's subscriptions however many of them go; returns those
  // ended.  (One by one, each would look through all that stay.)
  std::vector<guint32> unsubscribe (const std::vector<guint32> &ids);
  bool subscribed (guint32 id) const { return by_id_.count (id) != 0; }
  std::size_t n_subscriptions () const { return by_id_.size (); }
  // @storage_id's storage (NULL: none) and its subscriptions, oldest
  // first (NULL: none), from one lookup.
  const SimStorage *find (const gchar *storage_id,
                          const std::vector<Subscription> **subscriptions) const;
  SimStorage *find (const gchar *storage_id, const std::vector<Subscription> **subscriptions);

private:
  static constexpr std::size_t kNoStorage = static_cast<std::size_t> (-1);
  struct Slot {
    const std::string *id = nullptr;    // its key in @slots_
    std::size_t position = kNoStorage;  // in @list_
    std::vector<Subscription> subscriptions;
  };
  using Slots = std::unordered_map<std::string, Slot>;

  const Slot *slot (const gchar *storage_id) const;
  Slot &slot_for (const std::string &storage_id);
  // Forgets @slot once neither a storage nor a subscription needs it.
  void release (Slot &slot);

  std::vector<SimStorage> list_;
  Slots slots_;
  // The elements of an unordered_map, keys included, keep their address
  // across rehashing.
  std::unordered_map<guint32, Slot *> by_id_;
};

}  // namespace zel_sim

#endif  // ZEL_SIM_STORAGE_TABLE_H
