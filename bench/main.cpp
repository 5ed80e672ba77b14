// zel-storage-bench: the library's costs against the simulator with
// synchronous delivery, as multiples of a lock floor measured in the same
// run.  Google Benchmark's own flags apply; without them every case runs
// five times and the table quotes medians.
#include "summary.h"
#include "world.h"

#include <benchmark/benchmark.h>

#include <vector>

int
main (int argc, char **argv)
{
  // Defaults first, so that the caller's own flags, parsed later, win.
  std::vector<char *> args;
  args.push_back (argv[0]);
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.2";
  args.push_back (repetitions);
  args.push_back (aggregates);
  args.push_back (min_time);
  for (int i = 1; i < argc; i++)
    args.push_back (argv[i]);
  int n_args = static_cast<int> (args.size ());
  args.push_back (nullptr);

  benchmark::Initialize (&n_args, args.data ());
  if (benchmark::ReportUnrecognizedArguments (n_args, args.data ()))
    return 1;

  zel_bench::World::init ();
  zel_bench::load_app_name ();
  const zel_bench::HeapFigures heap = zel_bench::measure_heap ();

  zel_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks (&reporter);
  zel_bench::print_summary (reporter.medians (), heap);

  zel_bench::World::cleanup ();
  benchmark::Shutdown ();
  return 0;
}
