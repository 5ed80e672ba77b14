// Owning pointers for GLib allocations, so that every allocation has one
// owner visible in its type.
#ifndef ZEL_STORAGE_GLIB_PTR_H
#define ZEL_STORAGE_GLIB_PTR_H

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace zel {

struct GFreeDeleter {
  void operator() (gpointer p) const noexcept { g_free (p); }
};
struct GObjectDeleter {
  void operator() (gpointer p) const noexcept { g_object_unref (p); }
};
struct GErrorDeleter {
  void operator() (GError *e) const noexcept { g_error_free (e); }
};

using GString_ptr = std::unique_ptr<gchar, GFreeDeleter>;
using GError_ptr = std::unique_ptr<GError, GErrorDeleter>;
template <typename T>
using GObject_ptr = std::unique_ptr<T, GObjectDeleter>;

inline GString_ptr
dup_string (const gchar *s) noexcept
{
  return GString_ptr (g_strdup (s));
}

}  // namespace zel

#endif
