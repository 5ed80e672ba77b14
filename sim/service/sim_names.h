/* The names that the control interface takes, for the service and
 * zel-storage-sim alike: the simulator's operations as fail and delay name
 * them, and a storage's flags.  Plain C. */
#ifndef ZEL_SIM_NAMES_H
#define ZEL_SIM_NAMES_H

#include "zel_storage_sim.h"

#include <glib.h>

G_BEGIN_DECLS

#define SIM_N_FLAGS 5

/* flag_a .. flag_e, in the order of a storage's flags. */
extern const char *const sim_flag_names[SIM_N_FLAGS];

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

#endif /* ZEL_SIM_NAMES_H */
