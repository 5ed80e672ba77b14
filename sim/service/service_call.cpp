// Reading a call's arguments and building its reply.
#include "service_call.h"

#include "sim_dbus.h"

#include <vector>

namespace zel_sim {
namespace service {

// Reads the arguments of a D-Bus call by position and answers the call with a reply or an error.
// The scalar readers take a child reference through arg and drop it once the value is out. The
// name readers return the error themselves before giving false, so their caller must just return:
// an invocation is used up by its one answer.
zel::GVariantPtr
arg (GVariant *args, gsize index)
{
  return zel::GVariantPtr (g_variant_get_child_value (args, index));
}

guint32
u32_arg (GVariant *args, gsize index)
{
  return g_variant_get_uint32 (arg (args, index).get ());
}

bool
bool_arg (GVariant *args, gsize index)
{
  return g_variant_get_boolean (arg (args, index).get ());
}

const gchar *
string_arg (GVariant *args, gsize index)
{
  // A child of a serialised container lives as long as its parent.
  return g_variant_get_string (arg (args, index).get (), nullptr);
}

GVariant *
tuple (std::initializer_list<GVariant *> values)
{
  // g_variant_new_tuple wants an array of non-const pointers, which an initializer list cannot
  // give. An empty list makes the unit tuple, the reply of a method without out arguments.
  std::vector<GVariant *> children (values);
  return g_variant_new_tuple (children.data (), children.size ());
}

void
reply (GDBusMethodInvocation *invocation, std::initializer_list<GVariant *> values)
{
  g_dbus_method_invocation_return_value (invocation, tuple (values));
}

const GVariantType *
out_type (GDBusMethodInvocation *invocation, gsize index)
{
  const GDBusMethodInfo *method = g_dbus_method_invocation_get_method_info (invocation);
  // @index is not checked against the NULL-terminated out_args, so it must be below the method's
  // number of out arguments.
  return G_VARIANT_TYPE (method->out_args[index]->signature);
}

void
return_error (GDBusMethodInvocation *invocation, const GError *error)
{
  zel::GCharPtr message (g_utf8_make_valid (error->message, -1));
  g_dbus_method_invocation_return_error_literal (invocation, error->domain, error->code,
                                                 message.get ());
}

void
return_limit (GDBusMethodInvocation *invocation, const char *what, std::size_t limit)
{
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                         "A client may hold at most %zu %s", limit, what);
}

namespace {

// @ok, after returning @raw (taken) as the call's error where not.
bool
checked (bool ok, GDBusMethodInvocation *invocation, GError *raw)
{
  // Frees @raw on both paths. When @ok is false it must be set, since return_error reads its
  // message, domain and code.
  zel::GErrorPtr error (raw);
  if (!ok)
    return_error (invocation, error.get ());
  return ok;
}

}  // namespace

bool
read_nullable_name (GDBusMethodInvocation *invocation, GVariant *args, gsize index,
                    std::optional<std::string> *text, const char *what)
{
  GError *raw = nullptr;
  bool ok = bus::read_nullable_bytes (arg (args, index).get (), text, what, &raw);
  return checked (ok, invocation, raw);
}

bool
read_name (GDBusMethodInvocation *invocation, GVariant *args, gsize index, std::string *text,
           const char *what)
{
  GError *raw = nullptr;
  bool ok = bus::read_bytes (arg (args, index).get (), text, what, &raw);
  return checked (ok, invocation, raw);
}

}  // namespace service
}  // namespace zel_sim
