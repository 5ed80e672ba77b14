// The table printed after the runs.  The whole suite runs several times
// ("passes"), so that a burst of load on a shared machine spoils one sample
// of a case rather than all of them; the table quotes for each case the
// median over the passes, and its ratio to the lock floor measured in the
// same pass.
#ifndef ZEL_BENCH_SUMMARY_H
#define ZEL_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zel_bench {

struct Sample {
  double ns = 0;       // real time per iteration
  double allocs = -1;  // heap blocks per iteration; -1 when not counted
};

// One pass: each case's figure, by its benchmark name.
using Pass = std::map<std::string, Sample>;

// Prints what the console reporter prints and keeps each case's figure: its
// median when the pass repeats it, else the run itself.
class PassReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns (const std::vector<Run> &runs) override;
  Pass take () { return std::move (pass_); }

 private:
  Pass pass_;
};

// Heap held per subscribed storage, measured once before the passes.
struct HeapFigures {
  double through_library = 0;  // bytes per storage subscribed through the library
  double simulator = 0;        // bytes per storage subscribed straight at the simulator
  double library () const { return through_library - simulator; }
  double allocs_per_subscription = 0;  // heap calls of one subscription, kept and transient
};

HeapFigures measure_heap ();

void print_summary (const std::vector<Pass> &passes, const HeapFigures &heap);

}  // namespace zel_bench

#endif
