/* The simulator's process-wide state and the checks every platform call
 * begins with. */
#include "sim_state.h"

#include <dlfcn.h>
#include <pthread.h>

namespace zel_sim {

namespace {

/* fork() copies the mutex in whatever state another thread left it and no
 * thread but the caller: hold the mutex across the fork, and give the child
 * new condition variables and no dispatch thread.  Death tests fork. */
void
fork_prepare ()
{
  // The lock taken here is given back once in each process, by fork_parent() or fork_child(), so
  // the child's copy of State is made between two changes and not in the middle of one.
  state ().mutex.lock ();
}

void
fork_parent ()
{
  state ().mutex.unlock ();
}

void
fork_child ()
{
  State &s = state ();
  // Once this is false, ensure_thread() can start a thread of the child's own; a busy flag left
  // set would stand for work that no thread there will ever finish.
  s.thread_running = false;
  s.thread_busy = false;
  s.thread_id = std::thread::id ();
  s.work_cv.renew ();
  s.idle_cv.renew ();
  s.mutex.unlock ();
}

}  // namespace

State &
state ()
{
  /* Never destroyed: the detached dispatch thread may outlive static
   * destruction at exit. */
  alignas (State) static unsigned char storage[sizeof (State)];
  static State *s = [] {
    State *created = ::new (storage) State;
    created->model = fresh_model ();
    pthread_atfork (fork_prepare, fork_parent, fork_child);
    return created;
  }();
  return *s;
}

Model
fresh_model ()
{
  Model m;
  std::optional<std::vector<Storage>> storages = load_storages ();
  m.config_failed = !storages;
  if (storages)
    m.storages = std::move (*storages);
  m.root = default_root ();
  m.package_calls_at_reset = package_calls ();
  apply_environment (m);
  return m;
}

void
set_error (GError **error, GQuark domain, gint code, const gchar *format, ...)
{
  // The return comes before va_start(), so no argument list is left without its va_end().
  if (error == nullptr || *error != nullptr)
    return;
  va_list args;
  va_start (args, format);
  *error = g_error_new_valist (domain, code, format, args);
  va_end (args);
}

void
set_sim_error (GError **error, ZelSimErrorCode code, const gchar *format, ...)
{
  if (error == nullptr || *error != nullptr)
    return;
  va_list args;
  va_start (args, format);
  *error = g_error_new_valist (ZEL_SIM_ERROR, code, format, args);
  va_end (args);
}

bool
injected_failure (Model &m, ZelSimOp op, const gchar *function, GError **error)
{
  m.calls[op]++;
  bool fail = false;
  if (m.fail_next[op] > 0)
    {
      m.fail_next[op]--;
      fail = true;
    }
  if (m.fail_call_at != 0)
    {
      /* Stops counting once past the target, so a persistent failure
       * cannot wrap around. */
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
      set_sim_error (error, ZEL_SIM_ERROR_INJECTED, "Injected failure of %s", function);
    }
  return fail;
}

bool
not_initialised (Model &m, const gchar *function, GError **error)
{
  // True means refused: the caller has to stop there, whether or not it passed somewhere to store
  // the error.
  if (m.depth > 0)
    return false;
  set_sim_error (error, ZEL_SIM_ERROR_NOT_INITIALISED,
                 "%s called while the storage manager is not initialised", function);
  return true;
}

const Storage *
find_storage (const Model &m, const gchar *storage_id)
{
  if (storage_id == nullptr)
    return nullptr;
  for (const Storage &storage : m.storages)
    if (storage.id == storage_id)
      return &storage;
  return nullptr;
}

Storage *
find_storage (Model &m, const gchar *storage_id)
{
  return const_cast<Storage *> (find_storage (const_cast<const Model &> (m), storage_id));
}

guint
package_calls ()
{
  /* The package library is a separate one that need not be loaded; look
   * its counter up rather than link against it. */
  using CallsFunc = guint (*) (void);
  auto calls = reinterpret_cast<CallsFunc> (dlsym (RTLD_DEFAULT, "zel_package_sim_calls"));
  return calls != nullptr ? calls () : 0;
}

}  // namespace zel_sim
