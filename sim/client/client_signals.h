// The service's signals as the client receives them: status events to
// their subscriptions and completions to their requests, handed to the
// simulator's dispatch thread.
#ifndef ZEL_SIM_CLIENT_SIGNALS_H
#define ZEL_SIM_CLIENT_SIGNALS_H

#include "client_state.h"

namespace zel_sim {
namespace client {

// Subscribes to the Platform interface's signals on @connection, on the
// I/O thread; returns the subscription's id.
guint subscribe_signals (GDBusConnection *connection, bool bus);

// Completes @tag with @vanished, if it is still under way.
void finish (guint32 tag, zel::GErrorPtr vanished);

zel::GErrorPtr vanished_error ();

// A status event for @sub's application.
PendingDelivery status_event (const Subscription &sub, InfoPtr info);

}  // namespace client
}  // namespace zel_sim

#endif  // ZEL_SIM_CLIENT_SIGNALS_H
