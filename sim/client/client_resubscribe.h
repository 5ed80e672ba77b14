// Subscriptions made again: at each service that comes, every
// subscription not held there is asked for anew, on the I/O thread, and
// its application hears one event with that service's words.
#ifndef ZEL_SIM_CLIENT_RESUBSCRIBE_H
#define ZEL_SIM_CLIENT_RESUBSCRIBE_H

#include "client_state.h"

namespace zel_sim {
namespace client {

// Asks the current service for every subscription it does not hold.
void subscribe_again ();

// After a subscription made by an application's call: the service that
// answered may have gone meanwhile, before the call saw it.
void check_owner (guint32 tag);

}  // namespace client
}  // namespace zel_sim

#endif  // ZEL_SIM_CLIENT_RESUBSCRIBE_H
