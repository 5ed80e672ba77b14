/* Owners of the GLib objects this library keeps: one unique_ptr each, with
 * the GLib function that ends it. */
#ifndef ZEL_STORAGE_GLIB_OWNERS_H
#define ZEL_STORAGE_GLIB_OWNERS_H

#include <memory>

#include <gio/gio.h>

namespace zel_glib {

struct ObjectUnref {
  void operator() (gpointer object) const { g_object_unref (object); }
};
struct ErrorFree {
  void operator() (GError *error) const { g_error_free (error); }
};
struct GFree {
  void operator() (gpointer p) const { g_free (p); }
};
struct ContextUnref {
  void operator() (GMainContext *context) const { g_main_context_unref (context); }
};

template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using TaskPtr = ObjectPtr<GTask>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

/* A new reference, owned. */
template <typename T>
ObjectPtr<T>
take_ref (T *object)
{
  return ObjectPtr<T> (static_cast<T *> (g_object_ref (object)));
}

inline ContextPtr
take_ref (GMainContext *context)
{
  return ContextPtr (g_main_context_ref (context));
}

}  // namespace zel_glib

#endif
