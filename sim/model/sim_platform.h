// The platform storage manager's operations as the in-process simulator
// performs them, on this process's own state: the exported platform
// functions call them in in-process mode, the service on its clients'
// behalf.  With the rules for names that both modes share.
#ifndef ZEL_SIM_PLATFORM_H
#define ZEL_SIM_PLATFORM_H

#include <string>
#include <vector>

#include <glib.h>

#include "sim_delivery.h"
#include "sim_info.h"
#include "sim_interface.h"
#include "sim_storage_table.h"

// The platform operations that the in-process simulator (zel_sim::local)
// and the service's client (zel_sim::client) each implement, and between
// which the exported ones choose by mode: declared with the platform
// header's own types, so that neither can drift from it.  Used after
// sim_interface.h, which includes that header with the visibility the
// exported functions need.
#define ZEL_SIM_DECLARE_PLATFORM_OPERATIONS()                                \
  decltype (::init_lib_storage_manager) init_lib_storage_manager;            \
  decltype (::uninit_lib_storage_manager) uninit_lib_storage_manager;        \
  decltype (::storage_get_all) storage_get_all;                              \
  decltype (::storage_get) storage_get;                                      \
  decltype (::storage_subscribe) storage_subscribe;                          \
  decltype (::storage_unsubscribe) storage_unsubscribe;                      \
  decltype (::storage_setup_async) storage_setup_async;                      \
  decltype (::storage_release_async) storage_release_async;

namespace zel_sim {

struct Model;

// A path component that cannot leave the directory it is joined to:
// non-NULL, non-empty, without '/', neither "." nor "..".
bool valid_name (const gchar *name);

// The longest storage id, name or path the simulator takes, in process as
// through the service, where it also bounds what one message may cost.
inline constexpr gsize kMaxNameBytes = 4096;

// Whether @length bytes of the @what ("storage id") exceed kMaxNameBytes;
// if so sets ZEL_SIM_ERROR_BAD_NAME "The @what is longer than 4096 bytes",
// the same in both modes.
bool too_long (gsize length, const char *what, GError **error);

// Why @id cannot name a storage of the key file or of the control
// interface's AddStorage (it would not stay inside the root, or is too
// long); empty if it can.
std::string storage_id_problem (const std::string &id);

// An event for @sub with @storage's current info.  Caller holds the mutex.
PendingDelivery make_event (Model &m, const Subscription &sub, const SimStorage &storage);

namespace local {

ZEL_SIM_DECLARE_PLATFORM_OPERATIONS ()

// A snapshot of @storage_id's info, not counted as a call nor as handed
// out; NULL if there is no such storage.
InfoPtr current_info (const gchar *storage_id);

// Ends @subscription_id for a client that went away: not a client's call,
// so neither counted nor subject to injected faults.
void end_subscription (guint32 subscription_id);
// The same for many at once, as when a client with thousands goes.
void end_subscriptions (const std::vector<guint32> &subscription_ids);

// Counts a call of init_lib_storage_manager() and applies the faults
// injected for it, without changing the depth.
bool init_allowed (GError **error);
// The same for storage_get_all(), for a listing served from a copy.
bool get_all_allowed (GError **error);

}  // namespace local

}  // namespace zel_sim

#endif  // ZEL_SIM_PLATFORM_H
