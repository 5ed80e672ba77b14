// The platform interface of the service: each call is the in-process
// simulator's platform operation made on the caller's behalf, and each
// event and completion goes back to the caller that it belongs to.
//
// The simulator delivers on its dispatch thread; the callbacks here only
// hand what they were given to the main thread, where the tables live.
// A completion thus always leaves after the reply of its request.
#include "service_platform.h"

#include "service.h"
#include "service_call.h"
#include "sim_storage_changes.h"
#include "zel-sim-dbus-generated.h"

namespace zel_sim {
namespace service {

namespace {

// --- Init, GetAll, Get ---------------------------------------------------

void
init (Service &, GDBusMethodInvocation *invocation, Peer &, GVariant *)
{
  GError *raw = nullptr;
  if (!local::init_allowed (&raw))
    {
      zel::GErrorPtr error (raw);
      return_error (invocation, error.get ());
      return;
    }
  reply (invocation, {});
}

// The listing is the same for every client until the storages change: it
// is built once, as bytes, and each reply copies them.
void
get_all (Service &service, GDBusMethodInvocation *invocation, Peer &peer, GVariant *)
{
  GError *raw = nullptr;
  if (!local::get_all_allowed (&raw))
    {
      zel::GErrorPtr error (raw);
      return_error (invocation, error.get ());
      return;
    }
  if (!service.listing)
    {
      std::vector<GVariant *> infos;
      for (const SimStorage &storage : view_model ().storages)
        infos.push_back (bus::info_value (*make_info (storage)));
      // The type of an empty listing is that of Get's reply, in an array.
      const GDBusMethodInfo *get
        = g_dbus_interface_info_lookup_method (zel_sim_bus_platform_interface_info (), "Get");
      GVariant *list = g_variant_new_array (G_VARIANT_TYPE (get->out_args[0]->signature),
                                            infos.data (), infos.size ());
      service.listing.reset (g_variant_ref_sink (tuple ({ bus::packed (list) })));
    }
  g_dbus_method_invocation_return_value (invocation, service.listing.get ());
  service.sent (peer);
}

void
get (Service &, GDBusMethodInvocation *invocation, Peer &, GVariant *args)
{
  std::optional<std::string> id;
  if (!read_nullable_name (invocation, args, 0, &id, "storage id"))
    return;
  GError *raw = nullptr;
  StorageInfo *info = local::storage_get (c_str (id), &raw);
  zel::GErrorPtr error (raw);
  if (info == nullptr)
    {
      return_error (invocation, error.get ());
      return;
    }
  reply (invocation, { bus::info_value (*info) });
  dispose_info (info);
}

// --- Subscriptions -------------------------------------------------------

void
on_event (StorageInfo *info, gpointer user_data)
{
  guint32 key = GPOINTER_TO_UINT (user_data);
  std::shared_ptr<GVariant> value (g_variant_ref_sink (bus::info_value (*info)), g_variant_unref);
  Service &service = the_service ();
  service.later (0, [&service, key, info = std::move (value)] {
    auto found = service.subscriptions.find (key);
    // Ended meanwhile: the event has nobody to go to.
    if (found == service.subscriptions.end ())
      return;
    service.emit (found->second.peer, "StatusChanged",
                  { g_variant_new_uint32 (key), g_variant_new_uint32 (found->second.tag),
                    info.get () });
  });
}

void
subscribe (Service &service, GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  SubscriptionRecord record;
  if (!read_nullable_name (invocation, args, 0, &record.storage_id, "storage id"))
    return;
  record.tag = u32_arg (args, 1);
  if (peer.subscriptions.size () >= service.limits.subscriptions)
    {
      return_limit (invocation, "subscriptions", service.limits.subscriptions);
      return;
    }
  record.peer = peer.name;
  guint32 key = service.next_key ();
  GError *raw = nullptr;
  // The simulator delivers on another thread, which looks the key up only
  // on this one, after this call has returned.
  record.model_id = local::storage_subscribe (c_str (record.storage_id), 0, on_event,
                                              GUINT_TO_POINTER (key), &raw);
  zel::GErrorPtr error (raw);
  if (record.model_id == 0)
    {
      return_error (invocation, error.get ());
      return;
    }
  // The storage cannot go between the two: control calls run on this
  // thread too.
  InfoPtr info = local::current_info (c_str (record.storage_id));
  if (!info)
    {
      local::end_subscription (record.model_id);
      g_dbus_method_invocation_return_error_literal (invocation, ZEL_SIM_ERROR,
                                                     ZEL_SIM_ERROR_UNKNOWN_STORAGE,
                                                     "The storage went away");
      return;
    }
  service.subscriptions[key] = std::move (record);
  peer.subscriptions.insert (key);
  reply (invocation, { g_variant_new_uint32 (key), bus::info_value (*info) });
}

void
unsubscribe (Service &service, GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  guint32 key = u32_arg (args, 0);
  auto found = service.subscriptions.find (key);
  // Only the client that subscribed may end a subscription.
  if (found == service.subscriptions.end () || found->second.peer != peer.name)
    {
      g_dbus_method_invocation_return_error (invocation, ZEL_SIM_ERROR,
                                             ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION,
                                             "No subscription %u", key);
      return;
    }
  GError *raw = nullptr;
  if (!local::storage_unsubscribe (found->second.model_id, &raw))
    {
      zel::GErrorPtr error (raw);
      return_error (invocation, error.get ());
      return;
    }
  service.subscriptions.erase (found);
  peer.subscriptions.erase (key);
  reply (invocation, {});
}

// --- Setups and releases -------------------------------------------------

// The completion leaves late if "setup" is delayed; its setup counts from
// then on.
void
finish_setup (Service &service, guint32 key, guint32 success,
              const std::optional<std::string> &path, zel::GErrorPtr error)
{
  guint delay = service.delays[ZEL_SIM_OP_SETUP];
  auto owned = std::make_shared<zel::GErrorPtr> (std::move (error));
  service.later (delay, [&service, key, success, path, owned] {
    auto found = service.requests.find (key);
    if (found == service.requests.end ())
      return;
    RequestRecord record = std::move (found->second);
    service.requests.erase (found);
    Peer *peer = service.find_peer (record.peer);
    // Its client went away while it was under way: nobody holds it.
    if (peer == nullptr)
      return;
    peer->requests.erase (key);
    peer->setups_under_way--;
    if (success != 0)
      peer->setups.push_back (
        HeldSetup{ record.storage_id, record.app_name, record.owner_name, path ? *path : "" });
    service.emit (record.peer, "SetupCompleted",
                  { g_variant_new_uint32 (record.tag), g_variant_new_uint32 (success),
                    bus::nullable_bytes (path ? path->c_str () : nullptr),
                    bus::error_value (owned->get ()) });
  });
}

void
finish_release (Service &service, guint32 key, zel::GErrorPtr error)
{
  auto found = service.requests.find (key);
  if (found == service.requests.end ())
    return;
  RequestRecord record = std::move (found->second);
  service.requests.erase (found);
  // Cancelled while its completion was held back.
  if (!error && g_cancellable_is_cancelled (record.cancellable.get ()))
    error.reset (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"));
  Peer *peer = service.find_peer (record.peer);
  if (peer == nullptr)
    return;
  peer->requests.erase (key);
  auto tag = peer->releases.find (record.tag);
  if (tag != peer->releases.end () && tag->second == key)
    peer->releases.erase (tag);
  if (!error)
    {
      // The client's own setup of that storage for that application, if
      // the service made one; a release of a setup it never made (one of a
      // service before it) succeeds all the same.
      auto &setups = peer->setups;
      for (auto it = setups.begin (); it != setups.end (); ++it)
        if (it->storage_id == record.storage_id && it->app_name == record.app_name)
          {
            setups.erase (it);
            break;
          }
    }
  service.emit (record.peer, "ReleaseCompleted",
                { g_variant_new_uint32 (record.tag), g_variant_new_uint32 (error ? 0u : 1u),
                  bus::error_value (error.get ()) });
}

void
on_setup (guint32 success, const gchar *path, gpointer user_data, GError *error)
{
  guint32 key = GPOINTER_TO_UINT (user_data);
  std::optional<std::string> kept;
  if (path != nullptr)
    kept = std::string (path);
  auto owned = std::make_shared<zel::GErrorPtr> (error);
  Service &service = the_service ();
  service.later (0, [&service, key, success, kept, owned] {
    finish_setup (service, key, success, kept, std::move (*owned));
  });
}

void
on_release (guint32, gpointer user_data, GError *error)
{
  guint32 key = GPOINTER_TO_UINT (user_data);
  auto owned = std::make_shared<zel::GErrorPtr> (error);
  Service &service = the_service ();
  service.later (0, [&service, key, owned] {
    guint delay = service.delays[ZEL_SIM_OP_RELEASE];
    service.later (delay, [&service, key, owned] {
      finish_release (service, key, std::move (*owned));
    });
  });
}

void
start_request (Service &service, GDBusMethodInvocation *invocation, Peer &peer,
               PendingDelivery::Kind kind, GVariant *args)
{
  RequestRecord record;
  record.kind = kind;
  if (!read_nullable_name (invocation, args, 0, &record.storage_id, "storage id")
      || !read_nullable_name (invocation, args, 1, &record.app_name, "application name")
      || !read_nullable_name (invocation, args, 2, &record.owner_name, "owner name"))
    return;
  record.tag = u32_arg (args, 3);
  const Limits &limits = service.limits;
  if (peer.requests.size () >= limits.requests)
    {
      return_limit (invocation, "requests under way", limits.requests);
      return;
    }
  // Each setup the service holds is kept for its client until released:
  // counted from its request on, so that requests under way cannot carry
  // a client past the limit.
  if (kind == PendingDelivery::Kind::setup && peer.setups.size () + peer.setups_under_way >= limits.setups)
    {
      return_limit (invocation, "setups", limits.setups);
      return;
    }
  record.peer = peer.name;
  guint32 key = service.next_key ();
  GError *raw = nullptr;
  gboolean accepted;
  if (kind == PendingDelivery::Kind::setup)
    accepted = local::storage_setup_async (c_str (record.storage_id), c_str (record.app_name),
                                           c_str (record.owner_name), on_setup, nullptr,
                                           GUINT_TO_POINTER (key), &raw);
  else
    {
      record.cancellable.reset (g_cancellable_new ());
      if (bool_arg (args, 4))
        g_cancellable_cancel (record.cancellable.get ());
      accepted = local::storage_release_async (c_str (record.storage_id), c_str (record.app_name),
                                               c_str (record.owner_name), on_release,
                                               record.cancellable.get (), GUINT_TO_POINTER (key),
                                               &raw);
    }
  zel::GErrorPtr error (raw);
  if (!accepted)
    {
      return_error (invocation, error.get ());
      return;
    }
  if (kind == PendingDelivery::Kind::release)
    {
      // A tag used twice names the newer release.
      peer.releases[record.tag] = key;
    }
  else
    peer.setups_under_way++;
  peer.requests.insert (key);
  service.requests[key] = std::move (record);
  reply (invocation, {});
}

void
setup (Service &service, GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  start_request (service, invocation, peer, PendingDelivery::Kind::setup, args);
}

void
release (Service &service, GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  start_request (service, invocation, peer, PendingDelivery::Kind::release, args);
}

void
cancel_release (Service &service, GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  auto found = peer.releases.find (u32_arg (args, 0));
  if (found != peer.releases.end ())
    {
      auto request = service.requests.find (found->second);
      if (request != service.requests.end () && request->second.cancellable)
        g_cancellable_cancel (request->second.cancellable.get ());
    }
  reply (invocation, {});
}

// --- The calls -----------------------------------------------------------

struct Method {
  const char *name;
  // What Delay holds it back by; ZEL_SIM_N_OPS for nothing.
  ZelSimOp op;
  void (*serve) (Service &, GDBusMethodInvocation *, Peer &, GVariant *);
};

// Setup and release are accepted at once and complete late instead.
constexpr Method kMethods[] = {
  { "Init", ZEL_SIM_OP_INIT, init },
  { "GetAll", ZEL_SIM_OP_GET_ALL, get_all },
  { "Get", ZEL_SIM_OP_GET, get },
  { "Subscribe", ZEL_SIM_OP_SUBSCRIBE, subscribe },
  { "Unsubscribe", ZEL_SIM_OP_UNSUBSCRIBE, unsubscribe },
  { "Setup", ZEL_SIM_N_OPS, setup },
  { "Release", ZEL_SIM_N_OPS, release },
  { "CancelRelease", ZEL_SIM_N_OPS, cancel_release },
};

void
serve (Service &service, GDBusMethodInvocation *invocation, const Method &method)
{
  Peer *peer = service.peer_of (invocation);
  if (peer == nullptr)
    return;
  method.serve (service, invocation, *peer, g_dbus_method_invocation_get_parameters (invocation));
}

// A call held back counts against its client from its arrival, as one
// under way would; it then runs as if it had just come.
void
hold_back (Service &service, GDBusMethodInvocation *invocation, const Method &method)
{
  Peer *peer = service.peer_of (invocation);
  if (peer == nullptr)
    return;
  if (peer->delayed_calls >= service.limits.delayed_calls)
    {
      return_limit (invocation, "delayed calls", service.limits.delayed_calls);
      return;
    }
  peer->delayed_calls++;
  service.later (service.delays[method.op],
                 [&service, invocation, &method, name = peer->name, serial = peer->serial] {
                   Peer *held = service.find_peer (name);
                   if (held != nullptr && held->serial == serial)
                     held->delayed_calls--;
                   serve (service, invocation, method);
                 });
}

}  // namespace

void
platform_call (Service &service, GDBusMethodInvocation *invocation)
{
  const gchar *name = g_dbus_method_invocation_get_method_name (invocation);
  for (const Method &method : kMethods)
    if (g_str_equal (method.name, name))
      {
        if (method.op != ZEL_SIM_N_OPS && service.delays[method.op] != 0)
          hold_back (service, invocation, method);
        else
          serve (service, invocation, method);
        return;
      }
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                         "No method %s", name);
}

}  // namespace service
}  // namespace zel_sim
