// The library's own errors: the one helper that reports its fixed
// messages (messages.h).
#ifndef ZEL_STORAGE_ERROR_H
#define ZEL_STORAGE_ERROR_H

#include "messages.h"
#include "zel_storage.h"

namespace zel {

// Reports one of the library's errors through a caller's location (which may
// be NULL).
void set_error (GError **error, ZELStorageErrorCode code, const char *message) noexcept;

// A new error of the library's, for a callback that is to receive it.
GError *new_error (ZELStorageErrorCode code, const char *message) noexcept;

}  // namespace zel

#endif
