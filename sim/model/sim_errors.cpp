// The errors the simulator sets.
#include "sim_errors.h"

#include <cstdarg>

namespace zel_sim {

void
set_error (GError **error, GQuark domain, gint code, const gchar *format, ...)
{
  // Checked before va_start, so an early return needs no va_end and formats no message.
  if (error == nullptr || *error != nullptr)
    return;
  va_list args;
  va_start (args, format);
  *error = g_error_new_valist (domain, code, format, args);
  va_end (args);
}

void
set_sim_error (GError **error, ZelSimErrorCode code, const gchar *format, ...)
{
  if (error == nullptr || *error != nullptr)
    return;
  // set_error() takes no va_list to pass these arguments on to, so its steps are repeated here.
  va_list args;
  va_start (args, format);
  *error = g_error_new_valist (ZEL_SIM_ERROR, code, format, args);
  va_end (args);
}

}  // namespace zel_sim
