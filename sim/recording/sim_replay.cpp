// The stepping replay of a recording: the in-process simulator shaped by
// its control calls, one recorded step at a time, with no clock.
#include "sim_recording.h"
#include "zel_storage_sim.h"

#include <utility>

// Plays a recording into the simulator one step at a time, keeping one step read ahead so that its
// time can be asked for before it is applied. Opening checks the whole file, reads it again from
// the start and applies the inventory. Each step call then applies the held step and reads the
// following one. A mistake met while reading ahead is held until the steps before it have been
// played.
struct _ZelSimReplay {
  SimRecordingReader *reader = nullptr;
  SimStep next = {};
  bool has_next = false;
  GError *pending = nullptr;  // a mistake met while reading ahead
};

namespace {

ZelSimFlags
flags_of (const SimStep &step)
{
  return ZelSimFlags{ step.flags[0], step.flags[1], step.flags[2], step.flags[3], step.flags[4] };
}

// The storage as recorded, added if the simulator lacks it; no event.
void
put_storage (const SimStep &step)
{
  ZelSimFlags flags = flags_of (step);
  // Adding comes first; if it fails, the storage is taken to exist and is updated in place.
  if (!zel_sim_add_storage (step.id, step.storage_kind, &flags, nullptr))
    {
      zel_sim_set_kind (step.id, step.storage_kind);
      zel_sim_set_flags (step.id, &flags);
    }
}

void
read_ahead (ZelSimReplay *replay)
{
  // An end line counts as no next step, just like the end of the file.
  replay->has_next = sim_recording_next (replay->reader, &replay->next, &replay->pending)
                     && replay->next.kind != SIM_STEP_END;
}

}  // namespace

ZelSimReplay *
zel_sim_replay_open (const gchar *path, GError **error)
{
  g_return_val_if_fail (path != nullptr, nullptr);
  // Done before the simulator is touched, so a mistake on the last line leaves no half-applied
  // inventory.
  if (sim_recording_check (path, error) < 0)
    return nullptr;
  SimRecordingReader *reader = sim_recording_open (path, error);
  if (reader == nullptr)
    return nullptr;
  auto *replay = new ZelSimReplay;
  replay->reader = reader;
  read_ahead (replay);
  // Stops at the first timed step, which stays held for zel_sim_replay_step().
  while (replay->has_next && replay->next.kind == SIM_STEP_STORAGE)
    {
      put_storage (replay->next);
      read_ahead (replay);
    }
  return replay;
}

gboolean
zel_sim_replay_step (ZelSimReplay *replay, GError **error)
{
  g_return_val_if_fail (replay != nullptr, FALSE);
  if (!replay->has_next)
    {
      // Handed over once; later calls return FALSE with no error set.
      if (replay->pending != nullptr)
        g_propagate_error (error, std::exchange (replay->pending, nullptr));
      return FALSE;
    }
  const SimStep &step = replay->next;
  gboolean ok = TRUE;
  switch (step.kind)
    {
    case SIM_STEP_EVENT:
      {
        ZelSimFlags flags = flags_of (step);
        // The result also tells whether the storage is still there, so the change is made only if
        // it is.
        ok = zel_sim_set_kind (step.id, step.storage_kind);
        if (ok)
          zel_sim_change (step.id, &flags);
        break;
      }
    case SIM_STEP_APPEAR:
      put_storage (step);
      break;
    case SIM_STEP_VANISH:
      ok = zel_sim_remove_storage (step.id);
      break;
    default:
      break;
    }
  if (!ok)
    {
      g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_STORAGE,
                   "line %u: the simulator has no storage \"%s\" any more", step.line, step.id);
      return FALSE;
    }
  // Comes last because step refers to replay->next, which this overwrites. After a failure it is
  // not reached, and the failed step stays held.
  read_ahead (replay);
  return TRUE;
}

gint64
zel_sim_replay_next_time (ZelSimReplay *replay)
{
  g_return_val_if_fail (replay != nullptr, -1);
  return replay->has_next ? replay->next.time_us : -1;
}

void
zel_sim_replay_free (ZelSimReplay *replay)
{
  if (replay == nullptr)
    return;
  sim_step_clear (&replay->next);
  g_clear_error (&replay->pending);
  sim_recording_close (replay->reader);
  delete replay;
}
