// The platform operations as the service's client performs them: each is a
// call to zel-storage-simd over D-Bus, and the service's events and
// completions come back on the simulator's dispatch thread, as in-process
// ones do.
#ifndef ZEL_SIM_CLIENT_H
#define ZEL_SIM_CLIENT_H

#include "sim_mode.h"
#include "sim_state.h"

namespace zel_sim {
namespace client {

ZEL_SIM_DECLARE_PLATFORM_OPERATIONS ()

}  // namespace client
}  // namespace zel_sim

#endif  // ZEL_SIM_CLIENT_H
