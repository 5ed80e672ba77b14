// The control interface of the service: what zel-storage-sim drives.
#ifndef ZEL_SIM_SERVICE_CONTROL_H
#define ZEL_SIM_SERVICE_CONTROL_H

#include <gio/gio.h>

namespace zel_sim {
namespace service {

class Service;

// Serves @invocation, a call of the control interface.
void control_call (Service &service, GDBusMethodInvocation *invocation);

}  // namespace service
}  // namespace zel_sim

#endif
