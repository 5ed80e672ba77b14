// The platform interface of the service: the storage manager's calls,
// made on behalf of the client that sends them.
#ifndef ZEL_SIM_SERVICE_PLATFORM_H
#define ZEL_SIM_SERVICE_PLATFORM_H

#include <gio/gio.h>

namespace zel_sim {
namespace service {

class Service;

// Serves @invocation, a call of the platform interface; a call whose
// operation is delayed is answered that much later.
void platform_call (Service &service, GDBusMethodInvocation *invocation);

}  // namespace service
}  // namespace zel_sim

#endif
