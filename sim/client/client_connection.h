// The client's connection to the service: made at the first call that
// needs it, watched on the I/O thread, and made again after the service
// or the bus goes away while subscriptions wait for one.
#ifndef ZEL_SIM_CLIENT_CONNECTION_H
#define ZEL_SIM_CLIENT_CONNECTION_H

#include "client_state.h"

namespace zel_sim {
namespace client {

// The connection to call the service on, connecting first if there is
// none, by @deadline.  False with @error set if none is there by then.
bool link (Link *out, Clock::time_point deadline, GError **error);

}  // namespace client
}  // namespace zel_sim

#endif  // ZEL_SIM_CLIENT_CONNECTION_H
