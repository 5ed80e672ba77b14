/*
 * Builds the model's errors as domain, code and message, and renders them as text, with a dash for
 * none.
 */
#include "trace.h"

#include <gio/gio.h>

#include <utility>

namespace zel_model {

std::string
describe (const Err &error)
{
  if (!error)
    return "-";
  return error->domain + "/" + std::to_string (error->code) + " \"" + error->message + "\"";
}

ErrDesc
library_error (ZELStorageErrorCode code, const char *message)
{
  return { "ZELStorageError", code, message };
}

ErrDesc
sim_error (ZelSimErrorCode code, std::string message)
{
  return { "ZelSimError", code, std::move (message) };
}

// Reads the domain from GIO's own quark, so it matches real cancellations.
ErrDesc
cancelled_error ()
{
  return { g_quark_to_string (G_IO_ERROR), G_IO_ERROR_CANCELLED, "Operation was cancelled" };
}

}  // namespace zel_model
