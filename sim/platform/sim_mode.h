// Where this process's platform calls go: to the simulator inside the
// process, or to the simulator's service (zel-storage-simd) over D-Bus.
// ZEL_STORAGE_SIM_SERVICE decides, once, at the first call that asks.
#ifndef ZEL_SIM_MODE_H
#define ZEL_SIM_MODE_H

#include <string>

// The platform operations both modes implement.
#include "sim_platform.h"

namespace zel_sim {

enum class Mode { local, service };

// What the service mode connects to.
struct ServiceTarget {
  enum class Kind {
    session,  // the session bus, the service under its well-known name
    address,  // a bus at @address with the service on it, or the service itself
    invalid,  // a setting that names neither; every call fails with @problem
  };
  Kind kind = Kind::session;
  std::string address;
  std::string problem;
};

Mode mode ();
// Meaningful in service mode only.
const ServiceTarget &service_target ();

// Makes this process in-process whatever the environment says; the
// service's own process calls it before anything else.
void use_local_mode ();

// In service mode, reports that @function acts on no state anyone uses
// (a critical warning) and returns true.
bool control_refused (const char *function);

}  // namespace zel_sim

#endif  // ZEL_SIM_MODE_H
