// The registry's two open-addressing indexes (src/id_index.h, by storage
// id; src/hash_index.h, by subscription id) on their own, each driven with
// hashes the test chooses: both take the hash from their caller (IdKey
// carries it, HashIndex::find is handed it), so collisions, runs that wrap
// past the last slot and runs long enough to saturate IdIndex's one-byte
// distances are forced through the indexes' own interfaces.  A plain
// std::unordered_map is the oracle for what must be filed.
#include "case_name.h"
#include "hash_index.h"
#include "id_index.h"
#include "storage_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <ostream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zel_test {
namespace {

// An id as a test files it: its text and the hash the test forces on it.
struct Key {
  std::string text;
  guint64 hash;
};

// What each index is driven through.
class IndexUnderTest {
 public:
  virtual ~IndexUnderTest () = default;
  // Files @value under @key unless the key is filed already; whether it
  // was new.
  virtual bool insert (const Key &key, guint32 value) = 0;
  // The value filed under @key, or nullptr.
  virtual const guint32 *find (const Key &key) = 0;
  // Takes @key out; whether it was filed.
  virtual bool remove (const Key &key) = 0;
  virtual std::size_t size () const = 0;
};

// IdIndex filing a value under a key: the value is kept in the slot's
// first status word, and `subscribing` marks a slot the test has filled,
// since a slot filed anew must come back empty.
class IdIndexUnderTest : public IndexUnderTest {
 public:
  bool
  insert (const Key &key, guint32 value) override
  {
    zel::IdSlot &slot = index_.find_or_add (id_key (key));
    EXPECT_EQ (slot.id.get (), key.text);
    EXPECT_EQ (slot.id.hash (), key.hash);
    if (slot.subscribing != 0)
      return false;
    EXPECT_TRUE (slot.unused ()) << "a slot filed anew carries what was left in it: " << key.text;
    EXPECT_EQ (slot.status[0], 0u) << key.text;
    slot.subscribing = 1;
    slot.status[0] = value;
    return true;
  }

  const guint32 *
  find (const Key &key) override
  {
    const zel::IdSlot *slot = index_.find (id_key (key));
    if (slot == nullptr)
      return nullptr;
    EXPECT_EQ (slot->id.get (), key.text);
    return &slot->status[0];
  }

  bool
  remove (const Key &key) override
  {
    zel::IdSlot *slot = index_.find (id_key (key));
    if (slot == nullptr)
      return false;
    index_.remove (*slot);
    return true;
  }

  std::size_t size () const override { return index_.size (); }

 private:
  static zel::IdKey
  id_key (const Key &key)
  {
    zel::IdKey k;
    k.text = key.text.c_str ();
    k.length = key.text.size ();
    k.hash = key.hash;
    return k;
  }

  zel::IdIndex index_;
};

struct HashEntry {
  std::string text;
  guint32 value;
};

// HashIndex over owning pointers, so that a slot moved twice or not at all
// shows as a double free or a leak under the sanitizers; and over plain
// pointers, as the registry files its records, which a move leaves behind
// in the slot moved from.
template <typename T>
class HashIndexUnderTest : public IndexUnderTest {
  static auto
  matches (const Key &key)
  {
    return [&key] (const T &entry) { return entry->text == key.text; };
  }

 public:
  bool
  insert (const Key &key, guint32 value) override
  {
    auto filed = index_.find_or_insert (key.hash, matches (key), entry (key, value));
    EXPECT_EQ ((*filed.first)->text, key.text);
    return filed.second;
  }

  const guint32 *
  find (const Key &key) override
  {
    T *found = index_.find (key.hash, matches (key));
    return found == nullptr ? nullptr : &(*found)->value;
  }

  bool
  remove (const Key &key) override
  {
    T *found = index_.find (key.hash, matches (key));
    if (found == nullptr)
      return false;
    T taken = index_.take (found);
    EXPECT_EQ (taken->text, key.text);
    return true;
  }

  std::size_t size () const override { return index_.size (); }

