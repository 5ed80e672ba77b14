// This process's environment as the in-process simulator's configuration:
// the key file, the root and the delivery settings.
#ifndef ZEL_SIM_ENVIRONMENT_H
#define ZEL_SIM_ENVIRONMENT_H

#include "sim_config.h"

namespace zel_sim {

// The environment as the model's source: read again at every reset, a
// setting that cannot be used reported on stderr each time.
ConfigSource environment_source ();

// The delivery settings of the environment.  Without @with_mode,
// ZEL_STORAGE_SIM_DELIVERY is not read: for a process that keeps the
// default mode whatever its environment says.
DeliveryConfig delivery_from_environment (bool with_mode);

}  // namespace zel_sim

#endif  // ZEL_SIM_ENVIRONMENT_H
