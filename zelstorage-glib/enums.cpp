/* libzelstorage's enumerations as GTypes, for properties and bindings.
 * The nicks make the names bindings show: ZelStorage.ErrorCode.BUSY. */
#include "zel_storage_glib.h"

namespace {

// Registers the type at the first call and returns the same GType from then on. GObject keeps the
// pointer to values instead of copying the table, so the table has to be static and end with the
// all-zero entry.
GType
register_enum (gsize *once, const gchar *name, const GEnumValue *values)
{
  // Threads that arrive during the registration wait here until it is done. A registered GType is
  // not 0, so it can serve as the finished mark itself.
  if (g_once_init_enter (once))
    g_once_init_leave (once, g_enum_register_static (g_intern_static_string (name), values));
  return *once;
}

}  // namespace

GType
zel_storage_error_get_type (void)
{
  // Each function needs a once variable of its own: with a shared one, the first type registered
  // would be returned for the others too.
  static gsize type = 0;
  static const GEnumValue values[] = {
    { ZEL_STORAGE_ERROR_FAILED, "ZEL_STORAGE_ERROR_FAILED", "failed" },
    { ZEL_STORAGE_ERROR_INVALID_ARGUMENT, "ZEL_STORAGE_ERROR_INVALID_ARGUMENT", "invalid-argument" },
    { ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED, "ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED", "already-subscribed" },
    { ZEL_STORAGE_ERROR_BUSY, "ZEL_STORAGE_ERROR_BUSY", "busy" },
    { ZEL_STORAGE_ERROR_SETUP, "ZEL_STORAGE_ERROR_SETUP", "setup" },
    { 0, nullptr, nullptr },
  };
  return register_enum (&type, "ZELStorageErrorCode", values);
}

GType
zel_storage_type_get_type (void)
{
  static gsize type = 0;
  // The undefined entry has to stay: the mount's storage-type property uses it as its default,
  // which g_param_spec_enum() accepts only if the enumeration has it.
  static const GEnumValue values[] = {
    { ZEL_STORAGE_TYPE_0, "ZEL_STORAGE_TYPE_0", "type-0" },
    { ZEL_STORAGE_TYPE_1, "ZEL_STORAGE_TYPE_1", "type-1" },
    { ZEL_STORAGE_TYPE_UNDEFINED, "ZEL_STORAGE_TYPE_UNDEFINED", "undefined" },
    { 0, nullptr, nullptr },
  };
  return register_enum (&type, "ZELStorageType", values);
}

GType
zel_storage_status_event_id_get_type (void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
    { ZEL_STORAGE_STATUS_EVENT_0, "ZEL_STORAGE_STATUS_EVENT_0", "event-0" },
    { ZEL_STORAGE_STATUS_EVENT_1, "ZEL_STORAGE_STATUS_EVENT_1", "event-1" },
    { ZEL_STORAGE_STATUS_EVENT_2, "ZEL_STORAGE_STATUS_EVENT_2", "event-2" },
    { ZEL_STORAGE_STATUS_EVENT_3, "ZEL_STORAGE_STATUS_EVENT_3", "event-3" },
    { 0, nullptr, nullptr },
  };
  return register_enum (&type, "ZELStorageStatusEventId", values);
}
