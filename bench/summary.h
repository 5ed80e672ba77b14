// The table printed after the runs: every case's median, its ratio to the
// lock floor measured in the same run, its heap calls and its target.
#ifndef ZEL_BENCH_SUMMARY_H
#define ZEL_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace zel_bench {

struct Median {
  double ns = 0;         // real time per iteration
  double allocs = -1;    // heap blocks per iteration; -1 when not counted
};

// Prints what the console reporter prints and keeps each run's median (the
// run itself when there are no repetitions).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns (const std::vector<Run> &runs) override;
  const std::map<std::string, Median> &medians () const { return medians_; }

 private:
  std::map<std::string, Median> medians_;
};

// Heap held per subscribed storage, measured once before the runs.
struct HeapFigures {
  double through_library = 0;  // bytes per storage subscribed through the library
  double simulator = 0;        // bytes per storage subscribed straight at the simulator
  double library () const { return through_library - simulator; }
  double allocs_per_subscription = 0;  // library path, heap blocks kept and transient
};

HeapFigures measure_heap ();

void print_summary (const std::map<std::string, Median> &medians, const HeapFigures &heap);

}  // namespace zel_bench

#endif
