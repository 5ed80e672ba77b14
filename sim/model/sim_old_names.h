// Transitional: what the index header sim_state.h and sim_local.h used to
// give the files of the client and the service, until they include the
// headers of what they use and speak the new names.  Delete this file, and
// its includes at the end of sim_state.h and in sim_local.h, then.
#ifndef ZEL_SIM_OLD_NAMES_H
#define ZEL_SIM_OLD_NAMES_H

#include "glib_ptr.h"
#include "sim_config.h"
#include "sim_delivery.h"
#include "sim_dispatch_timer.h"
#include "sim_errors.h"
#include "sim_faults.h"
#include "sim_info.h"
#include "sim_medium.h"
#include "sim_platform.h"
#include "sim_scheduler.h"
#include "sim_state.h"
#include "sim_storage_changes.h"
#include "sim_storage_table.h"

namespace zel_sim {

using zel::GErrorDeleter;
using zel::GFreeDeleter;
using zel::GObjectDeleter;
using CharPtr = zel::GCharPtr;
using ErrorPtr = zel::GErrorPtr;
using CancellablePtr = zel::GObjectPtr<GCancellable>;
using Delivery = PendingDelivery;
using Storage = SimStorage;

}  // namespace zel_sim

#endif  // ZEL_SIM_OLD_NAMES_H
