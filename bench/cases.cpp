// The benchmark cases.  Each puts the world into the state it needs before
// its loop, so that only the call under test is timed.  Cases that go
// through the simulator come with a twin that asks the simulator for the
// same work without the library ("sim_only"): the difference is the
// library's share.
#include "alloc_hook.h"
#include "world.h"

#include "zel_storage.h"
#include "zel_package.h"
#include "zel_storage_sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using zel_bench::World;

namespace {

// Ids are picked from a fixed random sequence of this many entries, cheap to
// step through inside the loop.
constexpr std::size_t n_picks = 4096;

std::vector<std::uint32_t>
random_indexes (std::size_t n, unsigned seed)
{
  std::mt19937 engine (seed);
  std::uniform_int_distribution<std::uint32_t> pick (0, static_cast<std::uint32_t> (n - 1));
  std::vector<std::uint32_t> indexes (n_picks);
  for (std::uint32_t &i : indexes)
    i = pick (engine);
  return indexes;
}

std::vector<const gchar *>
random_ids (std::size_t n, unsigned seed)
{
  std::vector<const gchar *> ids;
  ids.reserve (n_picks);
  for (std::uint32_t i : random_indexes (n, seed))
    ids.push_back (World::get ().id (i));
  return ids;
}

// Heap blocks the calling thread obtained per iteration since @before.
void
count_allocations (benchmark::State &state, std::uint64_t before)
{
  state.counters["allocs"] = benchmark::Counter (
    static_cast<double> (zel_bench::thread_allocations () - before),
    benchmark::Counter::kAvgIterations);
}

// The reference: the bare uncontended hold of a static GRecMutex, which is
// what every call into the library costs at the least.
GRecMutex floor_lock;

void
lock_floor (benchmark::State &state)
{
  for (auto _ : state)
    {
      g_rec_mutex_lock (&floor_lock);
      g_rec_mutex_unlock (&floor_lock);
    }
}

void
status (benchmark::State &state)
{
  const auto n = static_cast<std::size_t> (state.range (0));
  if (state.thread_index () == 0)
    World::get ().library (n);
  const auto ids = random_ids (n, 1u + static_cast<unsigned> (state.thread_index ()));
  std::size_t i = 0;
  gboolean sink = 0;
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    {
      sink ^= zel_storage_get_status (ids[i % n_picks], static_cast<ZELStorageStatusEventId> (i & 3),
                                      nullptr);
      i++;
    }
  benchmark::DoNotOptimize (sink);
  if (state.threads () == 1)
    count_allocations (state, before);
}

// One event emitted by the simulator: through the library to an empty
// application callback, or (@through_library false) to subscriptions that
// the simulator calls straight, with an event function that does nothing.
void
emit_with (benchmark::State &state, bool through_library)
{
  const auto n = static_cast<std::size_t> (state.range (0));
  if (through_library)
    World::get ().library (n);
  else
    World::get ().bare (n);
  const auto ids = random_ids (n, 2);
  std::size_t i = 0;
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    zel_sim_emit (ids[i++ % n_picks]);
  count_allocations (state, before);
}

void
event_emit (benchmark::State &state)
{
  emit_with (state, true);
}

void
event_emit_sim_only (benchmark::State &state)
{
  emit_with (state, false);
}

// The library's event function called as the storage manager calls it,
// with the user data it was given at subscription: the library's whole
// share of an event and nothing of the simulator's.
void
event_library (benchmark::State &state)
{
  const auto n = static_cast<std::size_t> (state.range (0));
  World &world = World::get ();
  world.library (n);
  const auto indexes = random_indexes (n, 2);
  StorageInfo info = {};
  info.flag_a = 1;
  std::size_t i = 0;
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    {
      const zel_bench::CapturedSubscription &s = world.captured (indexes[i++ % n_picks]);
      info.flag_c = static_cast<guint32> (i & 1);
      s.event_func (&info, s.user_data);
    }
  count_allocations (state, before);
}

// Subscription and unsubscription of one more storage beside N others;
// with @alone, the storage manager's part answered by the executable.
void
subscribe_unsubscribe_with (benchmark::State &state, bool alone)
{
  World::get ().library (static_cast<std::size_t> (state.range (0)));
  zel_bench::answer_subscriptions_here (alone);
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    {
      GError *error = nullptr;
      guint id = zel_storage_subscribe (World::spare_id (), zel_bench::ignore_status, nullptr, &error);
      if (id == 0 || !zel_storage_unsubscribe (id, &error))
        {
          state.SkipWithError (error != nullptr ? error->message : "subscription failed");
          g_clear_error (&error);
          break;
        }
    }
  count_allocations (state, before);
  zel_bench::answer_subscriptions_here (false);
}

void
subscribe_unsubscribe (benchmark::State &state)
{
  subscribe_unsubscribe_with (state, false);
}

// The library's own share, free of the simulator's costs.
void
subscribe_unsubscribe_library (benchmark::State &state)
{
  subscribe_unsubscribe_with (state, true);
}

// What the library asks of the simulator for the same.
void
subscribe_unsubscribe_sim_only (benchmark::State &state)
{
  World::get ().bare (static_cast<std::size_t> (state.range (0)));
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    {
      guint32 id = storage_subscribe (World::spare_id (), 0, zel_bench::ignore_event, nullptr, nullptr);
      StorageInfo *info = storage_get (World::spare_id (), nullptr);
      if (id == 0 || info == nullptr)
        {
          state.SkipWithError ("simulator refused the subscription");
          break;
        }
      storage_info_dispose (info);
      storage_unsubscribe (id, nullptr);
    }
  count_allocations (state, before);
}

void
list (benchmark::State &state)
{
  const auto n = static_cast<std::size_t> (state.range (0));
  World::get ().catalog (n);
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    g_list_free_full (zel_storage_list (nullptr), g_free);
  state.SetItemsProcessed (static_cast<std::int64_t> (state.iterations () * n));
  count_allocations (state, before);
}

void
list_sim_only (benchmark::State &state)
{
  const auto n = static_cast<std::size_t> (state.range (0));
  World::get ().catalog (n);
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    {
      init_lib_storage_manager ();
      gchar *name = nullptr;
      zel_package_get ("APPNAME", &name);
      g_free (name);
      storage_info_dispose_array (storage_get_all (nullptr));
      uninit_lib_storage_manager ();
    }
  state.SetItemsProcessed (static_cast<std::int64_t> (state.iterations () * n));
  count_allocations (state, before);
}

void
remember_storage (ZELStorage *storage, gpointer user_data, GError *error)
{
  *static_cast<ZELStorage **> (user_data) = storage;
  if (error != nullptr)
    g_error_free (error);
}

// A setup and a release of one subscribed storage, both completing inside
// the requests.
void
setup_release (benchmark::State &state)
{
  World &world = World::get ();
  world.library (static_cast<std::size_t> (state.range (0)));
  const gchar *id = world.id (0);
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    {
      ZELStorage *storage = nullptr;
      GError *error = nullptr;
      if (!zel_storage_setup_async (id, remember_storage, &storage, &error) || storage == nullptr
          || !zel_storage_release_async (storage, nullptr, nullptr, &error))
        {
          state.SkipWithError (error != nullptr ? error->message : "setup failed");
          g_clear_error (&error);
          break;
        }
    }
  count_allocations (state, before);
}

void
ignore_setup (guint32, const gchar *, gpointer, GError *error)
{
  if (error != nullptr)
    g_error_free (error);
}

void
ignore_release (guint32, gpointer, GError *error)
{
  if (error != nullptr)
    g_error_free (error);
}

void
setup_release_sim_only (benchmark::State &state)
{
  World &world = World::get ();
  world.bare (static_cast<std::size_t> (state.range (0)));
  const gchar *id = world.id (0);
  GCancellable *cancellable = g_cancellable_new ();
  const std::uint64_t before = zel_bench::thread_allocations ();
  for (auto _ : state)
    {
      storage_setup_async (id, "zel-bench", "zel-bench", ignore_setup, nullptr, nullptr, nullptr);
      storage_release_async (id, "zel-bench", "zel-bench", ignore_release, cancellable, nullptr,
                             nullptr);
    }
  count_allocations (state, before);
  g_object_unref (cancellable);
}

// The same with the requests answered at once by the executable: the
// library's own share, free of the simulator's costs.
void
setup_release_library (benchmark::State &state)
{
  zel_bench::answer_requests_here (true);
  setup_release (state);
  zel_bench::answer_requests_here (false);
}

// Context for the larger N: one read of memory that depends on the one
// before, among N cache lines visited in random order.  A lookup that must
// read N storages' records pays about this for each read it makes.
void
memory_floor (benchmark::State &state)
{
  struct alignas (64) Line {
    const Line *next;
  };
  const auto n = static_cast<std::size_t> (state.range (0));
  std::vector<Line> lines (n);
  std::vector<std::size_t> order (n);
  for (std::size_t i = 0; i < n; i++)
    order[i] = i;
  std::shuffle (order.begin (), order.end (), std::mt19937 (3));
  for (std::size_t i = 0; i < n; i++)
    lines[order[i]].next = &lines[order[(i + 1) % n]];
  const Line *at = &lines[order[0]];
  for (auto _ : state)
    {
      at = at->next;
      benchmark::DoNotOptimize (at);
    }
}

void
sizes (benchmark::internal::Benchmark *b)
{
  b->ArgName ("N");
  for (std::int64_t n : { 1, 100, 10000 })
    b->Arg (n);
}

}  // namespace

// The order keeps the cases of one N state apart as little as possible;
// the floor runs first so that the table can refer to it.
BENCHMARK (lock_floor);
BENCHMARK (lock_floor)->Threads (2)->Threads (4)->Threads (8)->UseRealTime ();
BENCHMARK (memory_floor)->Apply (sizes)->Arg (40000);
BENCHMARK (status)->Apply (sizes);
BENCHMARK (status)->Arg (10000)->ArgName ("N")->Threads (1)->Threads (2)->Threads (4)->Threads (8)->UseRealTime ();
BENCHMARK (event_library)->Apply (sizes);
BENCHMARK (event_emit)->Apply (sizes);
BENCHMARK (event_emit_sim_only)->Apply (sizes);
BENCHMARK (subscribe_unsubscribe)->Apply (sizes);
BENCHMARK (subscribe_unsubscribe_sim_only)->Apply (sizes);
BENCHMARK (subscribe_unsubscribe_library)->Apply (sizes);
BENCHMARK (setup_release)->Apply (sizes);
BENCHMARK (setup_release_library)->Apply (sizes);
BENCHMARK (setup_release_sim_only)->Apply (sizes);
BENCHMARK (list)->Apply (sizes);
BENCHMARK (list_sim_only)->Apply (sizes);
