/* Owners of the GLib objects this library keeps, under the names it uses:
 * the project's shared owners (glib_ptr.h), and new references taken. */
#ifndef ZEL_STORAGE_GLIB_OWNERS_H
#define ZEL_STORAGE_GLIB_OWNERS_H

#include <gio/gio.h>

#include "glib_ptr.h"

namespace zel_glib {

template <typename T> using ObjectPtr = zel::GObjectPtr<T>;
using TaskPtr = ObjectPtr<GTask>;
using ErrorPtr = zel::GErrorPtr;
using CharPtr = zel::GCharPtr;
using ContextPtr = zel::GMainContextPtr;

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
