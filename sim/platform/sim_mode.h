/* Where this process's platform calls go: to the simulator inside the
 * process, or to the simulator's service (zel-storage-simd) over D-Bus.
 * ZEL_STORAGE_SIM_SERVICE decides, once, at the first call that asks.
 */
#ifndef ZEL_SIM_MODE_H
#define ZEL_SIM_MODE_H

#include <string>

/* The platform operations that the in-process simulator (zel_sim::local)
 * and the service's client (zel_sim::client) each implement, and between
 * which the exported ones choose by mode: declared with the platform
 * header's own types, so that neither can drift from it.  Used after
 * sim_state.h, which includes that header with the visibility the exported
 * functions need. */
#define ZEL_SIM_DECLARE_PLATFORM_OPERATIONS()                                \
  decltype (::init_lib_storage_manager) init_lib_storage_manager;            \
  decltype (::uninit_lib_storage_manager) uninit_lib_storage_manager;        \
  decltype (::storage_get_all) storage_get_all;                              \
  decltype (::storage_get) storage_get;                                      \
  decltype (::storage_subscribe) storage_subscribe;                          \
  decltype (::storage_unsubscribe) storage_unsubscribe;                      \
  decltype (::storage_setup_async) storage_setup_async;                      \
  decltype (::storage_release_async) storage_release_async;

namespace zel_sim {

enum class Mode { LOCAL, SERVICE };

/* What the service mode connects to. */
struct ServiceTarget {
  enum class Kind {
    SESSION,  /* the session bus, the service under its well-known name */
    ADDRESS,  /* a bus at @address with the service on it, or the service itself */
    INVALID   /* a setting that names neither; every call fails with @problem */
  };
  Kind kind = Kind::SESSION;
  std::string address;
  std::string problem;
};

Mode mode ();
/* Meaningful in service mode only. */
const ServiceTarget &service_target ();

/* Makes this process in-process whatever the environment says; the
 * service's own process calls it before anything else. */
void use_local_mode ();

/* In service mode, reports that @function acts on no state anyone uses
 * (a critical warning) and returns true. */
bool control_refused (const char *function);

}  // namespace zel_sim

#endif /* ZEL_SIM_MODE_H */
