// zel-storage-bench: the library's costs against the simulator with
// synchronous delivery, as multiples of a lock floor measured in the same
// pass.  Google Benchmark's flags apply to every pass; --passes=K (default
// 5) sets how many times the suite runs.
#include "summary.h"
#include "world.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int
main (int argc, char **argv)
{
  // A default first, so that the caller's own flags, parsed later, win.
  static char min_time[] = "--benchmark_min_time=0.2";
  std::vector<char *> args = { argv[0], min_time };
  long passes = 5;
  for (int i = 1; i < argc; i++)
    {
      if (std::strncmp (argv[i], "--passes=", 9) == 0)
        {
          char *end = nullptr;
          passes = std::strtol (argv[i] + 9, &end, 10);
          if (*end != '\0' || passes < 1)
            {
              std::fprintf (stderr, "zel-storage-bench: --passes wants a number of at least 1\n");
              return 2;
            }
        }
      else
        args.push_back (argv[i]);
    }
  int n_args = static_cast<int> (args.size ());
  args.push_back (nullptr);

  benchmark::Initialize (&n_args, args.data ());
  if (benchmark::ReportUnrecognizedArguments (n_args, args.data ()))
    return 2;

  zel_bench::World::init ();
  zel_bench::load_app_name ();
  const zel_bench::HeapFigures heap = zel_bench::measure_heap ();

  std::vector<zel_bench::Pass> results;
  zel_bench::PassReporter reporter;
  for (long pass = 1; pass <= passes; pass++)
    {
      std::printf ("\nPass %ld of %ld\n", pass, passes);
      std::fflush (stdout);
      benchmark::RunSpecifiedBenchmarks (&reporter);
      results.push_back (reporter.take ());
    }
  zel_bench::print_summary (results, heap);

  zel_bench::World::cleanup ();
  benchmark::Shutdown ();
  return 0;
}