 private:
  T
  entry (const Key &key, guint32 value)
  {
    auto made = std::make_unique<HashEntry> (HashEntry{ key.text, value });
    if constexpr (std::is_pointer<T>::value)
      {
        owned_.push_back (std::move (made));
        return owned_.back ().get ();
      }
    else
      {
        return made;
      }
  }

  zel::HashIndex<T> index_;
  // Every entry made for a plain-pointer index, filed or not.
  std::vector<std::unique_ptr<HashEntry>> owned_;
};

// The index under test beside its oracle; every change goes to both, and
// check() compares them for a set of keys.
class Checked {
 public:
  explicit Checked (std::unique_ptr<IndexUnderTest> index) : index_ (std::move (index)) {}

  void
  insert (const Key &key, guint32 value)
  {
    const bool fresh = oracle_.emplace (key.text, value).second;
    ASSERT_EQ (index_->insert (key, value), fresh) << "insert " << key.text;
    ASSERT_EQ (index_->size (), oracle_.size ());
  }

  void
  remove (const Key &key)
  {
    const bool filed = oracle_.erase (key.text) != 0;
    ASSERT_EQ (index_->remove (key), filed) << "remove " << key.text;
    ASSERT_EQ (index_->size (), oracle_.size ());
  }

  // Whether @key is filed as the oracle says, with the oracle's value.
  void
  check (const Key &key)
  {
    const auto expected = oracle_.find (key.text);
    const guint32 *found = index_->find (key);
    if (expected == oracle_.end ())
      {
        ASSERT_EQ (found, nullptr) << key.text << " is found after its removal";
      }
    else
      {
        ASSERT_NE (found, nullptr) << key.text << " is lost";
        ASSERT_EQ (*found, expected->second) << key.text;
      }
  }

  void
  check (const std::vector<Key> &keys)
  {
    for (const Key &key : keys)
      {
        check (key);
        if (::testing::Test::HasFatalFailure ())
          return;
      }
  }

