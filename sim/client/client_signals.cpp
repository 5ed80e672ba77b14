// The service's signals, dispatched.
#include "client_signals.h"

#include "client_call.h"
#include "no_destructor.h"
#include "sim_dbus.h"
#include "zel-sim-dbus-generated.h"

#include <array>

namespace zel_sim {
namespace client {

namespace {

guint32
child_uint32 (GVariant *args, gsize index)
{
  zel::GVariantPtr child (g_variant_get_child_value (args, index));
  return g_variant_get_uint32 (child.get ());
}

// A request's completion, to deliver.
PendingDelivery
completion (ServiceRequest &request, guint32 result, zel::GCharPtr path, zel::GErrorPtr error)
{
  PendingDelivery d;
  d.kind = request.kind;
  d.user_data = request.user_data;
  d.setup_func = request.setup_func;
  d.release_func = request.release_func;
  d.result = result;
  d.path = std::move (path);
  d.error = std::move (error);
  // Looked at again on delivery, as a release cancelled on its way ends.
  d.cancellable = std::move (request.cancellable);
  return d;
}

// Ends the request @tag with its completion, if it is still under way
// (and, with @kind, of that kind).
void
complete (guint32 tag, const PendingDelivery::Kind *kind, guint32 result, zel::GCharPtr path,
          zel::GErrorPtr error)
{
  ClientState &c = client ();
  ServiceRequest request;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    auto found = c.requests.find (tag);
    // A completion of a request whose call failed (it timed out) or of one
    // already completed as vanished has nobody to go to.
    if (found == c.requests.end () || (kind != nullptr && found->second.kind != *kind))
      return;
    request = std::move (found->second);
    c.requests.erase (found);
  }
  if (request.cancel_handler != 0)
    g_cancellable_disconnect (request.cancellable.get (), request.cancel_handler);
  std::vector<PendingDelivery> batch;
  batch.push_back (completion (request, result, std::move (path), std::move (error)));
  post_to_thread (std::move (batch));
}

void
status_changed (GVariant *args)
{
  guint32 service_id = child_uint32 (args, 0);
  guint32 tag = child_uint32 (args, 1);
  zel::GVariantPtr info_value (g_variant_get_child_value (args, 2));

  ClientState &c = client ();
  std::vector<PendingDelivery> event;
  bool unwanted = false;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    auto found = c.subscriptions.find (tag);
    if (found == c.subscriptions.end ())
      unwanted = true;
    else
      {
        Subscription &sub = found->second;
        // While its own Subscribe call is under way the id is not known
        // yet; a subscription the service holds under another id is one
        // this client no longer uses.
        if (sub.service_id == service_id || (sub.service_id == 0 && sub.establishing))
          {
            event.push_back (status_event (sub, bus::read_info (info_value.get ())));
          }
        else
          unwanted = true;
      }
  }
  // The service holds a subscription nobody here wants (its call timed
  // out, or it was ended meanwhile): end it there too.
  if (unwanted)
    send_no_reply (Method::unsubscribe, tuple ({ g_variant_new_uint32 (service_id) }));
  post_to_thread (std::move (event));
}

void
completed (PendingDelivery::Kind kind, GVariant *args)
{
  guint32 tag = child_uint32 (args, 0);
  guint32 result = child_uint32 (args, 1);
  zel::GCharPtr path;
  zel::GVariantPtr error_value (
      g_variant_get_child_value (args, kind == PendingDelivery::Kind::setup ? 3 : 2));
  if (kind == PendingDelivery::Kind::setup)
    {
      zel::GVariantPtr path_value (g_variant_get_child_value (args, 2));
      std::optional<std::string> text;
      if (bus::read_nullable_bytes (path_value.get (), &text, "path", nullptr) && text)
        path.reset (g_strdup (text->c_str ()));
    }
  zel::GErrorPtr error = bus::read_error (error_value.get ());

  complete (tag, &kind, result, std::move (path), std::move (error));
}

void
setup_completed (GVariant *args)
{
  completed (PendingDelivery::Kind::setup, args);
}

void
release_completed (GVariant *args)
{
  completed (PendingDelivery::Kind::release, args);
}

// A signal the client takes, as the generated interface description has
// it: a signal of another name or signature is not the service's.
struct SignalHandler {
  const char *name;
  void (*handle) (GVariant *args);
  zel::GCharPtr type;
};

using SignalTable = std::array<SignalHandler, 3>;

SignalTable
look_up_signals ()
{
  SignalTable table{ { { "StatusChanged", status_changed, nullptr },
                       { "SetupCompleted", setup_completed, nullptr },
                       { "ReleaseCompleted", release_completed, nullptr } } };
  GDBusInterfaceInfo *interface = zel_sim_bus_platform_interface_info ();
  for (SignalHandler &handler : table)
    {
      const GDBusSignalInfo *info = g_dbus_interface_info_lookup_signal (interface, handler.name);
      if (info == nullptr)
        g_error ("the simulator's D-Bus interface has no signal %s", handler.name);
      handler.type = bus::tuple_type (info->args);
    }
  return table;
}

void
on_signal (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *signal,
           GVariant *args, gpointer)
{
  // Read from the generated description once, kept for the process.
  static zel::NoDestructor<SignalTable> table (look_up_signals ());
  for (const SignalHandler &handler : *table)
    if (g_str_equal (signal, handler.name))
      {
        if (g_variant_is_of_type (args, G_VARIANT_TYPE (handler.type.get ())))
          handler.handle (args);
        return;
      }
}

}  // namespace

guint
subscribe_signals (GDBusConnection *connection, bool bus)
{
  // On a bus GDBus lets through only the signals of the name's current
  // owner; a peer connection is the service itself.
  return g_dbus_connection_signal_subscribe (connection, bus ? bus::kName : nullptr, bus::kPlatform,
                                             nullptr, bus::kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                             on_signal, nullptr, nullptr);
}

PendingDelivery
status_event (const Subscription &sub, InfoPtr info)
{
  PendingDelivery d;
  d.kind = PendingDelivery::Kind::event;
  d.event_func = sub.func;
  d.user_data = sub.user_data;
  d.info = std::move (info);
  return d;
}

zel::GErrorPtr
vanished_error ()
{
  return zel::GErrorPtr (g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_SERVICE_VANISHED,
                                              "The storage manager service vanished"));
}

void
finish (guint32 tag, zel::GErrorPtr vanished)
{
  complete (tag, nullptr, 0, nullptr, std::move (vanished));
}

}  // namespace client
}  // namespace zel_sim
