// Owning pointers for GLib allocations, so that every allocation has one
// owner visible in its type.  Shared by the library, the simulator, the
// tests and the benchmarks.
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
struct GVariantDeleter {
  void operator() (GVariant *v) const noexcept { g_variant_unref (v); }
};
struct GMainContextDeleter {
  void operator() (GMainContext *c) const noexcept { g_main_context_unref (c); }
};

// A string (gchar *) from the GLib allocator.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
// One reference to a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
// One reference to a main context.
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;

inline GCharPtr
dup_string (const gchar *s) noexcept
{
  return GCharPtr (g_strdup (s));
}

}  // namespace zel

#endif
