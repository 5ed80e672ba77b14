// The StorageInfo records the simulator hands out, and the count of those
// not yet disposed that tests check for leaks.
#include "sim_info.h"

#include "sim_state.h"

namespace zel_sim {

// The record and its storage_id are separate allocations; the string goes first because its
// pointer lives in the record.
void
InfoDeleter::operator() (StorageInfo *info) const
{
  g_free (info->storage_id);
  g_free (info);
}

InfoPtr
make_info (const SimStorage &storage)
{
  // The reserved bytes stay zero.
  InfoPtr info (static_cast<StorageInfo *> (g_malloc0 (sizeof (StorageInfo))));
  // A storage's info_id, when given, is reported in place of its id. The copy belongs to the
  // record, which may outlive the storage.
  info->storage_id = g_strdup (storage.info_id ? storage.info_id->c_str () : storage.id.c_str ());
  info->kind = storage.kind;
  info->flag_a = storage.flags.flag_a;
  info->flag_b = storage.flags.flag_b;
  info->flag_c = storage.flags.flag_c;
  info->flag_d = storage.flags.flag_d;
  info->flag_e = storage.flags.flag_e;
  return info;
}

void
track_info (State &s, StorageInfo *info)
{
  s.live_infos.insert (info);
  s.n_live_infos++;
}

void
track_array (State &s, StorageInfo **array, guint n)
{
  // Keyed by the array alone: for three records the count rises by 3, but none enters live_infos,
  // so untrack_info() does not find them there.
  s.live_arrays.emplace (array, n);
  s.n_live_infos += n;
}

bool
untrack_info (State &s, StorageInfo *info)
{
  if (s.live_infos.erase (info) == 0)
    return false;
  s.n_live_infos--;
  return true;
}

bool
untrack_array (State &s, StorageInfo **array)
{
  auto it = s.live_arrays.find (array);
  if (it == s.live_arrays.end ())
    return false;
  // Takes off the number noted at hand-over, read before the erase invalidates the iterator.
  s.n_live_infos -= it->second;
  s.live_arrays.erase (it);
  return true;
}

void
dispose_array (StorageInfo **infos)
{
  if (infos == nullptr)
    return;
  State &s = state ();
  bool known;
  {
    // Looking up and untracking under one lock lets only one of two racing disposals free the
    // array. The call is counted even when the pointer proves unknown.
    std::lock_guard<std::mutex> lock (s.mutex);
    s.model.calls[ZEL_SIM_OP_DISPOSE]++;
    known = untrack_array (s, infos);
  }
  if (!known)
    {
      g_critical ("storage_info_dispose_array: %p was not handed out or was already disposed",
                  static_cast<void *> (infos));
      return;
    }
  // The walk stops at the NULL entry, not at the tracked number, so the array must be
  // NULL-terminated.
  for (StorageInfo **info = infos; *info != nullptr; info++)
    InfoDeleter () (*info);
  g_free (infos);
}

void
dispose_info (StorageInfo *info)
{
  if (info == nullptr)
    return;
  State &s = state ();
  bool known;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    s.model.calls[ZEL_SIM_OP_DISPOSE]++;
    known = untrack_info (s, info);
  }
  // An unknown pointer is printed but not followed, as its memory may already be freed.
  if (!known)
    {
      g_critical ("storage_info_dispose: %p was not handed out or was already disposed",
                  static_cast<void *> (info));
      return;
    }
  InfoDeleter () (info);
}

}  // namespace zel_sim
