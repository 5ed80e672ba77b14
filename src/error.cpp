/*
 * Builds GLib errors in the library's domain, copying each message literally, without format
 * expansion.
 */
#include "error.h"

namespace zel {

void
set_error (GError **error, ZELStorageErrorCode code, const char *message) noexcept
{
  g_set_error_literal (error, ZEL_STORAGE_ERROR, code, message);
}

GError *
new_error (ZELStorageErrorCode code, const char *message) noexcept
{
  // The caller owns the result.
  return g_error_new_literal (ZEL_STORAGE_ERROR, code, message);
}

}  // namespace zel
