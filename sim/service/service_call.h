// A D-Bus call as the service reads and answers it.  The service serves
// the interfaces that gdbus-codegen describes from the XML, so GDBus has
// checked every call's arguments against them before the service sees it,
// and checks every reply: the helpers read arguments by position and build
// replies and records from their values, and the types of what is built
// come from the same description, never typed again here.
#ifndef ZEL_SIM_SERVICE_CALL_H
#define ZEL_SIM_SERVICE_CALL_H

#include "glib_ptr.h"

#include <gio/gio.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace zel_sim {
namespace service {

// The argument at @index of @args (a tuple), as a reference of its own.
zel::GVariantPtr arg (GVariant *args, gsize index);
guint32 u32_arg (GVariant *args, gsize index);
bool bool_arg (GVariant *args, gsize index);
// Borrowed from @args.
const gchar *string_arg (GVariant *args, gsize index);

// A tuple of @values (each floating or consumed).
GVariant *tuple (std::initializer_list<GVariant *> values);

// Replies to @invocation with @values, the method's out arguments.
void reply (GDBusMethodInvocation *invocation, std::initializer_list<GVariant *> values);

// The type of out argument @index of @invocation's method.
const GVariantType *out_type (GDBusMethodInvocation *invocation, gsize index);

// Returns @error as the call's D-Bus error; its message must be UTF-8 to
// travel, and an id that is not shows its bad bytes as U+FFFD there.
void return_error (GDBusMethodInvocation *invocation, const GError *error);

// Refuses a call that would carry its client past @limit of @what.
void return_limit (GDBusMethodInvocation *invocation, const char *what, std::size_t limit);

// Reads the (bay) at @index of @args into @text; false after returning
// the error if it is malformed.
bool read_nullable_name (GDBusMethodInvocation *invocation, GVariant *args, gsize index,
                         std::optional<std::string> *text, const char *what);
// Reads the ay at @index of @args into @text; false after returning the
// error if it is malformed.
bool read_name (GDBusMethodInvocation *invocation, GVariant *args, gsize index, std::string *text,
                const char *what);

// The C string of @text, NULL for none.
inline const gchar *
c_str (const std::optional<std::string> &text)
{
  return text ? text->c_str () : nullptr;
}

}  // namespace service
}  // namespace zel_sim

#endif
