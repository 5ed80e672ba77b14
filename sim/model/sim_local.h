/* The in-process simulator as the rest of the simulator uses it: the
 * platform operations on this process's own state, which the exported
 * platform functions call in in-process mode and the service calls on its
 * clients' behalf, and the knobs the service drives beyond zel_sim_*.
 */
#ifndef ZEL_SIM_LOCAL_H
#define ZEL_SIM_LOCAL_H

#include "sim_mode.h"
#include "sim_state.h"

namespace zel_sim {

/* A path component that cannot leave the directory it is joined to:
 * non-NULL, non-empty, without '/', neither "." nor "..". */
bool valid_name (const gchar *name);

/* The longest storage id, name or path the simulator takes, in process as
 * through the service, where it also bounds what one message may cost. */
inline constexpr gsize kMaxNameBytes = 4096;

/* Whether @length bytes of the @what ("storage id") exceed kMaxNameBytes;
 * if so sets ZEL_SIM_ERROR_BAD_NAME "The @what is longer than 4096 bytes",
 * the same in both modes. */
bool too_long (gsize length, const char *what, GError **error);

/* Why @id cannot name a storage of the key file or of the control
 * interface's AddStorage (it would not stay inside the root, or is too
 * long); empty if it can. */
std::string storage_id_problem (const std::string &id);

/* The next @n calls of @op fail with @message (NULL: "Injected failure of
 * FUNCTION"); 0 clears. */
void fail_next (ZelSimOp op, guint n, const gchar *message);
/* The next @n setup (release) completions carry a copy of @error. */
void fail_completions (Delivery::Kind kind, guint n, ErrorPtr error);

/* Gives @storage_id @flags (NULL: its own) and, unless nullopt, whether
 * its medium is fixed, moving its tree as its medium leaves or returns;
 * with @emit_events, then emits one event to each of its subscriptions
 * and stores how many in @events.  False, with nothing changed, for an
 * unknown storage (ZEL_SIM_ERROR_UNKNOWN_STORAGE) or a refused move. */
bool change_storage (const gchar *storage_id, const ZelSimFlags *flags,
                     std::optional<bool> fixed_medium, bool emit_events, guint *events,
                     GError **error);
/* Adds @storage at the end of the list, moving its tree aside if its
 * medium is out; false without an error if its id is taken. */
bool add_storage (Storage storage, GError **error);

/* What the storages look like now. */
struct ModelView {
  std::string root;
  std::vector<Storage> storages;
};
ModelView view_model ();

namespace local {

ZEL_SIM_DECLARE_PLATFORM_OPERATIONS ()

/* A snapshot of @storage_id's info, not counted as a call nor as handed
 * out; NULL if there is no such storage. */
InfoPtr current_info (const gchar *storage_id);

/* Ends @subscription_id for a client that went away: not a client's call,
 * so neither counted nor subject to injected faults. */
void end_subscription (guint32 subscription_id);
/* The same for many at once, as when a client with thousands goes. */
void end_subscriptions (const std::vector<guint32> &subscription_ids);

/* Counts a call of init_lib_storage_manager() and applies the faults
 * injected for it, without changing the depth. */
bool init_allowed (GError **error);
/* The same for storage_get_all(), for a listing served from a copy. */
bool get_all_allowed (GError **error);

}  // namespace local

}  // namespace zel_sim

#endif /* ZEL_SIM_LOCAL_H */
