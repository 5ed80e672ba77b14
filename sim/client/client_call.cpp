// The client's calls to the service.
#include "client_call.h"

#include "client_connection.h"
#include "no_destructor.h"
#include "sim_dbus.h"
#include "zel-sim-dbus-generated.h"

#include <array>
#include <vector>

namespace zel_sim {
namespace client {

namespace {

// A method as the generated interface description has it.
struct MethodInfo {
  const GDBusMethodInfo *info = nullptr;
  zel::GCharPtr in_type;
  zel::GCharPtr out_type;
};

// Indexed by Method.
constexpr const char *kMethodNames[] = {
  "Init", "GetAll", "Get", "Subscribe", "Unsubscribe", "Setup", "Release", "CancelRelease",
};

using MethodTable = std::array<MethodInfo, G_N_ELEMENTS (kMethodNames)>;

MethodTable
look_up_methods ()
{
  GDBusInterfaceInfo *interface = zel_sim_bus_platform_interface_info ();
  MethodTable table;
  for (std::size_t i = 0; i < table.size (); i++)
    {
      const GDBusMethodInfo *info = g_dbus_interface_info_lookup_method (interface,
                                                                         kMethodNames[i]);
      if (info == nullptr)
        g_error ("the simulator's D-Bus interface has no method %s", kMethodNames[i]);
      table[i].info = info;
      table[i].in_type = bus::tuple_type (info->in_args);
      table[i].out_type = bus::tuple_type (info->out_args);
    }
  return table;
}

const MethodInfo &
method_info (Method method)
{
  // Read from the generated description once, kept for the process.
  static zel::NoDestructor<MethodTable> table (look_up_methods ());
  return (*table)[static_cast<std::size_t> (method)];
}

// An initialisation that found no service, kept for the call its thread
// makes next: the library always follows one with a call at once, and a
// stopped service must cost that pair one timeout, as the message says,
// not two.  A call after the timeout has passed asks the service anew.
struct Unanswered {
  zel::GErrorPtr error;
  Clock::time_point until;
};
thread_local Unanswered unanswered_init;

bool
take_unanswered_init (GError **error)
{
  zel::GErrorPtr kept = std::move (unanswered_init.error);
  if (!kept || Clock::now () >= unanswered_init.until)
    return false;
  g_propagate_error (error, kept.release ());
  return true;
}

bool
is_unreachable (const GError *error)
{
  // Transport failures, but for a D-Bus error GDBus could not map.
  if (error->domain == G_IO_ERROR)
    return error->code != G_IO_ERROR_DBUS_ERROR;
  if (error->domain != G_DBUS_ERROR)
    return false;
  switch (error->code)
    {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
    }
}

zel::GErrorPtr
timed_out_error ()
{
  return zel::GErrorPtr (g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                                      "The storage manager service did not answer within %d ms",
                                      bus::kCallTimeoutMs));
}

// What a failed call reports: the service's own errors as they come, and
// one error of the simulator's domain for a service that cannot be
// reached or does not answer in time.
zel::GErrorPtr
call_error (zel::GErrorPtr error)
{
  g_dbus_error_strip_remote_error (error.get ());
  if (!is_unreachable (error.get ()))
    return error;
  if (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return timed_out_error ();
  return zel::GErrorPtr (g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                                      "No storage manager service: %s", error->message));
}

// @args (floating or NULL for none), owned, as @method takes them.  The
// client's own arguments: a mismatch is this library's mistake.
zel::GVariantPtr
checked_args (Method method, GVariant *args)
{
  const MethodInfo &m = method_info (method);
  zel::GVariantPtr body (g_variant_ref_sink (args != nullptr ? args : tuple ({})));
  if (!g_variant_is_of_type (body.get (), G_VARIANT_TYPE (m.in_type.get ())))
    g_error ("%s called with '%s', not '%s'", m.info->name, g_variant_get_type_string (body.get ()),
             m.in_type.get ());
  return body;
}

zel::GObjectPtr<GDBusMessage>
message_for (const Link &link, Method method, GVariant *body)
{
  zel::GObjectPtr<GDBusMessage> message (
      g_dbus_message_new_method_call (link.bus ? bus::kName : nullptr, bus::kPath, bus::kPlatform,
                                      method_info (method).info->name));
  g_dbus_message_set_body (message.get (), body);
  return message;
}

}  // namespace

GVariant *
tuple (std::initializer_list<GVariant *> args)
{
  std::vector<GVariant *> children (args);
  return g_variant_new_tuple (children.data (), children.size ());
}

zel::GObjectPtr<GDBusMessage>
method_call (const Link &link, Method method, GVariant *args)
{
  zel::GVariantPtr body = checked_args (method, args);
  return message_for (link, method, body.get ());
}

zel::GVariantPtr
reply_body (Method method, GDBusMessage *reply, const gchar **sender)
{
  *sender = g_dbus_message_get_sender (reply);
  GVariant *body = g_dbus_message_get_body (reply);
  zel::GVariantPtr result (body != nullptr ? g_variant_ref (body)
                                           : g_variant_ref_sink (tuple ({})));
  if (!g_variant_is_of_type (result.get (), G_VARIANT_TYPE (method_info (method).out_type.get ())))
    return nullptr;
  return result;
}

zel::GVariantPtr
call (Method method, GVariant *args, std::string *owner, GError **error)
{
  zel::GVariantPtr body = checked_args (method, args);
  if (take_unanswered_init (error))
    return nullptr;
  // Connecting and the call share the one timeout.
  const Clock::time_point deadline = Clock::now ()
                                     + std::chrono::milliseconds (bus::kCallTimeoutMs);
  Link link;
  if (!client::link (&link, deadline, error))
    return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ());
  if (left.count () <= 0)
    {
      g_propagate_error (error, timed_out_error ().release ());
      return nullptr;
    }
  // By message rather than g_dbus_connection_call_sync(): the reply's
  // sender tells which service answered, which a subscription needs.
  zel::GObjectPtr<GDBusMessage> message = message_for (link, method, body.get ());
  GError *raw = nullptr;
  zel::GObjectPtr<GDBusMessage> reply (
      g_dbus_connection_send_message_with_reply_sync (link.connection.get (), message.get (),
                                                      G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                      static_cast<gint> (left.count ()), nullptr,
                                                      nullptr, &raw));
  if (reply && g_dbus_message_to_gerror (reply.get (), &raw))
    reply.reset ();
  if (!reply)
    {
      g_propagate_error (error, call_error (zel::GErrorPtr (raw)).release ());
      return nullptr;
    }
  const gchar *sender = nullptr;
  zel::GVariantPtr result = reply_body (method, reply.get (), &sender);
  if (!result)
    {
      const MethodInfo &m = method_info (method);
      GVariant *body = g_dbus_message_get_body (reply.get ());
      g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_SIGNATURE,
                   "The storage manager service answered %s with '%s', not '%s'", m.info->name,
                   body != nullptr ? g_variant_get_type_string (body) : "()", m.out_type.get ());
      return nullptr;
    }
  if (owner != nullptr)
    *owner = link.bus && sender != nullptr ? sender : link.owner;
  return result;
}

void
send_no_reply (Method method, GVariant *args)
{
  zel::GVariantPtr body = checked_args (method, args);
  Link link;
  {
    ClientState &c = client ();
    std::lock_guard<std::mutex> lock (c.mutex);
    if (!c.at_service (&link))
      return;
  }
  g_dbus_connection_call (link.connection.get (), link.bus ? bus::kName : nullptr, bus::kPath,
                          bus::kPlatform, method_info (method).info->name, body.get (), nullptr,
                          G_DBUS_CALL_FLAGS_NO_AUTO_START, bus::kCallTimeoutMs, nullptr, nullptr,
                          nullptr);
}

void
keep_unanswered_init (zel::GErrorPtr error)
{
  unanswered_init.error = std::move (error);
  unanswered_init.until = Clock::now () + std::chrono::milliseconds (bus::kCallTimeoutMs);
}

}  // namespace client
}  // namespace zel_sim
