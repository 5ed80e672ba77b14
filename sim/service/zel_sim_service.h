/* The simulated storage manager's service, as a function: zel-storage-simd
 * and zel-storage-sim serve run it in the foreground. */
#ifndef ZEL_SIM_SERVICE_RUN_H
#define ZEL_SIM_SERVICE_RUN_H

#include <stdio.h>

#include <glib.h>

G_BEGIN_DECLS

/* How to serve; NULL members take their defaults. */
typedef struct {
  const char *program;       /* what its messages begin with (zel-storage-simd) */
  const char *config;        /* the storages' key file (ZEL_STORAGE_SIM_CONFIG) */
  const char *root;          /* where storages are set up (ZEL_STORAGE_SIM_ROOT) */
  const char *bus_address;   /* a bus other than the session bus */
  const char *peer_address;  /* serve peers that connect here directly, on no bus */
  /* Serve like the device of these recordings and probe answers
   * (NULL-terminated; NULL: not), instead of a key file of storages. */
  const char *const *like;
} ZelSimServiceOptions;

/* Serves the simulated storages until SIGINT or SIGTERM (returns 0), or
 * until the bus goes away or the name is taken there (returns 1, the
 * reason on @err).  Progress lines go to @out.  Once per process: the
 * process's simulator becomes the service's. */
int zel_sim_service_run (const ZelSimServiceOptions *options,
                         FILE                       *out,
                         FILE                       *err);

G_END_DECLS

#endif /* ZEL_SIM_SERVICE_RUN_H */
