// The callback table (src/callback_table.h) on its own: the tokens handed
// to the storage manager, their generations, and the reach that keeps a
// block alive.  What must hold: a token resolves to its own block while
// anything reaches it, and never again once the block is freed, whatever
// block its slot holds by then; the block is freed exactly when the last
// reach ends.  Each test uses a table of its own; the members are called
// under storage_lock, as the library calls them.
#include "callback_table.h"
#include "case_name.h"
#include "storage_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zel_test {
namespace {

using zel::CallbackTable;
using zel::RequestKind;
using zel::StorageCallbackData;

void
subscription_cb (const gchar *, gpointer, GError *)
{
}
void
setup_cb (ZELStorage *, gpointer, GError *)
{
}
void
release_cb (gpointer, GError *)
{
}

// What a live block was created with, for comparison with what its token
// resolves to.
struct Expected {
  RequestKind kind;
  gpointer user_data;
  std::string storage_id;
};

StorageCallbackData &
create (CallbackTable &table, RequestKind kind, gpointer user_data, const gchar *storage_id)
{
  const zel::IdKey key (storage_id);
  switch (kind)
    {
    case RequestKind::subscription:
      return table.create_subscription (subscription_cb, user_data, key);
    case RequestKind::setup:
      return table.create_setup (setup_cb, user_data, key);
    default:
      return table.create_release (release_cb, user_data, zel::StorageId (key));
    }
}

// What differs between the block @token resolves to and @expected, or ""
// if nothing does: the block, its fields, and nothing as any other kind.
std::string
mismatch (CallbackTable &table, gpointer token, const Expected &expected)
{
  const StorageCallbackData *data = table.resolve (token, expected.kind);
  if (data == nullptr)
    return "a live block's token resolves to nothing";
  if (CallbackTable::user_data_of (*data) != token)
    return "the block has another token";
  if (data->user_data != expected.user_data)
    return "the block has another user data";
  const gchar *id = data->storage_id.get ();
  if (id == nullptr || id != expected.storage_id)
    return "the block has the id " + std::string (id != nullptr ? id : "NULL");
  if (table.prefetch (token) != static_cast<guint32> (data->storage_id.hash ()))
    return "prefetch() gives another hash";
  const bool callback = expected.kind == RequestKind::subscription ? data->callback.subscription == subscription_cb
                        : expected.kind == RequestKind::setup      ? data->callback.setup == setup_cb
                                                                   : data->callback.release == release_cb;
  if (!callback)
    return "the block has another callback";
  for (const RequestKind other : { RequestKind::none, RequestKind::subscription, RequestKind::setup, RequestKind::release })
    if (other != expected.kind && table.resolve (token, other) != nullptr)
      return "the token resolves as another kind";
  return "";
}

void
expect_resolves (CallbackTable &table, gpointer token, const Expected &expected)
{
  ASSERT_EQ (mismatch (table, token, expected), "");
}

bool
reaches_nothing (CallbackTable &table, gpointer token)
{
  for (const RequestKind kind : { RequestKind::none, RequestKind::subscription, RequestKind::setup, RequestKind::release })
    if (table.resolve (token, kind) != nullptr)
      return false;
  return true;
}

void
expect_stale (CallbackTable &table, gpointer token)
{
  ASSERT_TRUE (reaches_nothing (table, token)) << "a stale token reaches a block";
}

class CallbackTableTest : public ::testing::Test {
 protected:
  std::unique_ptr<CallbackTable> table_ = std::make_unique<CallbackTable> ();
};

TEST_F (CallbackTableTest, TokensThatNeverWereResolveToNothing)
{
  zel::StorageHold hold;
  expect_stale (*table_, nullptr);
  const gpointer token = CallbackTable::user_data_of (create (*table_, RequestKind::setup, nullptr, "disk"));
  ASSERT_NE (token, nullptr) << "0 is never a token";
  const guintptr bits = reinterpret_cast<guintptr> (token);
  // The next slot, not handed out yet; the same slot a generation later;
  // generation 0, which no token has; a slot far beyond the first chunk.
  for (const guintptr other : { bits + 1, bits + (guintptr (1) << 24), bits & 0xffffff, bits | (guintptr (1) << 23) })
    expect_stale (*table_, reinterpret_cast<gpointer> (other));
}

// How a block's reaches end, and the one that frees it.  A release's block
// held by no record owes nothing more: disowning it ends both reaches.
struct ReachCase {
  const char *name;
  RequestKind kind;
  bool awaiting;      // await_completion() after creation
  bool delivering;    // a delivery enters before the others end and leaves last
  bool answer_first;  // mark_answered() before disown()
  bool live_after_disown;
};

const ReachCase kReachCases[] = {
  { "HeldOnly", RequestKind::subscription, false, false, false, false },
  { "SubscriptionAwaitingOutlivesItsRecord", RequestKind::subscription, true, false, false, true },
  { "SetupAwaitingOutlivesItsRecord", RequestKind::setup, true, false, false, true },
  { "SetupAnsweredBeforeDisowned", RequestKind::setup, true, false, true, false },
  { "ReleaseDisownedOwesNothing", RequestKind::release, true, false, false, false },
  { "DeliveryOutlivesRecordAndCompletion", RequestKind::setup, true, true, true, true },
  { "DeliveryOutlivesItsRecord", RequestKind::subscription, false, true, false, true },
  { "DeliveryOutlivesADisownedRelease", RequestKind::release, true, true, false, true },
};

class ReachTest : public CallbackTableTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P (ReachTest, BlockIsFreedWhenItsLastReachEnds)
{
  const ReachCase &c = GetParam ();
  zel::StorageHold hold;
  gint user_data;
  StorageCallbackData &data = create (*table_, c.kind, &user_data, "a-storage-id-long-enough-to-be-copied");
  const gpointer token = CallbackTable::user_data_of (data);
  const Expected expected{ c.kind, &user_data, "a-storage-id-long-enough-to-be-copied" };
  if (c.awaiting)
    table_->await_completion (data);
  EXPECT_EQ (zel::awaiting (data), c.awaiting);
  if (c.delivering)
    {
      table_->enter_delivery (data);
      EXPECT_TRUE (zel::running (data));
    }
  if (c.answer_first)
    {
      table_->mark_answered (data);
      ASSERT_NO_FATAL_FAILURE (expect_resolves (*table_, token, expected));
    }
  table_->disown (&data);
  if (!c.live_after_disown)
    {
      expect_stale (*table_, token);
      EXPECT_EQ (table_->size (), 0u);
      return;
    }
  ASSERT_NO_FATAL_FAILURE (expect_resolves (*table_, token, expected));
  EXPECT_EQ (table_->size (), 1u);
  if (c.awaiting && !c.answer_first && c.kind != RequestKind::release)
    {
      table_->mark_answered (data);
      if (!c.delivering)
        {
          expect_stale (*table_, token);
          EXPECT_EQ (table_->size (), 0u);
          return;
        }
    }
  ASSERT_TRUE (c.delivering);
  ASSERT_NO_FATAL_FAILURE (expect_resolves (*table_, token, expected));
  // A delivery leaves without the lock, and frees the block as the last.
  hold.unlock ();
  table_->leave_delivery (data);
  hold.lock ();
  expect_stale (*table_, token);
  EXPECT_EQ (table_->size (), 0u);
}

void
PrintTo (const ReachCase &c, std::ostream *os)
{
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P (Reaches, ReachTest, ::testing::ValuesIn (kReachCases), CaseName ());

// One slot freed and created again and again: each generation's token
// reaches its own block only, and none of the earlier ones reach it.
TEST_F (CallbackTableTest, EarlierGenerationsNeverReachTheSlotsNewBlock)
{
  zel::StorageHold hold;
  std::vector<gpointer> earlier;
  for (int generation = 0; generation < 500; generation++)
    {
      const RequestKind kind = generation % 2 == 0 ? RequestKind::subscription : RequestKind::setup;
      StorageCallbackData &data = create (*table_, kind, GINT_TO_POINTER (generation + 1), "disk");
      const gpointer token = CallbackTable::user_data_of (data);
      for (const gpointer old : earlier)
        ASSERT_TRUE (old != token && reaches_nothing (*table_, old))
          << "generation " << generation << " is reached by an earlier token";
      ASSERT_NO_FATAL_FAILURE (expect_resolves (*table_, token, { kind, GINT_TO_POINTER (generation + 1), "disk" }));
      table_->disown (&data);
      earlier.push_back (token);
    }
  EXPECT_EQ (table_->size (), 0u);
}

// Blocks created and freed at random, across many chunks of 256, against
// an oracle of the live tokens and the set of all tokens whose blocks have
// gone.
TEST_F (CallbackTableTest, RandomLifetimesAgreeWithAnOracle)
{
  for (const std::uint32_t seed : { 20261231u })
    {
      SCOPED_TRACE (::testing::Message () << "seed " << seed);
      std::mt19937 random (seed);
      table_ = std::make_unique<CallbackTable> ();
      zel::StorageHold hold;
      std::vector<std::string> ids;
      for (int i = 0; i < 5000; i++)
        ids.push_back ("id-" + std::to_string (i));
      std::unordered_map<gpointer, Expected> live;
      live.reserve (3000);
      std::vector<gpointer> live_tokens;  // the keys of @live, for a draw
      std::vector<gpointer> stale;
      std::size_t checked = 0;  // of @stale
      auto end = [&] (std::size_t i) {
        const gpointer token = live_tokens[i];
        StorageCallbackData *data = table_->resolve (token, live.at (token).kind);
        ASSERT_NE (data, nullptr);
        // Ended in either order; a release's disown ends both at once.
        if (random () % 2 == 0 && live.at (token).kind != RequestKind::release)
          {
            table_->mark_answered (*data);
            ASSERT_NE (table_->resolve (token, live.at (token).kind), nullptr);
            table_->disown (data);
          }
        else
          {
            table_->disown (data);
            if (live.at (token).kind != RequestKind::release)
              {
                ASSERT_NE (table_->resolve (token, live.at (token).kind), nullptr) << "freed while a completion is owed";
                table_->mark_answered (*data);
              }
          }
        live.erase (token);
        live_tokens[i] = live_tokens.back ();
        live_tokens.pop_back ();
        stale.push_back (token);
      };
      // Grows, shrinks and grows again, so that freed slots of every chunk
      // are handed out again, and the new ones beyond.
      for (const std::size_t target : { std::size_t (3000), std::size_t (100), std::size_t (5000), std::size_t (0) })
        {
          while (live.size () != target)
            {
              if (live.size () < target && (random () % 4 != 0 || live.empty ()))
                {
                  const auto kind = static_cast<RequestKind> (1 + random () % 3);
                  const std::string &id = ids[random () % ids.size ()];
                  const gpointer user_data = GSIZE_TO_POINTER (random ());
                  StorageCallbackData &data = create (*table_, kind, user_data, id.c_str ());
                  table_->await_completion (data);
                  const gpointer token = CallbackTable::user_data_of (data);
                  ASSERT_TRUE (live.emplace (token, Expected{ kind, user_data, id }).second) << "a live token handed out twice";
                  live_tokens.push_back (token);
                }
              else if (live.size () > target || random () % 4 == 0)
                {
                  ASSERT_NO_FATAL_FAILURE (end (random () % live_tokens.size ()));
                }
              ASSERT_EQ (table_->size (), live.size ());
            }
          for (const auto &[token, expected] : live)
            ASSERT_EQ (mismatch (*table_, token, expected), "");
          // The tokens that went stale since the last check; at the end,
          // all of them again.
          for (std::size_t i = target == 0 ? 0 : checked; i < stale.size (); i++)
            ASSERT_TRUE (reaches_nothing (*table_, stale[i])) << "a stale token reaches a block";
          checked = stale.size ();
        }
    }
}

// More blocks at once than one directory of chunks holds (65,536): the
// tokens of the second directory resolve as those of the first, and once
// all are freed, the slots of both are handed out again with new tokens.
TEST_F (CallbackTableTest, TokensBeyondTheFirstDirectoryResolve)
{
  constexpr std::size_t kBlocks = 65536 + 300;
  auto kind_of = [] (std::size_t i) { return i % 2 == 0 ? RequestKind::subscription : RequestKind::release; };
  zel::StorageHold hold;
  std::vector<gpointer> tokens;
  for (std::size_t round = 0; round < 2; round++)
    {
      SCOPED_TRACE (::testing::Message () << "round " << round);
      std::vector<gpointer> earlier;
      earlier.swap (tokens);
      for (std::size_t i = 0; i < kBlocks; i++)
        tokens.push_back (CallbackTable::user_data_of (create (*table_, kind_of (i), GSIZE_TO_POINTER (i + 1), "disk")));
      ASSERT_EQ (table_->size (), kBlocks);
      for (std::size_t i = 0; i < kBlocks; i++)
        ASSERT_EQ (mismatch (*table_, tokens[i], { kind_of (i), GSIZE_TO_POINTER (i + 1), "disk" }), "") << "block " << i;
      for (const gpointer token : earlier)
        ASSERT_TRUE (reaches_nothing (*table_, token)) << "a stale token reaches a block";
      for (std::size_t i = 0; i < kBlocks; i++)
        table_->disown (table_->resolve (tokens[i], kind_of (i)));
      ASSERT_EQ (table_->size (), 0u);
    }
}

// Deliveries leaving on several threads at once, without the lock, while
// the record disowns the block under it: exactly one of them frees it, so
// the table ends empty and every slot is handed out again once.
TEST_F (CallbackTableTest, LastOfConcurrentLeaversFreesTheBlockOnce)
{
  constexpr int kBlocks = 200;
  constexpr int kThreads = 4;
  std::vector<StorageCallbackData *> blocks;
  std::vector<gpointer> tokens;
  {
    zel::StorageHold hold;
    for (int i = 0; i < kBlocks; i++)
      {
        StorageCallbackData &data = create (*table_, RequestKind::subscription, nullptr, "disk");
        for (int t = 0; t < kThreads; t++)
          table_->enter_delivery (data);
        blocks.push_back (&data);
        tokens.push_back (CallbackTable::user_data_of (data));
      }
  }
  std::mutex mutex;
  std::condition_variable ready;
  bool go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back ([&] {
      {
        std::unique_lock<std::mutex> lock (mutex);
        ready.wait (lock, [&] { return go; });
      }
      for (StorageCallbackData *data : blocks)
        table_->leave_delivery (*data);
    });
  {
    std::lock_guard<std::mutex> lock (mutex);
    go = true;
  }
  ready.notify_all ();
  for (StorageCallbackData *data : blocks)
    {
      zel::StorageHold hold;
      table_->disown (data);
    }
  for (std::thread &thread : threads)
    thread.join ();
  zel::StorageHold hold;
  EXPECT_EQ (table_->size (), 0u);
  for (const gpointer token : tokens)
    ASSERT_NO_FATAL_FAILURE (expect_stale (*table_, token));
  // A slot freed twice would be on the free list twice and handed out to
  // two live blocks at once.
  std::vector<StorageCallbackData *> again;
  for (int i = 0; i < kBlocks + 1; i++)
    again.push_back (&create (*table_, RequestKind::setup, nullptr, "disk"));
  std::sort (again.begin (), again.end ());
  EXPECT_EQ (std::adjacent_find (again.begin (), again.end ()), again.end ()) << "a freed slot is handed out twice";
}

}  // namespace
}  // namespace zel_test
