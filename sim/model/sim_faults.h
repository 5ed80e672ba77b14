// The faults a test injects into calls and completions, and the records
// of the calls made.
#ifndef ZEL_SIM_FAULTS_H
#define ZEL_SIM_FAULTS_H

#include <optional>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <glib.h>

#include "glib_ptr.h"
#include "sim_delivery.h"
#include "sim_interface.h"

namespace zel_sim {

struct Model;

struct CallRecord {
  bool made = false;
  std::optional<std::string> args[3];
  zel::GObjectPtr<GCancellable> cancellable;
};

// The next setup completion's arguments, as zel_sim_next_setup_raw() asks.
struct RawSetup {
  guint32 success = 0;
  std::optional<std::string> path;
  bool with_error = false;
  bool null_user_data = false;
};

// Setup or release completions made to fail, with a copy of @error each.
struct CompletionFault {
  zel::GErrorPtr error;
  guint count = 0;

  // The error for the next completion, or NULL if it is not to fail.
  zel::GErrorPtr
  take ()
  {
    if (count == 0)
      return nullptr;
    if (--count == 0)
      return std::move (error);
    return zel::GErrorPtr (g_error_copy (error.get ()));
  }
};

// Counts a call of @op and decides whether a fault injected for it makes it
// fail, setting the error if so.  Caller holds the mutex.
bool injected_failure (Model &m, ZelSimOp op, const gchar *function, GError **error);

// zel_package_get()'s own count, read from libzelpackage if it is loaded.
guint package_calls ();

// The next @n calls of @op fail with @message (NULL: "Injected failure of
// FUNCTION"); 0 clears.
void fail_next (ZelSimOp op, guint n, const gchar *message);
// The next @n setup (release) completions carry a copy of @error.
void fail_completions (PendingDelivery::Kind kind, guint n, zel::GErrorPtr error);

}  // namespace zel_sim

#endif  // ZEL_SIM_FAULTS_H
