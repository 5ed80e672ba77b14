// Transitional: the header of sim_platform.cpp is sim_platform.h; this
// forwards to it and to what this header used to declare, for the files of
// the client and the service that still include it.
#ifndef ZEL_SIM_LOCAL_H
#define ZEL_SIM_LOCAL_H

#include "sim_mode.h"
#include "sim_old_names.h"

#endif  // ZEL_SIM_LOCAL_H
