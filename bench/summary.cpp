#include "summary.h"

#include "alloc_hook.h"
#include "world.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zel_bench {

void
SummaryReporter::ReportRuns (const std::vector<Run> &runs)
{
  ConsoleReporter::ReportRuns (runs);
  for (const Run &run : runs)
    {
      if (run.error_occurred)
        continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single)
        continue;
      Median m;
      // Reported in the unit the case asked for; all use nanoseconds.
      m.ns = run.GetAdjustedRealTime ();
      auto it = run.counters.find ("allocs");
      if (it != run.counters.end ())
        m.allocs = it->second.value;
      medians_[run.run_name.str ()] = m;
    }
}

HeapFigures
measure_heap ()
{
  World &world = World::get ();
  HeapFigures heap;
  // One subscription first, so that what is made once per process (GLib's
  // types, the library's tables) is not counted per storage.
  world.library (1);
  world.library (0);

  std::int64_t before = live_heap_bytes ();
  const std::uint64_t allocs_before = thread_allocations ();
  world.library (max_storages);
  heap.through_library = static_cast<double> (live_heap_bytes () - before) / max_storages;
  heap.allocs_per_subscription =
    static_cast<double> (thread_allocations () - allocs_before) / max_storages;
  world.library (0);

  world.bare (1);
  before = live_heap_bytes ();
  world.bare (max_storages);
  heap.simulator = static_cast<double> (live_heap_bytes () - before) / (max_storages - 1);
  world.bare (0);
  return heap;
}

namespace {

constexpr double status_target = 3.0;
constexpr double event_target = 6.0;
constexpr double flat_target = 1.5;    // the 10,000-storage figure over the 1-storage one
constexpr double heap_target = 512.0;  // bytes per subscribed storage

const char *const sizes[] = { "1", "100", "10000" };

class Table {
 public:
  Table (const std::map<std::string, Median> &medians, double floor) : medians_ (medians), floor_ (floor) {}

  std::optional<Median>
  find (const std::string &name) const
  {
    auto it = medians_.find (name);
    if (it == medians_.end ())
      return std::nullopt;
    return it->second;
  }

  // A case at one N; @per divides time and heap calls (listing per storage).
  std::optional<Median>
  at (const std::string &name, const char *n, bool per_storage = false) const
  {
    std::optional<Median> m = find (name + "/N:" + n);
    if (m && per_storage)
      {
        const double d = std::atof (n);
        m->ns /= d;
        if (m->allocs >= 0)
          m->allocs /= d;
      }
    return m;
  }

  static std::optional<Median>
  difference (const std::optional<Median> &total, const std::optional<Median> &part)
  {
    if (!total || !part)
      return std::nullopt;
    Median m;
    m.ns = total->ns - part->ns;
    m.allocs = (total->allocs >= 0 && part->allocs >= 0) ? total->allocs - part->allocs : -1;
    return m;
  }

  void
  row (const char *label, const char *n, const std::optional<Median> &m, const std::string &target,
       const std::string &holds) const
  {
    if (!m)
      return;
    char allocs[32] = "-";
    if (m->allocs >= 0)
      std::snprintf (allocs, sizeof allocs, "%.2f", m->allocs);
    std::printf ("%-44s %6s %11.1f %8.2f %8s  %-22s %s\n", label, n, m->ns, m->ns / floor_,
                 allocs, target.c_str (), holds.c_str ());
  }

  // A case at the three sizes with its targets: at most @ratio times the
  // floor (0: none), no heap calls (when @no_allocs), and the 10,000 figure
  // within flat_target of the 1 figure (when @flat).
  void
  sized (const char *label, const std::string &name, double ratio, bool no_allocs, bool flat,
         bool per_storage = false) const
  {
    sized_rows (label, [&] (const char *n) { return at (name, n, per_storage); }, ratio, no_allocs,
                flat);
  }

  template <typename Get>
  void
  sized_rows (const char *label, Get get, double ratio, bool no_allocs, bool flat,
              const char *flat_base = "1") const
  {
    std::optional<Median> base = get (flat_base);
    for (const char *n : sizes)
      {
        std::optional<Median> m = get (n);
        if (!m)
          continue;
        std::string target, holds;
        bool ok = true;
        auto add = [&] (const std::string &what, bool met) {
          target += (target.empty () ? "" : ", ") + what;
          ok = ok && met;
        };
        if (ratio > 0)
          add (fmt ("<=%gx", ratio), m->ns <= ratio * floor_);
        if (no_allocs && m->allocs >= 0)
          add ("0 allocs", std::fabs (m->allocs) < 0.005);
        if (flat && std::string (n) == "10000" && base)
          {
            const double growth = m->ns / base->ns;
            add (fmt ("<=%gx N=%s (%.2fx)", flat_target, flat_base, growth), growth <= flat_target);
          }
        if (!target.empty ())
          holds = ok ? "yes" : "NO";
        row (label, n, m, target, holds);
      }
  }

