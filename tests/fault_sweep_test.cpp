// Fault injection over the whole road an application takes: list,
// subscribe, events, setup, release, setup again, unsubscribe.  For every
// k the k-th platform call fails, once or with every call after it, until
// a k beyond the road's last call.  Each run is checked call by call
// against the reference model (which carries the documented outcome of
// every failure), and besides:
//  - the call that fails reports it: the storage manager's error reaches
//    the caller unchanged, or the library's own error where the failing
//    call has no error location (the initialisation); only the
//    de-initialisation's result is ignored by design;
//  - the registry keeps the records it had before the failing step (the
//    only change a failing step makes is the documented one: a setup or
//    release request that passed the library's checks counts as made);
//  - afterwards everything can be delivered and unsubscribed, leaving the
//    library clean, the client de-initialised and no info undisposed.
#include "case_name.h"
#include "interpreter.h"
#include "ops.h"
#include "scripts.h"
#include "zel_storage_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_model {
namespace {

struct SweepCase {
  const char *name;
  bool synchronous;  // completions and events inside the requests
  bool persistent;   // every call after the k-th fails too
};

const SweepCase kCases[] = {
  { "QueuedOnce", false, false },
  { "QueuedPersistent", false, true },
  { "SynchronousOnce", true, false },
  { "SynchronousPersistent", true, true },
};

class FaultSweepTest : public ::testing::TestWithParam<SweepCase> {
 protected:
  static const Environment &
  env ()
  {
    static Environment e;
    return e;
  }
};

std::vector<std::pair<int, guint>>
record_keys (LibraryModel &model)
{
  std::vector<std::pair<int, guint>> keys;
  for (const auto &r : model.records ())
    keys.emplace_back (r.uid, r.subscription_id);
  return keys;
}

bool
reports (const Trace &trace, const std::string &function)
{
  const std::string injected = "Injected failure of " + function;
  for (const Entry &e : trace)
    {
      if (e.text.find (injected) != std::string::npos)
        return true;
      // The initialisation has no error location: the library reports it.
      if (function == "init_lib_storage_manager"
          && (e.text.find ("\"Failed to initiate\"") != std::string::npos
              || e.text.find ("\"Failed to initate\"") != std::string::npos))
        return true;
    }
  return false;
}

TEST_P (FaultSweepTest, EveryFailingCallIsReportedAndLeavesTheRegistryAsItWas)
{
  const SweepCase &sweep = GetParam ();
  guint k = 1;
  for (;; k++)
    {
      ASSERT_LT (k, 200u) << "the road never completes without a fault";
      SCOPED_TRACE ("fault at platform call " + std::to_string (k));
      Interpreter interp (env ());
      ASSERT_TRUE (interp.begin ()) << interp.failure ();
      if (sweep.synchronous)
        {
          ASSERT_TRUE (interp.step ({ OpType::set_delivery, 0, 0, 0 })) << interp.failure ();
        }
      interp.fail_call (k, sweep.persistent);
      interp.model ().sim ().take_fault_struck ();

      bool struck = false;
      for (const Op &op : road ())
        {
          auto before = record_keys (interp.model ());
          ASSERT_TRUE (interp.step (op)) << interp.failure ();
          auto function = interp.model ().sim ().take_fault_struck ();
          if (!function || struck)
            continue;
          struck = true;
          if (*function == "uninit_lib_storage_manager")
            continue;  // its result is ignored: nothing to report
          EXPECT_TRUE (reports (interp.last_trace (), *function))
            << describe (op) << ": the failure of " << *function << " was not reported";
          EXPECT_EQ (record_keys (interp.model ()), before)
            << describe (op) << ": a failing " << *function << " changed the registry";
        }
      ASSERT_TRUE (interp.finish ()) << interp.failure ();
      EXPECT_EQ (zel_sim_live_infos (), 0u);
      EXPECT_EQ (zel_sim_init_depth (), interp.model ().sim ().depth ());
      if (!struck)
        break;
    }
  // A road of a dozen steps makes a few dozen calls; far fewer means the
  // road no longer reaches its end.
  EXPECT_GT (k, 10u);
  std::printf ("fault sweep (%s): platform calls 1 to %u failed in turn\n", sweep.name, k - 1);
}

INSTANTIATE_TEST_SUITE_P (Road, FaultSweepTest, ::testing::ValuesIn (kCases),
                          zel_test::CaseName ());

}  // namespace
}  // namespace zel_model
