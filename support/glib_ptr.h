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
struct GStrvDeleter {
  void operator() (gchar **v) const noexcept { g_strfreev (v); }
};

// A string (gchar *) from the GLib allocator.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
// One reference to a GObject (a GTask, a GCancellable, a GDBusConnection,
// ...).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
// One reference to a main context.
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
// A NULL-terminated array of strings (GStrv) and the strings in it.
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;

// A reference added to @object, owned.  The owners' constructors adopt
// the reference a caller already has; this one makes a new one.
template <typename T>
GObjectPtr<T>
new_ref (T *object) noexcept
{
  return GObjectPtr<T> (static_cast<T *> (g_object_ref (object)));
}

inline GMainContextPtr
new_ref (GMainContext *context) noexcept
{
  return GMainContextPtr (g_main_context_ref (context));
}

inline GCharPtr
dup_string (const gchar *s) noexcept
{
  return GCharPtr (g_strdup (s));
}

}  // namespace zel

#endif
