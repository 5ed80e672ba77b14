// What a model-checked step produces, on either side: results and
// callbacks as text entries, and errors as domain, code and message.
#ifndef ZEL_MODEL_TRACE_H
#define ZEL_MODEL_TRACE_H

#include "zel_storage.h"
#include "zel_storage_sim.h"

#include <optional>
#include <string>
#include <vector>

namespace zel_model {

struct ErrDesc {
  std::string domain;
  int code = 0;
  std::string message;
};
using Err = std::optional<ErrDesc>;
std::string describe (const Err &error);

// The errors the two halves of the model give, by their named codes.
ErrDesc library_error (ZELStorageErrorCode code, const char *message);
ErrDesc sim_error (ZelSimErrorCode code, std::string message);
// GIO's, for a cancelled release.
ErrDesc cancelled_error ();

// One thing that happened: a call's result or a callback.  Handles are not
// part of the text, since the model and the library name them differently:
// the model by its record (@record, -1 for NULL), the library by pointer.
struct Entry {
  std::string text;
  bool has_handle = false;
  int record = -1;
  const void *handle = nullptr;
};
using Trace = std::vector<Entry>;

}  // namespace zel_model

#endif
