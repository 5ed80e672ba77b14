// libFuzzer target: the input is a sequence of operations (four bytes
// each), run against the library over the simulator and against the
// reference model, with delivery decided by the input (queued events and
// completions dispatched one by one or all at once, or delivered inside
// the requests).  Any difference between the library and the model, any
// GLib warning or critical, and any sanitizer report is a crash.
//
// Per input there is no thread and no process: the library is left clean
// after each run, which the interpreter checks.
//
// ZEL_FUZZ_WRITE_CORPUS=DIR writes the scripted runs as seed inputs into
// DIR and exits.
#include "interpreter.h"
#include "ops.h"
#include "scripts.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace zel_model;

// Longer inputs are cut (make fuzz also passes -max_len=512): a run of this
// many operations reaches every state of a record many times over, and a
// checked operation costs some 45 microseconds under the sanitizers, so
// longer runs would only cost executions.
constexpr std::size_t kMaxOps = 128;

std::unique_ptr<Environment> environment;

void
write_corpus (const char *dir)
{
  g_mkdir_with_parents (dir, 0755);
  for (const Script &script : scripts ())
    {
      auto bytes = encode_ops (script.ops);
      std::string path = std::string (dir) + "/" + script.name;
      if (!g_file_set_contents (path.c_str (), reinterpret_cast<const gchar *> (bytes.data ()),
                                static_cast<gssize> (bytes.size ()), nullptr))
        {
          std::fprintf (stderr, "cannot write %s\n", path.c_str ());
          std::exit (1);
        }
    }
}

[[noreturn]] void
diverged (const Interpreter &interp)
{
  std::fprintf (stderr, "zel-api-fuzzer: %s\n", interp.failure ().c_str ());
  std::abort ();
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  if (const char *dir = g_getenv ("ZEL_FUZZ_WRITE_CORPUS"))
    {
      write_corpus (dir);
      std::exit (0);
    }
  // As in the test suite: a GLib warning or critical (a GError set over
  // another, a bad unref) is a failure.
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK | G_LOG_LEVEL_WARNING
                                                       | G_LOG_LEVEL_CRITICAL));
  environment = std::make_unique<Environment> ();
  std::atexit ([] { environment.reset (); });
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  std::vector<Op> ops = decode_ops (data, std::min (size, kMaxOps * kOpBytes));
  Interpreter interp (*environment);
  if (!interp.begin ())
    diverged (interp);
  for (const Op &op : ops)
    if (!interp.step (op))
      diverged (interp);
  if (!interp.finish ())
    diverged (interp);
  return 0;
}
