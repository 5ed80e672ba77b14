// The platform's and the control interface's declarations, with the
// visibility the simulator's libraries export them with.
//
// Everything else in the simulator is internal: the libraries are built
// with hidden visibility and a version script, so only the platform
// functions and zel_sim_* leave them.  Every file of the simulator takes
// the two headers through this one, so that the first to be seen is seen
// with default visibility.
#ifndef ZEL_SIM_INTERFACE_H
#define ZEL_SIM_INTERFACE_H

#pragma GCC visibility push(default)
#include "storage_manager.h"
#include "zel_storage_sim.h"
#pragma GCC visibility pop

#endif  // ZEL_SIM_INTERFACE_H
