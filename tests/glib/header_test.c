/* libzelstorage-glib's header from strict C99 (and, copied, from C++17):
 * it compiles with the GObject macros it uses, its enumerations are the
 * GTypes bindings see, and a monitor lists from plain C. */
#include "zel_storage_glib.h"

#include <stdio.h>

/* Runs as a plain program: main puts its expectations through check, which prints a failed one and
   adds it to failures, so a failure hides none of the later checks and the final count alone
   decides the exit status. */
static int failures;

static void
check (int ok, const char *what)
{
  if (!ok)
    {
      fprintf (stderr, "header_test: %s\n", what);
      failures++;
    }
}

static void
check_enum (GType type, const char *type_name, gint value, const char *nick)
{
  /* The GEnumValue found belongs to the class, so the reference is kept until the nick has been
     compared. */
  GEnumClass *klass = (GEnumClass *) g_type_class_ref (type);
  GEnumValue *found = g_enum_get_value (klass, value);
  check (g_str_equal (g_type_name (type), type_name), type_name);
  check (found != NULL && g_str_equal (found->value_nick, nick), nick);
  g_type_class_unref (klass);
}

int
main (void)
{
  ZelStorageMonitor *monitor;
  GError *error = NULL;
  gchar **ids;

  check_enum (ZEL_STORAGE_TYPE_ERROR_CODE, "ZELStorageErrorCode", ZEL_STORAGE_ERROR_BUSY, "busy");
  check_enum (ZEL_STORAGE_TYPE_STORAGE_TYPE, "ZELStorageType", ZEL_STORAGE_TYPE_1, "type-1");
  check_enum (ZEL_STORAGE_TYPE_STATUS_EVENT_ID, "ZELStorageStatusEventId", ZEL_STORAGE_STATUS_EVENT_3,
              "event-3");
  check (g_type_is_a (ZEL_STORAGE_TYPE_MONITOR, G_TYPE_OBJECT), "ZelStorageMonitor is a GObject");
  check (g_type_is_a (ZEL_STORAGE_TYPE_MOUNT, G_TYPE_OBJECT), "ZelStorageMount is a GObject");
  /* g_type_from_name () knows only names registered so far, so this comes after the type macros
     above have registered the library's types. */
  check (g_type_from_name ("ZelStorage") == 0, "no type is called ZelStorage");

  monitor = zel_storage_monitor_get ();
  check (ZEL_STORAGE_IS_MONITOR (monitor), "zel_storage_monitor_get () gives a monitor");
  ids = zel_storage_monitor_list (monitor, &error);
  check (error == NULL && ids != NULL && ids[0] != NULL, "the storages are listed");
  /* g_clear_error () and g_strfreev () accept NULL, so a failed listing takes the same way out. */
  g_clear_error (&error);
  g_strfreev (ids);
  g_object_unref (monitor);
  return failures == 0 ? 0 : 1;
}
