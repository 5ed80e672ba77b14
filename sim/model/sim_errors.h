// The errors the simulator sets.
#ifndef ZEL_SIM_ERRORS_H
#define ZEL_SIM_ERRORS_H

#include <glib.h>

#include "sim_interface.h"

namespace zel_sim {

// Sets an error unless @error is NULL or already holds one: a GError set
// over another makes GLib warn, and the client may pass either.
void set_error (GError **error, GQuark domain, gint code, const gchar *format, ...)
  G_GNUC_PRINTF (4, 5);
void set_sim_error (GError **error, ZelSimErrorCode code, const gchar *format, ...)
  G_GNUC_PRINTF (3, 4);

}  // namespace zel_sim

#endif  // ZEL_SIM_ERRORS_H
