/* The names of the simulator's operations as fail and delay take them,
 * for the service and zel-storage-sim alike.  Plain C. */
#ifndef ZEL_SIM_OPERATIONS_H
#define ZEL_SIM_OPERATIONS_H

#include "zel_storage_sim.h"

#include <glib.h>

G_BEGIN_DECLS

/* The platform call named @name (init, get-all, get, subscribe,
 * unsubscribe, setup, release) in *@op; FALSE for no such name. */
gboolean sim_operation_call       (const char *name,
                                   ZelSimOp   *op);

/* The request whose completion @name names (setup-completion,
 * release-completion): ZEL_SIM_OP_SETUP or ZEL_SIM_OP_RELEASE in *@op;
 * FALSE for no such name. */
gboolean sim_operation_completion (const char *name,
                                   ZelSimOp   *op);

G_END_DECLS

#endif /* ZEL_SIM_OPERATIONS_H */
