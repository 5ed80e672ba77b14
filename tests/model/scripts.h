// Scripted runs: the road an application takes through the interface, and
// a few runs that reach the corners of the lifecycle on purpose.  The fault
// sweep fails each platform call of the road in turn; the API fuzzer starts
// from all of them.
#ifndef ZEL_MODEL_SCRIPTS_H
#define ZEL_MODEL_SCRIPTS_H

#include "ops.h"

#include <string>
#include <vector>

namespace zel_model {

struct Script {
  const char *name;
  std::vector<Op> ops;
};

// list, subscribe, an event, setup, release, setup again, unsubscribe, with
// every delivery dispatched after its request.
const std::vector<Op> &road ();

// The road and the corner cases, by name.
const std::vector<Script> &scripts ();

}  // namespace zel_model

#endif
