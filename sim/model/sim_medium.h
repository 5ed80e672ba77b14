// A removable medium that leaves, and the tree it takes along.
#ifndef ZEL_SIM_MEDIUM_H
#define ZEL_SIM_MEDIUM_H

#include <string>
#include <vector>

#include <glib.h>

#include "sim_interface.h"
#include "sim_storage_table.h"

namespace zel_sim {

struct Model;

// Whether a storage with @flags has its medium out of reach: removable
// (flag_c), absent (status word 0 would be 0: flag_a and flag_e are 0) and
// not kept fixed.
bool medium_out (const ZelSimFlags &flags, bool fixed_medium);
inline bool
medium_out (const SimStorage &storage)
{
  return medium_out (storage.flags, storage.fixed_medium);
}
// Gives @storage @flags and @fixed_medium, first moving its tree aside or
// back as its medium leaves or returns; false, with @storage unchanged and
// the reason in @error, when the move is refused or fails.  @sim_root is
// the simulator's root.  Caller holds the mutex.
bool change_medium (const std::string &sim_root, SimStorage &storage, const ZelSimFlags &flags,
                    bool fixed_medium, GError **error);
// Moves the tree of a storage that has just appeared aside if its medium
// is out; false, with the reason in @error, when that is refused or
// fails.
bool settle_medium (const std::string &sim_root, SimStorage &storage, GError **error);
// Puts the tree of @storage back if it is aside, as before the storage
// goes away; a failure is reported on stderr and leaves the tree aside,
// where the next simulator to start looks for it.
void return_tree (SimStorage &storage);
// return_tree() for every storage of @m.
void return_trees (Model &m);
// Puts back, in each of @dirs, the trees that simulators no longer
// running left aside.
void recover_trees (const std::vector<std::string> &dirs);

}  // namespace zel_sim

#endif  // ZEL_SIM_MEDIUM_H