 private:
  std::unique_ptr<IndexUnderTest> index_;
  std::unordered_map<std::string, guint32> oracle_;
};

// A hash whose low twenty bits are @home (its home slot is those bits
// under the table's mask) and whose top seven bits, IdIndex's tag, are
// @tag; @rest fills bits in between.
guint64
forced_hash (guint64 home, guint64 tag, guint64 rest = 0)
{
  return (tag << 57) | ((rest & 0xfffffffff) << 20) | home;
}

// Every home bit set: the last slot of a table of any size, so that a run
// starting there wraps at once, before and after the index grows.
constexpr guint64 kLastSlot = 0xfffff;

// Short ids are kept in place, long ones in a copy: runs mix both.
std::string
id_text (std::size_t i)
{
  if (i % 2 == 0)
    return "id-" + std::to_string (i);
  return "a-storage-id-long-enough-to-be-copied-" + std::to_string (i);
}

// Each test runs over both indexes.
struct IndexKind {
  const char *name;
  std::unique_ptr<IndexUnderTest> (*make) ();
};

void
PrintTo (const IndexKind &kind, std::ostream *os)
{
  *os << kind.name;
}

template <typename Index>
std::unique_ptr<IndexUnderTest>
make_index ()
{
  return std::make_unique<Index> ();
}

class IndexTest : public ::testing::TestWithParam<IndexKind> {
 protected:
  static Checked checked () { return Checked (GetParam ().make ()); }
};

INSTANTIATE_TEST_SUITE_P (Indexes, IndexTest,
                          ::testing::Values (IndexKind{ "IdIndex", make_index<IdIndexUnderTest> },
                                             IndexKind{ "HashIndex", make_index<HashIndexUnderTest<std::unique_ptr<HashEntry>>> },
                                             IndexKind{ "HashIndexOfPointers", make_index<HashIndexUnderTest<HashEntry *>> }),
                          CaseName ());

// --- Every removal order from a wrapped run -----------------------------

// A run of six entries in a table of sixteen slots (neither index grows
// before twelve), given by each entry's home slot and tag.  Each case is
// filed in its order and then emptied in every one of the 720 orders.
struct RunEntry {
  guint64 home;
  guint64 tag;
};

struct RunCase {
  const char *name;
  std::vector<RunEntry> entries;
};

const RunCase kRunCases[] = {
  // One home at the last slot: the run wraps after its first entry.
  { "OneHomeAtTheLastSlot", { { 15, 1 }, { 15, 2 }, { 15, 3 }, { 15, 4 }, { 15, 5 }, { 15, 6 } } },
  // The same full hash for all: only the ids tell them apart.
  { "OneFullHash", { { 15, 9 }, { 15, 9 }, { 15, 9 }, { 15, 9 }, { 15, 9 }, { 15, 9 } } },
  // Homes on both sides of the end, so that some entries may move back
  // across it into a hole and others may not.
  { "HomesAcrossTheEnd", { { 14, 1 }, { 15, 2 }, { 0, 3 }, { 14, 4 }, { 1, 6 }, { 0, 7 } } },
  // One tag for different homes: the tag matches where the entry is not.
  { "OneTagManyHomes", { { 13, 5 }, { 15, 5 }, { 13, 5 }, { 0, 5 }, { 14, 5 }, { 13, 5 } } },
  // A run that ends just before it could meet its own beginning again.
  { "HomesBehindTheirSlots", { { 12, 1 }, { 12, 2 }, { 15, 3 }, { 2, 4 }, { 12, 5 }, { 0, 7 } } },
};

void
remove_in_every_order (const IndexKind &kind, const RunCase &run)
{
  std::vector<Key> keys;
  for (std::size_t i = 0; i < run.entries.size (); i++)
    keys.push_back ({ id_text (i), forced_hash (run.entries[i].home, run.entries[i].tag, i % 3) });
  std::vector<std::size_t> order (keys.size ());
  std::iota (order.begin (), order.end (), 0);
  do
    {
      SCOPED_TRACE (::testing::Message () << "removal order " << ::testing::PrintToString (order));
      Checked index (kind.make ());
      for (std::size_t i = 0; i < keys.size (); i++)
        ASSERT_NO_FATAL_FAILURE (index.insert (keys[i], guint32 (i + 1)));
      for (std::size_t removed : order)
        {
          ASSERT_NO_FATAL_FAILURE (index.remove (keys[removed]));
          ASSERT_NO_FATAL_FAILURE (index.check (keys));
        }
      // Emptied, the table takes the run again.
      for (std::size_t i = keys.size (); i-- > 0;)
        ASSERT_NO_FATAL_FAILURE (index.insert (keys[i], guint32 (i + 100)));
      ASSERT_NO_FATAL_FAILURE (index.check (keys));
    }
  while (std::next_permutation (order.begin (), order.end ()));
}

TEST_P (IndexTest, EveryRemovalOrderFromAWrappedRunKeepsTheRestFound)
{
  for (const RunCase &run : kRunCases)
    {
      SCOPED_TRACE (run.name);
      remove_in_every_order (GetParam (), run);
      if (HasFatalFailure ())
        return;
    }
}

// --- Long runs ------------------------------------------------------------

// 300 entries of one home at the last slot (so that IdIndex keeps the
// distances of the later ones saturated and reads their hashes instead)
// with 100 others of spread homes filed in between; the index grows from
// 16 to 512 slots underneath.  Then all are taken out in an order of the
// table, checked against the oracle as they go.
struct LongRunCase {
  const char *name;
  // The removal order of @count entries.
  std::vector<std::size_t> (*order) (std::size_t count);
};

std::vector<std::size_t>
forward (std::size_t count)
{
  std::vector<std::size_t> order (count);
  std::iota (order.begin (), order.end (), 0);
  return order;
}

std::vector<std::size_t>
backward (std::size_t count)
{
  std::vector<std::size_t> order = forward (count);
  std::reverse (order.begin (), order.end ());
  return order;
}

std::vector<std::size_t>
every_other_first (std::size_t count)
{
  std::vector<std::size_t> order;
  for (std::size_t start : { 1, 0 })
    for (std::size_t i = start; i < count; i += 2)
      order.push_back (i);
  return order;
}

// The run's middle first, so that the saturated tail moves back across it.
std::vector<std::size_t>
middle_out (std::size_t count)
{
  std::vector<std::size_t> order;
  for (std::size_t d = 0; d < count; d++)
    order.push_back (d % 2 == 0 ? count / 2 + d / 2 : count / 2 - 1 - d / 2);
  return order;
}

std::vector<std::size_t>
shuffled (std::size_t count)
{
  std::vector<std::size_t> order = forward (count);
  std::shuffle (order.begin (), order.end (), std::mt19937 (20261231));
  return order;
}

const LongRunCase kLongRunCases[] = {
  { "Forward", forward },
  { "Backward", backward },
  { "EveryOtherFirst", every_other_first },
  { "MiddleOut", middle_out },
  { "Shuffled", shuffled },
};

TEST_P (IndexTest, LongWrappedRunSurvivesGrowthAndRemovalInAnyOrder)
{
  std::vector<Key> keys;
  for (std::size_t i = 0; i < 400; i++)
    {
      const bool in_run = i % 4 != 3;
      const guint64 hash = in_run ? forced_hash (kLastSlot, i % 128, i) : zel::hash_storage_id (id_text (i).c_str (), id_text (i).size ());
      keys.push_back ({ id_text (i), hash });
    }
  for (const LongRunCase &c : kLongRunCases)
    {
      SCOPED_TRACE (c.name);
      Checked index = checked ();
      for (std::size_t i = 0; i < keys.size (); i++)
        ASSERT_NO_FATAL_FAILURE (index.insert (keys[i], guint32 (i + 1)));
      ASSERT_NO_FATAL_FAILURE (index.check (keys));
      const std::vector<std::size_t> order = c.order (keys.size ());
      for (std::size_t n = 0; n < order.size (); n++)
        {
          ASSERT_NO_FATAL_FAILURE (index.remove (keys[order[n]]));
          ASSERT_NO_FATAL_FAILURE (index.check (keys[order[n]]));
          // A whole check after each removal would walk the long run
          // 160,000 times; every twentieth, and the last, are enough to
          // catch an entry that the removals lost.
          if (n % 20 == 19 || n + 1 == order.size ())
            {
              ASSERT_NO_FATAL_FAILURE (index.check (keys));
            }
        }
    }
}

// --- Random operations --------------------------------------------------

// Ids drawn from a pool of 500 whose hashes are forced into few shapes, so
// that collisions of every kind are common: the id's own hash, one of four
// full hashes shared by many ids, the last slot with a tag of its own, and
// one tag over homes near the end.
Key
pool_key (std::size_t i, std::mt19937 &random)
{
  const std::string text = id_text (i);
  switch (random () % 4)
    {
    case 0:
      return { text, zel::hash_storage_id (text.c_str (), text.size ()) };
    case 1:
      return { text, forced_hash (kLastSlot - random () % 4, 42, 7) };
    case 2:
      return { text, forced_hash (kLastSlot, random () % 128, random ()) };
    default:
      return { text, forced_hash (kLastSlot - random () % 8, 42, random ()) };
    }
}

TEST_P (IndexTest, RandomOperationsAgreeWithAnUnorderedMap)
{
  for (const std::uint32_t seed : { 1u, 2u, 20261231u })
    {
      SCOPED_TRACE (::testing::Message () << "seed " << seed);
      std::mt19937 random (seed);
      std::vector<Key> keys;
      for (std::size_t i = 0; i < 500; i++)
        keys.push_back (pool_key (i, random));
      Checked index = checked ();
      for (std::size_t op = 0; op < 10000 && !HasFatalFailure (); op++)
        {
          const Key &key = keys[random () % keys.size ()];
          // Inserting a little more often than removing lets the index
          // fill and grow, then stay around a few hundred entries.
          const unsigned what = random () % 20;
          if (what < 9)
            index.insert (key, guint32 (op));
          else if (what < 16)
            index.remove (key);
          else
            index.check (key);
          if (op % 1000 == 999)
            index.check (keys);
          if (HasFatalFailure ())
            ADD_FAILURE () << "at operation " << op;
        }
    }
}

}  // namespace
}  // namespace zel_test
