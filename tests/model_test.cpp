// Random runs of the whole interface, checked call by call against the
// reference model: every result, error, callback and status word.
//
// Each run is a seeded sequence of operations (ZEL_MODEL_SEED, default 1;
// run i uses seed + i; ZEL_MODEL_RUNS runs of ZEL_MODEL_STEPS operations).
// A failing run is reported with its seed and the shortest sequence found
// that still fails: the failing prefix, shrunk by removing operations, each
// candidate run in a child process so that a crash or a dirty library
// cannot spoil the search.  The sequence is printed as operations and as
// the bytes the API fuzzer reads, so that it can be replayed there too.
#include "interpreter.h"
#include "ops.h"
#include "scripts.h"
#include "zel_storage_sim.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace zel_model {
namespace {

// splitmix64: small, seedable, the same everywhere.
class Prng {
 public:
  explicit Prng (std::uint64_t seed) : state_ (seed) {}
  std::uint64_t
  next ()
  {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

std::uint64_t
env_number (const char *name, std::uint64_t fallback)
{
  const char *value = g_getenv (name);
  if (value == nullptr || *value == '\0')
    return fallback;
  if (g_strcmp0 (value, "random") == 0)
    return static_cast<std::uint64_t> (std::time (nullptr));
  return g_ascii_strtoull (value, nullptr, 10);
}

std::vector<Op>
generate (std::uint64_t seed, std::size_t steps)
{
  Prng prng (seed);
  std::vector<std::uint8_t> bytes (steps * kOpBytes);
  for (std::size_t i = 0; i < bytes.size (); i += 8)
    {
      std::uint64_t r = prng.next ();
      for (std::size_t j = 0; j < 8 && i + j < bytes.size (); j++)
        bytes[i + j] = static_cast<std::uint8_t> (r >> (8 * j));
    }
  return decode_ops (bytes.data (), bytes.size ());
}

const Environment &
environment ()
{
  static Environment env;
  return env;
}

struct Outcome {
  bool ok = true;
  std::string failure;
  std::size_t failed_op = 0;  // the operation that failed (ops.size (): the clean-up)
  std::size_t steps = 0;
};

// One run in this process; a failed run is salvaged so that the next can
// start clean.
Outcome
run_ops (const std::vector<Op> &ops)
{
  Outcome out;
  Interpreter interp (environment ());
  if (!interp.begin ())
    out.ok = false;
  for (std::size_t i = 0; out.ok && i < ops.size (); i++)
    if (!interp.step (ops[i]))
      {
        out.ok = false;
        out.failed_op = i;
      }
  if (out.ok && !interp.finish ())
    {
      out.ok = false;
      out.failed_op = ops.size ();
    }
  out.steps = interp.steps ();
  if (!out.ok)
    {
      out.failure = interp.failure ();
      interp.salvage ();
      zel_sim_reset ();
    }
  return out;
}

// Whether @ops fail in a child process; the child prints its failure when
// @verbose.
bool
fails_in_child (const std::vector<Op> &ops, bool verbose = false)
{
  std::fflush (nullptr);
  pid_t pid = fork ();
  if (pid == 0)
    {
      if (!verbose)
        {
          // Silencing is best effort: a failed redirection changes no
          // outcome.  (Fortified glibc declares freopen warn_unused_result.)
          if (std::freopen ("/dev/null", "w", stdout) == nullptr
              || std::freopen ("/dev/null", "w", stderr) == nullptr)
            {
            }
        }
      Outcome out = run_ops (ops);
      if (!out.ok && verbose)
        std::fprintf (stderr, "%s\n", out.failure.c_str ());
      std::fflush (nullptr);
      _exit (out.ok ? 0 : 1);
    }
  int status = 0;
  if (pid < 0 || waitpid (pid, &status, 0) != pid)
    return false;
  return !(WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

// Removes operations from a failing sequence while it keeps failing
// (delta debugging), within a budget of child runs.
std::vector<Op>
shrink (std::vector<Op> ops)
{
  int budget = 2000;
  std::size_t n = 2;
  while (ops.size () >= 2 && budget > 0)
    {
      std::size_t chunk = (ops.size () + n - 1) / n;
      bool reduced = false;
      for (std::size_t start = 0; start < ops.size () && budget > 0; start += chunk)
        {
          std::vector<Op> candidate (ops.begin (), ops.begin () + start);
          candidate.insert (candidate.end (), ops.begin () + std::min (ops.size (), start + chunk), ops.end ());
          budget--;
          if (fails_in_child (candidate))
            {
              ops = std::move (candidate);
              n = std::max<std::size_t> (n - 1, 2);
              reduced = true;
              break;
            }
        }
      if (!reduced)
        {
          if (n >= ops.size ())
            break;
          n = std::min (ops.size (), 2 * n);
        }
    }
  return ops;
}

std::string
listing (const std::vector<Op> &ops)
{
  std::string s;
  for (std::size_t i = 0; i < ops.size (); i++)
    s += "  " + std::to_string (i) + ": " + describe (ops[i]) + "\n";
  s += "  bytes:";
  for (std::uint8_t b : encode_ops (ops))
    {
      char hex[4];
      std::snprintf (hex, sizeof hex, "%02x", b);
      s += hex;
    }
  return s + "\n";
}

// The road and the scripted corner cases (the fuzzer's seeds), in queued
// and in synchronous delivery.
TEST (ModelTest, ScriptedRunsAgreeWithTheModel)
{
  for (const Script &script : scripts ())
    for (bool synchronous : { false, true })
      {
        std::vector<Op> ops = script.ops;
        if (synchronous)
          ops.insert (ops.begin (), Op{ OpType::set_delivery, 0, 0, 0 });
        Outcome out = run_ops (ops);
        EXPECT_TRUE (out.ok) << script.name << (synchronous ? " (synchronous)" : "") << ": "
                             << out.failure;
      }
}

TEST (ModelTest, RandomRunsAgreeWithTheModelCallByCall)
{
  const std::uint64_t seed = env_number ("ZEL_MODEL_SEED", 1);
  const std::uint64_t runs = env_number ("ZEL_MODEL_RUNS", 1000);
  const std::size_t steps = env_number ("ZEL_MODEL_STEPS", 200);
  std::printf ("model: seed %llu, %llu runs of %zu operations\n",
               static_cast<unsigned long long> (seed), static_cast<unsigned long long> (runs), steps);

  const auto start = std::chrono::steady_clock::now ();
  std::size_t total_steps = 0;
  for (std::uint64_t i = 0; i < runs; i++)
    {
      const std::uint64_t run_seed = seed + i;
      std::vector<Op> ops = generate (run_seed, steps);
      Outcome out = run_ops (ops);
      total_steps += out.steps;
      if (out.ok)
        continue;

      std::string report = "run with seed " + std::to_string (run_seed) + " failed (reproduce: ZEL_MODEL_SEED="
                           + std::to_string (run_seed) + " ZEL_MODEL_RUNS=1)\n" + out.failure + "\n";
      std::vector<Op> prefix (ops.begin (), ops.begin () + std::min (ops.size (), out.failed_op + 1));
      if (fails_in_child ({}))
        report += "the library was left unclean; the failing prefix, not shrunk:\n" + listing (prefix);
      else if (!fails_in_child (prefix))
        report += "the failure does not recur in a fresh run; the failing prefix:\n" + listing (prefix);
      else
        {
          std::vector<Op> shortest = shrink (prefix);
          report += "shortest failing sequence found (" + std::to_string (shortest.size ()) + " of "
                    + std::to_string (prefix.size ()) + " operations):\n" + listing (shortest);
          std::fprintf (stderr, "model: the shortest sequence fails with:\n");
          fails_in_child (shortest, true);
        }
      FAIL () << report;
      return;
    }
  const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
  std::printf ("model: %llu runs, %zu steps checked in %.2f s (seed %llu)\n",
               static_cast<unsigned long long> (runs), total_steps, seconds,
               static_cast<unsigned long long> (seed));
}

}  // namespace
}  // namespace zel_model
