#include "summary.h"

#include "alloc_hook.h"
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

namespace zel_bench {

void
PassReporter::ReportRuns (const std::vector<Run> &runs)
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
      Sample s;
      s.ns = run.GetAdjustedRealTime ();  // every case reports nanoseconds
      auto it = run.counters.find ("allocs");
      if (it != run.counters.end ())
        s.allocs = it->second.value;
      pass_[run.run_name.str ()] = s;
    }
}

HeapFigures
measure_heap ()
{
  World &world = World::get ();
  HeapFigures heap;
  // Each figure from a simulator of its own (catalog () drops it), since
  // the simulator keeps what it allocated for a storage's subscriptions
  // after they end: the second figure would otherwise find it already
  // there.  One subscription first, so that what is made once per process
  // (GLib's types, the first blocks of the library's tables) is not counted
  // per storage.
  world.catalog (0);
  world.library (1);
  world.library (0);

  std::int64_t before = live_heap_bytes ();
  const std::uint64_t allocs_before = thread_allocations ();
  world.library (max_storages);
  heap.through_library = static_cast<double> (live_heap_bytes () - before) / max_storages;
  heap.allocs_per_subscription =
    static_cast<double> (thread_allocations () - allocs_before) / max_storages;
  world.library (0);

  world.catalog (0);
  world.bare (1);
  before = live_heap_bytes ();
  world.bare (max_storages);
  heap.simulator = static_cast<double> (live_heap_bytes () - before) / (max_storages - 1);
  world.bare (0);
  return heap;
}

