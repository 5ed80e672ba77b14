/* The simulator's process-wide state and the checks every platform call
 * begins with. */
#include "sim_state.h"

#include "no_destructor.h"
#include "sim_mode.h"

#include <algorithm>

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
  s.thread_running = false;
  s.thread_busy = false;
  s.thread_id = std::thread::id ();
  s.work_cv.renew ();
  s.idle_cv.renew ();
  s.mutex.unlock ();
}

/* Where trees may have been left aside: the simulator's root and the
 * roots of its storages. */
std::vector<std::string>
medium_dirs (const std::string &root, const std::vector<Storage> &storages)
{
  std::vector<std::string> dirs = { root };
  for (const Storage &storage : storages)
    if (!storage.root.empty ()
        && std::find (dirs.begin (), dirs.end (), storage.root) == dirs.end ())
      dirs.push_back (storage.root);
  return dirs;
}

}  // namespace

State &
state ()
{
  /* Never destroyed: the detached dispatch thread may outlive static
   * destruction at exit. */
  static zel::NoDestructor<State> s;
  static const bool ready = [] {
    /* A client of the service keeps no storages of its own. */
    if (mode () == Mode::LOCAL)
      s->model = fresh_model ();
    pthread_atfork (fork_prepare, fork_parent, fork_child);
    return true;
  }();
  (void) ready;
  return *s;
}

Model
fresh_model ()
{
  Model m;
  std::optional<std::vector<Storage>> storages = load_storages ();
  m.config_failed = !storages;
  std::optional<std::string> root = default_root ();
  m.root_refused = !root;
  m.root = root.value_or ("");
  if (storages)
    {
      /* Without a root nothing is moved: the storage manager does not
       * initialise until one is given. */
      if (!m.root_refused)
        recover_trees (medium_dirs (m.root, *storages));
      for (Storage &storage : *storages)
        {
          GError *raw = nullptr;
          if (!m.root_refused && !settle_medium (m.root, storage, &raw))
            {
              /* As a mistake in the key file: the storage must not be
               * there with its medium's files still in reach. */
              ErrorPtr error (raw);
              g_printerr ("zel-storage-sim: %s; the storage manager will not initialise until "
                          "a reset finds the storages' media where they can be\n",
                          error->message);
              m.config_failed = true;
            }
          m.storages.add (std::move (storage));
        }
    }
  m.package_calls_at_reset = package_calls ();
  apply_environment (m);
  return m;
}

void
set_error (GError **error, GQuark domain, gint code, const gchar *format, ...)
{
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
      if (message != nullptr)
        set_sim_error (error, ZEL_SIM_ERROR_INJECTED, "%s", message->c_str ());
      else
        set_sim_error (error, ZEL_SIM_ERROR_INJECTED, "Injected failure of %s", function);
    }
  return fail;
}

bool
not_initialised (Model &m, const gchar *function, GError **error)
{
  if (m.depth > 0)
    return false;
  set_sim_error (error, ZEL_SIM_ERROR_NOT_INITIALISED,
                 "%s called while the storage manager is not initialised", function);
  return true;
}

const StorageTable::Slot *
StorageTable::slot (const gchar *storage_id) const
{
  if (storage_id == nullptr)
    return nullptr;
  auto found = slots_.find (storage_id);
  return found != slots_.end () ? &found->second : nullptr;
}

StorageTable::Slot &
StorageTable::slot_for (const std::string &storage_id)
{
  auto it = slots_.try_emplace (storage_id).first;
  it->second.id = &it->first;
  return it->second;
}

void
StorageTable::release (Slot &slot)
{
  if (slot.position == kNoStorage && slot.subscriptions.empty ())
    slots_.erase (*slot.id);
}

bool
StorageTable::add (Storage storage)
{
  Slot &slot = slot_for (storage.id);
  if (slot.position != kNoStorage)
    return false;
  slot.position = list_.size ();
  list_.push_back (std::move (storage));
  return true;
}

bool
StorageTable::remove (const gchar *storage_id)
{
  if (storage_id == nullptr)
    return false;
  auto found = slots_.find (storage_id);
  if (found == slots_.end () || found->second.position == kNoStorage)
    return false;
  std::size_t at = found->second.position;
  found->second.position = kNoStorage;
  release (found->second);
  list_.erase (list_.begin () + at);
  for (std::size_t i = at; i < list_.size (); i++)
    slots_.at (list_[i].id).position = i;
  return true;
}

void
StorageTable::clear ()
{
  for (auto it = slots_.begin (); it != slots_.end ();)
    {
      auto next = std::next (it);
      it->second.position = kNoStorage;
      release (it->second);
      it = next;
    }
  list_.clear ();
}

const Storage *
StorageTable::find (const gchar *storage_id,
                    const std::vector<Subscription> **subscriptions) const
{
  const Slot *found = slot (storage_id);
  if (subscriptions != nullptr)
    *subscriptions = found != nullptr && !found->subscriptions.empty () ? &found->subscriptions
                                                                        : nullptr;
  if (found == nullptr || found->position == kNoStorage)
    return nullptr;
  return &list_[found->position];
}

Storage *
StorageTable::find (const gchar *storage_id, const std::vector<Subscription> **subscriptions)
{
  return const_cast<Storage *> (
    static_cast<const StorageTable *> (this)->find (storage_id, subscriptions));
}

const Storage *
StorageTable::find (const gchar *storage_id) const
{
  return find (storage_id, nullptr);
}

Storage *
StorageTable::find (const gchar *storage_id)
{
  return find (storage_id, nullptr);
}

void
StorageTable::subscribe (const gchar *storage_id, Subscription sub)
{
  Slot &slot = slot_for (storage_id);
  by_id_[sub.id] = &slot;
  slot.subscriptions.push_back (sub);
}

bool
StorageTable::unsubscribe (guint32 id)
{
  auto found = by_id_.find (id);
  if (found == by_id_.end ())
    return false;
  Slot &slot = *found->second;
  by_id_.erase (found);
  std::vector<Subscription> &subs = slot.subscriptions;
  subs.erase (std::find_if (subs.begin (), subs.end (),
                            [id] (const Subscription &sub) { return sub.id == id; }));
  release (slot);
  return true;
}

std::vector<guint32>
StorageTable::unsubscribe (const std::vector<guint32> &ids)
{
  std::unordered_map<Slot *, std::unordered_set<guint32>> going;
  std::vector<guint32> ended;
  for (guint32 id : ids)
    {
      auto found = by_id_.find (id);
      if (found == by_id_.end ())
        continue;
      going[found->second].insert (id);
      by_id_.erase (found);
      ended.push_back (id);
    }
  for (auto &entry : going)
    {
      std::vector<Subscription> &subs = entry.first->subscriptions;
      const std::unordered_set<guint32> &gone = entry.second;
      subs.erase (std::remove_if (subs.begin (), subs.end (),
                                  [&gone] (const Subscription &sub) { return gone.count (sub.id) != 0; }),
                  subs.end ());
      release (*entry.first);
    }
  return ended;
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
