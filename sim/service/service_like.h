// Serving like a device: the service shaped after a recording of it (the
// storages of its first inventory) and a probe's answers (its behaviour).
#ifndef ZEL_SIM_SERVICE_LIKE_H
#define ZEL_SIM_SERVICE_LIKE_H

#include <glib.h>

#include <cstdio>
#include <string>

namespace zel_sim {
namespace service {

// What the recordings ask of the service.
struct LikePlan {
  // The key file of the first inventory; empty if they hold none.
  std::string storages;
  // The recorded median latencies, in ms; below 0.5 none.
  double setup_ms = -1;
  double release_ms = -1;
  bool event_on_subscribe = false;
};

// Reads @recordings (NULL-terminated) into @plan and prints on @out what
// lives in each application's process instead, as the environment an
// application exports, and the answers the simulator has no knob for.
// False after saying on @err what is wrong.
bool read_like (const char *program, const char *const *recordings, LikePlan *plan, FILE *out,
                FILE *err);

}  // namespace service
}  // namespace zel_sim

#endif