namespace {

// At most this many times the lock floor at N=1 and 100, and at N=10000,
// where every lookup reads memory that no cache holds.
constexpr double status_target = 2.5;
constexpr double status_target_large = 2.8;
constexpr double event_target = 4.0;
constexpr double event_target_large = 5.0;
constexpr double flat_target = 1.3;    // the N=10000 figure over the N=1 one
constexpr double linear_target = 1.5;  // listing: per storage, N=10000 over N=100
// A difference is not judged where the figure taken away grows more than
// this from the base N to the larger one.
constexpr double part_growth_limit = 1.5;
constexpr double heap_target = 320.0;  // bytes per subscribed storage
// A difference of two figures is not quoted against a target when the part
// taken away is this many times larger than it: the noise of the larger
// figure is then the size of the difference.
constexpr double dominated = 20.0;

const char *const sizes[] = { "1", "100", "10000" };

double
median (std::vector<double> v)
{
  std::sort (v.begin (), v.end ());
  const std::size_t n = v.size ();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A case's figure in one pass, if it ran.
using Getter = std::function<std::optional<Sample> (const Pass &)>;

struct Figure {
  double ns = 0;      // median over the passes
  double ratio = 0;   // median over the passes of the figure over the pass's floor
  double allocs = -1; // median, -1 when not counted
};

std::optional<Figure>
figure (const std::vector<Pass> &passes, const Getter &get)
{
  std::vector<double> ns, ratio, allocs;
  for (const Pass &pass : passes)
    {
      auto floor = pass.find ("lock_floor");
      std::optional<Sample> s = get (pass);
      if (!s || floor == pass.end ())
        continue;
      ns.push_back (s->ns);
      ratio.push_back (s->ns / floor->second.ns);
      if (s->allocs >= 0)
        allocs.push_back (s->allocs);
    }
  if (ns.empty ())
    return std::nullopt;
  Figure f;
  f.ns = median (ns);
  f.ratio = median (ratio);
  if (allocs.size () == ns.size ())
    f.allocs = median (allocs);
  return f;
}

Getter
named (const std::string &name)
{
  return [name] (const Pass &pass) -> std::optional<Sample> {
    auto it = pass.find (name);
    if (it == pass.end ())
      return std::nullopt;
    return it->second;
  };
}

// A case at one N, per storage when @per_storage (listing).
Getter
at (const std::string &name, const char *n, bool per_storage = false)
{
  const double divisor = per_storage ? std::atof (n) : 1;
  return [get = named (name + "/N:" + n), divisor] (const Pass &pass) -> std::optional<Sample> {
    std::optional<Sample> s = get (pass);
    if (s)
      {
        s->ns /= divisor;
        if (s->allocs >= 0)
          s->allocs /= divisor;
      }
    return s;
  };
}

// @total less @part, in each pass.
Getter
difference (Getter total, Getter part)
{
  return [total, part] (const Pass &pass) -> std::optional<Sample> {
    std::optional<Sample> t = total (pass), p = part (pass);
    if (!t || !p)
      return std::nullopt;
    Sample s;
    s.ns = t->ns - p->ns;
    s.allocs = (t->allocs >= 0 && p->allocs >= 0) ? t->allocs - p->allocs : -1;
    return s;
  };
}

std::string
format (const char *fmt, double a, double b = 0)
{
  char buf[64];
  std::snprintf (buf, sizeof buf, fmt, a, b);
  return buf;
}

struct Targets {
  double ratio = 0;       // at most this many times the floor (0: none)
  double ratio_large = 0; // the same at N=10000, if other
  bool no_allocs = false; // no heap call
  double flat = 0;        // N=10000 within this factor of the flat_base figure (0: none)
  const char *flat_base = "1";
};

class Table {
 public:
  explicit Table (const std::vector<Pass> &passes) : passes_ (passes) {}

  void
  header () const
  {
    std::printf ("%-56s %6s %11s %8s %8s  %s\n", "case", "N", "median ns", "x lock", "allocs",
                 "target: holds?");
  }

  void
  row (const char *label, const char *n, const std::optional<Figure> &f, const std::string &verdict) const
  {
    if (!f)
      return;
    char allocs[32] = "-";
    if (f->allocs >= 0)
      std::snprintf (allocs, sizeof allocs, "%.2f", f->allocs);
    std::printf ("%-56s %6s %11.1f %8.2f %8s  %s\n", label, n, f->ns, f->ratio, allocs, verdict.c_str ());
  }

  void
  context (const char *label, const char *n, const Getter &get) const
  {
    row (label, n, figure (passes_, get), "");
  }

  // A case at the three sizes.  @get_at gives its figure at one N.
  // @part_at, for a difference, gives the larger figure taken away: the
  // difference is judged only where that figure neither dwarfs it (its noise
  // would be the size of the difference) nor grows with N (the simulator's
  // walks over all its subscriptions depend on where the heap put them,
  // which differs between the two states compared).
  void
  sized (const char *label, const std::function<Getter (const char *)> &get_at, const Targets &t,
         const std::function<Getter (const char *)> &part_at = nullptr) const
  {
    std::optional<Figure> base = figure (passes_, get_at (t.flat_base));
    std::optional<Figure> part_base = part_at ? figure (passes_, part_at (t.flat_base)) : std::nullopt;
    for (const char *n : sizes)
      {
        std::optional<Figure> f = figure (passes_, get_at (n));
        if (!f)
          continue;
        if (part_at)
          {
            std::optional<Figure> part = figure (passes_, part_at (n));
            if (part && part->ns > dominated * std::fabs (f->ns))
              {
                row (label, n, f, "(lost in the simulator's own cost)");
                continue;
              }
            if (part && part_base && std::atof (n) > std::atof (t.flat_base)
                && part->ns > part_growth_limit * part_base->ns)
              {
                row (label, n, f, "(the simulator's cost grows with N)");
                continue;
              }
          }
        std::string verdict;
        bool ok = true;
        auto check = [&] (const std::string &what, bool met) {
          verdict += (verdict.empty () ? "" : ", ") + what + (met ? " yes" : " NO");
          ok = ok && met;
        };
        const double ratio = std::string (n) == "10000" && t.ratio_large > 0 ? t.ratio_large : t.ratio;
        if (ratio > 0)
          check (format ("<=%gx lock:", ratio), f->ratio <= ratio);
        if (t.no_allocs && f->allocs >= 0)
          check ("0 allocs:", std::fabs (f->allocs) < 0.005);
        if (t.flat > 0 && std::string (n) == "10000" && base && base->ns > 0)
          {
            const double growth = f->ns / base->ns;
            check (format ("<=%gx N=", t.flat) + t.flat_base + format (" (%.2fx):", growth),
                   growth <= t.flat);
          }
        row (label, n, f, verdict);
      }
  }

 private:
  const std::vector<Pass> &passes_;
};

std::function<Getter (const char *)>
case_at (const std::string &name, bool per_storage = false)
{
  return [name, per_storage] (const char *n) { return at (name, n, per_storage); };
}

std::function<Getter (const char *)>
share_at (const std::string &total, const std::string &part, bool per_storage = false)
{
  return [=] (const char *n) {
    return difference (at (total, n, per_storage), at (part, n, per_storage));
  };
}

}  // namespace

void
print_summary (const std::vector<Pass> &passes, const HeapFigures &heap)
{
  std::vector<double> floors;
  for (const Pass &pass : passes)
    if (auto it = pass.find ("lock_floor"); it != pass.end ())
      floors.push_back (it->second.ns);
  if (floors.empty ())
    {
      std::printf ("\nNo summary: the lock floor (lock_floor) was not run.\n");
      return;
    }

  Table t (passes);
  std::printf ("\nSummary of %zu pass(es): medians over the passes; \"x lock\" is the figure over the\n"
               "bare lock+unlock of a static GRecMutex measured in the same pass (median %.1f ns)\n\n",
               passes.size (), median (floors));
  t.header ();
  t.context ("lock floor: GRecMutex lock+unlock", "-", named ("lock_floor"));
  for (const char *threads : { "2", "4", "8" })
    {
      const std::string label = std::string ("lock floor, ") + threads + " threads contending";
      t.context (label.c_str (), "-", named (std::string ("lock_floor/real_time/threads:") + threads));
    }
  for (const char *n : { "1", "100", "10000", "40000" })
    t.context ("memory: one dependent read among N 64-B lines", n, at ("memory_floor", n));

  Targets status;
  status.ratio = status_target;
  status.ratio_large = status_target_large;
  status.no_allocs = true;
  t.sized ("get_status, random subscribed id", case_at ("status"), status);
  for (const char *threads : { "1", "2", "4", "8" })
    {
      const std::string label = std::string ("get_status, ") + threads + " thread(s) at once, per call";
      t.context (label.c_str (), "10000", named (std::string ("status/N:10000/real_time/threads:") + threads));
    }

  Targets event;
  event.ratio = event_target;
  event.ratio_large = event_target_large;
  event.no_allocs = true;
  t.sized ("event: library's event function -> app cb", case_at ("event_library"), event);
  t.sized ("event: zel_sim_emit through the library", case_at ("event_emit"), Targets ());
  t.sized ("event: zel_sim_emit, simulator alone", case_at ("event_emit_sim_only"), Targets ());
  // The event targets are judged on the library's event function called
  // directly; the difference is a cross-check of it.
  Targets event_share;
  event_share.no_allocs = true;
  t.sized ("event: library's share (emit - sim alone)", share_at ("event_emit", "event_emit_sim_only"),
           event_share, case_at ("event_emit_sim_only"));

  Targets flat;
  flat.flat = flat_target;
  t.sized ("subscribe+unsubscribe one more", case_at ("subscribe_unsubscribe"), flat);
  t.sized ("subscribe+unsubscribe, simulator alone", case_at ("subscribe_unsubscribe_sim_only"), Targets ());
  t.sized ("subscribe+unsubscribe, library's share",
           share_at ("subscribe_unsubscribe", "subscribe_unsubscribe_sim_only"), flat,
           case_at ("subscribe_unsubscribe_sim_only"));
  t.sized ("subscribe+unsubscribe, library alone (answered at once)", case_at ("subscribe_unsubscribe_library"),
           flat);

  t.sized ("setup+release round trip via the simulator", case_at ("setup_release"), Targets ());
  t.sized ("setup+release, simulator alone", case_at ("setup_release_sim_only"), Targets ());
  t.sized ("setup+release, library's share", share_at ("setup_release", "setup_release_sim_only"), flat,
           case_at ("setup_release_sim_only"));
  t.sized ("setup+release, library alone (answered at once)", case_at ("setup_release_library"), flat);

  // Linear: the cost per storage listed stays put from 100 to 10,000 (at 1
  // the fixed cost of a listing dominates).
  Targets linear;
  linear.flat = linear_target;
  linear.flat_base = "100";
  t.sized ("list, per storage listed", case_at ("list", true), linear);
  t.sized ("list, simulator alone, per storage", case_at ("list_sim_only", true), Targets ());
  t.sized ("list, library's share, per storage", share_at ("list", "list_sim_only", true), linear,
           case_at ("list_sim_only", true));

  std::printf ("\nHeap held per subscribed storage, %zu subscribed (usable bytes of live blocks):\n",
               max_storages);
  std::printf ("  subscribed through the library   %7.1f B  (%.1f heap calls per subscription)\n",
               heap.through_library, heap.allocs_per_subscription);
  std::printf ("  simulator's share                %7.1f B  (subscribed straight at the simulator)\n",
               heap.simulator);
  std::printf ("  library's share                  %7.1f B  <=%g B: %s\n", heap.library (), heap_target,
               heap.library () <= heap_target ? "yes" : "NO");
  std::printf ("\nTargets are reported, not asserted.  Flat scaling compares the N=10000 figure with\n"
               "the N=1 one (N=100 for listing per storage, whose N=1 figure is its fixed cost).\n");
}

}  // namespace zel_bench
