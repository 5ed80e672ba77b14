// The simulator's table of storages and subscriptions, beside its unit:
// ending many subscriptions at once leaves exactly those that stay, in
// their order, as a plain vector filtered says.
#include "sim_storage_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using zel_sim::StorageTable;
using zel_sim::Subscription;

std::vector<guint32>
IdsOf (const StorageTable &table, const char *storage_id)
{
  const std::vector<Subscription> *subs = nullptr;
  table.find (storage_id, &subs);
  std::vector<guint32> ids;
  if (subs != nullptr)
    for (const Subscription &sub : *subs)
      ids.push_back (sub.id);
  return ids;
}

TEST (StorageTableTest, ManySubscriptionsEndAtOnceAndTheRestKeepTheirOrder)
{
  StorageTable table;
  zel_sim::SimStorage storage;
  storage.id = "a";
  ASSERT_TRUE (table.add (storage));
  // Subscriptions of a storage there, and of ids with no storage (they
  // stay until their last subscription ends).
  std::map<std::string, std::vector<guint32>> expected;
  const char *ids[] = { "a", "b", "c" };
  for (guint32 id = 1; id <= 3000; id++)
    {
      const char *storage_id = ids[id % 3];
      table.subscribe (storage_id, Subscription{ id, nullptr, nullptr });
      expected[storage_id].push_back (id);
    }
  // Every other one of a, all of c, one twice, and ids that never were.
  std::vector<guint32> going;
  std::set<guint32> gone;
  for (guint32 id = 1; id <= 3000; id++)
    if ((id % 3 == 0 && id % 2 == 0) || id % 3 == 2)
      {
        going.push_back (id);
        gone.insert (id);
      }
  going.push_back (going.front ());
  going.push_back (4000);
  going.push_back (0);

  std::vector<guint32> ended = table.unsubscribe (going);
  EXPECT_EQ (std::set<guint32> (ended.begin (), ended.end ()), gone);
  EXPECT_EQ (ended.size (), gone.size ());
  for (auto &entry : expected)
    {
      std::vector<guint32> staying;
      for (guint32 id : entry.second)
        if (gone.count (id) == 0)
          staying.push_back (id);
      EXPECT_EQ (IdsOf (table, entry.first.c_str ()), staying) << entry.first;
    }
  EXPECT_EQ (table.n_subscriptions (), 3000 - gone.size ());
  for (guint32 id : gone)
    EXPECT_FALSE (table.subscribed (id));
  // An id whose last subscription went, with no storage, is forgotten; one
  // subscribed again starts afresh.
  table.subscribe ("c", Subscription{ 5000, nullptr, nullptr });
  EXPECT_EQ (IdsOf (table, "c"), std::vector<guint32>{ 5000 });
}

}  // namespace