  static std::string
  fmt (const char *format, double a, const char *b = nullptr, double c = 0)
  {
    char buf[64];
    if (b != nullptr)
      std::snprintf (buf, sizeof buf, format, a, b, c);
    else
      std::snprintf (buf, sizeof buf, format, a);
    return buf;
  }

 private:
  const std::map<std::string, Median> &medians_;
  double floor_;
};

}  // namespace

void
print_summary (const std::map<std::string, Median> &medians, const HeapFigures &heap)
{
  auto floor_it = medians.find ("lock_floor");
  if (floor_it == medians.end () || floor_it->second.ns <= 0)
    {
      std::printf ("\nNo summary: the lock floor (lock_floor) was not run.\n");
      return;
    }
  const double floor = floor_it->second.ns;
  Table t (medians, floor);

  std::printf ("\nSummary: medians, as multiples of the bare lock+unlock of a static GRecMutex "
               "(%.1f ns) measured in this run\n\n",
               floor);
  std::printf ("%-44s %6s %11s %8s %8s  %-22s %s\n", "case", "N", "median ns", "x lock", "allocs",
               "target", "holds");
  t.row ("lock floor: GRecMutex lock+unlock", "-", floor_it->second, "reference", "");
  for (const char *threads : { "2", "4", "8" })
    {
      std::string label = std::string ("lock floor, contended, ") + threads + " threads";
      t.row (label.c_str (), "-", t.find (std::string ("lock_floor/real_time/threads:") + threads),
             "context", "");
    }

  t.sized ("get_status, random id", "status", status_target, true, true);
  for (const char *threads : { "1", "2", "4", "8" })
    {
      std::string label = std::string ("get_status, ") + threads + " thread(s), per call";
      t.row (label.c_str (), "10000",
             t.find (std::string ("status/N:10000/real_time/threads:") + threads), "context", "");
    }

  t.sized ("event: library's event function -> app cb", "event_library", event_target, true, true);
  t.sized ("event: zel_sim_emit through the library", "event_emit", 0, false, false);
  t.sized ("event: zel_sim_emit, simulator alone", "event_emit_sim_only", 0, false, false);
  t.sized_rows ("event: library's share (emit - sim alone)",
                [&] (const char *n) {
                  return Table::difference (t.at ("event_emit", n), t.at ("event_emit_sim_only", n));
                },
                event_target, true, false);

  t.sized ("subscribe+unsubscribe one more", "subscribe_unsubscribe", 0, false, true);
  t.sized ("subscribe+unsubscribe, simulator alone", "subscribe_unsubscribe_sim_only", 0, false, false);
  t.sized_rows ("subscribe+unsubscribe, library's share",
                [&] (const char *n) {
                  return Table::difference (t.at ("subscribe_unsubscribe", n),
                                            t.at ("subscribe_unsubscribe_sim_only", n));
                },
                0, false, true);

  t.sized ("setup+release round trip", "setup_release", 0, false, true);
  t.sized ("setup+release, simulator alone", "setup_release_sim_only", 0, false, false);
  t.sized_rows ("setup+release, library's share",
                [&] (const char *n) {
                  return Table::difference (t.at ("setup_release", n), t.at ("setup_release_sim_only", n));
                },
                0, false, true);

  // Linear: the cost per storage listed stays put from 100 to 10,000 (at 1
  // the fixed cost of a listing dominates).
  t.sized_rows ("list, per storage listed",
                [&] (const char *n) { return t.at ("list", n, true); }, 0, false, true, "100");
  t.sized_rows ("list, simulator alone, per storage",
                [&] (const char *n) { return t.at ("list_sim_only", n, true); }, 0, false, false, "100");
  t.sized_rows ("list, library's share, per storage",
                [&] (const char *n) {
                  return Table::difference (t.at ("list", n, true), t.at ("list_sim_only", n, true));
                },
                0, false, true, "100");

  std::printf ("\nHeap held per subscribed storage, %zu subscribed (usable bytes of live blocks):\n",
               max_storages);
  std::printf ("  subscribed through the library   %7.1f B  (%.1f heap calls per subscription)\n",
               heap.through_library, heap.allocs_per_subscription);
  std::printf ("  simulator's share (subscribed    %7.1f B\n    straight at the simulator)\n",
               heap.simulator);
  std::printf ("  library's share                  %7.1f B  target <=%g B: %s\n", heap.library (),
               heap_target, heap.library () <= heap_target ? "yes" : "NO");
  std::printf ("\nTargets are reported, not asserted.  The flat-scaling check compares the N=10000\n"
               "row with the N=1 row (N=100 for listing, whose N=1 figure is its fixed cost).\n");
}

}  // namespace zel_bench
