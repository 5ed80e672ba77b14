// The faults a test injects: into the next calls, into the k-th call, into
// completions; and the count of the package lookup's calls.
#include "sim_faults.h"

#include "sim_errors.h"
#include "sim_scheduler.h"
#include "sim_state.h"

#include <dlfcn.h>

#include <mutex>

namespace zel_sim {

namespace {

bool
valid_op (ZelSimOp op)
{
  return op >= 0 && op < ZEL_SIM_N_OPS;
}

}  // namespace

bool
injected_failure (Model &m, ZelSimOp op, const gchar *function, GError **error)
{
  m.calls[op]++;
  bool fail = false;
  const std::string *message = nullptr;
  if (m.fail_next[op] > 0)
    {
      m.fail_next[op]--;
      fail = true;
      if (m.fail_message[op])
        message = &*m.fail_message[op];
    }
  if (m.fail_call_at != 0)
    {
      // Stops counting once past the target, so a persistent failure
      // cannot wrap around.
      if (m.counted_calls <= m.fail_call_at)
        m.counted_calls++;
      if (m.counted_calls == m.fail_call_at
          || (m.fail_call_persistent && m.counted_calls > m.fail_call_at))
        fail = true;
    }
  if (random_fault (m, op))
    fail = true;
  count_platform_call (state ());
  if (fail)
    {
      m.stats.faults_injected++;
      if (message != nullptr)
        set_sim_error (error, ZEL_SIM_ERROR_INJECTED, "%s", message->c_str ());
      else
        set_sim_error (error, ZEL_SIM_ERROR_INJECTED, "Injected failure of %s", function);
    }
  return fail;
}

void
fail_next (ZelSimOp op, guint n, const gchar *message)
{
  if (!valid_op (op))
    return;
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  s.model.fail_next[op] = n;
  if (message != nullptr)
    s.model.fail_message[op] = message;
  else
    s.model.fail_message[op].reset ();
}

void
fail_completions (PendingDelivery::Kind kind, guint n, zel::GErrorPtr error)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  CompletionFault &fault = kind == PendingDelivery::Kind::setup ? s.model.setup_fault
                                                                : s.model.release_fault;
  // The error replaced goes with @error's old owner, after the mutex.
  std::swap (fault.error, error);
  fault.count = fault.error ? n : 0;
}

guint
package_calls ()
{
  // The package library is a separate one that need not be loaded; look
  // its counter up rather than link against it.
  using CallsFunc = guint (*) (void);
  auto calls = reinterpret_cast<CallsFunc> (dlsym (RTLD_DEFAULT, "zel_package_sim_calls"));
  return calls != nullptr ? calls () : 0;
}

}  // namespace zel_sim
