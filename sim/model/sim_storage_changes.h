// Changes to the storages that the control interface and the service's
// control object make, and what the storages look like now.
#ifndef ZEL_SIM_STORAGE_CHANGES_H
#define ZEL_SIM_STORAGE_CHANGES_H

#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "sim_interface.h"
#include "sim_storage_table.h"

namespace zel_sim {

// Gives @storage_id @flags (NULL: its own) and, unless nullopt, whether
// its medium is fixed, moving its tree as its medium leaves or returns;
// with @emit_events, then emits one event to each of its subscriptions
// and stores how many in @events.  False, with nothing changed, for an
// unknown storage (ZEL_SIM_ERROR_UNKNOWN_STORAGE) or a refused move.
bool change_storage (const gchar *storage_id, const ZelSimFlags *flags,
                     std::optional<bool> fixed_medium, bool emit_events, guint *events,
                     GError **error);
// Adds @storage at the end of the list, moving its tree aside if its
// medium is out; false without an error if its id is taken.
bool add_storage (SimStorage storage, GError **error);

// What the storages look like now.
struct ModelView {
  std::string root;
  std::vector<SimStorage> storages;
};
ModelView view_model ();

}  // namespace zel_sim

#endif  // ZEL_SIM_STORAGE_CHANGES_H
