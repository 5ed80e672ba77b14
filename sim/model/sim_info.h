// The StorageInfo records the simulator hands out and their count.
#ifndef ZEL_SIM_INFO_H
#define ZEL_SIM_INFO_H

#include <memory>

#include <glib.h>

#include "sim_interface.h"

namespace zel_sim {

struct SimStorage;
struct State;

struct InfoDeleter {
  void operator() (StorageInfo *info) const;
};
using InfoPtr = std::unique_ptr<StorageInfo, InfoDeleter>;

// A snapshot of @storage's info, not counted as handed out.
InfoPtr make_info (const SimStorage &storage);
// Counts @info (@array) as handed out.  Caller holds the mutex.
void track_info (State &s, StorageInfo *info);
void track_array (State &s, StorageInfo **array, guint n);
// Stops counting @info (@array); false if it was not handed out or was
// already disposed.  Caller holds the mutex.
bool untrack_info (State &s, StorageInfo *info);
bool untrack_array (State &s, StorageInfo **array);
// storage_info_dispose() and storage_info_dispose_array(): the same in
// both modes.  Caller does not hold the mutex.
void dispose_info (StorageInfo *info);
void dispose_array (StorageInfo **infos);

}  // namespace zel_sim

#endif  // ZEL_SIM_INFO_H
